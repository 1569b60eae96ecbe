// Clips: constructors, gain and fades, trims, fade shape ids, and their JSON forms from a value and
// straight from text.

#include <halvorin/model/clip.hpp>

#include "json_helpers.hpp"

#include <halvorin/test_support/fade_read_cases.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

using namespace halvorin;
using namespace halvorin::model;
using namespace halvorin::model::clip;
using halvorin::model::testing::read_ok;
using halvorin::model::testing::text_error;
using halvorin::model::testing::value_error;

namespace {

// A clip at timeline position 0 reading its source from 0, so timeline position, clip offset and
// source frame coincide as long as the stretch is 1.
Clip plain(std::int64_t length = 1000) {
  return Clip::audio(ClipId{1}, "c", SourceId{2}, 0, 0, length);
}

// Holds just the five fields that a clip must have. The text is also spliced into a larger array
// further down, so it has to remain one complete object.
constexpr const char* kMinimal = R"({"id": 4, "name": "n", "start": 10, "length": 20,
                                     "content": {"Audio": {"source": 3, "offset": 100}}})";

}  // namespace

TEST(ClipMake, LengthAtLeastOneAndDefaults) {
  // A length below one is raised to one and not refused, so a clip made this way covers at least
  // one sample.
  for (std::int64_t len : {0, -5, 1}) EXPECT_EQ(plain(len).length, 1) << len;
  EXPECT_EQ(plain(2).length, 2);
  // The source offset comes before the timeline start in the argument list. Both are plain
  // integers, so swapping them would compile; the distinct numbers 48000 and -100 reveal a mix-up.
  const Clip v = Clip::video(ClipId{5}, "v", SourceId{9}, 48000, -100, 10);
  EXPECT_EQ(v.start, -100);
  EXPECT_EQ(v.content.video()->offset, 48000);
  const Clip m = Clip::midi(ClipId{0}, "Audio as MIDI", 0, 10, midi::Sequence{{midi::Note{}}, {}});
  for (const Clip* c : {&v, &m}) {
    EXPECT_EQ(c->gain_db, 0.0f);
    EXPECT_TRUE(c->gain_env.empty());
    EXPECT_EQ(c->fade_in, (Fade{0, FadeShape::EqualPower}));
    EXPECT_EQ(c->fade_out, (Fade{0, FadeShape::EqualPower}));
    EXPECT_FALSE(c->muted || c->edit_locked || c->time_locked);
    EXPECT_EQ(c->rating, 0);
    EXPECT_EQ(c->sync_point, 0);
    EXPECT_FALSE(c->color || c->group);
    EXPECT_EQ(c->stretch, 1.0);
  }
  // A copy is independent: changing its notes leaves the original's alone.
  Clip copy = m;
  // Writing goes through mut() while reading uses the arrow, so the change must reach the copy's
  // sequence alone.
  copy.content.midi()->sequence.mut().notes.clear();
  EXPECT_EQ(m.content.midi()->sequence->notes.size(), 1u);
  EXPECT_EQ(copy.id, m.id);
}

TEST(ClipGain, LevelsCapAndSilence) {
  Clip c = plain();
  // The offsets include one before the clip and one past its end: without fades or an envelope the
  // gain is still 1 there, so callers must apply the clip's bounds themselves.
  for (std::int64_t off : {-10, 0, 500, 2000}) EXPECT_EQ(c.gain_at(off), 1.0f) << off;
  c.gain_db = 60.0f;
  // The level is capped at 48 dB, about 251.19 as a factor. The exact comparison relies on the
  // same float arithmetic on both sides; the next line checks the size itself.
  EXPECT_EQ(c.gain_at(0), std::pow(10.0f, 48.0f / 20.0f));
  EXPECT_NEAR(c.gain_at(0), 251.19f, 0.01f);
  // At -144 dB the plain formula would give about 6e-8, but this level counts as silence and
  // yields exactly 0. A tenth of a decibel higher is still audible to the code, and NaN is treated
  // as silence.
  c.gain_db = -144.0f;
  EXPECT_EQ(c.gain_at(0), 0.0f);
  c.gain_db = -143.9f;
  EXPECT_GT(c.gain_at(0), 0.0f);
  c.gain_db = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(c.gain_at(0), 0.0f);
}

