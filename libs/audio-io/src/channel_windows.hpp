#pragma once
// One channel's sample words stored among the other channels' of interleaved frames. Where the processor
// has byte permutes and byte-masked stores, 64 bytes of the data are written at a time with exactly the
// channel's bytes selected: the other channels' bytes are never written, not even with their own values,
// so threads storing other channels of the same frames at the same time are left undisturbed.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "vector_level.hpp"

namespace halvorin::audio_io::detail {

// The windows of 64 bytes a run of words covers, from its first word's first byte on, in the pattern that
// repeats every `words` words. Empty where the frames are too wide for windows to pay.
struct ChannelWindows {
  struct Window {
    std::array<std::uint8_t, 64> from;  // for each byte, the byte of the 32 words from `first` it takes
    std::uint64_t mask = 0;             // the bytes that are the channel's
    std::uint32_t first = 0;            // the first word the window takes from, counted in the pattern
  };
  std::vector<Window> windows;
  std::uint64_t words = 0;
};

// For little-endian words of `width` bytes (2 or 3), one every `stride` bytes.
ChannelWindows channel_windows(std::uint32_t width, std::uint64_t stride);

// How many words past the run's end `store_channel` may read (and then leave unstored).
inline constexpr std::size_t WORDS_READ_PAST = 32;

// words[0..n) as little-endian words of `width` bytes (2, 3 or 4) at p, p + stride, ...; returns where the
// next would go. `windows` is `channel_windows(width, stride)`; they are used at the AVX-512 level.
std::uint8_t* store_channel(Level level, const ChannelWindows& windows, std::uint32_t width, std::uint8_t* p,
                            std::uint64_t stride, std::uint64_t n, const std::int32_t* words) noexcept;

}  // namespace halvorin::audio_io::detail
