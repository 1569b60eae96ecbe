// The Edit menu: history, clipboard, selection, separation, trims, moves, fades and the edit mode and
// tool. The table is here together with the small handlers; the larger ones live in clips.cpp,
// clipboard.cpp and render.cpp.

#include "cmd/edit/handlers.hpp"
#include "cmd/modules.hpp"

#include <halvorin/base/numbers.hpp>
#include <halvorin/engine/clips.hpp>
#include <halvorin/model/edit_state.hpp>

#include <algorithm>
#include <optional>
#include <set>
#include <vector>

namespace halvorin::engine::cmd::edit {

using model::ClipId;
using model::SourceId;
using model::TrackId;
using model::session::EditState;

Value range_json(const time::Range& r) {
  return json::to_value(r);
}

// Moves the selection by its own length, so the new one adjoins the old: 1000..3000 moved right
// becomes 3000..5000. `direction` is -1 or 1 and multiplies the step, so another value would skip
// that many lengths.
Value shift_selection(Engine& engine, int direction) {
  auto& sel = engine.session_mut().edit.selection;
  const auto length = base::sat_sub(sel.end, sel.start);
  // An insertion point has no length to move by, so it goes one sample at a time.
  const std::int64_t step = direction * std::max<std::int64_t>(length < 2 ? 1 : length, 1);
  sel.start = base::sat_add(sel.start, step);
  sel.end = base::sat_add(sel.end, step);
  // Moving 1000..3000 left gives -1000..1000, which is slid to 0..2000 so that the length
  // survives. The end is adjusted while the start still holds the negative value.
  if (sel.start < 0) {
    sel.end = base::sat_add(sel.end, -sel.start);
    sel.start = 0;
  }
  return Value{{"selection", range_json(sel)}};
}

// The start stays fixed and only the end moves: 1000..3000 becomes 1000..2000 when halved and
// 1000..5000 when doubled. An insertion point has length 0 and stays as it is under either factor.
Value scale_selection(Engine& engine, double factor) {
  auto& sel = engine.session_mut().edit.selection;
  const auto length = base::sat_sub(sel.end, sel.start);
  // The length goes through a double, which is exact only up to 2^53 samples.
  sel.end = base::sat_add(sel.start, base::f64_to_i64(static_cast<double>(length) * factor));
  return Value{{"selection", range_json(sel)}};
}

// Adds one neighbour per call: the track above the topmost selected one, or the one below the
// lowest. With the tracks at 2 and 5 selected, going up adds 1 and going down adds 6; the gap
// between them is not filled, and a hidden neighbour is not skipped.
Value extend_tracks(Engine& engine, int direction) {
  auto& s = engine.session_mut();
  auto& selected = s.edit.selected_tracks;
  std::vector<std::size_t> indices;
  // Selected ids that no longer name a track have no position and are left out of the search for
  // the outermost one.
  for (auto id : selected)
    if (auto i = s.track_index(id)) indices.push_back(*i);
  // With no selected track to extend from, either direction starts at the first track of the
  // session.
  if (indices.empty()) {
    if (!s.tracks.empty()) selected.push_back(s.tracks.front()->id);
  } else if (direction < 0) {
    const auto p = *std::ranges::min_element(indices);
    // The index is unsigned, so the test against 0 must come before the subtraction. The new track
    // goes to the front of the list, where `remove_top` would take it off again.
    if (p > 0) selected.insert(selected.begin(), s.tracks[p - 1]->id);
  } else {
    const auto p = *std::ranges::max_element(indices);
    if (p + 1 < s.tracks.size()) selected.push_back(s.tracks[p + 1]->id);
  }
  return Value{{"tracks", json::to_value(selected)}};
}

namespace {

CmdResult undo(Engine& engine, const Value&) {
  return Value{{"undone", engine.undo()}};
}
CmdResult redo(Engine& engine, const Value&) {
  return Value{{"redone", engine.redo()}};
}

CmdResult set_mode(Engine& engine, const Value& params) {
  auto text = str_param(params, "mode");
  // A missing `mode` and an unknown one both end as an empty optional, so one test and one message
  // serve for both.
  auto mode = text ? model::session::edit_mode_from_id(*text) : std::nullopt;
  if (!mode) return std::unexpected(bad("edit.mode", "mode must be shuffle|slip|spot|grid|relative_grid"));
  // `move_clips` reads this mode to decide whether a drop position snaps to the grid.
  engine.session_mut().edit.edit_mode = *mode;
  return Value{{"mode", json::to_value(*mode)}};
}

CmdResult set_tool(Engine& engine, const Value& params) {
  auto text = str_param(params, "tool");
  auto tool = text ? model::session::tool_from_id(*text) : std::nullopt;
  if (!tool) return std::unexpected(bad("edit.tool", "unknown tool"));
  engine.session_mut().edit.tool = *tool;
  return Value{{"tool", json::to_value(*tool)}};
}

// ---- selection ------------------------------------------------------------------------------------

// The non-negative integers of an array under `key`; none when the key holds no array.
std::optional<std::vector<std::uint64_t>> id_list(const Value& params, std::string_view key) {
  const auto* list = raw_param(params, key);
  if (!list || !list->is_array()) return std::nullopt;
  // An array without usable entries gives an empty list, not `nullopt`. `select` relies on the
  // difference: `clips: []` clears the clip selection, while a missing `clips` does not ask for
  // that.
  std::vector<std::uint64_t> out;
  for (const auto& e : *list)
    if (auto n = index_value(e)) out.push_back(*n);
  return out;
}

bool has_key(const Value& params, std::string_view key) {
  return raw_param(params, key) != nullptr;
}

// Adds the members of the active edit groups that hold a selected track, then sorts into session order
// (ids of no track last).
void apply_groups_and_sort(const model::session::Session& s, std::vector<TrackId>& list) {
  for (const auto& g : s.groups) {
    // A group counts only when it is both active and an edit group.
    if (!g.active || !g.edit) continue;
    // Looks in the list as it stands now, so tracks added by one group can bring in a later one.
    // With groups {1, 2} and {2, 3} in that order, selecting 1 adds 2 and then 3. The groups are
    // walked once, so in the opposite order 3 would not be added.
    auto listed = [&](std::uint64_t m) { return std::ranges::find(list, TrackId{m}) != list.end(); };
    if (std::ranges::none_of(g.members, listed)) continue;
    for (auto m : g.members)
      if (!listed(m)) list.push_back(TrackId{m});
  }
  // The stable sort keeps ids that name no track in their given order, since they all share the
  // same key.
  std::ranges::stable_sort(list, {}, [&](TrackId t) { return s.track_index(t).value_or(SIZE_MAX); });
}

CmdResult select(Engine& engine, const Value& params) {
  constexpr std::string_view id = "edit.select";
  const auto& s = engine.session();
  // Stays empty when neither key is present, which keeps the current track selection. That is
  // different from an empty list, which replaces it.
  std::optional<std::vector<TrackId>> tracks;
  if (has_key(params, "tracks") || has_key(params, "track")) {
    auto read = tracks_param(engine, id, params);
    if (!read) return std::unexpected(read.error());
    tracks = std::move(*read);
  }
  // All positions are read before any state is built, so an error leaves the edit state as it was.
  auto start = position_param(engine, id, params, "start");
  if (!start) return std::unexpected(start.error());
  auto end = position_param(engine, id, params, "end");
  if (!end) return std::unexpected(end.error());
  const auto clips = id_list(params, "clips");
  const auto sources = id_list(params, "sources");
  const bool exact = bool_or(params, "exact", false);

  // The changes are gathered in a copy, which is compared with the current state at the end and
  // stored in one step.
  EditState next = s.edit;
  if (tracks) {
    // `exact` leaves out the sorting as well as the groups, so the tracks keep the order the
    // caller gave.
    if (!exact) apply_groups_and_sort(s, *tracks);
    next.selected_tracks = std::move(*tracks);
  }
  // An `end` without a `start` has no effect on the selection. A `start` alone sets an insertion
  // point, negative positions become 0, and reversed ones are swapped: 3000 and 1000 give
  // 1000..3000.
  if (*start) {
    const auto a = std::max<std::int64_t>(**start, 0);
    const auto b = *end ? std::max<std::int64_t>(**end, 0) : a;
    next.selection = time::Range{std::min(a, b), std::max(a, b)};
  }
  // Clips that are found overrule both `start`/`end` and `tracks`: the selection becomes the span
  // around them and the tracks become their owners. If none is found, what was set above stands.
  if (clips) {
    std::optional<time::Range> hull;
    std::vector<TrackId> owners;
    const more_util::ClipIndex index(s);
    for (auto c : *clips) {
      auto found = index.find(s, ClipId{c});
      if (!found) continue;
      const auto* clip = found->second;
      if (!hull)
        hull = time::Range{clip->start, clip->end()};
      else
        hull = time::Range{std::min(hull->start, clip->start), std::max(hull->end, clip->end())};
      // Each owner is listed once, in the order in which the clips name them; this list is neither
      // sorted nor widened by edit groups.
      if (std::ranges::find(owners, found->first) == owners.end()) owners.push_back(found->first);
    }
    if (hull) {
      next.selection = *hull;
      next.selected_tracks = std::move(owners);
    }
  }
  // Any of these three replaces the clip and source selections together, so selecting a time range
  // drops the selected clips. A call with only `tracks` leaves both alone.
  if (*start || clips || sources) {
    next.selected_clips.clear();
    // Takes the ids as given, including those that matched no clip above.
    if (clips)
      for (auto c : *clips) next.selected_clips.push_back(ClipId{c});
    next.selected_sources.clear();
    if (sources) {
      // Remembers which sources were already taken, so a repeated id is entered once while the
      // caller's order is kept, which the set alone would lose. Ids of no source are dropped.
      std::set<SourceId> listed;
      for (auto v : *sources) {
        const SourceId sid{v};
        if (s.source(sid) && listed.insert(sid).second) next.selected_sources.push_back(sid);
      }
    }
  }
  // Done after both the positions and the clips have had their say, so the timeline gets the final
  // selection.
  if (next.link_timeline_edit) next.timeline_selection = next.selection;

  // The answer is built before `next` is moved from, as its lists may be empty afterwards.
  Value out{{"selection", range_json(next.selection)},
            {"tracks", json::to_value(next.selected_tracks)},
            {"clips", json::to_value(next.selected_clips)},
            {"sources", json::to_value(next.selected_sources)}};
  // A call that changes nothing does not ask for the changeable session at all.
  if (!(next == s.edit)) engine.session_mut().edit = std::move(next);
  return out;
}

CmdResult select_all(Engine& engine, const Value&) {
  auto& s = engine.session_mut();
  s.edit.selected_tracks.clear();
  // Hidden tracks are left out, and the rest are listed in session order.
  for (const auto& t : s.tracks)
    if (!t->hidden) s.edit.selected_tracks.push_back(t->id);
  const auto end = s.content_end();
  // The range is kept in order even if the content ends before 0: an end of -500 gives -500..0.
  s.edit.selection = time::Range{std::min<std::int64_t>(0, end), std::max<std::int64_t>(0, end)};
  return Value{{"end", end}, {"tracks", s.edit.selected_tracks.size()}};
}

CmdResult select_none(Engine& engine, const Value&) {
  auto& e = engine.session_mut().edit;
  e.selected_tracks.clear();
  e.selected_clips.clear();
  e.selected_sources.clear();
  // Collapses the range onto its start, so 1000..3000 leaves an insertion point at 1000 for
  // commands that work from one.
  e.selection.end = e.selection.start;
  return Value::object();
}

// The edit state keeps no earlier selection, so there is nothing to restore; the answer names the
// current one.
CmdResult restore_selection(Engine& engine, const Value&) {
  return Value{{"selection", range_json(engine.session().edit.selection)}};
}

CmdResult selection_to_timeline(Engine& engine, const Value&) {
  auto& e = engine.session_mut().edit;
  e.timeline_selection = e.selection;
  return Value::object();
}

CmdResult timeline_to_selection(Engine& engine, const Value&) {
  auto& e = engine.session_mut().edit;
  e.selection = e.timeline_selection;
  return Value::object();
}

CmdResult remove_top(Engine& engine, const Value&) {
  auto& list = engine.session_mut().edit.selected_tracks;
  // The top is simply the first entry of the list; positions in the session are not looked up.
  // After a `select` by clips the list follows the order of the clips, not that of the tracks.
  if (!list.empty()) list.erase(list.begin());
  return Value::object();
}

CmdResult remove_bottom(Engine& engine, const Value&) {
  auto& list = engine.session_mut().edit.selected_tracks;
  // Takes the last entry in the same way, and does nothing on an empty list, where `pop_back`
  // would be undefined.
  if (!list.empty()) list.pop_back();
  return Value::object();
}

// ---- entries into shared handlers -----------------------------------------------------------------

CmdResult cut(Engine& e, const Value& p) {
  // Cut and copy run the same code; the flag tells them apart, and the id is passed along
  // separately.
  return cut_copy(e, p, true, "edit.cut");
}
CmdResult copy(Engine& e, const Value& p) {
  return cut_copy(e, p, false, "edit.copy");
}
CmdResult cut_all_automation(Engine& e, const Value& p) {
  return edit_more::auto_copy(e, p, LaneFilter::All, true, "edit.cut_all_automation");
}
CmdResult clear_all_automation(Engine& e, const Value& p) {
  return clear_automation(e, p, LaneFilter::All);
}
CmdResult clear_pan_automation(Engine& e, const Value& p) {
  return clear_automation(e, p, LaneFilter::Pan);
}
CmdResult clear_plugin_automation(Engine& e, const Value& p) {
  return clear_automation(e, p, LaneFilter::Plugin);
}
CmdResult move_left(Engine& e, const Value&) {
  // The parameters are ignored: the step comes from the selection alone, and only the direction
  // differs from `move_right`.
  return shift_selection(e, -1);
}
CmdResult move_right(Engine& e, const Value&) {
  return shift_selection(e, 1);
}
CmdResult halve(Engine& e, const Value&) {
  return scale_selection(e, 0.5);
}
CmdResult twice(Engine& e, const Value&) {
  return scale_selection(e, 2.0);
}
CmdResult extend_up(Engine& e, const Value&) {
  return extend_tracks(e, -1);
}
CmdResult extend_down(Engine& e, const Value&) {
  return extend_tracks(e, 1);
}
CmdResult trim_start(Engine& e, const Value& p) {
  return trim_edge(e, p, true);
}
CmdResult trim_end(Engine& e, const Value& p) {
  return trim_edge(e, p, false);
}
CmdResult fade_start(Engine& e, const Value& p) {
  return fade_to(e, p, true);
}
CmdResult fade_end(Engine& e, const Value& p) {
  return fade_to(e, p, false);
}

}  // namespace

// clang-format off
constexpr std::string_view kSelectHelp = "{tracks?: [id|name], start?, end?, clips?: [id], sources?: [id] (Clip List files), exact?: bool (ignore edit groups)}";
// clang-format on

// Every row is journaled and none is view-only; `undoable` is false for the selection, copy, history,
// mode and tool rows.
std::vector<CommandSpec> specs() {
  auto row = [](std::string_view id, std::string_view label, std::optional<std::string_view> shortcut,
                std::vector<std::string_view> menu, std::string_view params, Guard guard, Handler run,
                bool undoable) {
    // Rows are written with the id first, while `table_row` takes the shortcut first, so the order
    // changes here. All three are texts, and a mix-up of id and label would still compile.
    return table_row(shortcut, id, label, std::move(menu), params, guard, run, true, undoable);
  };
  constexpr auto none = std::nullopt;
  // A view of a string literal, which lives as long as the program, so a row may go on referring
  // to it after `specs` has returned.
  constexpr std::string_view kTracksRange = "{tracks?, start?, end?}";
  // Each vector is a menu path with one entry per level, and the rows that share a menu share it.
  // Rows given `{}` instead have no menu path.
  const std::vector<std::string_view> editm{"Edit"};
  const std::vector<std::string_view> sel{"Edit", "Selection"};
  const std::vector<std::string_view> cut_special{"Edit", "Cut Special"};
  const std::vector<std::string_view> clear_special{"Edit", "Clear Special"};
  const std::vector<std::string_view> separate_menu{"Edit", "Separate"};
  const std::vector<std::string_view> trim_menu{"Edit", "Trim"};
  const std::vector<std::string_view> fades_menu{"Edit", "Fades"};
  // The guard has to fit what the handler accepts. `separate` and `heal` have a case for an
  // insertion point and are listed with `has_selection`, while `separate_on_grid` and
  // `trim_to_selection` work on a stretch of time and are listed with `has_range`. Two rows may
  // share a handler, as the two clip gain rows do with `reset_clip_gain`; they then differ only in
  // id, shortcut and menu.
  return {
      row("edit.undo", "Undo", "Cmd+Z", editm, "{}", can_undo, undo, false),
      row("edit.redo", "Redo", "Cmd+Shift+Z", editm, "{}", can_redo, redo, false),
      row("edit.restore_last_selection", "Restore Last Selection", "Cmd+Alt+Z", editm, "{}", always,
          restore_selection, true),
      row("edit.cut", "Cut", "Cmd+X", editm, kTracksRange, has_range, cut, true),
      row("edit.copy", "Copy", "Cmd+C", editm, kTracksRange, has_range, copy, false),
      row("edit.paste", "Paste", "Cmd+V", editm, "{tracks?, at?}", has_clipboard, paste, true),
      row("edit.clear", "Clear", "Cmd+B", editm, kTracksRange, has_range, clear, true),
      row("edit.cut_clip_gain", "Clip Gain", "Cmd+Ctrl+X", cut_special, "{}", has_range, reset_clip_gain,
          true),
      row("edit.clear_clip_gain", "Clip Gain", "Cmd+Ctrl+B", clear_special, "{}", has_range, reset_clip_gain,
          true),
      row("edit.cut_all_automation", "All Automation", none, cut_special, kTracksRange, has_range,
          cut_all_automation, true),
      row("edit.clear_all_automation", "All Automation", none, clear_special, "{}", has_range,
          clear_all_automation, true),
      row("edit.clear_pan_automation", "Pan Automation", none, clear_special, "{}", has_range,
          clear_pan_automation, true),
      row("edit.clear_plugin_automation", "Plugin Automation", none, clear_special, "{}", has_range,
          clear_plugin_automation, true),
      row("edit.paste_repeat_to_fill", "Repeat to Fill Selection", "Cmd+Alt+V", {"Edit", "Paste Special"},
          "{}", has_clipboard, repeat_to_fill, true),
      row("edit.select_all", "Select All", "Cmd+A", editm, "{}", always, select_all, false),
      row("edit.select", "Set Edit Selection", none, {}, kSelectHelp, always, select, false),
      row("edit.select_none", "Deselect All", none, {}, "{}", always, select_none, false),
      row("edit.selection_to_timeline", "Change Timeline to Match Edit", "Alt+Shift+5", sel, "{}", always,
          selection_to_timeline, false),
      row("edit.timeline_to_selection", "Change Edit to Match Timeline", "Alt+Shift+6", sel, "{}", always,
          timeline_to_selection, false),
      row("edit.move_selection_left", "Move Edit Left", "Cmd+Alt+L", sel, "{}", always, move_left, false),
      row("edit.move_selection_right", "Move Edit Right", "Cmd+Alt+'", sel, "{}", always, move_right, false),
      row("edit.halve_selection", "Halve Edit", none, sel, "{}", always, halve, false),
      row("edit.double_selection", "Double Edit", none, sel, "{}", always, twice, false),
      row("edit.extend_selection_up", "Extend Edit Up", none, sel, "{}", has_tracks, extend_up, false),
      row("edit.extend_selection_down", "Extend Edit Down", none, sel, "{}", has_tracks, extend_down, false),
      row("edit.remove_selection_top", "Remove Edit from Top", none, sel, "{}", has_tracks, remove_top,
          false),
      row("edit.remove_selection_bottom", "Remove Edit from Bottom", none, sel, "{}", has_tracks,
          remove_bottom, false),
      row("edit.duplicate", "Duplicate", "Cmd+D", editm, kTracksRange, has_range, duplicate, true),
      row("edit.repeat", "Repeat...", "Alt+R", editm, "{count: n}", has_range, repeat, true),
      row("edit.shift", "Shift...", "Alt+H", editm, "{by: samples|{seconds}, later?: bool}", has_range, shift,
          true),
      row("edit.insert_silence", "Insert Silence", "Cmd+Shift+E", editm, kTracksRange, has_range,
          insert_silence, true),
      row("edit.separate", "At Selection", "Cmd+E", separate_menu, "{tracks?, at?|start/end}", has_selection,
          separate, true),
      row("edit.separate_on_grid", "On Grid", none, separate_menu, kTracksRange, has_range, separate_on_grid,
          true),
      row("edit.separate_at_transients", "At Transients", none, separate_menu, "{sensitivity?: 0..1}",
          has_range, separate_at_transients, true),
      row("edit.heal", "Heal Separation", "Cmd+H", editm, kTracksRange, has_selection, heal, true),
      row("edit.trim_to_selection", "To Selection", "Cmd+T", trim_menu, kTracksRange, has_range,
          trim_to_selection, true),
      row("edit.trim_start_to_insertion", "Start to Insertion", "Alt+Shift+7", trim_menu, "{tracks?, at?}",
          has_selection, trim_start, true),
      row("edit.trim_end_to_insertion", "End to Insertion", "Alt+Shift+8", trim_menu, "{tracks?, at?}",
          has_selection, trim_end, true),
      row("edit.trim_to_file_boundaries", "To File Boundaries", none, trim_menu, "{clips?}", has_selection,
          trim_to_file, true),
      row("edit.trim_to_fill_selection", "To Fill Selection", none, trim_menu, "{}", has_range, trim_to_fill,
          true),
      row("edit.mute_clips", "Mute", "Cmd+M", editm, "{clips?}", has_selection, mute_clips, true),
      row("edit.copy_to_new_playlist", "New Playlist", none, {"Edit", "Copy Selection to..."}, "{}",
          has_range, copy_to_new_playlist, true),
      row("edit.strip_silence", "Strip Silence", "Cmd+U", editm,
          "{threshold_db?: -48, min_length_ms?: 50, pad_before_ms?: 5, pad_after_ms?: 20}", has_range,
          strip_silence, true),
      row("edit.fades_create", "Create...", "Cmd+F", fades_menu,
          "{shape?: linear|equal power|s-curve|exponential|logarithmic, tracks?, start?, end?}", has_range,
          fades_create, true),
      row("edit.fades_delete", "Delete", none, fades_menu, kTracksRange, has_selection, fades_delete, true),
      row("edit.fade_to_start", "Fade to Start", "Cmd+Ctrl+D", fades_menu, "{}", has_selection, fade_start,
          true),
      row("edit.fade_to_end", "Fade to End", "Cmd+Ctrl+G", fades_menu, "{}", has_selection, fade_end, true),
      row("edit.nudge", "Nudge", "Plus/Minus", {}, "{direction: 1|-1, count?: n}", has_selection, nudge,
          true),
      row("edit.mode", "Edit Mode", "F1-F4", {}, "{mode: shuffle|slip|spot|grid|relative_grid}", always,
          set_mode, false),
      row("edit.tool", "Edit Tool", "F5-F10", {}, "{tool: zoom|trim|selector|grabber|scrubber|pencil|smart}",
          always, set_tool, false),
      row("edit.move_clips", "Move Clips", none, {},
          "{clips?: [id], by?: samples, to?: position (first clip start), track?: target}", has_selection,
          move_clips, true),
      row("edit.consolidate", "Consolidate", "Alt+Shift+3", editm, kTracksRange, has_range, consolidate,
          true),
  };
}

}  // namespace halvorin::engine::cmd::edit