TEST(ClipGain, Envelope) {
  Clip c = plain();
  // Levels between points are interpolated in decibels: halfway from 0 to -20 is -10 dB, a factor
  // of 0.31623. Interpolating the factors would give 0.55. Outside the points the nearest level
  // holds.
  c.gain_env = {{0, 0.0f}, {100, -20.0f}};
  EXPECT_NEAR(c.gain_at(50), 0.31623f, 1e-5f);
  EXPECT_NEAR(c.gain_at(200), 0.1f, 1e-6f);
  EXPECT_EQ(c.gain_at(-5), 1.0f);
  // Two points at one offset make a step. The first of them still applies at offset 100, and the
  // second takes over from 101, so their order in the list matters.
  c.gain_env = {{100, -6.0f}, {100, 0.0f}};
  EXPECT_NEAR(c.gain_at(100), 0.50119f, 1e-5f);
  EXPECT_EQ(c.gain_at(101), 1.0f);
}

TEST(ClipGain, FadeShapes) {
  struct Case {
    FadeShape shape;
    float at_half;
  };
  // The expected values are each curve at its midpoint. Equal power gives the sine of 45 degrees,
  // the exponential shape 0.5 cubed, and the logarithmic one 1 minus 0.5 cubed.
  const Case cases[] = {{FadeShape::Linear, 0.5f},
                        {FadeShape::EqualPower, 0.70710677f},
                        {FadeShape::SCurve, 0.5f},
                        {FadeShape::Exponential, 0.125f},
                        {FadeShape::Logarithmic, 0.875f}};
  for (const auto& k : cases) {
    Clip in = plain();
    // A fade-in of 100 is silent at offset 0 and reaches full gain at offset 100, not at 99.
    in.fade_in = {100, k.shape};
    EXPECT_EQ(in.gain_at(0), 0.0f) << label(k.shape);
    EXPECT_NEAR(in.gain_at(50), k.at_half, 1e-6f) << label(k.shape);
    EXPECT_EQ(in.gain_at(100), 1.0f) << label(k.shape);

    Clip out = plain();
    // The fade-out covers 900 to 1000. At 999 one sample of 100 remains, so the curve is taken at
    // 0.01, and from the end onwards the gain is 0.
    out.fade_out = {100, k.shape};
    EXPECT_EQ(out.gain_at(900), 1.0f) << label(k.shape);
    EXPECT_EQ(out.gain_at(999), curve(k.shape, 0.01f)) << label(k.shape);
    EXPECT_EQ(out.gain_at(1000), 0.0f) << label(k.shape);
    EXPECT_EQ(out.gain_at(1500), 0.0f) << label(k.shape);
  }
  Clip both = plain();
  // The fades add up to more than the clip's length and so overlap. At 500 each stands at 500/800,
  // or 0.625, and the two gains are multiplied.
  both.fade_in = {800, FadeShape::Linear};
  both.fade_out = {800, FadeShape::Linear};
  EXPECT_NEAR(both.gain_at(500), 0.625f * 0.625f, 1e-6f);
}

