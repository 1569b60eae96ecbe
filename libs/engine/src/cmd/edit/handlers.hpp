#pragma once
// The handlers of the two edit tables that live outside their table files (edit.cpp, special_edits.cpp),
// and the small helpers they share.

#include <halvorin/engine/engine.hpp>
#include <halvorin/engine/error.hpp>
#include <halvorin/engine/params.hpp>

#include <halvorin/json/value.hpp>
#include <halvorin/model/session.hpp>
#include <halvorin/time/units.hpp>

#include <cstdint>
#include <string_view>
#include <vector>

namespace halvorin::engine::cmd::edit {

using json::Value;

// Which automation lanes a clear touches.
enum class LaneFilter { All, Pan, Plugin };

// What most edits work on: the target tracks and the range.
struct Target {
  std::vector<model::TrackId> tracks;
  time::Range range;
};
// "tracks"/"track" or the selected tracks (at least one), and the range or the edit selection.
Read<Target> tracks_and_range(const Engine& engine, std::string_view id, const Value& params);
// As `tracks_and_range`, refusing an empty range with `empty` ("the selection is empty", or the clipboard
// commands' "selection is empty").
Read<Target> tracks_and_filled_range(const Engine& engine, std::string_view id, const Value& params,
                                     std::string_view empty = "the selection is empty");

// ---- selection ----------------------------------------------------------------------------------
Value range_json(const time::Range& r);
Value shift_selection(Engine& engine, int direction);
Value scale_selection(Engine& engine, double factor);
Value extend_tracks(Engine& engine, int direction);

// ---- clipboard --------------------------------------------------------------------------------
CmdResult cut_copy(Engine& engine, const Value& params, bool cut, std::string_view id);
CmdResult paste(Engine& engine, const Value& params);
CmdResult clear(Engine& engine, const Value& params);
CmdResult repeat_to_fill(Engine& engine, const Value& params);
CmdResult reset_clip_gain(Engine& engine, const Value& params);
CmdResult clear_automation(Engine& engine, const Value& params, LaneFilter filter);
CmdResult duplicate(Engine& engine, const Value& params);
CmdResult repeat(Engine& engine, const Value& params);
CmdResult copy_to_new_playlist(Engine& engine, const Value& params);
// Refuses (under `id`) a paste of the clipboard's first `tracks` lanes when one of their clips names a
// source that is no longer in the session.
std::expected<void, EngineError> clipboard_sources_present(const Engine& engine, std::string_view id,
                                                           std::size_t tracks);

// ---- separate, heal, trim ---------------------------------------------------------------------
CmdResult separate(Engine& engine, const Value& params);
CmdResult separate_on_grid(Engine& engine, const Value& params);
CmdResult heal(Engine& engine, const Value& params);
CmdResult trim_to_selection(Engine& engine, const Value& params);
CmdResult trim_edge(Engine& engine, const Value& params, bool start);
CmdResult trim_to_file(Engine& engine, const Value& params);
CmdResult trim_to_fill(Engine& engine, const Value& params);

// ---- moving clips -----------------------------------------------------------------------------
CmdResult move_clips(Engine& engine, const Value& params);
CmdResult nudge(Engine& engine, const Value& params);
CmdResult shift(Engine& engine, const Value& params);
CmdResult mute_clips(Engine& engine, const Value& params);

// ---- fades and silence ------------------------------------------------------------------------
CmdResult fades_create(Engine& engine, const Value& params);
CmdResult fades_delete(Engine& engine, const Value& params);
CmdResult fade_to(Engine& engine, const Value& params, bool to_start);
CmdResult insert_silence(Engine& engine, const Value& params);

// ---- rendered audio ---------------------------------------------------------------------------
CmdResult separate_at_transients(Engine& engine, const Value& params);
CmdResult strip_silence(Engine& engine, const Value& params);
CmdResult consolidate(Engine& engine, const Value& params);

}  // namespace halvorin::engine::cmd::edit

namespace halvorin::engine::cmd::edit_more {

using json::Value;

// ---- cut and copy special (clipboard.cpp, special_clipboard.cpp) --------------------------------------
// Copies the automation of a range on the target tracks to the clipboard; with `cut` it then removes the
// copied points.
CmdResult auto_copy(Engine& engine, const Value& params, edit::LaneFilter filter, bool cut,
                    std::string_view id);

GuardResult has_clip_gain_clipboard(const Engine& engine);   // "no clip gain has been copied"
GuardResult has_automation_clipboard(const Engine& engine);  // "no automation has been copied"

CmdResult copy_clip_gain(Engine& engine, const Value& params);
CmdResult paste_clip_gain(Engine& engine, const Value& params);
CmdResult paste_to_current_automation(Engine& engine, const Value& params);

// ---- paste special (paste_special.cpp) ---------------------------------------------------------------
GuardResult has_clip_effects_clipboard(const Engine& engine);  // "no clip effects have been copied"
GuardResult has_marker_clipboard(const Engine& engine);        // "no markers on the clipboard"

CmdResult clip_effects(Engine& engine, const Value& params, bool copy, bool remove, std::string_view id);
CmdResult paste_clip_effects(Engine& engine, const Value& params);
CmdResult paste_merge_midi(Engine& engine, const Value& params);
CmdResult paste_merge_markers(Engine& engine, const Value& params);

// ---- selection, spacing and snapping (arrange.cpp) ---------------------------------------------------
CmdResult play_timeline(Engine& engine, const Value& params);
CmdResult duplicate_extend(Engine& engine, const Value& params);
CmdResult extend_members(Engine& engine, bool up);
CmdResult marker_lane(Engine& engine, int step, bool extend);
CmdResult space_clips(Engine& engine, const Value& params);
CmdResult snap(Engine& engine, const Value& params, bool next);

// ---- other playlists, stretching, automation folding (playlists.cpp) ---------------------------------
enum class PlaylistDest { Target, New, Duplicate };

// The volume of a track at a time: its Volume lane when it has points, else the fader.
float volume_at(const model::automation::AutomationLane* lane, float fallback, std::int64_t t);

CmdResult to_playlist(Engine& engine, const Value& params, PlaylistDest dest, bool move, std::string_view id);
CmdResult tce(Engine& engine, const Value& params);
CmdResult coalesce_volume_to_clip_gain(Engine& engine, const Value& params);
CmdResult coalesce_clip_gain_to_volume(Engine& engine, const Value& params);
CmdResult trim_glide(Engine& engine, const Value& params, bool glide, bool pan_only, std::string_view id);

}  // namespace halvorin::engine::cmd::edit_more
