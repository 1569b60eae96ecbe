#pragma once
// Automation lanes: the breakpoints of one automated parameter of a track, their editing and evaluation.

#include <halvorin/model/auto_param.hpp>

#include <halvorin/json/codec.hpp>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace halvorin::model::automation {

struct AutomationPoint {
  std::int64_t at = 0;  // samples from the session start
  float value = 0.0f;   // in the units of the lane's parameter

  bool operator==(const AutomationPoint&) const = default;
};

// Points are kept in increasing order of time; no operation creates two points at one time. A lane read
// from a file may still hold repeated times (the session repair sorts but does not merge them).
struct AutomationLane {
  AutoParam param;
  std::vector<AutomationPoint> points;
  bool enabled = true;

  // Value at a time: the fallback on an empty lane; the first value up to the first point; the last after
  // the last; between points held on stepped parameters, otherwise interpolated in 32-bit floats.
  float value_at(std::int64_t t, float fallback) const noexcept;

  // Sets or replaces the point at `at`; NaN becomes 0, anything else is clamped to the parameter's range.
  void set_point(std::int64_t at, float value);
  // Removes the points with start <= at < end; returns how many.
  std::size_t clear_range(std::int64_t start, std::int64_t end);
  // Writes a constant over [start, end] and keeps the old curve outside it, with guard points at start - 1
  // (when start > 0) and end + 1.
  void write_range(std::int64_t start, std::int64_t end, float value, float fallback);
  // Removes interior points within `tolerance` of the line between their neighbours; returns how many.
  std::size_t thin(float tolerance);
  // Moves the points at or after `from` by `delta` (never below 0), then keeps the first of each run of
  // points that share a time.
  void shift_from(std::int64_t from, std::int64_t delta);

  bool operator==(const AutomationLane&) const = default;
};

}  // namespace halvorin::model::automation

namespace halvorin::json {

template <>
struct Codec<model::automation::AutomationPoint> {
  static void write(Out& o, const model::automation::AutomationPoint& p);
  static Status read(const Node& n, model::automation::AutomationPoint& out);
};

// A missing "enabled" reads as disabled; points are read as they stand.
template <>
struct Codec<model::automation::AutomationLane> {
  static void write(Out& o, const model::automation::AutomationLane& l);
  static Status read(const Node& n, model::automation::AutomationLane& out);
};

}  // namespace halvorin::json
