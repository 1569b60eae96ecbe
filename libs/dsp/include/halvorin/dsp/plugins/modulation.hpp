/*
 * Declares chorus, flanger, phaser and delay effects as three processors on TablePlugin, with
 * chorus and flanger sharing one class told apart by a variant number. Each processor keeps its
 * signal history in vectors and a single sweep phase beside them, while several settings sit in
 * Smoothers so they can glide. The sample rate and channel count arrive through prepare, and the
 * stored rate starts at DEFAULT_RATE. Each one also reports a tail, since feedback can keep
 * sounding after the input stops.
 */
#pragma once
// Chorus, flanger, phaser and modulated delay.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <halvorin/dsp/plugin.hpp>
#include <halvorin/dsp/plugins/table_plugin.hpp>
#include <halvorin/dsp/registry.hpp>
#include <halvorin/dsp/util.hpp>

namespace halvorin::dsp::plugins {

extern const std::array<ParamInfo, 6> CHORUS_PARAMS;
extern const PluginInfo CHORUS_INFO;
extern const std::array<ParamInfo, 5> FLANGER_PARAMS;
extern const PluginInfo FLANGER_INFO;
extern const std::array<ParamInfo, 6> PHASER_PARAMS;
extern const PluginInfo PHASER_INFO;
extern const std::array<ParamInfo, 6> DELAY_PARAMS;
extern const PluginInfo DELAY_INFO;

// Chorus (variant 0) and flanger (variant 1): a swept, interpolated delay with feedback.
class ModFx final : public TablePlugin {
 public:
  static ModFx chorus() { return build(0); }
  static ModFx flanger() { return build(1); }
  static ModFx build(std::uint8_t variant);

  void prepare(float sample_rate, std::size_t max_block, std::size_t channels) override;
  void reset() override;
  bool set_param(std::string_view id, float value) override;
  void process(Buffers buffers, std::size_t frames) override;
  std::size_t tail_samples() const override;

  float lfo_phase() const noexcept { return phase_; }

 private:
  // Private, so outside code creates a new effect through build or its two wrappers, which pass 0
  // or 1.
  explicit ModFx(std::uint8_t variant);
  void update_targets() noexcept;

  std::vector<DelayLine> lines_;
  std::vector<float> feedback_;
  float sample_rate_ = DEFAULT_RATE;
  // One value for the whole effect, not one per channel, so any difference between channels must
  // be derived from it.
  float phase_ = 0.0f;
  Smoother delay_;
  Smoother depth_;
  Smoother fb_;
  Smoother mix_;
  // Has no default value, so the constructor must set it.
  std::uint8_t variant_;
};

// All-pass phaser of 2 to 12 stages with feedback.
class Phaser final : public TablePlugin {
 public:
  Phaser();
  static Phaser make() { return Phaser(); }

  void prepare(float sample_rate, std::size_t max_block, std::size_t channels) override;
  void reset() override;
  bool set_param(std::string_view id, float value) override;
  void process(Buffers buffers, std::size_t frames) override;
  std::size_t tail_samples() const override;

  float lfo_phase() const noexcept { return phase_; }

 private:
  void update_targets() noexcept;

  // Each element has room for the 12-stage maximum, so changing the stage count needs no resizing.
  std::vector<std::array<float, 12>> allpass_;
  std::vector<float> feedback_;
  std::uint64_t channels_ = 0;
  float sample_rate_ = DEFAULT_RATE;
  float phase_ = 0.0f;
  Smoother depth_;
  Smoother fb_;
  Smoother centre_;
  Smoother mix_;
};

// Feedback delay up to 2 s with a swept delay time and a low-pass in the loop.
class ModDelay final : public TablePlugin {
 public:
  ModDelay();
  static ModDelay make() { return ModDelay(); }

  void prepare(float sample_rate, std::size_t max_block, std::size_t channels) override;
  void reset() override;
  bool set_param(std::string_view id, float value) override;
  void process(Buffers buffers, std::size_t frames) override;
  std::size_t tail_samples() const override;

 private:
  void update_targets() noexcept;

  // The 2 s limit is a length in samples that grows with the rate: at 48000 Hz it takes 96000
  // samples per line.
  std::vector<DelayLine> lines_;
  std::vector<float> lowpass_;
  float sample_rate_ = DEFAULT_RATE;
  float phase_ = 0.0f;
  Smoother time_;
  Smoother fb_;
  Smoother mix_;
  Smoother depth_;
  // A plain float, unlike the four smoothed settings above, so it has no glide of its own.
  float lpf_coeff_ = 0.0f;
};

}  // namespace halvorin::dsp::plugins
