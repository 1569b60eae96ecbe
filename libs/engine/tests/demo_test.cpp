// The demo session.

#include <halvorin/engine/demo.hpp>

#include <gtest/gtest.h>

#include <halvorin/dsp/registry.hpp>
#include <halvorin/model/auto_param.hpp>

#include <bit>
#include <cmath>
#include <tuple>

namespace halvorin::engine {
namespace {

using model::ClipId;
using model::SourceId;
using model::TrackId;
using model::clip::Fade;
using model::clip::FadeShape;
using model::mixer::Route;
using model::track::TrackKind;

constexpr std::int64_t kBar5 = 443'077, kBar9 = 886'154, kBar13 = 1'329'231, kBar17 = 1'772'308,
                       kBar21 = 2'215'385, kBar25 = 2'658'462, kEnd = 2'682'432;
// 24 bars of the audio grid, 2658432 samples, plus 96000, which is two seconds.
constexpr std::int64_t kAudioLength = 2'754'432;

// One session shared by the tests, handed out as const so that no test can change what another one
// sees.
const Session& demo() {
  return demo::cached_demo_session();
}

// The name must exist: the check reports a missing track but does not stop the test before the
// pointer is used.
const model::track::Track& track(std::string_view name) {
  const auto* t = demo().track_by_name(name);
  EXPECT_NE(t, nullptr) << name;
  return *t;
}

// (id, start, end) of each clip of a track.
std::vector<std::tuple<std::uint64_t, std::int64_t, std::int64_t>> clip_layout(std::string_view name) {
  std::vector<std::tuple<std::uint64_t, std::int64_t, std::int64_t>> out;
  for (const auto& c : track(name).clips()) out.emplace_back(c.id.value, c.start, c.end());
  return out;
}

TEST(Demo, TracksIdsAndClips) {
  const auto& s = demo();
  EXPECT_EQ(s.name, "Midnight Groove");
  EXPECT_EQ(s.sample_rate, 48000u);
  EXPECT_EQ(s.tempo.tempo_at_tick(0), 104.0);
  ASSERT_EQ(s.busses.size(), 1u);
  EXPECT_EQ((std::pair{s.busses[0].id.value, s.busses[0].name}),
            (std::pair{std::uint64_t{1}, std::string("Verb")}));

  struct Row {
    const char* name;
    std::uint64_t id;
    TrackKind kind;
    std::size_t channels;
    model::Rgb color;
    float volume;
  };
  const Row rows[] = {
      {"Kick", 3, TrackKind::Audio, 1, {0xde, 0x68, 0x48}, -3},
      {"Snare", 6, TrackKind::Audio, 1, {0xe6, 0x98, 0x3e}, -4},
      {"Hats", 9, TrackKind::Audio, 1, {0xde, 0xc4, 0x48}, -10},
      {"Bass", 12, TrackKind::Audio, 1, {0x96, 0x62, 0xce}, -5},
      {"Pad", 15, TrackKind::Audio, 2, {0x5e, 0xaa, 0xd6}, -8},
      {"Keys", 23, TrackKind::Instrument, 2, {0x50, 0xbe, 0xa8}, -9},
      {"Lead", 24, TrackKind::Instrument, 2, {0xc4, 0x56, 0xa8}, -12},
      {"Verb", 27, TrackKind::Aux, 2, {0x82, 0x96, 0xaa}, -4},
      {"Master 1", 28, TrackKind::Master, 2, {0x8c, 0x8c, 0x8c}, 0},
  };
  // Must hold before the loop, which uses the row index on the session's tracks too.
  ASSERT_EQ(s.tracks.size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const auto& t = *s.tracks[i];
    const auto& r = rows[i];
    EXPECT_EQ(std::tuple(t.name, t.id.value, t.kind, t.channels(), t.color, t.mixer.volume_db),
              std::tuple(std::string(r.name), r.id, r.kind, r.channels, r.color, r.volume))
        << r.name;
  }

  using Layout = std::vector<std::tuple<std::uint64_t, std::int64_t, std::int64_t>>;
  // Neighbouring clips share their edge, the end of one being the start of the next, so the track
  // has no gaps or overlaps after bar 5.
  EXPECT_EQ(clip_layout("Kick"), (Layout{{4, kBar5, kBar13}, {18, kBar13, kBar21}, {20, kBar21, kEnd}}));
  EXPECT_EQ(clip_layout("Snare"), (Layout{{7, kBar5, kBar13}, {17, kBar13, kBar21}, {19, kBar21, kEnd}}));
  EXPECT_EQ(clip_layout("Hats"), (Layout{{10, 0, kEnd}}));
  EXPECT_EQ(clip_layout("Bass"), (Layout{{13, kBar5, kBar9}, {21, kBar9, kBar17}, {22, kBar17, kEnd}}));
  EXPECT_EQ(clip_layout("Pad"), (Layout{{16, 0, kEnd}}));
  EXPECT_EQ(clip_layout("Keys"), (Layout{{25, kBar5, kBar25}}));
  EXPECT_EQ(clip_layout("Lead"), (Layout{{26, kBar13, kBar21}}));

  std::vector<std::uint64_t> sources;
  for (const auto& src : s.sources) sources.push_back(src.id.value);
  // Ids come from one counter shared by all kinds of object, so these sources fall between tracks
  // and clips: source 2, track 3 and clip 4 belong to Kick.
  EXPECT_EQ(sources, (std::vector<std::uint64_t>{2, 5, 8, 11, 14}));
  ASSERT_EQ(s.markers.size(), 4u);
  const std::tuple<std::uint64_t, std::string, std::int64_t> markers[] = {
      {29, "Intro", 0}, {30, "Verse", kBar5}, {31, "Chorus", kBar13}, {32, "Outro", kBar21}};
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& m = s.markers[i];
    EXPECT_EQ(std::tuple(m.id.value, m.name, m.start), markers[i]);
    // The markers are points and not ranges.
    EXPECT_EQ(m.end, m.start);
  }
  // The last marker has id 32, so the next object gets 33. Adding an object to the demo shifts the
  // ids made after it, and with them the numbers in these tests.
  EXPECT_EQ(s.next_id, 33u);
}

TEST(Demo, ClipDetailsAndMidi) {
  const auto& kick = track("Kick").clips();
  // The source begins at the session's start, so a clip at bar 5 also reads from bar 5 of its
  // audio.
  EXPECT_EQ(kick[0].content.audio()->offset, kBar5);
  EXPECT_EQ(kick[0].content.audio()->source, SourceId{2});
  // The joins inside a track carry no fades; a half-second fade-out, 24000 samples, comes on the
  // last clip.
  EXPECT_EQ(kick[0].fade_out, Fade{});
  EXPECT_EQ(kick[1].fade_in, Fade{});
  for (const char* name : {"Kick", "Snare", "Hats", "Bass", "Pad"}) {
    const auto& last = track(name).clips().back();
    EXPECT_EQ(last.fade_out, (Fade{24'000, FadeShape::SCurve})) << name;
    EXPECT_EQ(last.fade_in, Fade{}) << name;
  }
  const auto& keys = *track("Keys").clips()[0].content.midi()->sequence;
  EXPECT_EQ(keys.notes.size(), 180u);
  EXPECT_TRUE(keys.ctrls.empty());
  // Note times are ticks from the start of the clip, so the first is 0 although the clip starts at
  // bar 5.
  EXPECT_EQ(keys.notes.front().start, 0);
  EXPECT_EQ(keys.notes.front().velocity, 92);
  // A bar has 3840 ticks, 960 to a beat, so the last note starts on the fourth beat of the clip's
  // twentieth bar.
  EXPECT_EQ(keys.notes.back().start, 19 * 3840 + 2880);
  const auto& lead = *track("Lead").clips()[0].content.midi()->sequence;
  ASSERT_EQ(lead.notes.size(), 20u);
  // Note 10 opens the second half of the part at 15360 ticks, four bars of 3840.
  EXPECT_EQ(
      std::tuple(lead.notes[10].start, lead.notes[10].length, lead.notes[10].pitch, lead.notes[10].velocity),
      std::tuple(std::int64_t{15'360}, std::int64_t{1410}, std::uint8_t{76}, std::uint8_t{100}));
}

TEST(Demo, MixerSendsInsertsAndAutomation) {
  EXPECT_EQ(track("Hats").mixer.pan, (std::vector<float>{0.35f}));
  EXPECT_EQ(track("Kick").mixer.pan, (std::vector<float>{0.0f}));
  EXPECT_EQ(track("Pad").mixer.pan, (std::vector<float>{-1.0f, 1.0f}));  // a stereo strip keeps its pair

  const auto bus = demo().busses[0].id;
  EXPECT_EQ(track("Verb").mixer.input, Route::bus(bus));
  for (const auto& [name, level] :
       {std::pair{"Snare", -10.0f}, {"Pad", -8.0f}, {"Keys", -12.0f}, {"Lead", -6.0f}}) {
    // The slot may be empty, so it is asserted before its fields are read.
    const auto& send = track(name).mixer.sends[0];
    ASSERT_TRUE(send) << name;
    EXPECT_EQ(send->target, Route::bus(bus));
    EXPECT_EQ(send->level_db, level);
    EXPECT_TRUE(send->follow_main_pan);
    EXPECT_FALSE(send->pre_fader);
  }
  EXPECT_FALSE(track("Kick").mixer.sends[0]);

  // Names the plugin in a slot, or gives "-" for an empty one, so that filled and empty slots fit
  // in one comparison.
  const auto plugin = [](std::string_view name, std::size_t slot) {
    const auto& ins = track(name).mixer.inserts[slot];
    return ins ? ins->plugin : std::string("-");
  };
  EXPECT_EQ(std::tuple(plugin("Kick", 0), plugin("Kick", 1), plugin("Bass", 0), plugin("Bass", 1),
                       plugin("Pad", 0), plugin("Verb", 0), plugin("Master 1", 0), plugin("Snare", 0)),
            std::tuple("eq_7band", "compressor", "compressor", "saturator", "chorus", "plate_reverb",
                       "maximizer", "-"));
  ASSERT_TRUE(track("Keys").instrument);
  EXPECT_EQ(track("Keys").instrument->plugin, "subtractive_synth");
  EXPECT_EQ(track("Keys").instrument->params.size(),
            dsp::plugins::plugin_info("subtractive_synth")->params.size());

  const auto* lane = track("Pad").lane(model::automation::AutoParam::volume());
  ASSERT_NE(lane, nullptr);
  std::vector<std::pair<std::int64_t, float>> points;
  for (const auto& p : lane->points) points.emplace_back(p.at, p.value);
  // These points lie on the audio grid: 443072 is 4 * 110768, five samples before the clip edge at
  // kBar5. The level rises to -8 by bar 5, holds until bar 21 and falls to -24 by bar 25.
  EXPECT_EQ(points, (std::vector<std::pair<std::int64_t, float>>{
                        {0, -30.0f}, {443'072, -8.0f}, {2'215'360, -8.0f}, {2'658'432, -24.0f}}));

  const auto& edit = demo().edit;
  EXPECT_EQ(edit.selected_tracks, (std::vector<TrackId>{TrackId{3}}));
  // An empty range, so this is an insertion point at bar 5 of the audio grid.
  EXPECT_EQ(edit.selection, (time::Range{443'072, 443'072}));
  EXPECT_EQ(edit.main_counter, time::TimeFormat::BarsBeats);
  // The zoom fits the full length of the audio into 1400 pixels.
  EXPECT_DOUBLE_EQ(edit.zoom.samples_per_px, 2'754'432.0 / 1400.0);
}

TEST(Demo, InsertTakesEveryDefault) {
  const auto ins = demo::insert("compressor");
  const auto* info = dsp::plugins::plugin_info("compressor");
  ASSERT_NE(info, nullptr);
  ASSERT_EQ(ins.params.size(), info->params.size());
  // Together with the equal sizes this shows that the insert has the plugin's parameters and no
  // others.
  for (const auto& p : info->params) EXPECT_EQ(ins.params.at(std::string(p.id)), p.default_value);
  // An unknown plugin is no error: the insert keeps the name and has no parameters.
  const auto unknown = demo::insert("no_such_plugin");
  EXPECT_EQ(unknown.plugin, "no_such_plugin");
  EXPECT_TRUE(unknown.params.empty());
}

TEST(Demo, GeneratedAudio) {
  const auto& pool = demo().pool;
  ASSERT_EQ(pool.size(), 5u);
  const auto channel = [&](std::uint64_t source, std::size_t ch) -> const std::vector<float>& {
    return pool.get(SourceId{source})->load().value()->channels.at(ch);
  };
  // Largest absolute sample in the half-open range from "from" up to "to"; "to" must not exceed
  // the channel's length.
  const auto peak = [](const std::vector<float>& v, std::size_t from, std::size_t to) {
    float p = 0;
    for (std::size_t i = from; i < to; ++i) p = std::max(p, std::fabs(v[i]));
    return p;
  };
  for (const std::uint64_t id : {2, 5, 8, 11}) {
    EXPECT_EQ(pool.get(SourceId{id})->load().value()->channels.size(), 1u);
    EXPECT_EQ(channel(id, 0).size(), static_cast<std::size_t>(kAudioLength));
  }
  EXPECT_EQ(pool.get(SourceId{14})->load().value()->channels.size(), 2u);
  // Drums and bass start at bar 5 of the audio grid; the hats and pad from the top.
  constexpr std::size_t kGridBar5 = 443'072;
  for (const std::uint64_t id : {2, 5, 11}) {
    // Exact zero is expected before bar 5, while the first second after it must be clearly
    // audible.
    EXPECT_EQ(peak(channel(id, 0), 0, kGridBar5), 0.0f) << id;
    EXPECT_GT(peak(channel(id, 0), kGridBar5, kGridBar5 + 48'000), 0.1f) << id;
  }
  EXPECT_GT(peak(channel(8, 0), 0, 2'880), 0.0f);
  EXPECT_GT(peak(channel(14, 1), 0, 110'768), 0.05f);
  // The kick's first sample: sin(phase after one step) + a full click, times 0.9.
  const double phase = 2 * M_PI * (110.0 + 48.0) / 48000.0;
  // One step at 158 Hz is a phase of about 0.0207, so the sample is about (0.0207 + 0.3) * 0.9 =
  // 0.2886.
  EXPECT_NEAR(channel(2, 0)[kGridBar5], (std::sin(phase) + 0.3) * 0.9, 1e-6);
  // Nothing but silence after the last note's tail.
  EXPECT_EQ(peak(channel(11, 0), 2'700'000, kAudioLength), 0.0f);
  for (const std::uint64_t id : {2, 5, 8, 11, 14}) {
    for (const auto& ch : pool.get(SourceId{id})->load().value()->channels)
      EXPECT_LE(peak(ch, 0, ch.size()), 1.5f) << id;
  }
}

// 64-bit FNV-1a over the samples' bit patterns.
std::uint64_t fingerprint(const std::vector<float>& samples) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const float s : samples) {
    // Hashing the bits catches what comparing floats would miss, such as 0.0 turning into -0.0.
    const auto bits = std::bit_cast<std::uint32_t>(s);
    for (int i = 0; i < 4; ++i) {
      // Shifting takes the low byte first whatever the machine's byte order, so the expected
      // numbers do not depend on it.
      h ^= (bits >> (8 * i)) & 0xFF;
      h *= 0x100000001b3ULL;
    }
  }
  return h;
}

// The generated audio is part of what the demo session saves and bounces: it may not move by one bit,
// however and in whatever order its parts are computed.
TEST(Demo, GeneratedAudioKeepsEveryBit) {
  struct Case {
    std::uint64_t source;
    std::size_t channel;
    std::uint64_t fingerprint;
  };
  // Recorded hashes, one per channel; the stereo pad has two. A single changed sample bit gives
  // another number, so a mismatch tells which channel moved but not where.
  const Case cases[] = {{2, 0, 15712285010390365893ULL},  {5, 0, 16723994554907844184ULL},
                        {8, 0, 12423924501598207161ULL},  {11, 0, 2347338051657055344ULL},
                        {14, 0, 12848486489345746661ULL}, {14, 1, 4271345871332960081ULL}};
  for (const auto& c : cases) {
    const auto& ch = demo().pool.get(SourceId{c.source})->load().value()->channels.at(c.channel);
    EXPECT_EQ(fingerprint(ch), c.fingerprint) << c.source << "/" << c.channel;
  }
}

TEST(Demo, EnginesShareOneCachedSessionAndFreshBuildsMatchButDifferInIdentity) {
  const auto e1 = demo::demo_engine();
  const auto e2 = demo::demo_engine();
  EXPECT_EQ(e1.session(), demo());
  EXPECT_EQ(e2.session(), e1.session());
  EXPECT_FALSE(e1.is_dirty());
  EXPECT_FALSE(e1.modified());
  // The same audio object and not an equal copy: a new demo engine does not generate the audio
  // again.
  EXPECT_EQ(e1.session().pool.get(SourceId{2}).get(), demo().pool.get(SourceId{2}).get());

  const auto fresh = demo::demo_session();
  // The pool compares audio by object and not by content, so a fresh build differs although it
  // sounds the same.
  EXPECT_NE(fresh, demo());  // its own audio objects
  auto same = fresh;
  // With the pool swapped for the cached one, everything else must be equal, and the loop below
  // then compares the audio sample data itself.
  same.pool = demo().pool;
  EXPECT_EQ(same, demo());
  for (const auto& [id, audio] : fresh.pool.entries()) {
    EXPECT_EQ(*audio->load().value(), *demo().pool.get(id)->load().value()) << id.value;
  }
}

}  // namespace
}  // namespace halvorin::engine
