/*
 * Holds the constant parameter tables of four effects, chorus, flanger, phaser and delay, and ties
 * each table to the plugin record that carries its identifier, display names and category. A row
 * gives an identifier, a label, the range, the default, the unit and the scale; no audio is
 * processed here.
 */
#include <halvorin/dsp/plugins/modulation.hpp>

#include "plugins/tables.hpp"

namespace halvorin::dsp::plugins {

using namespace tables;

namespace {
// Labels for the phaser's stage choice, whose value is an index from 0 to 4: the default 2 picks
// "6". Adding or removing a label means changing that row's maximum too.
constexpr std::array<std::string_view, 5> STAGES{"2", "4", "6", "8", "12"};
}  // namespace

const std::array<ParamInfo, 6> CHORUS_PARAMS{
    param("rate", "Rate", 0.05f, 5, 0.8f, Hz, Log),
    param("depth", "Depth", 0, 100, 50, Percent, Linear),
    param("delay", "Delay", 5, 30, 12, Ms, Linear),
    param("feedback", "Feedback", 0, 90, 0, Percent, Linear),
    param("mix", "Mix", 0, 100, 50, Percent, Linear),
    param("spread", "Spread", 0, 100, 100, Percent, Linear),
};

// Feedback is signed here but stays within 95 percent, short of full feedback in either polarity.
const std::array<ParamInfo, 5> FLANGER_PARAMS{
    param("rate", "Rate", 0.02f, 5, 0.25f, Hz, Log),
    param("depth", "Depth", 0, 100, 70, Percent, Linear),
    param("delay", "Delay", 0.1f, 10, 2, Ms, Linear),
    param("feedback", "Feedback", -95, 95, 50, Percent, Linear),
    param("mix", "Mix", 0, 100, 50, Percent, Linear),
};

const std::array<ParamInfo, 6> PHASER_PARAMS{
    param("rate", "Rate", 0.02f, 5, 0.5f, Hz, Log),
    param("depth", "Depth", 0, 100, 70, Percent, Linear),
    param("stages", "Stages", 0, 4, 2, Choice, Linear, STAGES),
    param("feedback", "Feedback", -95, 95, 40, Percent, Linear),
    param("center", "Center", 100, 4000, 800, Hz, Log),
    param("mix", "Mix", 0, 100, 50, Percent, Linear),
};

// Logarithmic rows such as time start above zero, because a logarithmic scale cannot include 0.
const std::array<ParamInfo, 6> DELAY_PARAMS{
    param("time", "Time", 1, 2000, 250, Ms, Log),
    param("feedback", "Feedback", -99, 99, 30, Percent, Linear),
    param("mix", "Mix", 0, 100, 30, Percent, Linear),
    param("mod_rate", "Mod Rate", 0.01f, 10, 0.5f, Hz, Log),
    param("mod_depth", "Mod Depth", 0, 100, 0, Percent, Linear),
    param("lpf", "LPF", 500, 20000, 12000, Hz, Log),
};

const PluginInfo CHORUS_INFO{"chorus", "Chorus", "Chorus", CHORUS_PARAMS, Category::Modulation, false, 1};
const PluginInfo FLANGER_INFO{"flanger", "Flanger", "Flanger", FLANGER_PARAMS, Category::Modulation,
                              false,     1};
const PluginInfo PHASER_INFO{"phaser", "Phaser", "Phaser", PHASER_PARAMS, Category::Modulation, false, 1};
const PluginInfo DELAY_INFO{"mod_delay", "Mod Delay", "ModDly", DELAY_PARAMS, Category::Delay, false, 1};

}  // namespace halvorin::dsp::plugins
