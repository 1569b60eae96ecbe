// Fingerprints of the output of the instruments and reverbs for fixed scripts of notes, parameter changes
// and host block sizes. Their output is meant to stay the same bit for bit while their inner workings are
// reorganised or sped up, so each case hashes every output bit: any change of a single sample shows.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <halvorin/dsp/plugin.hpp>
#include <halvorin/dsp/registry.hpp>

#include "plugins_fx_util.hpp"

namespace halvorin::dsp {
namespace {

using fxtest::Planar;

// One scripted step. `frame` counts from the start of the whole render; play turns it into an
// offset within the block it falls in.
struct Action {
  enum class Kind { On, Off, AllOff, Param };
  std::size_t frame = 0;
  Kind kind = Kind::On;
  std::uint8_t note = 0;
  std::uint8_t velocity = 0;
  // Used by Param steps alone. The pointer is not owned, so it has to outlive the case; the
  // scripts here pass string literals.
  const char* id = nullptr;
  float value = 0.0f;
};

Action on(std::size_t frame, std::uint8_t note, std::uint8_t velocity = 100) {
  return {frame, Action::Kind::On, note, velocity};
}
Action off(std::size_t frame, std::uint8_t note) {
  return {frame, Action::Kind::Off, note};
}
// Only the block that holds `frame` matters, since play passes no offset on for this kind.
Action all_off(std::size_t frame) {
  return {frame, Action::Kind::AllOff};
}
Action set(std::size_t frame, const char* id, float value) {
  return {frame, Action::Kind::Param, 0, 0, id, value};
}

// A full description of one render. `blocks` needs at least one non-zero size by the time play
// runs: play takes the turn modulo its length and stops only when all frames are done. The
// designated initialisers below have to follow the member order.
struct Case {
  std::string name;
  const char* plugin;
  float rate;
  std::size_t channels;
  std::size_t frames;
  std::vector<std::size_t> blocks;   // host block sizes, used in turn
  std::vector<Action> actions = {};  // in frame order; parameters change between blocks
  Planar input = {};                 // effects only; instruments get stale values to overwrite
  std::shared_ptr<const SampleSource> sample = {};
  // The hash from a known good render. The block-size test leaves it at 0 because it compares
  // renders with each other.
  std::uint64_t expected = 0;
};

// 64-bit FNV-1a over the raw sample bits, one channel after the other. Copying the bits instead of
// comparing values makes 0.0 and -0.0 hash differently. Bytes are taken from the low end by
// shifting, so the result does not depend on the byte order of the machine.
std::uint64_t fnv1a(const Planar& audio) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (const auto& channel : audio)
    for (float v : channel) {
      std::uint32_t bits;
      std::memcpy(&bits, &v, sizeof bits);
      for (int b = 0; b < 4; ++b) {
        h ^= (bits >> (8 * b)) & 0xffu;
        h *= 0x100000001b3ull;
      }
    }
  return h;
}

// The case's output; empty when the plug-in is unknown.
Planar play(const Case& c) {
  // Each call builds a new instance, so no state passes from one render to the next.
  auto p = plugins::instantiate(c.plugin);
  if (!p) return {};
  if (c.sample) p->set_sample(c.sample);
  p->prepare(c.rate, 1024, c.channels);
  // Effects work in place on a copy of their input. Instruments get 7.0 in each sample, so a frame
  // they fail to write shows in the result.
  Planar audio = c.input.empty() ? Planar(c.channels, std::vector<float>(c.frames, 7.0f)) : c.input;
  auto spans = spans_of(audio);
  std::size_t next = 0;
  std::size_t turn = 0;
  // An empty block moves no frames forward but still uses up its turn, so a 0 in `blocks` calls
  // process with no frames and the loop goes on to the next size.
  for (std::size_t start = 0; start < c.frames;) {
    const std::size_t n = std::min(c.blocks[turn++ % c.blocks.size()], c.frames - start);
    // `next` only moves forward, which is why the actions have to be in frame order: an early
    // action listed behind a later one would wait for the later one's block.
    for (; next < c.actions.size() && c.actions[next].frame < start + n; ++next) {
      const Action& a = c.actions[next];
      // With blocks of 512, an action at frame 1030 falls in the block starting at 1024 and gets
      // offset 6. The test before the unsigned subtraction keeps an action that comes late at
      // offset 0 instead of letting it wrap around.
      const std::size_t offset = a.frame > start ? a.frame - start : 0;
      switch (a.kind) {
        case Action::Kind::On:
          p->note_on(offset, a.note, a.velocity);
          break;
        case Action::Kind::Off:
          p->note_off(offset, a.note);
          break;
        case Action::Kind::AllOff:
          p->all_notes_off();
          break;
        // Set before process runs, so the value holds from the first frame of the block, also for
        // notes queued earlier in that block.
        case Action::Kind::Param:
          p->set_param(a.id, a.value);
          break;
      }
    }
    // Views into `audio`, not copies: process writes straight into the result, and the channel
    // count stays the same even when the block is empty.
    std::vector<std::span<float>> part;
    for (auto& s : spans) part.push_back(s.subspan(start, n));
    p->process(part, n);
    start += n;
  }
  return audio;
}

// An unknown plug-in gives 0, which turns up as a mismatch with the pinned hash instead of ending
// the run.
std::uint64_t render(const Case& c) {
  const Planar audio = play(c);
  return audio.empty() ? 0 : fnv1a(audio);
}

// Each channel has its own pitch, 220 Hz, 440 Hz and so on, so mixing up channels changes the
// output.
std::shared_ptr<const SampleSource> sample(std::size_t channels, float rate) {
  Planar data(channels);
  for (std::size_t c = 0; c < channels; ++c)
    data[c] = fxtest::tone(220.0 * double(c + 1), double(rate), 6000, 0.8);
  return std::make_shared<fxtest::VecSource>(std::move(data), rate);
}

// Noise bursts with a non-finite sample in each, then silence for the tail.
Planar bursts(std::size_t channels, std::size_t frames) {
  Planar audio = fxtest::noise(channels, frames, 11, 0.5f);
  for (std::size_t c = 0; c < channels; ++c) {
    // For 96000 frames the noise covers 0 to 31999 and 48000 to 63999. The first gap lets a tail
    // sound before new input meets it, and the last third is tail alone.
    for (std::size_t i = frames / 3; i < frames / 2; ++i) audio[c][i] = 0.0f;
    for (std::size_t i = 2 * frames / 3; i < frames; ++i) audio[c][i] = 0.0f;
    // One bad sample per channel, NaN in even and infinity in odd channels, each a frame later
    // than in the channel before. The input needs more than 100 + channels frames.
    audio[c][100 + c] = c % 2 ? fxtest::Inf : fxtest::NaN;
  }
  return audio;
}

// Seventeen notes held at once steal from sixteen voices; retriggers, a velocity-0 start, releases.
std::vector<Action> synth_script(std::size_t span) {
  // Starts run from frame 0 to 9600 on notes 40 to 88 with velocities 20 to 116. The list is in
  // frame order only while span / 2 is at least 14000, because the later steps are placed relative
  // to the middle.
  std::vector<Action> a;
  for (std::uint8_t k = 0; k < 17; ++k)
    a.push_back(on(k * 600, std::uint8_t(40 + 3 * k), std::uint8_t(20 + 6 * k)));
  a.push_back(off(12000, 43));
  a.push_back(on(12500, 90, 127));
  a.push_back(on(13000, 46));
  a.push_back(on(13000, 46, 0));
  // An end and a start of one note at one frame: the result depends on the queue keeping the order
  // in which they were pushed.
  a.push_back(off(14000, 49));
  a.push_back(on(14000, 49, 64));
  a.push_back(all_off(span / 2));
  a.push_back(on(span / 2 + 3000, 60));
  // Note and velocity 255 lie beyond the MIDI range of 0 to 127, so the handling of such values is
  // pinned as well.
  a.push_back(on(span / 2 + 3001, 255, 255));
  a.push_back(off(span / 2 + 20000, 60));
  a.push_back(off(span / 2 + 20000, 255));
  return a;
}

// Each hash belongs to the exact settings next to it. Changing a rate, block list, script or
// input, or one of the helpers that make them, calls for a new hash even if the plug-in stays the
// same.
std::vector<Case> cases() {
  std::vector<Case> all;
  const std::size_t second = 48000;
  all.push_back({.name = "synth_defaults",
                 .plugin = "subtractive_synth",
                 .rate = 48000.0f,
                 .channels = 2,
                 .frames = 2 * second,
                 .blocks = {512},
                 .actions = synth_script(2 * second),
                 .expected = 0x055cb4d8d4ee18c1});
  {
    auto script = synth_script(2 * second);
    // Put in front so that the settings are in place before the note that also starts at frame 0.
    script.insert(script.begin(), {set(0, "osc1_wave", 1), set(0, "osc2_wave", 2), set(0, "glide", 80),
                                   set(0, "resonance", 95), set(0, "filter_env_amount", -60),
                                   set(0, "osc2_semitones", 7), set(0, "level", 3)});
    // One round of the blocks below is 1294 frames, so 23 rounds end at 29762. Frame 30000 then
    // falls in the 256-frame block that starts at 29800, and that is where the new cutoff takes
    // hold.
    script.push_back(set(30000, "cutoff", 300));
    script.push_back(set(60000, "osc1_wave", 3));
    script.push_back(set(60000, "cutoff", 20000));
    // The late settings were appended at the end, and play needs frame order. The sort has to be
    // stable, or settings and notes at the same frame could change places.
    std::stable_sort(script.begin(), script.end(),
                     [](const Action& x, const Action& y) { return x.frame < y.frame; });
    all.push_back({.name = "synth_waves_glide_resonance",
                   .plugin = "subtractive_synth",
                   .rate = 44100.0f,
                   .channels = 1,
                   .frames = 2 * second,
                   .blocks = {1, 37, 256, 0, 1000},
                   .actions = script,
                   .expected = 0xb13b0ad4c01867e9});
  }
  // A 400 ms attack at 96 kHz takes 38400 frames, so the ends at frame 30000 catch both notes
  // still rising. The 2 s release is far from over when the render stops at 48000.
  all.push_back(
      {.name = "synth_four_channels_slow_envelopes",
       .plugin = "subtractive_synth",
       .rate = 96000.0f,
       .channels = 4,
       .frames = second,
       .blocks = {300},
       .actions = {set(0, "amp_attack", 400), set(0, "amp_release", 2000), set(0, "filter_attack", 900),
                   set(0, "osc_mix", 0), on(0, 36), on(10, 48, 1), off(30000, 36), off(30000, 48)},
       .expected = 0x399be2bf6016a605});
  {
    // Chords struck together; their notes are released one by one, first while the filter envelope still
    // falls, then once it has settled.
    std::vector<Action> a;
    // Chords start at frames 5, 30005 and 60005. The first loses its notes from 3000 to 12800, the
    // second from 51000 to 60800. Note 71 is in the second and third chords: it starts again at
    // 60005, and the second chord's end for it follows at 60800.
    for (std::size_t k = 0; k < 3; ++k)
      for (std::uint8_t n : {0, 4, 7, 11, 14}) {
        const auto note = static_cast<std::uint8_t>(50 + 7 * k + n);
        a.push_back(on(k * 30000 + 5, note, 90));
        a.push_back(off(k * 30000 + (k == 0 ? 3000 : 21000) + 700u * n, note));
      }
    a.push_back(set(75000, "cutoff", 800));
    // The loop pushes each note's end right after its start, so the list is out of frame order
    // until sorted.
    std::stable_sort(a.begin(), a.end(), [](const Action& x, const Action& y) { return x.frame < y.frame; });
    all.push_back({.name = "synth_chords",
                   .plugin = "subtractive_synth",
                   .rate = 48000.0f,
                   .channels = 2,
                   .frames = 96000,
                   .blocks = {512, 100},
                   .actions = a,
                   .expected = 0x262d6bf9b8043471});
  }
  {
    // Every mapped drum, then thirty hits at once (stealing), a hat choke and all notes off.
    std::vector<Action> a;
    for (std::uint8_t k = 34; k <= 60; ++k) a.push_back(on((k - 34) * 1500u, k, std::uint8_t(2 * k)));
    // Thirty hits over 25 notes: 35 to 59, then 35 to 39 a second time at the same frame.
    for (std::uint8_t k = 0; k < 30; ++k) a.push_back(on(45000, std::uint8_t(35 + k % 25), 90));
    a.push_back(on(50000, 46));
    a.push_back(set(52000, "kick_tune", 5));
    a.push_back(on(53000, 42));
    a.push_back(on(54000, 36));
    a.push_back(on(55000, 36, 0));
    a.push_back(all_off(70000));
    // A hit 10000 frames after all notes off, to pin that the plug-in still plays afterwards.
    a.push_back(on(80000, 49));
    all.push_back({.name = "drums_kit",
                   .plugin = "drum_synth",
                   .rate = 48000.0f,
                   .channels = 2,
                   .frames = 2 * second,
                   .blocks = {512},
                   .actions = a,
                   .expected = 0xd8512bc9824b19f5});
    // The same script at another rate, in mono and in uneven blocks, some of them empty.
    all.push_back({.name = "drums_kit_odd_blocks",
                   .plugin = "drum_synth",
                   .rate = 44100.0f,
                   .channels = 1,
                   .frames = 2 * second,
                   .blocks = {1, 129, 0, 700},
                   .actions = a,
                   .expected = 0x813252088fd45239});
  }
  {
    const std::vector<Action> notes{on(0, 60),      on(100, 67, 30), on(200, 72),
                                    off(20000, 60), on(21000, 60),   on(21000, 48, 127),
                                    off(40000, 67), all_off(60000),  on(61000, 84)};
    // Holds what differs between the sampler cases. Sample and output channels differ in each row
    // (1 to 2, 2 to 4, 2 to 1), and the sample rates lie at, below and above the 48000 Hz of the
    // render.
    struct Variant {
      const char* name;
      std::vector<Action> params;
      std::size_t sample_channels;
      float sample_rate;
      std::size_t channels;
      std::uint64_t expected;
    };
    const std::vector<Variant> variants{
        {"sampler_gate_forward_loop",
         {set(0, "loop_mode", 1), set(0, "loop_start", 25), set(0, "loop_end", 75)},
         1,
         48000.0f,
         2,
         0xd38cb72e703e753d},
        {"sampler_ping_pong",
         {set(0, "loop_mode", 2), set(0, "loop_start", 10), set(0, "loop_end", 40), set(0, "fine_tune", 33),
          set(0, "attack", 50)},
         2,
         44100.0f,
         4,
         0xde756b567d0df071},
        {"sampler_one_shot",
         {set(0, "play_mode", 1), set(0, "start", 20), set(0, "key_track", 0)},
         2,
         96000.0f,
         1,
         0x108fbf7e0994a9b0},
    };
    for (const auto& v : variants) {
      auto script = v.params;
      // The settings are all at frame 0 and come first, so the joined list is in frame order
      // without sorting and the first note already hears them.
      script.insert(script.end(), notes.begin(), notes.end());
      all.push_back({.name = v.name,
                     .plugin = "sampler",
                     .rate = 48000.0f,
                     .channels = v.channels,
                     .frames = 72000,
                     .blocks = {256, 1, 1000},
                     .actions = script,
                     .sample = sample(v.sample_channels, v.sample_rate),
                     .expected = v.expected});
    }
  }
  // Five hashes for each reverb, one for each of the five cases built in the loop below.
  struct ReverbPins {
    const char* id;
    std::uint64_t defaults, moving, mono, four, slowest_rate;
  };
  for (const auto& r : {ReverbPins{"room_reverb", 0xab8ba10bf9e16d00, 0x56bf5d571c79e286, 0x840ca2a0a0a86ec2,
                                   0x5f69dabd227ba81d, 0x6c1d8f9527b04da8},
                        ReverbPins{"plate_reverb", 0xc77c37810f8a08fc, 0x7acd743b78bafa8e, 0xd60f76597e1ed3b2,
                                   0x9b1f68dbe43ace03, 0x1d3bdb7663629201}}) {
    // Only the case name needs a string of its own. `plugin` keeps the pointer `r.id`, which stays
    // valid after the loop because it points to a literal.
    const std::string name = r.id;
    all.push_back({.name = name + "_defaults",
                   .plugin = r.id,
                   .rate = 48000.0f,
                   .channels = 2,
                   .frames = 2 * second,
                   .blocks = {512},
                   .input = bursts(2, 2 * second),
                   .expected = r.defaults});
    // Every parameter moves while sound is in the network, in uneven blocks.
    all.push_back({.name = name + "_moving_parameters",
                   .plugin = r.id,
                   .rate = 44100.0f,
                   .channels = 2,
                   .frames = 2 * second,
                   .blocks = {1, 333, 0, 64, 1024},
                   .actions = {set(0, "mix", 100), set(10000, "size", 100), set(20000, "pre_delay", 180),
                               set(30000, "width", 30), set(40000, "diffusion", 0),
                               set(50000, "damping", 1500), set(60000, "low_cut", 400),
                               set(70000, "decay", 20), set(80000, "size", 0), set(85000, "pre_delay", 0)},
                   .input = bursts(2, 2 * second),
                   .expected = r.moving});
    all.push_back({.name = name + "_mono",
                   .plugin = r.id,
                   .rate = 96000.0f,
                   .channels = 1,
                   .frames = second,
                   .blocks = {480},
                   .actions = {set(0, "mix", 70)},
                   .input = bursts(1, second),
                   .expected = r.mono});
    all.push_back({.name = name + "_four_channels",
                   .plugin = r.id,
                   .rate = 48000.0f,
                   .channels = 4,
                   .frames = second,
                   .blocks = {500},
                   .input = bursts(4, second),
                   .expected = r.four});
    // At the lowest rate the lines are a few frames long: each frame reads what the last ones wrote.
    all.push_back({.name = name + "_slowest_rate",
                   .plugin = r.id,
                   .rate = 1000.0f,
                   .channels = 2,
                   .frames = 4000,
                   .blocks = {100, 7},
                   .actions = {set(1000, "size", 0), set(2000, "pre_delay", 1)},
                   .input = bursts(2, 4000),
                   .expected = r.slowest_rate});
  }
  return all;
}

TEST(PluginOutputFingerprint, EveryCaseRendersTheSameBits) {
  // A mismatch does not stop the loop, so one run lists all cases that changed, each with its new
  // hash in the form used above.
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const std::uint64_t got = render(c);
    EXPECT_EQ(got, c.expected) << fmt::format("{}: 0x{:016x}", c.name, got);
  }
}

