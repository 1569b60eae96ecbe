#pragma once
// The drum synth: a General MIDI percussion kit synthesized from sines, square clusters and noise.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include <halvorin/dsp/biquad.hpp>
#include <halvorin/dsp/plugin.hpp>
#include <halvorin/dsp/plugins/instrument.hpp>
#include <halvorin/dsp/registry.hpp>
#include <halvorin/dsp/util.hpp>

namespace halvorin::dsp::plugins {

extern const std::array<ParamInfo, 11> DRUM_PARAMS;
extern const PluginInfo DRUM_INFO;

enum class DrumKind : std::uint8_t { Kick, Snare, Clap, ClosedHat, OpenHat, Tom, Crash, Ride };

struct DrumVoice {
  std::optional<DrumKind> drum;  // empty: free
  std::uint64_t age = 0;
  std::array<float, 6> metal_phases{};
  std::uint64_t stamp = 0;
  float velocity_gain = 0.0f;
  float amp = 0.0f;
  float amp_coef = 0.0f;
  float aux = 0.0f;
  float aux_coef = 0.0f;
  float pitch_env = 0.0f;
  float pitch_coef = 0.0f;
  float start_freq = 0.0f;
  float end_freq = 0.0f;
  float phase = 0.0f;
  Biquad filter1;
  Biquad filter2;
  std::uint32_t seed = 0;

  bool playing() const noexcept { return drum.has_value(); }
};

inline constexpr std::size_t DRUM_VOICES = 24;

// The drum a note plays and, for toms, its base frequency; none for a note without a drum.
struct DrumHit {
  DrumKind drum;
  float tom_freq = 0.0f;
};
std::optional<DrumHit> drum_for_note(std::uint8_t note) noexcept;

class DrumSynth final : public QueuedInstrument {
 public:
  DrumSynth();

  const PluginInfo& info() const override { return DRUM_INFO; }
  void prepare(float sample_rate, std::size_t max_block, std::size_t channels) override;
  void reset() override;
  bool set_param(std::string_view id, float value) override;
  std::optional<float> param(std::string_view id) const override { return params_.get(id); }
  void process(Buffers buffers, std::size_t frames) override;
  std::size_t tail_samples() const override;
  // Hits decay by themselves: a note end is ignored.
  void note_off(std::size_t, std::uint8_t) override {}

  void apply(EventKind event) noexcept;

  std::span<const DrumVoice, DRUM_VOICES> voices() const noexcept { return voices_.voices; }
  std::uint64_t hit_count() const noexcept { return hit_count_; }

 private:
  void trigger(DrumHit hit, std::uint8_t velocity) noexcept;
  // The next `len` frames (at most RENDER_RUN, no event among them).
  void render_run(std::array<float, RENDER_RUN>& out, std::size_t len) noexcept;
  void update_level() noexcept;
  // c(t): 60 dB decay over t seconds at the current rate.
  float coef(float seconds) const noexcept;

  Params params_;
  VoicePool<DrumVoice, DRUM_VOICES> voices_;
  std::size_t channels_ = 0;
  std::uint64_t hit_count_ = 0;
  float sample_rate_ = DEFAULT_RATE;
  Smoother level_smoother_;
};

}  // namespace halvorin::dsp::plugins
