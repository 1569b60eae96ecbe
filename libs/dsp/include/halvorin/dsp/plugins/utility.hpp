#pragma once
// Time shift, gain, trim, invert, DC offset removal, signal generator and dither.

#include <array>

#include <halvorin/dsp/plugin.hpp>

namespace halvorin::dsp::plugins {

extern const std::array<ParamInfo, 2> SHIFT_PARAMS;
extern const PluginInfo SHIFT_INFO;
extern const std::array<ParamInfo, 1> GAIN_PARAMS;
extern const PluginInfo GAIN_INFO;
extern const std::array<ParamInfo, 2> TRIM_PARAMS;
extern const PluginInfo TRIM_INFO;
extern const PluginInfo INVERT_INFO;
extern const std::array<ParamInfo, 1> DC_PARAMS;
extern const PluginInfo DC_INFO;
extern const std::array<ParamInfo, 3> GEN_PARAMS;
extern const PluginInfo GEN_INFO;
extern const std::array<ParamInfo, 2> DITHER_PARAMS;
extern const PluginInfo DITHER_INFO;

}  // namespace halvorin::dsp::plugins
