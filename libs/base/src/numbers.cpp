/*
 * Converts and adds numbers so that results out of range end at a limit instead of in undefined
 * behaviour. The conversions test for NaN and the range before the cast, because C++ leaves
 * casting a double that doesn't fit undefined. The integer sums rely on the compiler's overflow
 * builtins and pick the limit from the operands' signs.
 */
#include <halvorin/base/numbers.hpp>

#include <cmath>
#include <limits>

namespace halvorin::base {
namespace {

// 2^63 and 2^64 are exact doubles; anything at or beyond them does not fit.
constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo64 = 18446744073709551616.0;

double round_half_away(double v) noexcept { return std::round(v); }

}  // namespace

std::int64_t f64_trunc_i64(double v) noexcept {
  if (std::isnan(v)) return 0;
  // The largest i64, 2^63 - 1, has no exact double, so the test is against 2^63. The lower bound
  // -2^63 is exact and fits, hence the strict comparison there.
  if (v >= kTwo63) return std::numeric_limits<std::int64_t>::max();
  if (v < -kTwo63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

std::int64_t f64_to_i64(double v) noexcept {
  if (std::isnan(v)) return 0;
  return f64_trunc_i64(round_half_away(v));
}

std::int32_t f64_to_i32(double v) noexcept {
  if (std::isnan(v)) return 0;
  const double r = round_half_away(v);
  // Both i32 limits are exact doubles, so they can be compared directly after rounding:
  // 2147483646.5 becomes 2147483647 and gives the maximum.
  if (r >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (r <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(r);
}

std::uint64_t f64_to_u64(double v) noexcept {
  if (std::isnan(v)) return 0;
  const double r = round_half_away(v);
  // Also catches small negatives: -0.4 rounds to -0.0 and gives 0.
  if (r <= 0.0) return 0;
  if (r >= kTwo64) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(r);
}

std::uint32_t f64_to_u32(double v) noexcept {
  if (std::isnan(v)) return 0;
  const double r = round_half_away(v);
  if (r <= 0.0) return 0;
  if (r >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(r);
}

std::int64_t sat_add(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t r;
  // A sum overflows only when both operands have the same sign, so the sign of b alone tells the
  // direction. In sat_sub it is reversed: subtracting a negative overflows upwards.
  if (__builtin_add_overflow(a, b, &r))
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return r;
}

std::int64_t sat_sub(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t r;
  if (__builtin_sub_overflow(a, b, &r))
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return r;
}

std::int64_t sat_mul(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t r;
  // Neither operand can be zero once the product overflows, so the two signs settle which limit
  // applies.
  if (__builtin_mul_overflow(a, b, &r))
    return ((a < 0) != (b < 0)) ? std::numeric_limits<std::int64_t>::min()
                                : std::numeric_limits<std::int64_t>::max();
  return r;
}

std::uint64_t sat_add_u(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t r;
  if (__builtin_add_overflow(a, b, &r)) return std::numeric_limits<std::uint64_t>::max();
  return r;
}

float narrow_f32(double v) noexcept {
  if (std::isnan(v)) return std::numeric_limits<float>::quiet_NaN();
  constexpr double kMax = static_cast<double>(std::numeric_limits<float>::max());
  // Values between FLT_MAX and the rounding midpoint to the next power still round to FLT_MAX.
  constexpr double kHalfUlp = 0x1.0p103;  // half of the last binade's spacing (2^104 / 2)
  // The midpoint itself goes to infinity, as round-half-to-even would have it. The cast further
  // down sees only values within the float range.
  if (v > kMax) return v < kMax + kHalfUlp ? std::numeric_limits<float>::max()
                                           : std::numeric_limits<float>::infinity();
  if (v < -kMax) return v > -kMax - kHalfUlp ? -std::numeric_limits<float>::max()
                                             : -std::numeric_limits<float>::infinity();
  return static_cast<float>(v);
}

// 0 dB gives 1, 20 dB gives 10 and -20 dB gives 0.1; minus infinity gives 0.
double db_to_gain(double db) noexcept { return std::pow(10.0, db / 20.0); }

}  // namespace halvorin::base
