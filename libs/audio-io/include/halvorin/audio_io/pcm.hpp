#pragma once
// Conversion between stored sample codings and planar floats, and quantisation with deterministic
// triangular dither.

#include <halvorin/audio_io/audio_buffer.hpp>
#include <halvorin/audio_io/detect.hpp>

#include <cstdint>
#include <vector>

namespace halvorin::audio_io::pcm {

// Interleaved sample bytes to channel lists: at most `max_frames` whole frames; a trailing partial frame
// is ignored. Fails for a zero-sized frame and beyond the 2^30-sample limit.
Result<std::vector<std::vector<float>>> deinterleave(Bytes bytes, const PcmCoding& coding,
                                                     std::uint64_t channels, std::uint64_t max_frames);

// NaN gives 0.0, everything else is clamped to -1.0..1.0.
float clamp_float(float x) noexcept;

// What every writer checks first: at least one channel, at most 65535, a sample rate above 0.
Status validate_buffer(const AudioBuffer& buffer);

// Float to integer of a fixed width, optionally with triangular dither of one step peak drawn from an
// xorshift64* generator. The same seed always gives the same output.
class Quantizer {
 public:
  Quantizer(std::uint32_t bits, bool dither, std::uint64_t seed) noexcept;
  // One quantizer per channel, channel i seeded with i.
  static std::vector<Quantizer> per_channel(std::uint32_t bits, bool dither, std::size_t channels);

  std::int32_t quantize(float x) noexcept;

  std::uint64_t state() const noexcept { return state_; }
  std::uint32_t bits() const noexcept { return bits_; }
  bool dither() const noexcept { return dither_; }

 private:
  double draw() noexcept;
  std::uint64_t state_;
  std::uint32_t bits_;
  bool dither_;
};

}  // namespace halvorin::audio_io::pcm

namespace halvorin::audio_io {
using pcm::Quantizer;
}