// The renderer reads the gain a run of offsets at a time and multiplies plainly where it is told the gain
// holds still. Over random envelopes (out of order, repeated offsets, steps, levels past the cap and
// silence) and fades, the run gives gain_at's bits at every offset, and no range said to hold still has
// two different gains in it.
TEST(ClipGain, RunsAndStillRangesAgreeWithGainAt) {
  // The fixed seed makes the same rounds come up on each run with a given standard library, so a
  // round number in a failure message can be reproduced.
  std::mt19937 g(5);
  auto in = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(g); };
  for (int round = 0; round < 300; ++round) {
    Clip c = Clip::audio(ClipId{1}, "c", SourceId{1}, 0, 0, in(1, 400));
    // Each seventh round sets 60 dB, so that the cap takes part in the comparison.
    c.gain_db = round % 7 == 0 ? 60.0f : static_cast<float>(in(-20, 6));
    const int points = in(0, 8);
    for (int k = 0; k < points; ++k) {
      // Each third point gets the same level, which makes level stretches likely once the points
      // are sorted. Without them gain_constant_over would seldom have a reason to say yes.
      const float db = k % 3 == 0 ? -3.0f : static_cast<float>(in(-160, 50)) / 2.0f;
      // Offsets run from -20 to 420 while the clip is at most 400 long, so points also fall before
      // its start and past its end.
      c.gain_env.emplace_back(in(-20, 420), db);
    }
    // Odd rounds keep the points in the order drawn, so gains_from and gain_at have to agree on
    // unsorted envelopes as well.
    if (round % 2 == 0) std::sort(c.gain_env.begin(), c.gain_env.end());
    // The cast covers shape numbers 0 to 4, the five shapes used in these tests. A further shape
    // would need the upper bound raised here and below.
    if (in(0, 2) == 0) c.fade_in = {in(1, 100), static_cast<FadeShape>(in(0, 4))};
    if (in(0, 2) == 0) c.fade_out = {in(1, 100), static_cast<FadeShape>(in(0, 4))};
    // The run may begin before the clip and reach beyond its end, so both edges are crossed inside
    // a single run in some rounds.
    const int first = in(-30, 420);
    std::vector<float> run(static_cast<std::size_t>(in(1, 120)));
    c.gains_from(first, run);
    // Comparing bit patterns is stricter than comparing floats: it tells -0 from +0, and it can
    // match a NaN with itself.
    for (std::size_t j = 0; j < run.size(); ++j)
      ASSERT_EQ(std::bit_cast<std::uint32_t>(run[j]),
                std::bit_cast<std::uint32_t>(c.gain_at(first + static_cast<int>(j))))
          << "round " << round << " offset " << first + static_cast<int>(j);
    const int last = first + in(0, 60);
    // Just a yes is checked. Saying no to a range that is in fact still costs speed but not
    // correctness, so the fixed cases after the loop pin down where a yes is expected.
    if (!c.gain_constant_over(first, last)) continue;
    for (int x = first; x <= last; ++x)
      ASSERT_EQ(std::bit_cast<std::uint32_t>(c.gain_at(x)), std::bit_cast<std::uint32_t>(c.gain_at(first)))
          << "round " << round << " said to hold still over " << first << ".." << last;
  }
  Clip flat = Clip::audio(ClipId{1}, "c", SourceId{1}, 0, 0, 1000);
  // The level holds at -6 dB up to 200 and jumps to 0 dB at 201. Both ends of a queried range
  // count, so 0..200 is still and 150..201 is not.
  flat.gain_env = {{100, -6.0f}, {200, -6.0f}, {201, 0.0f}};
  EXPECT_TRUE(flat.gain_constant_over(0, 200)) << "before the first point and along a level stretch";
  EXPECT_FALSE(flat.gain_constant_over(150, 201)) << "over the step";
  EXPECT_TRUE(flat.gain_constant_over(202, 999)) << "past the last point";
}

