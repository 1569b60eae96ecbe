// Chorus, flanger, phaser and mod delay: sweeps, LFO phase, tails, feedback sign, stage counts.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <span>
#include <string_view>

#include <halvorin/dsp/plugins/modulation.hpp>
#include <halvorin/dsp/util.hpp>

#include "plugins_fx_util.hpp"

namespace halvorin::dsp::fxtest {
namespace {

using plugins::ModDelay;
using plugins::ModFx;
using plugins::Phaser;

// First and last frame whose output is not 0.
std::pair<std::size_t, std::size_t> support(const std::vector<float>& v) {
  // If all samples are 0, the result is {size, 0}, so first > last means silence.
  std::size_t first = v.size(), last = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == 0.0f) continue;
    first = std::min(first, i);
    last = i;
  }
  return {first, last};
}

TEST(Modulation, TailLengths) {
  // The chorus and flanger tails are 0.2 s at their own rates (9600 at 48 kHz, 8820 at 44.1 kHz),
  // and the phaser tail is 0.1 s.
  EXPECT_EQ(make("chorus")->tail_samples(), 9600u);
  EXPECT_EQ(make("flanger", 44100)->tail_samples(), 8820u);
  EXPECT_EQ(make("phaser")->tail_samples(), 4800u);
  struct Case {
    float feedback, time;
    std::size_t tail;
  };
  // The tail is one pass plus the repeats needed to fall by 60 dB. For 30 % and 250 ms that is
  // ln(0.001) / ln(0.3) = 5.74 repeats of 12000 frames plus 12000, about 80849. At 0.05 % the
  // first repeat is already below that level, so one pass remains. At 99 % of either sign the
  // repeats stop counting at 500, giving 501 passes.
  for (auto c : {Case{0, 250, 12000}, Case{99, 250, 6012000}, Case{-99, 250, 6012000}, Case{0.05f, 100, 4800},
                 Case{30, 250, 80849}, Case{50, 1, 526}}) {
    auto d = make("mod_delay");
    d->set_param("feedback", c.feedback);
    d->set_param("time", c.time);
    EXPECT_NEAR(double(d->tail_samples()), double(c.tail), 1.0) << c.feedback << " " << c.time;
  }
}

TEST(Modulation, WithoutBuffersTheLfoStillAdvances) {
  ModFx chorus = ModFx::chorus();  // 0.8 Hz
  chorus.prepare(48000, 512, 2);
  // No channels are passed, only a frame count: 480 frames at 0.8 Hz and 48 kHz move the phase by
  // 0.008 of a cycle.
  chorus.process({}, 480);
  EXPECT_NEAR(chorus.lfo_phase(), 0.008f, 1e-6);
  Phaser phaser;  // 0.5 Hz
  phaser.prepare(48000, 512, 2);
  phaser.process({}, 24000);
  EXPECT_NEAR(phaser.lfo_phase(), 0.25f, 1e-3);
}

TEST(Modulation, OnlyTheShortestBufferIsProcessed) {
  for (const char* id : {"chorus", "flanger", "phaser", "mod_delay"}) {
    auto p = make(id);
    // The channels hold 100 and 50 frames and the call asks for 80, so 50 is the limit for both.
    // Frames 50 and up of the longer channel must come back unchanged.
    Planar in{noise(1, 100, 1)[0], noise(1, 50, 2)[0]};
    Planar out = in;
    run(*p, out, 80);
    EXPECT_EQ(std::vector<float>(out[0].begin() + 50, out[0].end()),
              std::vector<float>(in[0].begin() + 50, in[0].end()))
        << id;
    EXPECT_NE(out[1], in[1]) << id;
  }
}

