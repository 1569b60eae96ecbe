#include <halvorin/audio_io/wav.hpp>
#include <halvorin/audio_io/wav_writer.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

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
        auto w = WavRunWriter::create(channels, 48000, kFrames, depth, dither, 1024);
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
