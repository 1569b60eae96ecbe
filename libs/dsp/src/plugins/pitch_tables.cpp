/*
 * Describes the pitch shifter's three controls and the plugin record built on them.
 */
#include <halvorin/dsp/plugins/pitch.hpp>

#include "plugins/tables.hpp"

namespace halvorin::dsp::plugins {

using namespace tables;

// Row order must match the index enum in pitch_shifter.cpp, which reads values by position.
const std::array<ParamInfo, 3> PITCH_PARAMS{
    param("semitones", "Semitones", -24, 24, 0, Semitones, Linear),
    param("cents", "Fine", -100, 100, 0, Cents, Linear),
    param("mix", "Mix", 0, 100, 100, Percent, Linear),
};

const PluginInfo PITCH_INFO{"pitch_shifter",      "Pitch Shifter", "Pitch", PITCH_PARAMS,
                            Category::PitchShift, false,           1};

}  // namespace halvorin::dsp::plugins
