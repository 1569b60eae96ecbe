// The `event` command table: tempo, meter and time rows, MIDI note edits over clip sets, and memory
// locations. The handlers live in tempo_map.cpp, notes.cpp and
// markers.cpp.

#include "cmd/event/handlers.hpp"
#include "cmd/modules.hpp"

#include <halvorin/engine/params.hpp>

namespace halvorin::engine::cmd::event {

namespace {

// Builds the command table for tempo, meter, time, MIDI note and marker commands, tying each id to
// its menu path, shortcut, parameter help, guard and handler. specs() lists the rows, and row()
// puts their arguments into the order table_row takes, adding a fixed true before the undo flag.
// Undo is on unless a row turns it off, as the three that recall or step between markers do.
// Guards differ by group: inserting or cutting time needs tracks, note edits need a selection, and
// the other rows use always.
CommandSpec row(std::string_view id, std::string_view label, std::vector<std::string_view> menu,
                std::optional<std::string_view> shortcut, std::string_view params, Guard guard, Handler run,
                bool undoable = true) {
  // The menu arrived by value, so moving it on avoids a second copy and leaves the caller's shared
  // path untouched.
  return table_row(shortcut, id, label, std::move(menu), params, guard, run, true, undoable);
}

}  // namespace

std::vector<CommandSpec> specs() {
  // An empty path, for rows that name no menu.
  const std::vector<std::string_view> none;
  const std::vector<std::string_view> time_ops{"Event", "Time Operations"};
  const std::vector<std::string_view> tempo_ops{"Event", "Tempo Operations"};
  const std::vector<std::string_view> midi_ops{"Event", "MIDI Operations"};
  const std::vector<std::string_view> ev{"Event"};
  // Becomes an empty optional in row(). An empty string would not do the same, since it would
  // count as a shortcut that is present.
  const auto no_key = std::nullopt;
  // The rows event.tempo and event.tempo_constant run the same handler with different parameters,
  // one describing a position and the other a start and end, so a change to tempo has to suit
  // both. A new row that changes nothing worth undoing must pass false as its last argument,
  // because leaving it out makes the row undoable. The note-off row uses always, unlike the note
  // edits around it, so it does not depend on a selection.
  return {
      row("event.tempo", "Tempo Change", none, no_key, "{bpm, at?: position (default session start)}", always,
          tempo),
      row("event.tempo_remove", "Remove Tempo Change", none, no_key, "{at}", always, tempo_remove),
      row("event.meter", "Change Meter...", time_ops, no_key, "{numerator, denominator, at?: position}",
          always, meter),
      row("event.tempo_scale", "Scale...", tempo_ops, no_key, "{factor}", always, tempo_scale),
      row("event.tempo_constant", "Constant...", tempo_ops, no_key, "{bpm, start?, end?}", always, tempo),
      row("event.insert_time", "Insert Time...", time_ops, no_key, "{start?, length | end}", has_tracks,
          insert_time),
      row("event.cut_time", "Cut Time...", time_ops, no_key, "{start?, end?}", has_tracks, cut_time),
      row("event.add_key_change", "Add Key Change...", ev, no_key, "{key: 'C major', at?}", always,
          add_key_change),
      row("event.renumber_bars", "Renumber Bars...", ev, no_key, "{}", always, renumber_bars),

      row("event.quantize", "Quantize...", midi_ops, "Alt+0",
          "{grid?: 1/16 | ticks, strength?: 100, swing?: 0, clips?}", has_selection, quantize),
      row("event.transpose", "Transpose...", midi_ops, "Alt+T", "{semitones, clips?}", has_selection,
          transpose),
      row("event.change_velocity", "Change Velocity...", midi_ops, no_key,
          "{set?|add?|scale?|min?,max?, clips?}", has_selection, velocity),
      row("event.change_duration", "Change Duration...", midi_ops, "Alt+P",
          "{set?|add?|scale?|legato?: gap, clips?}", has_selection, duration),
      row("event.remove_duplicate_notes", "Remove Duplicate Notes", ev, no_key, "{clips?}", has_selection,
          remove_duplicates),
      row("event.all_notes_off", "All MIDI Notes Off", ev, "Cmd+Shift+.", "{}", always, all_notes_off),
      row("event.midi_note", "Add MIDI Note", none, no_key,
          "{clip, pitch, start_ticks, length_ticks, velocity?: 100}", has_selection, add_note),

      row("markers.add", "New Memory Location", none, "Enter",
          "{name?, at?, start?, end?, kind?: marker|selection|none, ruler?: 1..5}", always, add_marker),
      row("markers.delete", "Delete Memory Location", none, no_key, "{number | id}", always, delete_marker),
      row("markers.edit", "Edit Memory Location", none, no_key,
          "{number | id, name?, comments?, at?, color?}", always, edit_marker),
      row("markers.recall", "Recall Memory Location", none, "Period + n + Period", "{number}", always,
          recall_marker, false),
      row("markers.next", "Go to Next Marker", none, no_key, "{}", always, next_marker, false),
      row("markers.previous", "Go to Previous Marker", none, no_key, "{}", always, previous_marker, false),
  };
}

}  // namespace halvorin::engine::cmd::event
