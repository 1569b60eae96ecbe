#pragma once
// A WAV file's bytes laid out whole before its samples exist, filled a run at a time by a producer that
// makes them in any order and on several threads. Each run is stored as `wav::encode` stores the finished
// buffer: one quantiser per channel, its dither drawn from where the run starts in that channel's sequence,
// so the bytes are those of encoding the whole buffer in one go.

#include <halvorin/audio_io/audio_buffer.hpp>
#include <halvorin/audio_io/pcm.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace halvorin::audio_io {

namespace detail {
struct ChannelWindows;
}

class WavRunWriter {
 public:
  // Fails as `wav::encode` fails for this shape (no channels, a zero rate, too large), with no metadata
  // but the channel mask, if given. Dithered runs of any length draw their parts side by side.
  // Without `whole`, the writer holds the header alone, and runs are written into the caller's memory with
  // `write_into`.
  static Result<WavRunWriter> create(std::uint64_t channels, std::uint32_t sample_rate, std::uint64_t frames,
                                     BitDepth depth, bool dither,
                                     std::optional<std::uint32_t> mask = std::nullopt, bool whole = true);

  // Frames [start, start + n) of channel c, inside the file; runs of one channel must not overlap.
  void write(std::uint64_t c, std::uint64_t start, std::uint64_t n, const float* x) const noexcept;
  // The same frames into `frames`, which holds the file's bytes of frames [first, first + count) with
  // frames [start, start + n) among them.
  void write_into(std::uint64_t c, std::uint64_t start, std::uint64_t n, const float* x, std::uint8_t* frames,
                  std::uint64_t first) const noexcept;
  // The whole file, complete once every frame of every channel has been written; only the header when the
  // writer does not hold the whole file.
  Bytes bytes() const noexcept { return {data_.get(), whole_ ? size_ : header_}; }
  // The file's length, and the bytes of one of its frames.
  std::size_t size() const noexcept { return size_; }
  std::size_t frame_bytes() const noexcept { return channels_ * width_; }
  // How much of the file the header and its first `frames` frames fill: the whole file once that is all
  // of them.
  std::size_t bytes_through(std::uint64_t frames) const noexcept {
    return frames >= frames_ ? size_ : header_ + frames * frame_bytes();
  }

 private:
  WavRunWriter() = default;

  std::unique_ptr<std::uint8_t[]> data_;
  bool whole_ = true;
  std::size_t size_ = 0;
  std::size_t header_ = 0;
  std::uint64_t channels_ = 0;
  std::uint64_t frames_ = 0;
  std::uint32_t width_ = 0;
  bool is_float_ = false;
  std::vector<pcm::Quantizer> quantizers_;  // each channel's, at its first sample
  std::vector<pcm::DrawJump> powers_;       // 2^k draws ahead, with dither
  std::shared_ptr<const detail::ChannelWindows> windows_;  // where a channel's integer words land
};

}  // namespace halvorin::audio_io
