/*
 * A pattern of byte windows is worked out once for a word width and stride, then replayed over a
 * run of words to store one channel among the others. Where no pattern was built, or the level is
 * below AVX-512, the words are stored through `store_words` instead. Both ways return the same
 * next position.
 */
#include "channel_windows.hpp"

#include <halvorin/platform/intrinsics.hpp>

#include <algorithm>
#include <numeric>

#include "interleave.hpp"

namespace halvorin::audio_io::detail {

ChannelWindows channel_windows(std::uint32_t width, std::uint64_t stride) {
  ChannelWindows out;
  // Wider frames hold at most one word in a window; the pattern would also grow long.
  if (width < 2 || width > 3 || stride < width || stride > 64) return out;
  // The layout of words against windows repeats after this many bytes. A stride of 6 gives 192:
  // three windows over 32 words.
  const std::uint64_t period = std::lcm<std::uint64_t>(64, stride);
  out.words = period / stride;
  for (std::uint64_t start = 0; start < period; start += 64) {
    ChannelWindows::Window w{};
    // With a stride of 6, the second window starts at byte 64, which is byte 4 of word 10, so
    // `first` is 10. Its byte 2 is byte 0 of word 11 and takes source byte 4 * (11 - 10) + 0 = 4.
    w.first = static_cast<std::uint32_t>(start / stride);
    for (std::uint64_t b = 0; b < 64; ++b) {
      const std::uint64_t word = (start + b) / stride, byte = (start + b) % stride;
      if (byte >= width) continue;
      // At most 64 / 2 words from the first reach into a window: all within the 32 read.
      w.from[b] = static_cast<std::uint8_t>(4 * (word - w.first) + byte);
      w.mask |= std::uint64_t{1} << b;
    }
    out.windows.push_back(w);
  }
  return out;
}

namespace {

__attribute__((target("avx512f,avx512bw,avx512vbmi"))) void store_windows(
    const ChannelWindows& windows, std::uint8_t* p, std::uint64_t stride, std::uint64_t n,
    const std::int32_t* words) noexcept {
  const std::uint64_t per = windows.words;
  const std::size_t count = windows.windows.size();
  for (std::uint64_t at = 0; at < n; at += per, p += per * stride, words += per) {
    // The last pattern may stop short: only the bytes before the first word past the run are stored.
    const std::uint64_t room = std::min(n - at, per) * stride;
    for (std::size_t k = 0; k < count && 64 * k < room; ++k) {
      const ChannelWindows::Window& w = windows.windows[k];
      const std::uint64_t rest = room - 64 * k;
      // The shift is made only for `rest` below 64, since shifting a 64-bit value by 64 is
      // undefined.
      const std::uint64_t mask = rest < 64 ? w.mask & ((std::uint64_t{1} << rest) - 1) : w.mask;
      // Both loads read all 16 words whatever the mask selects, which is why the source must be
      // readable past the run's end.
      const __m512i a = _mm512_loadu_si512(words + w.first);
      const __m512i b = _mm512_loadu_si512(words + w.first + 16);
      const __m512i from = _mm512_loadu_si512(w.from.data());
      _mm512_mask_storeu_epi8(p + 64 * k, mask, _mm512_permutex2var_epi8(a, from, b));
    }
  }
}

}  // namespace

std::uint8_t* store_channel(Level level, const ChannelWindows& windows, std::uint32_t width, std::uint8_t* p,
                            std::uint64_t stride, std::uint64_t n, const std::int32_t* words) noexcept {
  if (level == Level::avx512 && !windows.windows.empty()) {
    store_windows(windows, p, stride, n, words);
    return p + n * stride;
  }
  auto word = [&](std::uint64_t f) { return static_cast<std::uint32_t>(words[f]); };
  if (width == 2) return store_words<2, false>(p, stride, n, word);
  if (width == 3) return store_words<3, false>(p, stride, n, word);
  return store_words<4, false>(p, stride, n, word);
}

}  // namespace halvorin::audio_io::detail
