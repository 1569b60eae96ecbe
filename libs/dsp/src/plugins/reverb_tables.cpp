/*
 * Holds the parameter lists and plugin descriptors of a room and a plate reverb. It is data only:
 * each descriptor names its own list, and no signal processing happens here.
 */
#include <halvorin/dsp/plugins/reverb.hpp>

#include "plugins/tables.hpp"

namespace halvorin::dsp::plugins {

using namespace tables;

// Room and plate share ids, names, ranges, units and tapers; only the defaults differ.
const std::array<ParamInfo, 8> ROOM_PARAMS{
    param("mix", "Mix", 0, 100, 25, Percent, Linear),
    param("pre_delay", "Pre-Delay", 0, 250, 10, Ms, Linear),
    param("decay", "Decay", 0.1f, 20, 1.2f, Seconds, Log),
    param("size", "Size", 0, 100, 50, Percent, Linear),
    param("damping", "HF Damping", 1000, 20000, 6000, Hz, Log),
    param("diffusion", "Diffusion", 0, 100, 70, Percent, Linear),
    param("width", "Width", 0, 100, 100, Percent, Linear),
    param("low_cut", "Low Cut", 20, 1000, 20, Hz, Log),
};

// Against the room list, mix goes from 25 to 30, pre-delay from 10 to 20, decay from 1.2 to 2.5,
// damping from 6000 to 10000 and diffusion from 70 to 85.
const std::array<ParamInfo, 8> PLATE_PARAMS{
    param("mix", "Mix", 0, 100, 30, Percent, Linear),
    param("pre_delay", "Pre-Delay", 0, 250, 20, Ms, Linear),
    param("decay", "Decay", 0.1f, 20, 2.5f, Seconds, Log),
    param("size", "Size", 0, 100, 50, Percent, Linear),
    param("damping", "HF Damping", 1000, 20000, 10000, Hz, Log),
    param("diffusion", "Diffusion", 0, 100, 85, Percent, Linear),
    param("width", "Width", 0, 100, 100, Percent, Linear),
    param("low_cut", "Low Cut", 20, 1000, 20, Hz, Log),
};

// The descriptors stay below the arrays they name, because dynamic initialisation within one
// source file runs from top to bottom.
const PluginInfo ROOM_INFO{"room_reverb", "Room Reverb", "Room", ROOM_PARAMS, Category::Reverb, false, 1};
const PluginInfo PLATE_INFO{"plate_reverb",   "Plate Reverb", "Plate", PLATE_PARAMS,
                            Category::Reverb, false,          1};

}  // namespace halvorin::dsp::plugins
