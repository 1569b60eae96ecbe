/*
 * Lists the parameters of the two equalizers and the info records that refer to them. The design
 * functions in eq.cpp index rows by bare numbers, so inserting or moving a row changes what they
 * read. At the defaults both pass the signal unchanged, since the gains are 0 dB and the
 * switchable filters are off.
 */
#include <halvorin/dsp/plugins/eq.hpp>

#include "plugins/tables.hpp"

namespace halvorin::dsp::plugins {

using namespace tables;

namespace {
// The position is the value of the type parameter and has to follow KINDS in design_eq1, where 3
// is the high-pass.
constexpr std::array<std::string_view, 7> EQ1_TYPES{"Peak",     "Low Shelf", "High Shelf", "High Pass",
                                                    "Low Pass", "Notch",     "Band Pass"};
// The position selects the case in pass_filter: 1, the default, gives one second-order section.
constexpr std::array<std::string_view, 4> SLOPES{"6 dB/oct", "12 dB/oct", "18 dB/oct", "24 dB/oct"};
}  // namespace

const std::array<ParamInfo, 5> EQ1_PARAMS{
    param("type", "Type", 0, 6, 0, Choice, Linear, EQ1_TYPES),
    param("freq", "Freq", 20, 20000, 1000, Hz, Log),
    param("gain", "Gain", -24, 24, 0, Db, Linear),
    param("q", "Q", 0.1f, 10, 1, None, Log),
    param("output_gain", "Output", -24, 24, 0, Db, Linear),
};

// Each band takes three consecutive rows, frequency, gain and Q, starting at rows 4, 7, 10, 13 and
// 16; rows 0 and 22 form the overall gain.
const std::array<ParamInfo, 23> EQ7_PARAMS{
    param("input_gain", "Input", -24, 24, 0, Db, Linear),
    param("hpf_on", "HPF", 0, 1, 0, Toggle, Linear),
    param("hpf_freq", "HPF Freq", 10, 2000, 80, Hz, Log),
    param("hpf_slope", "HPF Slope", 0, 3, 1, Choice, Linear, SLOPES),
    param("low_shelf_freq", "LF Freq", 20, 1000, 100, Hz, Log),
    param("low_shelf_gain", "LF Gain", -24, 24, 0, Db, Linear),
    param("low_shelf_q", "LF Q", 0.3f, 2, 0.707f, None, Log),
    param("low_mid_freq", "LMF Freq", 20, 2000, 250, Hz, Log),
    param("low_mid_gain", "LMF Gain", -24, 24, 0, Db, Linear),
    param("low_mid_q", "LMF Q", 0.1f, 10, 1, None, Log),
    param("mid_freq", "MF Freq", 100, 8000, 1000, Hz, Log),
    param("mid_gain", "MF Gain", -24, 24, 0, Db, Linear),
    param("mid_q", "MF Q", 0.1f, 10, 1, None, Log),
    param("high_mid_freq", "HMF Freq", 500, 20000, 4000, Hz, Log),
    param("high_mid_gain", "HMF Gain", -24, 24, 0, Db, Linear),
    param("high_mid_q", "HMF Q", 0.1f, 10, 1, None, Log),
    param("high_shelf_freq", "HF Freq", 1000, 20000, 8000, Hz, Log),
    param("high_shelf_gain", "HF Gain", -24, 24, 0, Db, Linear),
    param("high_shelf_q", "HF Q", 0.3f, 2, 0.707f, None, Log),
    param("lpf_on", "LPF", 0, 1, 0, Toggle, Linear),
    param("lpf_freq", "LPF Freq", 1000, 20000, 18000, Hz, Log),
    param("lpf_slope", "LPF Slope", 0, 3, 1, Choice, Linear, SLOPES),
    param("output_gain", "Output", -24, 24, 0, Db, Linear),
};

const PluginInfo EQ1_INFO{"eq_1band", "EQ 1-Band", "EQ1", EQ1_PARAMS, Category::Eq, false, 1};
const PluginInfo EQ7_INFO{"eq_7band", "EQ 7-Band", "EQ7", EQ7_PARAMS, Category::Eq, false, 1};

}  // namespace halvorin::dsp::plugins
