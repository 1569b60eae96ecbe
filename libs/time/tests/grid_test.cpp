/*
 * Tests the grids that divide the timeline: step sizes, the line at or before a position,
 * snapping, the next line, line lists, labels and equality. Context supplies the sample rate,
 * tempo map and frame rate to the calls. Note grids follow the map and restart at bar lines, while
 * sample, frame and second grids count from sample 0. Some tests use rates and maps that shrink
 * steps to nothing or stretch them out of range, and check that lines still advance.
 */
#include <halvorin/time/grid.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace halvorin::time {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
using Lines = std::vector<std::int64_t>;

// Default map, 48 kHz, 24 fps unless a test says otherwise.
struct Context {
  TempoMap tempo;
  std::uint32_t rate = 48000;
  FrameRate fps = FrameRate::Fps24;

  std::int64_t step(const GridValue& g, std::int64_t p = 0) const {
    return g.step_samples(p, rate, tempo, fps);
  }
  std::int64_t line(const GridValue& g, std::int64_t p) const {
    return g.line_at_or_before(p, rate, tempo, fps);
  }
  std::int64_t snap(const GridValue& g, std::int64_t p) const { return g.snap(p, rate, tempo, fps); }
  std::int64_t next(const GridValue& g, std::int64_t p) const { return g.next_line(p, rate, tempo, fps); }
  // from is inclusive and to exclusive; max caps the number of lines.
  Lines lines(const GridValue& g, std::int64_t from, std::int64_t to, std::uint64_t max = 1000) const {
    return g.lines(from, to, max, rate, tempo, fps);
  }
};

TEST(GridValue, Steps) {
  struct Case {
    GridValue grid;
    std::int64_t step;
  };
  const double nan = std::nan("");
  // A dot makes a note 3/2 as long and a triplet 2/3, so both together cancel out. Seconds are
  // limited to an hour, 3600 * 48000 = 172800000, and NaN, zero and negatives give one sample.
  // Frame counts are held between 1 and 1000000, hence 2000000 gives 1000000 * 2000.
  const Case cases[] = {
      {GridValue::note(NoteValue::Bar), 96000},
      {GridValue::note(NoteValue::Half), 48000},
      {GridValue::note(NoteValue::Quarter), 24000},
      {GridValue::note(NoteValue::Eighth), 12000},
      {GridValue::note(NoteValue::Sixteenth), 6000},
      {GridValue::note(NoteValue::ThirtySecond), 3000},
      {GridValue::note(NoteValue::SixtyFourth), 1500},
      {GridValue::note(NoteValue::Quarter, true), 36000},
      {GridValue::note(NoteValue::Quarter, false, true), 16000},
      {GridValue::note(NoteValue::Quarter, true, true), 24000},
      {GridValue::note(NoteValue::SixtyFourth, false, true), 1000},
      {GridValue::note(NoteValue::Bar, false, true), 64000},
      {GridValue::seconds(0.5), 24000},
      {GridValue::seconds(0.0), 1},
      {GridValue::seconds(-3.0), 1},
      {GridValue::seconds(10000.0), 172800000},
      {GridValue::seconds(nan), 1},
      {GridValue::seconds(std::numeric_limits<double>::infinity()), 172800000},
      {GridValue::frames(0), 2000},
      {GridValue::frames(3), 6000},
      {GridValue::frames(2000000), 2000000000},
      {GridValue::frames(kMin), 2000},
      {GridValue::samples(0), 1},
      {GridValue::samples(-5), 1},
      {GridValue::samples(480), 480},
  };
  const Context c;
  for (const auto& k : cases) EXPECT_EQ(c.step(k.grid), k.step) << k.grid.label();

  Context ntsc;
  ntsc.fps = FrameRate::Fps29_97;
  // 48000 * 1001 / 30000 = 1601.6, rounded to 1602.
  EXPECT_EQ(ntsc.step(GridValue::frames(1)), 1602);
  // A zero sample rate still steps forward.
  Context silent;
  silent.rate = 0;
  EXPECT_EQ(silent.step(GridValue::note(NoteValue::Quarter)), 1);
}

TEST(GridValue, MusicalStepsFollowTheMap) {
  Context c;
  // Tick 3840 is sample 96000, so the 3/4 bars of 72000 samples begin there.
  c.tempo.meters = {{0, 4, 4}, {3840, 3, 4}};
  const auto bar = GridValue::note(NoteValue::Bar);
  EXPECT_EQ(c.step(bar, 0), 96000);
  EXPECT_EQ(c.step(bar, 100000), 72000);
  EXPECT_EQ(c.lines(bar, 0, 400000), (Lines{0, 96000, 168000, 240000, 312000, 384000}));
  // A tempo change inside the step lengthens it.
  Context slow;
  // Half the quarter runs at 25 samples a tick and half at 50.
  slow.tempo.tempos = {{0, 120.0}, {480, 60.0}};
  EXPECT_EQ(slow.step(GridValue::note(NoteValue::Quarter), 0), 12000 + 24000);
}

