/*
 * Turns a filter kind, frequency, Q, gain and sample rate into five float coefficients for a
 * second-order section. Inputs are bounded first, and the arithmetic stays in double until the
 * final narrowing. One-pole kinds return early with zero second-order terms; the others share one
 * set of intermediates, fill six raw terms and divide by a0, so the stored set implies a leading
 * denominator term of 1.
 */
#include <halvorin/dsp/biquad.hpp>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace halvorin::dsp {

namespace {

bool all_finite(const Coeffs& c) {
  return std::isfinite(c.b0) && std::isfinite(c.b1) && std::isfinite(c.b2) && std::isfinite(c.a1) &&
         std::isfinite(c.a2);
}

}  // namespace

Coeffs Coeffs::design(FilterKind kind, float freq, float q, float gain_db, float sample_rate) noexcept {
  const double fs = sane_rate(double{sample_rate});
  // The upper limit keeps w0 below pi, so the one-pole tangent stays finite: at fs = 48000 the
  // highest frequency is 23520 Hz.
  const double f = std::isfinite(freq) ? std::clamp(double{freq}, 1.0, 0.49 * fs) : 1000.0;
  const double w0 = 2.0 * std::numbers::pi * f / fs;

  if (kind == FilterKind::OnePoleLowPass || kind == FilterKind::OnePoleHighPass) {
    const double g = std::tan(w0 / 2.0);
    const double h = 1.0 / (1.0 + g);
    Coeffs c;
    c.a1 = static_cast<float>((g - 1.0) * h);
    c.a2 = 0.0f;
    c.b2 = 0.0f;
    if (kind == FilterKind::OnePoleLowPass) {
      // At DC, b0 + b1 and 1 + a1 both equal 2g / (1 + g), giving unity gain.
      c.b0 = c.b1 = static_cast<float>(g * h);
    } else {
      c.b0 = static_cast<float>(h);
      c.b1 = -c.b0;
    }
    return c;
  }

  const double qq = std::isfinite(q) ? std::clamp(double{q}, 0.025, 100.0) : 1.0 / std::numbers::sqrt2;
  const double g = std::isfinite(gain_db) ? std::clamp(double{gain_db}, -48.0, 48.0) : 0.0;
  // Dividing by 40, not 20, gives the square root of the linear gain, because peak and shelf
  // formulas apply it twice: 12 dB gives a ≈ 2 and a peak gain of a * a ≈ 4.
  const double a = std::pow(10.0, g / 40.0);
  const double alpha = std::sin(w0) / (2.0 * qq);
  const double c = std::cos(w0);
  const double sa = 2.0 * std::sqrt(a) * alpha;

  double b0 = 1, b1 = 0, b2 = 0, a0 = 1, a1 = 0, a2 = 0;
  switch (kind) {
    case FilterKind::LowPass:
      b0 = (1 - c) / 2, b1 = 1 - c, b2 = (1 - c) / 2, a0 = 1 + alpha, a1 = -2 * c, a2 = 1 - alpha;
      break;
    case FilterKind::HighPass:
      b0 = (1 + c) / 2, b1 = -(1 + c), b2 = (1 + c) / 2, a0 = 1 + alpha, a1 = -2 * c, a2 = 1 - alpha;
      break;
    case FilterKind::BandPass:
      b0 = alpha, b1 = 0, b2 = -alpha, a0 = 1 + alpha, a1 = -2 * c, a2 = 1 - alpha;
      break;
    case FilterKind::Notch:
      b0 = 1, b1 = -2 * c, b2 = 1, a0 = 1 + alpha, a1 = -2 * c, a2 = 1 - alpha;
      break;
    case FilterKind::Peak:
      b0 = 1 + alpha * a, b1 = -2 * c, b2 = 1 - alpha * a, a0 = 1 + alpha / a, a1 = -2 * c,
      a2 = 1 - alpha / a;
      break;
    case FilterKind::LowShelf:
      b0 = a * ((a + 1) - (a - 1) * c + sa);
      b1 = 2 * a * ((a - 1) - (a + 1) * c);
      b2 = a * ((a + 1) - (a - 1) * c - sa);
      a0 = (a + 1) + (a - 1) * c + sa;
      a1 = -2 * ((a - 1) + (a + 1) * c);
      a2 = (a + 1) + (a - 1) * c - sa;
      break;
    case FilterKind::HighShelf:
      b0 = a * ((a + 1) + (a - 1) * c + sa);
      b1 = -2 * a * ((a - 1) + (a + 1) * c);
      b2 = a * ((a + 1) + (a - 1) * c - sa);
      a0 = (a + 1) - (a - 1) * c + sa;
      a1 = 2 * ((a - 1) - (a + 1) * c);
      a2 = (a + 1) - (a - 1) * c - sa;
      break;
    case FilterKind::AllPass:
      // The numerator is the denominator reversed, so only phase changes.
      b0 = 1 - alpha, b1 = -2 * c, b2 = 1 + alpha, a0 = 1 + alpha, a1 = -2 * c, a2 = 1 - alpha;
      break;
    // An unlisted kind keeps b0 = a0 = 1 and passes the signal unchanged.
    default:
      break;
  }
  Coeffs out{static_cast<float>(b0 / a0), static_cast<float>(b1 / a0), static_cast<float>(b2 / a0),
             static_cast<float>(a1 / a0), static_cast<float>(a2 / a0)};
  // Checked after narrowing, so a double too large for float is caught too.
  return all_finite(out) ? out : identity();
}

}  // namespace halvorin::dsp
