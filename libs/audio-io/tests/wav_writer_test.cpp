#include <halvorin/audio_io/wav.hpp>
#include <halvorin/audio_io/wav_writer.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "channel_windows.hpp"
#include "interleave.hpp"
#include "test_util.hpp"

namespace halvorin::audio_io {
namespace {

// A small generator for the tests' lengths and orders.
struct Lcg {
  std::uint64_t s;
  std::uint64_t below(std::uint64_t n) {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return (s >> 33) % n;
  }
};

// One channel's words stored among the others' give the bytes of the plain loop, at every vector level,
// and leave every byte that is not the channel's as it was (another thread may be writing it).
TEST(WavRunWriter, ChannelStoresWriteOnlyTheirOwnBytes) {
  for (std::uint32_t width : {2u, 3u}) {
    for (std::uint64_t channels : {1u, 2u, 3u, 6u, 8u, 21u, 22u, 33u}) {
      const std::uint64_t stride = channels * width;
      const detail::ChannelWindows windows = detail::channel_windows(width, stride);
      for (std::uint64_t n : {0u, 1u, 5u, 31u, 32u, 33u, 64u, 65u, 100u, 1000u}) {
        std::vector<std::int32_t> words(n + detail::WORDS_READ_PAST);
        Lcg rng{n * 31 + channels};
        for (auto& w : words) w = static_cast<std::int32_t>(rng.below(1u << 24)) - (1 << 23);
        const std::uint64_t c = channels / 2;
        const std::uint64_t size = n * stride + 70;  // room for the windows' last reach past the run
        std::vector<std::uint8_t> want(size, 0xA5);
        const auto as_word = [&](std::uint64_t f) { return static_cast<std::uint32_t>(words[f]); };
        if (width == 2) detail::store_words<2, false>(want.data() + c * width, stride, n, as_word);
        if (width == 3) detail::store_words<3, false>(want.data() + c * width, stride, n, as_word);
        for (detail::Level level : test::levels_here()) {
          std::vector<std::uint8_t> got(size, 0xA5);
          std::uint8_t* end =
              detail::store_channel(level, windows, width, got.data() + c * width, stride, n, words.data());
          EXPECT_EQ(end, got.data() + c * width + n * stride);
          EXPECT_EQ(got, want) << width << " bytes, " << channels << " channels, " << n << " words, level "
                               << static_cast<int>(level);
        }
      }
    }
  }
}

// Runs of any length and start, in any order and with the channels mixed, give the bytes of encoding the
// whole buffer in one go: every depth, with and without dither, over full scale, NaN and infinities.
TEST(WavRunWriter, RunsInAnyOrderGiveTheEncodersBytes) {
  constexpr std::uint64_t kFrames = 20011;
  for (std::uint64_t channels : {1u, 2u, 6u}) {
    AudioBuffer in{std::vector<std::vector<float>>(channels, std::vector<float>(kFrames)), 48000};
    for (std::uint64_t c = 0; c < channels; ++c)
      for (std::uint64_t i = 0; i < kFrames; ++i)
        in.channels[c][i] =
            static_cast<float>(1.2 * std::sin(0.0123 * double(i) * double(c + 1) + double(c)));
    const float odd[] = {std::numeric_limits<float>::quiet_NaN(),
                         std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity(),
                         2.5f,
                         -1.0f,
                         1.0f};
    for (std::uint64_t i = 3; i < kFrames; i += 389) in.channels[i % channels][i] = odd[i % std::size(odd)];
    for (BitDepth depth : {BitDepth::Int16, BitDepth::Int24, BitDepth::Int32, BitDepth::Float32}) {
      for (bool dither : {false, true}) {
        const auto want = wav::encode(in, depth, dither, std::nullopt, false, std::nullopt);
        ASSERT_TRUE(want.has_value());
        auto w = WavRunWriter::create(channels, 48000, kFrames, depth, dither);
        ASSERT_TRUE(w.has_value());
        // Each channel cut at its own odd places; the runs written in a shuffled order.
        struct Run {
          std::uint64_t c, start, n;
        };
        std::vector<Run> runs;
        Lcg rng{channels * 7 + static_cast<std::uint64_t>(depth) * 3 + dither};
        for (std::uint64_t c = 0; c < channels; ++c)
          for (std::uint64_t start = 0; start < kFrames;) {
            const std::uint64_t n = std::min(kFrames - start, 1 + rng.below(c % 2 ? 9000 : 700));
            runs.push_back({c, start, n});
            start += n;
          }
        for (std::size_t i = runs.size(); i > 1; --i) std::swap(runs[i - 1], runs[rng.below(i)]);
        for (const Run& r : runs) w->write(r.c, r.start, r.n, in.channels[r.c].data() + r.start);
        const Bytes got = w->bytes();
        EXPECT_TRUE(std::equal(got.begin(), got.end(), want->begin(), want->end()))
            << channels << " channels, depth " << static_cast<int>(depth) << ", dither " << dither;
      }
    }
  }
}

}  // namespace
}  // namespace halvorin::audio_io
