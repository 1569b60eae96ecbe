/*
 * Evaluates a parameter's automation lane at a time, edits its points, and converts points and
 * lanes to and from JSON. Lookups and insertions use binary search, so they rely on the points
 * being in ascending time order; the edits keep that order, and shift_from sorts again because
 * moving points can break it. write_range is built from value_at and set_point, and both value_at
 * and thin take their straight lines from line_at.
 */
#include <halvorin/model/automation.hpp>

#include <halvorin/base/numbers.hpp>

#include <algorithm>
#include <cmath>

namespace halvorin::model::automation {
namespace {

bool before_time(const AutomationPoint& p, std::int64_t t) {
  return p.at < t;
}
bool time_before(std::int64_t t, const AutomationPoint& p) {
  return t < p.at;
}

// The straight line from a to b evaluated at t, in 32-bit floats: the time differences are taken in 64
// bits and narrowed, the quotient and the product are 32-bit.
float line_at(const AutomationPoint& a, const AutomationPoint& b, std::int64_t t) {
  const std::int64_t span = base::sat_sub(b.at, a.at);
  // Two points at one time leave no span to divide by, so the earlier one's value stands.
  if (span <= 0) return a.value;
  const float frac = static_cast<float>(base::sat_sub(t, a.at)) / static_cast<float>(span);
  return a.value + frac * (b.value - a.value);
}

}  // namespace

float AutomationLane::value_at(std::int64_t t, float fallback) const noexcept {
  if (points.empty()) return fallback;
  // Past this line t lies after the first point, so the search below cannot return begin() and
  // std::prev is valid.
  if (points.size() == 1 || t <= points.front().at) return points.front().value;
  // The last point at or before t: of several points at one time, the last of them.
  const auto after = std::upper_bound(points.begin(), points.end(), t, time_before);
  const auto p0 = std::prev(after);
  if (after == points.end()) return p0->value;
  if (param.stepped()) return p0->value;
  return line_at(*p0, *after, t);
}

void AutomationLane::set_point(std::int64_t at, float value) {
  // NaN is caught separately because std::clamp's comparisons would let it through.
  value = std::isnan(value) ? 0.0f : std::clamp(value, param.min(), param.max());
  const auto it = std::lower_bound(points.begin(), points.end(), at, before_time);
  if (it != points.end() && it->at == at)
    it->value = value;
  else
    points.insert(it, AutomationPoint{at, value});
}

// The range is half-open: a point exactly at end survives.
std::size_t AutomationLane::clear_range(std::int64_t start, std::int64_t end) {
  if (start >= end) return 0;
  return std::erase_if(points, [&](const AutomationPoint& p) { return p.at >= start && p.at < end; });
}

void AutomationLane::write_range(std::int64_t start, std::int64_t end, float value, float fallback) {
  if (end <= start) return;
  // Both outer levels are sampled before the erase, since the points that shape them may be among
  // those removed.
  const float before = value_at(base::sat_sub(start, 1), fallback);
  const float after = value_at(end, fallback);
  const std::int64_t end1 = base::sat_add(end, 1);
  std::erase_if(points, [&](const AutomationPoint& p) { return p.at >= start && p.at < end1; });
  // The neighbours one tick outside pin the old curve, so the new value does not ramp into it.
  // Writing 100 to 200 leaves points at 99 (before), 100 and 200 (value) and 201 (after).
  if (start > 0) set_point(start - 1, before);
  set_point(start, value);
  set_point(end, value);
  set_point(end1, after);
}

std::size_t AutomationLane::thin(float tolerance) {
  const std::size_t n = points.size();
  // Written as a negated comparison so that a NaN tolerance is refused along with negative ones.
  if (n < 3 || !(tolerance >= 0.0f)) return 0;
  std::vector<std::uint8_t> remove(n, 0);
  std::size_t anchor = 0;
  std::size_t removed = 0;
  for (std::size_t i = 1; i + 1 < n; ++i) {
    // The line runs from the last kept point to the next point. With (0, 0), (10, 1), (20, 2) it
    // reads 1 at time 10, so the middle point goes even at tolerance 0. The loop bounds keep the
    // first and last points.
    const float line = line_at(points[anchor], points[i + 1], points[i].at);
    if (std::fabs(line - points[i].value) <= tolerance) {
      remove[i] = 1;
      ++removed;
    } else {
      anchor = i;
    }
  }
  std::size_t out = 0;
  for (std::size_t i = 0; i < n; ++i)
    if (!remove[i]) points[out++] = points[i];
  points.resize(out);
  return removed;
}

void AutomationLane::shift_from(std::int64_t from, std::int64_t delta) {
  if (points.empty()) return;
  for (auto& p : points)
    if (p.at >= from) p.at = std::max<std::int64_t>(base::sat_add(p.at, delta), 0);
  if (points.size() < 2) return;
  // A negative delta can carry moved points past unmoved ones: times 50, 100, 120 shifted from 100
  // by -60 become 50, 40, 60.
  std::stable_sort(points.begin(), points.end(),
                   [](const AutomationPoint& a, const AutomationPoint& b) { return a.at < b.at; });
  // Of points that now share a time, the one that came first (an unmoved point before a moved one) stays.
  const auto last =
      std::unique(points.begin(), points.end(),
                  [](const AutomationPoint& a, const AutomationPoint& b) { return a.at == b.at; });
  points.erase(last, points.end());
}

}  // namespace halvorin::model::automation

namespace halvorin::json {

using model::automation::AutomationLane;
using model::automation::AutomationPoint;

void Codec<AutomationPoint>::write(Out& o, const AutomationPoint& p) {
  o.begin_object();
  o.field("at", p.at);
  o.field("value", p.value);
  o.end_object();
}

// Fields are read into a local, so out is unchanged when the record fails.
Status Codec<AutomationPoint>::read(const Node& n, AutomationPoint& out) {
  AutomationPoint p;
  auto st = Record(n, "AutomationPoint").req("at", p.at).req("value", p.value).finish();
  if (st) out = p;
  return st;
}

void Codec<AutomationLane>::write(Out& o, const AutomationLane& l) {
  o.begin_object();
  o.field("param", l.param);
  o.field("points", l.points);
  o.field("enabled", l.enabled);
  o.end_object();
}

Status Codec<AutomationLane>::read(const Node& n, AutomationLane& out) {
  AutomationLane l;
  l.enabled = false;  // a lane written without the flag is off
  auto st = Record(n, "AutomationLane")
                .req("param", l.param)
                .req("points", l.points)
                .opt("enabled", l.enabled)
                .finish();
  if (st) out = std::move(l);
  return st;
}

}  // namespace halvorin::json