TEST(GridValue, QuarterGridLines) {
  const Context c;
  const auto q = GridValue::note(NoteValue::Quarter);
  EXPECT_EQ(c.line(q, 30000), 24000);
  EXPECT_EQ(c.line(q, 23999), 0);
  EXPECT_EQ(c.line(q, 24000), 24000);
  EXPECT_EQ(c.line(q, -1), -24000);
  EXPECT_EQ(c.snap(q, 12000), 0);  // halfway: the earlier line
  EXPECT_EQ(c.snap(q, 12001), 24000);
  // Sample -12001 is 12001 away from 0 but 11999 from -24000.
  EXPECT_EQ(c.snap(q, -12001), -24000);
  // The next line is strictly after the position, even when the position is itself a line.
  EXPECT_EQ(c.next(q, 0), 24000);
  EXPECT_EQ(c.next(q, 23999), 24000);
  EXPECT_EQ(c.lines(q, 10000, 100000), (Lines{24000, 48000, 72000, 96000}));
  EXPECT_EQ(c.lines(q, 0, 100000, 2), (Lines{0, 24000}));
  EXPECT_EQ(c.lines(q, -30000, 1), (Lines{-24000, 0}));
  EXPECT_EQ(c.lines(q, 100, 100), Lines{});
  EXPECT_EQ(c.lines(q, 0, 100000, 0), Lines{});
}

TEST(GridValue, NoteLinesRestartEachBar) {
  const Context c;
  // A fourth dotted quarter would start at 108000, but the bar ends at 96000 and the count
  // restarts there.
  EXPECT_EQ(c.lines(GridValue::note(NoteValue::Quarter, true), 0, 200000),
            (Lines{0, 36000, 72000, 96000, 132000, 168000, 192000}));
  Context seven;
  // A 7/8 bar is 7 * 480 = 3360 ticks, or 84000 samples, so the last quarter in it is cut to
  // 12000.
  seven.tempo.meters = {{0, 7, 8}};
  EXPECT_EQ(seven.lines(GridValue::note(NoteValue::Quarter), 0, 200000),
            (Lines{0, 24000, 48000, 72000, 84000, 108000, 132000, 156000, 168000, 192000}));
  EXPECT_EQ(seven.next(GridValue::note(NoteValue::Bar), 1), 84000);
  EXPECT_EQ(seven.line(GridValue::note(NoteValue::Bar), 83999), 0);
}

TEST(GridValue, FixedGrids) {
  const Context c;
  const auto g = GridValue::samples(1000);
  // Lines are floored, so a negative position goes to the line further from 0.
  EXPECT_EQ(c.line(g, -1), -1000);
  EXPECT_EQ(c.line(g, 1999), 1000);
  // Ties go to the earlier line here too.
  EXPECT_EQ(c.snap(g, 1500), 1000);
  EXPECT_EQ(c.snap(g, 1501), 2000);
  EXPECT_EQ(c.next(g, 1000), 2000);
  EXPECT_EQ(c.next(g, 999), 1000);
  EXPECT_EQ(c.lines(g, -1500, 1500), (Lines{-1000, 0, 1000}));
  EXPECT_EQ(c.lines(GridValue::frames(1), 0, 6001), (Lines{0, 2000, 4000, 6000}));
  EXPECT_EQ(c.lines(GridValue::seconds(0.5), 1, 50000), (Lines{24000, 48000}));
}

TEST(GridValue, WalksEndAtTheEdgesOfTheTimeline) {
  const Context c;
  for (const auto& g :
       {GridValue::samples(1000), GridValue::note(NoteValue::Bar), GridValue::seconds(3600.0)}) {
    SCOPED_TRACE(g.label());
    // No step in these grids exceeds an hour, 172800000 samples, so the line must lie within that
    // distance of the edge.
    EXPECT_LE(c.line(g, kMin), kMin + 172800000);
    EXPECT_GE(c.line(g, kMax), kMax - 172800000);
    // With no room after the edge, the position itself comes back.
    EXPECT_EQ(c.next(g, kMax), kMax);
    EXPECT_GE(c.snap(g, kMax), kMax - 172800000);
    EXPECT_LE(c.snap(g, kMin), kMin + 172800000);
    EXPECT_LE(c.lines(g, kMax - 1000, kMax).size(), 1u);
    EXPECT_LE(c.lines(g, kMin, kMin + 1000).size(), 2u);  // the clamped line at the edge, then a real one
  }
  // A hostile map from a file (zero tempo, unsorted meters) still gives lines that only go forward.
  Context wild;
  // Zero bpm makes a tick infinitely long. Assigning the lists directly goes past the checks in
  // set_tempo and set_meter.
  wild.tempo.tempos = {{0, 0.0}};
  wild.tempo.meters = {{5000, 3, 4}, {0, 4, 4}};
  const Lines got = wild.lines(GridValue::note(NoteValue::Quarter), 0, 100000, 50);
  for (std::size_t k = 1; k < got.size(); ++k) EXPECT_LT(got[k - 1], got[k]);
}

