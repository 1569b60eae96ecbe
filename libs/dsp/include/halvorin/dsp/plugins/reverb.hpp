#pragma once
// The algorithmic room and plate reverb.

#include <array>

#include <halvorin/dsp/plugin.hpp>

namespace halvorin::dsp::plugins {

extern const std::array<ParamInfo, 8> ROOM_PARAMS;
extern const PluginInfo ROOM_INFO;
extern const std::array<ParamInfo, 8> PLATE_PARAMS;
extern const PluginInfo PLATE_INFO;

}  // namespace halvorin::dsp::plugins
