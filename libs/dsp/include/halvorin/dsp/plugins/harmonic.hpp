#pragma once
// Saturator, lo-fi and rectifier.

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

extern const std::array<ParamInfo, 5> SAT_PARAMS;
extern const PluginInfo SAT_INFO;
extern const std::array<ParamInfo, 4> LOFI_PARAMS;
extern const PluginInfo LOFI_INFO;
extern const std::array<ParamInfo, 3> RECT_PARAMS;
extern const PluginInfo RECT_INFO;

// Normalised tanh waveshaper with drive, asymmetry (with a DC blocker) and a tone low-pass.
class Saturator final : public TablePlugin {
 public:
  Saturator();
  static Saturator make() { return Saturator(); }

  void prepare(float sample_rate, std::size_t max_block, std::size_t channels) override;
  void reset() override;
  bool set_param(std::string_view id, float value) override;
  void process(Buffers buffers, std::size_t frames) override;

  // The four targets and the tone coefficient from the stored values and rate.
  void update();
  float tone_coeff() const noexcept { return tone_; }

 private:
  std::vector<DcBlocker> blockers_;
  std::vector<float> tone_mem_;
  float sample_rate_ = DEFAULT_RATE;
  Smoother drive_;
  Smoother bias_;
  Smoother mix_;
  Smoother output_;
  float tone_ = 0.0f;
};

// Bit and sample-rate reducer with optional added noise.
class LoFi final : public TablePlugin {
 public:
  LoFi();
  static LoFi make() { return LoFi(); }

  void prepare(float sample_rate, std::size_t max_block, std::size_t channels) override;
  void reset() override;
  bool set_param(std::string_view id, float value) override;
  void process(Buffers buffers, std::size_t frames) override;

  std::uint32_t noise_state() const noexcept { return noise_state_; }

 private:
  void update_targets() noexcept;

  std::vector<float> held_;
  float sample_rate_ = DEFAULT_RATE;
  float hold_phase_ = 1.0f;
  std::uint32_t noise_state_ = 77;
  Smoother mix_;
  Smoother noise_;
};

// Half- or full-wave rectifier followed by a DC blocker.
class Rectifier final : public TablePlugin {
 public:
  Rectifier();
  static Rectifier make() { return Rectifier(); }

  void prepare(float sample_rate, std::size_t max_block, std::size_t channels) override;
  void reset() override;
  bool set_param(std::string_view id, float value) override;
  void process(Buffers buffers, std::size_t frames) override;

 private:
  void update_targets() noexcept;

  std::vector<DcBlocker> blockers_;
  float sample_rate_ = DEFAULT_RATE;
  Smoother mix_;
  Smoother output_;
};

}  // namespace halvorin::dsp::plugins