TEST(Modulation, ChorusSweepsBetweenItsDelayAndSixMsMore) {
  struct Case {
    float delay, depth;
  };
  // At 48 frames per millisecond the expected ranges are 576 to 720, 240 to 528 and exactly 1440
  // frames, each widened by 2 on both sides for interpolation.
  for (auto c : {Case{12, 50}, Case{5, 100}, Case{30, 0}}) {
    ModFx chorus = ModFx::chorus();
    chorus.set_param("delay", c.delay);
    chorus.set_param("depth", c.depth);
    chorus.set_param("mix", 100);
    // One LFO cycle lasts 9600 frames, so impulses 4000 frames apart fall on twelve different
    // points of the sweep.
    chorus.set_param("rate", 5);
    chorus.prepare(48000, 512, 1);
    // An impulse every 1000 frames, each heard at the delay of the moment it is read.
    Planar audio(1, std::vector<float>(48000, 0.0f));
    // The spacing must exceed the longest delay, 1442 frames with its margin, so that each
    // response ends before the next impulse arrives.
    for (std::size_t i = 0; i < 48000; i += 4000) audio[0][i] = 1.0f;
    run(chorus, audio, 48000, 512);
    const double lo = c.delay * 48.0 - 2.0, hi = (c.delay + 6.0 * c.depth / 100.0) * 48.0 + 2.0;
    for (std::size_t start = 0; start < 48000; start += 4000) {
      // Each slice starts at its impulse, so the positions found are delays in frames.
      const auto [first, last] =
          support(std::vector<float>(audio[0].begin() + start, audio[0].begin() + start + 4000));
      EXPECT_GE(double(first), lo) << c.delay << " " << start;
      EXPECT_LE(double(last), hi) << c.delay << " " << start;
    }
  }
}

TEST(Modulation, ChorusSpreadOffsetsTheOddChannels) {
  for (float spread : {0.0f, 100.0f}) {
    ModFx chorus = ModFx::chorus();
    chorus.set_param("spread", spread);
    chorus.prepare(48000, 512, 2);
    // The same seed fills both channels, so a difference in the output can come only from the LFO
    // offset.
    Planar audio{noise(1, 9600, 3)[0], noise(1, 9600, 3)[0]};
    run(chorus, audio, 9600, 512);
    if (spread == 0.0f) {
      EXPECT_EQ(audio[0], audio[1]);
    } else {
      EXPECT_NE(audio[0], audio[1]);
    }
  }
  // The flanger always runs its odd channels a quarter cycle ahead.
  ModFx flanger = ModFx::flanger();
  flanger.prepare(48000, 512, 2);
  Planar audio{noise(1, 4800, 3)[0], noise(1, 4800, 3)[0]};
  run(flanger, audio);
  EXPECT_NE(audio[0], audio[1]);
}

TEST(Modulation, FlangerNeverReadsCloserThanOneSample) {
  for (float rate : {48000.0f, 32000.0f}) {
    ModFx flanger = ModFx::flanger();
    flanger.set_param("depth", 100);
    flanger.set_param("delay", 0.1f);
    // Without feedback and dry signal, only the single delayed impulse is left to look at.
    flanger.set_param("feedback", 0);
    flanger.set_param("mix", 100);
    flanger.prepare(rate, 512, 1);
    Planar audio(1, std::vector<float>(2000, 0.0f));
    audio[0][1000] = 1.0f;
    run(flanger, audio);
    // Near the bottom of the sweep: 0.052 ms is 2.5 samples at 48 kHz (interpolated towards the sample
    // just written) and 1.7 at 32 kHz, raised to the floor of 2 (exactly one sample behind).
    EXPECT_EQ(peak(audio[0], 0, 1000), 0.0f) << rate;
    if (rate == 32000.0f) {
      EXPECT_EQ(audio[0][1000], 0.0f);
      // A whole-number read position needs no blending, so the impulse arrives intact and can be
      // compared exactly.
      EXPECT_EQ(audio[0][1001], 1.0f);
    } else {
      EXPECT_NE(audio[0][1000], 0.0f);
    }
  }
}

