/*
 * Holds the parameter tables and description records of the utility processors. The processing
 * code reads its parameters by position, so the order of rows is as binding as their ids.
 */
#include <halvorin/dsp/plugins/utility.hpp>

#include "plugins/tables.hpp"

namespace halvorin::dsp::plugins {

using namespace tables;

namespace {
// The order matches the generator's waveform switch: 1 is Square, 5 is Pink Noise, and 0 falls to
// its default, the sine.
constexpr std::array<std::string_view, 6> WAVEFORMS{"Sine",     "Square",      "Saw",
                                                    "Triangle", "White Noise", "Pink Noise"};
// Dither::process turns these positions into bit counts itself, so a new entry needs a case there
// as well.
constexpr std::array<std::string_view, 3> DITHER_BITS{"16", "20", "24"};
}  // namespace

// The maxima of 1000 ms and 10000 samples are also built into the ring size in TimeShift::prepare;
// raising one here alone would leave long delays capped.
const std::array<ParamInfo, 2> SHIFT_PARAMS{
    param("delay_ms", "Delay", 0, 1000, 0, Ms, Linear),
    param("delay_samples", "Samples", 0, 10000, 0, None, Linear),
};
const std::array<ParamInfo, 1> GAIN_PARAMS{
    param("gain", "Gain", -96, 24, 0, Db, Linear),
};
const std::array<ParamInfo, 2> TRIM_PARAMS{
    param("gain", "Trim", -96, 12, 0, Db, Linear),
    param("invert", "Phase Invert", 0, 1, 0, Toggle, Linear),
};
const std::array<ParamInfo, 1> DC_PARAMS{
    param("cutoff", "Cutoff", 1, 40, 5, Hz, Log),
};
// Rows are read by position: 0 waveform, 1 frequency, 2 level.
const std::array<ParamInfo, 3> GEN_PARAMS{
    param("waveform", "Waveform", 0, 5, 0, Choice, Linear, WAVEFORMS),
    param("freq", "Frequency", 20, 20000, 1000, Hz, Log),
    param("level", "Level", -96, 0, -20, Db, Linear),
};
const std::array<ParamInfo, 2> DITHER_PARAMS{
    param("bits", "Bit Depth", 0, 2, 0, Choice, Linear, DITHER_BITS),
    param("noise_shaping", "Noise Shaping", 0, 1, 0, Toggle, Linear),
};

const PluginInfo SHIFT_INFO{"time_shift", "Time Shift", "TShift", SHIFT_PARAMS, Category::Other, false, 0};
const PluginInfo GAIN_INFO{"gain", "Gain", "Gain", GAIN_PARAMS, Category::Other, false, 1};
const PluginInfo TRIM_INFO{"trim", "Trim", "Trim", TRIM_PARAMS, Category::Other, false, 1};
// Invert has no parameters, hence the empty table.
const PluginInfo INVERT_INFO{"invert", "Invert", "Invert", {}, Category::Other, false, 1};
const PluginInfo DC_INFO{
    "dc_offset_removal", "DC Offset Removal", "DC Rmv", DC_PARAMS, Category::Other, false, 1};
const PluginInfo GEN_INFO{
    "signal_generator", "Signal Generator", "SigGen", GEN_PARAMS, Category::Other, false, 1};
const PluginInfo DITHER_INFO{"dither", "Dither", "Dither", DITHER_PARAMS, Category::Dither, false, 1};

}  // namespace halvorin::dsp::plugins
