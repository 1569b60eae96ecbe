// Single edits that must leave the sound as it was, each on white noise so that any shifted sample, moved
// gain step or lost effect shows: the bounce before and after are compared sample for sample.

#include <halvorin/engine/engine.hpp>
#include <halvorin/engine/io/import.hpp>

#include <halvorin/mix/render.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>

#include "io_support.hpp"

namespace halvorin::engine {
namespace {

using json::Value;
using model::clip::FadeShape;
using testing::run;

constexpr std::uint32_t kRate = 48000;
constexpr std::int64_t kClipStart = 4800;
constexpr std::int64_t kEnd = 100000;

audio_io::AudioBuffer noise(std::size_t frames, std::uint64_t seed) {
  std::mt19937_64 g(seed);
  std::uniform_real_distribution<float> d(-0.5f, 0.5f);
  audio_io::AudioBuffer b{std::vector<std::vector<float>>(2, std::vector<float>(frames)), kRate};
  for (auto& ch : b.channels)
    for (auto& x : ch) x = d(g);
  return b;
}

struct Noise {
  Engine engine;
  model::TrackId track{};
  model::ClipId clip{};
};

// One stereo track "n" playing a second of noise from 4800.
Noise noise_session() {
  Noise n;
  run(n.engine, "session.new", Value{{"sample_rate", kRate}});
  run(n.engine, "track.new", Value{{"format", "stereo"}, {"kind", "audio"}, {"name", "n"}});
  auto& s = n.engine.session_mut();
  n.track = s.track_by_name("n")->id;
  const auto source = io::add_source(s, "n", noise(kRate, 7), std::nullopt, audio_io::FileFormat::Wav);
  n.clip = s.new_clip_id();
  s.track_mut(n.track)->active_mut()->clips.mut().push_back(
      model::clip::Clip::audio(n.clip, "n", source, 0, kClipStart, kRate));
  return n;
}

model::clip::Clip& clip_of(Noise& n) {
  return *n.engine.session_mut().find_clip_mut(n.clip);
}

mix::Channels bounce(const Engine& e) {
  return mix::render_range(e.session(), 0, kEnd, 512);
}

// The largest difference between two bounces, infinite when their shapes differ.
float largest_difference(const mix::Channels& a, const mix::Channels& b) {
  if (a.size() != b.size()) return INFINITY;
  float worst = 0.0f;
  for (std::size_t c = 0; c < a.size(); ++c) {
    if (a[c].size() != b[c].size()) return INFINITY;
    for (std::size_t i = 0; i < a[c].size(); ++i) {
      if (std::bit_cast<std::uint32_t>(a[c][i]) == std::bit_cast<std::uint32_t>(b[c][i])) continue;
      worst = std::max(worst, std::isnan(a[c][i] - b[c][i]) ? INFINITY : std::fabs(a[c][i] - b[c][i]));
    }
  }
  return worst;
}

// Bit for bit, or (where the edit had to multiply in another order) below -120 dBFS.
constexpr float kRounding = 1e-6f;

Value tracks_of(const Noise& n) {
  return Value::array({n.track.value});
}

// Clip gain steps a sample wide, as turning volume automation into clip gain writes them, with fades and a
// slope: a cut or a consolidate anywhere near them keeps every sample's gain.
TEST(EditSoundCases, ClipGainStepsAndFadesSurviveCutsAndConsolidation) {
  struct Case {
    const char* what;
    const char* command;
    std::int64_t a;  // cut position, or the start of the range
    std::int64_t b;  // the end of the range
  };
  const std::int64_t step = kClipStart + 15199;
  const Case cases[] = {
      {"cut 10 before the step", "edit.separate", step - 10, 0},
      {"cut at the step", "edit.separate", step, 0},
      {"cut one after the step", "edit.separate", step + 1, 0},
      {"cut on a block edge", "edit.separate", 20480, 0},
      {"consolidate over the step", "edit.consolidate", step - 1000, step + 1000},
      {"consolidate from one before the step", "edit.consolidate", step - 1, step + 40000},
      {"consolidate the whole clip", "edit.consolidate", 0, kEnd},
  };
  for (const auto& k : cases) {
    Noise n = noise_session();
    auto& c = clip_of(n);
    c.gain_db = 2.0f;
    c.gain_env = {{0, 0.0f}, {15198, 0.0f}, {15199, -12.0f}, {25000, -12.0f}, {25001, -3.0f}, {40000, 1.0f}};
    c.fade_in = {3000, FadeShape::Exponential};
    c.fade_out = {5000, FadeShape::SCurve};
    const auto before = bounce(n.engine);
    if (std::string_view(k.command) == "edit.separate") {
      run(n.engine, k.command, Value{{"tracks", tracks_of(n)}, {"at", k.a}});
    } else {
      run(n.engine, k.command, Value{{"tracks", tracks_of(n)}, {"start", k.a}, {"end", k.b}});
    }
    EXPECT_EQ(largest_difference(before, bounce(n.engine)), 0.0f) << k.what;
  }
}

std::string gain_key(model::ClipId id) {
  return fmt::format("clip_fx.{}.gain", id.value);
}

// A clip's effects (a gain here, which is exact) go with every clip made from it and come back with undo,
// redo and the session file; an offline process that plays them into its audio leaves them off.
TEST(EditSoundCases, ClipEffectsBelongToTheClip) {
  enum class Edit {
    Separate,
    SeparateHeal,
    CopyPasteOver,
    ShuffleCutPasteBack,
    SeparateUndoRedo,
    SaveOpen,
    SaveImport,
    ProcessDuplicate,
    ConsolidatePiece,
    ClipGroupFile
  };
  const std::pair<Edit, const char*> cases[] = {
      {Edit::Separate, "separate"},
      {Edit::SeparateHeal, "separate and heal"},
      {Edit::CopyPasteOver, "copy pasted over itself"},
      {Edit::ShuffleCutPasteBack, "shuffle cut and paste back"},
      {Edit::SeparateUndoRedo, "separate, undo, redo"},
      {Edit::SaveOpen, "separate, save, open"},
      {Edit::SaveImport, "separate, bypass a copy, save, import into a new session"},
      {Edit::ProcessDuplicate, "offline duplicate"},
      {Edit::ConsolidatePiece, "separate, then consolidate the right piece"},
      {Edit::ClipGroupFile, "separate, bypass the right piece, export as a clip group, import elsewhere"},
  };
  const std::int64_t at = 30001;
  for (const auto& [edit, what] : cases) {
    Noise n = noise_session();
    run(n.engine, "clip.effects_set",
        Value{{"clips", Value::array({n.clip.value})}, {"params", {{"gain", -6}}}});
    clip_of(n).fade_out = {2000, FadeShape::Linear};
    const auto before = bounce(n.engine);
    const auto cut = [&] { run(n.engine, "edit.separate", Value{{"tracks", tracks_of(n)}, {"at", at}}); };
    float allowed = 0.0f;
    testing::TempDir dir;
    switch (edit) {
      case Edit::Separate:
        cut();
        break;
      case Edit::SeparateHeal:
        cut();
        run(n.engine, "edit.heal", Value{{"tracks", tracks_of(n)}, {"start", at}, {"end", at}});
        EXPECT_EQ(n.engine.session().track(n.track)->clips().size(), 1u) << what;
        break;
      case Edit::CopyPasteOver:
        run(n.engine, "edit.copy", Value{{"tracks", tracks_of(n)}, {"start", 20000}, {"end", 40000}});
        run(n.engine, "edit.paste", Value{{"tracks", tracks_of(n)}, {"at", 20000}});
        break;
      case Edit::ShuffleCutPasteBack:
        run(n.engine, "edit.mode", Value{{"mode", "shuffle"}});
        run(n.engine, "edit.cut", Value{{"tracks", tracks_of(n)}, {"start", 20000}, {"end", 40000}});
        run(n.engine, "edit.paste", Value{{"tracks", tracks_of(n)}, {"at", 20000}});
        break;
      case Edit::SeparateUndoRedo:
        cut();
        run(n.engine, "edit.undo");
        EXPECT_EQ(largest_difference(before, bounce(n.engine)), 0.0f) << what << ": undone";
        run(n.engine, "edit.redo");
        break;
      case Edit::SaveOpen: {
        cut();
        const auto path = (dir / "s.json").string();
        run(n.engine, "session.save_as", Value{{"path", path}});
        run(n.engine, "session.new", Value{{"sample_rate", kRate}});
        run(n.engine, "session.open", Value{{"path", path}});
        break;
      }
      case Edit::SaveImport: {
        // Imported clips get new ids; their settings and bypass switches go with them, so a bypassed
        // copy far from the original stays dry.
        cut();
        run(n.engine, "edit.copy", Value{{"tracks", tracks_of(n)}, {"start", 20000}, {"end", 21000}});
        run(n.engine, "edit.paste", Value{{"tracks", tracks_of(n)}, {"at", 120000}});
        const auto copy = n.engine.session().track(n.track)->clips().back().id;
        run(n.engine, "clip.effects_bypass", Value{{"clips", Value::array({copy.value})}, {"value", true}});
        const auto dry = mix::render_range(n.engine.session(), 120000, 121000, 512);
        const auto path = (dir / "s.json").string();
        run(n.engine, "session.save_as", Value{{"path", path}});
        run(n.engine, "session.new", Value{{"sample_rate", kRate}});
        run(n.engine, "file.import_session_data", Value{{"path", path}});
        EXPECT_EQ(largest_difference(dry, mix::render_range(n.engine.session(), 120000, 121000, 512)), 0.0f)
            << what << ": the bypassed copy";
        break;
      }
      case Edit::ProcessDuplicate:
        // The effect is played into the audio before the clip's own fade: another order of two
        // multiplications, nothing more.
        run(n.engine, "duzuzevavu.process",
            Value{{"process", "duplicate"}, {"clips", Value::array({n.clip.value})}});
        allowed = kRounding;
        break;
      case Edit::ConsolidatePiece:
        cut();
        run(n.engine, "edit.consolidate", Value{{"tracks", tracks_of(n)}, {"start", at}, {"end", kEnd}});
        allowed = kRounding;
        break;
      case Edit::ClipGroupFile: {
        // The imported clips take the file's settings and bypass switches under their new ids; the
        // clips already there keep theirs.
        cut();
        const auto pieces = n.engine.session().track(n.track)->clips();
        ASSERT_EQ(pieces.size(), 2u) << what;
        const Value ids = Value::array({pieces[0].id.value, pieces[1].id.value});
        const Value right = Value::array({pieces[1].id.value});
        run(n.engine, "clip.effects_bypass", Value{{"clips", right}, {"value", true}});
        const auto with_bypass = bounce(n.engine);
        const auto path = (dir / "group").string();
        run(n.engine, "file.export_clip_groups", Value{{"path", path}, {"clips", ids}});
        run(n.engine, "file.import_clip_groups",
            Value{{"path", path + ".bfgrp"}, {"track", n.track.value}, {"at", kEnd + kClipStart}});
        EXPECT_EQ(largest_difference(with_bypass, bounce(n.engine)), 0.0f) << what << ": the clips there";
        EXPECT_EQ(largest_difference(with_bypass, mix::render_range(n.engine.session(), kEnd, 2 * kEnd, 512)),
                  0.0f)
            << what << ": the imported clips";
        run(n.engine, "clip.effects_bypass", Value{{"clips", right}, {"value", false}});
        break;
      }
    }
    EXPECT_LE(largest_difference(before, bounce(n.engine)), allowed) << what;
  }
}

// Copies made by duplicating carry the effects of what they copy; a clip made by the process carries none.
TEST(EditSoundCases, DuplicatesCarryEffectsAndProcessedClipsDropThem) {
  Noise n = noise_session();
  const auto set_gain = [&](double db) {
    run(n.engine, "clip.effects_set",
        Value{{"clips", Value::array({n.clip.value})}, {"params", {{"gain", db}}}});
  };
  const auto gain_of = [&](model::ClipId id) {
    const auto& values = n.engine.session().edit.values;
    const auto found = values.find(gain_key(id));
    return found == values.end() ? NAN : found->second;
  };
  set_gain(-6);
  run(n.engine, "edit.duplicate",
      Value{{"tracks", tracks_of(n)}, {"start", kClipStart}, {"end", kClipStart + 1000}});
  const auto clips = n.engine.session().track(n.track)->clips();
  ASSERT_GE(clips.size(), 3u);
  for (const auto& c : clips) EXPECT_EQ(gain_of(c.id), -6.0) << c.id.value;
  // A paste gives the copy the effects its clip had when it was copied.
  run(n.engine, "edit.copy",
      Value{{"tracks", tracks_of(n)}, {"start", kClipStart}, {"end", kClipStart + 500}});
  set_gain(-1);
  run(n.engine, "edit.paste", Value{{"tracks", tracks_of(n)}, {"at", 80000}});
  const auto& pasted = n.engine.session().track(n.track)->clips().back();
  EXPECT_EQ(pasted.start, 80000);
  EXPECT_EQ(gain_of(pasted.id), -6.0);
  run(n.engine, "duzuzevavu.process",
      Value{{"process", "duplicate"}, {"clips", Value::array({n.clip.value})}});
  EXPECT_TRUE(std::isnan(gain_of(n.clip))) << "played into the new audio";
}

// An offline process at neutral settings leaves the sound as it was, whatever gain, envelope and fades the
// clip has: its replacement plays the clip's level, whether played into the new audio or kept on it.
TEST(EditSoundCases, NeutralOfflineProcessesKeepTheClipsLevel) {
  struct Case {
    const char* process;
    Value params;
    int times;
  };
  const Case cases[] = {
      {"gain", Value{{"db", 0}}, 1},
      {"gain", Value{{"gain", 0}}, 1},  // the Gain plug-in
      {"eq_7band", Value::object(), 1},
      {"reverse", Value::object(), 2},
      {"time_stretch", Value{{"ratio", 1}}, 1},
      {"pitch_shift", Value{{"semitones", 0}}, 1},
      {"varispeed", Value{{"speed", 1}}, 1},
      {"duplicate", Value::object(), 1},
      {"invert", Value::object(), 2},
  };
  for (const auto& k : cases) {
    const auto what = fmt::format("{} {} x{}", k.process, k.params.dump(), k.times);
    Noise n = noise_session();
    auto& c = clip_of(n);
    c.gain_db = -6.0f;
    c.gain_env = {{0, 0.0f}, {9999, 0.0f}, {10000, -12.0f}, {30000, 3.0f}};
    c.fade_in = {3000, FadeShape::Exponential};
    c.fade_out = {5000, FadeShape::SCurve};
    const auto before = bounce(n.engine);
    for (int i = 0; i < k.times; ++i)
      run(n.engine, "duzuzevavu.process",
          Value{{"process", k.process}, {"params", k.params}, {"clips", Value::array({n.clip.value})}});
    EXPECT_LE(largest_difference(before, bounce(n.engine)), kRounding) << what;
  }
}

// The clip "n" cut at 28800 and crossfaded over 26800..30800: two clips layered over the join.
std::vector<model::ClipId> crossfaded(Noise& n) {
  run(n.engine, "edit.separate", Value{{"tracks", tracks_of(n)}, {"at", 28800}});
  run(n.engine, "edit.fades_create", Value{{"tracks", tracks_of(n)}, {"start", 26800}, {"end", 30800}});
  std::vector<model::ClipId> ids;
  for (const auto& c : n.engine.session().track(n.track)->clips()) ids.push_back(c.id);
  return ids;
}

// A crossfaded pair moved, cut and pasted, copied, duplicated, repeated, processed or carried through a
// clip group file together plays as it did: the clips keep their layering among themselves, and a
// processed clip's replacement takes the original's place in it.
TEST(EditSoundCases, CrossfadedClipsPlacedTogetherKeepTheCrossfade) {
  enum class Edit {
    MoveLater,
    MoveAndBack,
    MoveToAnotherTrack,
    CutThroughAndPasteBack,
    ShuffleCutAndPasteBack,
    CopyPasteOverItself,
    CopyPasteElsewhere,
    Duplicate,
    RepeatToFill,
    ProcessBoth,
    ProcessOne,
    ClipGroupFile,
  };
  struct Case {
    Edit edit;
    const char* what;
    std::int64_t from;  // where the sound of [0, kEnd) before the edit is heard after it
  };
  const Case cases[] = {
      {Edit::MoveLater, "moved later together", 4800},
      {Edit::MoveAndBack, "moved later and back together", 0},
      {Edit::MoveToAnotherTrack, "moved together onto another track", 0},
      {Edit::CutThroughAndPasteBack, "cut through the crossfade and pasted back", 0},
      {Edit::ShuffleCutAndPasteBack, "cut and pasted back in shuffle", 0},
      {Edit::CopyPasteOverItself, "copied and pasted over itself", 0},
      {Edit::CopyPasteElsewhere, "copied and pasted later", kEnd},
      {Edit::Duplicate, "duplicated", kEnd - kClipStart},
      {Edit::RepeatToFill, "pasted repeated to fill", kEnd - kClipStart},
      {Edit::ProcessBoth, "both processed", 0},
      {Edit::ProcessOne, "one processed", 0},
      {Edit::ClipGroupFile, "exported as a clip group and imported into a new session", 0},
  };
  for (const auto& k : cases) {
    Noise n = noise_session();
    const auto ids = crossfaded(n);
    ASSERT_EQ(ids.size(), 2u);
    ASSERT_GT(n.engine.session().track(n.track)->clips()[0].end(), 28800);
    const auto before = bounce(n.engine);
    const Value clips = Value::array({ids[0].value, ids[1].value});
    const auto range = [&](std::int64_t start, std::int64_t end) {
      return Value{{"tracks", tracks_of(n)}, {"start", start}, {"end", end}};
    };
    float allowed = 0.0f;
    testing::TempDir dir;
    switch (k.edit) {
      case Edit::MoveLater:
        run(n.engine, "edit.move_clips", Value{{"clips", clips}, {"by", 4800}});
        break;
      case Edit::MoveAndBack:
        run(n.engine, "edit.move_clips", Value{{"clips", clips}, {"by", 4800}});
        run(n.engine, "edit.move_clips", Value{{"clips", clips}, {"by", -4800}});
        break;
      case Edit::MoveToAnotherTrack: {
        run(n.engine, "track.new", Value{{"format", "stereo"}, {"kind", "audio"}, {"name", "m"}});
        const auto to = n.engine.session().track_by_name("m")->id;
        run(n.engine, "edit.move_clips", Value{{"clips", clips}, {"by", 0}, {"track", to.value}});
        EXPECT_TRUE(n.engine.session().track(n.track)->clips().empty()) << k.what;
        break;
      }
      case Edit::CutThroughAndPasteBack:
        run(n.engine, "edit.cut", range(20000, 40000));
        run(n.engine, "edit.paste", Value{{"tracks", tracks_of(n)}, {"at", 20000}});
        break;
      case Edit::ShuffleCutAndPasteBack:
        run(n.engine, "edit.mode", Value{{"mode", "shuffle"}});
        run(n.engine, "edit.cut", range(20000, 40000));
        run(n.engine, "edit.paste", Value{{"tracks", tracks_of(n)}, {"at", 20000}});
        break;
      case Edit::CopyPasteOverItself:
        run(n.engine, "edit.copy", range(20000, 40000));
        run(n.engine, "edit.paste", Value{{"tracks", tracks_of(n)}, {"at", 20000}});
        break;
      case Edit::CopyPasteElsewhere:
        run(n.engine, "edit.copy", range(0, kEnd));
        run(n.engine, "edit.paste", Value{{"tracks", tracks_of(n)}, {"at", kEnd}});
        break;
      case Edit::Duplicate:
        run(n.engine, "edit.duplicate", range(kClipStart, kEnd));
        break;
      case Edit::RepeatToFill:
        run(n.engine, "edit.copy", range(kClipStart, kEnd));
        run(n.engine, "edit.paste_repeat_to_fill", range(kEnd, 2 * kEnd - kClipStart));
        break;
      case Edit::ProcessBoth:
        run(n.engine, "duzuzevavu.process", Value{{"process", "duplicate"}, {"clips", clips}});
        allowed = kRounding;
        break;
      case Edit::ProcessOne:
        run(n.engine, "duzuzevavu.process",
            Value{{"process", "gain"}, {"params", {{"db", 0}}}, {"clips", Value::array({ids[1].value})}});
        allowed = kRounding;
        break;
      case Edit::ClipGroupFile: {
        const auto path = (dir / "pair.bfgrp").string();
        run(n.engine, "file.export_clip_groups", Value{{"path", path}, {"clips", clips}});
        const auto first = n.engine.session().track(n.track)->clips()[0].start;
        run(n.engine, "session.new", Value{{"sample_rate", kRate}});
        run(n.engine, "file.import_clip_groups", Value{{"path", path}, {"at", first}});
        break;
      }
    }
    EXPECT_LE(largest_difference(before, mix::render_range(n.engine.session(), k.from, k.from + kEnd, 512)),
              allowed)
        << k.what;
  }
}

// In Shuffle a cut closes up the later automation and the paste opens it again: cut then paste back
// leaves the points, and so the sound, where they were.
TEST(EditSoundCases, ShufflePasteMovesLaterAutomationBack) {
  Noise n = noise_session();
  for (const auto& [at, value] : {std::pair{30000, -6.0}, std::pair{40000, 3.0}})
    run(n.engine, "automation.set_point",
        Value{{"track", n.track.value}, {"param", "volume"}, {"at", at}, {"value", value}});
  run(n.engine, "edit.mode", Value{{"mode", "shuffle"}});
  const auto points = n.engine.session().track(n.track)->automation;
  const auto before = bounce(n.engine);
  run(n.engine, "edit.cut", Value{{"tracks", tracks_of(n)}, {"start", 10000}, {"end", 20000}});
  run(n.engine, "edit.paste", Value{{"tracks", tracks_of(n)}, {"at", 10000}});
  EXPECT_EQ(n.engine.session().track(n.track)->automation, points);
  EXPECT_EQ(largest_difference(before, bounce(n.engine)), 0.0f);
}

bool in_order_apart(const std::vector<model::clip::Clip>& clips) {
  for (std::size_t i = 1; i < clips.size(); ++i)
    if (clips[i - 1].end() > clips[i].start) return false;
  return true;
}

// A conform that lengthens a clip places it again, so the neighbour it now reaches into gives way there
// (and keeps playing what it played after it) instead of lying under it.
TEST(EditSoundCases, ConformThatLengthensPlacesTheClip) {
  Noise n = noise_session();
  auto& s = n.engine.session_mut();
  const auto source = s.track(n.track)->clips().front().content.audio()->source;
  auto& list = s.track_mut(n.track)->active_mut()->clips.mut();
  list.front().length = 20000;
  const auto neighbour = s.new_clip_id();
  list.push_back(model::clip::Clip::audio(neighbour, "b", source, 30000, kClipStart + 20000, 20000));
  run(n.engine, "clip.conform_to_tempo", Value{{"clips", Value::array({n.clip.value})}, {"source_bpm", 130}});
  const auto& clips = n.engine.session().track(n.track)->clips();
  ASSERT_EQ(clips.size(), 2u);
  EXPECT_TRUE(in_order_apart(clips));
  EXPECT_GT(clips[0].length, 20000);
  EXPECT_EQ(clips[1].start, clips[0].end());
  EXPECT_EQ(clips[1].end(), kClipStart + 40000);
  EXPECT_EQ(clips[1].content.audio()->offset, 30000 + (clips[1].start - (kClipStart + 20000)));
}

// Removing the fades of three or more layered clips keeps the playlist in (start, id) order.
TEST(EditSoundCases, FadesDeleteOverLayeredClipsKeepsTheOrder) {
  Noise n = noise_session();
  auto& s = n.engine.session_mut();
  const auto source = s.track(n.track)->clips().front().content.audio()->source;
  auto& list = s.track_mut(n.track)->active_mut()->clips.mut();
  list.clear();
  for (const auto& [start, length] :
       {std::pair{0, 100000}, std::pair{10000, 10000}, std::pair{15000, 185000}, std::pair{16000, 2000}}) {
    auto c = model::clip::Clip::audio(s.new_clip_id(), "c", source, 0, start, length);
    c.fade_in = {500, FadeShape::Linear};
    list.push_back(std::move(c));
  }
  run(n.engine, "edit.fades_delete", Value{{"tracks", tracks_of(n)}, {"start", 0}, {"end", 200000}});
  const auto& clips = n.engine.session().track(n.track)->clips();
  EXPECT_TRUE(std::is_sorted(clips.begin(), clips.end(), [](const auto& a, const auto& b) {
    return a.start != b.start ? a.start < b.start : a.id < b.id;
  }));
}

// A point in one fade of a crossfade, outside the other (before the overlap in the longer fade-out, or
// after it in the longer fade-in), takes the whole crossfade: the two halves of one recording then meet
// without a fade and play it back as it was, never a fade against nothing; undo brings the crossfade back.
TEST(EditSoundCases, FadesDeleteAtAPointInOneFadeTakesTheCrossfade) {
  struct Case {
    const char* what;
    std::int64_t fade_out, fade_in, at;
  };
  // The clips overlap over kClipStart + 36000..40000.
  const Case cases[] = {
      {"in the fade-out before the overlap", 4800, 4000, kClipStart + 35500},
      {"in the fade-in after the overlap", 4000, 4800, kClipStart + 40500},
      {"inside the overlap", 4000, 4000, kClipStart + 38000},
  };
  for (const auto& k : cases) {
    Noise n = noise_session();
    const auto whole = bounce(n.engine);
    auto& s = n.engine.session_mut();
    const auto source = clip_of(n).content.audio()->source;
    auto& list = s.track_mut(n.track)->active_mut()->clips.mut();
    list.clear();
    auto a = model::clip::Clip::audio(s.new_clip_id(), "a", source, 0, kClipStart, 40000);
    a.fade_out = {k.fade_out, FadeShape::EqualPower};
    auto b = model::clip::Clip::audio(s.new_clip_id(), "b", source, 36000, kClipStart + 36000, 12000);
    b.fade_in = {k.fade_in, FadeShape::EqualPower};
    list = {a, b};
    const auto crossfaded = n.engine.session().track(n.track)->clips();
    const auto crossfaded_sound = bounce(n.engine);

    EXPECT_EQ(
        run(n.engine, "edit.fades_delete", Value{{"tracks", tracks_of(n)}, {"start", k.at}, {"end", k.at}}),
        (Value{{"deleted", 2}}))
        << k.what;
    const auto& clips = n.engine.session().track(n.track)->clips();
    ASSERT_EQ(clips.size(), 2u) << k.what;
    EXPECT_EQ(clips[0].end(), kClipStart + 38000) << k.what;
    EXPECT_EQ(clips[1].start, kClipStart + 38000) << k.what;
    EXPECT_EQ(clips[0].fade_out.len, 0) << k.what;
    EXPECT_EQ(clips[1].fade_in.len, 0) << k.what;
    EXPECT_LE(largest_difference(bounce(n.engine), whole), kRounding) << k.what;

    run(n.engine, "edit.undo");
    EXPECT_EQ(n.engine.session().track(n.track)->clips(), crossfaded) << k.what;
    EXPECT_EQ(largest_difference(bounce(n.engine), crossfaded_sound), 0.0f) << k.what;
  }
}

// The clipboard survives a revert, a reopen and a new session: a copy pastes wherever its source id still
// names the same audio, read again from the same file.
TEST(EditSoundCases, CopyPastesAfterRevertReopenAndReimport) {
  testing::TempDir dir;
  const auto wav = dir / "n.wav";
  testing::write_bytes(wav, testing::wav_bytes(noise(kRate, 3), audio_io::BitDepth::Float32));
  for (const char* how : {"revert", "reopen", "reimport"}) {
    const auto session_path = (dir / fmt::format("{}.json", how)).string();
    Engine e;
    run(e, "session.new", Value{{"sample_rate", kRate}});
    run(e, "file.import_audio", Value{{"path", wav.string()}, {"at", kClipStart}});
    const auto track = e.session().tracks.back()->id;
    const Value tracks = Value::array({track.value});
    run(e, "session.save_as", Value{{"path", session_path}});
    run(e, "edit.copy", Value{{"tracks", tracks}, {"start", kClipStart}, {"end", kClipStart + 20000}});
    if (std::string_view(how) == "revert") {
      run(e, "mix.volume", Value{{"tracks", tracks}, {"db", -6}});
      run(e, "session.revert");
    } else if (std::string_view(how) == "reopen") {
      run(e, "session.new", Value{{"sample_rate", kRate}});
      run(e, "session.open", Value{{"path", session_path}});
    } else {
      run(e, "session.new", Value{{"sample_rate", kRate}});
      run(e, "file.import_audio", Value{{"path", wav.string()}, {"at", kClipStart}});
    }
    const auto target = e.session().tracks.back()->id;
    const Value to = Value::array({target.value});
    const auto before = bounce(e);
    auto r = e.execute("edit.paste", Value{{"tracks", to}, {"at", kClipStart}});
    ASSERT_TRUE(r) << how << ": " << r.error().text();
    EXPECT_EQ((*r)["pasted"], 1) << how;
    EXPECT_EQ(largest_difference(before, bounce(e)), 0.0f) << how << ": pasted over itself";
  }
}

// Copies of a MIDI clip made by looping it, each holding one note of one pitch from its start to past its
// end: every copy sounds over its whole length, whether the copies start between ticks (17,409 samples is
// no whole number of ticks, so the first note's tick lies a few samples before the copy) or on them, and
// whether the playlist lists them in time order or the first copy was brought to the front (listed last).
// Blocks of any size play the same bits.
TEST(EditSoundCases, NotesOfLoopedClipsAreStruckAgainAtEveryJoin) {
  struct Case {
    std::int64_t length;
    bool to_front;
  };
  for (const Case c : {Case{17409, false}, Case{17400, false}, Case{17400, true}, Case{17409, true}}) {
    const auto what = fmt::format("copies of {} samples{}", c.length, c.to_front ? ", brought to front" : "");
    Engine e;
    run(e, "session.new", Value{{"sample_rate", kRate}});
    run(e, "track.new",
        Value{{"kind", "instrument"},
              {"instrument", "subtractive_synth"},
              {"format", "stereo"},
              {"name", "K"}});
    run(e, "midi.new_clip", Value{{"track", "K"}, {"start", 0}, {"length", c.length}});
    const auto clip = e.session().track_by_name("K")->clips().front().id;
    run(e, "midi.note_add",
        Value{{"clip", clip.value},
              {"pitch", 48},
              {"start_ticks", 0},
              {"length_ticks", 20000},
              {"velocity", 100}});
    run(e, "clip.loop", Value{{"clips", Value::array({clip.value})}, {"count", 4}});
    if (c.to_front) run(e, "clip.bring_to_front", Value{{"clips", Value::array({clip.value})}});
    ASSERT_EQ(e.session().track_by_name("K")->clips().size(), 4u) << what;
    const std::int64_t end = 4 * c.length;
    const auto want = mix::render_range(e.session(), 0, end, 512);
    const auto level = [&](std::int64_t k) {
      double sum = 0.0;
      for (std::int64_t i = k * c.length; i < (k + 1) * c.length; ++i)
        sum +=
            static_cast<double>(want[0][static_cast<std::size_t>(i)]) * want[0][static_cast<std::size_t>(i)];
      return 10.0 * std::log10(sum / static_cast<double>(c.length) + 1e-30);
    };
    const double first = level(0);
    EXPECT_GT(first, -40.0) << what;
    for (std::int64_t k = 1; k < 4; ++k) EXPECT_GT(level(k), first - 3.0) << what << ": copy " << k + 1;
    for (const std::size_t block : {64u, 441u, 1000u, 1024u, 4096u})
      EXPECT_EQ(largest_difference(mix::render_range(e.session(), 0, end, block), want), 0.0f)
          << what << ": blocks of " << block;
  }
}

}  // namespace
}  // namespace halvorin::engine
