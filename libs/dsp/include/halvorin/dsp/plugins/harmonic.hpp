#pragma once
// Saturator, lo-fi and rectifier.

#include <array>

#include <halvorin/dsp/plugin.hpp>

namespace halvorin::dsp::plugins {

extern const std::array<ParamInfo, 5> SAT_PARAMS;
extern const PluginInfo SAT_INFO;
extern const std::array<ParamInfo, 4> LOFI_PARAMS;
extern const PluginInfo LOFI_INFO;
extern const std::array<ParamInfo, 3> RECT_PARAMS;
extern const PluginInfo RECT_INFO;

}  // namespace halvorin::dsp::plugins
