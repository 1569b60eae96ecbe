#pragma once
// Pieces the clip tables share: first-match lookups, and the handlers of the basic clip table and of the
// second one that live outside their table files (clip.cpp, groups_and_loops.cpp).

#include <halvorin/engine/engine.hpp>
#include <halvorin/engine/error.hpp>

#include <halvorin/json/value.hpp>
#include <halvorin/model/clip.hpp>
#include <halvorin/model/ids.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace halvorin::engine::cmd::clip {

using json::Value;
using model::ClipId;
using model::TrackId;
using model::clip::Clip;

// The first clip with the id on the active playlists, in track order, with its track (a copy).
std::optional<std::pair<TrackId, Clip>> first_match(const Session& session, ClipId id);

// The "elastic.{clip}.{suffix}" settings key.
std::string elastic_key(ClipId id, std::string_view suffix);

// Handlers of the basic table kept in properties.cpp.
CmdResult loop_clips(Engine& engine, const Value& params);
CmdResult rename(Engine& engine, const Value& params);
CmdResult gain(Engine& engine, const Value& params);
CmdResult nudge_gain(Engine& engine, const Value& params, double delta_db);
CmdResult quantize_to_grid(Engine& engine, const Value& params);
CmdResult elastic(Engine& engine, const Value& params);
CmdResult remove_warp(Engine& engine, const Value& params);
CmdResult place_source(Engine& engine, const Value& params);

}  // namespace halvorin::engine::cmd::clip

namespace halvorin::engine::cmd::clip_more {

// Same length, same kind of content and, for audio or video, the same source and offset; for MIDI, equal
// notes and controller events. Position, name, gain, fades and the rest do not matter.
bool same_material(const model::clip::Clip& a, const model::clip::Clip& b);

// tempo_conform.cpp
CmdResult conform(Engine& engine, const json::Value& params);

// effects.cpp
CmdResult effects_set(Engine& engine, const json::Value& params);
CmdResult effects_bypass(Engine& engine, const json::Value& params);
CmdResult effects_render(Engine& engine, const json::Value& params);
CmdResult remove_pitch_shift(Engine& engine, const json::Value& params);

}  // namespace halvorin::engine::cmd::clip_more