TEST(ClipTrim, EndAndStart) {
  Clip c = Clip::audio(ClipId{1}, "c", SourceId{2}, 40, 1000, 500);
  c.fade_in = {400, FadeShape::Linear};
  // The new end lies before the start at 1000, so the length stops at one sample. The fade-in of
  // 400 is shortened with it, as a fade may not outlast the clip.
  c.trim_end_to(900);
  EXPECT_EQ(c.length, 1);
  EXPECT_EQ(c.fade_in.len, 1);

  c = Clip::audio(ClipId{1}, "c", SourceId{2}, 40, 1000, 500);
  // The clip ends at 1500, so the start goes no further than 1499: the end stays where it was and
  // one sample remains.
  c.trim_start_to(5000);
  EXPECT_EQ(c.start, 1499);
  EXPECT_EQ(c.length, 1);

  c = Clip::audio(ClipId{1}, "c", SourceId{2}, 40, 1000, 500);
  c.gain_env = {{0, -3.0f}, {250, -6.0f}};
  // Moving the start back by 100 lengthens the clip. The source offset goes from 40 to -60, and
  // the envelope points move up by 100, so they stay at the same places on the timeline.
  c.trim_start_to(900);
  EXPECT_EQ(c.start, 900);
  EXPECT_EQ(c.length, 600);
  EXPECT_EQ(c.content.audio()->offset, -60);
  EXPECT_EQ(c.gain_env, (std::vector<std::pair<std::int64_t, float>>{{100, -3.0f}, {350, -6.0f}}));

  c = Clip::audio(ClipId{1}, "c", SourceId{2}, 0, 1000, 500);
  c.gain_env = {{50, -3.0f}, {100, -6.0f}};
  c.fade_out = {450, FadeShape::Linear};
  // The cut falls on the second point: the earlier one is dropped and the later one becomes offset
  // 0. The fade-out of 450 no longer fits in the 400 samples left and is shortened.
  c.trim_start_to(1100);
  EXPECT_EQ(c.gain_env, (std::vector<std::pair<std::int64_t, float>>{{0, -6.0f}}));
  EXPECT_EQ(c.content.audio()->offset, 100);
  EXPECT_EQ(c.fade_out.len, 400);

  // A MIDI clip has no source offset to move, so its start and length are what is checked: 200
  // samples go from the front of 500.
  Clip m = Clip::midi(ClipId{1}, "m", 1000, 500, {});
  m.trim_start_to(1200);
  EXPECT_EQ(m.start, 1200);
  EXPECT_EQ(m.length, 300);
}

// The renderer reads the source at offset + position / stretch: a start moved by d timeline samples moves
// the offset by d / stretch source frames, to the nearest frame, halves away from zero.
TEST(ClipTrim, StartMovesTheSourceByTheStretchedDistance) {
  struct Case {
    double stretch;
    std::int64_t to;  // new start; the clip starts at 1000 with offset 500
    std::int64_t offset;
  };
  // At stretch 2 a move of 96000 samples is 48000 frames. Moves of 3 and -3 give 1.5 and -1.5,
  // which round to 2 and -2 and so to 502 and 498. A stretch of 0 or below counts as 1.
  for (const Case k :
       {Case{2.0, 97000, 48500}, Case{0.5, 1100, 700}, Case{1.5, 2000, 1167}, Case{2.0, 1003, 502},
        Case{2.0, 997, 498}, Case{1.0, 1003, 503}, Case{0.0, 1003, 503}, Case{-1.0, 1100, 600}}) {
    // Audio and video keep their offset in separate content types, so each case runs once for
    // either.
    for (bool video : {false, true}) {
      Clip c = video ? Clip::video(ClipId{1}, "v", SourceId{2}, 500, 1000, 192000)
                     : Clip::audio(ClipId{1}, "c", SourceId{2}, 500, 1000, 192000);
      c.stretch = k.stretch;
      c.trim_start_to(k.to);
      const auto offset = video ? c.content.video()->offset : c.content.audio()->offset;
      EXPECT_EQ(offset, k.offset) << "stretch " << k.stretch << " to " << k.to << (video ? " video" : "");
    }
  }
}

// A stretched clip trimmed a sample at a time keeps where its source is laid out: the offset shows the
// nearest frame, and trimmed back the clip is what it was.
TEST(ClipTrim, StretchedStartKeepsTheLayout) {
  // The ratio 110/120 makes most single-sample moves a fraction that is not a simple half, while
  // 1.0 is the case in which no remainder has to be remembered.
  for (const double stretch : {2.0, 0.5, 110.0 / 120.0, 1.0}) {
    const Clip whole = [&] {
      Clip c = Clip::audio(ClipId{1}, "c", SourceId{2}, 500, 1000, 192000);
      c.stretch = stretch;
      return c;
    }();
    Clip c = whole;
    // Rounding at each step would drift: at stretch 2 each move is half a frame, and 200 moves
    // rounded up one by one would shift the source by 200 frames instead of 100.
    for (std::int64_t at = 1001; at <= 1200; ++at) c.trim_start_to(at);
    EXPECT_EQ(c.layout(), whole.layout()) << stretch;
    // stretch_lead counts the timeline samples trimmed off the front, so the offset can be worked
    // out from the total. At stretch 1 samples and frames match and it stays 0.
    EXPECT_EQ(c.stretch_lead, stretch == 1.0 ? 0 : 200) << stretch;
    EXPECT_EQ(c.content.audio()->offset, 500 + source_frames(200, stretch)) << stretch;
    // Going back to the first start must restore the whole clip, including a lead of 0, and not
    // merely its offset.
    c.trim_start_to(1000);
    EXPECT_EQ(c, whole) << stretch;
    c.trim_start_to(1333);
    // Setting the stretch clears the lead even when the value is the one already in force, so the
    // source is laid out afresh from the current start.
    c.set_stretch(stretch);
    EXPECT_EQ(c.stretch_lead, 0);
  }
}

