#include <halvorin/dsp/silence.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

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
  // Which frames are loud, a block at a time: a frame is when a finite sample of any channel is above the
  // level (a NaN is above nothing, an infinity is not finite). In a run of loud frames only the first can
  // close a range or open one; the others only move the last loud frame on.
  constexpr std::size_t kBlock = 4096;
  constexpr float kInf = std::numeric_limits<float>::infinity();
  std::array<std::uint8_t, kBlock> loud;
  for (std::size_t from = 0; from < frames; from += kBlock) {
    const std::size_t m = std::min(kBlock, frames - from);
    std::fill_n(loud.begin(), m, std::uint8_t{0});
    for (const auto& c : channels) {
      const std::size_t have = c.size() > from ? std::min(c.size() - from, m) : 0;
      const float* x = c.data() + (have > 0 ? from : 0);
      for (std::size_t i = 0; i < have; ++i) {
        const float a = std::fabs(x[i]);
        loud[i] |= static_cast<std::uint8_t>((a > level_) & (a < kInf));
      }
    }
    const auto* begin = loud.data();
    const auto* end = begin + m;
    for (const auto* p = std::find(begin, end, std::uint8_t{1}); p != end;) {
      const std::uint64_t at = frames_ + from + static_cast<std::size_t>(p - begin);
      if (open_ && at - last_ > gap_) {
        add(start_, last_ + 1);
        open_ = false;
      }
      if (!open_) start_ = at, open_ = true;
      const auto* quiet = std::find(p, end, std::uint8_t{0});
      last_ = at + static_cast<std::size_t>(quiet - p) - 1;
      p = std::find(quiet, end, std::uint8_t{1});
    }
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
