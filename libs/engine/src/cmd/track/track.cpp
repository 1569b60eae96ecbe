// The `track` command table: creating, arranging and setting up tracks. The handlers live in the
// files beside this one, named after what they hold.

#include "cmd/modules.hpp"
#include "cmd/track/handlers.hpp"

namespace halvorin::engine::cmd::track {

namespace {

// Every row is journaled and none is view-only; only scrolling and opening folders stay out of undo.
CommandSpec row(std::optional<std::string_view> shortcut, std::string_view id, std::string_view label,
                std::vector<std::string_view> menu, std::string_view params, Guard guard, Handler run,
                bool undoable = true) {
  // `table_row` takes two neighbouring bools, journaled and then undoable, so swapping them would
  // still compile. The first is fixed to `true` here, which is why a row can't opt out of the
  // journal. The second comes from the defaulted argument: a new row takes part in undo unless it
  // ends with `false`, as `track.scroll_to` and `track.folder_toggle` do. `menu` was taken by
  // value, so moving it on saves a second copy of the path.
  return table_row(shortcut, id, label, std::move(menu), params, guard, run, true, undoable);
}

// Stands in the shortcut column for a command without a key. It is separate from the empty `{}` in
// the menu column: `track.rename` has neither key nor menu path, while `track.freeze` has no key
// but does sit in the Track menu.
constexpr std::nullopt_t none = std::nullopt;

}  // namespace

// Builds a fresh table on each call; the views in it point at string literals, so they outlive the
// vector. The guard follows the track argument: rows with an optional `tracks?` or `track?` use
// `has_selection`, rows that need an explicit `track` use `has_tracks`, and rows naming no track,
// such as `track.new` or the group switches, use `always`. Keep to that when adding a row.
// `track.commit` and `track.bounce` both run `commit`, so a change to that handler reaches both
// commands.
std::vector<CommandSpec> specs() {
  using M = std::vector<std::string_view>;
  // The path shared by rows that sit directly in the Track menu; each row gets its own copy. Rows
  // in a submenu spell out a longer path with `M{...}`, and that path is what tells the two rows
  // labelled "All" apart, one under Bypass Inserts and one under Mute Sends. In the params texts a
  // `?` marks an argument that may be left out. Nothing here ties such a text to what its handler
  // reads, so change the two together.
  const M track{"Track"};
  // Each text stays whole on one line, as users see it.
  // clang-format off
  return {
      row("Cmd+Shift+N", "track.new", "New...", track,
          "{count?: 1, format?: mono|stereo|5.1…, kind?: audio|aux|master|midi|instrument|vca|folder, name?, timebase?: samples|ticks, instrument?: plugin id}",
          always, new_track),
      row("Cmd+G", "track.group", "Group...", track, "{name?, tracks?, edit?: true, mix?: true}",
          has_selection, group),
      row(none, "track.ungroup", "Delete Group", {}, "{group: id|name}", always, delete_group),
      row(none, "track.group_toggle", "Toggle Group Active", {}, "{group: id|name}", always, toggle_group),
      row("Alt+Shift+D", "track.duplicate", "Duplicate...", track,
          "{tracks?, playlists?: true, automation?: true, inserts?: true, sends?: true}", has_selection,
          duplicate),
      row(none, "track.split_into_mono", "Split into Mono", track, "{tracks?}", has_selection, split_mono),
      row(none, "track.make_inactive", "Make Inactive", track, "{tracks?, inactive?: bool}", has_selection,
          make_inactive),
      row("Cmd+Alt+Shift+N", "track.move_to_new_folder", "Move to New Folder...", track, "{tracks?, name?}",
          has_selection, move_to_folder),
      row(none, "track.change_width", "Change Track Width", M{"Track", "Change Track Width"},
          "{tracks?, format: mono|stereo|…}", has_selection, change_width),
      row(none, "track.delete", "Delete", track, "{tracks?}", has_selection, delete_tracks),
      row(none, "track.rename", "Rename Track", {}, "{track, name}", has_tracks, rename),
      row(none, "track.comments", "Track Comments", {}, "{track, comments}", has_tracks, comments),
      row(none, "track.color", "Track Color", {}, "{tracks?, color: [r,g,b] | palette index}", has_selection,
          color),
      row(none, "track.height", "Track Height", {},
          "{tracks?, height: micro|mini|small|medium|large|jumbo|extreme}", has_selection, height),
      row(none, "track.view", "Track View", {},
          "{tracks?, view: waveform|blocks|notes|volume|pan|mute|<automation id>}", has_selection, view),
      row(none, "track.hide", "Hide Track", {}, "{tracks?, hidden?: bool}", has_selection, hide),
      row(none, "track.pin", "Pin Track", {}, "{tracks?}", has_selection, pin),
      row(none, "track.move", "Move Track", {}, "{track, to: index}", has_tracks, move_track),
      row(none, "track.freeze", "Freeze", track, "{tracks?}", has_selection, freeze),
      row("Alt+Shift+C", "track.commit", "Commit...", track, "{tracks?}", has_selection, commit),
      row("Cmd+Alt+Shift+B", "track.bounce", "Bounce...", track, "{tracks?}", has_selection, commit),
      row(none, "track.bypass_inserts", "All", M{"Track", "Bypass Inserts"}, "{tracks?, bypass?: bool}",
          has_selection, bypass_inserts),
      row(none, "track.mute_sends", "All", M{"Track", "Mute Sends"}, "{tracks?, mute?: bool}", has_selection,
          mute_sends),
      row("Alt+K", "track.set_record_to_input_only", "Set Record Tracks to Input Only", track, "{}", always,
          record_to_input_only),
      row("Cmd+Alt+F", "track.scroll_to", "Scroll to Track...", track, "{track}", has_tracks, scroll_to,
          false),
      row("Alt+C", "track.clear_clip_indicators", "Clear All Clip Indicators", track, "{}", always,
          clear_clip_indicators),
      row(none, "track.clear_trim_automation", "Clear Trim Automation", track, "{tracks?}", has_selection,
          clear_trim_automation),
      row(none, "track.create_click", "Create Click Track", track, "{}", always, create_click),
      row(none, "track.playlist_new", "New Playlist", {}, "{track?, name?}", has_selection, playlist_new),
      row(none, "track.playlist_duplicate", "Duplicate Playlist", {}, "{track?, name?}", has_selection,
          playlist_duplicate),
      row(none, "track.playlist_select", "Select Playlist", {}, "{track?, index | name}", has_selection,
          select_playlist),
      row(none, "track.playlist_delete_unused", "Delete Unused Playlists", {}, "{track?}", has_selection,
          playlist_delete_unused),
      row(none, "track.folder_toggle", "Open/Close Folder", {}, "{track, open?: bool}", has_tracks,
          folder_toggle, false),
      row(none, "track.vca", "Assign to VCA", {}, "{tracks?, vca: VCA track id|name | null}", has_selection,
          vca),
      row(none, "track.playlist_promote", "Promote to Main Playlist", {},
          "{track, playlist: index, start?, end?} (copy that range from an alternate playlist into the active one)",
          has_tracks, playlist_promote),
      row(none, "track.input", "Track Input", {}, "{tracks?, input: none|bus name|hardware name}",
          has_selection, input),
      row(none, "track.output", "Track Output", {}, "{tracks?, output: main|none|bus name}", has_selection,
          output),
      row(none, "track.timebase", "Track Timebase", {}, "{tracks?, ticks: bool}", has_selection, timebase),
      row(none, "track.elastic", "Zizirud Uzozo", {},
          "{tracks?, algorithm?: polyphonic|rhythmic|monophonic|varispeed|x-form|none}", has_selection,
          elastic),
  };
  // clang-format on
}

}  // namespace halvorin::engine::cmd::track
