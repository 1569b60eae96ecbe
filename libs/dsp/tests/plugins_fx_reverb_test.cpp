// Room and plate reverb: lengths, gains, tails, timing through the network, mix and width.

#include <gtest/gtest.h>

#include <cmath>

#include <halvorin/dsp/plugins/reverb.hpp>

#include "plugins_fx_util.hpp"

namespace halvorin::dsp::fxtest {
namespace {

using plugins::Reverb;

std::size_t first_nonzero(const std::vector<float>& v) {
  for (std::size_t i = 0; i < v.size(); ++i)
    if (v[i] != 0.0f) return i;
  // A silent vector yields its size, one past the last valid index.
  return v.size();
}

TEST(Reverb, TailFromPreDelayAndDecay) {
  struct Case {
    bool plate;
    float rate, pre_delay, decay;
    std::size_t tail;
  };
  // The expected tail is the pre-delay plus 1.3 times the decay plus 0.1 s. For the first case
  // that is 480 + 74880 + 4800 = 80160 frames. The third comes to 11040 on paper and is listed as
  // 11039, one frame less through float arithmetic.
  for (auto c : {Case{false, 48000, 10, 1.2f, 80160}, Case{true, 48000, 20, 2.5f, 161760},
                 Case{false, 48000, 0, 0.1f, 11039}, Case{false, 44100, 0, 0.1f, 10143}}) {
    Reverb r = c.plate ? Reverb::plate() : Reverb::room();
    r.set_param("pre_delay", c.pre_delay);
    r.set_param("decay", c.decay);
    r.prepare(c.rate, 512, 2);
    EXPECT_EQ(r.tail_samples(), c.tail) << c.rate << " " << c.decay;
  }
}

TEST(Reverb, LengthsFollowTheVoicingAndTheRate) {
  struct Case {
    bool plate;
    std::array<std::size_t, 8> diffusers;
    std::array<std::size_t, 8> rings;
  };
  // Entries 0 to 3 are the left side's diffusers and 4 to 7 the right side's. For the room they
  // add up to 1455 and 1558 frames, the sums used by the impulse timing test. The ring sizes are
  // powers of two.
  for (const auto& c : {Case{false,
                             {226, 172, 611, 446, 242, 184, 654, 478},
                             {2048, 4096, 4096, 4096, 4096, 4096, 4096, 8192}},
                        Case{true,
                             {150, 204, 380, 541, 160, 219, 407, 580},
                             {2048, 2048, 2048, 2048, 4096, 4096, 4096, 4096}}}) {
    Reverb r = c.plate ? Reverb::plate() : Reverb::room();
    r.prepare(48000, 512, 2);
    for (std::size_t j = 0; j < 8; ++j) {
      EXPECT_EQ(r.diffuser_length(j), c.diffusers[j]) << c.plate << " " << j;
      EXPECT_EQ(r.line_ring(j), c.rings[j]) << c.plate << " " << j;
    }
    r.prepare(96000, 512, 2);
    // Each length is rounded to whole frames at its own rate, so doubling the rate may miss the
    // doubled length by one.
    for (std::size_t j = 0; j < 8; ++j) EXPECT_NEAR(double(r.diffuser_length(j)), 2.0 * c.diffusers[j], 1.0);
  }
}

TEST(Reverb, FeedbackGainsGiveTheDecayAndStayBelowOne) {
  Reverb room = Reverb::room();
  EXPECT_NEAR(room.feedback_gains()[0], 0.878f, 1e-3);
  EXPECT_NEAR(room.feedback_gains()[7], 0.727f, 1e-3);
  for (float decay : {0.1f, 1.0f, 20.0f}) {
    for (float size : {0.0f, 50.0f, 100.0f}) {
      Reverb r = Reverb::plate();
      r.set_param("decay", decay);
      r.set_param("size", size);
      // The reset makes the gains take the new size at once instead of gliding there, so they can
      // be read without processing audio.
      r.reset();
      for (float g : r.feedback_gains()) {
        EXPECT_GT(g, 0.0f);
        EXPECT_LE(g, 0.9999f);
      }
    }
  }
}

TEST(Reverb, DryMixIsTheInputAndNonFiniteIsSilence) {
  Reverb r = Reverb::room();
  r.set_param("mix", 0);
  r.prepare(48000, 512, 2);
  Planar in = noise(2, 3000);
  in[0][10] = NaN;
  in[1][20] = Inf;
  Planar out = in;
  run(r, out, 3000, 256);
  // The expected signal has zeros where the bad samples were. They must be replaced after the copy
  // was made, so that the plugin still receives them.
  in[0][10] = 0.0f;
  in[1][20] = 0.0f;
  EXPECT_EQ(out, in);
}

TEST(Reverb, ZeroWidthGivesBothSidesTheSameWetSignal) {
  Reverb r = Reverb::plate();
  r.set_param("width", 0);
  r.set_param("mix", 100);
  r.prepare(48000, 512, 2);
  Planar audio = noise(2, 6000);
  run(r, audio, 6000, 500);
  EXPECT_EQ(audio[0], audio[1]);
  // Two silent sides would also be equal, so the level is checked as well.
  EXPECT_GT(rms(audio[0], 3000), 0.01);
}

TEST(Reverb, MonoInstanceIsTheMidOfBothSides) {
  Reverb mono = Reverb::room();
  Reverb stereo = Reverb::room();
  for (Reverb* r : {&mono, &stereo}) r->set_param("mix", 100);
  mono.prepare(48000, 512, 1);
  stereo.prepare(48000, 512, 2);
  Planar a = noise(1, 8000);
  // The stereo instance gets the mono signal on both sides, which makes half the sum of its
  // outputs comparable with the mono output.
  Planar b{a[0], a[0]};
  run(mono, a, 8000, 400);
  run(stereo, b, 8000, 400);
  for (std::size_t i = 0; i < 8000; ++i) ASSERT_NEAR(a[0][i], 0.5f * (b[0][i] + b[1][i]), 1e-6f) << i;
}

TEST(Reverb, ImpulseTimingThroughPreDelayDiffusersAndLines) {
  // Without diffusion each diffuser is a pure delay of its length; the left side sums to 1455 frames,
  // the right to 1558, and line 0 or 1 adds its own delay (size 50: about 1082 or 1297 frames, plus the
  // modulation depth of 12 frames, swinging by at most 12 on line 1).
  auto first = [](std::size_t channel, float pre_delay) {
    Reverb r = Reverb::room();
    r.set_param("diffusion", 0);
    r.set_param("mix", 100);
    r.set_param("pre_delay", pre_delay);
    r.prepare(48000, 512, 2);
    Planar audio(2, std::vector<float>(5000, 0.0f));
    // Only one side is excited and the same side is searched, so each call times that side's own
    // diffusers and line.
    audio[channel][0] = 1.0f;
    run(r, audio, 5000, 512);
    return first_nonzero(audio[channel]);
  };
  const std::size_t left = first(0, 0);
  // The sum is 2549 frames, with one frame of margin on each side for interpolation.
  EXPECT_GE(left, 1455u + 1082u + 12u - 1u);
  EXPECT_LE(left, 1455u + 1082u + 12u + 1u);
  const std::size_t right = first(1, 0);
  EXPECT_GE(right, 1558u + 1297u);
  // The modulation may shorten or lengthen the delay by 12 around its depth of 12, which spans 0
  // to 24 frames, plus one for interpolation.
  EXPECT_LE(right, 1558u + 1297u + 25u);
  // 20 ms of pre-delay: P = 960 frames, an effective delay of 959.
  EXPECT_EQ(first(0, 20), left + 959);
}

TEST(Reverb, TailDecaysAndStaysFinite) {
  for (bool plate : {false, true}) {
    Reverb r = plate ? Reverb::plate() : Reverb::room();
    r.set_param("mix", 100);
    r.set_param("decay", 0.5f);
    r.prepare(48000, 512, 2);
    // The extra half second leaves room beyond the reported tail for the windows measured below.
    Planar audio(2, std::vector<float>(r.tail_samples() + 24000, 0.0f));
    audio[0][0] = audio[1][0] = 1.0f;
    run(r, audio, audio[0].size(), 1024);
    EXPECT_TRUE(clean(audio));
    const double early = rms(audio[0], 2000, 12000);
    const double late = rms(audio[0], r.tail_samples() - 4800, r.tail_samples());
    EXPECT_GT(early, 1e-3) << plate;
    EXPECT_LT(late, early * 1e-3) << plate;  // more than 60 dB down by the reported tail
    EXPECT_LT(rms(audio[0], 24000, 36000), rms(audio[0], 12000, 24000));
  }
}

TEST(Reverb, SizeGlidesWithinTheRings) {
  Reverb r = Reverb::room();
  r.set_param("mix", 100);
  r.prepare(48000, 512, 2);
  // Setting the size after prepare starts a glide, so the read positions move while audio is
  // running.
  r.set_param("size", 100);
  Planar audio = noise(2, 48000);
  run(r, audio, 48000, 256);
  EXPECT_TRUE(clean(audio));
  Planar more = noise(2, 96000);  // 3 s in all: 15 time constants of the size glide
  run(r, more, 96000, 4096);
  EXPECT_TRUE(clean(more));
  Reverb settled = Reverb::room();
  settled.set_param("size", 100);
  settled.reset();
  // After the glide the gains must match those of an instance that was reset directly at the final
  // size.
  for (std::size_t k = 0; k < 8; ++k) EXPECT_NEAR(r.feedback_gains()[k], settled.feedback_gains()[k], 1e-5);
}

}  // namespace
}  // namespace halvorin::dsp::fxtest
