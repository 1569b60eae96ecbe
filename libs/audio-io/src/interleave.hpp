#pragma once
// Planar floats to interleaved stored samples, shared by the WAV and AIFF writers. Each channel is
// converted in one tight pass over a stretch of frames into a small scratch block (its converter kept in
// registers, no per-sample checks), and the block is appended to the output in one piece, so the big
// output is written exactly once and never cleared first.

#include <halvorin/audio_io/audio_buffer.hpp>
#include <halvorin/audio_io/pcm.hpp>

#include "sample_source.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <type_traits>
#include <vector>

namespace halvorin::audio_io::detail {

// Frames per block of about 64 KiB of output.
inline std::size_t block_frames(std::size_t frame_bytes) noexcept {
  constexpr std::size_t kBlockBytes = 64 * 1024;
  return std::max<std::size_t>(1, kBlockBytes / frame_bytes);
}

// 32-bit float samples: NaN and infinities as silence, overs kept.
struct FloatBits {
  void run(const float* x, std::size_t n, std::uint32_t* out) const noexcept {
    for (std::size_t f = 0; f < n; ++f) out[f] = std::bit_cast<std::uint32_t>(pcm::finite_float_inline(x[f]));
  }
};

// Integer samples through a channel's own quantizer; `part` (shared by the channels) lets a whole block
// of dithered samples run as side-by-side parts.
struct Quantized {
  pcm::Quantizer q;
  const pcm::DrawJump* part = nullptr;
  void run(const float* x, std::size_t n, std::uint32_t* out) noexcept {
    q.quantize_run(x, n, reinterpret_cast<std::int32_t*>(out), part);
  }
};

// n sample words, `word(f)` for f in [0, n), stored as W bytes in the file's byte order from p on, one every
// `stride` bytes; returns where the next would go.
template <std::uint32_t W, bool BigEndian, class Word>
std::uint8_t* store_words(std::uint8_t* p, std::size_t stride, std::size_t n, Word word) noexcept {
  if constexpr (!BigEndian && std::endian::native == std::endian::little && (W == 2 || W == 4)) {
    // The file's byte order is the machine's: each word is stored as it lies in memory, in wide stores
    // where the words lie side by side (one channel).
    using Stored = std::conditional_t<W == 2, std::uint16_t, std::uint32_t>;
    if (stride == W) {
      for (std::size_t f = 0; f < n; ++f) {
        const auto u = static_cast<Stored>(word(f));
        std::memcpy(p + f * W, &u, W);
      }
      return p + n * W;
    }
    for (std::size_t f = 0; f < n; ++f, p += stride) {
      const auto u = static_cast<Stored>(word(f));
      std::memcpy(p, &u, W);
    }
    return p;
  } else {
    for (std::size_t f = 0; f < n; ++f, p += stride) {
      const std::uint32_t u = word(f);
      for (std::uint32_t k = 0; k < W; ++k)
        p[k] = static_cast<std::uint8_t>(u >> (8 * (BigEndian ? W - 1 - k : k)));
    }
    return p;
  }
}

template <std::uint32_t W, bool BigEndian, class Conv>
void append_interleaved(std::vector<std::uint8_t>& out, const SampleSource& source, std::uint64_t frames,
                        std::vector<Conv>& convs) {
  const std::size_t channels = source.channels();
  const std::size_t frame_bytes = channels * W;
  const std::size_t per_block = block_frames(frame_bytes);
  std::vector<std::uint8_t> block(per_block * frame_bytes);
  std::vector<float> scratch(per_block);
  std::vector<std::uint32_t> words(per_block);
  for (std::uint64_t start = 0; start < frames; start += per_block) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(per_block, frames - start));
    for (std::size_t c = 0; c < channels; ++c) {
      const float* src = source.read(c, start, n, scratch.data());
      convs[c].run(src, n, words.data());
      store_words<W, BigEndian>(block.data() + c * W, frame_bytes, n,
                                [&](std::size_t f) { return words[f]; });
    }
    out.insert(out.end(), block.data(), block.data() + n * frame_bytes);
    source.done_with(start, n);
  }
}

// Integer samples of 2, 3 or 4 bytes, or 32-bit floats.
template <bool BigEndian>
void append_samples(std::vector<std::uint8_t>& out, const SampleSource& source, std::uint64_t frames,
                    std::uint32_t bits, bool is_float, bool dither) {
  if (is_float) {
    std::vector<FloatBits> convs(source.channels());
    append_interleaved<4, BigEndian>(out, source, frames, convs);
    return;
  }
  if (const Bytes same = source.stored_as(bits, BigEndian); !dither && !same.empty()) {
    // A few megabytes at a time, so the input's memory can go back as the output's grows.
    constexpr std::uint64_t kStretchBytes = std::uint64_t{4} << 20;
    const std::uint64_t frame_bytes = same.size() / frames;
    const std::uint64_t per = std::max<std::uint64_t>(1, kStretchBytes / frame_bytes);
    for (std::uint64_t start = 0; start < frames; start += per) {
      const std::uint64_t n = std::min(per, frames - start);
      const Bytes part = same.subspan(start * frame_bytes, n * frame_bytes);
      out.insert(out.end(), part.begin(), part.end());
      source.done_with(start, n);
    }
    return;
  }
  std::optional<pcm::DrawJump> part;
  if (dither) part.emplace(2 * (block_frames(source.channels() * ((bits + 7) / 8)) / pcm::RUN_PARTS));
  std::vector<Quantized> convs;
  for (auto& q : pcm::Quantizer::per_channel(bits, dither, source.channels()))
    convs.push_back({q, part ? &*part : nullptr});
  if (bits == 16)
    append_interleaved<2, BigEndian>(out, source, frames, convs);
  else if (bits == 24)
    append_interleaved<3, BigEndian>(out, source, frames, convs);
  else
    append_interleaved<4, BigEndian>(out, source, frames, convs);
}

}  // namespace halvorin::audio_io::detail
