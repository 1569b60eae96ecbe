#pragma once
// Time shift, gain, trim, invert, DC offset removal, signal generator and dither.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <halvorin/dsp/plugin.hpp>
#include <halvorin/dsp/registry.hpp>
#include <halvorin/dsp/util.hpp>

namespace halvorin::dsp::plugins {

extern const std::array<ParamInfo, 2> SHIFT_PARAMS;
extern const PluginInfo SHIFT_INFO;
extern const std::array<ParamInfo, 1> GAIN_PARAMS;
extern const PluginInfo GAIN_INFO;
extern const std::array<ParamInfo, 2> TRIM_PARAMS;
extern const PluginInfo TRIM_INFO;
extern const PluginInfo INVERT_INFO;
extern const std::array<ParamInfo, 1> DC_PARAMS;
extern const PluginInfo DC_INFO;
extern const std::array<ParamInfo, 3> GEN_PARAMS;
extern const PluginInfo GEN_INFO;
extern const std::array<ParamInfo, 2> DITHER_PARAMS;
extern const PluginInfo DITHER_INFO;

// The gain loop of Gain and Trim: per-sample glide while the smoother moves, then whole-block scaling,
// nothing at all at unity.
void apply_gain(Buffers buffers, std::size_t frames, std::size_t channels, Smoother& smoother) noexcept;

// Gain and Trim share everything but their glide time and how their parameters make the target gain.
class GainStage : public Plugin {
 public:
  void prepare(float sample_rate, std::size_t max_block, std::size_t channels) override;
  void reset() override { gain_.jump(); }
  bool set_param(std::string_view id, float value) override;
  std::optional<float> param(std::string_view id) const override { return params_.get(id); }
  void process(Buffers buffers, std::size_t frames) override;

 protected:
  GainStage(std::span<const ParamInfo> params, float glide_seconds) : params_(params), glide_(glide_seconds) {}
  virtual float target() const noexcept = 0;

  Params params_;

 private:
  float glide_;
  std::size_t channels_ = 0;
  Smoother gain_{1.0f};
};

class Gain final : public GainStage {
 public:
  Gain() : GainStage(GAIN_PARAMS, 0.02f) {}
  static Gain make() { return Gain(); }
  const PluginInfo& info() const override { return GAIN_INFO; }

 private:
  float target() const noexcept override;
};

class Trim final : public GainStage {
 public:
  Trim() : GainStage(TRIM_PARAMS, 0.01f) {}
  static Trim make() { return Trim(); }
  const PluginInfo& info() const override { return TRIM_INFO; }

 private:
  float target() const noexcept override;
};

class Invert final : public Plugin {
 public:
  static Invert make() { return Invert(); }

  const PluginInfo& info() const override { return INVERT_INFO; }
  void prepare(float sample_rate, std::size_t max_block, std::size_t channels) override;
  void reset() override {}
  bool set_param(std::string_view, float) override { return false; }
  std::optional<float> param(std::string_view) const override { return std::nullopt; }
  void process(Buffers buffers, std::size_t frames) override;

 private:
  std::size_t channels_ = 0;
};

class DcRemoval final : public Plugin {
 public:
  static DcRemoval make() { return DcRemoval(); }

  const PluginInfo& info() const override { return DC_INFO; }
  void prepare(float sample_rate, std::size_t max_block, std::size_t channels) override;
  void reset() override;
  bool set_param(std::string_view id, float value) override;
  std::optional<float> param(std::string_view id) const override { return params_.get(id); }
  void process(Buffers buffers, std::size_t frames) override;

 private:
  Params params_{DC_PARAMS};
  std::vector<DcBlocker> blockers_;
  float sample_rate_ = DEFAULT_RATE;
};

// Delays the audio by whole samples; a change crossfades over 256 frames.
class TimeShift final : public Plugin {
 public:
  static TimeShift make() { return TimeShift(); }

  const PluginInfo& info() const override { return SHIFT_INFO; }
  void prepare(float sample_rate, std::size_t max_block, std::size_t channels) override;
  void reset() override;
  bool set_param(std::string_view id, float value) override;
  std::optional<float> param(std::string_view id) const override { return params_.get(id); }
  void process(Buffers buffers, std::size_t frames) override;
  std::size_t tail_samples() const override { return target_delay_; }

 private:
  std::uint64_t delay() const noexcept;

  Params params_{SHIFT_PARAMS};
  std::vector<DelayLine> lines_;
  std::uint64_t current_delay_ = 0;
  std::uint64_t target_delay_ = 0;
  std::uint64_t fade_left_ = 0;
  float sample_rate_ = DEFAULT_RATE;
};

// Test signals: band-limited sine, square, saw, triangle, white and pink noise.
class SignalGenerator final : public Plugin {
 public:
  static SignalGenerator make() { return SignalGenerator(); }

  const PluginInfo& info() const override { return GEN_INFO; }
  void prepare(float sample_rate, std::size_t max_block, std::size_t channels) override;
  void reset() override;
  bool set_param(std::string_view id, float value) override;
  std::optional<float> param(std::string_view id) const override { return params_.get(id); }
  void process(Buffers buffers, std::size_t frames) override;

 private:
  void update_targets() noexcept;
  float white() noexcept;

  Params params_{GEN_PARAMS};
  std::size_t channels_ = 0;
  float sample_rate_ = DEFAULT_RATE;
  float phase_ = 0.0f;
  std::uint32_t noise_state_ = 0xC0FFEE;
  std::array<float, 7> pink_{};
  Smoother level_{0.1f};
  Smoother freq_{1000.0f};
};

// TPDF dither to 16, 20 or 24 bits with optional first-order noise shaping.
class Dither final : public Plugin {
 public:
  static Dither make() { return Dither(); }

  const PluginInfo& info() const override { return DITHER_INFO; }
  void prepare(float sample_rate, std::size_t max_block, std::size_t channels) override;
  void reset() override;
  bool set_param(std::string_view id, float value) override { return params_.set(id, value).has_value(); }
  std::optional<float> param(std::string_view id) const override { return params_.get(id); }
  void process(Buffers buffers, std::size_t frames) override;

 private:
  float uniform() noexcept;

  Params params_{DITHER_PARAMS};
  std::vector<float> errors_;
  std::uint32_t noise_state_ = 0xD17E;
};

}  // namespace halvorin::dsp::plugins
