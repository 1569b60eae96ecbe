#pragma once
// Conversion between stored sample codings and planar floats, and quantisation with deterministic
// triangular dither.

#include <halvorin/audio_io/audio_buffer.hpp>
#include <halvorin/audio_io/detect.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

namespace halvorin::audio_io::pcm {

// Interleaved sample bytes to channel lists: at most `max_frames` whole frames; a trailing partial frame
// is ignored. Fails for a zero-sized frame and beyond the 2^30-sample limit. With `fetch`, the bytes are
// only ever read through it, a few hundred kilobytes at a time.
Result<std::vector<std::vector<float>>> deinterleave(Bytes bytes, const PcmCoding& coding,
                                                     std::uint64_t channels, std::uint64_t max_frames,
                                                     const Consumed& consumed = {}, const Fetch& fetch = {});

// How many whole frames `deinterleave` gives for the same arguments, or its error.
Result<std::uint64_t> frames_to_read(Bytes bytes, const PcmCoding& coding, std::uint64_t channels,
                                     std::uint64_t max_frames);

// The same count for `data_bytes` bytes of samples.
Result<std::uint64_t> frames_in(std::uint64_t data_bytes, const PcmCoding& coding, std::uint64_t channels,
                                std::uint64_t max_frames);

// Frames [start, start + n) of one channel of interleaved sample bytes, converted exactly as
// `deinterleave` converts them; the frames must lie inside `bytes`.
void read_channel(Bytes bytes, const PcmCoding& coding, std::uint64_t channels, std::uint64_t channel,
                  std::uint64_t start, std::uint64_t n, float* out);

// Frames [start, start + n) of every channel, channel c written to out[c]: the same floats as
// `read_channel` gives, in one pass over the bytes.
void read_frames(Bytes bytes, const PcmCoding& coding, std::uint64_t channels, std::uint64_t start,
                 std::uint64_t n, float* const* out);

// The sample data a native reader's layout points at, cut to the file.
Bytes layout_data(Bytes bytes, const PcmLayout& layout) noexcept;
// Where that data lies in a file of `file_size` bytes: its offset and length.
std::pair<std::uint64_t, std::uint64_t> layout_range(std::uint64_t file_size, const PcmLayout& layout) noexcept;

// The sample data a native reader's layout points at (cut to the file), as planar floats at its rate.
Result<AudioBuffer> decode_layout(Bytes bytes, const PcmLayout& layout, const Consumed& consumed = {},
                                  const Fetch& fetch = {});

// NaN gives 0.0, everything else is clamped to -1.0..1.0.
float clamp_float(float x) noexcept;

// What a float writer stores: NaN and infinities give 0.0, every finite value stays as it is. Float files
// keep what lies over full scale, so audio written and read back is the audio that was in memory.
float finite_float(float x) noexcept;

// What every writer checks first: at least one channel, at most 65535, a sample rate above 0.
Status validate_buffer(const AudioBuffer& buffer);
// The same checks from the channel count and rate alone.
Status validate_shape(std::uint64_t channels, std::uint32_t sample_rate);

// The dither generator's state after one draw: shifts and exclusive ors of its 64 bits.
inline std::uint64_t next_draw_state(std::uint64_t s) noexcept {
  s ^= s >> 12;
  s ^= s << 25;
  s ^= s >> 27;
  return s;
}

// The dither generator `steps` draws ahead in one go. A draw changes the state by shifts and exclusive ors,
// a fixed linear map of its 64 bits, so any number of draws is one such map: kept as the images of the
// single bits.
class DrawJump {
 public:
  explicit DrawJump(std::uint64_t steps) noexcept;
  std::uint64_t operator()(std::uint64_t state) const noexcept;
  std::uint64_t steps() const noexcept { return steps_; }
  // This jump taken twice.
  DrawJump twice() const noexcept;

 private:
  DrawJump() noexcept = default;
  std::array<std::uint64_t, 64> image_{};
  std::uint64_t steps_ = 0;
};

// How many parts a dithered run is cut into, see `Quantizer::quantize_run`.
inline constexpr std::size_t RUN_PARTS = 32;

// Float to integer of a fixed width, optionally with triangular dither of one step peak drawn from an
// xorshift64* generator. The same seed always gives the same output.
class Quantizer {
 public:
  Quantizer(std::uint32_t bits, bool dither, std::uint64_t seed) noexcept;
  // One quantizer per channel, channel i seeded with i.
  static std::vector<Quantizer> per_channel(std::uint32_t bits, bool dither, std::size_t channels);

  std::int32_t quantize(float x) noexcept;

  // `n` samples in order: the same integers, and the same state after, as `n` calls of `quantize`. Given
  // a jump of 2 * (n / RUN_PARTS) draws, the run is cut into RUN_PARTS parts whose generators start that
  // far apart and run side by side, so one draw need not wait for the one before.
  void quantize_run(const float* x, std::size_t n, std::int32_t* out, const DrawJump* part) noexcept;

  std::uint64_t state() const noexcept { return state_; }
  // The same quantiser with its generator at `state`.
  Quantizer with_state(std::uint64_t state) const noexcept {
    Quantizer q = *this;
    q.state_ = state;
    return q;
  }
  std::uint32_t bits() const noexcept { return bits_; }
  bool dither() const noexcept { return dither_; }

 private:
  static double draw(std::uint64_t& state) noexcept;
  std::int32_t round_clamp(double v) const noexcept;
  std::int32_t dithered(float x, std::uint64_t& state) const noexcept;
  std::uint64_t state_;
  std::uint32_t bits_;
  bool dither_;
  double scale_;  // 2^(bits-1)
};

// ---- per-sample work, inline for the writers' loops ----------------------------------------------

inline float clamp_float_inline(float x) noexcept {
  if (std::isnan(x)) return 0.0f;
  return std::clamp(x, -1.0f, 1.0f);
}

inline float finite_float_inline(float x) noexcept {
  return std::isfinite(x) ? x : 0.0f;
}

inline double Quantizer::draw(std::uint64_t& state) noexcept {
  const std::uint64_t s = next_draw_state(state);
  state = s;
  return static_cast<double>((s * 0x2545F4914F6CDD1DULL) >> 11) * 0x1p-53;
}

inline std::int32_t Quantizer::round_clamp(double v) const noexcept {
  // Rounding halves away from zero without a library call: |v| stays below 2^32, so truncation to a
  // 64-bit integer and the leftover fraction are both exact.
  std::int64_t i = static_cast<std::int64_t>(v);
  const double frac = v - static_cast<double>(i);
  // Branch-free: the fraction of real audio is random, and a mispredicted jump per sample costs more
  // than the whole conversion.
  i += static_cast<std::int64_t>(frac >= 0.5) - static_cast<std::int64_t>(frac <= -0.5);
  const auto top = static_cast<std::int64_t>(scale_);
  return static_cast<std::int32_t>(std::clamp(i, -top, top - 1));
}

inline std::int32_t Quantizer::dithered(float x, std::uint64_t& state) const noexcept {
  double v = static_cast<double>(clamp_float_inline(x)) * scale_;
  const double r1 = draw(state);
  const double r2 = draw(state);
  return round_clamp(v + (r1 - r2));
}

inline std::int32_t Quantizer::quantize(float x) noexcept {
  if (dither_) return dithered(x, state_);
  return round_clamp(static_cast<double>(clamp_float_inline(x)) * scale_);
}

}  // namespace halvorin::audio_io::pcm

namespace halvorin::audio_io {
using pcm::Quantizer;
}
