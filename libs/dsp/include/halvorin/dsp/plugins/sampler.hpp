#pragma once
// The sampler instrument.

#include <array>

#include <halvorin/dsp/plugin.hpp>

namespace halvorin::dsp::plugins {

extern const std::array<ParamInfo, 19> SAMPLER_PARAMS;
extern const PluginInfo SAMPLER_INFO;

}  // namespace halvorin::dsp::plugins
