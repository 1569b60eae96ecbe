/*
 * Converts positions between ticks, samples and bar|beat form over a tempo map, edits the map and
 * stores it as JSON. Samples and ticks meet through the tempo list, ticks and bars through the
 * meter list, so a sample position becomes a tick first and a bar afterwards, and
 * samples_at_bar_beat goes the opposite way. The walks start at the front of the lists and expect
 * ascending ticks, an order that set_tempo and set_meter keep by inserting at a binary-search
 * position.
 */
#include <halvorin/time/tempo.hpp>

#include "wide.hpp"

#include <halvorin/base/numbers.hpp>

#include <algorithm>
#include <cmath>
#include <span>

namespace halvorin::time {

using detail::i128;
using detail::saturate;

namespace {

// A map read from JSON may hold no meter event; it then counts 4/4 from tick 0 on, like the default map.
constexpr MeterEvent kCommonTime{0, 4, 4};

// The span is never empty, so callers may read its front unchecked. It can view the map's own
// vector and must not outlive a change to it.
std::span<const MeterEvent> meter_list(const TempoMap& m) {
  if (m.meters.empty()) return {&kCommonTime, 1};
  return m.meters;
}

// Samples per tick at a tempo, in exactly this order of operations.
double spt(std::uint32_t rate, double bpm) {
  // At 48000 Hz and 120 bpm this is 2880000 / 115200 = 25. TickSamples repeats the same
  // expression, and regrouping it here could make the two differ in the last bit.
  return (static_cast<double>(rate) * 60.0) / (bpm * 960.0);
}

// Differences of ticks as floats; formed exactly even for hostile ticks.
double tick_diff(std::int64_t a, std::int64_t b) {
  return static_cast<double>(i128(a) - i128(b));
}

// The meter of negative ticks and of bars up to 0: the last event at or before tick 0, else the first.
MeterEvent initial_meter(std::span<const MeterEvent> ms) {
  MeterEvent m = ms.front();
  for (const auto& e : ms)
    if (e.tick <= 0) m = e;
  return m;
}

// Bars in the meter segment from `start` to `next`, a partial bar counting whole.
i128 bars_between(std::int64_t start, std::int64_t next, std::int64_t bar_ticks) {
  // Rounds up: with 3840-tick bars, a length of 5000 gives 8839 / 3840 = 2, 3840 gives 1 and 0
  // gives 0.
  return (i128(next) - start - 1 + bar_ticks) / bar_ticks;
}

bool valid_meter(std::uint32_t num, std::uint32_t den) {
  if (num < 1 || num > 64) return false;
  return den == 1 || den == 2 || den == 4 || den == 8 || den == 16 || den == 32 || den == 64;
}

template <class Event>
auto find_tick(std::vector<Event>& list, std::int64_t tick) {
  return std::lower_bound(list.begin(), list.end(), tick,
                          [](const Event& e, std::int64_t t) { return e.tick < t; });
}

}  // namespace

TimeResult<void> check_meter(std::uint32_t numerator, std::uint32_t denominator) {
  if (!valid_meter(numerator, denominator))
    return std::unexpected(TimeError::invalid_meter(numerator, denominator));
  return {};
}

TimeResult<void> check_tempo(double bpm) {
  // NaN compares false with both bounds, so the finite test is what rejects it.
  if (!std::isfinite(bpm) || bpm < kMinBpm || bpm > kMaxBpm)
    return std::unexpected(TimeError::invalid_tempo(bpm));
  return {};
}

std::uint32_t MeterEvent::ticks_per_beat() const {
  // A zero denominator counts as 1, and the result is at least 1, because bar and beat lengths
  // serve as divisors.
  std::uint32_t den = denominator == 0 ? 1 : denominator;
  return std::max<std::uint32_t>(static_cast<std::uint32_t>(kTicksPerWhole) / den, 1);
}

std::int64_t MeterEvent::ticks_per_bar() const {
  std::int64_t num = numerator == 0 ? 1 : numerator;
  return static_cast<std::int64_t>(ticks_per_beat()) * num;
}

TimeResult<TempoMap> TempoMap::make(double bpm, std::uint32_t numerator, std::uint32_t denominator) {
  TempoMap m;
  if (auto r = m.set_tempo(0, bpm); !r) return std::unexpected(r.error());
  if (auto r = m.set_meter(0, numerator, denominator); !r) return std::unexpected(r.error());
  return m;
}

TimeResult<void> TempoMap::set_tempo(std::int64_t tick, double bpm) {
  if (auto ok = check_tempo(bpm); !ok) return ok;
  // Negative ticks land on 0. An event already at the tick is overwritten, so no duplicate arises.
  tick = std::max<std::int64_t>(tick, 0);
  auto it = find_tick(tempos, tick);
  if (it != tempos.end() && it->tick == tick)
    it->bpm = bpm;
  else
    tempos.insert(it, TempoEvent{tick, bpm});
  return {};
}

// A refused meter leaves the map untouched. The bar is found with the meters as they stand before
// the change: in plain 4/4, tick 5000 lies in bar 2 and the event goes to 3840. Later events keep
// their ticks and may end up off the new bar lines, which bars_between counts as a partial bar.
TimeResult<void> TempoMap::set_meter(std::int64_t tick, std::uint32_t numerator, std::uint32_t denominator) {
  if (auto ok = check_meter(numerator, denominator); !ok) return ok;
  // A meter always starts on the bar line of the bar that holds the tick.
  std::int64_t at = tick <= 0 ? 0 : bar_start_tick(bar_beat_at_tick(tick).bar);
  auto it = find_tick(meters, at);
  if (it != meters.end() && it->tick == at) {
    it->numerator = numerator;
    it->denominator = denominator;
  } else {
    meters.insert(it, MeterEvent{at, numerator, denominator});
  }
  return {};
}

bool TempoMap::remove_tempo(std::int64_t tick) {
  // The event at tick 0 stays, so the start of the map keeps its tempo.
  if (tick == 0) return false;
  return std::erase_if(tempos, [tick](const TempoEvent& e) { return e.tick == tick; }) > 0;
}

TimeResult<void> TempoMap::scale_tempos(double factor) {
  // Works on a copy, so one tempo leaving the allowed range fails the call with the map unchanged.
  std::vector<TempoEvent> scaled = tempos;
  for (auto& e : scaled) {
    double bpm = e.bpm * factor;
    if (auto ok = check_tempo(bpm); !ok) return ok;
    e.bpm = bpm;
  }
  tempos = std::move(scaled);
  return {};
}

double TempoMap::tempo_at_tick(std::int64_t tick) const {
  if (tempos.empty()) return kDefaultBpm;
  double bpm = tempos.front().bpm;
  if (tempos.size() == 1 || tick < tempos.front().tick) return bpm;
  for (const auto& e : tempos)
    if (e.tick <= tick) bpm = e.bpm;
  return bpm;
}

MeterEvent TempoMap::meter_at_tick(std::int64_t tick) const {
  auto ms = meter_list(*this);
  MeterEvent m = ms.front();
  if (tick < m.tick) return m;
  for (const auto& e : ms)
    if (e.tick <= tick) m = e;
  return m;
}

// Adds up whole segments, then the part of the last one. The first tempo also covers everything
// before the second event, negative ticks included. With 120 bpm at 0 and 60 bpm at 480, tick 960
// at 48000 Hz gives 25 * 480 + 50 * 480 = 36000.
std::int64_t TempoMap::tick_to_samples(std::int64_t tick, std::uint32_t sample_rate) const {
  const auto t = static_cast<double>(tick);
  if (tempos.empty()) return base::f64_to_i64(spt(sample_rate, kDefaultBpm) * t);
  if (tempos.size() == 1 || tempos[1].tick >= tick)
    return base::f64_to_i64(spt(sample_rate, tempos[0].bpm) * t);
  // A tick exactly on a tempo event is measured in the segment that ends there.
  double acc = 0.0 + spt(sample_rate, tempos[0].bpm) * static_cast<double>(tempos[1].tick);
  std::int64_t start = tempos[1].tick;
  double bpm = tempos[1].bpm;
  for (std::size_t k = 2; k < tempos.size() && tempos[k].tick < tick; ++k) {
    acc = acc + spt(sample_rate, bpm) * tick_diff(tempos[k].tick, start);
    start = tempos[k].tick;
    bpm = tempos[k].bpm;
  }
  return base::f64_to_i64(spt(sample_rate, bpm) * tick_diff(tick, start) + acc);
}

// The inverse walk, leaving the tick fractional. In the same example map, sample 24000 lies 12000
// past the boundary at 12000, which gives 12000 / 50 + 480 = 720.
double TempoMap::samples_to_ticks_f(std::int64_t samples, std::uint32_t sample_rate) const {
  const auto x = static_cast<double>(samples);
  if (tempos.empty()) return x / spt(sample_rate, kDefaultBpm);
  const double spt0 = spt(sample_rate, tempos[0].bpm);
  if (tempos.size() == 1) return x / spt0;
  const double b1 = spt0 * static_cast<double>(tempos[1].tick);
  if (x < b1) return x / spt0;
  // A position exactly on a segment boundary is measured in the segment that begins there.
  double sample_start = 0.0 + b1;
  std::int64_t tick_start = tempos[1].tick;
  double bpm = tempos[1].bpm;
  for (std::size_t k = 2; k < tempos.size(); ++k) {
    double next = spt(sample_rate, bpm) * tick_diff(tempos[k].tick, tick_start) + sample_start;
    if (next > x) break;
    sample_start = next;
    tick_start = tempos[k].tick;
    bpm = tempos[k].bpm;
  }
  return (x - sample_start) / spt(sample_rate, bpm) + static_cast<double>(tick_start);
}

std::int64_t TempoMap::samples_to_ticks(std::int64_t samples, std::uint32_t sample_rate) const {
  return base::f64_to_i64(samples_to_ticks_f(samples, sample_rate));
}

// Bars and beats count from 1, ticks within the beat from 0. In 4/4, tick 5000 is 1160 into the
// second bar: bar 2, beat 2, tick 200.
BarBeat TempoMap::bar_beat_at_tick(std::int64_t tick) const {
  auto ms = meter_list(*this);
  if (tick < 0) {
    // Moving the tick up by whole bars keeps the remainder from going negative. Tick -1 in 4/4 has
    // n = 3840 / 3840 = 1 and r = 3839, so it is bar 0, beat 4, tick 959.
    MeterEvent m = initial_meter(ms);
    const i128 bar_len = m.ticks_per_bar();
    const i128 beat_len = m.ticks_per_beat();
    const i128 n = (bar_len - 1 - tick) / bar_len;  // whole or partial bars back to tick 0
    const i128 r = tick + n * bar_len;              // 0 <= r < bar_len
    return {saturate(1 - n), saturate(r / beat_len + 1), saturate(r % beat_len)};
  }
  i128 bar = 1;
  std::int64_t start = 0;
  for (std::size_t k = 0;; ++k) {
    const std::int64_t bar_len = ms[k].ticks_per_bar();
    const std::int64_t beat_len = ms[k].ticks_per_beat();
    if (k + 1 == ms.size() || tick < ms[k + 1].tick) {
      const i128 rel = i128(tick) - start;
      const i128 in_bar = rel % bar_len;
      return {saturate(bar + rel / bar_len), saturate(in_bar / beat_len + 1), saturate(in_bar % beat_len)};
    }
    // A meter change off the bar line ends the bar it falls in.
    bar += bars_between(start, ms[k + 1].tick, bar_len);
    // The new meter begins a fresh bar at its own tick: 3/4 at tick 5000 after 4/4 closes a short
    // bar 2 and opens bar 3.
    start = ms[k + 1].tick;
  }
}

BarBeat TempoMap::bar_beat_at(std::int64_t samples, std::uint32_t sample_rate) const {
  return bar_beat_at_tick(samples_to_ticks(samples, sample_rate));
}

std::int64_t TempoMap::bar_start_tick(std::int64_t bar) const {
  auto ms = meter_list(*this);
  // Bar 1 starts at tick 0, so bar 0 starts one bar length before it, at -3840 in 4/4.
  if (bar <= 0) return saturate((i128(bar) - 1) * initial_meter(ms).ticks_per_bar());
  i128 first = 1;
  std::int64_t start = 0;
  for (std::size_t k = 0;; ++k) {
    const std::int64_t bar_len = ms[k].ticks_per_bar();
    const bool last = k + 1 == ms.size();
    const i128 held = last ? 0 : bars_between(start, ms[k + 1].tick, bar_len);
    // A segment of zero length holds no bars and is passed over, so of two meters at one tick the
    // later one applies.
    if (last || bar < first + held) {
      const std::int64_t offset = saturate(saturate(bar - first) * i128(bar_len));
      return saturate(i128(start) + offset);
    }
    first += held;
    start = ms[k + 1].tick;
  }
}

// Bar 1, beat 3, tick 480 in 4/4 gives 0 + 2 * 960 + 480 = 2400 ticks, or 60000 samples at 120 bpm
// and 48000 Hz. Beats below 1 count as the first; beats or ticks beyond the bar run on past its
// end at the beat length of the starting bar.
std::int64_t TempoMap::samples_at_bar_beat(const BarBeat& position, std::uint32_t sample_rate) const {
  const std::int64_t t0 = bar_start_tick(position.bar);
  const i128 beat_len = meter_at_tick(t0).ticks_per_beat();
  const std::int64_t beats = position.beat <= 1 ? 0 : position.beat - 1;
  const std::int64_t into_bar = saturate(beat_len * beats);
  const std::int64_t tick = base::sat_add(base::sat_add(t0, into_bar), position.tick);
  return tick_to_samples(tick, sample_rate);
}

}  // namespace halvorin::time

