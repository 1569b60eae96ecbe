// Gain, trim, invert, DC removal, time shift, signal generator and dither.

#include <gtest/gtest.h>

#include <cmath>

#include <halvorin/dsp/plugins/utility.hpp>

#include "plugins_fx_util.hpp"

namespace halvorin::dsp::fxtest {
namespace {

using namespace plugins;

Planar constant(std::size_t channels, std::size_t frames, float v) {
  return Planar(channels, std::vector<float>(frames, v));
}

TEST(Utility, GainExtremesAndUnity) {
  struct Case {
    const char* id;
    float db;
  };
  // A plain conversion of -96 dB gives about 1.6e-5 and would leave a small peak. The exact 0
  // expected below means that the lowest setting mutes. At 0 dB the samples must come through
  // without rounding.
  for (auto c : {Case{"gain", -96}, Case{"trim", -96}, Case{"gain", 0}, Case{"trim", 0}}) {
    auto p = plugins::instantiate(c.id);
    p->set_param("gain", c.db);
    p->prepare(48000, 512, 2);
    const Planar in = noise(2, 1000);
    Planar out = in;
    run(*p, out);
    if (c.db == 0) {
      EXPECT_EQ(out, in) << c.id;
    } else {
      EXPECT_EQ(peak(out[0]), 0.0f) << c.id;
    }
  }
}

TEST(Utility, GainChangesGlideWithTheirTimeConstant) {
  struct Case {
    const char* id;
    std::size_t tau;
  };
  // At 48 kHz the time constants are 20 ms for gain and 10 ms for trim.
  for (auto c : {Case{"gain", 960}, Case{"trim", 480}}) {
    auto p = plugins::instantiate(c.id);
    p->set_param("gain", -6);
    p->prepare(48000, 512, 1);
    Planar first = constant(1, 10, 1.0f);
    run(*p, first);
    EXPECT_FLOAT_EQ(first[0][0], std::pow(10.0f, -6.0f / 20.0f)) << "at its target after prepare";
    p->set_param("gain", -20);
    Planar glide = constant(1, 4 * c.tau, 1.0f);
    // Blocks of 100 frames do not divide the time constant, so the glide has to carry its state
    // from one call to the next.
    run(*p, glide, glide[0].size(), 100);
    const float from = std::pow(10.0f, -0.3f), to = 0.1f;
    // After one time constant 1/e of the distance is left: from 0.501 towards 0.1 that is 0.1 +
    // 0.401 * 0.368, about 0.248. The index is tau - 1 because the first frame already takes a
    // step.
    EXPECT_NEAR(glide[0][c.tau - 1], to + (from - to) * std::exp(-1.0f), 1e-4) << c.id;
    p->set_param("gain", 0);
    // Reset jumps to the pending target instead of gliding, so the first sample afterwards has
    // unity gain.
    p->reset();
    Planar after = constant(1, 10, 0.5f);
    run(*p, after);
    EXPECT_EQ(after[0][0], 0.5f) << c.id;
  }
}

TEST(Utility, TrimInvertAndInvertNegateEverySample) {
  for (const char* id : {"trim", "invert"}) {
    auto p = plugins::instantiate(id);
    // Inversion is a parameter of trim but the fixed behaviour of invert, which refuses the id.
    // Both must still end up negating.
    EXPECT_EQ(p->set_param("invert", 1), std::string_view(id) == "trim");
    p->prepare(48000, 512, 2);
    const Planar in = noise(2, 1000);
    Planar out = in;
    run(*p, out);
    for (std::size_t c = 0; c < 2; ++c)
      for (std::size_t i = 0; i < 1000; ++i) ASSERT_EQ(out[c][i], -in[c][i]);
  }
  Invert inv;
  EXPECT_EQ(inv.param("gain"), std::nullopt);
  inv.prepare(48000, 512, 1);
  Planar zero{{0.0f}};
  run(inv, zero);
  // Negative zero compares equal to zero, so the sign bit has to be tested. It tells a true
  // negation from a subtraction such as 0 - x, which would give positive zero.
  EXPECT_TRUE(std::signbit(zero[0][0]));
}

TEST(Utility, DcRemovalDecaysWithTheCutoff) {
  for (float cutoff : {5.0f, 40.0f}) {
    DcRemoval dc;
    dc.set_param("cutoff", cutoff);
    dc.prepare(48000, 512, 1);
    Planar audio = constant(1, 48000, 0.5f);
    run(dc, audio);
    // The time constant of a first-order high-pass is rate / (2 * pi * cutoff): 1528 frames at 5
    // Hz and 191 at 40 Hz. By then a constant input should have fallen to 1/e.
    const auto tau = static_cast<std::size_t>(std::lround(48000.0 / (2.0 * std::numbers::pi * cutoff)));
    EXPECT_NEAR(audio[0][tau] / 0.5f, std::exp(-1.0f), 2e-3) << cutoff;
    EXPECT_LT(std::fabs(audio[0].back()), 1e-4f);
  }
}

TEST(Utility, TimeShiftDelaysByWholeSamples) {
  struct Case {
    float ms, samples;
    std::size_t delay;
  };
  // Both settings add up and the sum is rounded to whole samples: 33.5 gives 34, and 1 ms plus 0.4
  // samples is 48.4, which gives 48.
  for (auto c : {Case{10, 0, 480}, Case{0, 0, 0}, Case{0, 33.5f, 34}, Case{1, 0.4f, 48}}) {
    TimeShift shift;
    shift.set_param("delay_ms", c.ms);
    shift.set_param("delay_samples", c.samples);
    shift.prepare(48000, 512, 2);
    EXPECT_EQ(shift.tail_samples(), c.delay);
    EXPECT_EQ(shift.latency(), 0u);
    Planar in = noise(2, 2000);
    // A NaN that enters the delay line has to come out as 0. The reference is patched to match
    // after the run, since NaN compares unequal even to itself.
    in[1][7] = NaN;
    Planar out = in;
    // A delay of 480 is longer than a block of 300, so the history must survive across calls.
    run(shift, out, 2000, 300);
    in[1][7] = 0.0f;
    for (std::size_t ch = 0; ch < 2; ++ch)
      for (std::size_t i = 0; i < 2000; ++i)
        ASSERT_EQ(out[ch][i], i < c.delay ? 0.0f : in[ch][i - c.delay]) << c.ms << " " << i;
  }
  for (float rate : {1000.0f, 44100.0f, 1536000.0f}) {
    TimeShift shift;
    shift.set_param("delay_ms", 1000);
    shift.set_param("delay_samples", 10000);
    // Both delays are at 1000 ms and 10000 samples while the rate varies. At 44100 Hz the sum is
    // 54100 samples.
    shift.prepare(rate, 512, 1);
    EXPECT_EQ(shift.tail_samples(), std::size_t(rate) + 10000) << rate;
  }
}

TEST(Utility, TimeShiftCrossfadesChangesOver256Frames) {
  TimeShift shift;
  shift.prepare(48000, 512, 1);
  const Planar in = noise(1, 2000);
  Planar out = in;
  // Consecutive calls walk through one buffer in place, so a parameter can change at a chosen
  // frame while the delay history runs on.
  auto block = [&](std::size_t from, std::size_t n) {
    std::vector<std::span<float>> part{std::span<float>(out[0]).subspan(from, n)};
    shift.process(part, n);
  };
  block(0, 500);
  shift.set_param("delay_samples", 100);
  // The reported tail follows the new target at once, before the fade has begun.
  EXPECT_EQ(shift.tail_samples(), 100u);
  block(500, 100);
  for (std::size_t k = 0; k < 100; ++k) {
    // f is the share of the old delay, here 0. It starts at 1, so the first faded frame still
    // equals the old output, and it has dropped to 157/256 at k = 99.
    const float f = float(256 - k) / 256.0f;
    ASSERT_FLOAT_EQ(out[0][500 + k], in[0][500 + k] * f + in[0][400 + k] * (1.0f - f)) << k;
  }
  // A second change during the fade redirects it; the count carries on, ending 156 frames later.
  shift.set_param("delay_samples", 50);
  block(600, 400);
  for (std::size_t k = 0; k < 156; ++k) {
    // The fade still starts from delay 0, not from the mix reached so far. The share that went to
    // delay 100 moves to delay 50 in one step, and f goes on from 156/256.
    const float f = float(156 - k) / 256.0f;
    ASSERT_FLOAT_EQ(out[0][600 + k], in[0][600 + k] * f + in[0][550 + k] * (1.0f - f)) << k;
  }
  for (std::size_t i = 756; i < 1000; ++i) ASSERT_EQ(out[0][i], in[0][i - 50]) << i;
}

TEST(Utility, SignalGeneratorDefaultsToAThousandHertzAtMinusTwenty) {
  SignalGenerator gen;
  gen.prepare(48000, 512, 3);
  // Noise in the buffer shows that the generator overwrites its input instead of adding to it.
  Planar audio = noise(3, 4800);
  // A cycle is 48 frames long and does not divide the block of 256, so the phase has to carry over
  // between calls.
  run(gen, audio, 4800, 256);
  const auto ref = tone(1000, 48000, 4800, 0.1);
  for (std::size_t i = 0; i < 4800; ++i) {
    ASSERT_NEAR(audio[0][i], ref[i], 1e-4) << i;  // the phase accumulates in 32 bits
    ASSERT_EQ(audio[1][i], audio[0][i]);
    ASSERT_EQ(audio[2][i], audio[0][i]);
  }
}

TEST(Utility, SignalGeneratorWaveformsStayInRange) {
  for (float waveform : {1.0f, 2.0f, 3.0f, 4.0f, 5.0f}) {
    SignalGenerator gen;
    gen.set_param("waveform", waveform);
    gen.set_param("level", 0);
    gen.set_param("freq", 440);
    gen.prepare(44100, 512, 1);
    Planar audio = constant(1, 44100, 0.0f);
    run(gen, audio);
    EXPECT_LE(peak(audio[0]), 1.1f) << waveform;
    EXPECT_GT(rms(audio[0]), 0.1) << waveform;
    double sum = 0;
    for (float v : audio[0]) sum += v;
    // One second at 440 Hz holds whole cycles, so a periodic wave without an offset averages close
    // to 0.
    EXPECT_NEAR(sum / 44100.0, 0.0, 0.05) << waveform;
  }
}

TEST(Utility, NoiseRepeatsFromANewInstanceButNotAfterReset) {
  auto render = [](SignalGenerator& gen) {
    Planar audio = constant(1, 1000, 0.0f);
    run(gen, audio);
    return audio;
  };
  SignalGenerator a, b;
  for (auto* g : {&a, &b}) {
    g->set_param("waveform", 4);
    g->prepare(48000, 512, 1);
  }
  const Planar first = render(a);
  EXPECT_EQ(render(b), first);
  a.reset();
  // Reset leaves the noise generator where it is, while a new instance starts from the same seed
  // as the others.
  EXPECT_NE(render(a), first);
}

TEST(Utility, DitherQuantisesBelowFullScaleAndKeepsZeros) {
  struct Case {
    float bits, shaping;
    int depth;
  };
  for (auto c : {Case{0, 0, 16}, Case{1, 0, 20}, Case{2, 1, 24}, Case{0, 1, 16}}) {
    Dither d;
    d.set_param("bits", c.bits);
    d.set_param("noise_shaping", c.shaping);
    d.prepare(48000, 512, 2);
    // The range from -1 to 1 is split into 2^depth steps, so one step is 2^(1 - depth), or 2^-15
    // at 16 bits.
    const float lsb = std::exp2(float(1 - c.depth));
    Planar in = noise(2, 3000, 4, 0.9f);
    for (std::size_t i = 0; i < 3000; i += 10) in[0][i] = 0.0f;
    in[1][5] = 1.0f;
    in[1][6] = -1.0f;
    in[1][7] = NaN;
    Planar out = in;
    run(d, out);
    for (std::size_t ch = 0; ch < 2; ++ch) {
      for (std::size_t i = 0; i < 3000; ++i) {
        const float v = out[ch][i];
        // The highest code lies one step below 1.0, so the full-scale input must be clipped, while
        // -1.0 can be represented exactly.
        ASSERT_LE(v, 1.0f - lsb);
        ASSERT_GE(v, -1.0f);
        // Dividing by a power of two is exact in float, so the grid can be tested without a
        // tolerance.
        ASSERT_EQ(v, std::round(v / lsb) * lsb) << "on the grid";
        if (in[ch][i] == 0.0f || std::isnan(in[ch][i])) {
          ASSERT_EQ(v, 0.0f);
        }
        // Rounding adds up to half a step and the dither the rest. Shaping feeds earlier errors
        // back and may go beyond this bound, and clipped samples do too, so both are left out.
        if (c.shaping == 0 && std::isfinite(in[ch][i]) && std::fabs(in[ch][i]) < 0.9f) {
          ASSERT_LE(std::fabs(v - in[ch][i]), 1.5f * lsb);
        }
      }
    }
  }
}

}  // namespace
}  // namespace halvorin::dsp::fxtest