// The lines of a span start at its first line, however far along the timeline the span lies, also where a
// map read from a file collapses every line onto one sample.
TEST(GridValue, LinesStartAtTheSpanWhereverItLies) {
  struct Case {
    const char* what;
    std::uint32_t rate;
    double bpm;
    GridValue grid;
    std::int64_t from, to;
    std::uint64_t max;
    Lines lines;
  };
  // Far enough out that stepping from 0 one sample at a time would take 10^12 steps.
  const std::int64_t far = 1'000'000'000'000;
  // The first quarter line after 100000001 is 4167 * 24000 = 100008000. Where lines collapse, the
  // expected result is one line per sample from the start of the span until max or the end is
  // reached, so the two-sample span gives two lines although max is 10.
  const Case cases[] = {
      {"sane quarter grid",
       48000,
       120.0,
       GridValue::note(NoteValue::Quarter),
       100'000'001,
       100'100'001,
       10,
       {100'008'000, 100'032'000, 100'056'000, 100'080'000}},
      {"sane samples grid",
       48000,
       120.0,
       GridValue::samples(1000),
       far + 1,
       far + 3500,
       10,
       {far + 1000, far + 2000, far + 3000}},
      {"rate 0", 0, 120.0, GridValue::note(NoteValue::Quarter), far, far + 1000, 3, {far, far + 1, far + 2}},
      {"tempo 1e300",
       48000,
       1e300,
       GridValue::note(NoteValue::Bar),
       far,
       far + 1000,
       3,
       {far, far + 1, far + 2}},
      {"tempo 1e300, short span",
       48000,
       1e300,
       GridValue::note(NoteValue::Bar),
       1'000'000'000,
       1'000'000'002,
       10,
       {1'000'000'000, 1'000'000'001}},
  };
  for (const auto& c : cases) {
    Context ctx;
    ctx.rate = c.rate;
    ctx.tempo.tempos = {{0, c.bpm}};
    EXPECT_EQ(ctx.lines(c.grid, c.from, c.to, c.max), c.lines) << c.what;
  }
}

TEST(GridValue, Labels) {
  struct Case {
    GridValue grid;
    const char* label;
  };
  // Labels show the stored value, not the limited step: 10000 seconds and 0 frames appear as
  // given. A frame count of exactly 1 drops the plural, but samples keep it. Seconds round to
  // three decimals, so 0.0005 shows as 0.001.
  const Case cases[] = {
      {GridValue::note(NoteValue::Bar), "1 bar"},
      {GridValue::note(NoteValue::Sixteenth), "1/16 note"},
      {GridValue::note(NoteValue::Quarter, true, true), "1/4 note dotted triplet"},
      {GridValue::note(NoteValue::Half, false, true), "1/2 note triplet"},
      {GridValue::note(NoteValue::SixtyFourth, true), "1/64 note dotted"},
      {GridValue::seconds(0.5), "0.500 sec"},
      {GridValue::seconds(10000.0), "10000.000 sec"},
      {GridValue::seconds(0.0005), "0.001 sec"},
      {GridValue::seconds(std::nan("")), "NaN sec"},
      {GridValue::frames(1), "1 frame"},
      {GridValue::frames(3), "3 frames"},
      {GridValue::frames(0), "0 frames"},
      {GridValue::frames(-1), "-1 frames"},
      {GridValue::samples(480), "480 samples"},
      {GridValue::samples(1), "1 samples"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.grid.label(), c.label);
  EXPECT_EQ(note_value_label(NoteValue::ThirtySecond), "1/32 note");
}

TEST(GridValue, Equality) {
  EXPECT_EQ(GridValue::note(NoteValue::Quarter), GridValue::note(NoteValue::Quarter));
  EXPECT_NE(GridValue::note(NoteValue::Quarter), GridValue::note(NoteValue::Quarter, true));
  // The unit counts as well as the number.
  EXPECT_NE(GridValue::frames(5), GridValue::samples(5));
  // Seconds compare as floating-point numbers: NaN differs from itself, and 0.0 equals -0.0.
  EXPECT_NE(GridValue::seconds(std::nan("")), GridValue::seconds(std::nan("")));
  EXPECT_EQ(GridValue::seconds(0.0), GridValue::seconds(-0.0));
}

}  // namespace
}  // namespace halvorin::time
