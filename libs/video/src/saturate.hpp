#pragma once
// Saturating integer arithmetic of the demuxer: sums clamp to the bounds of their type.

#include <cstdint>
#include <limits>

namespace halvorin::video::isobmff::sat {

inline std::uint64_t add_u64(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}
inline std::uint64_t mul_u64(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}
// Saturating at both bounds.
inline std::int64_t add_i64(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return b > 0 ? INT64_MAX : INT64_MIN;
}
// Adds a non-negative amount, saturating at the largest signed value.
inline std::int64_t add_i64_max(std::int64_t a, std::uint64_t b) {
  if (b > static_cast<std::uint64_t>(INT64_MAX)) return INT64_MAX;
  return add_i64(a, static_cast<std::int64_t>(b));
}

}  // namespace halvorin::video::isobmff::sat
