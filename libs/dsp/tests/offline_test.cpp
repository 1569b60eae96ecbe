#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <numbers>

#include <halvorin/dsp/offline.hpp>

#include "test_util.hpp"

namespace halvorin::dsp::offline {
namespace {

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float Inf = std::numeric_limits<float>::infinity();

TEST(Resample, LengthsAndCopies) {
  const Channels in{test::sine(440, 44100, 44100), std::vector<float>(100, 0.25f)};
  for (auto [from, to] : {std::pair{48000u, 48000u}, {0u, 44100u}, {44100u, 0u}})
    EXPECT_EQ(resample(in, from, to), in);

  const Channels out = resample(in, 44100, 48000);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].size(), 48000u);
  EXPECT_EQ(out[1].size(), 109u);  // round(100 * 48000 / 44100) = round(108.84)

  const Channels doubled = resample(Channels{std::vector<float>(100), std::vector<float>(200)}, 24000, 48000);
  EXPECT_EQ(doubled[0].size(), 200u);
  EXPECT_EQ(doubled[1].size(), 400u);
  EXPECT_EQ(resample(Channels{std::vector<float>(3)}, 2, 1)[0].size(), 2u);  // 1.5 rounds away from zero
}

TEST(Resample, UnusableRatiosGiveSilenceOfTheRequestedLength) {
  const Channels in{std::vector<float>(50, 1.0f), {}};
  for (double ratio : {0.0, -1.0, std::nan(""), double{INFINITY}}) {
    const Channels out = resample_ratio(in, ratio, 30);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], std::vector<float>(30, 0.0f));
    EXPECT_EQ(out[1], std::vector<float>(30, 0.0f));
  }
  EXPECT_TRUE(resample_ratio(in, 1.0, 0)[0].empty());
  EXPECT_EQ(resample_ratio(in, 1.0, 10)[1], std::vector<float>(10, 0.0f));  // empty input channel
}

TEST(Resample, TableShape) {
  const SincTable t(0.97);
  ASSERT_EQ(t.table.size(), 16893u);
  EXPECT_EQ(t.table[0], 0.97f);
  EXPECT_EQ(t.table[16891], 0.0f);
  EXPECT_EQ(t.table[16892], 0.0f);
  EXPECT_DOUBLE_EQ(t.half_width, 32.0 / 0.97);
}

TEST(Resample, ConstantStaysFlatAwayFromTheEnds) {
  const Channels ones{std::vector<float>(4000, 1.0f)};
  const Channels same = resample_ratio(ones, 1.0, 4000);
  EXPECT_NE(same, ones);  // ratio 1 still filters
  EXPECT_NEAR(same[0][0], 0.985f, 0.002f);
  for (std::size_t i = 40; i < 3960; ++i) ASSERT_NEAR(same[0][i], 1.0f, 1e-5f) << i;
  const Channels half = resample_ratio(ones, 0.5, 2000);
  for (std::size_t i = 40; i < 1960; ++i) ASSERT_NEAR(half[0][i], 1.0f, 1e-5f) << i;
}

TEST(Resample, SineFrom44100To48000MatchesTheAnalyticSine) {
  const Channels in{test::sine(1000, 44100, 44100, 0.9)};
  const Channels out = resample(in, 44100, 48000);
  const std::vector<float> want = test::sine(1000, 48000, 48000, 0.9);
  double worst = 0;
  for (std::size_t i = 200; i < 48000 - 200; ++i)
    worst = std::max(worst, std::fabs(double(out[0][i]) - want[i]));
  EXPECT_LT(20 * std::log10(worst / 0.9), -80.0) << worst;
}

// The conversion written out plainly, one output and one tap at a time.
std::vector<float> reference_channel(const std::vector<float>& in, double ratio, std::size_t frames,
                                     const SincTable& table) {
  std::vector<float> out(frames, 0.0f);
  if (in.empty()) return out;
  const double h = table.half_width;
  const auto n = static_cast<long long>(table.table.size());
  for (std::size_t i = 0; i < frames; ++i) {
    const double pos = double(i) / ratio;
    const long long j0 = std::max(0.0, std::ceil(pos - h));
    const long long j1 = std::min<long long>(std::floor(pos + h), static_cast<long long>(in.size()) - 1);
    float acc = 0.0f;
    for (long long j = j0; j <= j1; ++j) {
      const double u = std::fabs(pos - double(j)) * 512.0;
      const auto k = static_cast<long long>(std::floor(u));
      float c = 0.0f;
      if (k + 1 < n)
        c = table.table[k] + (table.table[k + 1] - table.table[k]) * static_cast<float>(u - double(k));
      else if (k < n)
        c = table.table[k];
      acc += c * in[j];
    }
    out[i] = acc;
  }
  return out;
}

