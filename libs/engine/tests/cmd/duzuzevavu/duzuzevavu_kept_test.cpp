// Offline processing writes its result into the session's keeping as it is made, never holding the clip or
// the result whole: every process gives, bit for bit, what processing the whole render of the clip in
// memory gives; a save writes for it the very bytes it writes for that audio held in memory; undo and redo
// give back the sessions before and after.

#include "io_support.hpp"

#include "io/scratch_media.hpp"

#include <halvorin/engine/io/session_files.hpp>

#include <halvorin/dsp/offline.hpp>
#include <halvorin/dsp/registry.hpp>
#include <halvorin/dsp/stretch.hpp>
#include <halvorin/mix/clip_render.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <map>
#include <string>
#include <vector>

namespace halvorin::engine {
namespace {

using namespace testing;
using Channels = dsp::offline::Channels;
using Pairs = std::vector<std::pair<std::string, float>>;

// Long enough to cross several of the stretches a render is written in, and far above what is held in
// memory; the clips lie far enough apart that no longer result overwrites the next.
constexpr std::int64_t kLong = 150000;
constexpr std::int64_t kApart = 800000;

// A stereo track of noise clips (a gain envelope with jumps and a fade, one at varispeed, one with clip
// effects whose equaliser rings on, a short one held in memory) and a mono track whose clip has effects.
Session noise_session() {
  Session s = Session::make("Song", 48000);
  const auto stereo = add_track(s, "Keys");
  const auto mono = s.add_track(TrackKind::Audio, ChannelFormat(ChannelFormat::Kind::Mono), "Vox");
  const auto wide = io::add_source(s, "wide", noise(2, 400000, 1), std::nullopt, audio_io::FileFormat::Wav);
  const auto narrow =
      io::add_source(s, "narrow", noise(1, 200000, 2), std::nullopt, audio_io::FileFormat::Wav);
  auto& keys = s.track_mut(stereo)->active_mut()->clips.mut();
  keys.push_back(Clip::audio(s.new_clip_id(), "env", wide, 3000, 0, kLong));
  keys.back().gain_db = -2.5f;
  keys.back().gain_env = {{0, 0.0f}, {65536, -12.0f}, {65537, 3.0f}, {kLong - 1, -30.0f}};
  keys.back().fade_in.len = 2000;
  keys.back().fade_out.len = 500;
  keys.push_back(Clip::audio(s.new_clip_id(), "vari", wide, 500, kApart, 90000));
  keys.back().set_stretch(1.37);
  keys.push_back(Clip::audio(s.new_clip_id(), "fx", wide, 9000, 2 * kApart, kLong));
  const auto fx = keys.back().id;
  s.edit.values[fmt::format("clip_fx.{}.eq.low_shelf_gain", fx.value)] = 12.0;
  s.edit.values[fmt::format("clip_fx.{}.eq.low_shelf_freq", fx.value)] = 40.0;
  s.edit.values[fmt::format("clip_fx.{}.comp.threshold", fx.value)] = -30.0;
  s.edit.values[fmt::format("clip_fx.{}.gain", fx.value)] = -3.0;
  keys.push_back(Clip::audio(s.new_clip_id(), "short", wide, 20000, 3 * kApart, 3000));
  keys.back().gain_db = 4.0f;
  keys.back().gain_env = {{0, -6.0f}, {2999, 1.0f}};
  auto& vox = s.track_mut(mono)->active_mut()->clips.mut();
  vox.push_back(Clip::audio(s.new_clip_id(), "voice", narrow, 0, 1000, kLong));
  s.edit.values[fmt::format("clip_fx.{}.eq.low_shelf_gain", vox.back().id.value)] = 9.0;
  s.edit.values[fmt::format("clip_fx.{}.gain", vox.back().id.value)] = 2.0;
  return s;
}

// The clip alone on its track without fades, rendered whole over its span: at its level, or at unity.
Channels rendered_whole(const Session& s, TrackId track, const Clip& clip, bool level) {
  Session copy = s;
  Clip plain = clip;
  if (!level) {
    plain.gain_db = 0.0f;
    plain.gain_env.clear();
  }
  plain.fade_in = {};
  plain.fade_out = {};
  copy.track_mut(track)->active_mut()->clips = std::vector<Clip>{plain};
  return mix::render_clips(copy, track, clip.start, clip.end());
}

std::optional<float> lookup(const Pairs& pairs, std::string_view name) {
  for (const auto& [k, v] : pairs)
    if (k == name) return v;
  return std::nullopt;
}

// The process over the whole render in memory.
Channels processed_whole(const std::string& process, const Pairs& pairs, Channels x) {
  namespace off = dsp::offline;
  if (process == "gain" && lookup(pairs, "db")) {
    off::gain(x, *lookup(pairs, "db"));
  } else if (process == "invert") {
    off::invert(x);
  } else if (process == "reverse") {
    off::reverse(x);
  } else if (process == "normalize") {
    off::normalize(x, lookup(pairs, "target_db").value_or(-0.1f), false);
  } else if (process == "duplicate") {
  } else if (process == "varispeed") {
    const double speed = std::clamp(lookup(pairs, "speed").value_or(1.0f), 0.25f, 4.0f);
    x = off::resample(x, 48000, static_cast<std::uint32_t>(std::round(48000 / speed)));
  } else if (process == "time_stretch") {
    x = off::time_stretch(x, lookup(pairs, "ratio").value_or(1.0f), 48000.0f);
  } else if (process == "pitch_shift") {
    x = off::pitch_shift(x, lookup(pairs, "semitones").value_or(0.0f), 48000.0f);
  } else {
    auto plugin = dsp::plugins::instantiate(process);
    plugin->prepare(48000.0f, 1024, x.size());
    for (const auto& [k, v] : pairs) plugin->set_param(k, v);
    off::apply_plugin(x, *plugin, 48000.0f);
  }
  return x;
}

Channels read_all(const model::source::SourceAudio& audio) {
  Channels out(audio.channel_count(), std::vector<float>(audio.frames()));
  std::vector<float*> to;
  for (auto& c : out) to.push_back(c.data());
  std::vector<std::uint8_t> raw;
  EXPECT_TRUE(audio.read(0, audio.frames(), to.data(), raw));
  return out;
}

void expect_same(const Channels& got, const Channels& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t c = 0; c < want.size(); ++c) {
    ASSERT_EQ(got[c].size(), want[c].size()) << what << ", channel " << c;
    for (std::size_t j = 0; j < want[c].size(); ++j)
      ASSERT_EQ(std::bit_cast<std::uint32_t>(got[c][j]), std::bit_cast<std::uint32_t>(want[c][j]))
          << what << ", channel " << c << ", frame " << j;
  }
}

// The bytes a save writes for the audio held in memory under the source's name.
std::vector<std::uint8_t> saved_in_memory(const TempDir& dir, const std::string& name,
                                          const Channels& audio) {
  Session s = Session::make("Song", 48000);
  const auto id =
      io::add_source(s, name, audio_io::AudioBuffer{audio, 48000}, std::nullopt, audio_io::FileFormat::Wav);
  Engine e(std::move(s));
  const fs::path folder = dir / ("memory-" + name);
  EXPECT_TRUE(io::save_session(e, folder / "S"));
  return read_bytes(folder / e.session().source(id)->path);
}

struct Case {
  std::string process;
  Pairs params;
};

TEST(OfflineProcessKept, EveryProcessGivesTheWholeRenderProcessedAndSavesAsItHeldInMemory) {
  const std::vector<Case> cases = {
      {"gain", {{"db", -7.5f}}},
      {"invert", {}},
      {"duplicate", {}},
      {"normalize", {{"target_db", -1.0f}}},
      {"reverse", {}},
      {"varispeed", {{"speed", 0.5f}}},
      {"varispeed", {{"speed", 1.5f}}},
      {"varispeed", {{"speed", 1.37f}}},  // too few periods of the two rates: read whole
      // A lookahead of 5 ms: its latency is skipped as the whole render skips it.
      {"compressor", {{"lookahead", 5.0f}, {"threshold", -24.0f}, {"makeup", 4.0f}}},
      {"time_stretch", {{"ratio", 1.25f}}},
      {"pitch_shift", {{"semitones", 3.0f}}},
  };
  for (const auto& c : cases) {
    json::Value params = json::Value::object();
    for (const auto& [k, v] : c.params) params[k] = v;
    SCOPED_TRACE(c.process + " " + params.dump());
    TempDir dir;
    Session s = noise_session();
    json::Value clips = json::Value::array();
    for (const auto& t : s.tracks)
      for (const auto& clip : t->active()->clips.get()) clips.push_back(clip.id.value);
    Engine e(std::move(s));
    const SessionPtr before = e.snapshot();
    run(e, "duzuzevavu.process", json::Value{{"process", c.process}, {"params", params}, {"clips", clips}});
    const SessionPtr after = e.snapshot();

    const bool keeps_gain = c.process == "duplicate" || c.process == "invert";
    struct Made {
      model::SourceId source;
      Channels want;
    };
    std::vector<Made> made;
    for (const auto& t : before->tracks)
      for (const auto& clip : t->active()->clips.get()) {
        SCOPED_TRACE(clip.name);
        const auto want =
            processed_whole(c.process, c.params, rendered_whole(*before, t->id, clip, !keeps_gain));
        const auto found = after->find_clip(clip.id);
        ASSERT_TRUE(found);
        const Clip& now = *found->second;
        EXPECT_EQ(now.length, static_cast<std::int64_t>(want.front().size()));
        EXPECT_EQ(now.gain_db, keeps_gain ? clip.gain_db : 0.0f);
        EXPECT_EQ(now.gain_env.size(), keeps_gain ? clip.gain_env.size() : 0u);
        const auto audio = after->pool.get(now.content.audio()->source);
        ASSERT_TRUE(audio);
        // A long result lies in a file of its own; one of a few samples in a part of a file it shares.
        const bool long_result = want.size() * want.front().size() * sizeof(float) > io::kRenderHeldBytes;
        EXPECT_EQ(audio->in_memory(), nullptr);
        EXPECT_EQ(audio->file_part().has_value(), !long_result);
        expect_same(read_all(*audio), want, "result");
        made.push_back({now.content.audio()->source, want});
      }

    const auto before_text = *before->to_json();
    const auto after_text = *after->to_json();
    ASSERT_TRUE(e.undo());
    EXPECT_EQ(*e.session().to_json(), before_text);
    ASSERT_TRUE(e.redo());
    EXPECT_EQ(*e.session().to_json(), after_text);
    for (const auto& m : made) expect_same(read_all(*e.session().pool.get(m.source)), m.want, "after redo");

    ASSERT_TRUE(io::save_session(e, dir / "kept" / "S"));
    for (const auto& m : made) {
      const auto* source = e.session().source(m.source);
      ASSERT_NE(source, nullptr);
      const auto saved = read_bytes(dir / "kept" / source->path);
      ASSERT_FALSE(saved.empty()) << source->path;
      EXPECT_TRUE(saved == saved_in_memory(dir, source->name, m.want)) << source->path;
    }
  }
}

// A long clip stretched by a ratio that 32 bits do not hold (0.587 read as 0.58700001 moves the rounding of
// the input position of frame 282 at 48 kHz, and every frame after it takes another start): the result is
// the whole render stretched by the ratio asked for, sample for sample over its 14 windows.
TEST(OfflineProcessKept, ALongStretchIsTheWholeRenderStretchedByTheRatioGiven) {
  constexpr std::int64_t kFrames = 856312;
  Session s = Session::make("Song", 48000);
  const auto track = add_track(s, "Keys");
  const auto wide = io::add_source(s, "wide", noise(2, kFrames, 5), std::nullopt, audio_io::FileFormat::Wav);
  auto& keys = s.track_mut(track)->active_mut()->clips.mut();
  keys.push_back(Clip::audio(s.new_clip_id(), "n", wide, 0, 1000, kFrames));
  keys.back().gain_db = 1.87f;
  keys.back().fade_in.len = 45760;
  const Clip clip = keys.back();
  Engine e(std::move(s));
  const SessionPtr before = e.snapshot();
  run(e, "duzuzevavu.process",
      json::Value{{"process", "time_stretch"},
                  {"params", json::Value{{"ratio", 0.587}}},
                  {"clips", json::Value::array({clip.id.value})}});
  const auto want = dsp::offline::time_stretch(rendered_whole(*before, track, clip, true), 0.587, 48000.0f);
  const auto found = e.snapshot()->find_clip(clip.id);
  ASSERT_TRUE(found);
  expect_same(read_all(*e.snapshot()->pool.get(found->second->content.audio()->source)), want, "stretched");
}

}  // namespace
}  // namespace halvorin::engine
