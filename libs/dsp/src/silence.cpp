#include <halvorin/dsp/silence.hpp>

#include <algorithm>
#include <cmath>

#include <halvorin/base/numbers.hpp>

namespace halvorin::dsp::offline {

namespace {

float threshold_level(float db) noexcept {
  if (std::isnan(db)) db = -48.0f;
  if (db <= -144.0f) return 0.0f;
  return std::pow(10.0f, std::min(db, 200.0f) / 20.0f);
}

}  // namespace

std::vector<FrameRange> non_silent_ranges(const Channels& channels, float threshold_db, std::uint64_t min_gap,
                                          std::uint64_t pad_before, std::uint64_t pad_after) {
  std::vector<FrameRange> result;
  std::uint64_t len = 0;
  for (const auto& c : channels) len = std::max<std::uint64_t>(len, c.size());
  if (len == 0) return result;

  const float h = threshold_level(threshold_db);
  const auto loud = [&](std::size_t i) {
    for (const auto& c : channels)
      if (i < c.size() && std::isfinite(c[i]) && std::fabs(c[i]) > h) return true;
    return false;
  };
  const auto add = [&](std::uint64_t s, std::uint64_t e) {
    const FrameRange r{s > pad_before ? s - pad_before : 0, std::min(base::sat_add_u(e, pad_after), len)};
    if (!result.empty() && r.start <= result.back().end)
      result.back().end = std::max(result.back().end, r.end);
    else
      result.push_back(r);
  };

  const std::uint64_t gap = std::max<std::uint64_t>(min_gap, 1);
  bool open = false;
  std::uint64_t start = 0, last = 0;
  for (std::uint64_t i = 0; i < len; ++i) {
    if (!loud(static_cast<std::size_t>(i))) continue;
    if (open && i - last > gap) {
      add(start, last + 1);
      open = false;
    }
    if (!open) start = i, open = true;
    last = i;
  }
  if (open) add(start, last + 1);
  return result;
}

}  // namespace halvorin::dsp::offline
