#pragma once
// The drum synth.

#include <array>

#include <halvorin/dsp/plugin.hpp>

namespace halvorin::dsp::plugins {

extern const std::array<ParamInfo, 11> DRUM_PARAMS;
extern const PluginInfo DRUM_INFO;

}  // namespace halvorin::dsp::plugins
