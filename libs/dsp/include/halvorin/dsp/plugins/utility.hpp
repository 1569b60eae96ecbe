/*
 * Declares small effects built on TablePlugin, which holds their descriptions and clamped
 * parameter values. The classes add the state that processing carries between blocks, such as
 * smoothers, delay lines and noise generators. Call prepare before process: channel counts start
 * at 0 and the vectors of blockers, lines and errors start empty. Parameter changes go through
 * set_param into the table, and the smoothers or the crossfade turn a sudden change into a gradual
 * one.
 */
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
#include <halvorin/dsp/plugins/table_plugin.hpp>
#include <halvorin/dsp/util.hpp>

namespace halvorin::dsp::plugins {

extern const std::array<ParamInfo, 2> SHIFT_PARAMS;
// These descriptions must outlive the plug-ins made from them, since TablePlugin stores the
// address of its PluginInfo and not a copy.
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
class GainStage : public TablePlugin {
 public:
  void prepare(float sample_rate, std::size_t max_block, std::size_t channels) override;
  // Ends a glide at once, so the next block starts at the target gain; the target itself is kept.
  void reset() override { gain_.jump(); }
  bool set_param(std::string_view id, float value) override;
  void process(Buffers buffers, std::size_t frames) override;

 protected:
  // The glide time stays in seconds because the rate is not known before prepare. At 48 kHz, 0.02
  // s is 960 samples, for which smoothing_coeff gives exp(-1/960), about 0.99896.
  GainStage(const PluginInfo& info, float glide_seconds) : TablePlugin(info), glide_(glide_seconds) {}
  // Must not be called from the GainStage constructor, where the derived class does not exist yet;
  // gain_ therefore starts at a plain 1.0.
  virtual float target() const noexcept = 0;

 private:
  float glide_;
  std::size_t channels_ = 0;
  Smoother gain_{1.0f};
};

class Gain final : public GainStage {
 public:
  Gain() : GainStage(GAIN_INFO, 0.02f) {}
  static Gain make() { return Gain(); }

 private:
  float target() const noexcept override;
};

class Trim final : public GainStage {
 public:
  Trim() : GainStage(TRIM_INFO, 0.01f) {}
  static Trim make() { return Trim(); }

 private:
  float target() const noexcept override;
};

class Invert final : public TablePlugin {
 public:
  Invert() : TablePlugin(INVERT_INFO) {}
  static Invert make() { return Invert(); }

  void prepare(float sample_rate, std::size_t max_block, std::size_t channels) override;
  // Nothing to clear: channels_ is configuration, not signal history.
  void reset() override {}
  // With no parameters, every id is refused here and reads back as empty below.
  bool set_param(std::string_view, float) override { return false; }
  std::optional<float> param(std::string_view) const override { return std::nullopt; }
  void process(Buffers buffers, std::size_t frames) override;

 private:
  std::size_t channels_ = 0;
};

class DcRemoval final : public TablePlugin {
 public:
  DcRemoval() : TablePlugin(DC_INFO) {}
  static DcRemoval make() { return DcRemoval(); }

  void prepare(float sample_rate, std::size_t max_block, std::size_t channels) override;
  void reset() override;
  bool set_param(std::string_view id, float value) override;
  void process(Buffers buffers, std::size_t frames) override;

 private:
  // Each blocker remembers its last input and output, so channels cannot share one without mixing
  // their signals.
  std::vector<DcBlocker> blockers_;
  // Kept because set_cutoff needs the rate again whenever the cutoff changes.
  float sample_rate_ = DEFAULT_RATE;
};

// Delays the audio by whole samples; a change crossfades over 256 frames.
class TimeShift final : public TablePlugin {
 public:
  TimeShift() : TablePlugin(SHIFT_INFO) {}
  static TimeShift make() { return TimeShift(); }

  void prepare(float sample_rate, std::size_t max_block, std::size_t channels) override;
  void reset() override;
  bool set_param(std::string_view id, float value) override;
  void process(Buffers buffers, std::size_t frames) override;
  // Input keeps coming out for as long as it is delayed, so a target of 4800 frames gives a tail
  // of 4800.
  std::size_t tail_samples() const override { return target_delay_; }

 private:
  std::uint64_t delay() const noexcept;

  std::vector<DelayLine> lines_;
  // Two delays are kept because a crossfade has to read the same line at the old and the new
  // position until fade_left_ runs out.
  std::uint64_t current_delay_ = 0;
  std::uint64_t target_delay_ = 0;
  std::uint64_t fade_left_ = 0;
  float sample_rate_ = DEFAULT_RATE;
};

// Test signals: band-limited sine, square, saw, triangle, white and pink noise.
class SignalGenerator final : public TablePlugin {
 public:
  SignalGenerator() : TablePlugin(GEN_INFO) {}
  static SignalGenerator make() { return SignalGenerator(); }

  void prepare(float sample_rate, std::size_t max_block, std::size_t channels) override;
  void reset() override;
  bool set_param(std::string_view id, float value) override;
  void process(Buffers buffers, std::size_t frames) override;

 private:
  void update_targets() noexcept;
  float white() noexcept;

  std::size_t channels_ = 0;
  float sample_rate_ = DEFAULT_RATE;
  float phase_ = 0.0f;
  // A fixed starting state makes the noise of fresh instances repeatable.
  std::uint32_t noise_state_ = 0xC0FFEE;
  std::array<float, 7> pink_{};
  // Both smoothers start with current equal to target, so nothing glides at first.
  Smoother level_{0.1f};
  Smoother freq_{1000.0f};
};

// TPDF dither to 16, 20 or 24 bits with optional first-order noise shaping.
class Dither final : public TablePlugin {
 public:
  Dither() : TablePlugin(DITHER_INFO) {}
  static Dither make() { return Dither(); }

  void prepare(float sample_rate, std::size_t max_block, std::size_t channels) override;
  void reset() override;
  // Tests whether a position came back, not its number, so position 0 is a success; a value that
  // had to be clamped also returns true, and only an unknown id gives false.
  bool set_param(std::string_view id, float value) override { return params_.set(id, value).has_value(); }
  void process(Buffers buffers, std::size_t frames) override;

 private:
  float uniform() noexcept;

  // First-order shaping needs just the previous error, one value per channel.
  std::vector<float> errors_;
  std::uint32_t noise_state_ = 0xD17E;
};

}  // namespace halvorin::dsp::plugins