namespace halvorin::json {

void Codec<time::TempoEvent>::write(Out& o, const time::TempoEvent& v) {
  o.begin_object();
  o.field("tick", v.tick);
  o.field("bpm", v.bpm);
  o.end_object();
}

Status Codec<time::TempoEvent>::read(const Node& n, time::TempoEvent& out) {
  return Record(n, "TempoEvent").req("tick", out.tick).req("bpm", out.bpm).finish();
}

void Codec<time::MeterEvent>::write(Out& o, const time::MeterEvent& v) {
  o.begin_object();
  o.field("tick", v.tick);
  o.field("numerator", v.numerator);
  o.field("denominator", v.denominator);
  o.end_object();
}

// No meter range is applied here; ticks_per_beat and ticks_per_bar take a zero as 1.
Status Codec<time::MeterEvent>::read(const Node& n, time::MeterEvent& out) {
  return Record(n, "MeterEvent")
      .req("tick", out.tick)
      .req("numerator", out.numerator)
      .req("denominator", out.denominator)
      .finish();
}

void Codec<time::TempoMap>::write(Out& o, const time::TempoMap& v) {
  o.begin_object();
  o.field("tempos", v.tempos);
  o.field("meters", v.meters);
  o.end_object();
}

Status Codec<time::TempoMap>::read(const Node& n, time::TempoMap& out) {
  return Record(n, "TempoMap").req("tempos", out.tempos).req("meters", out.meters).finish();
}

}  // namespace halvorin::json
