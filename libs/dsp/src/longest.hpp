#pragma once
// The length of planar audio whose channels may differ in length.

#include <algorithm>
#include <cstddef>

#include <halvorin/dsp/offline.hpp>

namespace halvorin::dsp::offline {

// Frames in the longest channel; 0 for no channels.
inline std::size_t longest(const Channels& channels) noexcept {
  std::size_t n = 0;
  for (const auto& c : channels) n = std::max(n, c.size());
  return n;
}

}  // namespace halvorin::dsp::offline
