// Real-time pitch shifter: latency, transparency at zero shift, transposition ratios, sweep.

#include <gtest/gtest.h>

#include <cmath>

#include <halvorin/dsp/plugins/pitch.hpp>

#include "plugins_fx_util.hpp"

namespace halvorin::dsp::fxtest {
namespace {

using plugins::PitchShifter;

// Power of one frequency over a range (Goertzel).
double power(const std::vector<float>& v, std::size_t from, std::size_t to, double freq, double rate) {
  const double w = 2.0 * std::cos(2.0 * std::numbers::pi * freq / rate);
  double s1 = 0.0, s2 = 0.0;
  for (std::size_t i = from; i < to; ++i) {
    const double s0 = v[i] + w * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return s1 * s1 + s2 * s2 - w * s1 * s2;
}

TEST(PitchShifter, LatencyIsHalfAWindowAndOne) {
  EXPECT_EQ(PitchShifter().latency(), 1201u);
  for (auto [rate, latency] :
       {std::pair{48000.0f, 1201u}, std::pair{44100.0f, 1104u}, std::pair{96000.0f, 2401u},
        std::pair{1000.0f, 26u}, std::pair{999.0f, 1201u}, std::pair{2e6f, 38401u}}) {
    PitchShifter p;
    p.prepare(rate, 512, 2);
    EXPECT_EQ(p.latency(), latency) << rate;
  }
}

TEST(PitchShifter, NoShiftIsTheInputDelayedAtEveryMix) {
  for (float mix : {100.0f, 37.0f, 0.0f}) {
    PitchShifter p;
    p.set_param("mix", mix);
    p.prepare(48000, 512, 2);
    Planar in = noise(2, 6000);
    in[1][100] = NaN;
    Planar out = in;
    run(p, out, 6000, 480);
    in[1][100] = 0.0f;  // heard as silence
    for (std::size_t c = 0; c < 2; ++c) {
      for (std::size_t i = 0; i < 6000; ++i) {
        const float expected = i < 1201 ? 0.0f : in[c][i - 1201];
        ASSERT_NEAR(out[c][i], expected, mix == 100.0f || mix == 0.0f ? 0.0f : 1e-6f) << mix << " " << i;
      }
    }
    EXPECT_EQ(p.sweep(), 0.0f);
  }
}

TEST(PitchShifter, TransposesBySemitonesAndCents) {
  struct Case {
    float semitones, cents;
    double expected;
  };
  for (auto c : {Case{12, 0, 960.0}, Case{-12, 0, 240.0}, Case{3, -50, 480.0 * std::pow(2.0, 2.5 / 12.0)},
                 Case{0, 100, 480.0 * std::pow(2.0, 1.0 / 12.0)},
                 Case{-24, -100, 480.0 / 4.0 / std::pow(2.0, 1.0 / 12.0)}}) {
    PitchShifter p;
    p.set_param("semitones", c.semitones);
    p.set_param("cents", c.cents);
    p.prepare(48000, 512, 1);
    Planar audio{tone(480, 48000, 96000)};
    run(p, audio, 96000, 1024);
    // 480 Hz puts whole periods into the half window between the taps, so their crossfade is seamless.
    // The transposed tone stands out above its neighbours a semitone away and above the input tone.
    const double at = power(audio[0], 4800, 96000, c.expected, 48000);
    for (double other : {c.expected * 1.0595, c.expected / 1.0595, 480.0})
      EXPECT_GT(at, 20.0 * power(audio[0], 4800, 96000, other, 48000))
          << c.semitones << " " << c.cents << " " << other;
  }
}

TEST(PitchShifter, SweepDirectionAndStandstill) {
  PitchShifter up;
  up.set_param("semitones", 7);
  up.prepare(48000, 512, 1);
  Planar audio = noise(1, 100);
  run(up, audio);
  EXPECT_GT(up.sweep(), 0.5f);  // falls from 0, wrapping below 1
  PitchShifter down;
  down.set_param("semitones", -7);
  down.prepare(48000, 512, 1);
  audio = noise(1, 100);
  run(down, audio);
  EXPECT_GT(down.sweep(), 0.0f);
  EXPECT_LT(down.sweep(), 0.5f);

  // Back at 0 semitones the sweep stops where it was, once the glide has ended.
  up.set_param("semitones", 0);
  Planar settle = noise(1, 48000);
  run(up, settle);
  const float stopped = up.sweep();
  Planar more = noise(1, 4800);
  run(up, more);
  EXPECT_EQ(up.sweep(), stopped);
  up.reset();
  EXPECT_EQ(up.sweep(), 0.0f);
}

}  // namespace
}  // namespace halvorin::dsp::fxtest