TEST(Modulation, ModDelayIsAnExactDelayWithoutModulation) {
  ModDelay d;
  d.set_param("time", 125);  // 6000 frames, exactly, in 32-bit arithmetic
  d.set_param("feedback", 0);
  d.set_param("mix", 100);
  d.set_param("lpf", 20000);
  d.prepare(48000, 512, 2);
  // The low-pass stays in the wet path; compare against it.
  const float a = std::exp(-6.2831855f * 20000.0f / 48000.0f);
  const Planar in = noise(2, 9000);
  Planar out = in;
  // Blocks of 700 frames do not divide the 6000-frame delay, so reads and writes fall at different
  // places within a block.
  run(d, out, 9000, 700);
  for (std::size_t c = 0; c < 2; ++c) {
    float m = 0.0f;
    for (std::size_t i = 0; i < 9000; ++i) {
      const float y = i < 6000 ? 0.0f : in[c][i - 6000];
      // The expression must keep this order of operations, since the assertion allows no rounding
      // difference. It equals m * a + y * (1 - a).
      m = flush((m - y) * a + y);
      ASSERT_EQ(out[c][i], m) << c << " " << i;
    }
  }
}

TEST(Modulation, NegativeFeedbackInvertsTheRepeats) {
  for (float fb : {99.0f, -99.0f}) {
    ModDelay d;
    d.set_param("time", 10);
    d.set_param("feedback", fb);
    d.set_param("mix", 100);
    d.prepare(48000, 512, 1);
    Planar audio(1, std::vector<float>(2000, 0.0f));
    audio[0][0] = 1.0f;
    run(d, audio);
    // The low-pass smears each repeat over several frames but keeps its sum, so 40 frames are
    // added up instead of looking for a peak.
    auto sum = [&](std::size_t from) {
      double s = 0;
      for (std::size_t i = from; i < from + 40; ++i) s += audio[0][i];
      return s;
    };
    // 10 ms is 480 frames. The first repeat has not yet passed through the feedback, so it is
    // positive for both signs. The second, near frame 960, has passed once and takes the sign of
    // the feedback.
    EXPECT_GT(sum(470), 0.5);
    EXPECT_GT(fb > 0 ? sum(950) : -sum(950), 0.5) << fb;
  }
}

TEST(Modulation, PhaserStagesFollowTheRoundedChoice) {
  auto render = [](float stages) {
    Phaser p;
    p.set_param("stages", stages);
    p.prepare(48000, 512, 1);
    Planar audio = noise(1, 4800);
    run(p, audio);
    return audio;
  };
  Phaser p;
  p.set_param("stages", 2.4f);
  // The rounded value is what gets stored, so param returns 2 after 2.4 was set.
  EXPECT_EQ(p.param("stages"), 2.0f);
  EXPECT_EQ(render(2.4f), render(2));
  EXPECT_NE(render(2), render(3));
  EXPECT_NE(render(3), render(4));
}

TEST(Modulation, PhaserSweepStaysWithinItsLimits) {
  // The centre swept two octaves up would pass 0.45 fs at 8 kHz and two octaves down 20 Hz.
  for (float centre : {4000.0f, 100.0f}) {
    Phaser p;
    // Four times 4000 Hz is 16000 Hz, which is held at 0.45 * 8000 = 3600 Hz. A quarter of 100 Hz
    // is 25 Hz, close to the lower limit of 20.
    p.set_param("center", centre);
    p.set_param("depth", 100);
    p.set_param("rate", 5);
    p.set_param("feedback", -95);
    p.prepare(8000, 512, 2);
    Planar audio = noise(2, 16000);
    run(p, audio, 16000, 333);
    EXPECT_TRUE(clean(audio));
    // All-pass stages have unit gain, so feedback of 0.95 can raise a steady tone by at most 1 /
    // (1 - 0.95) = 20. A peak of 50 would point to an unstable loop.
    EXPECT_LT(peak(audio[0]), 50.0f);
  }
}

// The phaser as first written: the library's sine, power of two and tangent for every sample.
struct PlainPhaser {
  // These fields use the units of set_param, percent and Hz, with stages as an index. The struct
  // is filled by position, so their order must match the braces in the test below.
  float rate, depth, stages, feedback, center, mix, fs;
  std::size_t channels;
  Smoother g{}, f{}, fc{}, m{};
  float phase = 0.0f;
  // Each channel has one memory per all-pass stage, and 12 is the largest stage count.
  std::vector<std::array<float, 12>> mem{};
  std::vector<float> fb{};

