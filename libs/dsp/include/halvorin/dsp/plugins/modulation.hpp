#pragma once
// Chorus, flanger, phaser and modulated delay.

#include <array>

#include <halvorin/dsp/plugin.hpp>

namespace halvorin::dsp::plugins {

extern const std::array<ParamInfo, 6> CHORUS_PARAMS;
extern const PluginInfo CHORUS_INFO;
extern const std::array<ParamInfo, 5> FLANGER_PARAMS;
extern const PluginInfo FLANGER_INFO;
extern const std::array<ParamInfo, 6> PHASER_PARAMS;
extern const PluginInfo PHASER_INFO;
extern const std::array<ParamInfo, 6> DELAY_PARAMS;
extern const PluginInfo DELAY_INFO;

}  // namespace halvorin::dsp::plugins
