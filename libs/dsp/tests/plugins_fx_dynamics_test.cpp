// Compressor/limiter, expander/gate, de-esser and maximizer: gain curves, time constants, latency.

#include <gtest/gtest.h>

#include <cmath>

#include <halvorin/dsp/biquad.hpp>
#include <halvorin/dsp/plugins/dynamics.hpp>

#include "plugins_fx_util.hpp"

namespace halvorin::dsp::fxtest {
namespace {

using plugins::Compressor;
using plugins::DeEsser;
using plugins::ExpanderGate;
using plugins::Maximizer;

// A steady level makes the detector's target constant, so envelopes can be predicted in closed
// form.
Planar constant(std::size_t channels, std::size_t frames, float v) {
  return Planar(channels, std::vector<float>(frames, v));
}

// Gives reduction as a positive number of decibels: a gain of 0.1 returns 20.
float db(float gain) {
  return -20.0f * std::log10(gain);
}

// ---------------------------------------------------------------------------------------------------------
// Compressor

TEST(Compressor, SteadyReductionFollowsThresholdRatioKneeAndLimiter) {
  // The input is full scale, 0 dB, so the overshoot is simply the negated threshold. Above the
  // knee the reduction is overshoot x (1 - 1/ratio), for example 30 x 0.99 = 29.7 in the last
  // case.
  struct Case {
    float threshold, ratio, knee, limiter, expected;
  };
  for (auto c : {Case{-20, 4, 6, 0, 15.0f},   // 20 dB over x 0.75
                 Case{0, 4, 6, 0, 0.5625f},   // at the threshold, inside the knee: 0.75 x 3^2 / 12
                 Case{0, 4, 0, 0, 0.0f},      // hard knee: nothing at the threshold
                 Case{-10, 4, 6, 1, 9.99f},   // limiter: ratio 1000
                 Case{-10, 1, 6, 0, 0.0f},    // ratio 1: no slope
                 Case{-6, 2, 24, 0, 3.375f},  // 6 dB over, inside a 24 dB knee: 0.5 x (6 + 12)^2 / 48
                 Case{-30, 100, 0, 0, 29.7f}}) {
    Compressor comp;
    comp.set_param("threshold", c.threshold);
    comp.set_param("ratio", c.ratio);
    comp.set_param("knee", c.knee);
    comp.set_param("limiter", c.limiter);
    comp.prepare(48000, 1024, 1);
    // Two seconds is 200 attack time constants of 480 frames, enough for the envelope to settle
    // within the tolerances below.
    Planar audio = constant(1, 96000, 1.0f);
    run(comp, audio, 96000, 1000);
    const float expected = c.expected;
    // The reported reduction and the gain really applied to the audio are checked separately,
    // since either could be wrong alone.
    EXPECT_NEAR(comp.gain_reduction_db(), expected, 1e-3) << c.threshold << " " << c.knee;
    EXPECT_NEAR(audio[0].back(), std::pow(10.0f, -expected / 20.0f), 1e-5) << c.threshold;
  }
}

TEST(Compressor, AttackAndReleaseAreOnePoleTimeConstants) {
  Compressor comp;  // attack 10 ms, release 100 ms
  comp.prepare(48000, 1024, 1);
  // A step to full scale: after 480 frames (one attack time constant) the envelope is 15 x (1 - 1/e).
  Planar loud = constant(1, 480, 1.0f);
  run(comp, loud);
  EXPECT_NEAR(comp.gain_reduction_db(), 15.0f * (1.0f - std::exp(-1.0f)), 2e-3);
  // Another 100 attack time constants bring the reduction to its full 15 dB, the starting point
  // that the release check below assumes.
  Planar settle = constant(1, 48000, 1.0f);
  run(comp, settle);
  // Below the threshold the reduction falls back over 4800 frames (one release time constant).
  Planar quiet = constant(1, 4800, 0.01f);
  run(comp, quiet);
  const float e = 15.0f * std::exp(-1.0f);
  // The input level is divided out to leave the gain alone: after one release time constant 15 / e
  // = 5.52 dB remains.
  EXPECT_NEAR(db(quiet[0].back() / 0.01f), e, 2e-3);
}

TEST(Compressor, LatencyIsTheLookaheadInSamples) {
  struct Case {
    float rate, ms;
    std::size_t latency;
  };
  // Latency is rate x ms / 1000 rounded to the nearest sample, so 44100 x 0.005 = 220.5 becomes
  // 221. A rate of 0 is treated as 48000, which makes 1 ms 48 samples.
  for (auto c : {Case{48000, 5, 240}, Case{44100, 5, 221}, Case{48000, 0, 0}, Case{48000, 10, 480},
                 Case{96000, 10, 960}, Case{1000, 10, 10}, Case{0, 1, 48}}) {
    Compressor comp;
    comp.set_param("lookahead", c.ms);
    EXPECT_EQ(comp.latency(), 0u) << "before prepare";
    comp.prepare(c.rate, 512, 2);
    EXPECT_EQ(comp.latency(), c.latency) << c.rate << " " << c.ms;
  }
  Compressor comp;
  comp.prepare(48000, 512, 2);
  comp.set_param("lookahead", 2);
  EXPECT_EQ(comp.latency(), 96u);  // changes at once, without a new prepare
}

TEST(Compressor, DryMixIsTheInputDelayedByTheLookahead) {
  Compressor comp;
  comp.set_param("mix", 0);
  // With the mix at 0 this large makeup must have no effect; any leak of the wet path would break
  // the exact comparison.
  comp.set_param("makeup", 40);
  comp.set_param("lookahead", 2);
  comp.prepare(48000, 512, 2);
  const Planar in = noise(2, 2000);
  Planar out = in;
  // Blocks of 300 frames do not divide 2000 evenly, so the 96-sample delay is also carried across
  // block boundaries and a shorter last block.
  run(comp, out, 2000, 300);
  for (std::size_t c = 0; c < 2; ++c)
    for (std::size_t i = 0; i < 2000; ++i) ASSERT_EQ(out[c][i], i < 96 ? 0.0f : in[c][i - 96]) << i;
}

TEST(Compressor, MakeupGlidesToItsGainBelowTheThreshold) {
  Compressor comp;
  comp.set_param("makeup", 12);
  comp.prepare(48000, 512, 1);
  // At -40 dB the signal stays under the threshold, so makeup is the only gain acting on it.
  Planar audio = constant(1, 100, 0.01f);
  run(comp, audio);
  EXPECT_FLOAT_EQ(audio[0][0], 0.01f * std::pow(10.0f, 12.0f / 20.0f));  // prepare jumps to the target
  comp.set_param("makeup", 0);
  Planar glide = constant(1, 960, 0.01f);
  run(comp, glide);
  EXPECT_GT(glide[0][0], 0.0101f);  // still gliding
  // The glide is a one-pole on the linear gain, not on decibels, with a 960-frame (20 ms) time
  // constant: 1 + (3.981 - 1) / e = 2.097 times the input.
  EXPECT_NEAR(glide[0][959], 0.01f * (1.0f + (std::pow(10.0f, 0.6f) - 1.0f) * std::exp(-1.0f)), 2e-5);
}

TEST(Compressor, SidechainHighPassHidesLowFrequencies) {
  auto reduction = [](bool filtered) {
    Compressor comp;
    comp.set_param("sc_hpf_on", filtered ? 1 : 0);
    comp.set_param("sc_hpf_freq", 500);
    comp.prepare(48000, 512, 1);
    // The tone lies a decade below the 500 Hz cutoff, so with the filter on the detector sees very
    // little of it.
    Planar audio{tone(50, 48000, 48000)};
    run(comp, audio, 48000, 480);
    return comp.gain_reduction_db();
  };
  EXPECT_GT(reduction(false), 10.0f);
  EXPECT_LT(reduction(true), 1.0f);
}

TEST(Compressor, EmptyBlockReportsNothingAndKeepsTheEnvelope) {
  Compressor comp;
  comp.prepare(48000, 512, 1);
  Planar audio = constant(1, 48000, 1.0f);
  run(comp, audio);
  EXPECT_NEAR(comp.gain_reduction_db(), 15.0f, 1e-3);
  run(comp, audio, 0);
  EXPECT_EQ(comp.gain_reduction_db(), 0.0f);
  // One frame is enough to tell a kept envelope from a cleared one: starting from zero, a single
  // attack step would reach only about 0.03 dB instead of 15.
  run(comp, audio, 1);
  EXPECT_NEAR(comp.gain_reduction_db(), 15.0f, 1e-3);
  comp.reset();
  EXPECT_EQ(comp.gain_reduction_db(), 0.0f);
}

// ---------------------------------------------------------------------------------------------------------
// Expander/gate

TEST(Gate, OpenAboveTheThresholdThenHoldsThenCloses) {
  ExpanderGate gate;  // threshold -40, ratio 100, range 80, hold 50 ms, release 100 ms
  gate.prepare(48000, 512, 1);
  // The two levels sit 10 dB above and 10 dB below the -40 dB threshold.
  const float loud = std::pow(10.0f, -30.0f / 20.0f);
  const float soft = std::pow(10.0f, -50.0f / 20.0f);
  Planar open = constant(1, 4800, loud);
  run(gate, open);
  // The comparison is exact, so an open gate must pass samples at precisely unity gain.
  EXPECT_EQ(open, constant(1, 4800, loud));
  EXPECT_EQ(gate.gain_reduction_db(), 0.0f);

  Planar drop = constant(1, 2 * 48000, soft);
  run(gate, drop);
  // The 5 ms detector crosses -40 dB after ln(10^0.5) x 240 = 276 frames, then 2400 frames of hold.
  std::size_t unchanged = 0;
  while (unchanged < drop[0].size() && drop[0][unchanged] == soft) ++unchanged;
  // The two-frame margin allows for rounding in the detector's crossing point; the hold itself is
  // a whole number of samples.
  EXPECT_GE(unchanged, 276u + 2400u - 2u);
  EXPECT_LE(unchanged, 276u + 2400u + 2u);
  // One release time constant (4800 frames) later the reduction is 80 x (1 - 1/e).
  EXPECT_NEAR(db(drop[0][unchanged + 4800] / soft), 80.0f * (1.0f - std::exp(-1.0f)), 0.1f);
  // By the end of the block over 19 release time constants have passed since closing began, so the
  // reduction has reached the full range.
  EXPECT_NEAR(gate.gain_reduction_db(), 80.0f, 1.0f);
}

TEST(Gate, RatioOneOrRangeZeroNeverReduce) {
  for (auto [param, value] : {std::pair{"ratio", 1.0f}, std::pair{"range", 0.0f}}) {
    ExpanderGate gate;
    gate.set_param(param, value);
    gate.prepare(48000, 512, 1);
    // The tone peaks at -60 dB, 20 dB under the threshold, so default settings would close the
    // gate. Ratio 1 gives no slope and range 0 caps the reduction at nothing, and both must leave
    // the samples bit-identical.
    const Planar in{tone(100, 48000, 20000, 0.001)};
    Planar out = in;
    run(gate, out);
    EXPECT_EQ(out, in) << param;
    EXPECT_EQ(gate.gain_reduction_db(), 0.0f);
  }
}

TEST(Gate, ClosesWithoutHoldFromAFreshStart) {
  ExpanderGate gate;
  gate.prepare(48000, 512, 1);
  Planar audio = constant(1, 1, 1e-4f);
  run(gate, audio);
  // The single frame is at -80 dB, far enough under to ask for the full 80 dB range. One release
  // step covers 80 x (1 - e^(-1/4800)) = 0.0167 dB; if hold were armed at the start, the result
  // would be 0.
  EXPECT_NEAR(gate.gain_reduction_db(), 80.0f * (1.0f - std::exp(-1.0f / 4800.0f)), 1e-5);
}

TEST(Gate, HoldLengthIsTruncatedToWholeSamples) {
  // Frames passed at unity after the input drops from full scale to far below the threshold.
  auto open_frames = [](float hold_ms) {
    ExpanderGate gate;
    gate.set_param("hold", hold_ms);
    gate.prepare(48000, 512, 1);
    Planar loud = constant(1, 100, 1.0f);
    run(gate, loud);
    Planar soft = constant(1, 4000, 1e-6f);
    run(gate, soft);
    std::size_t n = 0;
    while (soft[0][n] == 1e-6f) ++n;
    return n;
  };
  // This baseline counts the frames the detector itself needs to fall below the threshold.
  // Subtracting it leaves only the hold: 0.03 ms is 1.44 samples and counts as 1, while 1 ms is
  // exactly 48.
  const std::size_t none = open_frames(0.0f);
  EXPECT_EQ(open_frames(0.02f), none);  // 0.96 samples
  EXPECT_EQ(open_frames(0.03f), none + 1);
  EXPECT_EQ(open_frames(1.0f), none + 48);
}

TEST(Gate, DetectsOnlyThePreparedChannels) {
  ExpanderGate gate;
  gate.prepare(48000, 512, 1);
  // The second channel is at full scale and would keep the gate open if the detector listened to
  // it, but only one channel was prepared.
  Planar audio{std::vector<float>(4800, 0.001f), std::vector<float>(4800, 1.0f)};
  run(gate, audio);
  EXPECT_LT(audio[0].back(), 0.0001f);  // closed by its own quiet signal
  EXPECT_EQ(audio[1], std::vector<float>(4800, 1.0f));
}

// ---------------------------------------------------------------------------------------------------------
// De-esser

TEST(DeEsser, BelowTheThresholdThePathIsExact) {
  DeEsser d;
  d.prepare(44100, 512, 2);
  // The channels test two ways of staying below the threshold: a high tone that is too quiet, and
  // a loud low tone that the sidechain high-pass removes.
  Planar in{tone(8000, 44100, 10000, 0.01), tone(300, 44100, 10000, 0.9)};
  Planar out = in;
  run(d, out, 10000, 333);
  // Exact equality means the processing path must be a true identity at zero reduction, not merely
  // close to one.
  EXPECT_EQ(out, in);
  EXPECT_EQ(d.gain_reduction_db(), 0.0f);
}

TEST(DeEsser, ListenOutputsTheSidechainHighPass) {
  DeEsser d;
  d.set_param("listen", 1);
  d.set_param("freq", 5000);
  // The low threshold makes noise trigger reduction, yet the listen output must still be the plain
  // filtered signal.
  d.set_param("threshold", -60);
  d.prepare(48000, 512, 1);
  const Planar in = noise(1, 5000);
  Planar out = in;
  run(d, out, 5000, 700);
  Biquad ref = Biquad::design(FilterKind::HighPass, 5000, 0.70710677f, 0, 48000);
  // The reference filter runs sample by sample with no breaks, so exact equality also proves that
  // the plug-in carries its filter state across the 700-frame blocks.
  for (std::size_t i = 0; i < 5000; ++i) ASSERT_EQ(out[0][i], ref.step(in[0][i])) << i;
}

TEST(DeEsser, ReductionIsTheOvershootCappedAtTheRange) {
  struct Case {
    float threshold, range, amp, expected;
  };
  // The second case is about 24 dB over: the sampled peaks of the tone lie a little below its amplitude.
  for (auto c : {Case{-40, 10, 0.5f, 10.0f}, Case{-30, 40, 0.5f, 23.0f}}) {
    DeEsser d;
    d.set_param("threshold", c.threshold);
    d.set_param("range", c.range);
    d.prepare(48000, 512, 1);
    Planar audio{tone(11000, 48000, 48000, c.amp)};
    run(d, audio, 48000, 512);
    EXPECT_NEAR(d.gain_reduction_db(), c.expected, 1.5f) << c.threshold;
    EXPECT_NEAR(d.applied_reduction(), c.expected, 1.5f);
    // Only the capped case can be compared exactly, because the limit hides the detector's small
    // deviations from the ideal level.
    if (c.range == 10) {
      EXPECT_EQ(d.gain_reduction_db(), 10.0f);
    }
    // The cut reaches the sibilant band: the high tone comes out quieter than it went in.
    EXPECT_LT(rms(audio[0], 24000), 0.9 * c.amp / std::sqrt(2.0));
    // Silence brings the reduction back to exactly 0 and the shelves to the identity.
    Planar quiet = constant(1, 48000, 0.0f);
    run(d, quiet);
    // The reduction must end at exactly 0, not at a tiny remainder, or the identity check that
    // follows would fail.
    EXPECT_EQ(d.applied_reduction(), 0.0f);
    const Planar in = noise(1, 100, 3, 0.001f);
    Planar out = in;
    run(d, out);
    // The first two samples are left out, as many as a biquad remembers; from the third on the
    // match must be exact.
    EXPECT_EQ(std::vector<float>(out[0].begin() + 2, out[0].end()),
              std::vector<float>(in[0].begin() + 2, in[0].end()));
  }
}

TEST(DeEsser, FramesAreTakenInSubBlocksOfSixteen) {
  auto render = [](std::initializer_list<std::size_t> blocks) {
    DeEsser d;
    // The threshold is low so that reduction is active. Below it the path is exact, every split
    // would give the same output and the inequality at the end could not hold.
    d.set_param("threshold", -40);
    d.set_param("range", 40);
    d.prepare(48000, 512, 1);
    Planar audio = noise(1, 40);
    for (float& v : audio[0]) v *= 0.3f;
    std::size_t start = 0;
    for (std::size_t n : blocks) {
      // Calls process directly, with a span into the shared buffer, so that the test decides the
      // exact block sizes.
      std::vector<std::span<float>> part{std::span<float>(audio[0]).subspan(start, n)};
      d.process(part, n);
      start += n;
    }
    return audio;
  };
  // Sub-blocks restart with each call: 40 frames split as 16, 16, 8, the same as the explicit
  // calls, but 20 + 20 splits as 16, 4, 16, 4 and gives different output. Callers get matching
  // results for different block sizes only if their boundaries fall on multiples of 16.
  EXPECT_EQ(render({40}), render({16, 16, 8}));
  EXPECT_NE(render({40}), render({20, 20}));
}

// ---------------------------------------------------------------------------------------------------------
// Maximizer

TEST(Maximizer, LatencyIsTheWindowLessOne) {
  EXPECT_EQ(Maximizer().latency(), 0u);
  // The window is 1.5 ms rounded to whole samples: 48000 gives 72, so 71, and 44100 gives 66.15,
  // so 65. A rate of 10 yields the same latency as 48000.
  for (auto [rate, latency] : {std::pair{48000.0f, 71u}, std::pair{44100.0f, 65u}, std::pair{1000.0f, 1u},
                               std::pair{96000.0f, 143u}, std::pair{10.0f, 71u}}) {
    Maximizer m;
    m.prepare(rate, 512, 2);
    EXPECT_EQ(m.latency(), latency) << rate;
  }
}

TEST(Maximizer, ConstantFullScaleSettlesAtTheCeiling) {
  // The ceiling is -0.3 dB, or 0.96605. Lowering the threshold to -6 raises the signal by 6 dB, so
  // the limiter must take off 6.3 dB to land on the same output level.
  for (auto [threshold, reduction] : {std::pair{0.0f, 0.3f}, std::pair{-6.0f, 6.3f}}) {
    Maximizer m;
    m.set_param("threshold", threshold);
    m.prepare(48000, 512, 2);
    Planar audio = constant(2, 9600, 1.0f);
    run(m, audio, 9600, 480);
    EXPECT_NEAR(audio[0].back(), 0.96605f, 1e-5) << threshold;
    EXPECT_EQ(audio[0], audio[1]);
    EXPECT_NEAR(m.gain_reduction_db(), reduction, 1e-3) << threshold;
  }
}

TEST(Maximizer, OutputNeverExceedsTheCeiling) {
  for (float ceiling : {-0.3f, -6.0f, -30.0f}) {
    Maximizer m;
    m.set_param("ceiling", ceiling);
    // A 12 dB boost and the shortest release used here keep the limiter working hard on noise, and
    // the peak checks allow no tolerance above the ceiling.
    m.set_param("threshold", -12);
    m.set_param("release", 1);
    m.prepare(44100, 512, 2);
    const float c = std::pow(10.0f, ceiling / 20.0f);
    Planar audio = noise(2, 20000);
    run(m, audio, 20000, 256);
    EXPECT_LE(peak(audio[0]), c) << ceiling;
    EXPECT_LE(peak(audio[1]), c) << ceiling;
  }
  // An impulse after silence comes out L - 1 frames later, at the ceiling.
  Maximizer m;
  m.prepare(48000, 512, 1);
  Planar audio = constant(1, 500, 0.0f);
  audio[0][100] = 1.0f;
  run(m, audio);
  const float c = std::pow(10.0f, -0.3f / 20.0f);
  EXPECT_LE(peak(audio[0]), c);
  // The latency at 48000 is 71, so the impulse at frame 100 appears at 171, and every frame before
  // that must stay exactly silent.
  EXPECT_NEAR(audio[0][171], c, 1e-6);
  EXPECT_EQ(peak(audio[0], 0, 171), 0.0f);
}

TEST(Maximizer, QuietInputIsOnlyDelayedAndNonFiniteBecomesSilence) {
  Maximizer m;
  m.prepare(48000, 512, 2);
  // Peaks of 0.9 stay under the ceiling of 0.966, so no reduction is due. The bad samples must be
  // replaced before they reach the gain computation, or their neighbours would change too.
  Planar in = noise(2, 3000, 4, 0.9f);
  in[0][500] = NaN;
  in[1][600] = Inf;
  Planar out = in;
  run(m, out, 3000, 128);
  EXPECT_EQ(m.gain_reduction_db(), 0.0f);
  for (std::size_t c = 0; c < 2; ++c) {
    for (std::size_t i = 0; i < 3000; ++i) {
      // The i < 71 test has to come first, because i - 71 is unsigned and would wrap around for
      // the initial silent frames.
      const float expected = i < 71 || !std::isfinite(in[c][i - 71]) ? 0.0f : in[c][i - 71];
      ASSERT_EQ(out[c][i], expected) << c << " " << i;
    }
  }
}

TEST(Maximizer, ThresholdGlidesAndCeilingAppliesAtOnce) {
  Maximizer m;
  m.prepare(48000, 512, 1);
  Planar audio = constant(1, 2000, 0.1f);
  // This run fills the 71-sample delay line with 0.1, so the first output after the change is a
  // sample that entered under the old settings.
  run(m, audio);
  m.set_param("threshold", -12);
  m.set_param("ceiling", -30);
  Planar next = constant(1, 960, 0.1f);
  run(m, next);
  const float c = std::pow(10.0f, -30.0f / 20.0f);
  // A ceiling of -30 dB is 0.0316, and the whole block must respect it, including while the
  // threshold is still gliding towards its 12 dB boost.
  EXPECT_LE(peak(next[0]), c);
  EXPECT_NEAR(next[0][0], c, 1e-6);  // the delayed 0.1 is clamped to the new ceiling at once
}

}  // namespace
}  // namespace halvorin::dsp::fxtest