// A part of a fade plays the levels of the same place of the whole curve.
TEST(ClipGain, PartOfAFadeFollowsTheWholeCurve) {
  Clip whole = Clip::audio(ClipId{1}, "c", SourceId{2}, 0, 0, 1000);
  whole.fade_in = {600, FadeShape::Exponential};
  whole.fade_out = {700, FadeShape::SCurve};
  Clip middle = Clip::audio(ClipId{1}, "c", SourceId{2}, 200, 200, 500);  // whole's 200..700
  // The third and fourth numbers are the length of the whole fade and the part of it that lies
  // outside this clip. The cut is 200 into a fade of 600, which leaves 400.
  middle.fade_in = {400, FadeShape::Exponential, 600, 200};
  // The whole fade-out runs from 300 to 1000. This clip ends at 700, so it holds 400 samples of
  // the fade, and the remaining 300 lie past its end.
  middle.fade_out = {400, FadeShape::SCurve, 700, 300};
  for (std::int64_t y = 0; y < middle.length; ++y) ASSERT_EQ(middle.gain_at(y), whole.gain_at(200 + y)) << y;
}

TEST(ClipJson, LaterKeysAreWrittenOnlyWhenSet) {
  Clip c = Clip::audio(ClipId{1}, "c", SourceId{2}, 5, 100, 200);
  // A clip that uses neither a partial fade nor a lead must not mention these keys at all; writing
  // them with zeros would fail here.
  EXPECT_EQ(json::to_text(c).find("curve"), std::string::npos);
  EXPECT_EQ(json::to_text(c).find("stretch_lead"), std::string::npos);
  c.stretch = 2.0;
  c.stretch_lead = 7;
  c.fade_in = {50, FadeShape::Linear, 80, 30};
  // The part left out is 0, but the whole length of 40 differs from the 20 played, so the fade
  // still needs its extra data to survive the round trip.
  c.fade_out = {20, FadeShape::Logarithmic, 40, 0};
  const std::string text = json::to_text(c);
  EXPECT_NE(text.find("\"stretch_lead\": 7"), std::string::npos) << text;
  EXPECT_EQ(read_ok<Clip>(text), c);
  // The same clip also goes through the lane reader, a separate path from the one above, so both
  // have to know the later keys.
  auto lanes = read_clip_lanes(json::to_text(ClipLanes{{c}}));
  ASSERT_TRUE(lanes);
  EXPECT_EQ(lanes->front().front(), c);
}

// A start moved into an envelope keeps the level the envelope had there, at every sample after it.
TEST(ClipTrim, StartKeepsTheEnvelopeLevel) {
  Clip whole = Clip::audio(ClipId{1}, "c", SourceId{2}, 0, 0, 10000);
  whole.gain_env = {{0, -12.0f}, {10000, 0.0f}};
  // The cuts include the first and last sample that can be cut to. At 9999 one sample is left, and
  // the three offsets below all become 0.
  for (const std::int64_t at : {1, 2500, 5000, 9999}) {
    Clip right = whole;
    right.trim_start_to(at);
    for (const std::int64_t off : {std::int64_t{0}, (10000 - at) / 2, 10000 - at - 1})
      EXPECT_NEAR(right.gain_at(off), whole.gain_at(at + off), 1e-6f)
          << "cut at " << at << ", offset " << off;
  }
  // Makes sure the comparison is not between two flat envelopes: halfway from -12 to 0 dB the
  // level must be -6 dB.
  EXPECT_NEAR(20.0f * std::log10(whole.gain_at(5000)), -6.0f, 1e-4f);
}

