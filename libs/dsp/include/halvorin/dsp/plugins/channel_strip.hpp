#pragma once
// The channel strip (input gain, gate, compressor, equaliser, output gain).

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include <halvorin/dsp/plugin.hpp>
#include <halvorin/dsp/plugins/dynamics.hpp>
#include <halvorin/dsp/plugins/eq.hpp>
#include <halvorin/dsp/plugins/table_plugin.hpp>
#include <halvorin/dsp/registry.hpp>
#include <halvorin/dsp/util.hpp>

namespace halvorin::dsp::plugins {

extern const std::array<ParamInfo, 22> STRIP_PARAMS;
extern const PluginInfo STRIP_INFO;

// A fixed chain of whole modules driven through their own operations; 17 of the strip's parameters are
// forwarded to them, the gains and the three switches act in the strip itself.
class ChannelStrip final : public TablePlugin {
 public:
  ChannelStrip();
  static ChannelStrip make() { return ChannelStrip(); }

  void prepare(float sample_rate, std::size_t max_block, std::size_t channels) override;
  void reset() override;
  bool set_param(std::string_view id, float value) override;
  void process(Buffers buffers, std::size_t frames) override;
  float gain_reduction_db() const override;

  const ExpanderGate& gate() const noexcept { return gate_; }
  const Compressor& comp() const noexcept { return comp_; }
  const Eq& eq() const noexcept { return eq_; }

 private:
  void forward(std::size_t position);
  void update_gains();
  bool on(std::size_t position) const noexcept { return params_.value(position) >= 0.5f; }

  ExpanderGate gate_;
  Compressor comp_;
  Eq eq_;
  std::size_t channels_ = 0;
  Smoother in_gain_{1.0f};
  Smoother out_gain_{1.0f};
};

}  // namespace halvorin::dsp::plugins
