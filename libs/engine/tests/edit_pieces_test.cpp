// What the pieces of a cut or a copy play: the source frames, the envelope's level and the fades of the
// clip they come from, and nothing more; and a clipboard that names a source another file took over.

#include <halvorin/engine/edit.hpp>
#include <halvorin/engine/engine.hpp>

#include <gtest/gtest.h>

#include <cmath>

#include "io_support.hpp"
#include "test_support.hpp"

namespace halvorin::engine {
namespace {

using json::Value;
using model::clip::Clip;
using model::clip::Fade;
using model::session::Session;
using model::clip::FadeShape;
using testing::run;

constexpr FadeShape kShapes[] = {FadeShape::Linear, FadeShape::EqualPower, FadeShape::SCurve,
                                 FadeShape::Exponential, FadeShape::Logarithmic};

// Every piece plays, sample for sample, the level the clip played at its place: exactly where the clip
// has no envelope, to float rounding where the piece's envelope gained a point at its start.
void expect_same_level(const Clip& whole, const Clip& piece, std::int64_t from, const std::string& what) {
  const bool exact = whole.gain_env.empty();
  for (std::int64_t y = 0; y < piece.length; y += exact ? 1 : std::max<std::int64_t>(piece.length / 997, 1)) {
    if (exact) {
      ASSERT_EQ(piece.gain_at(y), whole.gain_at(from + y)) << what << " at " << y;
    } else {
      ASSERT_NEAR(piece.gain_at(y), whole.gain_at(from + y), 2e-6f) << what << " at " << y;
    }
  }
  ASSERT_NEAR(piece.gain_at(piece.length - 1), whole.gain_at(from + piece.length - 1), 2e-6f) << what;
}

TEST(EditPieces, CopiesCarryOnlyTheFadesInTheirRange) {
  struct Range {
    std::int64_t start, end;
    Fade fade_in, fade_out;  // the shape is the clip's
  };
  // The clip runs 0..48000 with a 6000-sample fade-in and a 24000-sample fade-out. A piece holding part
  // of a fade carries the whole curve's length and how much of it lies beyond its edge.
  const Range ranges[] = {
      {10000, 20000, {}, {}},                             // between the fades: none, as the clip plays flat
      {24000, 48000, {}, {24000}},                        // the whole fade-out at the piece's own end
      {0, 6000, {6000}, {}},                              // the whole fade-in
      {0, 3000, {3000, {}, 6000, 0}, {}},                 // half the fade-in
      {30000, 48000, {}, {18000, {}, 24000, 0}},          // the fade-out's tail
      {20000, 30000, {}, {6000, {}, 24000, 18000}},       // the fade-out's start
      {3000, 40000, {3000, {}, 6000, 3000}, {16000, {}, 24000, 8000}},  // the end of one, the start of the other
      {0, 48000, {6000}, {24000}},                        // everything
  };
  for (const FadeShape shape : kShapes)
    for (const bool enveloped : {false, true}) {
      Session s;
      const auto t = testing::add_track(s, "T");
      testing::add_clip(s, t, "c", 0, 48000);
      auto& whole = s.track_mut(t)->active_mut()->clips.mut().front();
      whole.fade_in = {6000, shape};
      whole.fade_out = {24000, shape};
      whole.gain_db = -2.0f;
      if (enveloped) whole.gain_env = {{0, -12.0f}, {21000, 0.0f}, {40000, -3.0f}};
      const Clip original = whole;
      for (const auto& r : ranges) {
        const auto what =
            fmt::format("{} {}..{}{}", label(shape), r.start, r.end, enveloped ? " enveloped" : "");
        const auto pieces = edit::copy_range(s, t, r.start, r.end);
        ASSERT_EQ(pieces.size(), 1u) << what;
        const Clip& p = pieces.front();
        const auto shaped = [&](Fade f) {
          if (f.len > 0) f.shape = shape;
          return f;
        };
        EXPECT_EQ(p.fade_in, shaped(r.fade_in)) << what;
        EXPECT_EQ(p.fade_out, shaped(r.fade_out)) << what;
        if (!enveloped) {
          EXPECT_TRUE(p.gain_env.empty()) << what;
        }
        expect_same_level(original, p, r.start, what);
      }
    }
}

TEST(EditPieces, CutPiecesKeepLevelSourceAndFades) {
  struct Case {
    double stretch;
    std::int64_t at;
    std::int64_t right_offset;  // the clip starts at 0 with offset 1000
  };
  for (const Case k :
       {Case{2.0, 96000, 49000}, Case{0.5, 5001, 11002}, Case{1.25, 7000, 6600}, Case{1.0, 3, 1003}})
    for (const FadeShape shape : {FadeShape::SCurve, FadeShape::Exponential}) {
      Session s;
      const auto t = testing::add_track(s, "T");
      testing::add_clip(s, t, "c", 0, 192000);
      auto& c = s.track_mut(t)->active_mut()->clips.mut().front();
      c.content.audio()->offset = 1000;
      c.stretch = k.stretch;
      c.gain_env = {{0, -12.0f}, {10000, 0.0f}};
      c.fade_in = {8000, shape};
      c.fade_out = {100000, shape};
      const Clip original = c;
      const auto what = fmt::format("stretch {} cut at {} {}", k.stretch, k.at, label(shape));
      ASSERT_EQ(edit::separate_at(s, t, k.at), 1u) << what;
      const auto& clips = s.track(t)->clips();
      ASSERT_EQ(clips.size(), 2u);
      EXPECT_EQ(clips[1].content.audio()->offset, k.right_offset) << what;
      expect_same_level(original, clips[0], 0, what + " left");
      expect_same_level(original, clips[1], k.at, what + " right");
      // Healing gives back one clip that plays what the original played.
      ASSERT_EQ(edit::heal(s, t, k.at, k.at), 1u) << what;
      const Clip& healed = s.track(t)->clips().front();
      EXPECT_EQ(healed.length, original.length) << what;
      EXPECT_EQ(healed.content, original.content) << what;
      expect_same_level(original, healed, 0, what + " healed");
    }
}

// A clip of constant 0.5 whose envelope rises from -12 dB to 0 dB over its first 10000 samples.
TEST(EditPieces, SeparateKeepsTheEnvelopeLevelAtTheCut) {
  Session s;
  const auto t = testing::add_track(s, "T");
  testing::add_clip(s, t, "c", 0, 20000);
  s.track_mut(t)->active_mut()->clips.mut().front().gain_env = {{0, -12.0f}, {10000, 0.0f}};
  Engine e(std::move(s));
  run(e, "edit.separate", Value{{"tracks", {t.value}}, {"at", 5000}});
  const auto& right = e.session().track(t)->clips().back();
  EXPECT_EQ(right.start, 5000);
  EXPECT_NEAR(20.0f * std::log10(right.gain_at(0)), -6.0f, 1e-4f);
  EXPECT_NEAR(20.0f * std::log10(right.gain_at(2500)), -3.0f, 1e-4f);
}

model::TrackId first_audio(const Engine& e) {
  for (const auto& t : e.session().tracks)
    if (t->kind == model::track::TrackKind::Audio) return t->id;
  return {};
}

// A source id freed by undo and drawn again by the next import names another file; the clipboard that
// still holds the first one's clip must not paste the second.
TEST(EditPieces, PasteRefusesASourceIdAnotherImportTookOver) {
  testing::TempDir dir;
  testing::write_bytes(dir / "tone.wav", testing::wav_bytes(testing::sine(1, 48000, 48000, 440.0)));
  testing::write_bytes(dir / "noise.wav", testing::wav_bytes(testing::sine(1, 48000, 48000, 97.0)));
  for (const bool across_new_session : {false, true}) {
    Engine e;
    run(e, "file.import_audio", Value{{"path", (dir / "tone.wav").string()}});
    const auto track = first_audio(e);
    run(e, "edit.copy", Value{{"tracks", {track.value}}, {"start", 0}, {"end", 48000}});
    if (across_new_session) {
      run(e, "session.new", Value::object());
    } else {
      run(e, "edit.undo", Value::object());
    }
    run(e, "file.import_audio", Value{{"path", (dir / "noise.wav").string()}});
    const auto target = first_audio(e);
    const Session before = e.session();
    auto r = e.execute("edit.paste", Value{{"tracks", {target.value}}, {"at", 96000}});
    ASSERT_FALSE(r) << (across_new_session ? "new session" : "undo");
    EXPECT_EQ(r.error().text(),
              "bad parameters for `edit.paste`: the copied clip's source is no longer in the session");
    EXPECT_EQ(e.session(), before);
    r = e.execute("edit.paste_repeat_to_fill",
                  Value{{"tracks", {target.value}}, {"start", 96000}, {"end", 200000}});
    EXPECT_FALSE(r);
  }
  // The same source still there pastes.
  Engine e;
  run(e, "file.import_audio", Value{{"path", (dir / "tone.wav").string()}});
  const auto track = first_audio(e);
  run(e, "edit.copy", Value{{"tracks", {track.value}}, {"start", 0}, {"end", 48000}});
  EXPECT_EQ(run(e, "edit.paste", Value{{"tracks", {track.value}}, {"at", 96000}})["pasted"], 1);
}

}  // namespace
}  // namespace halvorin::engine
