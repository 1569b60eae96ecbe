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

NonSilentScan::NonSilentScan(float threshold_db, std::uint64_t min_gap, std::uint64_t pad_before,
                             std::uint64_t pad_after)
    : level_(threshold_level(threshold_db)),
      gap_(std::max<std::uint64_t>(min_gap, 1)),
      pad_before_(pad_before),
      pad_after_(pad_after) {}

void NonSilentScan::add(std::uint64_t s, std::uint64_t e) {
  // The end is kept within the frames only at `finish`, when their count is known: a range reaching past
  // the last frame is merged with whatever follows it either way, so no choice here depends on it.
  const FrameRange r{s > pad_before_ ? s - pad_before_ : 0, base::sat_add_u(e, pad_after_)};
  if (!ranges_.empty() && r.start <= ranges_.back().end)
    ranges_.back().end = std::max(ranges_.back().end, r.end);
  else
    ranges_.push_back(r);
}

void NonSilentScan::feed(const Channels& channels, std::size_t frames) {
  const auto loud = [&](std::size_t i) {
    for (const auto& c : channels)
      if (i < c.size() && std::isfinite(c[i]) && std::fabs(c[i]) > level_) return true;
    return false;
  };
  for (std::size_t i = 0; i < frames; ++i) {
    if (!loud(i)) continue;
    const std::uint64_t at = frames_ + i;
    if (open_ && at - last_ > gap_) {
      add(start_, last_ + 1);
      open_ = false;
    }
    if (!open_) start_ = at, open_ = true;
    last_ = at;
  }
  frames_ += frames;
}

std::vector<FrameRange> NonSilentScan::finish() && {
  if (open_) add(start_, last_ + 1);
  open_ = false;
  for (auto& r : ranges_) r.end = std::min(r.end, frames_);
  return std::move(ranges_);
}

std::vector<FrameRange> non_silent_ranges(const Channels& channels, float threshold_db, std::uint64_t min_gap,
                                          std::uint64_t pad_before, std::uint64_t pad_after) {
  std::size_t len = 0;
  for (const auto& c : channels) len = std::max(len, c.size());
  NonSilentScan scan(threshold_db, min_gap, pad_before, pad_after);
  scan.feed(channels, len);
  return std::move(scan).finish();
}

}  // namespace halvorin::dsp::offline
