#include <halvorin/dsp/stretch.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>

#include <halvorin/base/numbers.hpp>
#include <halvorin/dsp/util.hpp>

#include "longest.hpp"

namespace halvorin::dsp::offline {

namespace {

struct StretchSizes {
  std::size_t frame = 0;    // N
  std::size_t hop = 0;      // N / 2
  std::int64_t radius = 0;  // S
};

StretchSizes stretch_sizes(float sample_rate) noexcept {
  const double r = sane_rate(double{sample_rate});
  const auto t = static_cast<std::size_t>(std::max<std::int64_t>(base::f64_trunc_i64(r * 0.04), 0));
  const std::size_t n = t < 64 ? 64 : std::min<std::size_t>(t & ~std::size_t{1}, 8192);
  const auto s = std::max<std::int64_t>(base::f64_trunc_i64(r * 0.01), 0);
  return {n, n / 2, std::min<std::int64_t>(s < 9 ? 8 : s, 2048)};
}

// Similarity of the guide at `cand` to where the previous frame would continue (`ref`): every second
// sample of the first half-frame, normalised by the candidate's energy only.
float score(const std::vector<float>& m, std::int64_t ref, std::int64_t cand, std::size_t half) noexcept {
  const auto len = static_cast<std::int64_t>(m.size());
  const auto at = [&](std::int64_t i) { return (i >= 0 && i < len) ? m[static_cast<std::size_t>(i)] : 0.0f; };
  float dot = 0.0f, energy = 0.0f;
  for (std::size_t k = 0; k < half; k += 2) {
    const auto kk = static_cast<std::int64_t>(k);
    const float c = at(cand + kk);
    dot += at(ref + kk) * c;
    energy += c * c;
  }
  return dot / std::sqrt(1e-9f + energy);
}

}  // namespace

Channels time_stretch(const Channels& channels, double factor, float sample_rate) {
  const std::size_t len = longest(channels);
  const std::size_t nch = channels.size();
  factor = std::isfinite(factor) ? std::clamp(factor, 0.1, 10.0) : 1.0;
  const auto out_len =
      static_cast<std::size_t>(std::min(base::f64_to_u64(static_cast<double>(len) * factor), MAX_FRAMES));

  if (nch == 0 || len == 0) return Channels(nch, std::vector<float>(out_len, 0.0f));
  if (std::fabs(factor - 1.0) < 1e-9) {
    Channels out = channels;
    for (auto& c : out) c.resize(out_len, 0.0f);
    return out;
  }

  const StretchSizes sz = stretch_sizes(sample_rate);
  const std::size_t n = sz.frame, hop = sz.hop;
  std::vector<float> window(n);
  for (std::size_t i = 0; i < n; ++i)
    window[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * double(i) / double(n)));

  std::vector<float> guide(len);
  for (std::size_t i = 0; i < len; ++i) {
    float s = -0.0f;
    for (const auto& c : channels) s += i < c.size() ? c[i] : 0.0f;
    guide[i] = s / static_cast<float>(nch);
  }

  Channels out(nch, std::vector<float>(out_len + n, 0.0f));
  std::vector<float> wsum(out_len + n, 0.0f);
  std::int64_t prev = 0;
  for (std::size_t j = 0, g = 0; g < out_len; ++j, g += hop) {
    std::int64_t e = 0;
    if (j > 0) {
      const std::int64_t nominal = base::f64_to_i64(static_cast<double>(g) / factor);
      const std::int64_t ref = prev + static_cast<std::int64_t>(hop);
      const std::int64_t lo = std::max<std::int64_t>(nominal - sz.radius, 0);
      const std::int64_t hi = nominal + sz.radius;
      std::int64_t best = std::max<std::int64_t>(nominal, 0);
      float best_score = -std::numeric_limits<float>::infinity();
      const auto consider = [&](std::int64_t c) {
        const float s = score(guide, ref, c, hop);
        if (s > best_score) best_score = s, best = c;
      };
      for (std::int64_t c = lo; c <= hi; c += 4) consider(c);
      const std::int64_t fine_hi = std::min(best + 3, hi);
      for (std::int64_t c = std::max(best - 3, lo); c <= fine_hi; ++c) consider(c);
      e = best;
    }
    prev = e;
    const auto start = static_cast<std::size_t>(e);
    for (std::size_t c = 0; c < nch; ++c) {
      const auto& in = channels[c];
      float* dst = out[c].data() + g;
      for (std::size_t h = 0; h < n; ++h) {
        const std::size_t src = start + h;
        dst[h] += (src < in.size() ? in[src] : 0.0f) * window[h];
      }
    }
    for (std::size_t h = 0; h < n; ++h) wsum[g + h] += window[h];
  }

  // Near the very start the first window is close to 0: dividing there would only amplify rounding.
  for (auto& c : out) {
    for (std::size_t i = 0; i < c.size(); ++i)
      if (wsum[i] > 0.001f) c[i] /= wsum[i];
    c.resize(out_len);
  }
  return out;
}

}  // namespace halvorin::dsp::offline
