#pragma once
// 128-bit helpers for the integer arithmetic of positions, bars and frames: intermediate products of 64-bit
// counts are formed exactly, then saturated or refused when they leave the 64-bit range.

#include <cstdint>
#include <limits>

namespace halvorin::time::detail {

__extension__ typedef __int128 i128;

inline constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
inline constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

constexpr bool fits_i64(i128 v) {
  return v >= kMin && v <= kMax;
}

constexpr std::int64_t saturate(i128 v) {
  if (v > kMax) return kMax;
  if (v < kMin) return kMin;
  return static_cast<std::int64_t>(v);
}

// Rounded toward negative infinity; d > 0.
constexpr i128 floor_div(i128 n, i128 d) {
  i128 q = n / d;
  if (n % d != 0 && n < 0) --q;
  return q;
}

// Floor division for any nonzero divisor.
constexpr i128 floor_div_any(i128 n, i128 d) {
  i128 q = n / d;
  if (n % d != 0 && ((n < 0) != (d < 0))) --q;
  return q;
}

}  // namespace halvorin::time::detail
