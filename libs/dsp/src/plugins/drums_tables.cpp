/*
 * Describes a drum instrument as plain constant data: a table of parameters with their ranges and
 * defaults, and the info record that refers to it.
 */
#include <halvorin/dsp/plugins/drums.hpp>

#include "plugins/tables.hpp"

namespace halvorin::dsp::plugins {

using namespace tables;

// Each row gives id, label, minimum, maximum, default, unit and scale; the declared size has to
// match the row count.
const std::array<ParamInfo, 11> DRUM_PARAMS{
    param("level", "Level", -48, 6, -6, Db, Linear),
    param("kick_tune", "Kick Tune", -12, 12, 0, Semitones, Linear),
    param("kick_decay", "Kick Decay", 50, 2000, 450, Ms, Log),
    param("snare_tune", "Snare Tune", -12, 12, 0, Semitones, Linear),
    param("snare_snappy", "Snare Snappy", 0, 100, 60, Percent, Linear),
    param("snare_decay", "Snare Decay", 50, 1000, 220, Ms, Log),
    param("hat_decay", "Closed Hat Decay", 20, 500, 80, Ms, Log),
    param("open_hat_decay", "Open Hat Decay", 100, 3000, 600, Ms, Log),
    param("tom_tune", "Tom Tune", -12, 12, 0, Semitones, Linear),
    param("tom_decay", "Tom Decay", 50, 2000, 500, Ms, Log),
    param("cymbal_decay", "Cymbal Decay", 200, 6000, 2000, Ms, Log),
};

const PluginInfo DRUM_INFO{"drum_synth", "Drum Synth", "Drums", DRUM_PARAMS, Category::Instrument, true, 0};

}  // namespace halvorin::dsp::plugins
