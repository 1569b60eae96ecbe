#pragma once
// Where the writers take their samples from: planar float lists, or the stored samples of a file, converted
// a stretch at a time when asked. Writing a file straight from another's samples then never holds the
// whole of it as floats.

#include <halvorin/audio_io/audio_buffer.hpp>
#include <halvorin/audio_io/pcm.hpp>

#include <cstdint>

namespace halvorin::audio_io::detail {

class SampleSource {
 public:
  explicit SampleSource(const AudioBuffer& buffer) noexcept
      : buffer_(&buffer),
        channels_(buffer.channels.size()),
        frames_(buffer.frames()),
        sample_rate_(buffer.sample_rate) {}
  // `frames` as `pcm::frames_to_read` counts them for these bytes.
  // `consumed` (kept by address, none for nobody) hears of the stored bytes a writer is done with, in order.
  SampleSource(Bytes data, const PcmCoding& coding, std::uint64_t channels, std::uint64_t frames,
               std::uint32_t sample_rate, const Consumed* consumed = nullptr) noexcept
      : data_(data),
        coding_(coding),
        channels_(channels),
        frames_(frames),
        sample_rate_(sample_rate),
        consumed_(consumed) {}

  std::uint64_t channels() const noexcept { return channels_; }
  std::uint64_t frames() const noexcept { return frames_; }
  std::uint32_t sample_rate() const noexcept { return sample_rate_; }
  // True when `read` fills the scratch space rather than pointing into a buffer.
  bool converts() const noexcept { return buffer_ == nullptr; }

  // The stored sample bytes, when they are signed `bits`-bit integers in the given byte order: what a
  // writer of that coding would produce from them without dither, byte for byte (16 and 24 bits go to
  // floats and back exactly). Empty otherwise.
  Bytes stored_as(std::uint32_t bits, bool big_endian) const noexcept {
    if (buffer_ || coding_.is_float || coding_.unsigned_8bit || coding_.big_endian != big_endian) return {};
    if ((bits != 16 && bits != 24) || coding_.bytes_per_sample * 8 != bits) return {};
    return data_.first(frames_ * channels_ * coding_.bytes_per_sample);
  }

  // Frames [start, start + n) of channel c as the integers a `bits`-bit quantizer without dither makes of
  // them, read from the stored integers when those are at most 24 bits and no wider than `bits` (their
  // floats are exact, and so is the way back). False, with nothing written, otherwise.
  bool read_ints(std::uint64_t c, std::uint64_t start, std::uint64_t n, std::uint32_t bits,
                 std::int32_t* out) const noexcept {
    if (!reads_ints(bits)) return false;
    const std::uint64_t width = coding_.bytes_per_sample;
    switch (width * 2 + (coding_.big_endian ? 1 : 0)) {
      case 2:
      case 3:
        read_ints_as<1, false>(c, start, n, bits, out);
        return true;
      case 4:
        read_ints_as<2, false>(c, start, n, bits, out);
        return true;
      case 5:
        read_ints_as<2, true>(c, start, n, bits, out);
        return true;
      case 6:
        read_ints_as<3, false>(c, start, n, bits, out);
        return true;
      default:
        read_ints_as<3, true>(c, start, n, bits, out);
        return true;
    }
  }

  // Whether `read_ints` serves `bits`-bit integers.
  bool reads_ints(std::uint32_t bits) const noexcept {
    const std::uint64_t width = coding_.bytes_per_sample;
    return !buffer_ && !coding_.is_float && width >= 1 && width <= 3 && width * 8 <= bits && bits <= 32;
  }

  // A writer is done with frames [start, start + n) of every channel.
  void done_with(std::uint64_t start, std::uint64_t n) const {
    if (buffer_ || !consumed_ || !*consumed_) return;
    const std::uint64_t frame_size = channels_ * coding_.bytes_per_sample;
    (*consumed_)(data_.subspan(start * frame_size, n * frame_size));
  }

  // Frames [start, start + n) of channel c: a pointer into the buffer, or into `scratch` (room for n).
  // Safe to call from several threads with their own scratch.
  const float* read(std::uint64_t c, std::uint64_t start, std::uint64_t n, float* scratch) const noexcept {
    if (buffer_) return buffer_->channels[c].data() + start;
    pcm::read_channel(data_, coding_, channels_, c, start, n, scratch);
    return scratch;
  }

 private:
  template <unsigned W, bool BigEndian>
  void read_ints_as(std::uint64_t c, std::uint64_t start, std::uint64_t n, std::uint32_t bits,
                    std::int32_t* out) const noexcept {
    const std::uint64_t frame_size = channels_ * W;
    const std::uint8_t* p = data_.data() + start * frame_size + c * W;
    const std::uint32_t flip = coding_.unsigned_8bit ? 0x80u << (8 * (W - 1)) : 0u;
    const unsigned shift = bits - 8 * W;
    for (std::uint64_t f = 0; f < n; ++f, p += frame_size) {
      std::uint32_t v = 0;
      for (unsigned k = 0; k < W; ++k) v |= std::uint32_t{p[k]} << (8 * (BigEndian ? W - 1 - k : k));
      v ^= flip;
      // Sign-extended from W bytes, then moved up to the target's width.
      const auto wide = static_cast<std::int32_t>(v << (32 - 8 * W)) >> (32 - 8 * W);
      out[f] = static_cast<std::int32_t>(static_cast<std::uint32_t>(wide) << shift);
    }
  }

  const AudioBuffer* buffer_ = nullptr;
  Bytes data_;
  PcmCoding coding_;
  std::uint64_t channels_ = 0;
  std::uint64_t frames_ = 0;
  std::uint32_t sample_rate_ = 0;
  const Consumed* consumed_ = nullptr;
};

}  // namespace halvorin::audio_io::detail
