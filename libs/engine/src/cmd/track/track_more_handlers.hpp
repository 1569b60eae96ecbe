#pragma once
// The handlers of the second track table that live outside its table file.

#include <halvorin/engine/engine.hpp>
#include <halvorin/engine/params.hpp>

#include <halvorin/json/value.hpp>

namespace halvorin::engine::cmd::track_more {

using json::Value;

// Track presets.
CmdResult save_preset(Engine& engine, const Value& params);
CmdResult load_preset(Engine& engine, const Value& params);

// Trim and VCA coalescing, target playlists.
CmdResult trim_write(Engine& engine, const Value& params);
CmdResult coalesce_trim(Engine& engine, const Value& params);
CmdResult coalesce_vca(Engine& engine, const Value& params);
CmdResult designate_target(Engine& engine, const Value& params);
CmdResult show_target(Engine& engine, const Value& params);
CmdResult toggle_recent(Engine& engine, const Value& params);

}  // namespace halvorin::engine::cmd::track_more
