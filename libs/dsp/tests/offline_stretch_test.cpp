/*
 * Pins down what the whole-buffer time_stretch and pitch_shift return: channel lengths, limits on
 * factor and shift, frame length by sample rate, and pitch. Inputs are sines, constants, silence
 * and a few loose samples, whose right answer is known without a second implementation. lengths()
 * reduces a result to its channel sizes, and frequency() measures the pitch of a sine.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include <halvorin/dsp/stretch.hpp>

#include "test_util.hpp"

namespace halvorin::dsp::offline {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();

// Frequency from the rising zero crossings between `from` and `to`.
double frequency(const std::vector<float>& x, double rate, std::size_t from, std::size_t to) {
  std::size_t first = 0, last = 0, count = 0;
  // Starts one past `from` because each step looks back a sample. A sample of exactly 0 counts as
  // risen, so a crossing that lands on it is counted once.
  for (std::size_t i = from + 1; i < to && i < x.size(); ++i)
    if (x[i - 1] < 0.0f && x[i] >= 0.0f) {
      if (count == 0) first = i;
      last = i;
      ++count;
    }
  // count crossings enclose count - 1 periods: crossings at 100, 209 and 318 at 48 kHz give 2 *
  // 48000 / 218, about 440.4 Hz. Fewer than two enclose no period and give 0, which also avoids
  // dividing by zero.
  return count < 2 ? 0.0 : double(count - 1) * rate / double(last - first);
}

std::vector<std::size_t> lengths(const Channels& c) {
  std::vector<std::size_t> out;
  for (const auto& x : c) out.push_back(x.size());
  return out;
}

TEST(TimeStretch, OutputLengths) {
  struct Case {
    double factor;
    std::vector<std::size_t> in;
    std::vector<std::size_t> out;
  };
  // Each output channel gets the longest input length times the factor, rounded. NaN and infinity
  // act as factor 1: infinity gives 30 frames here, not the 300 that the limit of 10 would give.
  const std::vector<Case> cases{
      {1.5, {48000}, {72000}},
      {1.5, {1000, 48000}, {72000, 72000}},
      {0.05, {4800}, {480}},    // limited to 0.1
      {20.0, {4800}, {48000}},  // limited to 10
      {0.5, {5}, {3}},          // 2.5 rounds away from zero
      {2.0, {}, {}},
      {2.0, {0, 0}, {0, 0}},
      {NaN, {10, 30}, {30, 30}},
      {Inf, {10, 30}, {30, 30}},
      {1.0 + 1e-10, {10, 30}, {30, 30}},
  };
  for (const auto& c : cases) {
    Channels in;
    for (std::size_t n : c.in) in.push_back(test::sine(300.0, 48000.0, n, 0.5));
    EXPECT_EQ(lengths(time_stretch(in, c.factor, 48000.0f)), c.out) << c.factor;
  }
}

TEST(TimeStretch, FactorOneCopiesAndPads) {
  // Exact equality shows that a factor this close to 1 bypasses the windowing; the shorter channel
  // is filled with zeros.
  Channels in{{1.0f, 2.0f}, {3.0f, 4.0f, 5.0f}};
  for (double f : {NaN, 1.0, 1.0 + 1e-10})
    EXPECT_EQ(time_stretch(in, f, 48000.0f), (Channels{{1.0f, 2.0f, 0.0f}, {3.0f, 4.0f, 5.0f}}));
}

// A constant signal comes back at its level except for the first samples, where the first window's sum is
// at most 0.001 and the samples stay windowed: how many there are tells the frame length.
TEST(TimeStretch, FrameLengthFollowsTheRate) {
  // Counts the samples in the rising half of a Hann window of n samples that are at most 0.001: 20
  // for 1920, 18 for 1764, 1 for 64 and 83 for 8192, so the counts tell these frame lengths apart.
  const auto windowed = [](std::size_t n) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < n / 2; ++i) {
      const auto w = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * double(i) / double(n)));
      if (!(w > 0.001f)) ++count;
    }
    return count;
  };
  struct Case {
    float rate;
    std::size_t frame;
  };
  // The frame is 40 ms: 1920 samples at 48000, 1764 at 44100. At 1000 that would be 40 samples and
  // is raised to 64; at 1536000 it would be 61440 and is held at 8192. Rates of 0, NaN and 500 get
  // the frame of 48000.
  const std::vector<Case> cases{
      {48000.0f, 1920},   {0.0f, 1920},     {std::numeric_limits<float>::quiet_NaN(), 1920},
      {500.0f, 1920},     {44100.0f, 1764}, {1000.0f, 64},
      {1536000.0f, 8192},
  };
  for (const auto& c : cases) {
    const Channels in{std::vector<float>(20000, 0.5f)};
    const auto out = time_stretch(in, 1.25, c.rate);
    ASSERT_EQ(out[0].size(), 25000u);
    std::size_t low = 0;
    while (low < out[0].size() && std::fabs(out[0][low] - 0.5f) > 1e-4f) ++low;
    EXPECT_EQ(low, windowed(c.frame)) << c.rate;
    // The first frame is the input from position 0, windowed.
    EXPECT_EQ(out[0][0], 0.0f);
    // The level holds in the middle.
    for (std::size_t i = 2 * c.frame; i < 20000; i += 97)
      ASSERT_NEAR(out[0][i], 0.5f, 1e-4f) << c.rate << " " << i;
  }
}

TEST(TimeStretch, SilenceStaysSilentAndNanDoesNotStopTheSearch) {
  // The shorter channel also comes out at 7000 frames, 0.7 times the longer one. A NaN from the
  // search would fail too, as it equals nothing.
  const Channels silent{std::vector<float>(10000, 0.0f), std::vector<float>(3000, 0.0f)};
  for (const auto& ch : time_stretch(silent, 0.7, 48000.0f)) EXPECT_EQ(ch, std::vector<float>(7000, 0.0f));

  // The NaN at 5000 belongs near output frame 6500. Frame 25000 comes from around input 19230, so
  // it must be finite again.
  auto x = test::sine(440.0, 48000.0, 20000, 0.5);
  x[5000] = std::numeric_limits<float>::quiet_NaN();
  const auto out = time_stretch(Channels{x}, 1.3, 48000.0f);
  EXPECT_EQ(out[0].size(), 26000u);
  EXPECT_TRUE(std::isfinite(out[0][25000]));
}

TEST(TimeStretch, KeepsThePitch) {
  for (double factor : {0.5, 0.8, 1.5, 2.0}) {
    const auto in = test::sine(440.0, 48000.0, 48000, 0.5);
    const auto out = time_stretch(Channels{in, in}, factor, 48000.0f);
    const std::size_t n = out[0].size();
    // Plain resampling would move the tone to 880 Hz at factor 0.5 and 220 Hz at 2.0. A tenth is
    // left out at each end, where the windowing disturbs the signal.
    EXPECT_NEAR(frequency(out[0], 48000.0, n / 10, n - n / 10), 440.0, 2.0) << factor;
    // Equal channels must stay equal, so one channel can't drift against another.
    EXPECT_EQ(out[0], out[1]);
  }
}

TEST(PitchShift, MovesThePitchAndKeepsEveryLength) {
  struct Case {
    float semitones;
    double expected;
  };
  for (auto [st, expected] :
       std::vector<Case>{{12.0f, 440.0}, {-12.0f, 110.0}, {7.0f, 220.0 * std::exp2(7.0 / 12.0)}}) {
    // Unlike time_stretch, pitch_shift keeps the shorter channel at its own length.
    const Channels in{test::sine(220.0, 48000.0, 48000, 0.5), test::sine(220.0, 48000.0, 30000, 0.5)};
    const auto out = pitch_shift(in, st, 48000.0f);
    EXPECT_EQ(lengths(out), (std::vector<std::size_t>{48000, 30000}));
    EXPECT_NEAR(frequency(out[0], 48000.0, 4800, 43200), expected, expected * 0.01) << st;
  }
}

TEST(PitchShift, ClampsAndCopies) {
  const Channels in{test::sine(220.0, 48000.0, 3000, 0.5)};
  // An infinite shift is copied like NaN, not limited to 48 like the finite 100 below.
  for (float st :
       {0.0f, 0.00005f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()})
    EXPECT_EQ(pitch_shift(in, st, 48000.0f), in) << st;
  EXPECT_EQ(pitch_shift(in, 100.0f, 48000.0f), pitch_shift(in, 48.0f, 48000.0f));
  // Beyond the stretch factor's limit of 10 the shift acts as about 39.86 semitones.
  EXPECT_EQ(pitch_shift(in, 45.0f, 48000.0f), pitch_shift(in, 48.0f, 48000.0f));
  // 30 semitones is a factor of 2^2.5, about 5.66 and under the limit of 10, so the result still
  // differs.
  EXPECT_NE(pitch_shift(in, 30.0f, 48000.0f), pitch_shift(in, 48.0f, 48000.0f));
}

TEST(PitchShift, TinyInputs) {
  // -48 semitones is a factor of 1/16, limited to 0.1. Five frames then stretch to 0.5, rounded up
  // to one; four give 0.4, rounded to none, and with nothing to resample the output is zeros of
  // the input's length.
  const auto five = pitch_shift(Channels{{0.1f, 0.2f, 0.3f, 0.4f, 0.5f}}, -48.0f, 48000.0f);
  EXPECT_EQ(lengths(five), std::vector<std::size_t>{5});
  EXPECT_EQ(pitch_shift(Channels{{0.1f, 0.2f, 0.3f, 0.4f}}, -48.0f, 48000.0f),
            (Channels{{0.0f, 0.0f, 0.0f, 0.0f}}));
  // Empty channels stay in the result as empty channels, and no channels give none.
  EXPECT_EQ(pitch_shift(Channels{{}, {}}, 5.0f, 48000.0f), (Channels{{}, {}}));
  EXPECT_TRUE(pitch_shift(Channels{}, 5.0f, 48000.0f).empty());
}

}  // namespace
}  // namespace halvorin::dsp::offline