// After a cut the levels from the new start to the next point are those the envelope played there, up to
// the rounding of the one level the cut stores as its new first point: every offset, on segments long and
// short, steep and flat, whatever the distance from the points.
TEST(ClipTrim, ACutIntoAnEnvelopeKeepsItsLevels) {
  using Env = std::vector<std::pair<std::int64_t, float>>;
  // The rows cover one long slope, a near-vertical step between neighbouring offsets, and a steep
  // drop followed by a long rise. Cuts fall on points, right after them and far from them.
  const struct {
    Env env;
    std::vector<std::int64_t> cuts;
  } cases[] = {
      {{{0, -24.0f}, {16'000'000, 6.0f}}, {1, 682'161, 9'999'999}},
      {{{3'504, -17.3f}, {900'000, 5.9f}, {900'001, -24.0f}, {12'000'000, -0.1f}}, {3'505, 685'665, 900'001}},
      {{{100, 0.7f}, {101, -23.9f}, {5'000, 1.3f}}, {100, 101, 2'345}},
  };
  for (const auto& k : cases) {
    Clip whole = Clip::audio(ClipId{1}, "c", SourceId{2}, 0, 0, 16'000'000);
    whole.gain_env = k.env;
    for (const std::int64_t at : k.cuts) {
      Clip right = whole;
      right.trim_start_to(at);
      // This is the level at the cut, rounded to a float. Levels after it are interpolated from
      // this number, so its rounding limits how closely they can match.
      const float stored = right.gain_env.front().second;
      for (std::int64_t off = 0; off < 20'000; ++off) {
        const float before = envelope_at(whole.gain_env, at + off);
        const float after = envelope_at(right.gain_env, off);
        const float big = std::max({std::fabs(before), std::fabs(after), std::fabs(stored)});
        // The allowance is one float step at the largest of the three magnitudes. Near 24 that is
        // about 0.0000019, so an error that grows with distance from the cut soon exceeds it.
        ASSERT_LE(std::fabs(after - before), std::nextafter(big, INFINITY) - big)
            << "cut at " << at << ", offset " << off << ": " << before << " became " << after;
      }
    }
  }
}

// Case, spaces, underscores and hyphens do not matter when a shape is looked up, but the name has
// to be complete: log is not taken for Logarithmic.
TEST(ClipFadeShape, FromId) {
  for (const char* text : {"Equal Power", "equalpower", "EQUAL_POWER", "Equal-Power", "equal power"})
    EXPECT_EQ(fade_shape_from_id(text), FadeShape::EqualPower) << text;
  EXPECT_EQ(fade_shape_from_id("s_curve"), FadeShape::SCurve);
  EXPECT_EQ(fade_shape_from_id("SCURVE"), FadeShape::SCurve);
  EXPECT_EQ(fade_shape_from_id("linear"), FadeShape::Linear);
  for (const char* bad : {"", "sine", "log"}) EXPECT_FALSE(fade_shape_from_id(bad)) << bad;
}

TEST(ClipJson, ReadsWithDefaultsFromObjectAndArray) {
  const Clip c = read_ok<Clip>(kMinimal);
  // Comparing with a clip made in code ties the reader's defaults to those of the constructors;
  // changing one side alone fails here.
  Clip want = Clip::audio(ClipId{4}, "n", SourceId{3}, 100, 10, 20);
  EXPECT_EQ(c, want);
  EXPECT_EQ(read_ok<Clip>(R"([4, "n", 10, 20, {"Audio": {"source": 3, "offset": 100}}])"), want);
  // Null for group and color means unset, and the unknown key other is skipped together with its
  // array. The numeric fields do not accept null, as the error table shows.
  const Clip g = read_ok<Clip>(
      R"({"id": 4, "name": "n", "start": 10, "length": 20, "group": null, "color": null, "other": [1],
          "content": {"Video": {"source": 3, "offset": 100}}, "gain_db": 3})");
  EXPECT_FALSE(g.group);
  EXPECT_EQ(g.gain_db, 3.0f);
  EXPECT_TRUE(g.content.video());
}

TEST(ClipJson, ReadingErrorsFromAValue) {
  // Type errors surface while fields are visited, before missing ones are looked for, which is why
  // the case with rating 300 reports the number and not the absent content. An array under Audio
  // is refused here although the lane reader accepts it.
  const struct {
    const char* json;
    const char* message;
  } cases[] = {
      {R"({"id": 1, "start": 0, "length": 1})", "missing field `name`"},
      {R"({"id": 1, "name": "a", "start": 0, "length": 1})", "missing field `content`"},
      {R"({"id": 1, "name": 5, "start": 0, "length": 1, "content": "Audio"})",
       "invalid type: unit variant, expected struct variant"},
      {R"({"id": 1, "name": "a", "start": 0, "length": 1, "content": {"Audio": [3, 100]}})",
       "invalid type: sequence, expected struct variant"},
      {R"({"id": 1, "name": "a", "start": 0, "length": 1, "content": {"Audio": {}, "Midi": {}}})",
       "invalid value: map, expected map with a single key"},
      {R"({"id": 1, "name": "a", "start": 0, "length": 1, "content": {}})",
       "invalid value: map, expected map with a single key"},
      {R"({"id": 1, "name": "a", "start": 0, "length": 1, "content": {"Sound": {}}})",
       "unknown variant `Sound`, expected one of `Audio`, `Midi`, `Video`"},
      {R"({"id": 1, "name": "a", "start": 0, "length": 1, "content": {"Audio": {"source": 3}}})",
       "missing field `offset`"},
      {R"({"id": 1, "name": "a", "start": 0, "length": 1, "content": {"Midi": {}}})",
       "missing field `sequence`"},
      {R"({"id": 1, "name": "a", "start": 0, "length": 1, "rating": 300})",
       "invalid value: integer `300`, expected u8"},
      {R"({"id": -1, "name": "a", "start": 0, "length": 1})", "invalid value: integer `-1`, expected u64"},
      {R"({"id": 1, "name": "a", "start": 0, "length": 1, "gain_db": null})",
       "invalid type: null, expected f32"},
      {R"({"id": 1, "name": "a", "start": 0, "length": 1, "stretch": null})",
       "invalid type: null, expected f64"},
      {R"({"id": 1, "name": "a", "start": 0, "length": 1, "color": [255, 0]})",
       "invalid length 2, expected an array of length 3"},
      {R"([1, "a", 0, 1])", "invalid length 4, expected struct Clip with 17 elements"},
      {R"([1, "a", 0, 1, {"Audio": {"source": 1, "offset": 0}}, 0, [], {"len": 0, "shape": "Linear"},
          {"len": 0, "shape": "Linear"}, false, false, false, 0, 0, null, 1.0, null, 7])",
       "invalid length 18, expected fewer elements in array"},
      {"5", "invalid type: integer `5`, expected struct Clip"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_error<Clip>(c.json), c.message) << c.json;
}

TEST(ClipJson, FadeReadingRules) {
  // The table is shared through the test support header, so a change to these rules or their
  // wording must be made there.
  for (const auto& c : test_support::kFadeReadCases) EXPECT_EQ(value_error<Fade>(c.text), c.error) << c.text;
  // From a value a repeated key is not an error and the last one counts, giving 20. The lane tests
  // below show a repeated key in text being refused.
  EXPECT_EQ(read_ok<Fade>(R"({"len": 10, "len": 20, "shape": "Linear"})").len, 20);
}

TEST(ClipJson, ErrorsFollowKeyOrder) {
  // From a value keys are visited in byte order, so "content" fails before "name".
  const char* both_bad = R"({"name": 5, "id": 1, "start": 0, "length": 1, "content": 7})";
  EXPECT_EQ(value_error<Clip>(both_bad), "invalid type: integer `7`, expected string or map");
  // From text they are visited as written.
  EXPECT_EQ(text_error<Clip>(both_bad), "invalid type: integer `5`, expected a string");
}

TEST(ClipLanesText, ReadsLanesWithPositions) {
  // A document without lanes and one with two empty lanes are different results, so empty lanes
  // must not be dropped.
  auto none = read_clip_lanes("[]");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto two = read_clip_lanes("[[], []]");
  ASSERT_TRUE(two);
  EXPECT_EQ(two->size(), 2u);

  // Mixes the object and array forms in one lane, and gives the second clip's content as an array
  // too. From text its two positions are source and then offset.
  auto lanes = read_clip_lanes(std::string("[[") + kMinimal + R"(, [5, "m", 0, 9, {"Audio": [3, 100]}]]])");
  ASSERT_TRUE(lanes) << lanes.error().text();
  ASSERT_EQ((*lanes)[0].size(), 2u);
  EXPECT_EQ((*lanes)[0][1].content.audio()->offset, 100);

  // These inputs go through the text reader, whose wording differs in places from that of the
  // value reader: a content of 5 is reported against a variant identifier instead of a string or
  // map.
  const struct {
    const char* json;
    const char* message;
  } cases[] = {
      {R"([[{"id": 1, "name": "a", "name": "b", "start": 0, "length": 1,
             "content": {"Audio": {"source": 1, "offset": 0}}}]])",
       "duplicate field `name`"},
      {R"([[[1, "a", 0, 1]]])", "invalid length 4, expected struct Clip with 17 elements"},
      {R"([[{"id": 1, "name": "a", "start": 0, "length": 1, "content": {"Audio": [1]}}]])",
       "invalid length 1, expected struct variant ClipContent::Audio with 2 elements"},
      {R"([[{"id": 1, "name": "a", "start": 0, "length": 1, "content": {"Midi": []}}]])",
       "invalid length 0, expected struct variant ClipContent::Midi with 1 element"},
      {R"([[{"id": 1, "name": "a", "start": 0, "length": 1, "content": "Audio"}]])",
       "invalid type: unit variant, expected struct variant"},
      {R"([[{"id": 1, "name": "a", "start": 0, "length": 1, "content": 5}]])",
       "invalid type: integer `5`, expected variant identifier"},
  };
  for (const auto& c : cases) {
    auto r = read_clip_lanes(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().message, c.message) << c.json;
    // The message alone carries no position; text() adds the line, so both are checked.
    EXPECT_NE(r.error().text().find(" at line "), std::string::npos) << r.error().text();
  }
}

