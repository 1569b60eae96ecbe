#pragma once
// Repair of a number read from a file: a non-finite value takes its replacement first and is clamped
// afterwards, so an infinity never lands on the nearer bound.

#include <algorithm>
#include <cmath>

namespace halvorin::model::detail {

inline float repair(float v, float replacement, float lo, float hi) {
  if (!std::isfinite(v)) v = replacement;
  return std::min(std::max(v, lo), hi);
}

}  // namespace halvorin::model::detail
