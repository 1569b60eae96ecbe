// Channel strip: the chain of gains, gate, compressor and equaliser and its parameter forwarding.

#include <gtest/gtest.h>

#include <cmath>

#include <halvorin/dsp/plugins/channel_strip.hpp>

#include "plugins_fx_util.hpp"

namespace halvorin::dsp::fxtest {
namespace {

using plugins::ChannelStrip;

// Equality is exact, so at the default settings no module may even round a sample. The rate of 0
// belongs to the rule: prepare has to accept it and the audio still comes through untouched. In
// blocks of 512 the last call is a short one of 416 frames.
TEST(ChannelStrip, DefaultsPassTheInputUnchanged) {
  for (float rate : {1000.0f, 44100.0f, 96000.0f, 0.0f}) {
    ChannelStrip strip;
    strip.prepare(rate, 512, 3);
    const Planar in = noise(3, 4000);
    Planar out = in;
    run(strip, out, 4000, 512);
    EXPECT_EQ(out, in) << rate;
  }
}

TEST(ChannelStrip, ParametersReachTheirModules) {
  ChannelStrip strip;
  EXPECT_EQ(strip.comp().param("knee"), 6.0f);
  EXPECT_EQ(strip.comp().param("threshold"), -18.0f);
  EXPECT_EQ(strip.comp().param("ratio"), 3.0f);
  EXPECT_EQ(strip.gate().param("threshold"), -50.0f);
  EXPECT_EQ(strip.gate().param("range"), 40.0f);
  EXPECT_EQ(strip.gate().param("ratio"), 100.0f);  // not forwarded: the module's own default
  EXPECT_EQ(strip.eq().param("low_shelf_freq"), 100.0f);

  strip.prepare(48000, 512, 2);
  // Peaks near 0.9 lie far above a -60 dB threshold, so a compressor that still ran would alter
  // the signal and break the exact comparison below.
  const Planar in = noise(2, 2000, 9, 0.9f);
  Planar out = in;
  // Compressor off: its threshold changes, the output does not.
  EXPECT_TRUE(strip.set_param("comp_threshold", -60));
  EXPECT_TRUE(strip.set_param("comp_threshold", -70));  // clamped by the strip's own range
  EXPECT_EQ(strip.param("comp_threshold"), -60.0f);
  EXPECT_EQ(strip.comp().param("threshold"), -60.0f);
  run(strip, out);
  EXPECT_EQ(out, in);
  EXPECT_FALSE(strip.set_param("threshold", 1));  // module ids are not the strip's
  EXPECT_EQ(strip.param("threshold"), std::nullopt);

  struct Case {
    const char* strip_id;
    float value;
    const char* module_id;
  };
  // Strip and module names can differ, as high_freq and high_shelf_freq do. Reading the value back
  // from the equaliser itself catches a parameter wired to the wrong band.
  for (auto c : {Case{"mid_gain", 6, "mid_gain"}, Case{"mid_q", 3, "mid_q"},
                 Case{"high_freq", 5000, "high_shelf_freq"}, Case{"low_gain", -3, "low_shelf_gain"},
                 Case{"hpf_freq", 120, "hpf_freq"}}) {
    strip.set_param(c.strip_id, c.value);
    EXPECT_EQ(strip.eq().param(c.module_id), c.value) << c.strip_id;
  }
  strip.set_param("gate_release", 300);
  EXPECT_EQ(strip.gate().param("release"), 300.0f);
  strip.set_param("comp_makeup", 5);
  EXPECT_EQ(strip.comp().param("makeup"), 5.0f);
}

TEST(ChannelStrip, GainReductionCountsOnlyTheSwitchedOnModules) {
  ChannelStrip strip;
  strip.set_param("comp_on", 1);
  strip.set_param("gate_on", 1);
  strip.prepare(48000, 512, 1);
  // One second at a constant 0 dBFS lets the compressor settle, so its reading can be held against
  // the static curve. The level is 18 dB over the threshold, well clear of the 6 dB knee.
  Planar loud(1, std::vector<float>(48000, 1.0f));
  run(strip, loud);
  EXPECT_NEAR(strip.gain_reduction_db(), strip.comp().gain_reduction_db(), 1e-6);
  EXPECT_NEAR(strip.gain_reduction_db(), 12.0f, 0.01f);  // 18 dB over at ratio 3
  strip.set_param("comp_on", 0);
  EXPECT_EQ(strip.gain_reduction_db(), 0.0f);  // the gate is open
  strip.set_param("gate_on", 0);
  EXPECT_EQ(strip.gain_reduction_db(), 0.0f);
  // The compressor still holds its last reading, so the zero above comes from the strip leaving
  // out a switched-off module and not from a cleared meter.
  EXPECT_GT(strip.comp().gain_reduction_db(), 0.0f);
}

TEST(ChannelStrip, InputAndOutputGainsCancelAndTheGateSeesTheAttenuatedSignal) {
  ChannelStrip strip;
  strip.set_param("input_gain", -24);
  strip.set_param("output_gain", 24);
  strip.prepare(48000, 512, 2);
  const Planar in = noise(2, 3000, 2, 0.5f);
  Planar out = in;
  run(strip, out);
  for (std::size_t c = 0; c < 2; ++c)
    for (std::size_t i = 0; i < 3000; ++i) ASSERT_NEAR(out[c][i], in[c][i], 1e-6f) << i;

  // -30 dBFS, attenuated by 24 dB: below the gate's -50 dB threshold, so the gate closes.
  strip.set_param("gate_on", 1);
  Planar soft(1, std::vector<float>(24000, std::pow(10.0f, -30.0f / 20.0f)));
  soft.push_back(soft[0]);
  run(strip, soft);
  // Behind the input gain the gate sees -54 dB. Fed the raw -30 dB it would stay open and reduce
  // nothing. Its default range is 40 dB, so more than 30 means it is nearly shut.
  EXPECT_GT(strip.gain_reduction_db(), 30.0f);
}

TEST(ChannelStrip, HighPassEngagesOnTheNextFrame) {
  ChannelStrip strip;
  strip.prepare(48000, 512, 1);
  EXPECT_EQ(strip.eq().coeffs()[0], Coeffs::identity());
  // The section is read again before any audio has run, so set_param itself has to rebuild the
  // coefficients.
  strip.set_param("hpf_on", 1);
  EXPECT_EQ(strip.eq().coeffs()[0], plugins::pass_filter(1, FilterKind::HighPass, 80, 48000)[0]);
  Planar audio{tone(10, 48000, 48000)};
  run(strip, audio);
  // The first half second is skipped as settling time. A full-scale sine has an rms of 0.707, so
  // staying under 0.02 asks for about 31 dB of loss at 10 Hz, three octaves below the cutoff.
  EXPECT_LT(rms(audio[0], 24000), 0.02);
}

TEST(ChannelStrip, SwitchedOffGateResumesFromItsEnvelope) {
  ChannelStrip strip;
  strip.set_param("gate_on", 1);
  strip.prepare(48000, 512, 1);
  Planar quiet(1, std::vector<float>(9600, 1e-4f));
  run(strip, quiet);
  const float closed = strip.gain_reduction_db();
  EXPECT_GT(closed, 20.0f);
  strip.set_param("gate_on", 0);
  Planar loud(1, std::vector<float>(9600, 0.5f));
  run(strip, loud);
  EXPECT_EQ(loud[0].back(), 0.5f);  // not run
  strip.set_param("gate_on", 1);
  // One quiet frame is too short to close an open gate. Matching the earlier reading therefore
  // proves that the envelope stood still while the gate was off, and that the loud block did not
  // reach it.
  Planar one(1, std::vector<float>(1, 1e-4f));
  run(strip, one);
  EXPECT_NEAR(strip.gain_reduction_db(), closed, 0.05f);
}

}  // namespace
}  // namespace halvorin::dsp::fxtest
