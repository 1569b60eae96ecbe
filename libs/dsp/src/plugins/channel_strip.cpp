/*
 * Runs audio through an input gain, a gate, a compressor, an equaliser and an output gain, in that
 * order. The strip holds one table of parameters and copies values from it into the three modules,
 * which do the actual processing. A change goes into the table first and is then forwarded by
 * position, while the on switches are read from the table on each block. Both gains glide towards
 * their targets so that changes do not click.
 */
#include <halvorin/dsp/plugins/channel_strip.hpp>

#include <algorithm>
#include <cmath>
#include <string_view>

namespace halvorin::dsp::plugins {

namespace {

// Positions in the strip's parameter table that the code reads directly. These and the ones in
// FORWARDS must follow the order of STRIP_PARAMS, or values reach the wrong control.
enum : std::size_t { INPUT_GAIN = 0, GATE_ON = 1, COMP_ON = 5, EQ_ON = 11, OUTPUT_GAIN = 21 };

enum class Module : std::uint8_t { Gate, Comp, Eq };

struct Forward {
  std::size_t position;
  Module module;
  std::string_view id;
};

// Which strip parameter drives which module parameter; module parameters not named here keep the
// module's own defaults.
constexpr std::array<Forward, 17> FORWARDS{{
    {2, Module::Gate, "threshold"},
    {3, Module::Gate, "range"},
    {4, Module::Gate, "release"},
    {6, Module::Comp, "threshold"},
    {7, Module::Comp, "ratio"},
    {8, Module::Comp, "attack"},
    {9, Module::Comp, "release"},
    {10, Module::Comp, "makeup"},
    {12, Module::Eq, "hpf_on"},
    {13, Module::Eq, "hpf_freq"},
    {14, Module::Eq, "low_shelf_gain"},
    {15, Module::Eq, "low_shelf_freq"},
    {16, Module::Eq, "mid_gain"},
    {17, Module::Eq, "mid_freq"},
    {18, Module::Eq, "mid_q"},
    {19, Module::Eq, "high_shelf_gain"},
    {20, Module::Eq, "high_shelf_freq"},
}};

constexpr float SMOOTH_SECONDS = 0.02f;

// The gain advances once per frame, outside the channel loop, so all channels of a frame get the
// same factor. With no channels it still advances, so the glide keeps time.
void apply(Buffers buffers, std::size_t nch, std::size_t frames, Smoother& gain) {
  if (nch == 0) {
    gain.advance(frames);
    return;
  }
  for (std::size_t i = 0; i < frames; ++i) {
    const float g = gain.advance(1);
    for (std::size_t c = 0; c < nch; ++c) buffers[c][i] *= g;
  }
}

}  // namespace

// The knee has no strip parameter and is fixed here. Forwarding each mapped position then replaces
// the modules' own defaults with the strip's.
ChannelStrip::ChannelStrip() : TablePlugin(STRIP_INFO), eq_(Eq::seven_band()) {
  comp_.set_param("knee", 6.0f);
  for (const auto& f : FORWARDS) forward(f.position);
  update_gains();
}

// Positions without an entry, such as the switches and the two gains, match nothing and leave the
// modules alone. The value is read back from the table, so modules receive what the table stored
// rather than the raw argument.
void ChannelStrip::forward(std::size_t position) {
  for (const auto& f : FORWARDS) {
    if (f.position != position) continue;
    const float v = params_.value(position);
    switch (f.module) {
      case Module::Gate:
        gate_.set_param(f.id, v);
        break;
      case Module::Comp:
        comp_.set_param(f.id, v);
        break;
      case Module::Eq:
        eq_.set_param(f.id, v);
        break;
    }
  }
}

// Decibels become a linear factor: 20 dB gives 10 and -20 dB gives 0.1. Only the targets change
// here; process() glides towards them.
void ChannelStrip::update_gains() {
  auto gain = [](float db) {
    return (std::isnan(db) || db <= -144.0f) ? 0.0f : std::pow(10.0f, std::min(db, 200.0f) / 20.0f);
  };
  const float in = gain(params_.value(INPUT_GAIN));
  const float out = gain(params_.value(OUTPUT_GAIN));
  if (std::isfinite(in)) in_gain_.target = in;
  if (std::isfinite(out)) out_gain_.target = out;
}

bool ChannelStrip::set_param(std::string_view id, float value) {
  const auto pos = params_.set(id, value);
  if (!pos) return false;
  forward(*pos);
  update_gains();
  return true;
}

void ChannelStrip::prepare(float sample_rate, std::size_t max_block, std::size_t channels) {
  const float fs = sane_rate(sample_rate);
  channels_ = sane_channels(channels);
  gate_.prepare(fs, max_block, channels);
  comp_.prepare(fs, max_block, channels);
  eq_.prepare(fs, max_block, channels);
  // Must come after the rate is made sane, since the same 20 ms glide needs a different
  // coefficient at each rate.
  in_gain_.coeff = out_gain_.coeff = smoothing_coeff(SMOOTH_SECONDS, fs);
  reset();
}

void ChannelStrip::reset() {
  gate_.reset();
  comp_.reset();
  eq_.reset();
  // Jumping puts the gains at their targets, so playback starts at the set level instead of fading
  // to it.
  in_gain_.jump();
  out_gain_.jump();
}

void ChannelStrip::process(Buffers buffers, std::size_t frames) {
  // Buffers beyond the prepared channel count are left untouched.
  const std::size_t nch = std::min(buffers.size(), channels_);
  const Buffers used = buffers.first(nch);
  const std::size_t n = frames_in(used, frames, nch);
  apply(used, nch, n, in_gain_);
  // A switched-off module is not run, so its envelopes and glides resume where they stopped.
  if (on(GATE_ON)) gate_.process(used, n);
  if (on(COMP_ON)) comp_.process(used, n);
  if (on(EQ_ON)) eq_.process(used, n);
  apply(used, nch, n, out_gain_);
}

// A module that is off keeps its last reading, so it must count as 0. Adding decibels matches the
// two gains multiplying in series: 3 dB and 4 dB make 7 dB.
float ChannelStrip::gain_reduction_db() const {
  return (on(GATE_ON) ? gate_.gain_reduction_db() : 0.0f) + (on(COMP_ON) ? comp_.gain_reduction_db() : 0.0f);
}

}  // namespace halvorin::dsp::plugins
