/*
 * Checks sample rates against their limits, intersects ranges and stores ranges as JSON.
 */
#include <halvorin/time/units.hpp>

#include <algorithm>

namespace halvorin::time {

TimeResult<SampleRate> SampleRate::make(std::uint32_t hz) {
  // Both limits are themselves allowed.
  if (hz < kMinSampleRate || hz > kMaxSampleRate) return std::unexpected(TimeError::invalid_sample_rate(hz));
  return SampleRate{hz};
}

std::optional<Range> Range::intersect(const Range& other) const {
  Range r{std::max(start, other.start), std::min(end, other.end)};
  // Ranges that merely touch share nothing: 0 to 10 and 10 to 20 give start 10 and end 10, so no
  // range.
  if (r.start < r.end) return r;
  return std::nullopt;
}

}  // namespace halvorin::time

namespace halvorin::json {

void Codec<time::Range>::write(Out& o, const time::Range& v) {
  o.begin_object();
  o.field("start", v.start);
  o.field("end", v.end);
  o.end_object();
}

Status Codec<time::Range>::read(const Node& n, time::Range& out) {
  return Record(n, "Range").req("start", out.start).req("end", out.end).finish();
}

}  // namespace halvorin::json
