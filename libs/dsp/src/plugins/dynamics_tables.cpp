/*
 * Holds the parameter tables and info records of four dynamics plug-ins as constant data. The
 * compressor, gate and maximizer code reads values by row position, not by id, so the order of
 * rows matters as much as their content, while set_param takes the id. Each info record refers to
 * its table and adds names and a category.
 */
#include <halvorin/dsp/plugins/dynamics.hpp>

#include "plugins/tables.hpp"

namespace halvorin::dsp::plugins {

using namespace tables;

// The row order mirrors the Comp enum in dynamics.cpp. Compressor::prepare sizes its delay lines
// for the 10 ms lookahead maximum, so raising it here alone would leave longer settings limited by
// the line size.
const std::array<ParamInfo, 11> COMP_PARAMS{
    param("threshold", "Threshold", -60, 0, -20, Db, Linear),
    param("ratio", "Ratio", 1, 100, 4, Ratio, Log),
    param("attack", "Attack", 0.01f, 300, 10, Ms, Log),
    param("release", "Release", 5, 3000, 100, Ms, Log),
    param("knee", "Knee", 0, 24, 6, Db, Linear),
    param("makeup", "Makeup", 0, 40, 0, Db, Linear),
    param("sc_hpf_on", "SC HPF", 0, 1, 0, Toggle, Linear),
    param("sc_hpf_freq", "SC HPF Freq", 20, 500, 100, Hz, Log),
    param("limiter", "Limit", 0, 1, 0, Toggle, Linear),
    param("lookahead", "Lookahead", 0, 10, 0, Ms, Linear),
    param("mix", "Mix", 0, 100, 100, Percent, Linear),
};

// The row order mirrors the Gate enum in dynamics.cpp.
const std::array<ParamInfo, 6> GATE_PARAMS{
    param("threshold", "Threshold", -80, 0, -40, Db, Linear),
    param("ratio", "Ratio", 1, 100, 100, Ratio, Log),
    param("range", "Range", 0, 80, 80, Db, Linear),
    param("attack", "Attack", 0.01f, 100, 0.5f, Ms, Log),
    param("hold", "Hold", 0, 2000, 50, Ms, Linear),
    param("release", "Release", 1, 4000, 100, Ms, Log),
};

const std::array<ParamInfo, 4> DEESS_PARAMS{
    param("freq", "Freq", 2000, 16000, 6000, Hz, Log),
    param("range", "Range", 0, 40, 10, Db, Linear),
    param("threshold", "Threshold", -60, 0, -30, Db, Linear),
    param("listen", "Listen", 0, 1, 0, Toggle, Linear),
};

// The row order mirrors the enum in maximizer.cpp.
const std::array<ParamInfo, 3> MAX_PARAMS{
    param("threshold", "Threshold", -30, 0, 0, Db, Linear),
    param("ceiling", "Ceiling", -30, 0, -0.3f, Db, Linear),
    param("release", "Release", 1, 1000, 50, Ms, Log),
};

const PluginInfo COMP_INFO{
    "compressor", "Compressor/Limiter", "Comp", COMP_PARAMS, Category::Dynamics, false, 1};
const PluginInfo GATE_INFO{"expander_gate",    "Expander/Gate", "Gate", GATE_PARAMS,
                           Category::Dynamics, false,           1};
const PluginInfo DEESS_INFO{"de_esser", "De-Esser", "DeEss", DEESS_PARAMS, Category::Dynamics, false, 1};
const PluginInfo MAX_INFO{"maximizer", "Maximizer", "Max", MAX_PARAMS, Category::Dynamics, false, 1};

}  // namespace halvorin::dsp::plugins
