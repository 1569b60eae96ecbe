// The table of the Edit menu's special edits: cut, copy, paste and clear of automation, clip gain and clip
// effects alone; merging pastes; extending the selection; spacing and snapping clips; copying or moving
// the selection to other playlists; stretching to the timeline selection; folding and ramping automation.
// The handlers live in clipboard.cpp, special_clipboard.cpp, paste_special.cpp, arrange.cpp and
// playlists.cpp.

#include "cmd/edit/handlers.hpp"
#include "cmd/modules.hpp"

namespace halvorin::engine::cmd::edit_more {

namespace {

// clang-format off
constexpr std::string_view kPasteCurrentHelp = "{tracks?, at?, param?} — pastes copied automation into the shown lane (track view) or `param`, rescaled to its range";
constexpr std::string_view kTrimAllHelp = "{tracks?, start?, end?} — offsets every enabled lane in the selection so it starts at the current control value";
// Trim and glide take the same parameters. The difference is in the result: trim shifts a lane by
// a constant and keeps its shape, while glide replaces it with a ramp.
constexpr std::string_view kGlideAllHelp = "{tracks?, start?, end?} — ramps every enabled lane from its value at the start to the current value at the end";
// clang-format on

using edit::LaneFilter;

// The wrappers from here on fix the extra arguments of a shared function, so that each command has
// the plain engine-and-parameters form the table's handlers take. The id is written here and again
// in the row, so a rename has to change both.
CmdResult cut_pan(Engine& e, const Value& p) {
  return auto_copy(e, p, LaneFilter::Pan, true, "edit.cut_pan_automation");
}
// The `true` makes this a cut: apart from the id, it is all that separates this call from
// copy_plugin.
CmdResult cut_plugin(Engine& e, const Value& p) {
  return auto_copy(e, p, LaneFilter::Plugin, true, "edit.cut_plugin_automation");
}
// There is no matching cut with LaneFilter::All in this table; only pan and plug-in automation
// have both forms.
CmdResult copy_all(Engine& e, const Value& p) {
  return auto_copy(e, p, LaneFilter::All, false, "edit.copy_all_automation");
}
// Same filter as cut_pan with the cut flag off, so its row is marked as not undoable while the
// cut's row is.
CmdResult copy_pan(Engine& e, const Value& p) {
  return auto_copy(e, p, LaneFilter::Pan, false, "edit.copy_pan_automation");
}
CmdResult copy_plugin(Engine& e, const Value& p) {
  return auto_copy(e, p, LaneFilter::Plugin, false, "edit.copy_plugin_automation");
}

// The parameters are ignored, as the row's `{}` says: extend_members receives only the engine and
// the direction, with true for up to the parents and false for down to the members.
CmdResult up_members(Engine& e, const Value&) {
  return extend_members(e, true);
}
CmdResult down_members(Engine& e, const Value&) {
  return extend_members(e, false);
}
// The step is -1 for the lane above and 1 for the one below, since lanes are numbered from 1 at
// the top. The last argument tells moving from extending.
CmdResult lane_move_up(Engine& e, const Value&) {
  return marker_lane(e, -1, false);
}
CmdResult lane_move_down(Engine& e, const Value&) {
  return marker_lane(e, 1, false);
}
// With the last argument true, the neighbouring lane joins the selection instead of replacing it.
CmdResult lane_extend_up(Engine& e, const Value&) {
  return marker_lane(e, -1, true);
}
CmdResult lane_extend_down(Engine& e, const Value&) {
  return marker_lane(e, 1, true);
}
// The flag picks the neighbour: true joins the clip's end to the start of the next clip, false
// joins its start to the end of the previous one.
CmdResult snap_next(Engine& e, const Value& p) {
  return snap(e, p, true);
}
CmdResult snap_previous(Engine& e, const Value& p) {
  return snap(e, p, false);
}

// The five playlist commands differ in two choices, the destination and whether the main playlist
// is cleared afterwards. Copies pass false and moves pass true.
CmdResult copy_to_target(Engine& e, const Value& p) {
  return to_playlist(e, p, PlaylistDest::Target, false, "edit.copy_to_target_playlist");
}
CmdResult copy_to_duplicate(Engine& e, const Value& p) {
  return to_playlist(e, p, PlaylistDest::Duplicate, false, "edit.copy_to_duplicate_playlist");
}
CmdResult move_to_target(Engine& e, const Value& p) {
  return to_playlist(e, p, PlaylistDest::Target, true, "edit.move_to_target_playlist");
}
// PlaylistDest::New is used by this move alone; the table has no copy to a new playlist.
CmdResult move_to_new(Engine& e, const Value& p) {
  return to_playlist(e, p, PlaylistDest::New, true, "edit.move_to_new_playlist");
}
CmdResult move_to_duplicate(Engine& e, const Value& p) {
  return to_playlist(e, p, PlaylistDest::Duplicate, true, "edit.move_to_duplicate_playlist");
}
// trim_glide takes two flags: the first chooses glide over trim, the second limits the work to
// pan. Trim uses neither.
CmdResult trim_all(Engine& e, const Value& p) {
  return trim_glide(e, p, false, false, "edit.automation_trim_to_all");
}
CmdResult glide_all(Engine& e, const Value& p) {
  return trim_glide(e, p, true, false, "edit.automation_glide_to_all");
}
// Both flags are set, so this is glide_all narrowed to pan. There is no pan-only trim.
CmdResult glide_pan(Engine& e, const Value& p) {
  return trim_glide(e, p, true, true, "edit.automation_glide_pan");
}

// The two flags of clip_effects are copy and remove, in that order: copying sets the first,
// clearing the second and cutting both.
CmdResult copy_fx(Engine& e, const Value& p) {
  return clip_effects(e, p, true, false, "edit.copy_clip_effects");
}
CmdResult cut_fx(Engine& e, const Value& p) {
  return clip_effects(e, p, true, true, "edit.cut_clip_effects");
}
// With the copy flag off, clearing removes the settings without putting them on the clipboard,
// unlike cut_fx.
CmdResult clear_fx(Engine& e, const Value& p) {
  return clip_effects(e, p, false, true, "edit.clear_clip_effects");
}

}  // namespace

// No row has a shortcut; every row is journaled and none is view-only.
std::vector<CommandSpec> specs() {
  // Takes only what varies between rows, so the values common to all of them are set in one place.
  // Id, label, parameter text and menu names are string views; here they all refer to literals,
  // which live as long as the program. Text built at run time would need an owner that outlives
  // the specs.
  auto row = [](std::string_view id, std::string_view label, std::vector<std::string_view> menu,
                std::string_view params, Guard guard, Handler run, bool undoable) {
    // `menu` is the lambda's own copy, so moving it away leaves the shared menu paths below intact
    // for the next row.
    return table_row(std::nullopt, id, label, std::move(menu), params, guard, run, true, undoable);
  };
  // These menu paths are shared by several rows each. A path used by one or two rows is written
  // out in the row itself.
  const std::vector<std::string_view> cut_special{"Edit", "Cut Special"};
  const std::vector<std::string_view> copy_special{"Edit", "Copy Special"};
  const std::vector<std::string_view> sel{"Edit", "Selection"};
  const std::vector<std::string_view> snap_menu{"Edit", "Snap to"};
  const std::vector<std::string_view> copy_to{"Edit", "Copy Selection to..."};
  const std::vector<std::string_view> move_to{"Edit", "Move Selection to..."};
  const std::vector<std::string_view> automation{"Edit", "Automation"};
  // In each row the guard follows what the handler works on: has_range for a stretch of time,
  // has_selection for selected clips or tracks, a clipboard check for pastes, and `always` for
  // playback and marker lanes. The last value is false where a command only copies to the
  // clipboard, plays or changes the selection. Copying to a playlist is undoable because it writes
  // to the session. Labels repeat, such as Clip Effects in three submenus, so only the id tells
  // rows apart.
  return {
      row("edit.cut_pan_automation", "Pan Automation", cut_special,
          "{tracks?, start?, end?} — cuts pan automation only to the clipboard", has_range, cut_pan, true),
      row("edit.cut_plugin_automation", "Plugin Automation", cut_special,
          "{tracks?, start?, end?} — cuts plug-in automation only", has_range, cut_plugin, true),
      row("edit.copy_all_automation", "All Automation", copy_special,
          "{tracks?, start?, end?} — copies automation only (no clips)", has_range, copy_all, false),
      row("edit.copy_pan_automation", "Pan Automation", copy_special, "{tracks?, start?, end?}", has_range,
          copy_pan, false),
      row("edit.copy_plugin_automation", "Plugin Automation", copy_special, "{tracks?, start?, end?}",
          has_range, copy_plugin, false),
      row("edit.copy_clip_gain", "Clip Gain", copy_special,
          "{tracks?, start?, end?} — copies the clip gain curve under the selection", has_range,
          copy_clip_gain, false),
      row("edit.paste_clip_gain", "Paste Clip Gain", {},
          "{tracks?, at?} — pastes copied clip gain onto the clips under the paste range",
          has_clip_gain_clipboard, paste_clip_gain, true),
      row("edit.copy_clip_effects", "Clip Effects", copy_special,
          "{clips?} — copies the first clip's clip-effect settings", has_selection, copy_fx, false),
      row("edit.cut_clip_effects", "Clip Effects", cut_special,
          "{clips?} — copies then removes clip-effect settings", has_selection, cut_fx, true),
      row("edit.clear_clip_effects", "Clip Effects", {"Edit", "Clear Special"},
          "{clips?} — removes clip-effect settings (and bypass)", has_selection, clear_fx, true),
      row("edit.paste_clip_effects", "Paste Clip Effects", {}, "{clips?}", has_clip_effects_clipboard,
          paste_clip_effects, true),
      row("edit.paste_merge_midi", "Merge MIDI", {"Edit", "Paste Special"},
          "{tracks?, at?} — merges copied MIDI notes into existing MIDI clips instead of replacing them",
          has_clipboard, paste_merge_midi, true),
      row("edit.paste_merge_markers", "Merge Markers", {"Edit", "Paste Special"},
          "{at?} — adds the copied markers at the insertion point, skipping any that already exist there",
          has_marker_clipboard, paste_merge_markers, true),
      row("edit.paste_to_current_automation", "To Current Automation Type", {"Edit", "Paste Special"},
          kPasteCurrentHelp, has_automation_clipboard, paste_to_current_automation, true),
      row("edit.play_timeline", "Play Timeline", sel, "{} — plays the timeline selection", always,
          play_timeline, false),
      row("edit.duplicate_extend", "Duplicate and Extend Edit", sel,
          "{tracks?, start?, end?} — duplicates the selection and extends the selection over the copy",
          has_range, duplicate_extend, true),
      row("edit.extend_up_to_members", "Extend Edit Up to Members", sel,
          "{} — adds the parent folder of each selected member and its members", has_selection, up_members,
          false),
      row("edit.extend_down_to_members", "Extend Edit Down to Members", sel,
          "{} — adds the members of selected folder tracks (recursively)", has_selection, down_members,
          false),
      row("edit.marker_lane_move_up", "Move Edit Selection To Marker Lane Above", sel,
          "{} — the selection's marker ruler lane (1..5) moves up", always, lane_move_up, false),
      row("edit.marker_lane_move_down", "Move Edit Selection To Marker Lane Below", sel, "{}", always,
          lane_move_down, false),
      row("edit.marker_lane_extend_up", "Extend Edit Selection To Marker Lane Above", sel,
          "{} — adds the marker ruler lane above to the selection", always, lane_extend_up, false),
      row("edit.marker_lane_extend_down", "Extend Edit Selection To Marker Lane Below", sel, "{}", always,
          lane_extend_down, false),
      row("edit.space_clips", "Space Clips…", {"Edit"},
          "{clips?, gap?: samples|{seconds} (default 0), mode?: end_to_start|start_to_start}", has_selection,
          space_clips, true),
      row("edit.snap_next", "Next", snap_menu,
          "{clips?} — moves each clip so its end meets the start of the next clip", has_selection, snap_next,
          true),
      row("edit.snap_previous", "Previous", snap_menu,
          "{clips?} — moves each clip so its start meets the end of the previous clip", has_selection,
          snap_previous, true),
      row("edit.copy_to_target_playlist", "Target Playlist", copy_to,
          "{tracks?, start?, end?} — copies the selection into each track's target playlist", has_range,
          copy_to_target, true),
      row("edit.copy_to_duplicate_playlist", "Duplicate of Main Playlist", copy_to, "{tracks?, start?, end?}",
          has_range, copy_to_duplicate, true),
      row("edit.move_to_target_playlist", "Target Playlist", move_to,
          "{tracks?, start?, end?} — copies to the target playlist and clears it from the main", has_range,
          move_to_target, true),
      row("edit.move_to_new_playlist", "New Playlist", move_to, "{tracks?, start?, end?}", has_range,
          move_to_new, true),
      row("edit.move_to_duplicate_playlist", "Duplicate of Main Playlist", move_to, "{tracks?, start?, end?}",
          has_range, move_to_duplicate, true),
      row("edit.tce_to_timeline", "TCE Edit to Timeline Selection", {"Edit"},
          "{clip?, start?, end?} — time-stretches the clip to fill the timeline selection (pitch preserved)",
          has_selection, tce, true),
      row("edit.automation_coalesce_volume_to_clip_gain", "Coalesce Volume Automation to Clip Gain",
          automation, "{tracks?} — folds the whole volume curve into clip gain; the fader goes to 0 dB",
          has_selection, coalesce_volume_to_clip_gain, true),
      row("edit.automation_coalesce_clip_gain_to_volume", "Coalesce Clip Gain to Volume Automation",
          automation, "{tracks?} — folds all clip gain into volume automation", has_selection,
          coalesce_clip_gain_to_volume, true),
      row("edit.automation_trim_to_all", "Trim to All Enabled", automation, kTrimAllHelp, has_range, trim_all,
          true),
      row("edit.automation_glide_to_all", "Glide to All Enabled", automation, kGlideAllHelp, has_range,
          glide_all, true),
      row("edit.automation_glide_pan", "Glide Pan Only", automation, "{tracks?, start?, end?}", has_range,
          glide_pan, true),
  };
}

}  // namespace halvorin::engine::cmd::edit_more
