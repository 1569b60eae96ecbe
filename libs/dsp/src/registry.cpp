/*
 * Holds the parameter store the plug-ins use, the list of built-in descriptions and the factory
 * that turns an id into a plug-in. A host can browse the list or look up one description, then
 * pass its id to create, which builds the object and prepares it with default settings.
 * Descriptions and factory are joined only by matching id strings, so a new plug-in needs an entry
 * in both.
 */
#include <halvorin/dsp/registry.hpp>

#include <halvorin/dsp/plugins/channel_strip.hpp>
#include <halvorin/dsp/plugins/drums.hpp>
#include <halvorin/dsp/plugins/dynamics.hpp>
#include <halvorin/dsp/plugins/eq.hpp>
#include <halvorin/dsp/plugins/harmonic.hpp>
#include <halvorin/dsp/plugins/modulation.hpp>
#include <halvorin/dsp/plugins/pitch.hpp>
#include <halvorin/dsp/plugins/reverb.hpp>
#include <halvorin/dsp/plugins/sampler.hpp>
#include <halvorin/dsp/plugins/synth.hpp>
#include <halvorin/dsp/plugins/utility.hpp>

namespace halvorin::dsp {

Params::Params(std::span<const ParamInfo> infos) : infos_(infos) {
  values_.reserve(infos.size());
  // Defaults are taken as they stand, without clamping, in table order, so a value's index equals
  // its row's index.
  for (const auto& p : infos) values_.push_back(p.default_value);
}

// The match is exact, and if an id occurred twice the first row would win.
std::optional<std::size_t> Params::position(std::string_view id) const noexcept {
  for (std::size_t i = 0; i < infos_.size(); ++i)
    if (infos_[i].id == id) return i;
  return std::nullopt;
}

std::optional<float> Params::get(std::string_view id) const noexcept {
  auto i = position(id);
  if (!i || *i >= values_.size()) return std::nullopt;
  return values_[*i];
}

std::optional<std::size_t> Params::set(std::string_view id, float value) noexcept {
  auto i = position(id);
  if (!i || *i >= values_.size()) return std::nullopt;
  // A value out of range is passed through the row's clamp rather than refused, so success does
  // not mean it was stored as given.
  values_[*i] = infos_[*i].clamp(value);
  // Callers test whether a position came back, not its value, so index 0 also counts as success.
  return i;
}

}  // namespace halvorin::dsp

namespace halvorin::dsp::plugins {

// The size is written out, so it must match the entries: with too few, the rest would be null and
// plugin_info would dereference them.
const std::array<const PluginInfo*, 27> REGISTRY{
    &EQ1_INFO,  &EQ7_INFO,   &COMP_INFO,   &GATE_INFO,   &DEESS_INFO,   &MAX_INFO,     &STRIP_INFO,
    &ROOM_INFO, &PLATE_INFO, &DELAY_INFO,  &CHORUS_INFO, &FLANGER_INFO, &PHASER_INFO,  &SAT_INFO,
    &LOFI_INFO, &RECT_INFO,  &PITCH_INFO,  &SHIFT_INFO,  &GAIN_INFO,    &TRIM_INFO,    &INVERT_INFO,
    &DC_INFO,   &GEN_INFO,   &DITHER_INFO, &SYNTH_INFO,  &DRUM_INFO,    &SAMPLER_INFO,
};

std::span<const PluginInfo* const> plugins() noexcept {
  return REGISTRY;
}

// Gives null for an unknown id; a found pointer refers to a static record, so the caller must not
// free it.
const PluginInfo* plugin_info(std::string_view id) noexcept {
  for (const auto* info : REGISTRY)
    if (info->id == id) return info;
  return nullptr;
}

// The object comes back unprepared. Variants such as the room and plate reverbs share a class and
// differ only in the factory function that configures them.
std::unique_ptr<Plugin> instantiate(std::string_view id) {
  if (id == "eq_1band") return std::make_unique<Eq>(Eq::one_band());
  if (id == "eq_7band") return std::make_unique<Eq>(Eq::seven_band());
  if (id == "compressor") return std::make_unique<Compressor>();
  if (id == "expander_gate") return std::make_unique<ExpanderGate>();
  if (id == "de_esser") return std::make_unique<DeEsser>();
  if (id == "maximizer") return std::make_unique<Maximizer>();
  if (id == "channel_strip") return std::make_unique<ChannelStrip>();
  if (id == "room_reverb") return std::make_unique<Reverb>(Reverb::room());
  if (id == "plate_reverb") return std::make_unique<Reverb>(Reverb::plate());
  if (id == "mod_delay") return std::make_unique<ModDelay>();
  if (id == "chorus") return std::make_unique<ModFx>(ModFx::chorus());
  if (id == "flanger") return std::make_unique<ModFx>(ModFx::flanger());
  if (id == "phaser") return std::make_unique<Phaser>();
  if (id == "saturator") return std::make_unique<Saturator>();
  if (id == "lofi") return std::make_unique<LoFi>();
  if (id == "rectifier") return std::make_unique<Rectifier>();
  if (id == "pitch_shifter") return std::make_unique<PitchShifter>();
  if (id == "time_shift") return std::make_unique<TimeShift>();
  if (id == "gain") return std::make_unique<Gain>();
  if (id == "trim") return std::make_unique<Trim>();
  if (id == "invert") return std::make_unique<Invert>();
  if (id == "dc_offset_removal") return std::make_unique<DcRemoval>();
  if (id == "signal_generator") return std::make_unique<SignalGenerator>();
  if (id == "dither") return std::make_unique<Dither>();
  if (id == "subtractive_synth") return std::make_unique<SubtractiveSynth>();
  if (id == "drum_synth") return std::make_unique<DrumSynth>();
  if (id == "sampler") return std::make_unique<Sampler>();
  // The other built-in plug-ins are described above; their processing is not part of this build yet.
  return nullptr;
}

std::unique_ptr<Plugin> create(std::string_view id) {
  auto p = instantiate(id);
  // Without this a TimeShift, for one, would have no delay lines and process no channels. A host
  // running at another rate, block size or channel count must call prepare again with its own
  // values.
  if (p) p->prepare(48000.0f, 1024, 2);
  return p;
}

}  // namespace halvorin::dsp::plugins
