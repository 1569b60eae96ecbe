/*
 * Defines the channel strip's parameters, with their ranges, defaults, units and tapers, and the
 * plugin description that presents them. By default the equaliser is on while the gate and
 * compressor are off.
 */
#include <halvorin/dsp/plugins/channel_strip.hpp>

#include "plugins/tables.hpp"

namespace halvorin::dsp::plugins {

using namespace tables;

// The order is a contract: channel_strip.cpp addresses entries by index, so comp_ratio must stay
// at 7 and output_gain at 21. Inserting or moving an entry means renumbering its enum and
// FORWARDS. The ids belong to the strip and can differ from the module's, as low_gain drives
// low_shelf_gain.
const std::array<ParamInfo, 22> STRIP_PARAMS{
    param("input_gain", "Input", -24, 24, 0, Db, Linear),
    param("gate_on", "Gate", 0, 1, 0, Toggle, Linear),
    param("gate_threshold", "Gate Thresh", -80, 0, -50, Db, Linear),
    param("gate_range", "Gate Range", 0, 80, 40, Db, Linear),
    param("gate_release", "Gate Release", 1, 4000, 150, Ms, Log),
    param("comp_on", "Comp", 0, 1, 0, Toggle, Linear),
    param("comp_threshold", "Comp Thresh", -60, 0, -18, Db, Linear),
    param("comp_ratio", "Comp Ratio", 1, 100, 3, Ratio, Log),
    param("comp_attack", "Comp Attack", 0.01f, 300, 10, Ms, Log),
    param("comp_release", "Comp Release", 5, 3000, 120, Ms, Log),
    param("comp_makeup", "Comp Makeup", 0, 40, 0, Db, Linear),
    param("eq_on", "EQ", 0, 1, 1, Toggle, Linear),
    param("hpf_on", "HPF", 0, 1, 0, Toggle, Linear),
    param("hpf_freq", "HPF Freq", 10, 2000, 80, Hz, Log),
    param("low_gain", "Low Gain", -24, 24, 0, Db, Linear),
    param("low_freq", "Low Freq", 20, 1000, 100, Hz, Log),
    param("mid_gain", "Mid Gain", -24, 24, 0, Db, Linear),
    param("mid_freq", "Mid Freq", 100, 8000, 1000, Hz, Log),
    param("mid_q", "Mid Q", 0.1f, 10, 1, None, Log),
    param("high_gain", "High Gain", -24, 24, 0, Db, Linear),
    param("high_freq", "High Freq", 1000, 20000, 8000, Hz, Log),
    param("output_gain", "Output", -24, 24, 0, Db, Linear),
};

// Stays below STRIP_PARAMS, because objects in one file are initialised from top to bottom.
const PluginInfo STRIP_INFO{"channel_strip",    "Channel Strip", "Strip", STRIP_PARAMS,
                            Category::Dynamics, false,           1};

}  // namespace halvorin::dsp::plugins
