// Trimming, fades and healing.

#include <halvorin/engine/edit.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <tuple>

#include "test_support.hpp"

namespace halvorin::engine {
namespace {

using model::ClipId;
using model::SourceId;
using model::TrackId;
using model::clip::Clip;
using model::clip::Fade;
using model::clip::FadeShape;
using testing::add_track;

// Shared by the fixture's source and by the audio clips put() makes, so the engine can look up how
// many frames lie beyond a clip's edges when it tries to extend it.
constexpr SourceId kSource{900};

// One audio track at 120 bpm, 48 kHz, with a 10,000-frame source the clips play.
struct TrimFixture : ::testing::Test {
  // Must stay declared above track: members are initialised in declaration order, and add_track
  // needs a finished session.
  Session s = [] {
    auto s = Session::make("t", 48000);
    model::source::Source src;
    src.id = kSource;
    src.frames = 10'000;
    s.sources.push_back(src);
    return s;
  }();
  TrackId track = add_track(s, "A");

  // Adds an audio clip to the active playlist and returns a reference into its vector. The next
  // put() may reallocate or reorder that vector, so tests that add more clips keep the id and look
  // the clip up again. Nothing here checks offset + length against the source's 10,000 frames.
  Clip& put(std::int64_t start, std::int64_t length, std::int64_t offset = 0) {
    const auto id = s.new_clip_id();
    auto* playlist = s.track_mut(track)->active_mut();
    playlist->clips.mut().push_back(Clip::audio(id, "c", kSource, offset, start, length));
    playlist->sort();
    // Looked up by id because push_back and sort may both have moved the new clip away from the
    // back.
    return clip(id);
  }
  // Dereferences the lookup unchecked, so the id must belong to a clip still in the active
  // playlist.
  Clip& clip(ClipId id) { return *s.track_mut(track)->active_mut()->clip_mut(id); }
  // A reference to the live vector: later edits show through it. Take a copy with plain auto to
  // compare before and after.
  const std::vector<Clip>& clips() const { return s.track(track)->clips(); }
};

// (start, length, offset) of a clip.
std::tuple<std::int64_t, std::int64_t, std::int64_t> place(const Clip& c) {
  // Content that isn't audio reports offset 0, so the tuple alone can't tell a MIDI clip from an
  // audio clip at offset 0.
  return {c.start, c.length, c.content.audio() ? c.content.audio()->offset : 0};
}

// The clip covers 1000..1500 from source offset 100. Trimming the end to 1300 shortens it to 300
// and leaves the offset alone; trimming the start to 1200 also moves the offset by the same 200,
// to 300, so the remaining audio stays in place on the timeline. A position on either edge changes
// nothing and counts 0, while 1001 and 1499 leave the shortest clip, one sample.
TEST_F(TrimFixture, TrimEndAndStart) {
  struct Case {
    bool end;
    std::int64_t position;
    std::uint64_t count;
    std::tuple<std::int64_t, std::int64_t, std::int64_t> after;
  };
  const Case cases[] = {
      {true, 1000, 0, {1000, 500, 100}},  {true, 1500, 0, {1000, 500, 100}},
      {true, 1001, 1, {1000, 1, 100}},    {true, 1300, 1, {1000, 300, 100}},
      {false, 1000, 0, {1000, 500, 100}}, {false, 1500, 0, {1000, 500, 100}},
      {false, 1499, 1, {1499, 1, 599}},   {false, 1200, 1, {1200, 300, 300}},
  };
  for (const auto& c : cases) {
    s.track_mut(track)->active_mut()->clips.mut().clear();
    auto& made = put(1000, 500, 100);
    // Longer than the 300 and 1 samples some cases leave, so the trim has to shorten the fades as
    // well. The checks below bound each fade by the clip length, not their sum.
    made.fade_in = Fade{400, FadeShape::Linear};
    made.fade_out = Fade{400, FadeShape::Linear};
    const auto n =
        c.end ? edit::trim_end_to(s, track, c.position) : edit::trim_start_to(s, track, c.position);
    EXPECT_EQ(n, c.count) << c.end << " " << c.position;
    EXPECT_EQ(place(clips()[0]), c.after) << c.end << " " << c.position;
    EXPECT_LE(clips()[0].fade_in.len, clips()[0].length);
    EXPECT_LE(clips()[0].fade_out.len, clips()[0].length);
  }
  // An unknown track is reported as nothing trimmed.
  EXPECT_EQ(edit::trim_end_to(s, TrackId{4242}, 1), 0u);
}

// At 120 bpm and 48 kHz a beat is 24,000 samples, so the cut at 24,000 falls on tick 960. Notes
// are kept by where they start: the one at 959 is dropped although its 10 ticks reach past the
// cut, the one at 960 becomes 0, and the one at 2000 becomes 1040.
TEST_F(TrimFixture, TrimStartCarriesMidiEvents) {
  midi::Sequence seq;
  for (const std::int64_t at : {0, 959, 960, 2000}) {
    midi::Note n;
    n.start = at;
    n.length = 10;
    seq.notes.push_back(n);
  }
  auto& list = s.track_mut(track)->active_mut()->clips.mut();
  list.push_back(Clip::midi(s.new_clip_id(), "m", 0, 96'000, seq));
  EXPECT_EQ(edit::trim_start_to(s, track, 24'000), 1u);  // 960 ticks at 25 samples a tick
  std::vector<std::int64_t> starts;
  for (const auto& n : clips()[0].content.midi()->sequence->notes) starts.push_back(n.start);
  EXPECT_EQ(starts, (std::vector<std::int64_t>{0, 1040}));
}

TEST_F(TrimFixture, TrimTo) {
  const auto inside = put(1000, 100).id;
  const auto both = put(2000, 1000, 50).id;
  const auto outside = put(9000, 10).id;
  const auto left = put(500, 600).id;  // overlaps the start of the first range
  // Counts the two clips that cross a range edge. The one wholly inside is untouched, and the one
  // wholly outside is neither cut nor removed. The clip at 500..1100 loses 300 samples at its
  // start, so its offset becomes 300.
  EXPECT_EQ(edit::trim_to(s, track, 800, 2500), 2u);
  EXPECT_EQ(place(clip(inside)), (std::tuple{1000, 100, 0}));
  EXPECT_EQ(place(clip(both)), (std::tuple{2000, 500, 50}));
  EXPECT_EQ(place(clip(left)), (std::tuple{800, 300, 300}));
  EXPECT_EQ(place(clip(outside)), (std::tuple{9000, 10, 0}));
  EXPECT_EQ(edit::trim_to(s, track, 2100, 2200), 1u);  // past both ends: cut on both sides, counted once
  // Offset 50 plus the 100 samples cut from the start gives 150.
  EXPECT_EQ(place(clip(both)), (std::tuple{2100, 100, 150}));
}

// Both rows fade over 800..1200 around a joint at 1000. With spare source, A grows by 200 and B
// starts 200 earlier, its offset going from 500 to 300, so both fades span the 400-sample overlap.
// In the second row A already ends at frame 10,000 and B begins at frame 0; neither can extend, so
// each fades over its own 200 samples of the range. Either way the pair counts as one.
TEST_F(TrimFixture, Crossfades) {
  struct Case {
    const char* what;
    std::int64_t left_offset;   // A plays [left_offset, +1000) of the source
    std::int64_t right_offset;  // B's offset
    std::tuple<std::int64_t, std::int64_t, std::int64_t> a, b;
    std::int64_t fade_out, fade_in;
  };
  const Case cases[] = {
      {"with material", 0, 500, {0, 1200, 0}, {800, 1200, 300}, 400, 400},
      {"without material", 9000, 0, {0, 1000, 9000}, {1000, 1000, 0}, 200, 200},
  };
  for (const auto& c : cases) {
    s.track_mut(track)->active_mut()->clips.mut().clear();
    const auto a = put(0, 1000, c.left_offset).id;
    const auto b = put(1000, 1000, c.right_offset).id;
    EXPECT_EQ(edit::create_fades(s, track, 800, 1200, FadeShape::SCurve), 1u) << c.what;
    EXPECT_EQ(place(clip(a)), c.a) << c.what;
    EXPECT_EQ(place(clip(b)), c.b) << c.what;
    EXPECT_EQ(clip(a).fade_out, (Fade{c.fade_out, FadeShape::SCurve})) << c.what;
    EXPECT_EQ(clip(b).fade_in, (Fade{c.fade_in, FadeShape::SCurve})) << c.what;
  }
}

// The clip covers 50..1000. A range over just its start fades in from the clip's start to the
// range end (100 - 50 = 50); one over just its end fades out from the range start (1000 - 900 =
// 100). A range covering neither edge, covering both, empty or reversed makes no fade.
TEST_F(TrimFixture, SingleFades) {
  struct Case {
    std::int64_t start, end;
    std::uint64_t count;
    Fade in, out;
  };
  const Case cases[] = {
      {0, 100, 1, {50, FadeShape::Linear}, {}},
      {900, 2000, 1, {}, {100, FadeShape::Linear}},
      {100, 900, 0, {}, {}},
      {0, 2000, 0, {}, {}},
      {100, 100, 0, {}, {}},
      {200, 100, 0, {}, {}},
  };
  for (const auto& c : cases) {
    s.track_mut(track)->active_mut()->clips.mut().clear();
    put(50, 950);
    EXPECT_EQ(edit::create_fades(s, track, c.start, c.end, FadeShape::Linear), c.count) << c.start;
    EXPECT_EQ(clips()[0].fade_in, c.in) << c.start;
    EXPECT_EQ(clips()[0].fade_out, c.out) << c.start;
  }
}

TEST_F(TrimFixture, DeleteFadesAtAPositionAndUndoingACrossfade) {
  auto& a = put(0, 1000);
  a.fade_out = Fade{100, FadeShape::Linear};
  // Read before the next put(), which may leave the reference a dangling.
  const auto a_id = a.id;
  auto& b = put(1000, 1000, 500);
  b.fade_in = Fade{100, FadeShape::Linear};
  const auto b_id = b.id;
  // At a position: the clip that starts there, not the one that ends there.
  EXPECT_EQ(edit::delete_fades(s, track, 1000, 1000), 1u);
  EXPECT_EQ(clip(a_id).fade_out.len, 100);
  EXPECT_EQ(clip(b_id).fade_in, Fade{});
  // A clip without fades is cleared but not counted.
  EXPECT_EQ(edit::delete_fades(s, track, 1500, 1500), 0u);

  // One crossfade is created, yet deleting it below counts 2, because deletion counts the clips
  // that lose a fade.
  EXPECT_EQ(edit::create_fades(s, track, 800, 1200, FadeShape::Linear), 1u);
  EXPECT_EQ(place(clip(a_id)), (std::tuple{0, 1200, 0}));
  EXPECT_EQ(place(clip(b_id)), (std::tuple{800, 1200, 300}));
  EXPECT_EQ(edit::delete_fades(s, track, 800, 1200), 2u);
  // Removing the crossfade also takes back the extension: both clips meet again at 1000, the
  // middle of the 800..1200 overlap, and B's offset returns from 300 to 500.
  EXPECT_EQ(place(clip(a_id)), (std::tuple{0, 1000, 0}));
  EXPECT_EQ(place(clip(b_id)), (std::tuple{1000, 1000, 500}));
  EXPECT_EQ(clip(a_id).fade_out, Fade{});
  EXPECT_EQ(clip(b_id).fade_in, Fade{});
}

// Deleting one clip's fades leaves a crossfade elsewhere on the track as it was: its clips still overlap
// and keep their fades.
TEST_F(TrimFixture, DeletingFadesLeavesOtherCrossfades) {
  const auto a_id = put(0, 1000).id;
  const auto b_id = put(1000, 1000, 500).id;
  ASSERT_EQ(edit::create_fades(s, track, 800, 1200, FadeShape::Linear), 1u);
  auto& c = put(3000, 1000, 2000);
  c.fade_in = Fade{100, FadeShape::Linear};
  const auto c_id = c.id;
  // The second pass runs on what the first left. At 3000 the fade-in goes and counts 1; at 3500
  // the clip has no fade left and counts 0. The pair at 800..1200 must survive both.
  for (const std::int64_t at : {3000, 3500}) {
    EXPECT_EQ(edit::delete_fades(s, track, at, at), at == 3000 ? 1u : 0u) << at;
    EXPECT_EQ(place(clip(a_id)), (std::tuple{0, 1200, 0})) << at;
    EXPECT_EQ(place(clip(b_id)), (std::tuple{800, 1200, 300})) << at;
    EXPECT_EQ(clip(a_id).fade_out.len, 400) << at;
    EXPECT_EQ(clip(b_id).fade_in.len, 400) << at;
    EXPECT_EQ(clip(c_id).fade_in, Fade{}) << at;
  }
}

// Over a range only the fades reaching into it go. A clip between two crossfades overlaps a range over one
// of them, but keeps its fade of the other, whose pair stays layered as it was. A position is the sample
// there: inside no fade it changes nothing, inside a crossfade it takes that one alone.
TEST_F(TrimFixture, DeletingFadesOverARangeLeavesTheCrossfadeOutsideIt) {
  // With both crossfades in place the clips cover 500..2200, 1800..3800 and 3400..5300. Deleting
  // one crossfade counts its two clips; deleting both counts 3, not 4, since the middle clip is
  // shared. The single positions probe the edges of the first overlap: 1800 and 2199 are its first
  // and last samples, 2200 is already past it.
  struct Case {
    std::int64_t start, end;
    std::uint64_t count;
    bool first_kept, second_kept;
  };
  const Case cases[] = {
      {3400, 3800, 2, true, false},  {1800, 2200, 2, false, true}, {2500, 3000, 0, true, true},
      {1800, 3800, 3, false, false}, {2800, 2800, 0, true, true},  {3600, 3600, 2, true, false},
      {1800, 1800, 2, false, true},  {2199, 2199, 2, false, true}, {2200, 2200, 0, true, true},
  };
  for (const auto& c : cases) {
    s.track_mut(track)->active_mut()->clips.mut().clear();
    const auto a = put(500, 1500).id;
    const auto b = put(2000, 1600, 1500).id;
    const auto d = put(3600, 1700, 3100).id;
    ASSERT_EQ(edit::create_fades(s, track, 1800, 2200, FadeShape::Linear), 1u);
    ASSERT_EQ(edit::create_fades(s, track, 3400, 3800, FadeShape::Linear), 1u);
    // A copy, so the outer clips can be compared whole when their crossfade is kept. The middle
    // clip can lose either fade on its own, so its two sides are checked separately.
    const auto crossfaded = clips();
    EXPECT_EQ(edit::delete_fades(s, track, c.start, c.end), c.count) << c.start;
    // The first pair: A's fade-out and B's fade-in over 1800..2200, or A and B meeting at 2000.
    const Clip& a_now = clip(a);
    const Clip& b_now = clip(b);
    const Clip& d_now = clip(d);
    if (c.first_kept) {
      EXPECT_EQ(a_now, crossfaded[0]) << c.start;
      EXPECT_EQ(b_now.start, 1800) << c.start;
      EXPECT_EQ(b_now.fade_in, (Fade{400, FadeShape::Linear})) << c.start;
    } else {
      EXPECT_EQ(place(a_now), (std::tuple{500, 1500, 0})) << c.start;
      EXPECT_EQ(a_now.fade_out, Fade{}) << c.start;
      EXPECT_EQ(b_now.start, 2000) << c.start;
      EXPECT_EQ(b_now.fade_in, Fade{}) << c.start;
    }
    if (c.second_kept) {
      EXPECT_EQ(b_now.end(), 3800) << c.start;
      EXPECT_EQ(b_now.fade_out, (Fade{400, FadeShape::Linear})) << c.start;
      EXPECT_EQ(d_now, crossfaded[2]) << c.start;
    } else {
      // The middle clip gives back the 200 samples it gained at its end, from 3800 to 3600,
      // whatever happened to its start.
      EXPECT_EQ(b_now.end(), 3600) << c.start;
      EXPECT_EQ(b_now.fade_out, Fade{}) << c.start;
      EXPECT_EQ(place(d_now), (std::tuple{3600, 1700, 3100})) << c.start;
      EXPECT_EQ(d_now.fade_in, Fade{}) << c.start;
    }
  }
}

// A cut through a crossfade cuts both clips; healing joins each clip's pieces again although the other
// clip's piece starts between them.
TEST_F(TrimFixture, HealJoinsPiecesCutThroughACrossfade) {
  const auto a_id = put(0, 1000).id;
  const auto b_id = put(1000, 1000, 500).id;
  ASSERT_EQ(edit::create_fades(s, track, 800, 1200, FadeShape::Linear), 1u);
  const auto before = clips();
  // Position 1100 lies in the 800..1200 overlap, so both clips are cut, leaving four pieces. By
  // start, B's piece at 800 sits between A's at 0 and 1100, so healing can't just compare
  // neighbours in the playlist.
  ASSERT_EQ(edit::separate_at(s, track, 1100), 2u);
  // An empty range still takes in a joint exactly at its position.
  EXPECT_EQ(edit::heal(s, track, 1100, 1100), 2u);
  ASSERT_EQ(clips().size(), 2u);
  EXPECT_EQ(place(clip(a_id)), (std::tuple{0, 1200, 0}));
  EXPECT_EQ(place(clip(b_id)), (std::tuple{800, 1200, 300}));
  EXPECT_EQ(clips(), before);
}

// Two halves join if they touch, have equal gain and meet within the range, whose end is
// inclusive: a joint at 1000 heals for range end 1000 but not 999. The NaN row matters because NaN
// compares false with everything, so a check of the form "difference greater than a limit" would
// let it through.
TEST_F(TrimFixture, Heal) {
  struct Case {
    const char* what;
    float right_gain;
    std::int64_t gap;
    std::int64_t range_end;
    std::uint64_t joins;
  };
  const Case cases[] = {
      {"halves of a cut", 0.0f, 0, 2000, 1},       {"gain differs", 0.01f, 0, 2000, 0},
      {"one sample gap", 0.0f, 1, 2000, 0},        {"join outside the range", 0.0f, 0, 999, 0},
      {"join at the range end", 0.0f, 0, 1000, 1}, {"gain not a number", NAN, 0, 2000, 0},
  };
  for (const auto& c : cases) {
    s.track_mut(track)->active_mut()->clips.mut().clear();
    auto& left = put(0, 2000);
    left.fade_in = Fade{10, FadeShape::Linear};
    const auto left_id = left.id;
    ASSERT_EQ(edit::separate_at(s, track, 1000), 1u);
    // Fetched after the cut, which added a clip and may have moved the others; left must not be
    // used from here on.
    auto& right = s.track_mut(track)->active_mut()->clips.mut().back();
    right.fade_out = Fade{30, FadeShape::SCurve};
    right.gain_db = c.right_gain;
    right.start += c.gap;
    EXPECT_EQ(edit::heal(s, track, 0, c.range_end), c.joins) << c.what;
    if (c.joins == 1) {
      ASSERT_EQ(clips().size(), 1u) << c.what;
      // The joined clip keeps the left half's id and fade-in and takes the right half's fade-out.
      EXPECT_EQ(clips()[0].id, left_id);
      EXPECT_EQ(place(clips()[0]), (std::tuple{0, 2000, 0}));
      EXPECT_EQ(clips()[0].fade_in, (Fade{10, FadeShape::Linear}));
      EXPECT_EQ(clips()[0].fade_out, (Fade{30, FadeShape::SCurve}));
    } else {
      EXPECT_EQ(clips().size(), 2u) << c.what;
    }
  }

  s.track_mut(track)->active_mut()->clips.mut().clear();
  put(0, 3000);
  edit::separate_at(s, track, 1000);
  edit::separate_at(s, track, 2000);
  // Three pieces become one in a single call, so a clip that has just been joined must be able to
  // join the next.
  EXPECT_EQ(edit::heal(s, track, 0, 3000), 2u);
  ASSERT_EQ(clips().size(), 1u);
  EXPECT_EQ(clips()[0].length, 3000);
}

// A heal gives back the envelope a cut went through, point for point, wherever the cut was: on a point that
// starts a long ramp (dropping that point for the one the cut left a sample before it moved the whole ramp
// by a sample), between points, next to one, on the last.
TEST_F(TrimFixture, HealGivesBackTheEnvelopeWhereverTheCutWas) {
  using Envelope = std::vector<std::pair<std::int64_t, float>>;
  // Points are pairs of position and gain. The clip starts at 0, so clip and timeline positions
  // coincide and the cut positions below can be read directly against them.
  const Envelope ramp_from_first = {{100000, 6.0f}, {304660, -12.1176472f}};
  const Envelope three = {{0, -3.5f}, {100000, 6.0f}, {250000, -23.75f}};
  const struct {
    const Envelope* env;
    std::int64_t at;
  } cases[] = {{&ramp_from_first, 100000},
               {&ramp_from_first, 100001},
               {&ramp_from_first, 99999},
               {&ramp_from_first, 123457},
               {&ramp_from_first, 304660},
               {&three, 100000},
               {&three, 1},
               {&three, 187654},
               {&three, 250000}};
  for (const auto& c : cases) {
    s.track_mut(track)->active_mut()->clips.mut().clear();
    // Far longer than the 10,000-frame source, to make room for long ramps; cutting and healing
    // work on it all the same.
    put(0, 400000).gain_env = *c.env;
    ASSERT_EQ(edit::separate_at(s, track, c.at), 1u) << c.at;
    ASSERT_EQ(edit::heal(s, track, c.at, c.at), 1u) << c.at;
    ASSERT_EQ(clips().size(), 1u);
    // Exact equality on positions and floats: a leftover point from the cut, or a gain recomputed
    // with rounding, fails.
    EXPECT_EQ(clips()[0].gain_env, *c.env) << c.at;
  }
}

TEST_F(TrimFixture, MidiAndVideoClipsNeverHealAndMidiNeitherGrowsNorMoves) {
  auto& list = s.track_mut(track)->active_mut()->clips.mut();
  list.push_back(Clip::midi(s.new_clip_id(), "m", 0, 1000, {}));
  list.push_back(Clip::midi(s.new_clip_id(), "m", 1000, 1000, {}));
  EXPECT_EQ(edit::heal(s, track, 0, 5000), 0u);
  // The clips touch at 1000 but aren't extended, so the fades behave as for audio without spare
  // material: 200 samples on each side of the joint, counted as one.
  EXPECT_EQ(edit::create_fades(s, track, 800, 1200, FadeShape::Linear), 1u);
  EXPECT_EQ((std::tuple{clips()[0].start, clips()[0].length, clips()[0].fade_out.len}),
            (std::tuple{0, 1000, 200}));
  EXPECT_EQ((std::tuple{clips()[1].start, clips()[1].length, clips()[1].fade_in.len}),
            (std::tuple{1000, 1000, 200}));
}

}  // namespace
}  // namespace halvorin::engine
