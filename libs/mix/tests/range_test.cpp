// A render plays what the session says over any range and any block grid: plug-ins at their settings from
// the first sample, every held note ended where its clip ends, and the mix on time whatever plug-in sits
// on the Master.

#include "fixture.hpp"

#include <halvorin/mix/render.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace halvorin::mix {
namespace {

using namespace test;
using model::mixer::Insert;
using K = ChannelFormat::Kind;

class RangeTest : public ::testing::Test {
 protected:
  void SetUp() override { install_test_plugins(); }
};

// White noise at -6 dBFS.
std::vector<float> noise(std::size_t n, std::uint32_t seed) {
  std::vector<float> out(n);
  for (auto& v : out) {
    seed = seed * 1664525u + 1013904223u;
    v = (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f);
  }
  return out;
}

// The largest difference between `part` and the frames of `whole` from `from` on, over every channel.
float largest_difference(const Channels& whole, const Channels& part, std::size_t from) {
  float worst = 0.0f;
  for (std::size_t c = 0; c < whole.size(); ++c) {
    EXPECT_EQ(part[c].size() + from, whole[c].size());
    for (std::size_t j = 0; j < part[c].size() && from + j < whole[c].size(); ++j)
      worst = std::max(worst, std::fabs(part[c][j] - whole[c][from + j]));
  }
  return worst;
}

// Stateless at these settings, so a render of a range must equal the same frames of a longer render: the
// plug-in plays its settings from the first sample of every render, never gliding there from its
// defaults. An insert on the track, or (`clip`) the clip's own effect, which also starts afresh where a
// range starts inside the clip.
TEST_F(RangeTest, PlugInsPlayTheirSettingsFromTheFirstSampleOfEveryRender) {
  struct Case {
    std::string plugin;  // insert id, or "eq" / "comp" for a clip effect
    std::map<std::string, float> params;
    bool clip = false;
    float gain = 0.0f;  // the whole effect as a gain, when it is one (0: not a gain)
  };
  const float minus6 = std::pow(10.0f, -6.0f / 20.0f);
  const float plus6 = 1.0f / minus6;
  const std::vector<Case> cases{
      {"gain", {{"gain", -20.0f}}, false, 0.1f},
      {"saturator", {{"drive", 0.0f}}},
      {"compressor", {{"threshold", 0.0f}, {"ratio", 1.0f}, {"makeup", 6.0f}}, false, plus6},
      {"room_reverb", {{"mix", 0.0f}}, false, 1.0f},
      {"plate_reverb", {{"mix", 0.0f}}, false, 1.0f},
      {"eq_7band", {{"output_gain", -6.0f}}, false, minus6},
      {"eq", {{"output_gain", -6.0f}}, true, minus6},
      {"comp", {{"threshold", 0.0f}, {"ratio", 1.0f}, {"makeup", 6.0f}}, true, plus6},
  };
  constexpr std::size_t kFrames = 48000;
  const auto left = noise(kFrames, 1), right = noise(kFrames, 2);
  for (const auto& c : cases) {
    Session s = make_session();
    const auto id = add_audio_track(s, K::Stereo, add_source(s, {left, right}), 0, kFrames);
    if (c.clip) {
      const auto clip = s.track(id)->clips().front().id;
      for (const auto& [name, value] : c.params)
        s.edit.values["clip_fx." + std::to_string(clip.value) + "." + c.plugin + "." + name] = value;
    } else {
      auto insert = Insert::make(c.plugin);
      insert.params = c.params;
      track_mut(s, id).mixer.inserts[0] = insert;
    }
    const auto whole = render_range(s, 0, kFrames, 1024);
    ASSERT_EQ(whole.size(), 2u);
    if (c.gain != 0.0f) {
      float worst = 0.0f;
      for (std::size_t j = 0; j < 4096; ++j)
        worst = std::max(worst, std::fabs(whole[0][j] - left[j] * c.gain));
      EXPECT_LE(worst, 1e-6f) << c.plugin << ": the setting holds from the first sample";
    }
    for (const std::size_t from : {std::size_t{1024}, std::size_t{12345}, std::size_t{30001}}) {
      const auto part = render_range(s, static_cast<std::int64_t>(from), kFrames, 1024);
      EXPECT_LE(largest_difference(whole, part, from), 1e-6f) << c.plugin << " from " << from;
    }
  }
}

// A note held over the end of its clip ends where the clip does, whatever the block grid: a clip ending on
// a block boundary sounds exactly as on a grid it falls between (120 bpm at 48 kHz, 25 samples a tick).
TEST_F(RangeTest, EveryNoteAClipHoldsEndsWhereTheClipEnds) {
  struct Case {
    std::int64_t clip_start;
    std::int64_t clip_end;
    std::size_t block;  // `clip_end` is on its grid; 1000 frames is the other grid
  };
  const std::vector<Case> cases{
      {4800, 49152, 1024},  // four bars from bar 1, cut on a block boundary
      {0, 2048, 1024},     {0, 2048, 512}, {1000, 4096, 64}, {0, 1024, 16},
  };
  for (const auto& c : cases) {
    Session s = make_session();
    const auto id = s.add_track(TrackKind::Instrument, K::Stereo);
    auto& t = track_mut(s, id);
    auto synth = Insert::make("subtractive_synth");
    synth.params = {{"amp_release", 1.0f}};
    t.instrument = synth;
    midi::Sequence seq;
    seq.notes.push_back(midi::Note{60, 100, 64, 0, 0, 100000});
    t.active_mut()->clips.mut().push_back(
        model::clip::Clip::midi(model::ClipId{s.alloc()}, "m", c.clip_start, c.clip_end - c.clip_start, seq));
    const std::int64_t end = c.clip_end + 9600;
    const auto on_grid = render_range(s, 0, end, c.block);
    const auto off_grid = render_range(s, 0, end, 1000);
    ASSERT_EQ(on_grid.size(), 2u);
    ASSERT_EQ(on_grid[0].size(), static_cast<std::size_t>(end));
    EXPECT_GT(std::fabs(on_grid[0][static_cast<std::size_t>(c.clip_end) - 100]), 1e-3f) << "the note sounds";
    EXPECT_LE(largest_difference(off_grid, on_grid, 0), 1e-6f) << c.clip_end << " on blocks of " << c.block;
    float after = 0.0f;
    for (std::size_t j = static_cast<std::size_t>(c.clip_end) + 4800; j < on_grid[0].size(); ++j)
      after = std::max({after, std::fabs(on_grid[0][j]), std::fabs(on_grid[1][j])});
    EXPECT_LE(after, 1e-6f) << "the note ended with the clip at " << c.clip_end;
  }
}

// A clip that starts between two ticks plays its first notes from the sample of the tick its start rounds
// to, but never before the clip's first sample: every block grid sounds the same (120 bpm at 48 kHz, 25
// samples a tick; 17409 and 17412 round down to 17400, where their first note starts with the clip, 17390
// up to it). The clip before holds a note over its end, and notes start and end inside blocks.
TEST_F(RangeTest, NotesRoundedBeforeTheirClipPlayWhateverTheBlocks) {
  constexpr std::int64_t kTick = 17400;
  for (const std::int64_t clip_start :
       {std::int64_t{17409}, std::int64_t{17412}, std::int64_t{17390}, kTick}) {
    Session s = make_session();
    const auto id = s.add_track(TrackKind::Instrument, K::Stereo);
    auto& t = track_mut(s, id);
    auto synth = Insert::make("subtractive_synth");
    synth.params = {{"amp_attack", 0.0f}, {"amp_release", 5.0f}};
    t.instrument = synth;
    midi::Sequence before, after;
    before.notes.push_back(midi::Note{71, 100, 64, 0, 0, 100000});
    after.notes.push_back(midi::Note{54, 100, 64, 0, 0, 90});
    after.notes.push_back(midi::Note{61, 80, 64, 0, 60, 50});
    auto& clips = t.active_mut()->clips.mut();
    clips.push_back(
        model::clip::Clip::midi(model::ClipId{s.alloc()}, "a", 16000, clip_start - 16000, before));
    clips.push_back(model::clip::Clip::midi(model::ClipId{s.alloc()}, "b", clip_start, 6000, after));
    const std::int64_t end = clip_start + 8000;
    const auto usual = render_range(s, 0, end, 64);
    ASSERT_EQ(usual.size(), 2u);
    // Only the first note sounds there: the held note has died away and the second starts later.
    float first = 0.0f;
    for (std::int64_t j = kTick + 900; j < kTick + 1100; ++j)
      first = std::max(first, std::fabs(usual[0][static_cast<std::size_t>(j)]));
    EXPECT_GT(first, 1e-2f) << "the first note sounds (clip at " << clip_start << ")";
    for (const std::size_t block : {1, 37, 512, 1000, 2048}) {
      const auto other = render_range(s, 0, end, block);
      EXPECT_EQ(largest_difference(usual, other, 0), 0.0f)
          << "clip at " << clip_start << ", blocks of " << block;
    }
  }
}

// The Master's plug-ins delay the mix like any strip's, and the result is corrected for them: with the
// Master's latency alone or added to a track's, the mix of unity plug-ins equals the mix without them, and
// impulses come out where they went in, in a stem (the track soloed) too.
TEST_F(RangeTest, TheMastersLatencyIsCompensated) {
  struct Case {
    std::vector<std::string> master;  // inserts on the Master
    std::string track;                // insert on the impulses' track, or none
    bool unity = true;                // every plug-in passes the sound unchanged, only later
  };
  const std::vector<Case> cases{
      {{"clap:test.delay64"}, ""},
      {{"clap:test.delay64", "clap:test.latency100"}, ""},
      {{"clap:test.delay64"}, "clap:test.latency100"},
      {{"maximizer"}, "", false},
  };
  constexpr std::size_t kFrames = 60000;
  std::vector<float> impulses(kFrames, 0.0f);
  impulses[1000] = 0.5f;
  impulses[50000] = -0.25f;
  Session plain = make_session();
  const auto id = add_audio_track(plain, K::Stereo, add_source(plain, {impulses, impulses}), 0, kFrames);
  add_audio_track(plain, K::Stereo, add_source(plain, {noise(kFrames, 3), noise(kFrames, 4)}), 0, kFrames);
  const auto master = std::find_if(plain.tracks.begin(), plain.tracks.end(),
                                   [](const auto& t) { return t->kind == TrackKind::Master; })
                          ->get()
                          .id;
  const auto reference = render_range(plain, 0, kFrames, 1024);
  for (const auto& c : cases) {
    Session s = plain;
    for (std::size_t i = 0; i < c.master.size(); ++i)
      track_mut(s, master).mixer.inserts[i] = Insert::make(c.master[i]);
    if (!c.track.empty()) track_mut(s, id).mixer.inserts[0] = Insert::make(c.track);
    if (c.unity) {
      const auto mix = render_range(s, 0, kFrames, 1024);
      EXPECT_EQ(mix, reference) << c.master[0] << " " << c.track;
    }
    track_mut(s, id).mixer.solo = true;
    const auto stem = render_range(s, 0, kFrames, 1024);
    ASSERT_EQ(stem.size(), 2u);
    ASSERT_EQ(stem[0].size(), kFrames);
    for (const auto& ch : stem) {
      const auto loudest = [&](std::size_t from, std::size_t to) {
        return std::max_element(ch.begin() + from, ch.begin() + to,
                                [](float a, float b) { return std::fabs(a) < std::fabs(b); }) -
               ch.begin();
      };
      EXPECT_EQ(loudest(0, 25000), 1000) << c.master[0] << " " << c.track;
      EXPECT_EQ(loudest(25000, kFrames), 50000) << c.master[0] << " " << c.track;
    }
  }
}

// Automation is heard where it was drawn, however late the audio it meets: behind a latent plug-in on a
// track, on the bus it sends to or on the Master, or delayed to line up with another track's plug-in. The
// plug-ins here only delay, so the mix must equal the mix without them, sample for sample, with volume,
// trim, mute, VCA and Master ramps and steps over noise. Pans, send levels and the mute of the sends hold
// over each block: each stretch of a late block is routed with those of the block its audio was in, so
// they are equal too, whether or not the latency is a whole number of blocks.
TEST_F(RangeTest, AutomationMeetsTheAudioItWasDrawnAgainstAfterLatency) {
  using model::automation::AutoParam;
  using model::mixer::Route;
  using model::mixer::SendSlot;
  constexpr std::int64_t kFrames = 24576;
  Session plain = make_session();
  const auto bus = plain.add_bus("FX", K::Stereo);
  const auto a = add_audio_track(plain, K::Stereo, add_source(plain, {noise(kFrames, 5), noise(kFrames, 6)}),
                                 0, kFrames);
  const auto b = add_audio_track(plain, K::Stereo, add_source(plain, {noise(kFrames, 7), noise(kFrames, 8)}),
                                 0, kFrames);
  const auto aux = plain.add_track(TrackKind::Aux, K::Stereo);
  const auto vca = plain.add_track(TrackKind::Vca, K::Stereo);
  const auto master = std::find_if(plain.tracks.begin(), plain.tracks.end(),
                                   [](const auto& t) { return t->kind == TrackKind::Master; })
                          ->get()
                          .id;
  track_mut(plain, aux).mixer.input = Route::bus(bus);
  track_mut(plain, a).mixer.vca = vca;
  SendSlot post;
  post.target = Route::bus(bus);
  post.level_db = -6.0f;
  SendSlot pre = post;
  pre.pre_fader = true;
  track_mut(plain, a).mixer.sends[0] = post;
  track_mut(plain, b).mixer.sends[0] = pre;
  const auto draw = [](Session& s, TrackId t, const AutoParam& param,
                       std::initializer_list<std::pair<std::int64_t, float>> points) {
    auto& lane = track_mut(s, t).lane_mut(param);
    for (const auto& [at, value] : points) lane.set_point(at, value);
  };
  draw(plain, a, AutoParam::volume(), {{2000, -30.0f}, {9000, 3.0f}, {15000, 3.0f}, {15001, -20.0f}});
  draw(plain, a, AutoParam::plugin(255, "trim"), {{5000, 0.0f}, {12000, -12.0f}});
  draw(plain, a, AutoParam::mute(), {{0, 0.0f}, {17000, 1.0f}, {19500, 0.0f}});
  draw(plain, b, AutoParam::volume(), {{0, 0.0f}, {6000, -24.0f}, {6001, 0.0f}, {22000, -10.0f}});
  draw(plain, vca, AutoParam::volume(), {{8000, 0.0f}, {14000, -12.0f}});
  draw(plain, aux, AutoParam::volume(), {{1000, -20.0f}, {11000, 0.0f}});
  draw(plain, master, AutoParam::volume(), {{4000, 0.0f}, {21000, -18.0f}});
  Session held = plain;  // with the readings that hold over a block: pans and sends
  draw(held, a, AutoParam::pan(0), {{0, -1.0f}, {20000, 1.0f}});
  draw(held, a, AutoParam::pan(1), {{0, 1.0f}, {20000, -1.0f}});
  draw(held, a, AutoParam::send_level(0), {{3000, -40.0f}, {16000, 0.0f}});
  draw(held, b, AutoParam::send_level(0), {{7000, 0.0f}, {13000, -30.0f}});
  draw(held, a, AutoParam::send_mute(0), {{0, 0.0f}, {5000, 1.0f}, {9500, 0.0f}});
  draw(held, b, AutoParam::send_mute(0), {{14000, 1.0f}, {18500, 0.0f}});
  draw(held, aux, AutoParam::pan(0), {{10000, -1.0f}, {18000, 0.5f}});

  struct Case {
    std::vector<std::pair<TrackId, std::string>> inserts;
    std::size_t block;
  };
  const std::vector<Case> cases{
      {{{a, "clap:test.delay64"}}, 64},
      {{{a, "clap:test.delay64"}, {a, "clap:test.delay64"}, {b, "clap:test.delay64"}}, 32},
      {{{aux, "clap:test.delay64"}}, 64},
      {{{master, "clap:test.delay64"}}, 64},
      {{{b, "clap:test.delay64"}, {aux, "clap:test.delay64"}, {master, "clap:test.delay64"}}, 64},
      {{{a, "clap:test.latency100"}}, 1024},
      {{{b, "clap:test.latency100"}, {master, "clap:test.latency100"}}, 1000},
      {{{a, "clap:test.delay64"}, {aux, "clap:test.latency100"}, {master, "clap:test.delay64"}}, 441},
  };
  for (const auto& c : cases) {
    Session dry = held;
    Session late = dry;
    for (const auto& [t, plugin] : c.inserts) {
      auto& inserts = track_mut(late, t).mixer.inserts;
      const auto free = std::find_if(inserts.begin(), inserts.end(), [](const auto& i) { return !i; });
      ASSERT_NE(free, inserts.end());
      *free = Insert::make(plugin);
    }
    const auto reference = render_range(dry, 0, kFrames, c.block);
    const auto mix = render_range(late, 0, kFrames, c.block);
    EXPECT_EQ(largest_difference(reference, mix, 0), 0.0f)
        << c.inserts.front().second << ", blocks of " << c.block;
    // The same track and bus, each alone.
    for (const auto t : {a, b}) {
      Session dry_stem = dry, late_stem = late;
      track_mut(dry_stem, t).mixer.solo = true;
      track_mut(late_stem, t).mixer.solo = true;
      EXPECT_EQ(largest_difference(render_range(dry_stem, 0, kFrames, c.block),
                                   render_range(late_stem, 0, kFrames, c.block), 0),
                0.0f)
          << "track " << t.value << " soloed, blocks of " << c.block;
    }
    EXPECT_EQ(largest_difference(render_bus(dry, bus, 0, kFrames, c.block),
                                 render_bus(late, bus, 0, kFrames, c.block), 0),
              0.0f)
        << "the bus, blocks of " << c.block;
  }
}

// A plug-in that follows the song, behind a latent one (a look-ahead or a test plug-in reporting latency)
// on the track, on the Aux it plays into or on the Master, is told where its audio lies on the timeline:
// its beats (120 bpm: every 24000 samples) land on the sample, the first included, whatever the block grid
// and wherever its automated parameter cuts its calls.
TEST_F(RangeTest, APlugInBehindLatencyIsToldTheTimeOfItsAudio) {
  using model::automation::AutoParam;
  using model::mixer::Route;
  constexpr std::int64_t kFrames = 100000;
  Session plain = make_session();
  const auto bus = plain.add_bus("FX", K::Stereo);
  const auto t = add_audio_track(
      plain, K::Stereo, add_source(plain, {std::vector<float>(kFrames), std::vector<float>(kFrames)}), 0,
      kFrames);
  const auto aux = plain.add_track(TrackKind::Aux, K::Stereo);
  const auto master = std::find_if(plain.tracks.begin(), plain.tracks.end(),
                                   [](const auto& tc) { return tc->kind == TrackKind::Master; })
                          ->get()
                          .id;
  track_mut(plain, aux).mixer.input = Route::bus(bus);
  track_mut(plain, t).mixer.output = Route::bus(bus);

  struct Case {
    TrackId latent;  // slot 0 of this track holds the latent plug-in
    std::string plugin;
    TrackId beats;  // slot 1 of this track holds the one that follows the song
    std::size_t block;
  };
  const std::vector<Case> cases{
      {t, "clap:test.latency100", t, 441},    {t, "compressor", t, 1024},
      {t, "clap:test.latency100", aux, 1000}, {aux, "compressor", aux, 512},
      {t, "compressor", master, 441},         {master, "clap:test.latency100", master, 1024},
  };
  for (const auto& c : cases) {
    Session s = plain;
    auto latent = Insert::make(c.plugin);
    if (c.plugin == "compressor") latent.params = {{"ratio", 1.0f}, {"lookahead", 10.0f}};
    track_mut(s, c.latent).mixer.inserts[0] = latent;
    track_mut(s, c.beats).mixer.inserts[1] = Insert::make("clap:test.beats");
    auto& lane = track_mut(s, c.beats).lane_mut(AutoParam::plugin(1, "gain"));
    for (const auto& [at, value] : {std::pair{0, 1.0f}, {30000, 2.0f}, {30001, 1.0f}, {70007, 3.0f}})
      lane.set_point(at, value);
    const auto mix = render_range(s, 0, kFrames, c.block);
    ASSERT_EQ(mix.size(), 2u);
    for (const auto& ch : mix) {
      std::vector<std::size_t> clicks;
      for (std::size_t j = 0; j < ch.size(); ++j)
        if (std::fabs(ch[j]) > 0.25f) clicks.push_back(j);
      EXPECT_EQ(clicks, (std::vector<std::size_t>{0, 24000, 48000, 72000, 96000}))
          << c.plugin << " on track " << c.latent.value << ", the beats on " << c.beats.value
          << ", blocks of " << c.block;
    }
  }
}

// A send's mute and pan lanes are heard as its own switches are: a lane that holds the send muted, or
// panned, plays as the send muted or panned by its setting does, into the bus and the mix; where the send
// is already muted by its switch, a lane does not open it.
TEST_F(RangeTest, SendMuteAndPanLanesPlayAsTheSendsOwnSettings) {
  using model::automation::AutoParam;
  using model::mixer::Route;
  using model::mixer::SendSlot;
  constexpr std::int64_t kFrames = 6000;
  Session plain = make_session();
  const auto bus = plain.add_bus("FX", K::Stereo);
  const auto t = add_audio_track(plain, K::Mono, add_source(plain, {noise(kFrames, 21)}), 0, kFrames);
  const auto aux = plain.add_track(TrackKind::Aux, K::Stereo);
  track_mut(plain, aux).mixer.input = Route::bus(bus);
  SendSlot send;
  send.target = Route::bus(bus);
  send.level_db = -3.0f;
  track_mut(plain, t).mixer.sends[0] = send;

  struct Case {
    const char* what;
    AutoParam lane;
    float value;
    SendSlot fixed;      // the send as the lane should play it
    bool muted = false;  // the send's own switch, in both
  };
  SendSlot muted = send, left = send, right = send;
  muted.mute = true;
  left.pan = -1.0f;
  right.pan = 0.5f;
  const std::vector<Case> cases{
      {"mute lane", AutoParam::send_mute(0), 1.0f, muted},
      {"pan lane, left", AutoParam::send_pan(0), -1.0f, left},
      {"pan lane, right of centre", AutoParam::send_pan(0), 0.5f, right},
      {"open mute lane on a muted send", AutoParam::send_mute(0), 0.0f, muted, true},
  };
  for (const auto& c : cases) {
    Session lane = plain;
    track_mut(lane, t).lane_mut(c.lane).set_point(0, c.value);
    if (c.muted) track_mut(lane, t).mixer.sends[0]->mute = true;
    Session fixed = plain;
    track_mut(fixed, t).mixer.sends[0] = c.fixed;
    const auto heard = render_bus(lane, bus, 0, kFrames, 1024);
    const auto meant = render_bus(fixed, bus, 0, kFrames, 1024);
    ASSERT_EQ(meant.size(), 2u);
    EXPECT_NE(meant, render_bus(plain, bus, 0, kFrames, 1024)) << c.what << ": the setting is heard";
    EXPECT_EQ(heard, meant) << c.what << ": the bus";
    EXPECT_EQ(render_range(lane, 0, kFrames, 1024), render_range(fixed, 0, kFrames, 1024)) << c.what;
  }
}

// Plug-in parameters are heard where they were drawn, however late the audio the plug-in hears: behind a
// latent plug-in (a built-in look-ahead, or a test plug-in reporting latency) on a track, on the Aux it
// feeds or on the Master, and on a track delayed to line up with another's plug-in. A built-in gain and a
// test gain that steps at the start of a call are automated with steps and ramps over noise, and the pans
// and a send level with them; the latent plug-ins only delay, so the mix and the bus equal those without
// them sample for sample, in blocks no latency is a whole number of.
TEST_F(RangeTest, PlugInParametersMeetTheAudioTheyWereDrawnAgainstAfterLatency) {
  using model::automation::AutoParam;
  using model::mixer::Route;
  using model::mixer::SendSlot;
  constexpr std::int64_t kFrames = 24576;
  Session plain = make_session();
  const auto bus = plain.add_bus("FX", K::Stereo);
  const auto a = add_audio_track(plain, K::Stereo,
                                 add_source(plain, {noise(kFrames, 11), noise(kFrames, 12)}), 0, kFrames);
  const auto b = add_audio_track(plain, K::Stereo,
                                 add_source(plain, {noise(kFrames, 13), noise(kFrames, 14)}), 0, kFrames);
  const auto aux = plain.add_track(TrackKind::Aux, K::Stereo);
  const auto master = std::find_if(plain.tracks.begin(), plain.tracks.end(),
                                   [](const auto& t) { return t->kind == TrackKind::Master; })
                          ->get()
                          .id;
  track_mut(plain, aux).mixer.input = Route::bus(bus);
  track_mut(plain, b).mixer.output = Route::bus(bus);
  SendSlot send;
  send.target = Route::bus(bus);
  send.level_db = -6.0f;
  track_mut(plain, a).mixer.sends[0] = send;
  const auto draw = [&](TrackId t, const AutoParam& param,
                        std::initializer_list<std::pair<std::int64_t, float>> points) {
    auto& lane = track_mut(plain, t).lane_mut(param);
    for (const auto& [at, value] : points) lane.set_point(at, value);
  };
  // Slot 0 is left for the latent plug-in; slot 1 holds a built-in gain (dB), slot 2 a test gain (linear).
  for (const auto t : {a, b, aux, master}) {
    auto& inserts = track_mut(plain, t).mixer.inserts;
    inserts[1] = Insert::make("gain");
    inserts[2] = Insert::make("clap:test.gain");
    draw(t, AutoParam::plugin(1, "gain"), {{1500, 0.0f}, {7000, -24.0f}, {7001, 6.0f}, {16000, -12.0f}});
    draw(t, AutoParam::plugin(2, "gain"), {{3000, 1.0f}, {11000, 0.25f}, {11001, 2.0f}, {21000, 0.5f}});
  }
  draw(a, AutoParam::pan(0), {{0, -1.0f}, {20000, 1.0f}});
  draw(a, AutoParam::pan(1), {{0, 1.0f}, {20000, -1.0f}});
  draw(a, AutoParam::send_level(0), {{4000, -40.0f}, {9000, 0.0f}, {9001, -12.0f}});
  draw(aux, AutoParam::pan(0), {{10000, -1.0f}, {18000, 0.5f}});

  struct Case {
    std::vector<std::pair<TrackId, std::string>> latent;  // what goes into slot 0
    std::size_t block;
  };
  const std::vector<Case> cases{
      {{{a, "compressor"}}, 441},
      {{{a, "clap:test.latency100"}}, 1000},
      {{{b, "clap:test.delay64"}}, 1024},  // track a is delayed to line up with b
      {{{aux, "compressor"}}, 512},
      {{{aux, "clap:test.latency100"}}, 441},
      {{{master, "compressor"}}, 1000},
      {{{master, "clap:test.latency100"}}, 512},
      {{{a, "clap:test.latency100"}, {aux, "compressor"}, {master, "clap:test.delay64"}}, 441},
  };
  for (const auto& c : cases) {
    Session late = plain;
    for (const auto& [t, plugin] : c.latent) {
      auto ins = Insert::make(plugin);
      // A compressor at ratio 1 only delays, by its look-ahead.
      if (plugin == "compressor") ins.params = {{"ratio", 1.0f}, {"lookahead", 10.0f}};
      track_mut(late, t).mixer.inserts[0] = ins;
    }
    const std::string what = fmt::format("{} on track {}, blocks of {}", c.latent.front().second,
                                         c.latent.front().first.value, c.block);
    EXPECT_EQ(largest_difference(render_range(plain, 0, kFrames, c.block),
                                 render_range(late, 0, kFrames, c.block), 0),
              0.0f)
        << "the mix: " << what;
    EXPECT_EQ(largest_difference(render_bus(plain, bus, 0, kFrames, c.block),
                                 render_bus(late, bus, 0, kFrames, c.block), 0),
              0.0f)
        << "the bus: " << what;
  }
}

}  // namespace
}  // namespace halvorin::mix
