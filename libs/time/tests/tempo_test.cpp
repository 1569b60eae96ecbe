/*
 * Checks the conversion between ticks, samples and bar positions, and the edits of the tempo and
 * meter lists behind it. Most expectations rest on 960 ticks per quarter note, which at 120 bpm
 * and 48 kHz gives 25 samples per tick and 3840 ticks per 4/4 bar. Conversions are also tried on
 * empty, unsorted and extreme maps, where they must still return a value, while edits must refuse
 * bad input and leave the map as it was. TickSamples is held to the map's own results, and small
 * tests cover meter lengths, sample rates and ranges.
 */
#include <halvorin/time/tempo.hpp>
#include <halvorin/time/tick_samples.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace halvorin::time {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

}  // namespace

// GoogleTest finds this printer by argument-dependent lookup in the namespace of BarBeat. Inside
// the unnamed namespace it would not be found, which is why that namespace is closed around it.
void PrintTo(const BarBeat& b, std::ostream* os) {
  *os << "(" << b.bar << ", " << b.beat << ", " << b.tick << ")";
}

namespace {

// Fills the lists directly with no check, so tests can build maps that the editing calls would
// refuse, such as empty lists or a tempo of zero.
TempoMap map_of(std::vector<TempoEvent> tempos, std::vector<MeterEvent> meters) {
  return TempoMap{std::move(tempos), std::move(meters)};
}

TEST(TempoMap, DefaultMapConvertsTicksAndSamples) {
  TempoMap m;
  EXPECT_EQ(m.tempos, (std::vector<TempoEvent>{{0, 120.0}}));
  EXPECT_EQ(m.meters, (std::vector<MeterEvent>{{0, 4, 4}}));
  EXPECT_EQ(m.tick_to_samples(960, 48000), 24000);
  EXPECT_EQ(m.tick_to_samples(3840, 48000), 96000);
  EXPECT_EQ(m.samples_to_ticks(24000, 48000), 960);
  // 22.96875 samples per tick at 44.1 kHz: rounding is symmetric about zero.
  EXPECT_EQ(m.tick_to_samples(1, 44100), 23);
  EXPECT_EQ(m.tick_to_samples(-1, 44100), -23);
  // The _f form keeps the fraction: 12 samples at 25 per tick are 0.48 ticks, which the integer
  // form would have to round.
  EXPECT_DOUBLE_EQ(m.samples_to_ticks_f(12, 48000), 0.48);
}

TEST(TempoMap, TempoChangesSplitTheConversionIntoSegments) {
  auto m = map_of({{0, 120.0}, {3840, 60.0}}, {{0, 4, 4}});
  EXPECT_EQ(m.tick_to_samples(3840, 48000), 96000);
  // At 60 bpm a tick lasts 50 samples, so the second segment adds 3840 × 50 = 192000 to the 96000
  // before it.
  EXPECT_EQ(m.tick_to_samples(7680, 48000), 288000);
  EXPECT_EQ(m.samples_to_ticks(288000, 48000), 7680);
  EXPECT_EQ(m.samples_to_ticks(96000, 48000), 3840);
  EXPECT_EQ(m.samples_to_ticks(-50, 48000), -2);

  // Three segments: the walk accumulates each one.
  auto three = map_of({{0, 120.0}, {960, 60.0}, {1920, 240.0}}, {});
  EXPECT_EQ(three.tick_to_samples(1920, 48000), 24000 + 48000);
  EXPECT_EQ(three.tick_to_samples(2880, 48000), 24000 + 48000 + 12000);
  // 84000 lies 12000 samples past the last event; at 240 bpm a tick is 12.5 samples, so that is
  // 960 ticks after 1920.
  EXPECT_EQ(three.samples_to_ticks(84000, 48000), 2880);
  EXPECT_EQ(three.samples_to_ticks(72000, 48000), 1920);
}

TEST(TempoMap, FirstTempoEventCoversTickZeroWhereverItStands) {
  auto m = map_of({{480, 60.0}}, {{0, 4, 4}});
  // All 960 ticks run at 60 bpm, 50 samples each. Using 120 bpm up to tick 480 would give 36000
  // instead.
  EXPECT_EQ(m.tick_to_samples(960, 48000), 48000);
  EXPECT_EQ(m.samples_to_ticks(48000, 48000), 960);
  EXPECT_EQ(m.tempo_at_tick(0), 60.0);

  TempoMap none = map_of({}, {});
  EXPECT_EQ(none.tick_to_samples(960, 48000), 24000);
  EXPECT_EQ(none.samples_to_ticks(24000, 48000), 960);
  EXPECT_EQ(none.tempo_at_tick(5), 120.0);
}

// The converter of many ticks gives the map's own sample for every tick: ramps of hundreds of events at
// sample rates that make every sum inexact, ticks on, beside and between events, before the first and after
// the last, hostile ticks, maps with odd tempos and maps whose events are out of order.
TEST(TickSamples, EqualsTheMapForEveryTick) {
  // The fixed seed makes a failing round repeat with the same maps and probes.
  std::mt19937_64 g(7);
  const auto in = [&](std::int64_t lo, std::int64_t hi) {
    return std::uniform_int_distribution<std::int64_t>(lo, hi)(g);
  };
  for (int round = 0; round < 60; ++round) {
    TempoMap m;
    m.tempos.clear();
    const auto events = static_cast<int>(in(1, 400));
    std::int64_t tick = round % 3 == 0 ? in(-100, 100) : 0;
    const double from = static_cast<double>(in(5, 300)), to = static_cast<double>(in(5, 1000));
    for (int k = 0; k < events; ++k) {
      // Tempos run in a straight line between two random ends; each fifth round adds a small
      // growing term, so that the steps are not all alike.
      m.tempos.push_back({tick, from + (to - from) * k / events + (round % 5 == 0 ? 0.001 * k : 0.0)});
      // Every fourth round steps by 0 to 3 ticks, so several events can share one tick.
      tick += round % 4 == 0 ? in(0, 3) : in(1, 500);
    }
    // Shuffling starts at the second event, so the first one keeps its place at the head of the
    // list.
    if (round % 7 == 3) std::shuffle(m.tempos.begin() + 1, m.tempos.end(), g);
    if (round == 11) m.tempos[0].bpm = 0.0;
    if (round == 12) m.tempos.back().bpm = -3.0;
    const std::array<std::uint32_t, 5> rates{44100, 48000, 8000, 192000, 11025};
    const std::uint32_t rate = rates[static_cast<std::size_t>(round) % rates.size()];
    // Built after the last change to the map, so the converter and the map are compared on the
    // same events.
    const TickSamples ticks(m, rate);
    // By now tick has moved on by one more step, so it lies at or after the last event generated.
    std::vector<std::int64_t> probe{0, -1, 1, kMax, kMin, kMax / 2, tick, tick + 1};
    for (const auto& e : m.tempos)
      for (std::int64_t d : {-1, 0, 1}) probe.push_back(e.tick + d);
    for (int k = 0; k < 2000; ++k) probe.push_back(in(-1000, tick + 100000));
    // Equality is exact, with no tolerance: a converter that adds up its segments in another order
    // could round to a different sample and fail here.
    for (const auto t : probe)
      ASSERT_EQ(ticks(t), m.tick_to_samples(t, rate)) << "round " << round << " tick " << t;
  }
}

TEST(TempoMap, TempoInForce) {
  auto m = map_of({{100, 90.0}, {200, 60.0}}, {});
  EXPECT_EQ(m.tempo_at_tick(0), 90.0);
  // An event takes effect on its own tick: 199 still has 90 bpm, 200 already has 60.
  EXPECT_EQ(m.tempo_at_tick(199), 90.0);
  EXPECT_EQ(m.tempo_at_tick(200), 60.0);
  EXPECT_EQ(m.tempo_at_tick(kMax), 60.0);
}

TEST(TempoMap, ConversionsSaturateAndNeverFail) {
  TempoMap m;
  EXPECT_EQ(m.tick_to_samples(kMax, 48000), kMax);
  EXPECT_EQ(m.tick_to_samples(kMin, 48000), kMin);
  // Dividing by 25 brings the result back into range, so nothing saturates. The expected value is
  // computed in double as well, because the exact integer quotient could differ after rounding.
  EXPECT_EQ(m.samples_to_ticks(kMin, 48000), static_cast<std::int64_t>(static_cast<double>(kMin) / 25.0));
  // Rate 0: every tick is sample 0; 0 samples is NaN ticks, so 0; other positions saturate.
  EXPECT_EQ(m.tick_to_samples(960, 0), 0);
  EXPECT_EQ(m.samples_to_ticks(0, 0), 0);
  EXPECT_EQ(m.samples_to_ticks(5, 0), kMax);
  EXPECT_EQ(m.samples_to_ticks(-5, 0), kMin);
  // Hostile maps from a file: extreme and unsorted ticks, zero tempo.
  auto wild = map_of({{0, 120.0}, {kMax, 0.0}, {kMin, 60.0}, {5, 1e300}}, {});
  (void)wild.tick_to_samples(kMax, 48000);
  (void)wild.tick_to_samples(kMin, 48000);
  (void)wild.samples_to_ticks(kMax, 48000);
  (void)wild.samples_to_ticks(kMin, 768000);
}

struct BarBeatCase {
  std::int64_t tick;
  BarBeat expected;
};

TEST(TempoMap, BarBeatOnTheDefaultMap) {
  TempoMap m;
  // Bars and beats count from 1, ticks within a beat from 0. Bar 0 is the one just before tick 0,
  // so -1 is its last tick: beat 4, tick 959.
  const BarBeatCase cases[] = {
      {0, {1, 1, 0}},    {959, {1, 1, 959}}, {960, {1, 2, 0}},      {3839, {1, 4, 959}}, {3840, {2, 1, 0}},
      {-1, {0, 4, 959}}, {-3840, {0, 1, 0}}, {-3841, {-1, 4, 959}}, {-7680, {-1, 1, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(m.bar_beat_at_tick(c.tick), c.expected) << c.tick;
  EXPECT_EQ(m.bar_beat_at_tick(kMax).bar, kMax / 3840 + 1);
  const BarBeat lowest = m.bar_beat_at_tick(kMin);
  EXPECT_EQ(lowest.bar, kMin / 3840);  // 0 is the bar before tick 0
  // Turns beat and tick back into an offset from the bar start. The remainder of kMin is -2048, so
  // the offset is 3840 - 2048 = 1792, which is beat 2, tick 832.
  EXPECT_EQ(lowest.beat * 960 - 960 + lowest.tick, kMin % 3840 + 3840);
  EXPECT_EQ(m.bar_beat_at(96000, 48000), (BarBeat{2, 1, 0}));
  // -13 samples are -0.52 ticks, which becomes tick -1, the last tick of bar 0.
  EXPECT_EQ(m.bar_beat_at(-13, 48000), (BarBeat{0, 4, 959}));
}

TEST(TempoMap, BarStartTick) {
  TempoMap m;
  EXPECT_EQ(m.bar_start_tick(1), 0);
  EXPECT_EQ(m.bar_start_tick(3), 7680);
  EXPECT_EQ(m.bar_start_tick(0), -3840);
  EXPECT_EQ(m.bar_start_tick(-1), -7680);
  // The product of bar number and bar length no longer fits 64 bits, so the result stops at the
  // limit instead of wrapping.
  EXPECT_EQ(m.bar_start_tick(kMax), kMax);
  EXPECT_EQ(m.bar_start_tick(kMin), kMin);
}

TEST(TempoMap, MeterChangesRenumberBars) {
  // A change off the bar line ends the bar it falls in.
  auto m = map_of({{0, 120.0}}, {{0, 4, 4}, {1920, 3, 4}});
  EXPECT_EQ(m.bar_beat_at_tick(1919), (BarBeat{1, 2, 959}));
  EXPECT_EQ(m.bar_beat_at_tick(1920), (BarBeat{2, 1, 0}));
  // Bar 1 is cut to two beats, bar 2 starts at the change, and one 3/4 bar of 2880 ticks later bar
  // 3 starts at 1920 + 2880 = 4800.
  EXPECT_EQ(m.bar_beat_at_tick(4800), (BarBeat{3, 1, 0}));
  EXPECT_EQ(m.bar_start_tick(2), 1920);
  EXPECT_EQ(m.bar_start_tick(3), 4800);

  // 6/8 from bar 2: beats are eighth notes.
  auto eighths = map_of({}, {{0, 4, 4}, {3840, 6, 8}});
  EXPECT_EQ(eighths.bar_beat_at_tick(3840 + 480 * 5 + 7), (BarBeat{2, 6, 7}));
  EXPECT_EQ(eighths.bar_beat_at_tick(3840 + 2880), (BarBeat{3, 1, 0}));
  EXPECT_EQ(eighths.bar_start_tick(4), 3840 + 2 * 2880);
}

TEST(TempoMap, InitialMeterGovernsNegativeTicks) {
  // Every event after tick 0: the first one counts before it.
  auto late = map_of({}, {{1000, 3, 4}});
  EXPECT_EQ(late.bar_beat_at_tick(-1), (BarBeat{0, 3, 959}));
  EXPECT_EQ(late.bar_start_tick(0), -2880);
  // An event before tick 0 is the initial meter.
  auto early = map_of({}, {{-5000, 7, 8}, {0, 4, 4}});
  // Tick -1 is counted in the 4/4 that stands at tick 0. In 7/8 it would be beat 7, tick 479.
  EXPECT_EQ(early.bar_beat_at_tick(-1), (BarBeat{0, 4, 959}));
}

TEST(TempoMap, EmptyMeterListCountsCommonTime) {
  auto m = map_of({}, {});
  EXPECT_EQ(m.bar_beat_at_tick(3840), (BarBeat{2, 1, 0}));
  EXPECT_EQ(m.bar_beat_at_tick(5000), (BarBeat{2, 2, 200}));
  EXPECT_EQ(m.bar_beat_at_tick(-1), (BarBeat{0, 4, 959}));
  EXPECT_EQ(m.bar_start_tick(3), 7680);
  EXPECT_EQ(m.samples_at_bar_beat({2, 2, 0}, 48000), 120000);
  EXPECT_EQ(m.meter_at_tick(99), (MeterEvent{0, 4, 4}));
}

TEST(TempoMap, SamplesAtBarBeat) {
  TempoMap m;
  // A beat past the end of the bar is not refused but carries over: beat 5 of bar 1 is the same
  // place as beat 1 of bar 2.
  EXPECT_EQ(m.samples_at_bar_beat({1, 5, 0}, 48000), 96000);
  EXPECT_EQ(m.samples_at_bar_beat({2, 1, 0}, 48000), 96000);
  EXPECT_EQ(m.samples_at_bar_beat({0, 1, 0}, 48000), -96000);
  // Beats below 1 count as beat 1, while the tick is added as given: -960 ticks × 25 = -24000. The
  // next line shows the same for the lowest possible beat.
  EXPECT_EQ(m.samples_at_bar_beat({1, -3, -960}, 48000), -24000);
  EXPECT_EQ(m.samples_at_bar_beat({1, kMin, 0}, 48000), 0);
  EXPECT_EQ(m.samples_at_bar_beat({kMax, kMax, kMax}, 48000), kMax);
  EXPECT_EQ(m.samples_at_bar_beat({kMin, 1, kMin}, 48000), kMin);
  // The beat length is the meter's at the bar start.
  auto eighths = map_of({}, {{0, 4, 4}, {3840, 6, 8}});
  EXPECT_EQ(eighths.samples_at_bar_beat({2, 3, 0}, 48000), 96000 + 2 * 12000);
  // Demo-session figures: 104 bpm, 4/4.
  auto demo = TempoMap::make(104.0, 4, 4);
  ASSERT_TRUE(demo);
  // Four bars are 16 quarter notes of 48000 × 60 / 104 samples, together 443076.92, rounded to
  // 443077.
  EXPECT_EQ(demo->samples_at_bar_beat({5, 1, 0}, 48000), 443077);
  EXPECT_EQ(demo->samples_at_bar_beat({25, 1, 0}, 48000), 2658462);
}

TEST(TempoMap, SetTempo) {
  TempoMap m;
  // A negative tick is moved to 0, where the new tempo replaces the existing event rather than
  // joining it.
  ASSERT_TRUE(m.set_tempo(-100, 90.0));
  EXPECT_EQ(m.tempos, (std::vector<TempoEvent>{{0, 90.0}}));
  ASSERT_TRUE(m.set_tempo(7680, 60.0));
  ASSERT_TRUE(m.set_tempo(3840, 5.0));
  ASSERT_TRUE(m.set_tempo(7680, 1000.0));
  // Events stay sorted although 3840 was added after 7680, and the second call for 7680 replaced
  // the first. 5 and 1000 bpm are themselves accepted.
  EXPECT_EQ(m.tempos, (std::vector<TempoEvent>{{0, 90.0}, {3840, 5.0}, {7680, 1000.0}}));
  // The event at tick 0 cannot be removed; the next call fails for another reason, since no event
  // stands at tick 1.
  EXPECT_FALSE(m.remove_tempo(0));
  EXPECT_FALSE(m.remove_tempo(1));
  EXPECT_TRUE(m.remove_tempo(3840));
  EXPECT_EQ(m.tempos, (std::vector<TempoEvent>{{0, 90.0}, {7680, 1000.0}}));
}

TEST(TempoMap, FailedEditsLeaveTheMapUnchanged) {
  struct Case {
    double bpm;
    const char* message;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Messages write the number without an exponent, in the fewest digits that read back to the same
  // double.
  const Case bad[] = {{4.99, "invalid tempo 4.99"},
                      {1000.01, "invalid tempo 1000.01"},
                      {std::nan(""), "invalid tempo NaN"},
                      {inf, "invalid tempo inf"},
                      {-inf, "invalid tempo -inf"},
                      {0.1 + 0.2, "invalid tempo 0.30000000000000004"},
                      {1e22, "invalid tempo 10000000000000000000000"},
                      // The fewest digits that read back, even where the binary value has many more.
                      {1e23, "invalid tempo 100000000000000000000000"},
                      {-1.5e30, "invalid tempo -1500000000000000000000000000000"},
                      {1e-7, "invalid tempo 0.0000001"},
                      {-0.25, "invalid tempo -0.25"}};
  TempoMap m;
  const TempoMap before = m;
  for (const auto& c : bad) {
    // Tick 0 already holds an event, so a value stored before the check would show up in the
    // comparison with the earlier copy.
    auto r = m.set_tempo(0, c.bpm);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(m, before);
  }
  auto scaled = m.scale_tempos(10.0);
  ASSERT_FALSE(scaled);
  // The error carries the product, 120 × 10, not the factor that was passed in.
  EXPECT_EQ(scaled.error(), TimeError::invalid_tempo(1200.0));
  EXPECT_EQ(scaled.error().message(), "invalid tempo 1200");
  EXPECT_EQ(m, before);

  auto meter = m.set_meter(0, 4, 3);
  ASSERT_FALSE(meter);
  EXPECT_EQ(meter.error().message(), "invalid meter 4/3");
  // 65 and 128 lie above 64, which the snapping test below accepts for both numbers; zero is
  // refused for either.
  for (auto [num, den] : {std::pair{65u, 4u}, {4u, 128u}, {0u, 4u}, {4u, 0u}})
    EXPECT_EQ(m.set_meter(0, num, den).error(), TimeError::invalid_meter(num, den));
  EXPECT_EQ(m, before);
}

TEST(TempoMap, ScaleTemposAtomically) {
  auto m = map_of({{0, 120.0}, {960, 400.0}}, {});
  const TempoMap before = m;
  // The second product is out of range: the first must not have changed either.
  EXPECT_EQ(m.scale_tempos(3.0).error(), TimeError::invalid_tempo(1200.0));
  EXPECT_EQ(m, before);
  ASSERT_TRUE(m.scale_tempos(0.5));
  EXPECT_EQ(m.tempos, (std::vector<TempoEvent>{{0, 60.0}, {960, 200.0}}));
  TempoMap empty = map_of({}, {});
  // With no events there is no product to check, so even a NaN factor succeeds.
  EXPECT_TRUE(empty.scale_tempos(std::nan("")));
}

TEST(TempoMap, SetMeterSnapsToTheBarStart) {
  TempoMap m;
  // Tick 5000 falls in bar 2, so the change is stored at that bar's start, 3840.
  ASSERT_TRUE(m.set_meter(5000, 3, 4));
  EXPECT_EQ(m.meters, (std::vector<MeterEvent>{{0, 4, 4}, {3840, 3, 4}}));
  // Bar 3 now starts at 3840 + 2880.
  ASSERT_TRUE(m.set_meter(3840 + 2880 + 10, 7, 8));
  ASSERT_TRUE(m.set_meter(-5, 64, 64));
  ASSERT_TRUE(m.set_meter(3841, 1, 1));
  // 64/64 at tick 0 still makes a bar of 64 × 60 = 3840 ticks, so 3841 snaps to 3840 and 1/1
  // replaces 3/4 there. The 7/8 event keeps its tick 6720 although the bars before it now have
  // another length.
  EXPECT_EQ(m.meters, (std::vector<MeterEvent>{{0, 64, 64}, {3840, 1, 1}, {6720, 7, 8}}));
}

TEST(TempoMap, MakeChecksTempoFirst) {
  auto m = TempoMap::make(90.0, 6, 8);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->tempos, (std::vector<TempoEvent>{{0, 90.0}}));
  EXPECT_EQ(m->meters, (std::vector<MeterEvent>{{0, 6, 8}}));
  // Both arguments are invalid here, and the tempo is the one reported.
  EXPECT_EQ(TempoMap::make(2000.0, 4, 3).error(), TimeError::invalid_tempo(2000.0));
  EXPECT_EQ(TempoMap::make(120.0, 4, 3).error(), TimeError::invalid_meter(4, 3));
}

TEST(MeterEvent, DerivedLengths) {
  struct Case {
    std::uint32_t num, den, beat;
    std::int64_t bar;
  };
  // A beat is 3840 divided by the denominator in whole ticks, but at least 1, as 1/5000 shows.
  // Zero in either place counts as 1. The last row needs a bar length wider than 32 bits.
  const Case cases[] = {{4, 4, 960, 3840},  {3, 4, 960, 2880},
                        {6, 8, 480, 2880},  {7, 8, 480, 3360},
                        {1, 64, 60, 60},    {1, 1, 3840, 3840},
                        {2, 3, 1280, 2560}, {1, 5000, 1, 1},
                        {0, 0, 3840, 3840}, {0xFFFFFFFF, 1, 3840, 3840LL * 0xFFFFFFFF}};
  for (const auto& c : cases) {
    MeterEvent e{0, c.num, c.den};
    EXPECT_EQ(e.ticks_per_beat(), c.beat) << c.num << "/" << c.den;
    EXPECT_EQ(e.ticks_per_bar(), c.bar) << c.num << "/" << c.den;
  }
}

TEST(SampleRateAndRange, Basics) {
  EXPECT_EQ(SampleRate::make(7999).error().message(), "invalid sample rate 7999");
  EXPECT_EQ(SampleRate::make(768001).error(), TimeError::invalid_sample_rate(768001));
  // 8000 and 768000 are accepted and their outer neighbours refused, so both limits belong to the
  // valid range.
  EXPECT_EQ(SampleRate::make(8000)->hz, 8000u);
  EXPECT_EQ(SampleRate::make(768000)->hz, 768000u);

  // The end of a range is not part of it, so ranges that just touch at 100 share nothing. A range
  // whose end lies before its start overlaps nothing either.
  EXPECT_EQ((Range{0, 100}.intersect({100, 200})), std::nullopt);
  EXPECT_EQ((Range{0, 100}.intersect({50, 200})), (Range{50, 100}));
  EXPECT_EQ((Range{50, 40}.intersect({0, 100})), std::nullopt);
  EXPECT_TRUE((Range{5, 5}.empty()));
}

}  // namespace
}  // namespace halvorin::time