TEST(ClipLanesText, WrittenClipsReadBack) {
  // The quotes in the name must be escaped on writing, or the text would end the string early and
  // fail to read.
  Clip a = Clip::audio(ClipId{1}, "a \"q\"", SourceId{2}, 5, 100, 200);
  a.gain_db = -3.5f;
  a.gain_env = {{0, -1.5f}, {50, 0.25f}};
  a.fade_in = {10, FadeShape::SCurve};
  a.color = Rgb{1, 2, 3};
  a.group = 77;
  a.stretch = 1.25;
  a.rating = 4;
  midi::Sequence seq;
  seq.notes.push_back(midi::Note{60, 100, 64, 0, 0, 480});
  const Clip m = Clip::midi(ClipId{3}, "m", 0, 960, seq);
  const Clip v = Clip::video(ClipId{4}, "v", SourceId{5}, 48000, 0, 10);
  // The lanes hold two clips and one clip, covering the three content kinds, so comparing the
  // whole structure also checks which lane each clip returns to.
  const ClipLanes lanes{{a, m}, {v}};
  const std::string text = json::to_text(lanes);
  auto back = read_clip_lanes(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, lanes);

  Clip bad = a;
  // JSON has no number for infinity, so it is written as null. A null stretch is refused on
  // reading, so writing succeeds while the result cannot be read back.
  bad.stretch = std::numeric_limits<double>::infinity();
  const std::string bad_text = json::to_text(ClipLanes{{bad}});
  EXPECT_NE(bad_text.find("\"stretch\": null"), std::string::npos);
  EXPECT_FALSE(read_clip_lanes(bad_text));
}
