// Commands that render new audio into the session write it into the session's keeping as they render: the
// new source reads from a file of its own (a render of a few samples from a part of a file it shares with
// others), and holds bit for bit what the render of the whole range gives; a save writes for it the very
// bytes it writes for that audio held in memory; undo and redo give back the sessions before and after the
// command.

#include "io_support.hpp"

#include "io/scratch_media.hpp"

#include <halvorin/engine/io/session_files.hpp>

#include <halvorin/base/numbers.hpp>
#include <halvorin/dsp/stretch.hpp>
#include <halvorin/mix/clip_render.hpp>
#include <halvorin/mix/render.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace halvorin::engine {
namespace {

using namespace testing;

// Long enough for each render to cross several of the stretches a render is written in.
constexpr std::int64_t kLong = 150000;

struct Rendered {
  model::SourceId source;
  mix::Channels want;  // the render of the whole range, as the command made it in memory
};

// What a command rendered: each new source with the audio it must hold.
using Expect = std::function<std::vector<Rendered>(const Session& before, const Session& after)>;

// A stereo track of noise clips (a gain envelope, a muted one at varispeed, clip effects) and a mono track
// whose clip has effects, with an equaliser whose low band rings on past its clip.
Session noise_session() {
  Session s = Session::make("Song", 48000);
  const auto stereo = add_track(s, "Keys");
  const auto mono = s.add_track(TrackKind::Audio, ChannelFormat(ChannelFormat::Kind::Mono), "Vox");
  const auto wide = io::add_source(s, "wide", noise(2, 400000, 1), std::nullopt, audio_io::FileFormat::Wav);
  const auto narrow =
      io::add_source(s, "narrow", noise(1, 200000, 2), std::nullopt, audio_io::FileFormat::Wav);
  auto& keys = s.track_mut(stereo)->active_mut()->clips.mut();
  keys.push_back(Clip::audio(s.new_clip_id(), "plain", wide, 100, 0, 70000));
  keys.push_back(Clip::audio(s.new_clip_id(), "env", wide, 3000, 60000, kLong));
  keys.back().gain_db = -2.5f;
  keys.back().gain_env = {{0, 0.0f}, {65536, -12.0f}, {65537, 3.0f}, {kLong - 1, -30.0f}};
  keys.back().fade_in.len = 2000;
  keys.push_back(Clip::audio(s.new_clip_id(), "vari", wide, 500, 215000, 40000));
  keys.back().set_stretch(1.37);
  keys.back().muted = true;
  keys.push_back(Clip::audio(s.new_clip_id(), "fx", wide, 9000, 250000, kLong));
  const auto fx = keys.back().id;
  s.edit.values[fmt::format("clip_fx.{}.eq.low_shelf_gain", fx.value)] = 12.0;
  s.edit.values[fmt::format("clip_fx.{}.eq.low_shelf_freq", fx.value)] = 40.0;
  s.edit.values[fmt::format("clip_fx.{}.comp.threshold", fx.value)] = -30.0;
  s.edit.values[fmt::format("clip_fx.{}.comp.lookahead", fx.value)] = 5.0;
  s.edit.values[fmt::format("clip_fx.{}.gain", fx.value)] = -3.0;
  // Short enough to stay in memory when rendered.
  keys.push_back(Clip::audio(s.new_clip_id(), "short", wide, 20000, 401000, 3000));
  keys.back().gain_db = 4.0f;
  auto& vox = s.track_mut(mono)->active_mut()->clips.mut();
  vox.push_back(Clip::audio(s.new_clip_id(), "voice", narrow, 0, 1000, kLong));
  s.edit.values[fmt::format("clip_fx.{}.eq.low_shelf_gain", vox.back().id.value)] = 9.0;
  s.edit.values[fmt::format("clip_fx.{}.gain", vox.back().id.value)] = 2.0;
  return s;
}

TrackId track_named(const Session& s, std::string_view name) {
  for (const auto& t : s.tracks)
    if (t->name == name) return t->id;
  ADD_FAILURE() << "no track " << name;
  return TrackId{};
}

// The clips' gain renders: each clip alone on its track, fades off, unmuted, over the clip.
Expect clip_renders(std::vector<std::string> names) {
  return [names](const Session& before, const Session& after) {
    std::vector<Rendered> out;
    for (const auto& name : names) {
      for (const auto& t : before.tracks)
        for (const auto& clip : t->active()->clips.get()) {
          if (clip.name != name) continue;
          Clip solo = clip;
          solo.fade_in.len = 0;
          solo.fade_out.len = 0;
          solo.muted = false;
          mix::Channels want;
          mix::render_clips_into(before, t->id, std::span(&solo, 1), clip.start, clip.end(), want);
          const auto found = after.find_clip(clip.id);
          out.push_back({found->second->content.audio()->source, std::move(want)});
        }
    }
    return out;
  };
}

// The one clip a command left on the track (a consolidation, a commit's new track), with `want`.
Rendered only_clip(const Session& after, TrackId track, mix::Channels want) {
  const auto& clips = after.track(track)->active()->clips.get();
  EXPECT_EQ(clips.size(), 1u);
  return {clips.front().content.audio()->source, std::move(want)};
}

Expect consolidated(std::string track, std::int64_t start, std::int64_t end) {
  return [=](const Session& before, const Session& after) {
    const auto id = track_named(before, track);
    return std::vector{only_clip(after, id, mix::render_clips(before, id, start, end))};
  };
}

Expect committed(std::string track) {
  return [=](const Session& before, const Session& after) {
    const auto id = track_named(before, track);
    const std::int64_t end = before.track(id)->active()->end() + 96000;
    return std::vector{
        only_clip(after, track_named(after, track + ".cm"), mix::render_track_pre_fader(before, id, 0, end))};
  };
}

mix::Channels read_all(const model::source::SourceAudio& audio) {
  mix::Channels out(audio.channel_count(), std::vector<float>(audio.frames()));
  std::vector<float*> to;
  for (auto& c : out) to.push_back(c.data());
  std::vector<std::uint8_t> raw;
  EXPECT_TRUE(audio.read(0, audio.frames(), to.data(), raw));
  return out;
}

// The clips stretched by `ratio` keeping their pitch, as the stretch of their whole material in memory
// makes them: the material from the offset (silence past the source), stretched, cut or padded to the target.
Expect stretched(std::vector<std::string> names, double ratio) {
  return [names, ratio](const Session& before, const Session& after) {
    std::vector<Rendered> out;
    for (const auto& t : before.tracks)
      for (const auto& clip : t->active()->clips.get()) {
        if (std::find(names.begin(), names.end(), clip.name) == names.end()) continue;
        const auto* content = clip.content.audio();
        const mix::Channels whole = read_all(*before.pool.get(content->source));
        mix::Channels material(whole.size(), std::vector<float>(static_cast<std::size_t>(clip.length), 0.0f));
        for (std::size_t c = 0; c < whole.size(); ++c)
          for (std::int64_t i = 0; i < clip.length; ++i)
            if (content->offset + i < static_cast<std::int64_t>(whole[c].size()))
              material[c][static_cast<std::size_t>(i)] = whole[c][static_cast<std::size_t>(content->offset + i)];
        const auto target = std::max<std::int64_t>(base::f64_to_i64(ratio * static_cast<double>(clip.length)), 1);
        auto want = dsp::offline::time_stretch(
            material, static_cast<double>(target) / static_cast<double>(clip.length), 48000.0f);
        for (auto& c : want) c.resize(static_cast<std::size_t>(target), 0.0f);
        out.push_back({after.find_clip(clip.id)->second->content.audio()->source, std::move(want)});
      }
    return out;
  };
}

void expect_same(const mix::Channels& got, const mix::Channels& want, const std::string& what) {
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
                                          const mix::Channels& audio) {
  Session s = Session::make("Song", 48000);
  const auto id =
      io::add_source(s, name, audio_io::AudioBuffer{audio, 48000}, std::nullopt, audio_io::FileFormat::Wav);
  Engine e(std::move(s));
  const fs::path folder = dir / ("memory-" + name);
  EXPECT_TRUE(io::save_session(e, folder / "S"));
  return read_bytes(folder / e.session().source(id)->path);
}

struct Case {
  std::string id;
  std::string params;
  Expect expect;
  std::vector<std::pair<std::string, std::string>> first = {};  // commands run before, as the session is set
};

TEST(RenderKept, NewAudioIsWrittenAsItRendersAndSavesAsTheRenderHeldInMemory) {
  const std::vector<Case> cases = {
      {"clip.gain_render", R"({"clips":[CLIPS]})", clip_renders({"env", "vari", "fx", "voice", "short"})},
      {"clip.effects_render", R"({"clips":[CLIPS]})", clip_renders({"fx", "voice"})},
      {"edit.consolidate", R"({"tracks":[KEYS],"start":0,"end":404000})", consolidated("Keys", 0, 404000)},
      {"edit.consolidate", R"({"tracks":[VOX],"start":0,"end":151000})", consolidated("Vox", 0, 151000)},
      {"track.commit", R"({"tracks":[KEYS]})", committed("Keys")},
      {"track.bounce", R"({"tracks":[VOX]})", committed("Vox")},
      // A long clip and a short one stretched longer; clips whose media lie in files (renders') stretched
      // shorter and longer, stereo and mono.
      {"clip.elastic_properties", R"({"clips":[ENV,SHORT],"ratio":1.5})", stretched({"env", "short"}, 1.5),
       {{"track.elastic", R"({"tracks":[KEYS],"algorithm":"polyphonic"})"}}},
      {"clip.elastic_properties", R"({"clips":[FX],"ratio":0.61})", stretched({"fx"}, 0.61),
       {{"track.elastic", R"({"tracks":[KEYS],"algorithm":"polyphonic"})"}, {"clip.gain_render", R"({"clips":[FX]})"}}},
      {"clip.elastic_properties", R"({"clips":[VOICE],"ratio":1.13})", stretched({"voice"}, 1.13),
       {{"track.elastic", R"({"tracks":[VOX],"algorithm":"rhythmic"})"}, {"clip.gain_render", R"({"clips":[VOICE]})"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " " + c.params);
    TempDir dir;
    Session s = noise_session();
    std::string clips;
    for (const auto& t : s.tracks)
      for (const auto& clip : t->active()->clips.get())
        clips += fmt::format("{}{}", clips.empty() ? "" : ",", clip.id.value);
    std::string params = c.params;
    std::map<std::string, std::string> names{{"CLIPS", clips},
                                             {"KEYS", std::to_string(track_named(s, "Keys").value)},
                                             {"VOX", std::to_string(track_named(s, "Vox").value)}};
    for (const auto& t : s.tracks)
      for (const auto& clip : t->active()->clips.get()) {
        std::string key = clip.name;
        for (auto& ch : key) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        names.emplace(key, std::to_string(clip.id.value));
      }
    const auto put = [&](std::string text) {
      for (const auto& [key, value] : names)
        for (auto at = text.find(key); at != std::string::npos; at = text.find(key))
          text.replace(at, key.size(), value);
      return text;
    };
    params = put(params);
    Engine e(std::move(s));
    for (const auto& [id, first] : c.first) run(e, id, parse(put(first)));
    const SessionPtr before = e.snapshot();
    run(e, c.id, parse(params));
    const SessionPtr after = e.snapshot();
    const auto rendered = c.expect(*before, *after);
    ASSERT_FALSE(rendered.empty());

    std::map<std::uint64_t, model::source::SourcePool::Entry> kept;
    for (const auto& r : rendered) {
      const auto audio = after->pool.get(r.source);
      ASSERT_TRUE(audio);
      // A long render lies in a file of its own; one of a few samples in a part of a file it shares.
      const bool long_render = r.want.size() * r.want.front().size() * sizeof(float) > io::kRenderHeldBytes;
      EXPECT_EQ(audio->in_memory(), nullptr) << "source " << r.source.value;
      EXPECT_EQ(audio->file_part().has_value(), !long_render) << "source " << r.source.value;
      expect_same(read_all(*audio), r.want, fmt::format("source {}", r.source.value));
      kept.emplace(r.source.value, audio);
    }

    // Undo gives back the session before, redo the one after, with the very audio rendered.
    const auto before_text = *before->to_json();
    const auto after_text = *after->to_json();
    ASSERT_TRUE(e.undo());
    EXPECT_EQ(*e.session().to_json(), before_text);
    for (const auto& r : rendered) EXPECT_FALSE(e.session().pool.get(r.source));
    ASSERT_TRUE(e.redo());
    EXPECT_EQ(*e.session().to_json(), after_text);
    for (const auto& r : rendered) {
      EXPECT_EQ(e.session().pool.get(r.source), kept.at(r.source.value));
      expect_same(read_all(*e.session().pool.get(r.source)), r.want, "after redo");
    }

    // The saved files are those a save writes for the same audio held in memory.
    ASSERT_TRUE(io::save_session(e, dir / "kept" / "S"));
    for (const auto& r : rendered) {
      const auto* source = e.session().source(r.source);
      ASSERT_NE(source, nullptr);
      const auto saved = read_bytes(dir / "kept" / source->path);
      ASSERT_FALSE(saved.empty()) << source->path;
      EXPECT_TRUE(saved == saved_in_memory(dir, source->name, r.want)) << source->path;
    }
  }
}

// A render of hundreds of short clips holds no memory for them: the renders share a file or two of the
// session's keeping, each read back as the render, given back by undo and redo, and saved as the render
// held in memory is.
TEST(RenderKept, ShortRendersShareFilesAndHoldNoMemory) {
  constexpr int kClips = 400;
  TempDir dir;
  Session s = Session::make("Song", 48000);
  const auto keys = add_track(s, "Keys");
  const auto wide = io::add_source(s, "wide", noise(2, 100000, 3), std::nullopt, audio_io::FileFormat::Wav);
  auto& clips = s.track_mut(keys)->active_mut()->clips.mut();
  std::vector<std::string> names;
  std::string ids;
  std::int64_t at = 0;
  for (int i = 0; i < kClips; ++i) {
    names.push_back(fmt::format("c{}", i));
    clips.push_back(Clip::audio(s.new_clip_id(), names.back(), wide, (i * 331) % 90000, at, 700 + i % 7));
    clips.back().gain_db = static_cast<float>(i % 5) - 3.0f;
    at += clips.back().length;
    ids += fmt::format("{}{}", ids.empty() ? "" : ",", clips.back().id.value);
  }
  Engine e(std::move(s));
  const SessionPtr before = e.snapshot();
  run(e, "clip.gain_render", parse(fmt::format(R"({{"clips":[{}]}})", ids)));
  const SessionPtr after = e.snapshot();
  const auto rendered = clip_renders(names)(*before, *after);
  ASSERT_EQ(rendered.size(), static_cast<std::size_t>(kClips));

  std::uint64_t held = 0;
  std::set<std::string> files;
  std::vector<model::source::SourcePool::Entry> kept;
  for (const auto& r : rendered) {
    const auto audio = after->pool.get(r.source);
    ASSERT_TRUE(audio);
    if (const auto* memory = audio->in_memory())
      held += memory->frames() * memory->channels.size() * sizeof(float);
    files.emplace(audio->file_path());
    expect_same(read_all(*audio), r.want, fmt::format("source {}", r.source.value));
    kept.push_back(audio);
  }
  EXPECT_EQ(held, 0u);
  EXPECT_LE(files.size(), 2u);
  for (const auto& file : files) EXPECT_TRUE(io::in_keeping(file)) << file;

  ASSERT_TRUE(e.undo());
  for (const auto& r : rendered) EXPECT_FALSE(e.session().pool.get(r.source));
  ASSERT_TRUE(e.redo());
  for (std::size_t i = 0; i < rendered.size(); ++i) {
    EXPECT_EQ(e.session().pool.get(rendered[i].source), kept[i]);
    if (i % 50 == 0) expect_same(read_all(*kept[i]), rendered[i].want, "after redo");
  }

  ASSERT_TRUE(io::save_session(e, dir / "kept" / "S"));
  for (const std::size_t i : {std::size_t{0}, rendered.size() / 2, rendered.size() - 1}) {
    const auto* source = e.session().source(rendered[i].source);
    ASSERT_NE(source, nullptr);
    EXPECT_TRUE(read_bytes(dir / "kept" / source->path) ==
                saved_in_memory(dir, source->name, rendered[i].want))
        << source->path;
  }
}

}  // namespace
}  // namespace halvorin::engine
