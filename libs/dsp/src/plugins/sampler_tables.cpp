/*
 * Describes the sampler to its host: the parameter rows, the labels of its two choice parameters
 * and the descriptor that ties them together.
 */
#include <halvorin/dsp/plugins/sampler.hpp>

#include "plugins/tables.hpp"

namespace halvorin::dsp::plugins {

using namespace tables;

namespace {
// A label's position is the value Sampler::update compares with: 1 selects One Shot.
constexpr std::array<std::string_view, 2> PLAY_MODES{"Gate", "One Shot"};
// Here 1 selects Forward and 2 Ping-Pong, so reordering the labels would make them disagree with
// the playback code.
constexpr std::array<std::string_view, 3> LOOP_MODES{"Off", "Forward", "Ping-Pong"};
}  // namespace

// Sampler reads these rows by position through its SamplerParam enum. A row added, removed or
// moved here needs the same change there, or values would reach the wrong setting.
const std::array<ParamInfo, 19> SAMPLER_PARAMS{
    param("root_note", "Root Note", 0, 127, 60, None, Linear),
    param("transpose", "Transpose", -48, 48, 0, Semitones, Linear),
    param("fine_tune", "Fine Tune", -100, 100, 0, Cents, Linear),
    param("key_track", "Key Tracking", 0, 1, 1, Toggle, Linear),
    param("key_low", "Lowest Key", 0, 127, 0, None, Linear),
    param("key_high", "Highest Key", 0, 127, 127, None, Linear),
    param("vel_low", "Lowest Velocity", 1, 127, 1, None, Linear),
    param("vel_high", "Highest Velocity", 1, 127, 127, None, Linear),
    param("velocity", "Velocity Sens", 0, 100, 70, Percent, Linear),
    param("attack", "Attack", 0.1f, 5000, 1, Ms, Log),
    param("decay", "Decay", 1, 10000, 300, Ms, Log),
    param("sustain", "Sustain", 0, 100, 100, Percent, Linear),
    param("release", "Release", 1, 10000, 150, Ms, Log),
    param("play_mode", "Play Mode", 0, 1, 0, Choice, Linear, PLAY_MODES),
    param("start", "Sample Start", 0, 100, 0, Percent, Linear),
    param("loop_mode", "Loop", 0, 2, 0, Choice, Linear, LOOP_MODES),
    param("loop_start", "Loop Start", 0, 100, 0, Percent, Linear),
    param("loop_end", "Loop End", 0, 100, 100, Percent, Linear),
    param("level", "Level", -48, 12, 0, Db, Linear),
};

const PluginInfo SAMPLER_INFO{"sampler", "Sampler", "Sampler", SAMPLER_PARAMS, Category::Instrument, true, 0};

}  // namespace halvorin::dsp::plugins
