// The demo session: "Midnight Groove", 24 bars at 104 BPM. Every step draws its ids from the session's one
// counter in a fixed order, so a fresh demo session always has the same ids.

#include <halvorin/engine/demo.hpp>
#include <halvorin/engine/edit.hpp>
#include <halvorin/engine/io/import.hpp>

#include <halvorin/dsp/registry.hpp>
#include <halvorin/model/auto_param.hpp>
#include <halvorin/model/channel_format.hpp>
#include <halvorin/model/route.hpp>
#include <halvorin/model/send_slot.hpp>

#include <algorithm>
#include <array>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "demo_audio.hpp"

namespace halvorin::engine::demo {

using model::BusId;
using model::TrackId;
using model::clip::Clip;
using model::clip::Fade;
using model::clip::FadeShape;
using model::mixer::ChannelFormat;
using model::mixer::Route;
using model::mixer::SendSlot;
using model::session::Session;
using model::track::TrackKind;

namespace {

using detail::kAudioLength;
using detail::kChords;

// Builds a complete session from generated audio and note lists, then hands out copies of it.
// demo_session() works on one Session from top to bottom: tempo and reverb bus, audio tracks and
// their splits, instrument tracks, the reverb return and sends, levels and inserts, automation,
// master, markers and the opening view. Later steps use ids returned by earlier ones, so the bus
// comes before the sends and tracks before their strips. cached_demo_session() keeps the result,
// and demo_engine() starts an engine from it.
constexpr std::uint32_t kRate = 48000;
constexpr std::int64_t kTail = 72'000;     // the audio clips stop 1.5 seconds before the audio does
constexpr std::int64_t kFadeOut = 24'000;  // 0.5 seconds
// 960 ticks to the quarter note, four quarters to the bar.
constexpr std::int64_t kTicksPerBar = 3840;
// Start of bar 5 counted in the audio's own bars. A bar at 104 BPM lasts 110,769.23 samples at 48
// kHz, so this can differ slightly from the tempo map's answer in bar_position().
constexpr std::int64_t kBar5OnGrid = 4 * detail::kBar;

// A bar index (0-based) through the session's tempo map.
std::int64_t bar_position(const Session& s, std::int64_t bar_index) {
  // Bars and beats count from 1 here, so index 4 means bar 5, beat 1, tick 0.
  return s.tempo.samples_at_bar_beat(time::BarBeat{bar_index + 1, 1, 0}, s.sample_rate);
}

// The index isn't checked and must lie inside the palette.
model::Rgb palette(std::size_t index) {
  return model::session::kTrackPalette[index];
}

// The id must belong to a track already in this session, as the result is dereferenced without a
// test.
model::track::Track& track(Session& s, TrackId id) {
  return *s.track_mut(id);
}

// Start and length are in ticks from the start of the clip, not in samples.
midi::Note note(std::uint8_t pitch, std::uint8_t velocity, std::int64_t start, std::int64_t length) {
  midi::Note n;
  n.pitch = pitch;
  n.velocity = velocity;
  n.release_velocity = 64;
  n.channel = 0;
  n.start = start;
  n.length = length;
  return n;
}

midi::Sequence keys_sequence() {
  midi::Sequence seq;
  for (std::int64_t i = 0; i < 20; ++i) {
    // The four chords repeat over 20 bars. The clip starts at bar index 4, a multiple of four, so
    // its chords line up with the bass and pad audio.
    const auto& chord = kChords[i % 4];
    // Three hits a bar: on beat 1, halfway through beat 2 (tick 1440) and on beat 4 (tick 2880).
    for (const std::int64_t at : {i * kTicksPerBar, i * kTicksPerBar + 1440, i * kTicksPerBar + 2880}) {
      // Voice 0 is left out; the bass audio takes its root from it, two octaves down.
      for (int v = 1; v < 4; ++v) seq.notes.push_back(note(static_cast<std::uint8_t>(chord[v]), 92, at, 920));
    }
  }
  seq.sort();
  return seq;
}

midi::Sequence lead_sequence() {
  struct Step {
    std::int64_t start;
    std::int64_t length;
    std::uint8_t pitch;
  };
  // Each note ends 30 ticks before the next starts. The last ends at tick 15,330, inside the four
  // bars of 15,360 ticks, so the repeat doesn't overlap it.
  constexpr Step kPhrase[] = {{0, 1410, 76},    {1440, 450, 74},  {1920, 930, 72}, {2880, 930, 74},
                              {3840, 1890, 76}, {5760, 930, 79},  {6720, 930, 77}, {7680, 2850, 76},
                              {10560, 930, 72}, {11520, 3810, 74}};
  midi::Sequence seq;
  for (const std::int64_t repeat : {std::int64_t{0}, 4 * kTicksPerBar}) {
    for (const auto& s : kPhrase) seq.notes.push_back(note(s.pitch, 100, s.start + repeat, s.length));
  }
  seq.sort();
  return seq;
}

// The send is taken after the fader, so lowering a track lowers its reverb too.
SendSlot verb_send(BusId bus, float level_db) {
  SendSlot send;
  send.target = Route::bus(bus);
  send.level_db = level_db;
  send.pan = 0.0f;
  send.mute = false;
  send.pre_fader = false;
  send.follow_main_pan = true;
  send.surround = std::nullopt;
  return send;
}

// start_bar counts from 0. The number of channels decides the track's format.
struct AudioTrackPlan {
  const char* name;
  std::vector<std::vector<float>> channels;
  std::int64_t start_bar;
  std::size_t palette;
};

TrackId add_audio_track(Session& s, AudioTrackPlan plan) {
  // Read before the move below, which takes the channels out of the plan.
  const std::size_t channel_count = plan.channels.size();
  audio_io::AudioBuffer buffer{std::move(plan.channels), kRate};
  const auto source =
      io::add_source(s, plan.name, std::move(buffer), std::nullopt, audio_io::FileFormat::Wav);
  const TrackId id = s.add_track(TrackKind::Audio, ChannelFormat::for_channels(channel_count), plan.name);
  track(s, id).color = palette(plan.palette);

  const std::int64_t start = bar_position(s, plan.start_bar);
  // Whatever its start, a clip ends at kAudioLength - kTail: a later start shortens it by the same
  // amount. The minimum of 1 keeps the length positive.
  const std::int64_t length = std::max<std::int64_t>(kAudioLength - start - kTail, 1);
  // The buffers hold the whole song from sample 0, so the clip reads from its own position.
  Clip clip = Clip::audio(s.new_clip_id(), plan.name, source, start, start, length);
  clip.fade_in = Fade{};
  clip.fade_out = Fade{kFadeOut, FadeShape::SCurve};
  edit::place_clip(s, id, std::move(clip));
  return id;
}

// Volume is set on any strip. The pad is the one audio track with two channels, so its pan
// argument has no effect.
void set_strip(Session& s, TrackId id, float volume_db, float pan) {
  auto& mixer = track(s, id).mixer;
  mixer.volume_db = volume_db;
  // Only a mono strip has a single pan value; stereo strips keep their pan pair.
  if (mixer.pan.size() == 1) mixer.pan[0] = pan;
}

}  // namespace

// A known plugin gets each parameter written out with its default value; an unknown id leaves the
// insert as make() returned it.
model::mixer::Insert insert(std::string_view plugin_id) {
  auto ins = model::mixer::Insert::make(plugin_id);
  if (const auto* info = dsp::plugins::plugin_info(plugin_id)) {
    for (const auto& p : info->params) ins.params[std::string(p.id)] = p.default_value;
  }
  return ins;
}

Session demo_session() {
  // The tempo is set right after this, ahead of the first bar_position() call, because clips,
  // splits and markers are placed through the tempo map.
  Session s = Session::make("Midnight Groove", kRate);
  (void)s.tempo.set_tempo(0, 104.0);

  auto audio = detail::generate_audio();
  const BusId verb_bus = s.add_bus("Verb", ChannelFormat(ChannelFormat::Kind::Stereo));

  // Kick, snare and bass start at bar index 4, where their generated audio begins; hats and pad
  // sound from the first bar.
  const TrackId kick = add_audio_track(s, {"Kick", std::move(audio.kick), 4, 7});
  const TrackId snare = add_audio_track(s, {"Snare", std::move(audio.snare), 4, 6});
  const TrackId hats = add_audio_track(s, {"Hats", std::move(audio.hats), 0, 5});
  const TrackId bass = add_audio_track(s, {"Bass", std::move(audio.bass), 4, 10});
  const TrackId pad = add_audio_track(s, {"Pad", std::move(audio.pad), 0, 1});

  // Bars 12 and 20 are where the Chorus and Outro markers go; the bass is cut at 8 and 16 instead.
  const std::pair<TrackId, std::int64_t> splits[] = {{snare, 12}, {kick, 12}, {snare, 20},
                                                     {kick, 20},  {bass, 8},  {bass, 16}};
  for (const auto& [t, bar] : splits) edit::separate_at(s, t, bar_position(s, bar));

  const auto stereo = ChannelFormat(ChannelFormat::Kind::Stereo);
  const TrackId keys = s.add_track(TrackKind::Instrument, stereo, "Keys");
  const TrackId lead = s.add_track(TrackKind::Instrument, stereo, "Lead");
  struct InstrumentPlan {
    TrackId id;
    const char* name;
    midi::Sequence sequence;
    std::int64_t start_bar;
    std::int64_t bars;
    std::size_t palette;
    float volume_db;
  };
  // Keys run from bar index 4 to the end at 24, the lead from 12 to 20, the length of the chorus.
  InstrumentPlan instruments[] = {{keys, "Keys", keys_sequence(), 4, 20, 2, -9.0f},
                                  {lead, "Lead", lead_sequence(), 12, 8, 9, -12.0f}};
  for (auto& plan : instruments) {
    const std::int64_t start = bar_position(s, plan.start_bar);
    // The end is looked up on its own and the length taken as the difference, so the clip stops
    // exactly at a bar position.
    const std::int64_t end = bar_position(s, plan.start_bar + plan.bars);
    Clip clip = Clip::midi(s.new_clip_id(), plan.name, start, std::max<std::int64_t>(end - start, 1),
                           std::move(plan.sequence));
    edit::place_clip(s, plan.id, std::move(clip));
    auto& t = track(s, plan.id);
    t.instrument = insert("subtractive_synth");
    t.color = palette(plan.palette);
    t.mixer.volume_db = plan.volume_db;
  }

  const TrackId verb = s.add_track(TrackKind::Aux, stereo, "Verb");
  {
    auto& t = track(s, verb);
    // Closes the reverb path: the sends feed the bus, and this track takes the bus as its input
    // and runs it through the plate.
    t.mixer.input = Route::bus(verb_bus);
    t.mixer.inserts[0] = insert("plate_reverb");
    t.mixer.volume_db = -4.0f;
    t.color = model::Rgb{0x82, 0x96, 0xaa};
  }

  // Kick, hats and bass get no send and stay dry.
  const std::pair<TrackId, float> sends[] = {{snare, -10.0f}, {pad, -8.0f}, {keys, -12.0f}, {lead, -6.0f}};
  for (const auto& [t, level] : sends) track(s, t).mixer.sends[0] = verb_send(verb_bus, level);

  set_strip(s, kick, -3.0f, 0.0f);
  set_strip(s, snare, -4.0f, 0.0f);
  set_strip(s, hats, -10.0f, 0.35f);
  set_strip(s, bass, -5.0f, 0.0f);
  set_strip(s, pad, -8.0f, 0.0f);

  track(s, kick).mixer.inserts[0] = insert("eq_7band");
  track(s, kick).mixer.inserts[1] = insert("compressor");
  track(s, bass).mixer.inserts[0] = insert("compressor");
  track(s, bass).mixer.inserts[1] = insert("saturator");
  track(s, pad).mixer.inserts[0] = insert("chorus");
  {
    // A fade in over bars 1 to 4 and out over bars 21 to 24, on the audio grid.
    auto& lane = track(s, pad).lane_mut(model::automation::AutoParam::volume());
    lane.set_point(0, -30.0f);
    // The level held between the fades, -8 dB, equals the pad's strip volume set above.
    lane.set_point(kBar5OnGrid, -8.0f);
    lane.set_point(20 * detail::kBar, -8.0f);
    lane.set_point(24 * detail::kBar, -24.0f);
  }

  const TrackId master = s.add_track(TrackKind::Master, stereo, "Master");
  track(s, master).mixer.inserts[0] = insert("maximizer");

  const std::pair<const char*, std::int64_t> markers[] = {
      {"Intro", 0}, {"Verse", 4}, {"Chorus", 12}, {"Outro", 20}};
  for (const auto& [name, bar] : markers) {
    const std::int64_t at = bar_position(s, bar);
    // Start and end are the same position, so each marker is a point.
    s.add_marker(name, model::markers::MarkerKind::Marker, at, at);
  }

  s.edit.selected_tracks = {kick};
  // Equal ends make this an insertion point at bar 5, not a selected range.
  s.edit.selection = time::Range{kBar5OnGrid, kBar5OnGrid};
  // Fits the whole song into 1400 px, but never goes below one sample per pixel.
  s.edit.zoom.samples_per_px = std::max(static_cast<double>(kAudioLength) / 1400.0, 1.0);
  s.edit.main_counter = time::TimeFormat::BarsBeats;
  return s;
}

// C++ initialises a function-local static once, even if several threads get here together; the
// others wait until it is built.
const Session& cached_demo_session() {
  // Built once per process; every engine works on its own copy, which shares the generated audio.
  static const Session DEMO = demo_session();
  return DEMO;
}

Engine demo_engine() {
  return Engine(cached_demo_session());
}

}  // namespace halvorin::engine::demo
