#pragma once
// Waveform overview of one channel: a pyramid of (min, max) pairs, 32 samples per pair at level 0 and four
// pairs of the level below per pair above, up to a single pair.

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace halvorin::audio_io::peaks {

struct Peaks {
  std::vector<std::vector<std::pair<float, float>>> levels;
  std::uint64_t sample_count = 0;

  static Peaks build(std::span<const float> samples);
  bool operator==(const Peaks&) const = default;
};

}  // namespace halvorin::audio_io::peaks