TEST(Resample, SameBitsAsTheConversionWrittenOutPlainly) {
  std::vector<float> in(1000);
  std::uint32_t s = 5;
  for (float& v : in) {
    s = s * 1664525u + 1013904223u;
    v = static_cast<float>(static_cast<std::int32_t>(s)) * 0x1p-31f;
  }
  for (double ratio : {48000.0 / 44100.0, 44100.0 / 48000.0, 0.5, 0.3, 1.0, 2.0, 3.7}) {
    const std::size_t frames = static_cast<std::size_t>(std::round(double(in.size()) * ratio)) + 3;
    const Channels got = resample_ratio(Channels{in}, ratio, frames);
    const SincTable table(ratio < 1 ? std::max(0.94 * ratio, 0.01) : 0.97);
    EXPECT_EQ(got[0], reference_channel(in, ratio, frames, table)) << ratio;
  }
}

// Full-scale white noise from a small linear congruential generator, the same for the same seed.
std::vector<float> noise(std::size_t len, std::uint32_t s) {
  std::vector<float> v(len);
  for (float& x : v) {
    s = s * 1664525u + 1013904223u;
    x = static_cast<float>(static_cast<std::int32_t>(s)) * 0x1p-31f;
  }
  return v;
}

// Long enough for several pieces of work on several threads and for positions whose division rounds;
// channels of equal length share their coefficients, a shorter one is converted on its own. Between
// rates with a short common period, outputs one period apart are summed together, and the last stretch
// of them runs past the end.
TEST(Resample, LongMultichannelConversionsKeepTheirBits) {
  const Channels in{noise(70001, 1), noise(70001, 2), noise(52000, 3)};
  struct Case {
    std::uint32_t from, to;
  };
  for (const Case c : {Case{44100, 48000}, Case{48000, 44100}, Case{44100, 48001}, Case{96000, 32000},
                       Case{22050, 48000}, Case{8000, 44100}}) {
    const double ratio = double(c.to) / double(c.from);
    const Channels got = resample(in, c.from, c.to);
    const SincTable table(ratio < 1 ? std::max(0.94 * ratio, 0.01) : 0.97);
    ASSERT_EQ(got.size(), in.size());
    for (std::size_t ch = 0; ch < in.size(); ++ch) {
      const auto frames = static_cast<std::size_t>(std::round(double(in[ch].size()) * ratio));
      EXPECT_EQ(got[ch], reference_channel(in[ch], ratio, frames, table))
          << c.from << " -> " << c.to << " ch " << ch;
    }
  }
  // Long enough that each piece of work spans many runs of outputs.
  const Channels long_in{noise(700001, 4)};
  const double ratio = 48000.0 / 44100.0;
  const auto frames = static_cast<std::size_t>(std::round(700001.0 * ratio));
  EXPECT_EQ(resample(long_in, 44100, 48000)[0],
            reference_channel(long_in[0], ratio, frames, SincTable(0.97)));
}

// Input read a stretch at a time, as the conversion asks for it, gives the bits of the input held whole,
// on every way through the resampler (interleaved lanes, one output at a time, equal rates, no frames).
TEST(Resample, ReadingStretchesGivesTheBitsOfTheWholeInput) {
  struct Case {
    std::size_t channels, len;
    std::uint32_t from, to;
  };
  for (const Case c : {Case{2, 70001, 44100, 48000}, Case{3, 70001, 48000, 44100},
                       Case{1, 70001, 96000, 32000}, Case{2, 70001, 44100, 48001}, Case{2, 300, 44100, 48000},
                       Case{2, 0, 44100, 48000}, Case{2, 1000, 48000, 48000}, Case{4, 50000, 8000, 44100}}) {
    Channels in;
    for (std::size_t ch = 0; ch < c.channels; ++ch) in.push_back(noise(c.len, std::uint32_t(ch + 7)));
    std::atomic<bool> inside{true};
    const FrameReader read = [&](std::uint64_t start, std::uint64_t n, float* const* out) {
      if (start + n > c.len) inside = false;
      for (std::size_t ch = 0; ch < c.channels && start + n <= c.len; ++ch)
        std::copy_n(in[ch].begin() + static_cast<std::ptrdiff_t>(start), n, out[ch]);
    };
    const Channels whole = resample(in, c.from, c.to);
    EXPECT_EQ(resample(c.channels, c.len, read, c.from, c.to), whole)
        << c.channels << " x " << c.len << ", " << c.from << " -> " << c.to;
    // Handed out a run at a time, every output frame comes exactly once.
    const std::uint64_t frames = resampled_frames(c.len, c.from, c.to);
    Channels runs(c.channels, std::vector<float>(frames, NaN));
    std::vector<std::vector<std::atomic<int>>> times(c.channels);
    for (auto& t : times) t = std::vector<std::atomic<int>>(frames);
    resample(c.channels, c.len, read, c.from, c.to,
             [&](std::size_t ch, std::uint64_t start, std::uint64_t n, const float* x) {
               for (std::uint64_t f = 0; f < n; ++f) {
                 runs[ch][start + f] = x[f];
                 ++times[ch][start + f];
               }
             });
    EXPECT_EQ(runs, whole) << c.channels << " x " << c.len << ", " << c.from << " -> " << c.to;
    for (const auto& t : times)
      EXPECT_TRUE(std::all_of(t.begin(), t.end(), [](const std::atomic<int>& k) { return k == 1; }));
    EXPECT_TRUE(inside);
  }
}

