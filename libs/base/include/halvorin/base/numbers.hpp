#pragma once
// Number helpers shared by every library: float-to-integer conversion without undefined behaviour,
// saturating sums of positions, narrowing of 64-bit floats to 32 bits.

#include <cstdint>

namespace halvorin::base {

// NaN gives 0, values beyond the i64 range saturate, everything else rounds to nearest with halves away
// from zero.
std::int64_t f64_to_i64(double v) noexcept;

// Same rule for other widths.
std::int32_t f64_to_i32(double v) noexcept;
std::uint64_t f64_to_u64(double v) noexcept;
std::uint32_t f64_to_u32(double v) noexcept;

// Truncating conversion toward zero with the same NaN and saturation rules.
std::int64_t f64_trunc_i64(double v) noexcept;

std::int64_t sat_add(std::int64_t a, std::int64_t b) noexcept;
std::int64_t sat_sub(std::int64_t a, std::int64_t b) noexcept;
std::int64_t sat_mul(std::int64_t a, std::int64_t b) noexcept;
std::uint64_t sat_add_u(std::uint64_t a, std::uint64_t b) noexcept;

// Nearest 32-bit float; a finite value beyond the f32 range becomes the signed infinity, NaN stays NaN.
float narrow_f32(double v) noexcept;

// 10^(dB/20) in 64-bit floats.
double db_to_gain(double db) noexcept;

}  // namespace halvorin::base
