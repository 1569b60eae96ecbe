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

// The same ranges found a stretch of frames at a time, so that a long render need not be held whole: the
// stretches are fed in order, then `finish` gives the ranges of all the frames fed.
class NonSilentScan {
 public:
  NonSilentScan(float threshold_db, std::uint64_t min_gap, std::uint64_t pad_before, std::uint64_t pad_after);
  // The next `frames` frames; a channel shorter than that is quiet past its end.
  void feed(const Channels& channels, std::size_t frames);
  std::vector<FrameRange> finish() &&;

 private:
  void add(std::uint64_t s, std::uint64_t e);

  float level_;
  std::uint64_t gap_;
  std::uint64_t pad_before_;
  std::uint64_t pad_after_;
  std::uint64_t frames_ = 0;  // fed so far
  bool open_ = false;
  std::uint64_t start_ = 0;
  std::uint64_t last_ = 0;
  std::vector<FrameRange> ranges_;
};

}  // namespace halvorin::dsp::offline
