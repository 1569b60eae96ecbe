// Cuts, heals, trims and offline processes of stretched and faded clips play, bit for bit, what the clip
// played: white noise shows a piece that reads its source a fraction of a frame off, or a fade level that
// moved, at full scale.

#include <halvorin/engine/edit.hpp>
#include <halvorin/engine/engine.hpp>
#include <halvorin/engine/io/import.hpp>

#include <halvorin/mix/clip_render.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>

#include "io_support.hpp"
#include "test_support.hpp"

namespace halvorin::engine {
namespace {

using json::Value;
using model::clip::Clip;
using model::clip::Fade;
using model::clip::FadeShape;
using testing::run;

constexpr std::uint32_t kRate = 48000;
constexpr std::int64_t kFrames = 48000;  // one second of noise
constexpr std::int64_t kStart = 4800;

audio_io::AudioBuffer noise(std::int64_t frames) {
  std::mt19937 g(7);
  std::uniform_real_distribution<float> u(-0.5f, 0.5f);
  std::vector<std::vector<float>> channels(2, std::vector<float>(static_cast<std::size_t>(frames)));
  for (auto& ch : channels)
    for (auto& x : ch) x = u(g);
  return audio_io::AudioBuffer{std::move(channels), kRate};
}

struct Made {
  Engine engine;
  model::TrackId track{};
  model::ClipId clip{};
};

// One stereo track holding one clip of a second of white noise at 4800, shaped by `shape`.
template <class F>
Made make(F&& shape, std::int64_t frames = kFrames) {
  Made m;
  run(m.engine, "session.new", Value{{"sample_rate", kRate}});
  run(m.engine, "track.new", Value{{"format", "stereo"}, {"kind", "audio"}, {"name", "n"}});
  auto& s = m.engine.session_mut();
  m.track = s.track_by_name("n")->id;
  const auto source = io::add_source(s, "n", noise(frames), std::nullopt, audio_io::FileFormat::Wav);
  m.clip = s.new_clip_id();
  auto c = Clip::audio(m.clip, "n", source, 0, kStart, frames);
  shape(c);
  s.track_mut(m.track)->active_mut()->clips.mut().push_back(std::move(c));
  return m;
}

mix::Channels render(const Made& m, std::int64_t from = 0, std::int64_t to = kStart + 4 * kFrames) {
  return mix::render_clips(m.engine.session(), m.track, from, to);
}

// Where two renders first differ, as text; empty when they are the same bits. Samples in [skip_from,
// skip_to) are left out: the renderer steps a fade's gain every 32 samples from the clip's start, so a
// piece's steps fall elsewhere than the clip's; the levels there are held exactly by `level_difference`.
std::string difference(const mix::Channels& a, const mix::Channels& b, std::size_t skip_from = 0,
                       std::size_t skip_to = 0) {
  if (a.size() != b.size()) return fmt::format("{} channels against {}", a.size(), b.size());
  for (std::size_t c = 0; c < a.size(); ++c) {
    if (a[c].size() != b[c].size()) return fmt::format("{} samples against {}", a[c].size(), b[c].size());
    for (std::size_t i = 0; i < a[c].size(); ++i)
      if ((i < skip_from || i >= skip_to) && std::memcmp(&a[c][i], &b[c][i], sizeof(float)) != 0)
        return fmt::format("channel {} sample {}: {} against {}", c, i, a[c][i], b[c][i]);
  }
  return {};
}

// Where the pieces' gain (clip gain, envelope, fades) first differs from the clip's at the same place.
std::string level_difference(const Clip& whole, const std::vector<Clip>& pieces) {
  for (const auto& p : pieces)
    for (std::int64_t y = 0; y < p.length; ++y) {
      const float want = whole.gain_at(p.start - whole.start + y);
      const float got = p.gain_at(y);
      if (std::memcmp(&want, &got, sizeof(float)) != 0)
        return fmt::format("piece at {}, offset {}: {} against {}", p.start, y, got, want);
    }
  return {};
}

const std::vector<Clip>& clips(const Made& m) {
  return m.engine.session().track(m.track)->clips();
}

Value track_ids(const Made& m) {
  Value out = Value::array();
  out.push_back(m.track.value);
  return out;
}

std::int64_t stretched_length(double stretch) {
  return std::llround(static_cast<double>(kFrames) * stretch);
}

constexpr double kStretches[] = {110.0 / 120.0, 130.0 / 120.0, 2.0, 0.5, 1.0};

// Cuts anywhere, one or hundreds, then a heal: every piece reads the source where the clip read it, and the
// heal gives back the clip itself.
TEST(EditExact, StretchedPiecesPlayTheClipAndHealBackIntoIt) {
  for (const double stretch : kStretches) {
    const auto length = stretched_length(stretch);
    const auto stretched = [&](Clip& c) {
      c.stretch = stretch;
      c.length = length;
    };
    struct Cuts {
      const char* what;
      std::function<void(Made&)> make;
    };
    const Cuts cuts[] = {
        {"one cut", [](Made& m) { run(m.engine, "edit.separate", Value{{"tracks", track_ids(m)}, {"at", 20001}}); }},
        {"a cut every 1000 samples",
         [](Made& m) {
           run(m.engine, "view.grid", Value{{"value", Value{{"samples", 1000}}}});
           run(m.engine, "edit.separate_on_grid",
               Value{{"tracks", track_ids(m)}, {"start", 0}, {"end", kStart + 2 * kFrames + 2000}});
         }},
        {"a cut every 501 samples, each a sample later",
         [&](Made& m) {
           for (std::int64_t at = kStart + 1; at < kStart + length; at += 502)
             run(m.engine, "edit.separate", Value{{"tracks", track_ids(m)}, {"at", at}});
         }},
    };
    for (const auto& k : cuts) {
      const auto what = fmt::format("stretch {} {}", stretch, k.what);
      Made m = make(stretched);
      const Clip original = clips(m).front();
      const auto before = render(m);
      k.make(m);
      ASSERT_GT(clips(m).size(), 1u) << what;
      EXPECT_EQ(difference(before, render(m)), "") << what;
      for (const auto& piece : clips(m)) EXPECT_TRUE(piece.gain_env.empty()) << what;
      run(m.engine, "edit.heal", Value{{"tracks", track_ids(m)}, {"start", 0}, {"end", kStart + length}});
      ASSERT_EQ(clips(m).size(), 1u) << what;
      EXPECT_EQ(clips(m).front(), original) << what;
      EXPECT_EQ(difference(before, render(m)), "") << what;
    }
  }
}

// A start trimmed a sample at a time, twenty times, reads the source where the clip read it.
TEST(EditExact, RepeatedStartTrimsOfAStretchedClipDoNotDrift) {
  for (const double stretch : kStretches) {
    Made m = make([&](Clip& c) {
      c.stretch = stretch;
      c.length = stretched_length(stretch);
    });
    const auto before = render(m, kStart + 20);
    for (std::int64_t k = 1; k <= 20; ++k)
      run(m.engine, "edit.trim_start_to_insertion", Value{{"tracks", track_ids(m)}, {"at", kStart + k}});
    ASSERT_EQ(clips(m).front().start, kStart + 20);
    EXPECT_EQ(difference(before, render(m, kStart + 20)), "") << "stretch " << stretch;
  }
}

// The file boundaries of a stretched clip lie where the clip plays the file's first and last frames, in
// timeline samples: trimmed there, a piece plays the whole clip again.
TEST(EditExact, FileTrimsMeasureTheFileThroughTheStretch) {
  for (const double stretch : kStretches) {
    const auto length = stretched_length(stretch);
    const auto what = fmt::format("stretch {}", stretch);
    const auto shape = [&](Clip& c) {
      c.stretch = stretch;
      c.length = length;
    };
    {
      // Trim the start to 20001, then fill the clip's own span again.
      Made m = make(shape);
      const Clip original = clips(m).front();
      const auto before = render(m);
      run(m.engine, "edit.trim_start_to_insertion", Value{{"tracks", track_ids(m)}, {"at", 20001}});
      run(m.engine, "edit.trim_to_fill_selection",
          Value{{"clips", testing::ids({m.clip})}, {"start", kStart}, {"end", kStart + length}});
      EXPECT_EQ(clips(m).front(), original) << what;
      EXPECT_EQ(difference(before, render(m)), "") << what;
    }
    {
      // The right piece of a cut, trimmed to the file's boundaries, is the clip.
      Made m = make(shape);
      const auto before = render(m);
      run(m.engine, "edit.separate", Value{{"tracks", track_ids(m)}, {"at", 20001}});
      const auto right = clips(m).back().id;
      run(m.engine, "edit.clear", Value{{"tracks", track_ids(m)}, {"start", 0}, {"end", 20001}});
      run(m.engine, "edit.trim_to_file_boundaries", Value{{"clips", testing::ids({right})}});
      ASSERT_EQ(clips(m).size(), 1u) << what;
      EXPECT_EQ(clips(m).front().start, kStart) << what;
      EXPECT_EQ(clips(m).front().length, length) << what;
      EXPECT_EQ(difference(before, render(m)), "") << what;
    }
  }
}

// The replacement of an offline process holds the clip as it sounded, stretch included: it plays at
// stretch 1, sample for sample where the clip played.
TEST(EditExact, OfflineProcessOfAStretchedClipIsNotStretchedAgain) {
  struct Process {
    const char* name;
    Value params;
    int times;
  };
  const Process processes[] = {{"duplicate", Value::object(), 1},
                               {"invert", Value::object(), 2},
                               {"gain", Value{{"db", 0}}, 1}};
  for (const double stretch : kStretches)
    for (const auto& p : processes) {
      const auto what = fmt::format("stretch {} {} x{}", stretch, p.name, p.times);
      const bool keeps_gain = std::string_view(p.name) != "gain";
      Made m = make([&](Clip& c) {
        c.stretch = stretch;
        c.length = stretched_length(stretch);
        c.fade_in = {3000, FadeShape::Exponential};
        c.fade_out = {5000, FadeShape::EqualPower};
        if (keeps_gain) {
          c.gain_db = -3.0f;
          c.gain_env = {{0, -6.0f}, {20000, 0.0f}};
        }
      });
      const auto before = render(m);
      for (int k = 0; k < p.times; ++k)
        run(m.engine, "duzuzevavu.process",
            Value{{"process", p.name}, {"params", p.params}, {"clips", testing::ids({m.clip})}});
      ASSERT_EQ(clips(m).size(), 1u) << what;
      EXPECT_EQ(clips(m).front().stretch, 1.0) << what;
      EXPECT_EQ(difference(before, render(m)), "") << what;
    }
}

// A cut inside a fade leaves each piece its part of the same curve, as a fade (no envelope points), and
// a heal gives the one fade back; a gain above the +48 dB cap keeps its faded level.
TEST(EditExact, CutsInsideFadesKeepTheCurveAndHealBackIntoIt) {
  struct Case {
    Fade in, out;
    float gain_db;
    std::vector<std::int64_t> cuts;  // offsets from the clip start
  };
  const std::vector<Case> cases = {
      {{3000, FadeShape::Exponential}, {}, 0.0f, {1500}},
      {{3000, FadeShape::Logarithmic}, {}, 0.0f, {1, 2999}},
      {{}, {20000, FadeShape::SCurve}, 0.0f, {kFrames - 1, kFrames - 19999, kFrames - 10000}},
      // Overlapping fades, both cut at each place.
      {{30000, FadeShape::Linear}, {30000, FadeShape::EqualPower}, -4.0f, {100, 17000, 29999, 30000, 40000}},
      {{6000, FadeShape::EqualPower}, {6000, FadeShape::Exponential}, 60.0f, {3000, kFrames - 3000}},
  };
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const auto& c = cases[k];
    const auto what = fmt::format("case {}", k);
    Made m = make([&](Clip& clip) {
      clip.fade_in = c.in;
      clip.fade_out = c.out;
      clip.gain_db = c.gain_db;
    });
    const Clip original = clips(m).front();
    const auto before = render(m);
    for (const auto at : c.cuts)
      run(m.engine, "edit.separate", Value{{"tracks", track_ids(m)}, {"at", kStart + at}});
    ASSERT_EQ(clips(m).size(), c.cuts.size() + 1) << what;
    for (const auto& piece : clips(m)) EXPECT_TRUE(piece.gain_env.empty()) << what;
    EXPECT_EQ(level_difference(original, clips(m)), "") << what;
    EXPECT_EQ(difference(before, render(m), kStart, kStart + kFrames), "") << what;
    run(m.engine, "edit.heal", Value{{"tracks", track_ids(m)}, {"start", 0}, {"end", kStart + kFrames}});
    ASSERT_EQ(clips(m).size(), 1u) << what;
    EXPECT_EQ(clips(m).front(), original) << what;
  }
}

// A minute-long fade cut on a grid of 480 lines: 481 pieces, each a part of the one curve.
TEST(EditExact, ALongFadeCutOnAGrid) {
  constexpr std::int64_t kLong = 60 * kRate;
  Made m = make([](Clip& c) { c.fade_in = {kLong, FadeShape::SCurve}; }, kLong);
  const Clip original = clips(m).front();
  run(m.engine, "view.grid", Value{{"value", Value{{"samples", kRate / 8}}}});
  run(m.engine, "edit.separate_on_grid",
      Value{{"tracks", track_ids(m)}, {"start", kStart + 1}, {"end", kStart + kLong}});
  ASSERT_EQ(clips(m).size(), 481u);
  for (const auto& piece : clips(m)) {
    EXPECT_TRUE(piece.gain_env.empty());
    EXPECT_EQ(piece.fade_in.len, piece.length);
  }
  EXPECT_EQ(level_difference(original, clips(m)), "");
  run(m.engine, "edit.heal", Value{{"tracks", track_ids(m)}, {"start", 0}, {"end", kStart + kLong}});
  ASSERT_EQ(clips(m).size(), 1u);
  EXPECT_EQ(clips(m).front(), original);
}

// Pieces keep their layout and partial fades through undo, redo and a saved document.
TEST(EditExact, PiecesSurviveUndoRedoAndSaving) {
  testing::TempDir dir;
  Made m = make([](Clip& c) {
    c.stretch = 0.75;
    c.length = 36000;
    c.fade_in = {9000, FadeShape::SCurve};
  });
  const auto before = render(m);
  run(m.engine, "edit.separate", Value{{"tracks", track_ids(m)}, {"at", kStart + 4001}});
  const auto cut = clips(m);
  ASSERT_NE(cut.back().stretch_lead, 0);
  ASSERT_TRUE(cut.back().fade_in.partial());
  run(m.engine, "edit.undo");
  run(m.engine, "edit.redo");
  EXPECT_EQ(clips(m), cut);
  const auto path = (dir / "s.json").string();
  run(m.engine, "session.save_as", Value{{"path", path}});
  Made opened;
  opened.track = m.track;
  run(opened.engine, "session.open", Value{{"path", path}});
  EXPECT_EQ(clips(opened), cut);
  EXPECT_EQ(difference(before, render(opened), kStart, kStart + 9000 + 32), "");
}

}  // namespace
}  // namespace halvorin::engine