  // The targets must be set before the smoothers jump to them, otherwise the first frames would
  // glide from stale values.
  void start() {
    const float coeff = smoothing_coeff(0.03f, fs);
    for (auto* s : {&g, &f, &fc, &m}) s->coeff = coeff;
    retarget();
    for (auto* s : {&g, &f, &fc, &m}) s->jump();
    mem.assign(channels, {});
    fb.assign(channels, 0.0f);
  }
  // Rate and stages have no smoother. process reads them directly, so a change applies from the
  // next block.
  void retarget() {
    g.target = depth / 100.0f;
    f.target = feedback / 100.0f;
    fc.target = center;
    m.target = mix / 100.0f;
  }
  void process(Planar& audio, std::size_t from, std::size_t to) {
    constexpr std::size_t counts[] = {2, 4, 6, 8, 12};
    // The rounded value indexes the table, so it must lie between 0 and 4. A value of 2 selects 6
    // stages.
    const std::size_t n_stages = counts[static_cast<std::size_t>(std::round(stages))];
    const float inc = std::clamp(rate / fs, 0.0f, 0.5f);
    // One subtraction is enough to wrap because the step never exceeds 0.5: 0.9 + 0.25 becomes
    // 0.15.
    auto advance = [](float p, float d) { return p + d >= 1.0f ? p + d - 1.0f : p + d; };
    for (std::size_t i = from; i < to; ++i) {
      // The smoothers and the phase move once per frame, outside the channel loop, so all channels
      // of a frame share the same values.
      const float gv = g.advance(1), fv = f.advance(1), cv = fc.advance(1), mv = m.advance(1);
      phase = advance(phase, inc);
      for (std::size_t c = 0; c < channels; ++c) {
        const float x = std::isfinite(audio[c][i]) ? audio[c][i] : 0.0f;
        const float s = std::sin(6.2831855f * ((c & 1) ? advance(phase, 0.25f) : phase));
        // The sweep covers two octaves each way at full depth. With a centre of 800 Hz, depth 0.7
        // and s = 1 it reaches 800 * 2^1.4, about 2111 Hz. The upper limit keeps the tangent below
        // away from its pole at half the sample rate.
        const float swept = std::min(std::max(cv * std::exp2(s * 2.0f * gv), 20.0f), 0.45f * fs);
        const float k = std::tan(3.1415927f * swept / fs);
        const float a = (k - 1.0f) / (k + 1.0f);
        // The feedback is the last stage's output from the previous frame, taken before the mix.
        float q = fb[c] * fv + x;
        for (std::size_t j = 0; j < n_stages; ++j) {
          const float y = a * q + mem[c][j];
          // Each first-order all-pass needs a single memory. y has to be computed from the old
          // memory before this line replaces it.
          mem[c][j] = flush(q - a * y);
          q = y;
        }
        fb[c] = flush(q);
        audio[c][i] = q * mv + x * (1.0f - mv);
      }
    }
  }
};

