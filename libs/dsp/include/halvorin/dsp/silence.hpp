#pragma once
// The stretches of audio above a level, merged across short gaps and padded.

#include <cstdint>
#include <vector>

#include <halvorin/dsp/offline.hpp>

namespace halvorin::dsp::offline {

// A frame range [start, end).
struct FrameRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool operator==(const FrameRange&) const = default;
};

// Ranges in increasing order, neither overlapping nor touching. A frame is loud when a finite sample of any
// channel exceeds the threshold (dBFS; NaN counts as -48); quiet stretches shorter than `min_gap` frames
// do not split a range.
std::vector<FrameRange> non_silent_ranges(const Channels& channels, float threshold_db, std::uint64_t min_gap,
                                          std::uint64_t pad_before, std::uint64_t pad_after);

}  // namespace halvorin::dsp::offline
