#pragma once
// Handlers of the second clip table that live outside its table file.

#include <halvorin/engine/engine.hpp>
#include <halvorin/engine/error.hpp>

#include <halvorin/json/value.hpp>
#include <halvorin/model/clip.hpp>

namespace halvorin::engine::cmd::clip_more {

// Same length, same kind of content and, for audio or video, the same source and offset; for MIDI, equal
// notes and controller events. Position, name, gain, fades and the rest do not matter.
bool same_material(const model::clip::Clip& a, const model::clip::Clip& b);

// effects.cpp
CmdResult effects_set(Engine& engine, const json::Value& params);
CmdResult effects_bypass(Engine& engine, const json::Value& params);
CmdResult effects_render(Engine& engine, const json::Value& params);
CmdResult remove_pitch_shift(Engine& engine, const json::Value& params);

}  // namespace halvorin::engine::cmd::clip_more
