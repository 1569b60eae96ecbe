/*
 * Keeps each of the 32 voices as a small record of position, envelope and note, while the class
 * holds the settings and the one sample they share. A voice counts as in use until its amplitude
 * envelope is Idle, so it can still sound after its key is up. Parameter values live in params_,
 * which param reads back.
 */
#pragma once
// The sampler instrument: one shared sample played chromatically by 32 voices with cubic interpolation,
// an ADSR envelope, key and velocity ranges, two play modes and three loop modes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include <halvorin/dsp/plugin.hpp>
#include <halvorin/dsp/plugins/instrument.hpp>
#include <halvorin/dsp/registry.hpp>
#include <halvorin/dsp/util.hpp>

namespace halvorin::dsp::plugins {

extern const std::array<ParamInfo, 19> SAMPLER_PARAMS;
extern const PluginInfo SAMPLER_INFO;

enum class LoopMode : std::uint8_t { Off, Forward, PingPong };

struct SamplerVoice {
  double pos = 0.0;   // frames of the sample
  double step = 1.0;  // frames of the sample per output sample, always positive
  float amp_level = 0.0f;
  EnvStage amp_stage = EnvStage::Idle;
  float velocity_gain = 0.0f;
  std::uint8_t note = 0;
  bool held = false;
  // Direction of travel through the sample, kept apart from step because step carries no sign.
  bool forward = true;
  bool looping = false;

  bool playing() const noexcept { return amp_stage != EnvStage::Idle; }
  // Leaves amp_level alone, so the fade starts from the level reached so far, even in mid-attack.
  void release() noexcept {
    held = false;
    envelope_release(amp_stage);
  }
};

inline constexpr std::size_t SAMPLER_VOICES = 32;

class Sampler final : public QueuedInstrument {
 public:
  Sampler();

  const PluginInfo& info() const override { return SAMPLER_INFO; }
  void prepare(float sample_rate, std::size_t max_block, std::size_t channels) override;
  void reset() override;
  bool set_param(std::string_view id, float value) override;
  std::optional<float> param(std::string_view id) const override { return params_.get(id); }
  void process(Buffers buffers, std::size_t frames) override;
  std::size_t tail_samples() const override;
  // Always accepted; frees every voice.
  bool set_sample(std::shared_ptr<const SampleSource> sample) override;

  void apply(EventKind event) noexcept;

  std::span<const SamplerVoice, SAMPLER_VOICES> voices() const noexcept { return voices_.voices; }
  std::uint64_t sample_frames() const noexcept { return sample_frames_; }
  float source_rate() const noexcept { return source_rate_; }

 private:
  void update() noexcept;
  void free_all() noexcept;
  void render_frame(Buffers out, std::size_t nch, std::size_t frame) noexcept;

  Params params_;
  VoicePool<SamplerVoice, SAMPLER_VOICES> voices_;
  double loop_lo_ = 0.0;
  double loop_hi_ = 1.0;
  double root_ = 60.0;
  double tune_ = 0.0;
  double start_frac_ = 0.0;
  float vel_sens_ = 0.7f;
  // The defaults admit every MIDI key and every velocity a note-on can carry; velocity starts at 1
  // because MIDI treats a note-on with velocity 0 as a note-off.
  std::uint8_t key_lo_ = 0;
  std::uint8_t key_hi_ = 127;
  std::uint8_t vel_lo_ = 1;
  std::uint8_t vel_hi_ = 127;
  LoopMode loop_ = LoopMode::Off;
  bool tracking_ = true;
  bool one_shot_ = false;
  std::size_t channels_ = 0;
  // Shared ownership keeps the source alive while it is held here; empty until a sample is set.
  std::shared_ptr<const SampleSource> sample_;
  std::uint64_t sample_frames_ = 0;
  AdsrRates amp_rates_;
  float sample_rate_ = DEFAULT_RATE;
  // Separate from the output rate: at its original pitch, a 44100 Hz sample on a 48000 Hz output
  // advances 0.91875 frames per output sample.
  float source_rate_ = DEFAULT_RATE;
  Smoother level_smoother_;
};

}  // namespace halvorin::dsp::plugins