// Between any two rates from 1 Hz to 768 kHz: the output has round(frames * to / from) frames, holds the bits
// of the conversion written out plainly, gives the same bits when its input is read a stretch at a time,
// and a sine below both Nyquist frequencies keeps its frequency, phase and level. Strong downsampling once
// sized the cache of coefficient rows so that a probe for a free slot could go round for ever (48000 ->
// 999, 384000 -> 11025), so this table runs as a test of its own with a time limit (CMakeLists.txt).
TEST(ResampleRates, EveryPairKeepsItsLengthItsBitsAndItsSine) {
  struct Pair {
    std::uint32_t from, to;
  };
  constexpr Pair kPairs[] = {
      {48000, 999},    {384000, 11025}, {1, 768000},      {768000, 1},     {1, 2},           {2, 1},
      {3, 5},          {5, 3},          {13, 768000},     {768000, 13},    {999, 48000},     {11025, 384000},
      {48000, 100},    {48000, 7},      {384000, 999},    {768000, 8000},  {8000, 768000},   {768000, 11025},
      {11025, 768000}, {44100, 48000},  {48000, 44100},   {44100, 48001},  {48000, 44101},   {8000, 8001},
      {8001, 8000},    {96000, 95999},  {7919, 104729},   {104729, 7919},  {65537, 65539},   {1000, 999},
      {999, 1000},     {22050, 44100},  {192000, 44100},  {44100, 192000}, {176400, 48000},  {88200, 96000},
      {32000, 44100},  {16000, 48000},  {48000, 16000},   {12000, 11025},  {24000, 22050},   {352800, 48000},
      {48000, 352800}, {100, 48000},    {768000, 767999}, {1, 1},          {768000, 768000}, {44100, 8000},
      {8000, 192000},  {192000, 8000},
  };
  for (const Pair p : kPairs) {
    const std::string pair = std::to_string(p.from) + " -> " + std::to_string(p.to);
    SCOPED_TRACE(pair);
    const double ratio = double(p.to) / double(p.from);
    // A fifth of a second and at least four outputs, but at most about two million outputs.
    std::uint64_t len =
        std::max<std::uint64_t>({p.from / 5, 16, static_cast<std::uint64_t>(std::ceil(4 / ratio))});
    if (double(len) * ratio > double(1 << 21))
      len = std::max<std::uint64_t>(2, static_cast<std::uint64_t>((1 << 21) / ratio));
    const double tone = 0.2 * std::min(p.from, p.to);
    const Channels in{test::sine(tone, p.from, len, 0.5), noise(len, p.from)};

    const Channels out = resample(in, p.from, p.to);
    const std::uint64_t frames =
        p.from == p.to ? len : (2 * len * p.to + p.from) / (2 * std::uint64_t{p.from});
    EXPECT_EQ(resampled_frames(len, p.from, p.to), frames);
    ASSERT_EQ(out.size(), 2u);
    ASSERT_EQ(out[0].size(), frames);
    ASSERT_EQ(out[1].size(), frames);
    if (p.from == p.to) {
      EXPECT_EQ(out, in);
      continue;
    }
    const SincTable table(ratio < 1 ? std::max(0.94 * ratio, 0.01) : 0.97);
    EXPECT_EQ(out[1], reference_channel(in[1], ratio, frames, table));

    const FrameReader read = [&](std::uint64_t start, std::uint64_t n, float* const* to) {
      for (std::size_t ch = 0; ch < in.size(); ++ch)
        std::copy_n(in[ch].begin() + static_cast<std::ptrdiff_t>(start), n, to[ch]);
    };
    EXPECT_TRUE(resample(in.size(), len, read, p.from, p.to) == out);

    // Away from the ends, where the filter reaches past the input, the sine is the analytic one.
    if (std::min(p.from, p.to) < 500) continue;
    const auto edge = static_cast<std::uint64_t>(std::ceil(table.half_width * ratio)) + 2;
    ASSERT_GT(frames, 2 * edge + 50);
    const std::vector<float> want = test::sine(tone, p.to, frames, 0.5);
    double worst = 0;
    for (std::uint64_t i = edge; i < frames - edge; ++i)
      worst = std::max(worst, std::fabs(double(out[0][i]) - want[i]));
    EXPECT_LT(20 * std::log10(worst / 0.5), -70.0) << worst;
  }
}

