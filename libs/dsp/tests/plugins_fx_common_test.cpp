// Behaviour every built-in effect shares: nothing before prepare, prepared channels only, no NaN or
// denormal left behind by hostile input, silence after reset, latency aligned by offline rendering.

#include <gtest/gtest.h>

#include <array>
#include <string_view>

#include <halvorin/dsp/offline.hpp>
#include <halvorin/dsp/registry.hpp>

#include "plugins_fx_util.hpp"

namespace halvorin::dsp::fxtest {
namespace {

constexpr std::array<std::string_view, 22> EFFECTS{
    "compressor",   "expander_gate",     "de_esser",         "maximizer",  "channel_strip", "room_reverb",
    "plate_reverb", "mod_delay",         "chorus",           "flanger",    "phaser",        "saturator",
    "lofi",         "rectifier",         "pitch_shifter",    "time_shift", "gain",          "trim",
    "invert",       "dc_offset_removal", "signal_generator", "dither"};

// Plug-ins that scale non-finite samples like any other instead of replacing them.
bool passes_non_finite(std::string_view id) {
  return id == "gain" || id == "trim" || id == "invert" || id == "compressor" || id == "expander_gate";
}

TEST(FxCommon, EveryEffectIsBuiltWithItsDescription) {
  for (auto id : EFFECTS) {
    auto p = plugins::instantiate(id);
    ASSERT_NE(p, nullptr) << id;
    EXPECT_EQ(p->info().id, id);
    EXPECT_EQ(&p->info(), plugins::plugin_info(id));
  }
}

TEST(FxCommon, NothingIsProcessedBeforePrepare) {
  for (auto id : EFFECTS) {
    auto p = plugins::instantiate(id);
    const Planar in = noise(2, 256);
    Planar out = in;
    run(*p, out);
    EXPECT_EQ(out, in) << id;
  }
}

TEST(FxCommon, BuffersBeyondThePreparedChannelsAreLeftAlone) {
  for (auto id : EFFECTS) {
    auto p = make(id, 44100.0f, 1);
    p->set_param("invert", 1.0f);  // trim: make the one processed channel change
    const Planar in = noise(3, 512, 3, 0.5f);
    Planar out = in;
    run(*p, out);
    EXPECT_EQ(out[1], in[1]) << id;
    EXPECT_EQ(out[2], in[2]) << id;
  }
}

TEST(FxCommon, HostileInputLeavesNoNaNOrDenormalBehind) {
  for (auto id : EFFECTS) {
    for (float rate : {1000.0f, 44100.0f, 192000.0f}) {
      auto p = make(id, rate, 2);
      Planar audio = noise(2, 4096, 11, 1.0f);
      audio[0][100] = 1.0f;
      audio[1][100] = -1.0f;
      audio[0][1000] = NaN;
      audio[1][1500] = Inf;
      audio[0][2000] = -Inf;
      audio[1][2001] = 1e30f;
      run(*p, audio, 4096, 256);
      if (!passes_non_finite(id)) {
        for (const auto& ch : audio)
          for (float v : ch) ASSERT_TRUE(std::isfinite(v)) << id << " " << rate;
      }
      // Long silence afterwards: every recursive memory must have flushed what it held.
      Planar quiet(2, std::vector<float>(48000, 0.0f));
      run(*p, quiet, 48000, 512);
      EXPECT_TRUE(clean(quiet)) << id << " " << rate;
    }
  }
}

TEST(FxCommon, ResetSilencesAtOnce) {
  for (auto id : EFFECTS) {
    if (id == "signal_generator") continue;  // a source, not an effect
    auto p = make(id);
    Planar audio = noise(2, 3000);
    run(*p, audio, 3000, 500);
    p->reset();
    Planar quiet(2, std::vector<float>(2000, 0.0f));
    run(*p, quiet);
    EXPECT_EQ(peak(quiet[0]), 0.0f) << id;
    EXPECT_EQ(peak(quiet[1]), 0.0f) << id;
  }
}

// Settings given before `prepare` are where the plug-in starts: it plays exactly as one given them after
// `prepare` and then reset, for every parameter of every built-in, never gliding from its defaults.
TEST(FxCommon, PrepareStartsAtTheGivenSettings) {
  for (const PluginInfo* info : plugins::plugins()) {
    for (const ParamInfo& param : info->params) {
      const float value = param.default_value == param.max ? param.min : param.max;
      auto before = plugins::instantiate(info->id);
      auto after = plugins::instantiate(info->id);
      if (!before) continue;  // described, not built
      ASSERT_TRUE(before->set_param(param.id, value));
      before->prepare(48000.0f, 1024, 2);
      after->prepare(48000.0f, 1024, 2);
      ASSERT_TRUE(after->set_param(param.id, value));
      after->reset();
      Planar a = noise(2, 2048, 5, 0.5f), b = a;
      if (info->is_instrument) {
        before->note_on(0, 60, 100);
        after->note_on(0, 60, 100);
      }
      run(*before, a, 2048, 512);
      run(*after, b, 2048, 512);
      EXPECT_EQ(a, b) << info->id << " " << param.id << " = " << value;
    }
  }
}

TEST(FxCommon, OfflineRenderingAlignsTheReportedLatency) {
  struct Case {
    std::string_view id;
    std::string_view param;
    float value;
    float amp;  // low enough for the plug-in to pass the signal unchanged
    float rate;
  };
  // The pitch shifter's dry tap sits half a sample off its rounded latency where the window is odd.
  for (const auto& c : {Case{"compressor", "lookahead", 5.0f, 0.01f, 44100.0f},
                        Case{"maximizer", "release", 50.0f, 0.5f, 44100.0f},
                        Case{"pitch_shifter", "mix", 100.0f, 1.0f, 48000.0f},
                        Case{"pitch_shifter", "mix", 0.0f, 1.0f, 96000.0f}}) {
    auto p = plugins::instantiate(c.id);
    p->set_param(c.param, c.value);
    offline::Channels audio = noise(2, 5000, 5, c.amp);
    audio[1].resize(3000);
    const offline::Channels in = audio;
    offline::apply_plugin(audio, *p, c.rate);
    EXPECT_GT(p->latency(), 0u) << c.id;
    EXPECT_EQ(audio, in) << c.id << " " << c.value;
  }
}

}  // namespace
}  // namespace halvorin::dsp::fxtest
