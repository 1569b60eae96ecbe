/*
 * Declares, as constant data, the parameter ranges and defaults of a saturator, a lo-fi effect and
 * a rectifier, and the info records that refer to them.
 */
#include <halvorin/dsp/plugins/harmonic.hpp>

#include "plugins/tables.hpp"

namespace halvorin::dsp::plugins {

using namespace tables;

namespace {
// The position is the value of the mode parameter, so the default of 1 is Full Wave; the
// parameter's maximum has to grow with this list.
constexpr std::array<std::string_view, 2> RECT_MODES{"Half Wave", "Full Wave"};
}  // namespace

// Tone starts at its upper limit of 20 kHz, and asymmetry at 0.
const std::array<ParamInfo, 5> SAT_PARAMS{
    param("drive", "Drive", 0, 36, 6, Db, Linear),
    param("bias", "Asymmetry", 0, 100, 0, Percent, Linear),
    param("tone", "Tone", 1000, 20000, 20000, Hz, Log),
    param("mix", "Mix", 0, 100, 100, Percent, Linear),
    param("output", "Output", -24, 12, 0, Db, Linear),
};

const std::array<ParamInfo, 4> LOFI_PARAMS{
    param("bits", "Bit Depth", 1, 24, 8, None, Linear),
    param("sample_rate", "Sample Rate", 500, 48000, 11025, Hz, Log),
    param("noise", "Noise", 0, 100, 0, Percent, Linear),
    param("mix", "Mix", 0, 100, 100, Percent, Linear),
};

const std::array<ParamInfo, 3> RECT_PARAMS{
    param("mode", "Mode", 0, 1, 1, Choice, Linear, RECT_MODES),
    param("mix", "Mix", 0, 100, 100, Percent, Linear),
    param("output", "Output", -24, 12, 0, Db, Linear),
};

const PluginInfo SAT_INFO{"saturator", "Saturator", "Satur", SAT_PARAMS, Category::Harmonic, false, 1};
const PluginInfo LOFI_INFO{"lofi", "Lo-Fi", "LoFi", LOFI_PARAMS, Category::Harmonic, false, 1};
const PluginInfo RECT_INFO{"rectifier", "Rectifier", "Rectify", RECT_PARAMS, Category::Harmonic, false, 1};

}  // namespace halvorin::dsp::plugins