// Delays its input by `delay` samples per channel and records how it was driven.
class DelayProbe final : public Plugin {
 public:
  explicit DelayProbe(std::size_t delay, float poison = 0.0f) : delay_(delay), poison_(poison) {}
  const PluginInfo& info() const override { return info_; }
  void prepare(float rate, std::size_t max_block, std::size_t channels) override {
    rate_ = rate;
    max_block_ = max_block;
    lines_.assign(channels, std::vector<float>(delay_, 0.0f));
    calls.push_back("prepare");
  }
  void reset() override { calls.push_back("reset"); }
  bool set_param(std::string_view, float) override { return false; }
  std::optional<float> param(std::string_view) const override { return std::nullopt; }
  void process(Buffers buffers, std::size_t frames) override {
    blocks.push_back(frames);
    for (std::size_t c = 0; c < lines_.size() && c < buffers.size(); ++c) {
      EXPECT_EQ(buffers[c].size(), 1024u);
      for (std::size_t i = 0; i < frames; ++i) {
        auto& line = lines_[c];
        const float x = buffers[c][i];
        float y = x;
        if (delay_ > 0) {
          y = line.back();
          line.pop_back();
          line.insert(line.begin(), x);
        }
        buffers[c][i] = y == -7.0f ? poison_ : y;
      }
    }
  }
  std::size_t latency() const override {
    const_cast<DelayProbe*>(this)->calls.push_back("latency");
    return delay_;
  }

  float rate_ = 0;
  std::size_t max_block_ = 0;
  std::vector<std::string> calls;
  std::vector<std::size_t> blocks;

 private:
  PluginInfo info_{"probe", "Probe", "Probe", {}, Category::Other, false, 0};
  std::size_t delay_;
  float poison_;
  std::vector<std::vector<float>> lines_;
};

TEST(ApplyPlugin, BlocksAndLatencyAlignment) {
  const std::vector<float> ramp = [] {
    std::vector<float> v(2500);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = float(i + 1);
    return v;
  }();
  {
    DelayProbe p(0);
    Channels ch{ramp};
    apply_plugin(ch, p, 44100);
    EXPECT_EQ(p.blocks, (std::vector<std::size_t>{1024, 1024, 452}));
    EXPECT_EQ(p.calls, (std::vector<std::string>{"prepare", "reset", "latency"}));
    EXPECT_EQ(p.max_block_, 1024u);
    EXPECT_EQ(p.rate_, 44100.0f);
    EXPECT_EQ(ch[0], ramp);
  }
  {
    DelayProbe p(100);
    Channels ch{ramp, std::vector<float>(ramp.begin(), ramp.begin() + 1000)};
    apply_plugin(ch, p, 48000);
    EXPECT_EQ(p.blocks, (std::vector<std::size_t>{1024, 1024, 552}));
    EXPECT_EQ(ch[0], ramp);  // shifted back by the latency
    ASSERT_EQ(ch[1].size(), 1000u);
    EXPECT_TRUE(std::equal(ch[1].begin(), ch[1].end(), ramp.begin()));
  }
}

