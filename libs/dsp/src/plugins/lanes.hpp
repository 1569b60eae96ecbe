#pragma once
// Four floats side by side, and the runs of frames the busiest plug-ins work in. A run lets the library
// calls of many frames be under way at once and independent channels, lines or voices share one vector,
// while every lane still does the float operations of the plain per-sample formulas in their order, so
// the output stays the same to the bit.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>

#include <halvorin/dsp/util.hpp>

namespace halvorin::dsp::plugins::lanes {

using Quad = float __attribute__((vector_size(4 * sizeof(float))));
using QuadMask = std::int32_t __attribute__((vector_size(4 * sizeof(float))));

inline Quad abs4(Quad v) noexcept {
  return std::bit_cast<Quad>(std::bit_cast<QuadMask>(v) & 0x7fffffff);
}

// The lanes that `flush` keeps.
inline QuadMask kept4(Quad v) noexcept {
  const Quad a = abs4(v);
  return (a > 1e-25f) & (a <= std::numeric_limits<float>::max());
}

// `flush` lane by lane.
inline Quad flush4(Quad v) noexcept {
  return std::bit_cast<Quad>(std::bit_cast<QuadMask>(v) & kept4(v));
}

// Non-finite lanes become 0.
inline Quad finite4(Quad v) noexcept {
  return std::bit_cast<Quad>(std::bit_cast<QuadMask>(v) & (abs4(v) <= std::numeric_limits<float>::max()));
}

// The lanes of `v` where `mask` is set, of `w` elsewhere.
inline Quad select4(QuadMask mask, Quad v, Quad w) noexcept {
  return std::bit_cast<Quad>((std::bit_cast<QuadMask>(v) & mask) | (std::bit_cast<QuadMask>(w) & ~mask));
}

inline constexpr std::size_t RUN = 64;  // frames worked out together
using RunValues = std::array<float, RUN>;

// The next `len` values of a smoother, one step per frame; one that has reached its target stays there.
inline void glide(Smoother& s, RunValues& out, std::size_t len) noexcept {
  if (!s.gliding()) {
    for (std::size_t i = 0; i < len; ++i) out[i] = s.current;
    return;
  }
  for (std::size_t i = 0; i < len; ++i) out[i] = s.advance(1);
}

}  // namespace halvorin::dsp::plugins::lanes
