/*
 * Reads a whole string as a signed decimal 64-bit integer with at most one sign, and returns
 * nothing for empty text, other characters or overflow.
 */
#include "parse_int.hpp"

#include <limits>

namespace halvorin::time::detail {

std::optional<std::int64_t> parse_i64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // The magnitude of the smallest value is one more than the largest.
  const std::uint64_t limit =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests v × 10 + digit > limit without overflowing: for positive input, 922337203685477580 may
    // take a 7 but not an 8.
    if (v > (limit - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  if (negative) return v == 0 ? 0 : static_cast<std::int64_t>(~(v - 1));
  return static_cast<std::int64_t>(v);
}

}  // namespace halvorin::time::detail
