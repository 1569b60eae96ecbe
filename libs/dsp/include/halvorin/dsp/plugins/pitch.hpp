#pragma once
// The real-time pitch shifter.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include <halvorin/dsp/plugin.hpp>
#include <halvorin/dsp/plugins/table_plugin.hpp>
#include <halvorin/dsp/registry.hpp>
#include <halvorin/dsp/util.hpp>

namespace halvorin::dsp::plugins {

extern const std::array<ParamInfo, 3> PITCH_PARAMS;
extern const PluginInfo PITCH_INFO;

// Two read taps sweep through a short delay line and are crossfaded so that each is silent when it jumps;
// the dry signal is delayed by half a window to stay aligned.
class PitchShifter final : public TablePlugin {
 public:
  PitchShifter();
  static PitchShifter make() { return PitchShifter(); }

  void prepare(float sample_rate, std::size_t max_block, std::size_t channels) override;
  void reset() override;
  bool set_param(std::string_view id, float value) override;
  void process(Buffers buffers, std::size_t frames) override;
  std::size_t latency() const override;

  float sweep() const noexcept { return t_; }

 private:
  void update_targets() noexcept;

  std::vector<DelayLine> lines_;
  float sample_rate_ = DEFAULT_RATE;
  float window_ = 2400.0f;
  float t_ = 0.0f;
  Smoother pitch_{0.0f};
  Smoother mix_{1.0f};
};

}  // namespace halvorin::dsp::plugins
