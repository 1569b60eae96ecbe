#include <halvorin/dsp/meter.hpp>

#include <algorithm>
#include <cmath>
#include <numbers>

#include <halvorin/base/numbers.hpp>
#include <halvorin/dsp/util.hpp>

namespace halvorin::dsp::meter {

namespace {

constexpr double SILENT_POWER = 1e-20;
constexpr double LUFS_OFFSET = 0.691;
constexpr float ABSOLUTE_GATE = -70.0f;
constexpr float BIN_WIDTH = 0.05f;

// Pre-warped bilinear designs of the two K-weighting stages for the working rate.
std::array<Biquad, 2> k_weighting(double r) {
  std::array<Biquad, 2> stages{};
  {
    const double k = std::tan(5284.078578647628 / r);
    const double q = 0.7071752369554196;
    const double vh = 1.5848647011308556;
    const double vb = 1.2587209302325617;
    const double a0 = 1.0 + k / q + k * k;
    stages[0].coeffs = Coeffs{
        static_cast<float>((vh + vb * k / q + k * k) / a0), static_cast<float>(2.0 * (k * k - vh) / a0),
        static_cast<float>((vh - vb * k / q + k * k) / a0), static_cast<float>(2.0 * (k * k - 1.0) / a0),
        static_cast<float>((1.0 - k / q + k * k) / a0)};
  }
  {
    const double k = std::tan(119.8061151453059 / r);
    const double q = 0.5003270373238773;
    const double a0 = 1.0 + k / q + k * k;
    stages[1].coeffs = Coeffs{1.0f, -2.0f, 1.0f, static_cast<float>(2.0 * (k * k - 1.0) / a0),
                              static_cast<float>((1.0 - k / q + k * k) / a0)};
  }
  return stages;
}

double loudness(double power) {
  return 10.0 * std::log10(power) - LUFS_OFFSET;
}

}  // namespace

LoudnessMeter::LoudnessMeter(float sample_rate, std::size_t channels) {
  sample_rate_ = sane_rate(sample_rate);
  const std::size_t count = channels == 0 ? 1 : sane_channels(channels);
  weights_.assign(count, 1.0f);
  if (count == 6) weights_ = {1.0f, 1.0f, 1.0f, 0.0f, 1.41f, 1.41f};
  filters_.assign(count, k_weighting(double{sample_rate_}));
  block_energy_.assign(count, 0.0);
  peak_history_.assign(count, std::array<float, HISTORY>{});
  block_len_ = std::max<std::uint64_t>(1, base::f64_to_u64(0.1 * double{sample_rate_}));

  std::array<float, 48> taps{};
  for (int i = 0; i < 48; ++i) {
    const double t = (i - 23.5) / 4.0;
    const double s = std::fabs(t) < 1e-12 ? 1.0 : std::sin(std::numbers::pi * t) / (std::numbers::pi * t);
    const double w = 0.42 - 0.5 * std::cos(2.0 * std::numbers::pi * i / 47.0) +
                     0.08 * std::cos(4.0 * std::numbers::pi * i / 47.0);
    taps[i] = static_cast<float>(w * s);
  }
  for (std::size_t p = 0; p < 4; ++p) {
    float sum = 0.0f;
    for (std::size_t m = 0; m < HISTORY; ++m) {
      taps_[p][m] = taps[p + 4 * m];
      sum += taps_[p][m];
    }
    if (std::fabs(sum) > 1e-6f)
      for (float& h : taps_[p]) h /= sum;
  }
}

template <class Get>
void LoudnessMeter::run(std::size_t buffers, std::size_t frames, Get get) noexcept {
  const std::size_t measured = std::min(buffers, weights_.size());
  for (std::size_t i = 0; i < frames; ++i) {
    for (std::size_t k = 0; k < measured; ++k) {
      float x = get(k, i);
      if (!std::isfinite(x)) x = 0.0f;
      auto& f = filters_[k];
      const double y = f[1].step(f[0].step(x));
      block_energy_[k] += y * y;

      auto& h = peak_history_[k];
      std::copy_backward(h.begin(), h.end() - 1, h.end());
      h[0] = x;
      float peak = std::fabs(x);
      for (const auto& phase : taps_) {
        float v = 0.0f;
        for (std::size_t m = 0; m < HISTORY; ++m) v += phase[m] * h[m];
        if (!std::isnan(v)) peak = std::max(peak, std::fabs(v));
      }
      if (peak > true_peak) true_peak = peak;
    }
    if (++block_pos_ == block_len_) end_block();
  }
}

void LoudnessMeter::process(Buffers buffers, std::size_t frames) noexcept {
  const std::size_t measured = std::min(buffers.size(), weights_.size());
  const std::size_t n = frames_in(buffers, frames, measured);
  run(measured, n, [&](std::size_t k, std::size_t i) { return buffers[k][i]; });
}

void LoudnessMeter::process(const std::vector<std::vector<float>>& channels, std::size_t frames) noexcept {
  const std::size_t measured = std::min(channels.size(), weights_.size());
  const std::size_t n = frames_in(channels, frames, measured);
  run(measured, n, [&](std::size_t k, std::size_t i) { return channels[k][i]; });
}

void LoudnessMeter::end_block() noexcept {
  double e = 0.0;
  for (std::size_t k = 0; k < weights_.size(); ++k) {
    e += double{weights_[k]} * block_energy_[k] / double(block_pos_);
    block_energy_[k] = 0.0;
  }
  block_pos_ = 0;
  ring_[ring_pos_] = e;
  ring_pos_ = (ring_pos_ + 1) % RING;
  ring_filled_ = std::min<std::uint64_t>(ring_filled_ + 1, RING);
  if (ring_filled_ < 4) return;

  double sum = 0.0;
  for (std::size_t i = 1; i <= 4; ++i) sum += ring_[(ring_pos_ + RING - i) % RING];
  const double l = sum / 4.0;
  if (l <= SILENT_POWER) return;
  const float lufs = static_cast<float>(loudness(l));
  momentary_max = std::max(momentary_max, lufs);
  if (lufs > ABSOLUTE_GATE) {
    const auto bin = std::min<std::size_t>(
        static_cast<std::size_t>(std::floor((lufs - ABSOLUTE_GATE) / BIN_WIDTH)), BINS - 1);
    hist_count_[bin] += 1;
    hist_power_[bin] += l;
  }
}

float LoudnessMeter::integrated_lufs() const noexcept {
  std::uint64_t n = 0;
  double p = 0.0;
  for (std::size_t j = 0; j < BINS; ++j) {
    n += hist_count_[j];
    p += hist_power_[j];
  }
  if (n == 0) return -144.0f;
  const double mean = p / double(n);
  const float threshold = mean <= SILENT_POWER ? -154.0f : static_cast<float>(loudness(mean)) - 10.0f;
  std::uint64_t n2 = 0;
  double p2 = 0.0;
  for (std::size_t j = 0; j < BINS; ++j) {
    const float centre = (static_cast<float>(j) + 0.5f) * BIN_WIDTH + ABSOLUTE_GATE;
    if (centre > threshold) {
      n2 += hist_count_[j];
      p2 += hist_power_[j];
    }
  }
  if (n2 == 0 || p2 / double(n2) <= SILENT_POWER) return -144.0f;
  return static_cast<float>(loudness(p2 / double(n2)));
}

}  // namespace halvorin::dsp::meter
