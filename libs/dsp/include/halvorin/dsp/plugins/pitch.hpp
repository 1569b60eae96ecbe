#pragma once
// The real-time pitch shifter.

#include <array>

#include <halvorin/dsp/plugin.hpp>

namespace halvorin::dsp::plugins {

extern const std::array<ParamInfo, 3> PITCH_PARAMS;
extern const PluginInfo PITCH_INFO;

}  // namespace halvorin::dsp::plugins
