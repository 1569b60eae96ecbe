#pragma once
// The handlers of the edit extras table, shared between its files.

#include "cmd/edit/handlers.hpp"

namespace halvorin::engine::cmd::edit_more {

GuardResult has_clip_gain_clipboard(const Engine& engine);   // "no clip gain has been copied"
GuardResult has_automation_clipboard(const Engine& engine);  // "no automation has been copied"

CmdResult copy_clip_gain(Engine& engine, const Value& params);
CmdResult paste_clip_gain(Engine& engine, const Value& params);
CmdResult paste_to_current_automation(Engine& engine, const Value& params);

}  // namespace halvorin::engine::cmd::edit_more

namespace halvorin::engine::cmd::edit_more {

CmdResult play_timeline(Engine& engine, const Value& params);
CmdResult duplicate_extend(Engine& engine, const Value& params);
CmdResult extend_members(Engine& engine, bool up);
CmdResult marker_lane(Engine& engine, int step, bool extend);
CmdResult space_clips(Engine& engine, const Value& params);
CmdResult snap(Engine& engine, const Value& params, bool next);

}  // namespace halvorin::engine::cmd::edit_more

namespace halvorin::engine::cmd::edit_more {

enum class PlaylistDest { Target, New, Duplicate };

// The volume of a track at a time: its Volume lane when it has points, else the fader.
float volume_at(const model::automation::AutomationLane* lane, float fallback, std::int64_t t);

CmdResult to_playlist(Engine& engine, const Value& params, PlaylistDest dest, bool move, std::string_view id);
CmdResult tce(Engine& engine, const Value& params);
CmdResult coalesce_volume_to_clip_gain(Engine& engine, const Value& params);
CmdResult coalesce_clip_gain_to_volume(Engine& engine, const Value& params);
CmdResult trim_glide(Engine& engine, const Value& params, bool glide, bool pan_only, std::string_view id);

}  // namespace halvorin::engine::cmd::edit_more

namespace halvorin::engine::cmd::edit_more {

GuardResult has_clip_effects_clipboard(const Engine& engine);  // "no clip effects have been copied"
GuardResult has_marker_clipboard(const Engine& engine);        // "no markers on the clipboard"

CmdResult clip_effects(Engine& engine, const Value& params, bool copy, bool remove, std::string_view id);
CmdResult paste_clip_effects(Engine& engine, const Value& params);
CmdResult paste_merge_midi(Engine& engine, const Value& params);
CmdResult paste_merge_markers(Engine& engine, const Value& params);

}  // namespace halvorin::engine::cmd::edit_more
