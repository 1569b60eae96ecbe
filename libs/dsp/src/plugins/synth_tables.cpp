/*
 * Describes the subtractive synth as constant data: a parameter table and the record that joins it
 * to the synth's id, names and category. The registry lists the record, and the table's order is
 * the order in which a parameter store built from it keeps its values.
 */
#include <halvorin/dsp/plugins/synth.hpp>

#include "plugins/tables.hpp"

namespace halvorin::dsp::plugins {

using namespace tables;

namespace {
// The stored choice is an index into this list, 0 for Saw up to 3 for Triangle, so the 0 to 3
// range of both oscillator rows must follow its length.
constexpr std::array<std::string_view, 4> WAVES{"Saw", "Square", "Sine", "Triangle"};
}  // namespace

// Rows with a Log taper start above zero because a logarithm has no value at 0; glide reaches 0
// and is therefore Linear.
const std::array<ParamInfo, 19> SYNTH_PARAMS{
    param("osc1_wave", "Osc 1", 0, 3, 0, Choice, Linear, WAVES),
    param("osc2_wave", "Osc 2", 0, 3, 0, Choice, Linear, WAVES),
    param("osc2_semitones", "Osc 2 Pitch", -24, 24, 0, Semitones, Linear),
    param("osc2_detune", "Osc 2 Detune", -100, 100, 7, Cents, Linear),
    param("osc_mix", "Osc Mix", 0, 100, 50, Percent, Linear),
    param("cutoff", "Cutoff", 20, 20000, 2000, Hz, Log),
    param("resonance", "Resonance", 0, 100, 20, Percent, Linear),
    param("filter_env_amount", "Filter Env", -100, 100, 30, Percent, Linear),
    param("amp_attack", "Amp Attack", 0.5f, 5000, 5, Ms, Log),
    param("amp_decay", "Amp Decay", 1, 5000, 200, Ms, Log),
    param("amp_sustain", "Amp Sustain", 0, 100, 70, Percent, Linear),
    param("amp_release", "Amp Release", 1, 10000, 300, Ms, Log),
    param("filter_attack", "Filter Attack", 0.5f, 5000, 5, Ms, Log),
    param("filter_decay", "Filter Decay", 1, 5000, 300, Ms, Log),
    param("filter_sustain", "Filter Sustain", 0, 100, 30, Percent, Linear),
    param("filter_release", "Filter Release", 1, 10000, 300, Ms, Log),
    param("glide", "Glide", 0, 1000, 0, Ms, Linear),
    param("velocity", "Velocity Sens", 0, 100, 70, Percent, Linear),
    param("level", "Level", -48, 6, -6, Db, Linear),
};

const PluginInfo SYNTH_INFO{
    "subtractive_synth", "Subtractive Synth", "SubSynth", SYNTH_PARAMS, Category::Instrument, true, 0};

}  // namespace halvorin::dsp::plugins
