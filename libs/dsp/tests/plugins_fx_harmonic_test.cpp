// Saturator, lo-fi and rectifier: curve, DC removal, tone, quantisation, hold pattern, noise generator.

#include <gtest/gtest.h>

#include <cmath>

#include <halvorin/dsp/plugins/harmonic.hpp>

#include "plugins_fx_util.hpp"

namespace halvorin::dsp::fxtest {
namespace {

using plugins::LoFi;
using plugins::Rectifier;
using plugins::Saturator;

// The range is half open and must not be empty, because the divisor is to - from. Summing in
// double keeps rounding over a second of samples far below the tolerance the caller uses.
double mean(const std::vector<float>& v, std::size_t from, std::size_t to) {
  double s = 0.0;
  for (std::size_t i = from; i < to; ++i) s += v[i];
  return s / double(to - from);
}

TEST(Saturator, NormalisedCurveKeepsFullScale) {
  Saturator sat;
  sat.set_param("drive", 0);
  sat.prepare(48000, 512, 1);
  Planar audio{{1.0f, -1.0f, 0.001f, -0.001f, 0.0f, NaN}};
  run(sat, audio);
  EXPECT_NEAR(audio[0][0], 1.0f, 1e-6);
  EXPECT_NEAR(audio[0][1], -1.0f, 1e-6);
  // At drive 0 the curve is tanh(x) / tanh(1). Full scale maps to itself, while small samples are
  // lifted by 1 / 0.7616, so 0.001 comes out near 0.001313.
  EXPECT_NEAR(audio[0][2], 0.001f / std::tanh(1.0f), 1e-8);
  EXPECT_NEAR(audio[0][3], -0.001f / std::tanh(1.0f), 1e-8);
  EXPECT_EQ(audio[0][4], 0.0f);
  EXPECT_EQ(audio[0][5], 0.0f);  // NaN counts as silence
}

TEST(Saturator, AsymmetryIsFreedOfItsOffset) {
  for (float bias : {0.0f, 60.0f}) {
    Saturator sat;
    sat.set_param("drive", 18);
    sat.set_param("bias", bias);
    sat.prepare(48000, 512, 1);
    // Only the second half is averaged, which gives the blocker a full second to settle. 200 Hz
    // fits 200 whole periods into those 48000 frames, so the tone adds no mean of its own.
    Planar audio{tone(200, 48000, 96000, 0.8)};
    run(sat, audio, 96000, 512);
    EXPECT_NEAR(mean(audio[0], 48000, 96000), 0.0, 2e-3) << bias;
    if (bias == 0.0f) {
      // Without asymmetry the blocker is not run: the curve stays odd, sample for sample.
      Saturator again;
      again.set_param("drive", 18);
      again.prepare(48000, 512, 1);
      Planar pos{{0.3f, 0.7f}}, neg{{-0.3f, -0.7f}};
      run(again, pos);
      // Both runs must start from the same state, or the exact comparison of mirrored samples
      // below would fail.
      again.reset();
      run(again, neg);
      EXPECT_EQ(pos[0][0], -neg[0][0]);
      EXPECT_EQ(pos[0][1], -neg[0][1]);
    }
  }
}

TEST(Saturator, ToneFilterOnlyBelowItsTopRange) {
  struct Case {
    float tone;
    bool on;
  };
  for (auto c : {Case{20000, false}, Case{19999, false}, Case{19998, true}, Case{1000, true}}) {
    Saturator sat;
    sat.set_param("tone", c.tone);
    // The coefficient is read without a prepare, so it must already follow set_param. A
    // coefficient of 0 means the filter is off, and the switch lies between 19998 and 19999 Hz.
    EXPECT_EQ(sat.tone_coeff() > 0.0f, c.on) << c.tone;
  }
  auto level = [](float tone) {
    Saturator sat;
    sat.set_param("drive", 0);
    sat.set_param("tone", tone);
    sat.prepare(48000, 512, 1);
    // The lambda's parameter hides the helper of the same name, hence the qualified call.
    Planar audio{fxtest::tone(10000, 48000, 4800)};
    run(sat, audio);
    return rms(audio[0], 1000);
  };
  // 10 kHz lies a decade above the 1 kHz cutoff, where a first-order low-pass lets through about a
  // tenth, so the bound of 0.2 leaves some room.
  EXPECT_LT(level(1000), 0.2 * level(20000));
}

// With the mix at 0 the output is the input scaled by the output gain alone, sample for sample.
void expect_dry_scaled(Plugin& p, std::size_t channels, float output_db) {
  // The comparison begins at frame 0, so a gain still gliding from its default would fail it. Both
  // parameters are therefore set before prepare.
  p.set_param("mix", 0);
  p.set_param("output", output_db);
  p.prepare(48000, 512, channels);
  const Planar in = noise(channels, 1000);
  Planar out = in;
  run(p, out);
  // An output of -24 dB gives a factor of about 0.063, and -6 dB gives about 0.501.
  const float g = std::pow(10.0f, output_db / 20.0f);
  for (std::size_t c = 0; c < channels; ++c)
    for (std::size_t i = 0; i < 1000; ++i) ASSERT_FLOAT_EQ(out[c][i], in[c][i] * g);
}

TEST(Saturator, OutputScalesDryAndWet) {
  Saturator sat;
  expect_dry_scaled(sat, 2, -24.0f);
}

TEST(LoFi, QuantisesToTheBitDepth) {
  struct Case {
    float bits, step;
  };
  // The step is 2^(1 - bits): 1 bit gives 1, 8 bits give 1/128 and 3.5 bits give about 0.177, so a
  // fractional depth is used as it is and not rounded.
  for (auto c : {Case{1, 1.0f}, Case{8, 1.0f / 128}, Case{3.5f, std::exp2(-2.5f)}}) {
    LoFi lofi;
    lofi.set_param("bits", c.bits);
    // The target rate is above the 44100 Hz passed to prepare, so no sample is held and each
    // output can be compared with the input of the same frame.
    lofi.set_param("sample_rate", 48000);
    lofi.prepare(44100, 512, 1);
    const Planar in = noise(1, 2000);
    Planar out = in;
    run(lofi, out);
    for (std::size_t i = 0; i < 2000; ++i) ASSERT_EQ(out[0][i], std::round(in[0][i] / c.step) * c.step) << i;
    if (c.bits == 1) {
      for (float v : out[0]) EXPECT_TRUE(v == -1.0f || v == 0.0f || v == 1.0f);
    }
  }
}

TEST(LoFi, HoldsValuesAtTheReducedRate) {
  LoFi lofi;
  lofi.set_param("bits", 24);
  lofi.set_param("sample_rate", 11025);
  lofi.prepare(44100, 512, 1);
  Planar audio(1, std::vector<float>(20));
  // A rising ramp gives each frame its own value, so an output reveals which input was held.
  for (std::size_t i = 0; i < 20; ++i) audio[0][i] = 0.01f * float(i + 1);
  const Planar in = audio;
  run(lofi, audio);
  // 11025 / 44100 takes one sample in four, but the first hold is a frame shorter: input 0 covers
  // frames 0 to 2, input 3 covers frames 3 to 6.
  const std::size_t taken[] = {0, 0, 0, 3, 3, 3, 3, 7, 7, 7, 7, 11, 11, 11, 11, 15, 15, 15, 15, 19};
  const float q = std::exp2(-23.0f);
  for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(audio[0][i], std::round(in[0][taken[i]] / q) * q) << i;
}

TEST(LoFi, NoiseGeneratorRunsOnlyWithNoiseAndIsNeverRestarted) {
  LoFi quiet;
  quiet.prepare(48000, 512, 2);
  Planar a = noise(2, 500);
  run(quiet, a);
  EXPECT_EQ(quiet.noise_state(), 77u);

  auto render = [](LoFi& lofi) {
    // With silent input the output holds nothing but the generated noise.
    Planar audio(2, std::vector<float>(500, 0.0f));
    run(lofi, audio);
    return audio;
  };
  LoFi one, two;
  for (LoFi* l : {&one, &two}) {
    l->set_param("noise", 100);
    // A step of 2^-23 keeps the quantiser from rounding away noise that peaks at no more than 0.1.
    l->set_param("bits", 24);
    l->prepare(48000, 512, 2);
  }
  const Planar first = render(one);
  EXPECT_EQ(first, render(two));  // a new instance repeats the sequence
  one.reset();
  one.prepare(48000, 512, 2);
  EXPECT_NE(render(one), first);  // neither reset nor prepare restarts it
  EXPECT_NE(first[0], first[1]);  // one shared generator steps per channel
  EXPECT_LE(peak(first[0]), 0.1f);
}

TEST(Rectifier, HalfAndFullWaveBeforeTheBlocker) {
  struct Case {
    float mode, input, first;
  };
  for (auto c : {Case{0, -0.5f, 0.0f}, Case{0, 0.5f, 0.5f}, Case{1, -0.5f, 0.5f}, Case{1, 0.25f, 0.25f}}) {
    Rectifier rect;
    rect.set_param("mode", c.mode);
    rect.prepare(48000, 512, 1);
    Planar audio(1, std::vector<float>(48000, c.input));
    run(rect, audio);
    // The first frame still shows the rectified value because the blocker has not yet built up an
    // offset to subtract. Mode 0 turns -0.5 into 0, mode 1 turns it into 0.5.
    EXPECT_EQ(audio[0][0], c.first) << c.mode << " " << c.input;
    EXPECT_LT(std::fabs(audio[0].back()), 0.01f);  // the blocker removes the steady offset
  }
}

TEST(Rectifier, DryMixIsTheScaledInput) {
  Rectifier rect;
  expect_dry_scaled(rect, 1, -6.0f);
}

}  // namespace
}  // namespace halvorin::dsp::fxtest
