#pragma once
// FLAC writer: fixed blocks of 4096 frames, one STREAMINFO block, independent channels, and per subframe
// the cheapest of CONSTANT, VERBATIM and the FIXED predictors 0 to 4 with Rice-coded residuals, chosen
// from exact bit counts. Integer output only (16, 24 or 32 bits).

#include <halvorin/audio_io/audio_buffer.hpp>
#include <halvorin/audio_io/detect.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace halvorin::audio_io::flac {

Result<std::vector<std::uint8_t>> encode(const AudioBuffer& buffer, BitDepth depth, bool dither);

// Fills frames [start, start + n) of every channel, channel c into out[c]; a failure ends the encode.
using Fill = std::function<Status(std::uint64_t start, std::uint64_t n, float* const* out)>;
// Takes the next bytes of the stream.
using Emit = std::function<void(Bytes part)>;
// What `encode` gives for a buffer of `frames` frames of `channels` channels, its samples asked of `fill`
// a batch at a time in order and its bytes handed to `emit` as they are made: neither the samples nor the
// stream are ever held whole. Refuses what `encode` refuses, before asking for anything.
Status encode_stream(std::size_t channels, std::uint32_t sample_rate, std::uint64_t frames, BitDepth depth,
                     bool dither, const Fill& fill, const Emit& emit);

// What `encode` gives for `frames` frames of `channels` channels, their samples handed in by the caller in
// runs of any length, in order, and the stream's bytes handed to `emit` as they are made: the header with
// the first run, then the frames a batch at a time. Holds a batch of a few blocks, never the samples or the
// stream whole.
class StreamEncoder {
 public:
  // Refuses what `encode` refuses for the shape.
  static Result<StreamEncoder> create(std::size_t channels, std::uint32_t sample_rate, std::uint64_t frames,
                                      BitDepth depth, bool dither);
  StreamEncoder(StreamEncoder&&) noexcept;
  StreamEncoder& operator=(StreamEncoder&&) noexcept;
  ~StreamEncoder();

  // The next `n` frames, frame f of channel c at run[c][f]; fails past the stream's length.
  Status write(std::span<const float* const> run, std::uint64_t n, const Emit& emit);
  // Every frame at once, asked of `fill` a batch at a time in order, as `encode_stream` asks; only before
  // any run was written. `finish` then has nothing left to code.
  Status write_all(const Fill& fill, const Emit& emit);
  // The last frames; fails unless every frame the stream was begun for was written.
  Status finish(const Emit& emit);

 private:
  struct State;
  StreamEncoder();
  State& state();
  void code_batch(const Emit& emit);

  std::unique_ptr<State> state_;
  std::size_t channels_ = 0;
  std::uint32_t sample_rate_ = 0;
  std::uint64_t frames_ = 0;
  BitDepth depth_ = BitDepth::Int24;
  bool dither_ = false;
  std::uint64_t written_ = 0;
  std::uint64_t coded_ = 0;
  bool begun_ = false;
};

struct RateExtension {
  std::uint32_t bits = 0;  // 8 or 16
  std::uint32_t value = 0;
  bool operator==(const RateExtension&) const = default;
};
struct RateCode {
  std::uint32_t code = 0;
  std::optional<RateExtension> extension;
  bool operator==(const RateCode&) const = default;
};
// The frame header's 4-bit sample rate code and its extension.
RateCode sample_rate_code(std::uint32_t rate) noexcept;

// Residual to Rice input: 0, -1, 1, -2, 2 give 0, 1, 2, 3, 4.
constexpr std::uint64_t zigzag(std::int64_t r) noexcept {
  return (static_cast<std::uint64_t>(r) << 1) ^ static_cast<std::uint64_t>(r >> 63);
}

// Most significant bit first.
class BitWriter {
 public:
  void write(std::uint64_t value, std::uint32_t count);
  // Completes the last partial byte with zero bits.
  void pad_to_byte();
  std::vector<std::uint8_t> into_bytes() &&;
  const std::vector<std::uint8_t>& bytes() const noexcept { return bytes_; }
  void clear() noexcept {
    bytes_.clear();
    acc_ = 0;
    pending_ = 0;
  }

 private:
  std::vector<std::uint8_t> bytes_;
  std::uint64_t acc_ = 0;
  std::uint32_t pending_ = 0;
};

}  // namespace halvorin::audio_io::flac
