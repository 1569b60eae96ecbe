#pragma once
// The algorithmic room and plate reverb.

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

extern const std::array<ParamInfo, 8> ROOM_PARAMS;
extern const PluginInfo ROOM_INFO;
extern const std::array<ParamInfo, 8> PLATE_PARAMS;
extern const PluginInfo PLATE_INFO;

// Line lengths (ms) of the eight network lines, then the four diffusers of a side (ms), the modulation
// depth (ms) and rate (Hz).
using Voicing = std::array<float, 14>;
extern const Voicing ROOM_VOICING;
extern const Voicing PLATE_VOICING;

// Pre-delay, four all-pass diffusers per side, an eight-line feedback delay network with Hadamard mixing,
// damping and slow modulation, a low cut per output, width and mix.
class Reverb final : public TablePlugin {
 public:
  static Reverb room() { return build(ROOM_INFO, ROOM_VOICING); }
  static Reverb plate() { return build(PLATE_INFO, PLATE_VOICING); }
  static Reverb build(const PluginInfo& info, const Voicing& voicing);

  void prepare(float sample_rate, std::size_t max_block, std::size_t channels) override;
  void reset() override;
  bool set_param(std::string_view id, float value) override;
  void process(Buffers buffers, std::size_t frames) override;
  std::size_t tail_samples() const override;

  void update();
  void update_gains();

  const std::array<float, 8>& feedback_gains() const noexcept { return gains_; }
  // Buffer length of diffuser j (0..3 left, 4..7 right).
  std::size_t diffuser_length(std::size_t j) const noexcept { return diffusers_[j].buf.size(); }
  std::size_t line_ring(std::size_t k) const noexcept { return lines_[k].buf.size(); }

 private:
  struct Diffuser {
    std::vector<float> buf;
    std::size_t index = 0;
  };

  // What stays the same through one `process` call.
  struct Call {
    float gamma = 0.0f;           // diffusion
    float delta = 0.0f;           // modulation depth, samples
    float phase_step = 0.0f;      // modulation phase per frame
    std::array<float, 8> base{};  // line delays, samples
  };

  Reverb(const PluginInfo& info, const Voicing& voicing);
  // The diffuser over `len` samples of `x`, in place.
  static void diffuse_run(Diffuser& d, float* x, std::size_t len, float gamma) noexcept;
  // Frames start .. start + len of every buffer.
  void render_run(Buffers buffers, std::size_t start, std::size_t len, const Call& call) noexcept;

  DelayLine pre_left_;
  DelayLine pre_right_;
  std::array<Diffuser, 8> diffusers_;
  std::array<DelayLine, 8> lines_;
  const Voicing* voicing_;
  std::size_t channels_ = 0;
  std::array<float, 8> damping_states_{};
  std::array<float, 8> gains_{};
  Biquad low_cut_left_;
  Biquad low_cut_right_;
  float sample_rate_ = DEFAULT_RATE;
  float damping_ = 0.0f;
  Smoother mix_;
  Smoother size_;
  Smoother pre_delay_;
  Smoother width_;
  float phase_ = 0.0f;
};

}  // namespace halvorin::dsp::plugins