TEST(ApplyPlugin, RatesEmptyInputAndNonFiniteOutput) {
  struct Case {
    float given, prepared;
  };
  for (auto c : {Case{0, 48000}, Case{-1, 48000}, Case{NaN, 48000}, Case{Inf, 48000}, Case{2e6f, 1536000}}) {
    DelayProbe p(0);
    Channels ch;
    apply_plugin(ch, p, c.given);
    EXPECT_EQ(p.rate_, c.prepared) << c.given;
    EXPECT_TRUE(p.blocks.empty());
    EXPECT_EQ(p.calls.size(), 3u);
  }
  DelayProbe nan_out(0, NaN), inf_out(0, Inf);
  for (DelayProbe* p : {&nan_out, &inf_out}) {
    Channels ch{{0.5f, -7.0f, 0.25f}};
    apply_plugin(ch, *p, 48000);
    EXPECT_EQ(ch[0], (std::vector<float>{0.5f, 0.0f, 0.25f}));
  }
}

TEST(Levels, Normalize) {
  Channels silence{std::vector<float>(10, 0.0f)};
  EXPECT_FLOAT_EQ(normalize(silence, -0.1f, false), std::pow(10.0f, -0.1f / 20.0f));
  EXPECT_EQ(silence[0], std::vector<float>(10, 0.0f));

  struct Case {
    float target, peak;
  };
  for (auto c : {Case{30, 15.848932f}, Case{NaN, 1.0f}, Case{-6, 0.50118721f}, Case{-200, 0.0f}}) {
    Channels ch{{0.1f, -0.25f, Inf}, {0.05f}};  // the infinite sample is not measured
    normalize(ch, c.target, false);
    EXPECT_FLOAT_EQ(std::fabs(ch[0][1]), c.peak) << c.target;
    EXPECT_FLOAT_EQ(ch[1][0], c.peak / 5) << c.target;
  }
  Channels per{{0.5f}, {-0.25f}, {0.0f}};
  normalize(per, 0, true);
  EXPECT_EQ(per, (Channels{{1.0f}, {-1.0f}, {0.0f}}));
}

TEST(Levels, GainInvertPeakReverse) {
  Channels ch{{0.5f, -0.25f}};
  gain(ch, NaN);
  EXPECT_EQ(ch, (Channels{{0.5f, -0.25f}}));
  gain(ch, 120);
  EXPECT_FLOAT_EQ(ch[0][0], 0.5f * std::pow(10.0f, 96.0f / 20.0f));
  gain(ch, -150);
  EXPECT_EQ(ch, (Channels{{0.0f, -0.0f}}));

  Channels z{{0.0f, 1.0f, NaN}};
  invert(z);
  EXPECT_TRUE(std::signbit(z[0][0]));
  EXPECT_EQ(z[0][1], -1.0f);
  EXPECT_TRUE(std::isnan(z[0][2]) && std::signbit(z[0][2]));

  EXPECT_EQ(peak_db({}), -144.0f);
  EXPECT_EQ(peak_db({{0.0f, 0.0f}}), -144.0f);
  EXPECT_EQ(peak_db({{NaN, Inf}}), -144.0f);
  EXPECT_EQ(peak_db({{0.25f}, {-1.0f}}), 0.0f);
  EXPECT_FLOAT_EQ(peak_db({{0.5f}}), -6.0206f);

  Channels r{{1, 2, 3}, {4}};
  reverse(r);
  EXPECT_EQ(r, (Channels{{3, 2, 1}, {4}}));
}

// The peak is taken several samples at a time with a tail taken alone: the loudest sample counts wherever
// it sits, whatever its sign, and no NaN or infinity counts in any place.
TEST(Levels, PeakAnyPlaceAndLength) {
  const float dirty[] = {NaN, -Inf, Inf, -NaN};
  for (std::size_t len : {1u, 3u, 4u, 5u, 7u, 8u, 9u, 15u, 16u, 17u}) {
    EXPECT_EQ(peak(std::vector<float>(len, 0.0f)), 0.0f) << len;
    std::vector<float> noise(len);
    for (std::size_t i = 0; i < len; ++i) noise[i] = dirty[i % 4];
    const float got = peak(noise);
    EXPECT_EQ(got, 0.0f) << len;
    EXPECT_FALSE(std::signbit(got)) << len;
    for (std::size_t at = 0; at < len; ++at)
      for (float loud : {0.75f, -0.75f}) {
        std::vector<float> v(len, -0.0f);
        for (std::size_t i = 0; i < len; ++i)
          if (i != at) v[i] = i % 2 ? 0.5f * dirty[i % 4] : (i % 3 ? 0.25f : -0.5f);
        v[at] = loud;
        EXPECT_EQ(peak(v), 0.75f) << len << " at " << at;
      }
  }
}

}  // namespace
}  // namespace halvorin::dsp::offline
