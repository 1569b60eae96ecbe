#pragma once
// Compressor/limiter, expander/gate, de-esser and maximizer.

#include <array>

#include <halvorin/dsp/plugin.hpp>

namespace halvorin::dsp::plugins {

extern const std::array<ParamInfo, 11> COMP_PARAMS;
extern const PluginInfo COMP_INFO;
extern const std::array<ParamInfo, 6> GATE_PARAMS;
extern const PluginInfo GATE_INFO;
extern const std::array<ParamInfo, 4> DEESS_PARAMS;
extern const PluginInfo DEESS_INFO;
extern const std::array<ParamInfo, 3> MAX_PARAMS;
extern const PluginInfo MAX_INFO;

}  // namespace halvorin::dsp::plugins
