#pragma once
// Small building blocks shared by the built-in plug-ins: the sample-rate and channel limits, a parameter
// smoother, a DC blocker and a power-of-two delay line. All are plain values owned by the plug-in that
// uses them; none allocates outside construction, `allocate` and `prepare`.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace halvorin::dsp {

inline constexpr std::size_t MAX_CHANNELS = 64;
inline constexpr float DEFAULT_RATE = 48000.0f;
inline constexpr float MAX_RATE = 1536000.0f;

// A rate that is finite and at least 1000 Hz is used (capped at 1,536,000 Hz); anything else is 48 kHz.
float sane_rate(float rate) noexcept;
double sane_rate(double rate) noexcept;

// min(count, 64).
constexpr std::size_t sane_channels(std::size_t count) noexcept {
  return count < MAX_CHANNELS ? count : MAX_CHANNELS;
}

// min(frames, length of each of the first min(buffers, channels) buffers).
template <class Buffers>
std::size_t frames_in(const Buffers& buffers, std::size_t frames, std::size_t channels) noexcept {
  std::size_t n = frames;
  std::size_t count = 0;
  for (const auto& b : buffers) {
    if (count++ >= channels) break;
    if (b.size() < n) n = b.size();
  }
  return n;
}

// Values written back into a filter, delay or envelope memory: non-finite or vanishingly small become 0,
// which keeps the states out of the slow denormal range.
inline float flush(float v) noexcept {
  return (!std::isfinite(v) || std::fabs(v) <= 1e-25f) ? 0.0f : v;
}

// 32-bit power by repeated squaring (an integer exponent), the way the glide coefficients are raised.
float powi(float base, std::int32_t exp) noexcept;

// Per-sample retention factor of a glide of `seconds` at `rate`: exp(-1 / (seconds * rate)), or 0 (no
// smoothing) when seconds * rate is not finite or below 0.001.
float smoothing_coeff(float seconds, float rate) noexcept;

// One-pole glide of a value towards its target.
struct Smoother {
  float current = 0.0f;
  float target = 0.0f;
  float coeff = 0.0f;  // 0 <= coeff < 1; 0 takes a change at once

  Smoother() = default;
  explicit Smoother(float initial) : current(initial), target(initial) {}

  // Moves `current` n samples towards `target` and returns it.
  float advance(std::uint64_t n) noexcept;
  void jump() noexcept { current = target; }
  bool gliding() const noexcept { return !(current == target); }
};

// One-pole DC-blocking high-pass.
struct DcBlocker {
  float r = 0.0f;
  float x1 = 0.0f;
  float y1 = 0.0f;

  DcBlocker() = default;
  DcBlocker(float cutoff, float sample_rate) { set_cutoff(cutoff, sample_rate); }

  // Cutoff limited to [0.1, 1000] Hz, a non-finite one counting as 5 Hz; keeps the state.
  void set_cutoff(float cutoff, float sample_rate) noexcept;
  float process(float x) noexcept;
};

// Ring buffer whose length is a power of two, so that wrapping is a mask.
struct DelayLine {
  std::vector<float> buf;
  std::size_t mask = 0;
  std::size_t pos = 0;

  // A zeroed ring of the smallest power of two >= max_delay + 4 (at most 2^26 samples); pos = 0.
  void allocate(std::size_t max_delay);
  void clear() noexcept;

  // Writes at `pos` and advances it.
  void write(float x) noexcept {
    buf[pos] = x;
    pos = (pos + 1) & mask;
  }
  // After a write: the sample written d writes ago (0 = the one just written).
  float read(std::size_t d) const noexcept { return buf[(pos - 1 - d) & mask]; }
};

}  // namespace halvorin::dsp
