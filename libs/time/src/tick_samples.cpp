#include <halvorin/time/tick_samples.hpp>

#include "wide.hpp"

#include <halvorin/base/numbers.hpp>

#include <algorithm>
#include <utility>

namespace halvorin::time {

namespace {

// Samples per tick and differences of ticks, formed as `TempoMap::tick_to_samples` forms them.
double spt(std::uint32_t rate, double bpm) {
  return (static_cast<double>(rate) * 60.0) / (bpm * 960.0);
}

double tick_diff(std::int64_t a, std::int64_t b) {
  return static_cast<double>(detail::i128(a) - detail::i128(b));
}

}  // namespace

TickSamples::TickSamples(TempoMap map, std::uint32_t sample_rate) : map_(std::move(map)), rate_(sample_rate) {
  const auto& ts = map_.tempos;
  for (std::size_t k = 2; k < ts.size(); ++k)
    if (ts[k].tick < ts[k - 1].tick) walk_ = true;
  if (walk_ || ts.size() < 2) return;
  spt_.reserve(ts.size());
  start_.reserve(ts.size());
  for (const auto& t : ts) spt_.push_back(spt(sample_rate, t.bpm));
  // The sums `tick_to_samples` forms on its way through the list, segment after segment.
  start_.push_back(0.0);
  start_.push_back(0.0 + spt_[0] * static_cast<double>(ts[1].tick));
  for (std::size_t k = 2; k < ts.size(); ++k)
    start_.push_back(start_[k - 1] + spt_[k - 1] * tick_diff(ts[k].tick, ts[k - 1].tick));
}

std::int64_t TickSamples::operator()(std::int64_t tick) const {
  const auto& ts = map_.tempos;
  if (walk_ || ts.size() < 2 || ts[1].tick >= tick) return map_.tick_to_samples(tick, rate_);
  // The last segment that starts before the tick: a tick on a tempo event belongs to the segment ending
  // there.
  const auto after =
      std::partition_point(ts.begin() + 2, ts.end(), [tick](const TempoEvent& e) { return e.tick < tick; });
  const auto k = static_cast<std::size_t>(after - ts.begin()) - 1;
  return base::f64_to_i64(spt_[k] * tick_diff(tick, ts[k].tick) + start_[k]);
}

}  // namespace halvorin::time
