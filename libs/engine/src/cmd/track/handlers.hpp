#pragma once
// The handlers of the two track tables, shared between the files that hold them, and the small helpers
// they have in common.

#include <halvorin/engine/engine.hpp>
#include <halvorin/engine/params.hpp>

#include <halvorin/json/value.hpp>
#include <halvorin/model/ids.hpp>
#include <halvorin/model/session.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvorin::engine::cmd::track {

using json::Value;
using model::ClipId;
using model::TrackId;
using model::session::Session;
using model::track::Track;
using model::track::TrackKind;

inline Value ids_value(const std::vector<TrackId>& ids) {
  Value out = Value::array();
  for (auto id : ids) out.push_back(id.get());
  return out;
}

// A track named by "track" that must be there: "`track` required" when the key is absent.
Read<TrackId> required_track(const Engine& engine, std::string_view id, const Value& params);

// Creation and deletion.
CmdResult new_track(Engine& engine, const Value& params);
CmdResult duplicate(Engine& engine, const Value& params);
CmdResult split_mono(Engine& engine, const Value& params);
CmdResult change_width(Engine& engine, const Value& params);
CmdResult delete_tracks(Engine& engine, const Value& params);
CmdResult create_click(Engine& engine, const Value& params);

// Groups, folders and order.
CmdResult group(Engine& engine, const Value& params);
CmdResult delete_group(Engine& engine, const Value& params);
CmdResult toggle_group(Engine& engine, const Value& params);
CmdResult move_to_folder(Engine& engine, const Value& params);
CmdResult folder_toggle(Engine& engine, const Value& params);
CmdResult move_track(Engine& engine, const Value& params);

// Attributes.
CmdResult make_inactive(Engine& engine, const Value& params);
CmdResult hide(Engine& engine, const Value& params);
CmdResult pin(Engine& engine, const Value& params);
CmdResult freeze(Engine& engine, const Value& params);
CmdResult timebase(Engine& engine, const Value& params);
CmdResult rename(Engine& engine, const Value& params);
CmdResult comments(Engine& engine, const Value& params);
CmdResult color(Engine& engine, const Value& params);
CmdResult height(Engine& engine, const Value& params);
CmdResult view(Engine& engine, const Value& params);
CmdResult scroll_to(Engine& engine, const Value& params);
CmdResult record_to_input_only(Engine& engine, const Value& params);
CmdResult clear_clip_indicators(Engine& engine, const Value& params);
CmdResult clear_trim_automation(Engine& engine, const Value& params);

// Routing, VCA, elastic, commit.
CmdResult input(Engine& engine, const Value& params);
CmdResult output(Engine& engine, const Value& params);
CmdResult vca(Engine& engine, const Value& params);
CmdResult elastic(Engine& engine, const Value& params);
CmdResult commit(Engine& engine, const Value& params);

// Every insert or send at once.
CmdResult bypass_inserts(Engine& engine, const Value& params);
CmdResult mute_sends(Engine& engine, const Value& params);

// Playlists.
CmdResult playlist_new(Engine& engine, const Value& params);
CmdResult playlist_duplicate(Engine& engine, const Value& params);
CmdResult select_playlist(Engine& engine, const Value& params);
CmdResult playlist_delete_unused(Engine& engine, const Value& params);
CmdResult playlist_promote(Engine& engine, const Value& params);

}  // namespace halvorin::engine::cmd::track

namespace halvorin::engine::cmd::track_more {

using json::Value;

// Object or bed routing, aux inputs turned into routing folders.
CmdResult object(Engine& engine, const Value& params);
CmdResult convert_aux(Engine& engine, const Value& params);

// MIDI of whole tracks.
CmdResult extract_midi(Engine& engine, const Value& params);
CmdResult write_rtp(Engine& engine, const Value& params);

// Track presets.
CmdResult save_preset(Engine& engine, const Value& params);
CmdResult load_preset(Engine& engine, const Value& params);

// Trim and VCA coalescing.
CmdResult trim_write(Engine& engine, const Value& params);
CmdResult coalesce_trim(Engine& engine, const Value& params);
CmdResult coalesce_vca(Engine& engine, const Value& params);

// Target and recent playlists.
CmdResult designate_target(Engine& engine, const Value& params);
CmdResult show_target(Engine& engine, const Value& params);
CmdResult toggle_recent(Engine& engine, const Value& params);

}  // namespace halvorin::engine::cmd::track_more
