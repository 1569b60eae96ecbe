#pragma once
// Biquad sections in transposed direct form II and their coefficient design. Coefficients are designed in
// 64-bit floats (accuracy at low frequencies and high rates) and stored in 32-bit floats for the loop.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

#include <halvorin/dsp/util.hpp>

namespace halvorin::dsp {

enum class FilterKind : std::uint8_t {
  LowPass,
  HighPass,
  BandPass,  // 0 dB at the centre
  Notch,
  Peak,
  LowShelf,
  HighShelf,
  AllPass,
  OnePoleLowPass,
  OnePoleHighPass,
};

// Normalised coefficients (divided by a0): H(z) = (b0 + b1/z + b2/z^2) / (1 + a1/z + a2/z^2).
struct Coeffs {
  float b0 = 1.0f;
  float b1 = 0.0f;
  float b2 = 0.0f;
  float a1 = 0.0f;
  float a2 = 0.0f;

  static constexpr Coeffs identity() noexcept { return {}; }
  // Frequency limited to [1 Hz, 0.49 fs] (non-finite: 1000 Hz), Q to [0.025, 100] (non-finite: 1/sqrt 2),
  // gain to [-48, 48] dB (non-finite: 0). A second-order design with a non-finite result is the identity.
  static Coeffs design(FilterKind kind, float freq, float q, float gain_db, float sample_rate) noexcept;

  bool operator==(const Coeffs&) const = default;
};

struct Biquad {
  Coeffs coeffs;
  float z1 = 0.0f;
  float z2 = 0.0f;

  static Biquad design(FilterKind kind, float freq, float q, float gain_db, float sample_rate) noexcept {
    return Biquad{Coeffs::design(kind, freq, q, gain_db, sample_rate), 0.0f, 0.0f};
  }
  // New coefficients; the state carries on.
  void set(FilterKind kind, float freq, float q, float gain_db, float sample_rate) noexcept {
    coeffs = Coeffs::design(kind, freq, q, gain_db, sample_rate);
  }
  void reset() noexcept { z1 = z2 = 0.0f; }

  // One sample. A non-finite output gives 0 and restarts from zero state.
  float step(float x) noexcept {
    const Coeffs& c = coeffs;
    float y = c.b0 * x + z1;
    float n1 = flush(c.b1 * x - c.a1 * y + z2);
    float n2 = flush(c.b2 * x - c.a2 * y);
    if (!std::isfinite(y)) {
      y = 0.0f;
      n1 = n2 = 0.0f;
    }
    z1 = n1;
    z2 = n2;
    return y;
  }

  // Filters the first `count` samples in place.
  void process_block(std::span<float> samples, std::size_t count) noexcept {
    if (count > samples.size()) count = samples.size();
    for (std::size_t i = 0; i < count; ++i) samples[i] = step(samples[i]);
  }
};

}  // namespace halvorin::dsp
