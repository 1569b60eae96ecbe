#pragma once
// The subtractive synth: two band-limited oscillators, a resonant low-pass with its own envelope, glide.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <halvorin/dsp/plugin.hpp>
#include <halvorin/dsp/plugins/instrument.hpp>
#include <halvorin/dsp/registry.hpp>
#include <halvorin/dsp/util.hpp>

namespace halvorin::dsp::plugins {

extern const std::array<ParamInfo, 19> SYNTH_PARAMS;
extern const PluginInfo SYNTH_INFO;

// ---------------------------------------------------------------------------------------------------
// Oscillators

enum class Wave : std::uint8_t { Saw, Square, Sine, Triangle };

// Naive waveform with a polynomial band-limited step correction.
struct Osc {
  float phase = 0.0f;  // cycles, [0, 1)

  // One sample at increment `dt` cycles per sample (clamped to 0..0.49), then the phase moves on.
  float next(Wave wave, float dt) noexcept;
};

// Nearest whole number of a choice value, halves up; anything outside 0..3 is Saw.
Wave wave_of(float choice) noexcept;

// ---------------------------------------------------------------------------------------------------
// The synth

struct SynthVoice {
  std::array<float, 2> filter_state{};
  float amp_level = 0.0f;
  EnvStage amp_stage = EnvStage::Idle;
  float filter_level = 0.0f;
  EnvStage filter_stage = EnvStage::Idle;
  float velocity_gain = 0.0f;
  float freq = 440.0f;
  float target_freq = 440.0f;
  Osc osc1;
  Osc osc2;
  std::uint8_t note = 0;
  bool held = false;

  bool playing() const noexcept { return amp_stage != EnvStage::Idle; }
  // A note end: both envelopes enter Release.
  void release() noexcept {
    held = false;
    envelope_release(amp_stage);
    envelope_release(filter_stage);
  }
};

inline constexpr std::size_t SYNTH_VOICES = 16;

class SubtractiveSynth final : public QueuedInstrument {
 public:
  SubtractiveSynth();

  const PluginInfo& info() const override { return SYNTH_INFO; }
  void prepare(float sample_rate, std::size_t max_block, std::size_t channels) override;
  void reset() override;
  bool set_param(std::string_view id, float value) override;
  std::optional<float> param(std::string_view id) const override { return params_.get(id); }
  void process(Buffers buffers, std::size_t frames) override;
  std::size_t tail_samples() const override;

  // Acts on one event at once.
  void apply(EventKind event) noexcept;

  std::span<const SynthVoice, SYNTH_VOICES> voices() const noexcept { return voices_.voices; }
  float glide_coef() const noexcept { return glide_coef_; }
  const AdsrRates& amp_rates() const noexcept { return amp_rates_; }
  const AdsrRates& filter_rates() const noexcept { return filter_rates_; }

 private:
  void update() noexcept;
  // The next `len` frames (at most RENDER_RUN, no event among them).
  void render_run(std::array<float, RENDER_RUN>& out, std::size_t len) noexcept;

  Params params_;
  std::optional<float> last_freq_;
  VoicePool<SynthVoice, SYNTH_VOICES> voices_;
  std::size_t channels_ = 0;
  AdsrRates amp_rates_;
  AdsrRates filter_rates_;
  float sample_rate_ = DEFAULT_RATE;
  float glide_coef_ = 0.0f;
  Smoother level_smoother_;
  Smoother cutoff_smoother_;
};

}  // namespace halvorin::dsp::plugins
