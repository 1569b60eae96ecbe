/*
 * Runs time_stretch and pitch_shift in their streaming forms, which pull frames from a reader and
 * push runs to a sink, and holds their output against the whole-buffer calls bit for bit. A test
 * wraps the streaming call in a lambda; streamed() gives it a checking reader and a gathering
 * sink, and expect_same() compares the two results. Noise serves as input because a frame dropped,
 * repeated or shifted at a block edge then changes the samples. The last test uses a sink that
 * refuses, to see the work stop.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <halvorin/dsp/stretch.hpp>

namespace halvorin::dsp::offline {
namespace {

// One generator fills the channels in turn, so they differ from each other and swapped channels
// would show. The same seed gives the same noise again.
Channels noise(std::size_t channels, std::size_t frames, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  Channels out(channels, std::vector<float>(frames));
  for (auto& c : out)
    for (auto& x : c) x = d(gen);
  return out;
}

// Runs a streaming form over `in`, checking that the reader is asked only inside the input, in order and
// each frame once, and gathers what the sink is handed.
template <class Run>
Channels streamed(const Channels& in, Run run) {
  // The first channel's length stands for the whole input, so the channels of `in` must be equally
  // long.
  const std::uint64_t frames = in.empty() ? 0 : in[0].size();
  std::uint64_t next = 0;
  const FrameReader read = [&](std::uint64_t start, std::uint64_t n, float* const* out) {
    EXPECT_EQ(start, next);
    EXPECT_LE(start + n, frames);
    // Together with the bound above, this means an empty input must not be read at all: no n above
    // 0 fits into 0 frames.
    EXPECT_GT(n, 0u);
    next = start + n;
    // The EXPECT lines above record a failure and go on, so the bound on start + i keeps a wrong
    // request from running past the vectors.
    for (std::size_t c = 0; c < in.size(); ++c)
      for (std::uint64_t i = 0; i < n && start + i < frames; ++i) out[c][i] = in[c][start + i];
  };
  Channels got(in.size());
  const FrameSink sink = [&](std::span<const float* const> x, std::uint64_t n) {
    EXPECT_EQ(x.size(), in.size());
    for (std::size_t c = 0; c < x.size(); ++c) got[c].insert(got[c].end(), x[c], x[c] + n);
    return true;
  };
  EXPECT_TRUE(run(in.size(), frames, read, sink));
  return got;
}

// Equal sample for sample, compared as bits.
void expect_same(const Channels& want, const Channels& got, const std::string& what) {
  // ASSERT leaves this helper at the first mismatch, so one bad frame is reported instead of
  // thousands, and the size checks guard the indexing below. The calling test still goes on to its
  // next case.
  ASSERT_EQ(want.size(), got.size()) << what;
  for (std::size_t c = 0; c < want.size(); ++c) {
    ASSERT_EQ(want[c].size(), got[c].size()) << what << " channel " << c;
    for (std::size_t i = 0; i < want[c].size(); ++i)
      ASSERT_EQ(std::bit_cast<std::uint32_t>(want[c][i]), std::bit_cast<std::uint32_t>(got[c][i]))
          << what << " channel " << c << " frame " << i;
  }
}

struct Shape {
  std::size_t channels;
  float rate;
};

// Lengths: empty, one frame, shorter than one analysis frame, odd, and long enough for several read and
// hand-on blocks (and several batches of the resampling back).
constexpr std::size_t LENGTHS[] = {0, 1, 1001, 48001, 200003};
// Taken in turn by the tests below. Six shapes against six factors or shifts stay in step, so a
// factor meets the same shape at each length: 0.1 runs with one channel at 44100, 2.5 with six at
// 48000. Adding a factor changes the pairing.
constexpr Shape SHAPES[] = {{1, 44100.0f}, {2, 48000.0f}, {6, 96000.0f}, {2, 44100.0f}, {1, 96000.0f}, {6, 48000.0f}};

TEST(StreamingStretch, SameFramesAsTheWholeBuffer) {
  const double factors[] = {0.1, 0.5, 0.77, 1.0, 1.3, 2.5};
  std::size_t k = 0;
  for (const std::size_t len : LENGTHS)
    for (const double factor : factors) {
      const Shape s = SHAPES[k++ % std::size(SHAPES)];
      // k has already moved on, so the seeds run from 1 to 30, a new noise for each case.
      const Channels in = noise(s.channels, len, static_cast<std::uint32_t>(k));
      const auto run = [&](std::size_t ch, std::uint64_t frames, const FrameReader& read, const FrameSink& sink) {
        return time_stretch(ch, frames, read, factor, s.rate, sink);
      };
      expect_same(time_stretch(in, factor, s.rate), streamed(in, run),
                  fmt::format("len {} factor {} channels {} rate {}", len, factor, s.channels, s.rate));
    }
}

TEST(StreamingPitchShift, SameFramesAsTheWholeBuffer) {
  // 0.0 takes the path that copies the input, and 24 and -48 are large shifts in either direction.
  const float shifts[] = {7.0f, -5.0f, 0.5f, 0.0f, 24.0f, -48.0f};
  std::size_t k = 0;
  for (const std::size_t len : LENGTHS)
    for (const float shift : shifts) {
      const Shape s = SHAPES[k++ % std::size(SHAPES)];
      const Channels in = noise(s.channels, len, static_cast<std::uint32_t>(100 + k));
      const auto run = [&](std::size_t ch, std::uint64_t frames, const FrameReader& read, const FrameSink& sink) {
        return pitch_shift(ch, frames, read, shift, s.rate, sink);
      };
      expect_same(pitch_shift(in, shift, s.rate), streamed(in, run),
                  fmt::format("len {} shift {} channels {} rate {}", len, shift, s.channels, s.rate));
    }
}

// Drawn shapes: lengths that cross many read and hand-on blocks, ratios and shifts that are not round
// numbers (so that frames fall anywhere against the blocks), several frame sizes, one to three channels.
TEST(StreamingStretch, SameFramesOverManyBlocksAtDrawnLengthsRatiosAndShifts) {
  // The fixed seed repeats the same four cases on each run. The draws share one generator, so
  // adding or moving one changes the cases after it.
  std::mt19937 gen(20261216);
  const float rates[] = {22050.0f, 44100.0f, 48000.0f, 96000.0f};
  for (int k = 0; k < 4; ++k) {
    const auto len = std::uniform_int_distribution<std::size_t>(50000, 160000)(gen);
    // Drawn evenly in the logarithm, so equal ratios are equally likely: 0.1 to 0.2 comes up as
    // often as 1.25 to 2.5.
    const double factor = std::exp(std::uniform_real_distribution<double>(std::log(0.1), std::log(2.5))(gen));
    const float rate = rates[std::uniform_int_distribution<std::size_t>(0, std::size(rates) - 1)(gen)];
    const auto channels = std::uniform_int_distribution<std::size_t>(1, 3)(gen);
    const Channels in = noise(channels, len, gen());
    const auto run = [&](std::size_t ch, std::uint64_t frames, const FrameReader& read,
                         const FrameSink& sink) {
      return time_stretch(ch, frames, read, factor, rate, sink);
    };
    expect_same(time_stretch(in, factor, rate), streamed(in, run),
                fmt::format("len {} factor {} channels {} rate {}", len, factor, channels, rate));
    const float shift = std::uniform_real_distribution<float>(-12.0f, 12.0f)(gen);
    const auto shifted = [&](std::size_t ch, std::uint64_t frames, const FrameReader& read,
                             const FrameSink& sink) {
      return pitch_shift(ch, frames, read, shift, rate, sink);
    };
    expect_same(pitch_shift(in, shift, rate), streamed(in, shifted),
                fmt::format("len {} shift {} channels {} rate {}", len, shift, channels, rate));
  }
}

TEST(StreamingStretch, ASinkThatRefusesStopsTheWork) {
  const Channels in = noise(2, 200003, 7);
  const FrameReader read = [&](std::uint64_t start, std::uint64_t n, float* const* out) {
    for (std::size_t c = 0; c < in.size(); ++c) std::copy_n(in[c].begin() + std::ptrdiff_t(start), n, out[c]);
  };
  struct Case {
    const char* what;
    std::function<bool(const FrameSink&)> run;
  };
  // Three ways through the code: a real stretch, the copy at factor 1, and the pitch shift.
  const std::vector<Case> cases{
      {"stretch", [&](const FrameSink& s) { return time_stretch(2, 200003, read, 1.5, 48000.0f, s); }},
      {"copy", [&](const FrameSink& s) { return time_stretch(2, 200003, read, 1.0, 48000.0f, s); }},
      {"pitch", [&](const FrameSink& s) { return pitch_shift(2, 200003, read, 3.0f, 48000.0f, s); }},
  };
  for (const auto& c : cases) {
    int calls = 0;
    // The sink takes the first run and refuses the second. Exactly two calls show that the output
    // comes in more than one run and that nothing is handed on after the refusal, which the call
    // reports by returning false.
    EXPECT_FALSE(c.run([&](std::span<const float* const>, std::uint64_t) { return ++calls > 1 ? false : true; }))
        << c.what;
    EXPECT_EQ(calls, 2) << c.what;
  }
}

}  // namespace
}  // namespace halvorin::dsp::offline
