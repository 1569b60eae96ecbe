#pragma once
// Shared helpers of the renderer's strip, routing and slot code.

#include <halvorin/model/automation.hpp>
#include <halvorin/model/track.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace halvorin::mix::detail {

// A dB value as a linear gain in single precision: NaN and -144 dB or below give 0, +200 dB at most.
inline float db_gain(float db) noexcept {
  if (std::isnan(db) || db <= -144.0f) return 0.0f;
  return std::pow(10.0f, std::min(db, 200.0f) / 20.0f);
}

// Value of a lane's points at a position: the first value at or before the first point, the last point at
// or before the position, interpolated towards a later next point.
inline float points_at(const std::vector<model::automation::AutomationPoint>& pts,
                       std::int64_t position) noexcept {
  if (position <= pts.front().at || pts.size() == 1) return pts.front().value;
  const auto after = std::upper_bound(pts.begin(), pts.end(), position,
                                      [](std::int64_t p, const auto& pt) { return p < pt.at; });
  const auto p = std::prev(after);
  if (after == pts.end() || after->at <= p->at) return p->value;
  const float frac = static_cast<float>(position - p->at) / static_cast<float>(after->at - p->at);
  return p->value + frac * (after->value - p->value);
}

// The first lane of Plugin {slot, param}, compared without building a parameter.
inline const model::automation::AutomationLane* plugin_lane(const model::track::Track& track,
                                                            std::size_t slot,
                                                            std::string_view param) noexcept {
  for (const auto& lane : track.automation) {
    if (lane.param.kind() == model::automation::AutoParam::Kind::Plugin && lane.param.slot() == slot &&
        lane.param.param() == param)
      return &lane;
  }
  return nullptr;
}

// The first lane of a parameter that has no name (volume, mute, send level ...).
inline const model::automation::AutomationLane* lane_of(const model::track::Track& track,
                                                        model::automation::AutoParam::Kind kind,
                                                        std::size_t index) noexcept {
  for (const auto& lane : track.automation) {
    if (lane.param.kind() == kind && lane.param.index() == index) return &lane;
  }
  return nullptr;
}

// Spans over the first channels of a planar set, for handing to a plug-in.
struct SpanSet {
  std::array<std::span<float>, 16> spans{};
  std::size_t count = 0;
  SpanSet(std::span<std::vector<float>> buffers) noexcept {
    count = std::min<std::size_t>(buffers.size(), spans.size());
    for (std::size_t c = 0; c < count; ++c) spans[c] = std::span<float>(buffers[c]);
  }
  std::span<const std::span<float>> view() const noexcept { return {spans.data(), count}; }
};

}  // namespace halvorin::mix::detail
