// The table of the Event menu's operations: the Time, Tempo and MIDI Operations windows and the rows that
// rewrite the tempo map, edit MIDI notes, keep MIDI settings and analyse the timeline. The handlers live
// in tempo_operations.cpp, midi_operations.cpp, midi_settings.cpp, beat_tracer.cpp and chords.cpp.

#include "cmd/event/handlers.hpp"
#include "cmd/modules.hpp"

#include <halvorin/engine/params.hpp>

namespace halvorin::engine::cmd::event_more {

namespace {

// Builds the table that ties each command id to its menu path, parameter help, guard and handler.
// Building it runs no command: the handlers are stored as values in the specs. A row passes
// through one helper that supplies the journal and undo flags, both on unless the row names
// another set. Windows that report state turn both off, and stored MIDI settings turn off undo
// alone. A new command needs its handler declared in the shared header and one row here.
struct Flags {
  bool journaled = true;
  bool undoable = true;
};

// Lets rows start with the id and leave out the flags. table_row takes the shortcut first, so the
// arguments are reordered here; id, label and params are all string views, and the compiler would
// not notice two of them swapped.
CommandSpec row(std::string_view id, std::string_view label, std::vector<std::string_view> menu,
                std::optional<std::string_view> shortcut, std::string_view params, Guard guard, Handler run,
                Flags flags = {}) {
  return table_row(shortcut, id, label, std::move(menu), params, guard, run, flags.journaled, flags.undoable);
}

}  // namespace

// Builds a new vector on every call. The texts given to the rows are string literals, which live
// as long as the program, so views of them stay valid after the local menu vectors are gone.
std::vector<CommandSpec> specs() {
  // The menu paths are shared by several rows; row takes its vector by value, so each row moves
  // from its own copy and these stay intact.
  const std::vector<std::string_view> ev{"Event"};
  const std::vector<std::string_view> time_ops{"Event", "Time Operations"};
  const std::vector<std::string_view> tempo_ops{"Event", "Tempo Operations"};
  const std::vector<std::string_view> midi_ops{"Event", "MIDI Operations"};
  const auto no_key = std::nullopt;
  // For rows that open a window on current state: neither journaled nor undoable.
  const Flags query{false, false};
  // For input quantize, track offsets and real-time properties: journaled, but not undoable. Their
  // handlers write to the settings in the session's edit state rather than to clips or notes.
  const Flags setting{true, false};
  // A guard is a coarse condition and does not replace the handler's own checks. select_split is
  // guarded by has_selection but still fails when the selection holds no MIDI clip, and step_input
  // needs a MIDI track, not just any track. Retrospective record can use `always` because without
  // notes it simply reports 0 recorded. The time and tempo windows share one handler, so a change
  // to its answer affects both rows.
  return {
      row("event.time_ops_window", "Time Operations Window", time_ops, no_key,
          "{} — tempo/meter map, song start and selection for the Time Operations window", always,
          time_window, query),
      row("event.tempo_ops_window", "Tempo Operations Window", tempo_ops, no_key, "{}", always, time_window,
          query),
      row("event.midi_ops_window", "MIDI Operations Window", midi_ops, no_key,
          "{} — input quantize and stored performances", always, midi_ops_window, query),
      row("event.move_song_start", "Move Song Start...", time_ops, no_key,
          "{to: position} — moves the song start; tick-based clips and later tempo/meter events move with it",
          always, move_song_start),
      row("event.tempo_linear", "Linear...", tempo_ops, no_key,
          "{start?, end?, start_bpm?, end_bpm, resolution?: '1/8'|ticks}", always, tempo_linear),
      row("event.tempo_parabolic", "Parabolic...", tempo_ops, no_key,
          "{start?, end?, start_bpm?, end_bpm, curvature?: -1..1 (0.5), resolution?}", always,
          tempo_parabolic),
      row("event.tempo_s_curve", "S-Curve...", tempo_ops, no_key,
          "{start?, end?, start_bpm?, end_bpm, resolution?}", always, tempo_s_curve),
      row("event.tempo_stretch", "Stretch...", tempo_ops, no_key,
          "{start?, end?, factor? | length?: new length} — scales the tempo inside the selection so it lasts "
          "`factor` times as long",
          always, tempo_stretch),
      row("event.select_split_notes", "Select/Split Notes...", midi_ops, no_key,
          "{clips?, pitch_from?: 0, pitch_to?: 127, action?: select|split} — split moves the matching notes "
          "to a "
          "new MIDI track",
          has_selection, select_split),
      row("event.input_quantize", "Input Quantize...", midi_ops, no_key,
          "{enabled?: bool, grid?: '1/16'|ticks, strength?: 0..100, swing?: 0..100}", always, input_quantize,
          setting),
      row("event.step_input", "Step Input...", midi_ops, no_key,
          "{track?, pitch?: 60 | pitches?: [..], duration?: '1/8'|ticks, velocity?: 100, rest?: bool, "
          "advance?: "
          "true}",
          has_tracks, step_input),
      row("event.restore_performance", "Restore Performance...", midi_ops, no_key,
          "{clips?} — returns MIDI clips to their stored original performance", has_selection,
          restore_performance),
      row("event.flatten_performance", "Flatten Performance...", midi_ops, no_key,
          "{clips?} — makes the current notes the performance that Restore returns to", has_selection,
          flatten_performance),
      row("event.midi_track_offsets", "MIDI Track Offsets", ev, no_key,
          "{track?, offset?: samples|{seconds}} — sets (or lists) per-track MIDI playback offsets", always,
          midi_offsets, setting),
      row("event.midi_rtp", "MIDI Real-Time Properties", ev, no_key,
          "{tracks?, velocity?: ±127, transpose?: ±127, duration?: % (100), delay?: ticks, clear?: bool}",
          always, midi_rtp, setting),
      row("event.extract_chords", "Extract Chords from Selection", ev, no_key,
          "{tracks?, start?, end?} — names the chord in each bar and adds it as a marker on Markers 2",
          has_range, extract_chords),
      row("event.beat_tracer", "Beat Tracer", ev, no_key,
          "{tracks?, start?, end?, sensitivity?: 0.5, separate?: false, set_tempo?: false}", has_range,
          beat_tracer),
      row("event.identify_beat", "Identify Beat...", ev, "Cmd+I",
          "{start?, end?, bars?: 1, beats?: 0} — sets the tempo so the selection lasts that many bars",
          has_range, identify_beat),
      row("event.retrospective_record", "Retrospective Record", ev, no_key,
          "{track?, notes?: [{pitch, start?: position | start_ticks?, length_ticks?: 240, velocity?: 100}]} "
          "— "
          "turns captured MIDI into a clip (input quantize applies)",
          always, retro_record),
  };
}

}  // namespace halvorin::engine::cmd::event_more
