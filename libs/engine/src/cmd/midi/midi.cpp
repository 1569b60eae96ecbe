// The `midi` command table: a new empty MIDI clip, and single notes of one clip addressed by their index
// in the clip's sorted note list.

#include "cmd/event/handlers.hpp"
#include "cmd/modules.hpp"

#include <halvorin/engine/edit.hpp>
#include <halvorin/engine/params.hpp>

#include <halvorin/base/numbers.hpp>
#include <halvorin/time/grid.hpp>

#include <algorithm>
#include <set>

namespace halvorin::engine::cmd::midi {

namespace {

using json::Value;
using model::session::Session;

// Reads the id without asking whether such a clip exists. That check belongs to resolve, or to the
// lookup in notes.
std::expected<model::ClipId, EngineError> clip_id(const Value& params, std::string_view id) {
  auto n = index_param(params, "clip");
  if (!n) return std::unexpected(bad(id, "`clip` id required"));
  return model::ClipId{*n};
}

// The writable sequence of the clip, or the reason it has none.
std::expected<::halvorin::midi::Sequence*, EngineError> resolve(Session& s, model::ClipId clip,
                                                                std::string_view id) {
  // Tests existence and then kind, so the two refusals read differently, and asks for write access
  // only once both hold.
  auto found = s.find_clip(clip);
  if (!found) return std::unexpected(bad(id, "no such clip"));
  if (!found->second->content.midi()) return std::unexpected(bad(id, "not a MIDI clip"));
  return ticks_and_clips::midi_sequence_mut(s, clip);
}

// Finds the first note equal to the given one, so among identical notes the lowest index is
// returned. A note that is not in the list would give the list's size, so callers pass one they
// have just stored.
std::size_t index_of(const ::halvorin::midi::Sequence& seq, const ::halvorin::midi::Note& note) {
  auto it = std::find(seq.notes.begin(), seq.notes.end(), note);
  return static_cast<std::size_t>(it - seq.notes.begin());
}

// Limits the value while it is still 64 bits wide: a pitch of 300 becomes 127, where narrowing
// first would give 44. The bounds themselves must fit in 0..255.
std::uint8_t clamp_u8(std::int64_t v, std::int64_t lo, std::int64_t hi) {
  return static_cast<std::uint8_t>(std::clamp(v, lo, hi));
}

}  // namespace

// Every element that is a non-negative integer, in order; repeats and out-of-range values stay.
std::vector<std::uint64_t> indices(const Value& params) {
  std::vector<std::uint64_t> out;
  // A missing or non-array parameter gives an empty list, which makes deleting or moving a no-op
  // and not an error.
  const auto* v = raw_param(params, "indices");
  if (!v || !v->is_array()) return out;
  for (const auto& e : *v)
    if (auto n = index_value(e)) out.push_back(*n);
  return out;
}

// Reads through the const session. The position of a note in this reply is the index that
// note_edit, note_delete and notes_move expect, and it holds only until the next change to the
// clip.
CmdResult notes(Engine& engine, const Value& params) {
  constexpr std::string_view id = "midi.notes";
  auto clip = clip_id(params, id);
  if (!clip) return std::unexpected(clip.error());
  auto found = engine.session().find_clip(*clip);
  // A missing clip and a clip of another kind both end up as null and share one refusal.
  const auto* content = found ? found->second->content.midi() : nullptr;
  if (!content) return std::unexpected(bad(id, "not a MIDI clip"));
  Value list = Value::array();
  for (const auto& n : content->sequence->notes) list.push_back(json::to_value(n));
  return Value{{"notes", std::move(list)}};
}

// Checks the track and the range before asking for the writable session, then places one clip
// without notes on the first track named.
CmdResult new_clip(Engine& engine, const Value& params) {
  constexpr std::string_view id = "midi.new_clip";
  auto tracks = tracks_required(engine, id, params);
  if (!tracks) return std::unexpected(tracks.error());
  const auto track = tracks->front();
  if (!ticks_and_clips::is_midi_track(engine.session(), track))
    return std::unexpected(bad(id, "not a MIDI or instrument track"));
  auto range = range_param(engine, id, params);
  if (!range) return std::unexpected(range.error());
  auto [start, end] = *range;
  // An empty range, such as a bare cursor, stands for the whole bar around it. With bar lines at
  // 96000 and 192000, a cursor at 100000 gives a clip from 96000 to 192000.
  if (start == end) {
    const auto& s = engine.session();
    const auto bar = time::GridValue::note(time::NoteValue::Bar);
    start = bar.line_at_or_before(start, s.sample_rate, s.tempo, s.frame_rate);
    // Must come after start has moved to its bar line, because the end is searched from there.
    end = bar.next_line(start, s.sample_rate, s.tempo, s.frame_rate);
  }
  auto& s = engine.session_mut();
  const auto cid = s.new_clip_id();
  const auto* t = s.track(track);
  // The clip takes the track's name. Its length is at least 1, even if the end lies before the
  // start, and the subtraction saturates instead of overflowing.
  auto clip =
      model::clip::Clip::midi(cid, t->name, start, std::max<std::int64_t>(base::sat_sub(end, start), 1),
                              ::halvorin::midi::Sequence{});
  engine::edit::place_clip(s, track, std::move(clip));
  return Value{{"clip", cid.get()}, {"start", start}, {"end", end}};
}

// Builds the note from the parameters, with every field brought into range and not refused, then
// stores it and sorts the list again.
CmdResult note_add(Engine& engine, const Value& params) {
  constexpr std::string_view id = "midi.note_add";
  auto clip = clip_id(params, id);
  if (!clip) return std::unexpected(clip.error());
  ::halvorin::midi::Note note;
  note.pitch = clamp_u8(i64_or(params, "pitch", 60), 0, 127);
  // Starts at 1 because MIDI reads a note-on with velocity 0 as a note-off.
  note.velocity = clamp_u8(i64_or(params, "velocity", 100), 1, 127);
  note.channel = clamp_u8(i64_or(params, "channel", 0), 0, 15);
  note.start = std::max<std::int64_t>(i64_or(params, "start_ticks", 0), 0);
  // A length of 0 or less becomes 1 tick, so a note always has some duration.
  note.length = std::max<std::int64_t>(i64_or(params, "length_ticks", 480), 1);
  note.release_velocity = 64;
  auto& s = engine.session_mut();
  auto seq = resolve(s, *clip, id);
  if (!seq) return std::unexpected(seq.error());
  (*seq)->notes.push_back(note);
  (*seq)->sort();
  // Looked up after sorting, because the new note seldom stays at the end where it was added.
  return Value{{"index", index_of(**seq, note)}, {"notes", (*seq)->notes.size()}};
}

// Changes only the fields that are given, with the same limits as note_add, and returns the note
// with its new index, since sorting may move it.
CmdResult note_edit(Engine& engine, const Value& params) {
  constexpr std::string_view id = "midi.note_edit";
  auto clip = clip_id(params, id);
  if (!clip) return std::unexpected(clip.error());
  auto index = index_param(params, "index");
  if (!index) return std::unexpected(bad(id, "`index` required"));
  auto& s = engine.session_mut();
  auto seq = resolve(s, *clip, id);
  if (!seq) return std::unexpected(seq.error());
  auto& list = (*seq)->notes;
  // The index is unsigned, so the upper bound is the only one to test. It must be tested before
  // the reference below is taken.
  if (*index >= list.size()) return std::unexpected(bad(id, "index out of range"));
  auto& note = list[*index];
  // Only integers edit a field; a float or a text leaves it alone.
  if (auto v = integer_value(raw_param(params, "pitch"))) note.pitch = clamp_u8(*v, 0, 127);
  if (auto v = integer_value(raw_param(params, "start_ticks"))) note.start = std::max<std::int64_t>(*v, 0);
  if (auto v = integer_value(raw_param(params, "length_ticks"))) note.length = std::max<std::int64_t>(*v, 1);
  if (auto v = integer_value(raw_param(params, "velocity"))) note.velocity = clamp_u8(*v, 1, 127);
  // Copied before sorting, because `note` refers to a slot in the list and after the sort that
  // slot may hold another note.
  const auto edited = note;
  (*seq)->sort();
  return Value{{"note", json::to_value(edited)}, {"index", index_of(**seq, edited)}};
}

// Rebuilds the list from the notes that stay. Their order does not change, so no sort is needed.
CmdResult note_delete(Engine& engine, const Value& params) {
  constexpr std::string_view id = "midi.note_delete";
  auto clip = clip_id(params, id);
  if (!clip) return std::unexpected(clip.error());
  const auto list = indices(params);
  auto& s = engine.session_mut();
  auto seq = resolve(s, *clip, id);
  if (!seq) return std::unexpected(seq.error());
  // As a set, repeats count once and indices past the end match nothing: with five notes, [1, 1,
  // 9] deletes one note and reports 1.
  const std::set<std::uint64_t> gone(list.begin(), list.end());
  auto& ns = (*seq)->notes;
  const auto before = ns.size();
  std::vector<::halvorin::midi::Note> kept;
  kept.reserve(ns.size());
  for (std::size_t i = 0; i < ns.size(); ++i)
    if (!gone.contains(i)) kept.push_back(ns[i]);
  ns = std::move(kept);
  // By now ns holds the kept notes, so the difference is the number really removed.
  return Value{{"deleted", before - ns.size()}};
}

// Shifts the chosen notes in time, in pitch or both; an absent amount counts as 0.
CmdResult notes_move(Engine& engine, const Value& params) {
  constexpr std::string_view id = "midi.notes_move";
  auto clip = clip_id(params, id);
  if (!clip) return std::unexpected(clip.error());
  const auto list = indices(params);
  const auto ticks = i64_or(params, "ticks", 0);
  const auto semis = i64_or(params, "semitones", 0);
  auto& s = engine.session_mut();
  auto seq = resolve(s, *clip, id);
  if (!seq) return std::unexpected(seq.error());
  // The set ensures that an index listed twice moves its note once, not twice.
  const std::set<std::uint64_t> moved(list.begin(), list.end());
  auto& ns = (*seq)->notes;
  // Sorting waits until the loop is done, since the indices refer to the order before the move.
  for (std::size_t i = 0; i < ns.size(); ++i) {
    if (!moved.contains(i)) continue;
    // Each note is stopped at 0 on its own, so a large move to the left can change spacing: starts
    // 100 and 300 moved by -200 become 0 and 100.
    ns[i].start = std::max<std::int64_t>(base::sat_add(ns[i].start, ticks), 0);
    // Added in 64 bits and then limited: pitch 120 raised by 12 is 132 and ends at 127.
    ns[i].pitch = clamp_u8(base::sat_add(std::int64_t{ns[i].pitch}, semis), 0, 127);
  }
  (*seq)->sort();
  return Value{{"moved", list.size()}};
}

// These commands have neither a menu place nor a shortcut, so the row helper fills both in as
// empty.
std::vector<CommandSpec> specs() {
  auto row = [](std::string_view id, std::string_view label, std::string_view help, Guard guard, Handler run,
                bool recorded) {
    // One flag serves as both journaled and undoable: a command here either edits notes and is
    // both, or only reads and is neither.
    return table_row(std::nullopt, id, label, {}, help, guard, run, recorded, recorded);
  };
  // Only midi.notes passes false, as the one command that leaves the session unchanged. New
  // commands that edit must pass true to be undoable.
  return {
      row("midi.notes", "List MIDI Notes", "{clip}", always, notes, false),
      row("midi.new_clip", "New MIDI Clip",
          "{track, start?, end?|length?} (default: the edit selection, or 1 bar)", has_tracks, new_clip,
          true),
      row("midi.note_add", "Add Note",
          "{clip, pitch, start_ticks, length_ticks?: 480, velocity?: 100, channel?: 0}", always, note_add,
          true),
      row("midi.note_edit", "Edit Note", "{clip, index, pitch?, start_ticks?, length_ticks?, velocity?}",
          always, note_edit, true),
      row("midi.note_delete", "Delete Notes", "{clip, indices: [n]}", always, note_delete, true),
      row("midi.notes_move", "Move Notes", "{clip, indices: [n], ticks?: 0, semitones?: 0}", always,
          notes_move, true),
  };
}

}  // namespace halvorin::engine::cmd::midi
