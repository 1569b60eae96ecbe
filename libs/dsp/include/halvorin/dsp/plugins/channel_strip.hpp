#pragma once
// The channel strip (input gain, gate, compressor, equaliser, output gain).

#include <array>

#include <halvorin/dsp/plugin.hpp>

namespace halvorin::dsp::plugins {

extern const std::array<ParamInfo, 22> STRIP_PARAMS;
extern const PluginInfo STRIP_INFO;

}  // namespace halvorin::dsp::plugins
