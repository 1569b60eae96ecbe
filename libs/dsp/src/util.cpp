/*
 * Numeric helpers for audio blocks: input guards, an exponential glide towards a target, a
 * DC-removing high-pass and a power-of-two delay ring. Unusable rates, cutoffs and samples are
 * replaced, not reported. DelayLine::allocate sets length and mask together because they must
 * agree.
 */
#include <halvorin/dsp/util.hpp>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numbers>

namespace halvorin::dsp {

float sane_rate(float rate) noexcept {
  if (std::isfinite(rate) && rate >= 1000.0f) return std::min(rate, MAX_RATE);
  return DEFAULT_RATE;
}

double sane_rate(double rate) noexcept {
  if (std::isfinite(rate) && rate >= 1000.0) return std::min(rate, double{MAX_RATE});
  return DEFAULT_RATE;
}

// Squares and multiplies on the signed exponent itself: division truncates towards zero, so -5
// runs -5, -2, -1, 0 without negating INT32_MIN.
float powi(float base, std::int32_t exp) noexcept {
  const bool recip = exp < 0;
  float r = 1.0f;
  while (true) {
    if (exp & 1) r *= base;
    exp /= 2;
    if (exp == 0) break;
    base *= base;
  }
  return recip ? 1.0f / r : r;
}

float smoothing_coeff(float seconds, float rate) noexcept {
  const float samples = seconds * rate;
  if (!std::isfinite(samples) || samples < 0.001f) return 0.0f;
  return std::exp(-1.0f / samples);
}

float Smoother::advance(std::uint64_t n) noexcept {
  if (current == target) return current;
  const auto m =
      static_cast<std::int32_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::int32_t>::max()));
  current = (current - target) * powi(coeff, m) + target;
  // Snapping lets later calls take the early return; NaN fails the comparison and stays.
  if (std::fabs(current - target) <= (std::fabs(target) + 1.0f) * 1e-6f) current = target;
  return current;
}

void DcBlocker::set_cutoff(float cutoff, float sample_rate) noexcept {
  const float fc = std::isfinite(cutoff) ? std::clamp(cutoff, 0.1f, 1000.0f) : 5.0f;
  const float fs = sane_rate(sample_rate);
  r = std::exp(-2.0f * std::numbers::pi_v<float> * fc / fs);
}

float DcBlocker::process(float x) noexcept {
  // Otherwise NaN would be stored in x1 and spoil the next difference too.
  if (!std::isfinite(x)) x = 0.0f;
  float y = r * y1 + (x - x1);
  x1 = x;
  y = flush(y);
  y1 = y;
  return y;
}

void DelayLine::allocate(std::size_t max_delay) {
  constexpr std::size_t limit = std::size_t{1} << 26;
  std::size_t n = max_delay > std::numeric_limits<std::size_t>::max() - 4
                      ? std::numeric_limits<std::size_t>::max()
                      : max_delay + 4;
  // The cap is itself a power of two, so bit_ceil cannot round past it.
  n = std::min(n, limit);
  const std::size_t len = std::bit_ceil(n);
  buf.assign(len, 0.0f);
  buf.shrink_to_fit();
  mask = len - 1;
  pos = 0;
}

void DelayLine::clear() noexcept {
  std::fill(buf.begin(), buf.end(), 0.0f);
}

}  // namespace halvorin::dsp
