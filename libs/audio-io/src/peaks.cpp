/*
 * Boils a list of samples down to a pyramid of lowest/highest pairs, for looking at long audio at
 * a coarse scale. The bottom level has a pair for every 32 samples, each level above joins four
 * pairs into one, and the top is a single pair: 100 samples give 4 pairs, then 1.
 */
#include <halvorin/audio_io/peaks.hpp>

#include <algorithm>
#include <cmath>

namespace halvorin::audio_io::peaks {

Peaks Peaks::build(std::span<const float> samples) {
  Peaks p;
  p.sample_count = samples.size();
  if (samples.empty()) return p;

  std::vector<std::pair<float, float>> level;
  level.reserve((samples.size() + 31) / 32);
  for (std::size_t at = 0; at < samples.size(); at += 32) {
    const std::size_t end = std::min(samples.size(), at + 32);
    bool any = false;
    float lo = 0.0f, hi = 0.0f;
    for (std::size_t i = at; i < end; ++i) {
      const float s = samples[i];
      if (std::isnan(s)) continue;
      if (!any) {
        lo = hi = s;
        any = true;
      } else {
        lo = std::min(lo, s);
        hi = std::max(hi, s);
      }
    }
    // A block of nothing but NaN leaves the pair (0, 0).
    level.emplace_back(lo, hi);
  }
  p.levels.push_back(std::move(level));

  while (p.levels.back().size() >= 2) {
    // `below` points into `p.levels`: the push_back that ends this pass may move it.
    const auto& below = p.levels.back();
    std::vector<std::pair<float, float>> next;
    next.reserve((below.size() + 3) / 4);
    for (std::size_t at = 0; at < below.size(); at += 4) {
      const std::size_t end = std::min(below.size(), at + 4);
      auto pair = below[at];
      for (std::size_t i = at + 1; i < end; ++i) {
        pair.first = std::min(pair.first, below[i].first);
        pair.second = std::max(pair.second, below[i].second);
      }
      next.push_back(pair);
    }
    p.levels.push_back(std::move(next));
  }
  return p;
}

}  // namespace halvorin::audio_io::peaks
