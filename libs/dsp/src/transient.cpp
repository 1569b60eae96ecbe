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

#include "longest.hpp"
#include "spectral_flux.hpp"

namespace halvorin::dsp::offline {

namespace {

// FFTW's planner is not reentrant, while a plan's execution is. Planning and destroying are the only calls
// that go through this lock, so concurrent analyses still transform in parallel.
std::mutex& planner_lock() {
  static std::mutex m;
  return m;
}

// A forward, unscaled transform of `n` real points into the `n / 2 + 1` bins of the frequencies from 0 to
// half the rate, each buffer its own.
class RealFft {
 public:
  explicit RealFft(std::size_t n) : n_(n), in_(fftwf_alloc_real(n)), out_(fftwf_alloc_complex(n / 2 + 1)) {
    std::lock_guard lock(planner_lock());
    plan_ = fftwf_plan_dft_r2c_1d(static_cast<int>(n), in_, out_, FFTW_ESTIMATE);
  }
  ~RealFft() {
    std::lock_guard lock(planner_lock());
    if (plan_) fftwf_destroy_plan(plan_);
    fftwf_free(out_);
    fftwf_free(in_);
  }
  RealFft(const RealFft&) = delete;
  RealFft& operator=(const RealFft&) = delete;

  float* input() noexcept { return in_; }  // overwritten by each run
  const fftwf_complex* bins() const noexcept { return out_; }
  void run() noexcept { fftwf_execute(plan_); }
  std::size_t size() const noexcept { return n_; }

 private:
  std::size_t n_;
  float* in_;
  fftwf_complex* out_;
  fftwf_plan plan_ = nullptr;
};

std::size_t trunc_frames(float v) noexcept {
  return (std::isfinite(v) && v > 0.0f) ? static_cast<std::size_t>(v) : 0;
}

// Analysis frames of `n` points for the rate: about 23 ms, a power of two.
std::size_t frame_points(float rate) noexcept {
  return std::bit_ceil(std::clamp<std::size_t>(trunc_frames(0.023f * rate), 64, 8192));
}

// The `n` samples of `x` windowed into `out`; gives the bits of them all but their signs, or-ed, which are 0
// only when every one is zero. Built for several widths: each sample is one rounded product at any.
__attribute__((target_clones("arch=x86-64-v4", "avx2", "default"))) std::uint32_t windowed(
    const float* x, const float* window, float* out, std::size_t n) noexcept {
  std::uint32_t heard = 0;
  for (std::size_t j = 0; j < n; ++j) {
    const float v = x[j] * window[j];
    heard |= std::bit_cast<std::uint32_t>(v) & 0x7fffffffu;
    out[j] = v;
  }
  return heard;
}

// The largest magnitude of `n` finite samples, from their bits: finite magnitudes order as their bits do.
__attribute__((target_clones("arch=x86-64-v4", "avx2", "default"))) float peak_of(const float* x,
                                                                                  std::size_t n) noexcept {
  std::int32_t peak_bits = 0;
  for (std::size_t i = 0; i < n; ++i)
    peak_bits =
        std::max(peak_bits, static_cast<std::int32_t>(std::bit_cast<std::uint32_t>(x[i]) & 0x7fffffffu));
  return std::bit_cast<float>(peak_bits);
}

}  // namespace

struct TransientScan::State {
  State(float sample_rate, float sensitivity)
      : rate(sane_rate(sample_rate)),
        sens(std::isfinite(sensitivity) ? std::clamp(sensitivity, 0.0f, 1.0f) : 0.5f),
        n(frame_points(rate)),
        hop(n / 4),
        bins(n / 2 + 1),
        window(n),
        previous(bins, 0.0f),
        fft(n) {
    for (std::size_t j = 0; j < n; ++j)
      window[j] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * double(j) / double(n)));
  }

  // The spectral flux of the frame whose first sample is `x`: how much the log magnitudes rose since the
  // frame before, summed over the bins (the first frame has none). Log magnitudes make the flux follow
  // relative rises, so quiet onsets count as well as loud ones.
  float flux_of(const float* x) noexcept {
    if (windowed(x, window.data(), fft.input(), n) == 0) {
      // A frame of zeros transforms to zeros: every log magnitude is 0, none rose, and the sum is 0.
      std::fill(previous.begin(), previous.end(), 0.0f);
      return 0.0f;
    }
    fft.run();
    // A bin's two parts are two floats in a row.
    const float total =
        detail::spectral_flux(reinterpret_cast<const float*>(fft.bins()), previous.data(), bins, lanes);
    return flux.empty() ? 0.0f : total;
  }

  // Where the onset of a frame that peaks lies: where its signal first reaches a quarter of its peak.
  static std::uint32_t onset_within(const float* x, std::size_t n) noexcept {
    const float span_peak = peak_of(x, n);  // the mix is finite
    for (std::size_t i = 0; i < n; ++i)
      if (std::fabs(x[i]) >= 0.25f * span_peak) return static_cast<std::uint32_t>(i);
    return static_cast<std::uint32_t>(n / 2);
  }

  // Frame `l`, already analysed, given the flux of the frame after it (0 past the last): a frame no higher
  // than the one before or not above the one after can be no onset, whatever the threshold. Only those
  // that can be need their onset's place, found while their samples are at hand.
  void consider(std::size_t l, float next) {
    if (l >= 1 && flux[l] >= flux[l - 1] && flux[l] > next)
      within[l] = onset_within(pending.data() + (l * hop - base), n);
  }

  // Analyses every frame whose samples have all come, then lets go of the samples no frame needs.
  void analyse() {
    while (flux.size() * hop + n <= base + pending.size()) {
      const std::size_t k = flux.size();
      const float f = flux_of(pending.data() + (k * hop - base));
      flux.push_back(f);
      within.push_back(0);
      if (k >= 2) consider(k - 1, f);
    }
    // The last frame analysed is considered when the next one is.
    const std::size_t keep_from = flux.empty() ? 0 : (flux.size() - 1) * hop;
    const std::size_t drop = std::min(keep_from - base, pending.size());
    if (drop > 0 && drop >= pending.size() / 2) {
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(drop));
      base += drop;
    }
  }

  std::vector<std::uint64_t> onsets() {
    std::vector<std::uint64_t> out;
    const std::size_t frames = flux.size();
    if (frames == 0) return out;
    consider(frames - 1, 0.0f);

    float peak = 0.0f;
    for (float f : flux)
      if (f > peak) peak = f;
    if (peak <= 1e-6f) return out;

    const std::size_t w = std::max<std::size_t>(trunc_frames(0.1f * rate) / hop, 2);
    const std::size_t gap = std::max<std::size_t>(trunc_frames(0.05f * rate) / hop, 1);
    const float mult = 2.5f * (1.0f - sens) + 1.0f;
    const float offset = ((1.0f - sens) * 0.25f + 0.02f) * peak;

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
      const std::uint64_t pos = std::uint64_t{l} * hop + within[l];
      if (out.empty() || pos > out.back()) out.push_back(pos);
      last_accepted = l;
    }
    return out;
  }

  float rate;
  float sens;
  std::size_t n;
  std::size_t hop;
  std::size_t bins;
  std::vector<float> window;
  std::vector<float> previous;  // the log magnitudes of the frame before
  RealFft fft;
  detail::FluxLanes lanes = detail::best_flux_lanes();
  std::vector<float> flux;            // one a frame analysed
  std::vector<std::uint32_t> within;  // where in its frame the onset lies, for a frame that may peak
  std::vector<float> pending;         // the mono mix from frame `base` on
  std::size_t base = 0;
};

