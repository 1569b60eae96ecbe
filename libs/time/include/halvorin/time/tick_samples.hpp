#pragma once
// Converts the ticks of many notes of one tempo map at once.

#include <halvorin/time/tempo.hpp>

#include <cstdint>
#include <vector>

namespace halvorin::time {

// `TempoMap::tick_to_samples` for many ticks of one map at one rate: the segment of a tick is found by
// bisection over sums worked out once, in the same order of operations, so every result equals the map's
// own to the sample while a conversion costs the logarithm of the tempo events rather than their number.
// A map whose tempo ticks are not in order (as read) is converted by the map itself.
class TickSamples {
 public:
  TickSamples(TempoMap map, std::uint32_t sample_rate);

  std::int64_t operator()(std::int64_t tick) const;
  const TempoMap& map() const noexcept { return map_; }
  std::uint32_t sample_rate() const noexcept { return rate_; }

 private:
  TempoMap map_;
  std::uint32_t rate_ = 0;
  bool walk_ = false;          // the map converts
  std::vector<double> spt_;    // samples per tick of each segment
  std::vector<double> start_;  // samples before each segment from the second on (index 0 unused)
};

}  // namespace halvorin::time
