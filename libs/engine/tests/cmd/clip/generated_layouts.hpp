#pragma once
// What the clip commands' tests over generated layouts share: the layout, the seeded draws that make it,
// and the untidy selection the commands are given.

#include "test_support.hpp"

#include <cstdint>
#include <utility>
#include <vector>

namespace halvorin::engine::testing {

// A generated session and the clips to hand the commands.
struct Layout {
  Session session;
  std::vector<ClipId> selected;
};

// A number in [0, n) drawn from `seed`, which moves on: the same seed gives the same layout.
inline std::int64_t draw(std::uint64_t& seed, std::int64_t n) {
  seed = seed * 6364136223846793005u + 1442695040888963407u;
  return static_cast<std::int64_t>((seed >> 33) % static_cast<std::uint64_t>(n));
}

// About three in four of `all`, out of order, the first listed twice, then an id that names no clip.
inline std::vector<ClipId> untidy_selection(const std::vector<ClipId>& all, std::uint64_t& seed) {
  std::vector<ClipId> out;
  for (auto id : all)
    if (draw(seed, 4) != 0) out.push_back(id);
  for (std::size_t i = out.size(); i > 1; --i)
    std::swap(out[i - 1], out[static_cast<std::size_t>(draw(seed, static_cast<std::int64_t>(i)))]);
  if (!out.empty()) out.push_back(out.front());
  out.push_back(ClipId{999999});
  return out;
}

// Clip ids as the JSON array the clip commands take.
inline json::Value id_list(const std::vector<ClipId>& ids) {
  json::Value out = json::Value::array();
  for (auto id : ids) out.push_back(id.value);
  return out;
}

}  // namespace halvorin::engine::testing