TransientScan::TransientScan(float sample_rate, float sensitivity)
    : state_(std::make_unique<State>(sample_rate, sensitivity)) {}

TransientScan::~TransientScan() = default;

void TransientScan::feed(const Channels& channels, std::size_t frames) {
  // A few thousand frames at a time, so that the mix is analysed while it is still in the cache.
  constexpr std::size_t kPiece = std::size_t{1} << 14;
  State& st = *state_;
  const auto nch = static_cast<float>(channels.size());
  for (std::size_t at = 0; at < frames; at += kPiece) {
    const std::size_t m = std::min(kPiece, frames - at);
    const std::size_t old = st.pending.size();
    st.pending.resize(old + m, -0.0f);
    float* mono = st.pending.data() + old;
    // The channels' mean at each frame, a missing or non-finite sample counting as 0: channel by channel,
    // each frame's sum taken in the channels' order.
    for (const auto& c : channels) {
      const std::size_t have = c.size() > at ? std::min(c.size() - at, m) : 0;
      const float* x = c.data() + (have > 0 ? at : 0);
      for (std::size_t i = 0; i < have; ++i) mono[i] += std::isfinite(x[i]) ? x[i] : 0.0f;
      for (std::size_t i = have; i < m; ++i) mono[i] += 0.0f;
    }
    if (!channels.empty())
      for (std::size_t i = 0; i < m; ++i) mono[i] /= nch;
    st.analyse();
  }
}

std::vector<std::uint64_t> TransientScan::finish() && {
  return state_->onsets();
}

std::vector<std::uint64_t> detect_transients(const Channels& channels, float sample_rate, float sensitivity) {
  const std::size_t len = longest(channels);
  if (channels.empty() || len < frame_points(sane_rate(sample_rate))) return {};
  TransientScan scan(sample_rate, sensitivity);
  scan.feed(channels, len);
  return std::move(scan).finish();
}

std::vector<std::uint64_t> detect_transients(Channels&& channels, float sample_rate, float sensitivity) {
  const Channels held = std::move(channels);
  return detect_transients(held, sample_rate, sensitivity);
}

}  // namespace halvorin::dsp::offline
