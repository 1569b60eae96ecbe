#pragma once
// The subtractive synth.

#include <array>

#include <halvorin/dsp/plugin.hpp>

namespace halvorin::dsp::plugins {

extern const std::array<ParamInfo, 19> SYNTH_PARAMS;
extern const PluginInfo SYNTH_INFO;

}  // namespace halvorin::dsp::plugins
