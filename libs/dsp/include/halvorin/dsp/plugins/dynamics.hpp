#pragma once
// Compressor/limiter, expander/gate, de-esser and maximizer.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include <halvorin/dsp/biquad.hpp>
#include <halvorin/dsp/plugin.hpp>
#include <halvorin/dsp/plugins/table_plugin.hpp>
#include <halvorin/dsp/registry.hpp>
#include <halvorin/dsp/util.hpp>

namespace halvorin::dsp::plugins {

extern const std::array<ParamInfo, 11> COMP_PARAMS;
extern const PluginInfo COMP_INFO;
extern const std::array<ParamInfo, 6> GATE_PARAMS;
extern const PluginInfo GATE_INFO;
extern const std::array<ParamInfo, 4> DEESS_PARAMS;
extern const PluginInfo DEESS_INFO;
extern const std::array<ParamInfo, 3> MAX_PARAMS;
extern const PluginInfo MAX_INFO;

// Helpers shared by the dynamics processors.
namespace dynamics {
// One-pole coefficient of a time constant of `tau` samples: exp(-1/tau), 0 when tau is not finite or
// below 0.001.
float one_pole(float tau) noexcept;
// Linear gain of a level in dB: 0 for NaN and at or below -144 dB, the exponent capped at 200 dB.
float gain(float db) noexcept;
// Level in dB: -144 for NaN and silence, the largest float for an infinity.
float level(float x) noexcept;
}  // namespace dynamics

// Feed-forward compressor and limiter with soft knee, side-chain high-pass, look-ahead, makeup and mix.
class Compressor final : public TablePlugin {
 public:
  Compressor();
  static Compressor make() { return Compressor(); }

  void prepare(float sample_rate, std::size_t max_block, std::size_t channels) override;
  void reset() override;
  bool set_param(std::string_view id, float value) override;
  void process(Buffers buffers, std::size_t frames) override;
  std::size_t latency() const override { return lookahead_; }
  float gain_reduction_db() const override { return reported_; }
  // Whether, fed silence from now on, it gives nothing but silence: its delay holds only zeros.
  bool at_rest() const;

  // Every derived value from the stored parameters and the sample rate.
  void update();

 private:
  std::vector<Biquad> sidechain_;
  std::vector<DelayLine> lines_;
  std::size_t lookahead_ = 0;
  float sample_rate_ = DEFAULT_RATE;
  float envelope_ = 0.0f;
  float attack_ = 0.0f;
  float release_ = 0.0f;
  Smoother makeup_{1.0f};
  Smoother mix_{1.0f};
  float reported_ = 0.0f;
};

// Downward expander and gate with range, hold, attack and release.
class ExpanderGate final : public TablePlugin {
 public:
  ExpanderGate();
  static ExpanderGate make() { return ExpanderGate(); }

  void prepare(float sample_rate, std::size_t max_block, std::size_t channels) override;
  void reset() override;
  bool set_param(std::string_view id, float value) override;
  void process(Buffers buffers, std::size_t frames) override;
  float gain_reduction_db() const override { return reported_; }

 private:
  void update();

  std::size_t channels_ = 0;
  std::size_t hold_length_ = 0;
  std::size_t hold_counter_ = 0;
  float sample_rate_ = DEFAULT_RATE;
  float detector_ = 0.0f;
  float detector_coeff_ = 0.0f;
  float envelope_ = 0.0f;
  float attack_ = 0.0f;
  float release_ = 0.0f;
  float reported_ = 0.0f;
};

// Sibilance control: a side-chain high-pass drives a dynamic high-shelf cut.
class DeEsser final : public TablePlugin {
 public:
  DeEsser();
  static DeEsser make() { return DeEsser(); }

  void prepare(float sample_rate, std::size_t max_block, std::size_t channels) override;
  void reset() override;
  bool set_param(std::string_view id, float value) override;
  void process(Buffers buffers, std::size_t frames) override;
  float gain_reduction_db() const override { return reported_; }

  // Side-chain and shelf coefficients from the stored parameters.
  void update();
  // The cut the shelves are currently designed for, in dB.
  float applied_reduction() const noexcept { return applied_; }

 private:
  Coeffs shelf_for(float reduction) const noexcept;
  void set_shelves(const Coeffs& c) noexcept;

  std::vector<Biquad> sidechain_;
  std::vector<Biquad> shelves_;
  float sample_rate_ = DEFAULT_RATE;
  float envelope_ = 0.0f;
  float attack_ = 0.0f;
  float release_ = 0.0f;
  float applied_ = 0.0f;
  float reported_ = 0.0f;
};

// Look-ahead peak limiter: the threshold drives the input, the output stays under the ceiling.
class Maximizer final : public TablePlugin {
 public:
  Maximizer();
  static Maximizer make() { return Maximizer(); }

  void prepare(float sample_rate, std::size_t max_block, std::size_t channels) override;
  void reset() override;
  bool set_param(std::string_view id, float value) override;
  void process(Buffers buffers, std::size_t frames) override;
  std::size_t latency() const override { return window_ - 1; }
  float gain_reduction_db() const override { return reported_; }

 private:
  void update();

  std::vector<DelayLine> lines_;
  std::vector<float> requests_;
  std::vector<float> history_;
  std::size_t window_ = 1;
  std::size_t position_ = 0;
  double sum_ = 1.0;
  float sample_rate_ = DEFAULT_RATE;
  float envelope_ = 1.0f;
  float release_ = 0.0f;
  Smoother drive_{1.0f};
  Smoother ceiling_{1.0f};
  float reported_ = 0.0f;
};

}  // namespace halvorin::dsp::plugins