// An instrument plays its notes at their frames whatever blocks the host cuts the time into: held notes
// over many blocks, starts and ends inside blocks and on their edges, chords, retriggers, stealing and
// glide sound the same to the bit in blocks of 1, 37, 512, 1000, 2048 or of changing lengths. Parameters
// are set before the first block (a change takes effect where a block starts, by design), and all notes
// off, which also acts at the start of the block it arrives in, is left out.
TEST(InstrumentBlocks, HeldNotesSoundTheSameWhateverTheBlocks) {
  // Stable, so steps at one frame keep the order in which the script lists them, such as the end
  // and start of note 49 at 14000.
  const auto sorted = [](std::vector<Action> a) {
    std::stable_sort(a.begin(), a.end(), [](const Action& x, const Action& y) { return x.frame < y.frame; });
    return a;
  };
  // Seventeen notes over sixteen voices, each held across many blocks, some released together with a
  // start at the same frame, a retrigger and a velocity-0 start.
  std::vector<Action> notes;
  for (std::uint8_t k = 0; k < 17; ++k)
    notes.push_back(on(k * 611 + 3, std::uint8_t(40 + 3 * k), std::uint8_t(20 + 6 * k)));
  // Ends every second note, from frame 12000 to 28368. The others get no end here, so many notes
  // are held to the last frame.
  for (std::uint8_t k = 0; k < 17; k += 2) notes.push_back(off(12000 + k * 1023, std::uint8_t(40 + 3 * k)));
  notes.push_back(on(13000, 46));
  notes.push_back(on(13000, 46, 0));
  notes.push_back(off(14000, 49));
  notes.push_back(on(14000, 49, 64));
  // Frame 20480 is a block edge for sizes 512 (40 blocks) and 2048 (10 blocks) but lies inside a
  // block for the others. Frame 30000 below is an edge for size 1000.
  notes.push_back(on(20480, 61));
  notes.push_back(off(30000, 61));
  notes.push_back(on(30000, 62, 127));
  const std::vector<Action> glide{
      set(0, "osc1_wave", 1),  set(0, "osc2_wave", 2),           set(0, "glide", 80),
      set(0, "resonance", 95), set(0, "filter_env_amount", -60), set(0, "amp_release", 40)};
  std::vector<Action> glide_notes = glide;
  glide_notes.insert(glide_notes.end(), notes.begin(), notes.end());
  std::vector<Action> hits;
  // The odd spacing of 1499 and the extra frame move the starts off round numbers, so most of them
  // fall inside blocks. The thirty hits at 41000 sit on an edge for size 1000.
  for (std::uint8_t k = 34; k <= 60; ++k) hits.push_back(on((k - 34) * 1499u + 1, k, std::uint8_t(2 * k)));
  for (std::uint8_t k = 0; k < 30; ++k) hits.push_back(on(41000, std::uint8_t(35 + k % 25), 90));
  hits.push_back(on(42000, 46));
  hits.push_back(on(43001, 42));
  hits.push_back(on(44000, 36));
  hits.push_back(on(44000, 36, 0));
  std::vector<Action> sampled{set(0, "loop_mode", 2), set(0, "loop_start", 10), set(0, "loop_end", 40),
                              set(0, "attack", 50)};
  for (const auto& a : std::vector<Action>{on(0, 60), on(100, 67, 30), on(200, 72), off(20000, 60),
                                           on(21000, 60), on(21000, 48, 127), off(40000, 67), off(40001, 48)})
    sampled.push_back(a);
  // `blocks` is empty here and has to be filled before play is called; the loop below does that
  // for each grid.
  const std::vector<Case> table{
      {.name = "synth",
       .plugin = "subtractive_synth",
       .rate = 48000.0f,
       .channels = 2,
       .frames = 48000,
       .blocks = {},
       .actions = sorted(notes)},
      {.name = "synth_glide",
       .plugin = "subtractive_synth",
       .rate = 44100.0f,
       .channels = 1,
       .frames = 48000,
       .blocks = {},
       .actions = sorted(glide_notes)},
      {.name = "drums",
       .plugin = "drum_synth",
       .rate = 48000.0f,
       .channels = 2,
       .frames = 48000,
       .blocks = {},
       .actions = sorted(hits)},
      {.name = "sampler",
       .plugin = "sampler",
       .rate = 48000.0f,
       .channels = 2,
       .frames = 48000,
       .blocks = {},
       .actions = sorted(sampled),
       .sample = sample(2, 44100.0f)},
  };
  // The first grid is the reference and is also compared with a second render of itself, which
  // shows that a render repeats. 2048 is more than the 1024 that play passes to prepare, and the
  // last grid includes empty blocks.
  const std::vector<std::vector<std::size_t>> grids{{512}, {2048}, {1}, {37}, {1000}, {1, 129, 0, 700}};
  // Taken by value because the loop rewrites its `blocks`.
  for (Case c : table) {
    c.blocks = grids.front();
    const Planar usual = play(c);
    ASSERT_FALSE(usual.empty()) << c.name;
    // Silent renders would match in all grids, so the first channel must reach a level above 0.01
    // for the comparison to mean anything.
    float loudest = 0.0f;
    for (float v : usual[0]) loudest = std::max(loudest, std::abs(v));
    EXPECT_GT(loudest, 0.01f) << c.name << " sounds";
    for (const auto& grid : grids) {
      c.blocks = grid;
      const Planar other = play(c);
      // Compares values, not bits as the hashes do: 0.0 and -0.0 count as equal, while a NaN
      // differs even from itself and is reported.
      for (std::size_t ch = 0; ch < usual.size(); ++ch)
        for (std::size_t i = 0; i < usual[ch].size(); ++i)
          if (other[ch][i] != usual[ch][i]) {
            ADD_FAILURE() << fmt::format("{} in blocks of {}: channel {} frame {}: {} against {}", c.name,
                                         fmt::join(grid, ","), ch, i, other[ch][i], usual[ch][i]);
            // The break leaves only the frame loop. Moving `ch` to the last channel ends the outer
            // loop too, so each grid reports just its first difference and the next grid still
            // runs.
            ch = usual.size() - 1;
            break;
          }
    }
  }
}

}  // namespace
}  // namespace halvorin::dsp
