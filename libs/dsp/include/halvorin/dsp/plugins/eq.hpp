#pragma once
// The parametric equaliser behind `eq_1band` (one selectable section) and `eq_7band` (switchable high-pass,
// low shelf, three bells, high shelf, switchable low-pass: nine sections). Every parameter glides over
// 20 ms and the sections are redesigned every 32 samples while anything glides.

#include <array>
#include <cstddef>
#include <span>
#include <vector>

#include <halvorin/dsp/biquad.hpp>
#include <halvorin/dsp/plugin.hpp>
#include <halvorin/dsp/plugins/table_plugin.hpp>
#include <halvorin/dsp/registry.hpp>
#include <halvorin/dsp/util.hpp>

namespace halvorin::dsp::plugins {

extern const std::array<ParamInfo, 5> EQ1_PARAMS;
extern const std::array<ParamInfo, 23> EQ7_PARAMS;
extern const PluginInfo EQ1_INFO;
extern const PluginInfo EQ7_INFO;

// Section count of the 7-band equaliser.
inline constexpr std::size_t EQ7_SECTIONS = 9;

using EqDesign = void (*)(std::span<const float> values, float sample_rate, std::span<Coeffs> out);

void design_eq1(std::span<const float> values, float sample_rate, std::span<Coeffs> out);
void design_eq7(std::span<const float> values, float sample_rate, std::span<Coeffs> out);
// The two sections of a high-pass or low-pass of slope 0..3 (6, 12, 18, 24 dB/oct); others count as 1.
std::array<Coeffs, 2> pass_filter(std::uint32_t slope, FilterKind kind, float freq, float sample_rate);

class Eq final : public TablePlugin {
 public:
  static Eq one_band();
  static Eq seven_band();

  void prepare(float sample_rate, std::size_t max_block, std::size_t channels) override;
  void reset() override;
  bool set_param(std::string_view id, float value) override;
  void process(Buffers buffers, std::size_t frames) override;
  // Whether, fed silence from now on, it gives nothing but silence: every section holds zeros.
  bool at_rest() const;

  // Smoother and overall-gain targets from the stored values.
  void update();
  // Coefficients from the smoothed values, handed to every channel; section states carry on.
  void redesign();

  std::span<const Coeffs> coeffs() const noexcept { return coeffs_; }

 private:
  Eq(const PluginInfo& info, std::size_t sections, EqDesign design, std::span<const std::size_t> gain_params);

  std::vector<Smoother> smoothers_;
  std::vector<float> design_values_;
  std::vector<Biquad> filters_;  // channels x sections, section 0 first
  std::size_t sections_;
  EqDesign design_;
  std::span<const std::size_t> gain_params_;
  std::vector<Coeffs> coeffs_;
  Smoother overall_gain_{1.0f};
  float sample_rate_ = DEFAULT_RATE;
  std::size_t channels_ = 0;
};

}  // namespace halvorin::dsp::plugins