// The phaser gives these formulas' output to the bit: the same float operations in the same order, with
// the library's functions. Long runs in host-sized blocks, every smoothed parameter moved before each
// block as automation moves it, rate and stages changed on the way, bad samples in the input, and a
// silence long enough for every memory to decay into its flush; one to six channels, so that channels
// share a vector and fill more than one.
TEST(Modulation, PhaserMatchesThePlainFormulas) {
  struct Case {
    float fs, rate, depth, stages, feedback, center;
    std::size_t channels, block;
  };
  // Together the cases cover all five stage choices, blocks from 17 to 4096 frames and feedback of
  // both signs up to the limit.
  for (const Case c : {Case{48000, 0.5f, 70, 2, 40, 800, 2, 333}, Case{44100, 5, 100, 4, 95, 4000, 2, 512},
                       Case{96000, 0.02f, 100, 0, -95, 100, 2, 64}, Case{8000, 5, 100, 3, -50, 4000, 1, 1000},
                       Case{192000, 2, 0, 1, 0, 300, 3, 4096}, Case{48000, 5, 100, 4, 95, 100, 6, 17}}) {
    SCOPED_TRACE(testing::Message() << c.fs << " Hz, " << c.channels << " channels");
    Phaser p;
    PlainPhaser want{c.rate, c.depth, c.stages, c.feedback, c.center, 50, c.fs, c.channels};
    auto set = [&](std::string_view id, float v) {
      ASSERT_TRUE(p.set_param(id, v));
      float& field = id == "rate"       ? want.rate
                     : id == "depth"    ? want.depth
                     : id == "stages"   ? want.stages
                     : id == "feedback" ? want.feedback
                     : id == "center"   ? want.center
                                        : want.mix;
      // The value is read back from the plugin, so any rounding or limiting done there reaches the
      // reference as well.
      field = *p.param(id);
      want.retarget();
    };
    for (auto [id, v] : {std::pair{"rate", c.rate},
                         {"depth", c.depth},
                         {"stages", c.stages},
                         {"feedback", c.feedback},
                         {"center", c.center}})
      set(id, v);
    p.prepare(c.fs, c.block, c.channels);
    // Both sides start after the parameters are set, so their smoothers begin at the same targets.
    want.start();

    const std::size_t frames = 2 * static_cast<std::size_t>(c.fs);
    Planar got = noise(c.channels, frames, 3, 0.7f);
    for (auto& ch : got) {
      // The silence runs from 60 to 80 percent of two seconds, 0.4 s at each rate. The bad samples
      // below come earlier, and noise follows, so recovery from flushed memories is compared too.
      std::fill(ch.begin() + frames * 6 / 10, ch.begin() + frames * 8 / 10, 0.0f);
      ch[frames / 7] = NaN;
      ch[frames / 5] = Inf;
      ch[frames / 3] = -Inf;
    }
    // The copy is taken after the input has been spoiled, so both sides process the same bad
    // samples.
    Planar plain = got;
    std::size_t blocks = 0;
    for (std::size_t s = 0; s < frames; s += c.block, ++blocks) {
      const float t = static_cast<float>(blocks);
      set("center", std::clamp(c.center * (1.0f + 0.3f * std::sin(t * 0.05f)), 100.0f, 4000.0f));
      set("depth", std::clamp(c.depth + 20.0f * std::sin(t * 0.07f), 0.0f, 100.0f));
      set("feedback", std::clamp(c.feedback - 10.0f * std::sin(t * 0.03f), -95.0f, 95.0f));
      set("mix", 50.0f + 40.0f * std::sin(t * 0.11f));
      // The condition holds for exactly one block, the first that starts at or after the middle.
      // Stage index 4 becomes 0 there and 1 becomes 3, while 2 stays as it is.
      if (s >= frames / 2 && s < frames / 2 + c.block) {
        set("rate", c.rate * 0.5f);
        set("stages", 4.0f - c.stages);
      }
      const std::size_t n = std::min(c.block, frames - s);
      std::vector<std::span<float>> part;
      for (auto& ch : got) part.push_back(std::span<float>(ch).subspan(s, n));
      p.process(part, n);
      want.process(plain, s, s + n);
    }
    double worst = 0;
    std::size_t differing = 0;
    for (std::size_t ch = 0; ch < c.channels; ++ch)
      for (std::size_t i = 0; i < frames; ++i) {
        worst = std::max(worst, std::fabs(double(got[ch][i]) - double(plain[ch][i])));
        // Comparing bits is stricter than ==, since 0.0 and -0.0 count as different.
        differing += std::bit_cast<std::uint32_t>(got[ch][i]) != std::bit_cast<std::uint32_t>(plain[ch][i]);
      }
    EXPECT_EQ(differing, 0u) << "worst difference " << worst;
  }
}

}  // namespace
}  // namespace halvorin::dsp::fxtest
