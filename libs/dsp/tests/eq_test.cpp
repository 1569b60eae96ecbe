/*
 * Checks the one-band and seven-band equalizers by comparing their coefficients with a direct call
 * of the design function, or their processed audio with its input. The order of calls matters: a
 * frequency or gain set before prepare is in force at once, while one set after it glides and
 * reaches the coefficients through processing or a reset. Switches, slopes and filter types act
 * without a glide. Most comparisons are exact, so the expected values must come from the same
 * float arithmetic in the same order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include <halvorin/dsp/plugins/eq.hpp>
#include <halvorin/dsp/registry.hpp>

#include "test_util.hpp"

namespace halvorin::dsp::plugins {
namespace {

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
using Planar = std::vector<std::vector<float>>;

// One fixed seed makes repeated calls return the same samples, and one generator runs through the
// channels in turn, so their contents differ.
Planar noise(std::size_t channels, std::size_t frames, unsigned seed = 7) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  Planar out(channels, std::vector<float>(frames));
  for (auto& c : out)
    for (float& v : c) v = d(rng);
  return out;
}

void run(Plugin& p, Planar& audio, std::size_t frames) {
  auto spans = spans_of(audio);
  p.process(spans, frames);
}
void run(Plugin& p, Planar& audio) {
  // An empty set of channels has no first buffer to measure, so it counts as zero frames.
  run(p, audio, audio.empty() ? 0 : audio[0].size());
}

TEST(Eq, DefaultsPassAudioBitForBit) {
  for (const char* id : {"eq_1band", "eq_7band"}) {
    for (float rate : {22050.0f, 44100.0f, 48000.0f, 192000.0f}) {
      auto eq = instantiate(id);
      eq->prepare(rate, 512, 3);
      const Planar in = noise(3, 3000);
      Planar out = in;
      run(*eq, out, 1000);
      run(*eq, out, 2000);  // frames beyond the shortest buffer stop at its end
      EXPECT_EQ(out, in) << id << " " << rate;
    }
  }
}

TEST(Eq, OneBandPeakIsIdentityBelowItsThresholdButShelvesAreDesigned) {
  Eq eq = Eq::one_band();
  eq.prepare(48000, 512, 1);
  EXPECT_EQ(eq.coeffs()[0], Coeffs::identity());
  eq.set_param("gain", 0.00005f);
  // The gain was changed after prepare and would glide; the reset makes the coefficients reflect
  // 0.00005 dB now, still close enough to 0 dB for a peak to stay the identity.
  eq.reset();
  EXPECT_EQ(eq.coeffs()[0], Coeffs::identity());
  eq.set_param("gain", 0.0f);
  eq.set_param("type", 1);  // Low Shelf, 0 dB: designed, flat, not the identity
  EXPECT_NE(eq.coeffs()[0], Coeffs::identity());
  EXPECT_FLOAT_EQ(eq.coeffs()[0].b0, 1.0f);
  // Equal numerator and denominator terms cancel, which makes the shelf flat although its
  // coefficients differ from the identity.
  EXPECT_FLOAT_EQ(eq.coeffs()[0].b1, eq.coeffs()[0].a1);
}

TEST(Eq, DesignsForThePreparedRate) {
  struct Case {
    float prepared, used;
  };
  // Zero, 500 and NaN fall back to 48000, 2 MHz is cut to 1536000, and 1000 is still accepted as
  // it stands.
  for (auto c : {Case{32000, 32000}, Case{0, 48000}, Case{500, 48000}, Case{NaN, 48000}, Case{2e6f, 1536000},
                 Case{1000, 1000}}) {
    Eq eq = Eq::one_band();
    eq.set_param("freq", 20000);
    eq.set_param("gain", 6);
    eq.prepare(c.prepared, 64, 2);
    EXPECT_EQ(eq.coeffs()[0], Coeffs::design(FilterKind::Peak, 20000, 1, 6, c.used)) << c.prepared;
  }
  // 0.49 x 32 kHz
  EXPECT_EQ(Coeffs::design(FilterKind::Peak, 20000, 1, 6, 32000),
            Coeffs::design(FilterKind::Peak, 15680, 1, 6, 32000));
}

TEST(Eq, OverallGainFromInputAndOutput) {
  struct Case {
    float input, output, factor;
  };
  // Decibels add before conversion: 24 + 24 = 48 dB, and 10^(48/20) is about 251.19; -24 dB gives
  // about 0.0631 from either control.
  for (auto c : {Case{24, 24, 251.18864f}, Case{0, -24, 0.063095734f}, Case{-24, 0, 0.063095734f}}) {
    Eq eq = Eq::seven_band();
    eq.set_param("input_gain", c.input);
    eq.set_param("output_gain", c.output);
    eq.prepare(48000, 64, 1);
    Planar audio{std::vector<float>(100, 0.001f)};
    run(eq, audio);
    EXPECT_NEAR(audio[0][99] / 0.001f, c.factor, c.factor * 1e-5f);
  }
  Eq one = Eq::one_band();
  one.set_param("output_gain", -24);
  one.set_param("gain", 12);  // the band's gain is not part of the overall gain
  one.set_param("type", 3);   // high pass
  one.prepare(48000, 64, 1);
  Planar dc{std::vector<float>(1, 0.0f)};
  run(one, dc);
  EXPECT_EQ(dc[0][0], 0.0f);
}

TEST(Eq, SwitchEngagesFromTheNextFrameAndSlopesDesignTheirSections) {
  Eq eq = Eq::seven_band();
  eq.prepare(48000, 64, 1);
  Planar audio = noise(1, 200);
  Planar first{std::vector<float>(audio[0].begin(), audio[0].begin() + 100)};
  run(eq, first);
  eq.set_param("hpf_on", 1);
  Planar second{std::vector<float>(audio[0].begin() + 100, audio[0].end())};
  run(eq, second);
  // A fresh biquad has no history, so an exact match from the first frame shows that the section
  // starts from cleared state and is not faded in.
  Biquad hp = Biquad::design(FilterKind::HighPass, 80, 0.70710677f, 0, 48000);
  for (std::size_t i = 0; i < 100; ++i) EXPECT_EQ(second[0][i], hp.step(audio[0][100 + i])) << i;

  // A slope change redesigns at once, with no processing between. The high pass owns sections 0
  // and 1: slope 0 needs a single one-pole and leaves section 1 as the identity, while slope 3
  // needs two biquads with different Q values.
  eq.set_param("hpf_slope", 0);
  EXPECT_EQ(eq.coeffs()[0], Coeffs::design(FilterKind::OnePoleHighPass, 80, 1, 0, 48000));
  EXPECT_EQ(eq.coeffs()[1], Coeffs::identity());
  eq.set_param("hpf_slope", 2);
  EXPECT_EQ(eq.coeffs()[1], Coeffs::design(FilterKind::HighPass, 80, 1.0f, 0, 48000));
  eq.set_param("hpf_slope", 3);
  EXPECT_EQ(eq.coeffs()[0], Coeffs::design(FilterKind::HighPass, 80, 0.5411961f, 0, 48000));
  EXPECT_EQ(eq.coeffs()[1], Coeffs::design(FilterKind::HighPass, 80, 1.306563f, 0, 48000));
  eq.set_param("lpf_on", 1);
  EXPECT_EQ(eq.coeffs()[7], Coeffs::design(FilterKind::LowPass, 18000, 0.70710677f, 0, 48000));
  eq.set_param("mid_gain", 3);  // glides: not designed until processed
  EXPECT_EQ(eq.coeffs()[4], Coeffs::identity());
  eq.reset();  // glides end
  EXPECT_EQ(eq.coeffs()[4], Coeffs::design(FilterKind::Peak, 1000, 1, 3, 48000));
}

TEST(Eq, FrequencyGlidesWithTwentyMillisecondsRedesigningEvery32Frames) {
  Eq eq = Eq::one_band();
  // Set before prepare, the gain is already at 6 dB, so the frequency is the only thing that moves
  // below.
  eq.set_param("gain", 6);
  eq.prepare(48000, 1024, 1);
  eq.set_param("freq", 2000);
  EXPECT_EQ(eq.param("freq"), 2000.0f);  // stored value, not the glide

  // This smoother repeats the glide from the 1000 Hz default. It must advance in the same block
  // sizes as the equalizer, because the resulting coefficients are compared exactly.
  Smoother expect(1000.0f);
  expect.coeff = smoothing_coeff(0.02f, 48000.0f);
  expect.target = 2000.0f;
  Planar audio(1, std::vector<float>(960, 0.0f));
  run(eq, audio, 40);  // sub-blocks of 32 and 8
  expect.advance(32);
  expect.advance(8);
  EXPECT_EQ(eq.coeffs()[0], Coeffs::design(FilterKind::Peak, expect.current, 1, 6, 48000));
  run(eq, audio, 920);
  // 920 frames are 28 blocks of 32 plus a last one of 24.
  for (int i = 0; i < 28; ++i) expect.advance(32);
  expect.advance(24);
  EXPECT_EQ(eq.coeffs()[0], Coeffs::design(FilterKind::Peak, expect.current, 1, 6, 48000));
  // 40 + 920 = 960 frames are 20 ms at 48 kHz, one time constant, so 1/e of the 1000 Hz step,
  // about 368 Hz, is still to go.
  EXPECT_NEAR(2000.0f - expect.current, 1000.0f / std::numbers::e_v<float>, 5.0f);
}

TEST(Eq, NaNSampleGivesZeroAndClearsTheSections) {
  Eq eq = Eq::one_band();
  eq.set_param("gain", 12);
  eq.prepare(48000, 64, 1);
  // The first two samples leave energy in the filter. The zeros after the NaN come out as exact
  // zeros only if that history is dropped and the NaN is not kept in it.
  Planar audio{{1.0f, 0.5f, NaN, 0.0f, 0.0f}};
  run(eq, audio);
  EXPECT_EQ(audio[0][2], 0.0f);
  EXPECT_EQ(audio[0][3], 0.0f);
  EXPECT_EQ(audio[0][4], 0.0f);
}

TEST(Eq, ChannelAndFrameLimits) {
  auto eq = instantiate("eq_1band");
  eq->set_param("output_gain", -6);
  Planar untouched = noise(70, 16);

  Planar audio = untouched;
  run(*eq, audio);  // not prepared: nothing changes
  EXPECT_EQ(audio, untouched);

  eq->prepare(48000, 16, 100);
  run(*eq, audio);
  // Prepared for 100 channels, it processes 64; channels 64 to 69 pass through unchanged.
  for (std::size_t c = 0; c < 70; ++c) EXPECT_EQ(audio[c] != untouched[c], c < 64) << c;

  eq->prepare(48000, 16, 1);
  audio = untouched;
  run(*eq, audio);
  EXPECT_NE(audio[0], untouched[0]);
  EXPECT_EQ(audio[1], untouched[1]);

  audio = untouched;
  run(*eq, audio, 0);
  EXPECT_EQ(audio, untouched);

  auto created = create("eq_1band");
  created->set_param("output_gain", -6);
  created->reset();
  audio = untouched;
  run(*created, audio);
  // Without a prepare call here, the created instance already processes two channels, and the
  // third stays as it was.
  for (std::size_t c = 0; c < 3; ++c) EXPECT_EQ(audio[c] != untouched[c], c < 2) << c;
}

// True means the id is known, not that the value was stored as given: 0.5 turns a switch fully on,
// NaN leaves the frequency at 80, and a Q of 1000 is limited to 10. Ids are case-sensitive.
TEST(Eq, SetParamClampsAndReportsUnknownIds) {
  Eq eq = Eq::seven_band();
  EXPECT_FALSE(eq.set_param("HPF_ON", 1));
  EXPECT_TRUE(eq.set_param("hpf_on", 0.5f));
  EXPECT_EQ(eq.param("hpf_on"), 1.0f);
  EXPECT_TRUE(eq.set_param("hpf_freq", NaN));
  EXPECT_EQ(eq.param("hpf_freq"), 80.0f);
  EXPECT_TRUE(eq.set_param("mid_q", 1000));
  EXPECT_EQ(eq.param("mid_q"), 10.0f);
}

}  // namespace
}  // namespace halvorin::dsp::plugins
