#include <halvorin/dsp/transient.hpp>

#include <fftw3.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>

#include <halvorin/dsp/util.hpp>
#include <halvorin/platform/huge_pages.hpp>

#include "longest.hpp"

namespace halvorin::dsp::offline {

namespace {

// FFTW's planner is not reentrant, while a plan's execution is. Planning and destroying are the only calls
// that go through this lock, so concurrent analyses still transform in parallel.
std::mutex& planner_lock() {
  static std::mutex m;
  return m;
}

// A forward, unscaled, in-place transform of n points over its own buffer.
class Fft {
 public:
  explicit Fft(std::size_t n) : n_(n), buf_(fftwf_alloc_complex(n)) {
    std::lock_guard lock(planner_lock());
    plan_ = fftwf_plan_dft_1d(static_cast<int>(n), buf_, buf_, FFTW_FORWARD, FFTW_ESTIMATE);
  }
  ~Fft() {
    std::lock_guard lock(planner_lock());
    if (plan_) fftwf_destroy_plan(plan_);
    fftwf_free(buf_);
  }
  Fft(const Fft&) = delete;
  Fft& operator=(const Fft&) = delete;

  fftwf_complex* data() noexcept { return buf_; }
  void run() noexcept { fftwf_execute(plan_); }
  std::size_t size() const noexcept { return n_; }

 private:
  std::size_t n_;
  fftwf_complex* buf_;
  fftwf_plan plan_ = nullptr;
};

std::size_t trunc_frames(float v) noexcept {
  return (std::isfinite(v) && v > 0.0f) ? static_cast<std::size_t>(v) : 0;
}

// The channels' mean at each frame (a missing or non-finite sample counts as 0) into `mono`, which may be
// the first channel's own storage: each frame reads only its own samples before it is written.
void mix_down(const Channels& channels, std::size_t len, float* mono) noexcept {
  const auto nch = static_cast<float>(channels.size());
  for (std::size_t i = 0; i < len; ++i) {
    float sum = -0.0f;
    for (const auto& c : channels) sum += (i < c.size() && std::isfinite(c[i])) ? c[i] : 0.0f;
    mono[i] = sum / nch;
  }
}

// Analysis frames of `n` points for the rate: about 23 ms, a power of two.
std::size_t frame_points(float rate) noexcept {
  return std::bit_ceil(std::clamp<std::size_t>(trunc_frames(0.023f * rate), 64, 8192));
}

std::vector<std::uint64_t> onsets_in(const std::vector<float>& mono, float sample_rate, float sensitivity) {
  std::vector<std::uint64_t> onsets;
  const std::size_t len = mono.size();
  const float r = sane_rate(sample_rate);
  const float s = std::isfinite(sensitivity) ? std::clamp(sensitivity, 0.0f, 1.0f) : 0.5f;
  const std::size_t n = frame_points(r);
  const std::size_t hop = n / 4;
  if (len < n) return onsets;

  std::vector<float> window(n);
  for (std::size_t j = 0; j < n; ++j)
    window[j] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * double(j) / double(n)));

  const std::size_t frames = (len - n) / hop + 1;
  const std::size_t bins = n / 2 + 1;
  std::vector<float> previous(bins, 0.0f);
  std::vector<float> flux(frames, 0.0f);
  Fft fft(n);
  fftwf_complex* buf = fft.data();
  for (std::size_t k = 0; k < frames; ++k) {
    const float* x = mono.data() + k * hop;
    for (std::size_t j = 0; j < n; ++j) {
      buf[j][0] = x[j] * window[j];
      buf[j][1] = 0.0f;
    }
    fft.run();
    float total = 0.0f;
    for (std::size_t j = 0; j < bins; ++j) {
      // Log magnitudes make the flux follow relative rises, so quiet onsets count as well as loud ones.
      const float a = std::log(1.0f + 100.0f * std::hypot(buf[j][0], buf[j][1]));
      const float d = a - previous[j];
      total += std::isnan(d) ? 0.0f : std::max(0.0f, d);
      previous[j] = a;
    }
    flux[k] = k == 0 ? 0.0f : total;
  }

  float peak = 0.0f;
  for (float f : flux)
    if (f > peak) peak = f;
  if (peak <= 1e-6f) return onsets;

  const std::size_t w = std::max<std::size_t>(trunc_frames(0.1f * r) / hop, 2);
  const std::size_t gap = std::max<std::size_t>(trunc_frames(0.05f * r) / hop, 1);
  const float mult = 2.5f * (1.0f - s) + 1.0f;
  const float offset = ((1.0f - s) * 0.25f + 0.02f) * peak;

  std::optional<std::size_t> last_accepted;
  for (std::size_t l = 1; l < frames; ++l) {
    const std::size_t lo = l > w ? l - w : 0;
    const std::size_t hi = std::min(l + w + 1, frames);
    float sum = -0.0f;
    for (std::size_t i = lo; i < hi; ++i) sum += flux[i];
    const float mean = sum / static_cast<float>(hi - lo);
    const float next = l + 1 < frames ? flux[l + 1] : 0.0f;
    const bool is_peak = flux[l] > mean * mult + offset && flux[l] >= flux[l - 1] && flux[l] > next;
    if (!is_peak) continue;
    if (last_accepted && l - *last_accepted < gap) continue;

    // The onset is where the frame's signal first reaches a quarter of its peak.
    const std::size_t q = l * hop;
    const std::size_t p = std::min(q + n, len);
    float span_peak = 0.0f;
    for (std::size_t i = q; i < p; ++i) span_peak = std::max(span_peak, std::fabs(mono[i]));
    std::size_t rel = n / 2;
    for (std::size_t i = q; i < p; ++i)
      if (std::fabs(mono[i]) >= 0.25f * span_peak) {
        rel = i - q;
        break;
      }
    const std::uint64_t pos = q + rel;
    if (onsets.empty() || pos > onsets.back()) onsets.push_back(pos);
    last_accepted = l;
  }
  return onsets;
}

}  // namespace

std::vector<std::uint64_t> detect_transients(const Channels& channels, float sample_rate, float sensitivity) {
  const std::size_t len = longest(channels);
  if (channels.empty() || len < frame_points(sane_rate(sample_rate))) return {};
  // As long as the whole range analysed (hundreds of megabytes over a long playlist): faulted in a huge
  // page at a time where the system allows.
  std::vector<float> mono = platform::zeroed_floats(len);
  mix_down(channels, len, mono.data());
  return onsets_in(mono, sample_rate, sensitivity);
}

void transient_mix(const Channels& channels, std::size_t frames, float* mono) noexcept {
  if (!channels.empty()) mix_down(channels, frames, mono);
}

std::vector<std::uint64_t> detect_transients_in_mix(const std::vector<float>& mono, float sample_rate,
                                                    float sensitivity) {
  if (mono.size() < frame_points(sane_rate(sample_rate))) return {};
  return onsets_in(mono, sample_rate, sensitivity);
}

std::vector<std::uint64_t> detect_transients(Channels&& channels, float sample_rate, float sensitivity) {
  const std::size_t len = longest(channels);
  if (channels.empty() || channels[0].size() != len)
    return detect_transients(static_cast<const Channels&>(channels), sample_rate, sensitivity);
  if (len < frame_points(sane_rate(sample_rate))) return {};
  mix_down(channels, len, channels[0].data());
  return onsets_in(channels[0], sample_rate, sensitivity);
}

}  // namespace halvorin::dsp::offline
