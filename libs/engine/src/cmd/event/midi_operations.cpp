// MIDI Operations that edit notes: select or split notes by pitch, step input at the edit cursor, the
// stored performance of MIDI clips, and retrospective record.

#include "cmd/event/handlers.hpp"

#include <halvorin/engine/edit.hpp>
#include <halvorin/engine/params.hpp>

#include <halvorin/base/numbers.hpp>
#include <halvorin/midi/ops.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>

namespace halvorin::engine::cmd::event_more {

using model::ClipId;
using model::TrackId;
using model::clip::Clip;
using ticks_and_clips::to_samples;
using ticks_and_clips::to_ticks;

namespace {

// Edits the notes of MIDI clips: moves a pitch range to new tracks, enters notes at the edit
// cursor, stores and restores performances, and builds a clip from captured notes. Clip positions
// and the selection are in samples while notes are in ticks counted from their clip's start, so
// the handlers convert through the tempo map in both directions. Flattening and retrospective
// record write the session's stored originals, keyed by clip id, and restoring reads them back.
// Sequences are sorted again after notes are appended or quantized.
std::uint8_t clamp_u8(std::int64_t v, std::int64_t lo, std::int64_t hi) {
  return static_cast<std::uint8_t>(std::clamp(v, lo, hi));
}

std::string track_name(const Session& s, TrackId id) {
  const auto* t = s.track(id);
  return t ? t->name : std::string();
}

}  // namespace

// A `track` that is given must be a MIDI track; there is no fallback to the selection when it is
// not. Without it, the first MIDI track among the selected ones is used.
std::expected<TrackId, EngineError> midi_target(const Engine& engine, const Value& params,
                                                std::string_view id) {
  const auto& s = engine.session();
  if (raw_param(params, "track")) {
    auto t = track_param(engine, id, params, "track");
    if (!t) return std::unexpected(t.error());
    if (!*t || !ticks_and_clips::is_midi_track(s, **t))
      return std::unexpected(bad(id, "`track` is not a MIDI or instrument track"));
    return **t;
  }
  for (const auto t : s.edit.selected_tracks)
    if (ticks_and_clips::is_midi_track(s, t)) return t;
  return std::unexpected(bad(id, "select a MIDI or instrument track"));
}

// Returns ids instead of clip pointers, because callers look the clips up again in the mutable
// session. Input order and repeated ids are kept.
std::vector<std::pair<TrackId, ClipId>> midi_clip_ids(const Session& s, const std::vector<ClipId>& ids) {
  std::vector<std::pair<TrackId, ClipId>> out;
  for (const auto id : ids)
    if (auto found = s.find_clip(id); found && found->second->content.midi())
      out.emplace_back(found->first, id);
  return out;
}

CmdResult select_split(Engine& engine, const Value& params) {
  constexpr std::string_view id = "event.select_split_notes";
  const auto from = std::clamp<std::int64_t>(whole_param(params, "pitch_from").value_or(0), 0, 127);
  const auto to = std::clamp<std::int64_t>(whole_param(params, "pitch_to").value_or(127), 0, 127);
  // A missing `action` means select, which only counts the matching notes and leaves the clips as
  // they are.
  bool split = false;
  if (auto action = str_param(params, "action")) {
    if (*action == "split")
      split = true;
    else if (*action != "select")
      return std::unexpected(bad(id, fmt::format("unknown action `{}`", *action)));
  }
  const auto pairs = midi_clip_ids(engine.session(), clip_ids_param(engine, params));
  if (pairs.empty()) return std::unexpected(bad(id, "select MIDI clips"));
  auto& s = engine.session_mut();
  std::int64_t matched = 0;
  std::map<TrackId, TrackId> destinations;  // source track -> new track
  for (const auto& [track, clip_id] : pairs) {
    // Looked up afresh for each pair, since earlier rounds may have added tracks and placed clips.
    auto found = s.find_clip(clip_id);
    if (!found || !found->second->content.midi()) continue;
    // This copy keeps the clip's state, and the sequence that `seq` refers to, from before the
    // source is edited below.
    const Clip original = *found->second;
    const auto& seq = *original.content.midi()->sequence;
    auto [hits, rest] =
        midi::split_notes(seq.notes, static_cast<std::uint8_t>(from), static_cast<std::uint8_t>(to));
    matched += static_cast<std::int64_t>(hits.size());
    // A clip without matching notes is left alone and causes no new track to be made.
    if (!split || hits.empty()) continue;
    if (auto* kept = ticks_and_clips::midi_sequence_mut(s, clip_id)) kept->notes = std::move(rest);
    // There is one new track per source track, so two split clips from the same track land
    // together on the same destination.
    auto dest = destinations.find(track);
    if (dest == destinations.end()) {
      const auto* src = s.track(track);
      const std::string name = src ? fmt::format("{} Split", src->name) : std::string("MIDI");
      const auto made =
          s.add_track(model::track::TrackKind::Midi,
                      model::mixer::ChannelFormat(model::mixer::ChannelFormat::Kind::Mono), name);
      dest = destinations.emplace(track, made).first;
    }
    // The new clip inherits position, length and other properties from the source but needs its
    // own id. Its sequence receives only the matching notes; controller data stays in the source
    // clip, where only the notes were replaced.
    Clip copy = original;
    copy.id = s.new_clip_id();
    midi::Sequence moved;
    moved.notes = std::move(hits);
    copy.content.value = model::clip::MidiContent{base::Cow<midi::Sequence>(std::move(moved))};
    engine::edit::place_clip(s, dest->second, std::move(copy));
  }
  Value tracks = Value::array();
  for (const auto& [src, made] : destinations) tracks.push_back(made.get());
  return Value{{"matched", matched}, {"split", split}, {"tracks", std::move(tracks)}};
}

CmdResult step_input(Engine& engine, const Value& params) {
  auto target = midi_target(engine, params, "event.step_input");
  if (!target) return std::unexpected(target.error());
  const auto duration = note_ticks(raw_param(params, "duration"), 480);
  // Velocity starts at 1 because a MIDI note-on with velocity 0 means note off.
  const auto velocity = clamp_u8(whole_param(params, "velocity").value_or(100), 1, 127);
  const bool rest = bool_or(params, "rest", false);
  std::vector<std::uint8_t> pitches;
  // An empty `pitches` array adds no notes, though the cursor still advances. If the value is not
  // an array, `pitch` is used, or 60.
  if (const auto* list = raw_param(params, "pitches"); list && list->is_array()) {
    for (const auto& e : *list) {
      if (pitches.size() == 16) break;
      // Unsigned values above the signed 64-bit maximum are skipped rather than clamped to 127.
      if (e.is_number_unsigned() &&
          e.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        continue;
      if (auto n = integer_value(&e)) pitches.push_back(clamp_u8(*n, 0, 127));
    }
  } else {
    pitches.push_back(clamp_u8(whole_param(params, "pitch").value_or(60), 0, 127));
  }
  auto& s = engine.session_mut();
  const std::int64_t p = std::max<std::int64_t>(s.edit.selection.start, 0);
  const std::int64_t tick = to_ticks(s, p);
  // The step is added in ticks and converted afterwards, so the tempo map decides its length in
  // samples. At a constant 120 BPM and 48 kHz, with 960 ticks to a quarter note, 480 ticks last
  // 12000 samples.
  const std::int64_t next = to_samples(s, base::sat_add(tick, duration));
  const auto* track = s.track(*target);
  std::optional<ClipId> clip_id;
  std::optional<std::int64_t> following;
  for (const auto& c : track->clips()) {
    // The clip's end counts as inside. After a step fills a clip covering 0..12000 and moves the
    // cursor to 12000, the next step therefore continues that clip instead of starting another.
    if (!clip_id && c.content.midi() && c.start <= p && p <= base::sat_add(c.start, c.length)) clip_id = c.id;
  }
  if (!clip_id) {
    const auto id = s.new_clip_id();
    engine::edit::place_clip(
        s, *target,
        Clip::midi(id, track_name(s, *target), p, std::max<std::int64_t>(next - p, 1), midi::Sequence{}));
    clip_id = id;
  }
  // The track is fetched again because place_clip may just have changed its clips. The nearest
  // clip starting after the cursor limits how far this one may grow.
  for (const auto& c : s.track(*target)->clips())
    if (c.id != *clip_id && c.start > p && (!following || c.start < *following)) following = c.start;
  const std::int64_t limit = following ? std::min(next, *following) : next;
  std::int64_t added = 0;
  auto* clip = s.find_clip_mut(*clip_id);
  if (clip && clip->content.midi()) {
    // A rest skips only the notes; the clip is still created or lengthened and the cursor still
    // moves.
    if (!rest) {
      auto& seq = clip->content.midi()->sequence.mut();
      // Note starts count from the clip's start: a cursor at tick 1440 in a clip that begins at
      // tick 960 gives 480.
      const auto rel = tick - to_ticks(s, clip->start);
      for (const auto pitch : pitches) {
        midi::Note n;
        n.start = rel;
        n.length = duration;
        n.pitch = pitch;
        n.velocity = velocity;
        n.release_velocity = 64;
        n.channel = 0;
        seq.notes.push_back(n);
        ++added;
      }
      seq.sort();
    }
    // The clip grows only when the step ends beyond it. For a clip starting at 0 with `next` at
    // 24000 and another clip at 20000, the length becomes 20000. The note keeps its full duration
    // either way.
    if (base::sat_add(clip->start, clip->length) < next) {
      clip->length = std::max(limit, base::sat_add(clip->start, 1)) - clip->start;
      // Fade lengths are held within the clip's length, which has just changed.
      clip->fade_in.len = std::clamp<std::int64_t>(clip->fade_in.len, 0, clip->length);
      clip->fade_out.len = std::clamp<std::int64_t>(clip->fade_out.len, 0, clip->length);
    }
  }
  const auto* advance = raw_param(params, "advance");
  // Only an explicit boolean false keeps the cursor in place; a missing value or another type
  // advances it.
  if (!(advance && advance->is_boolean() && !advance->get<bool>())) s.edit.selection = {next, next};
  return Value{{"clip", clip_id->get()}, {"notes", added}, {"next", next}};
}

namespace {

// Serves both directions. Flattening overwrites the stored original with the current sequence;
// restoring copies stored notes and controllers back and keeps the stored entry, so it can be
// repeated. An empty clip set gives a count of 0, not an error.
CmdResult performance(Engine& engine, const Value& params, bool flatten) {
  const auto pairs = midi_clip_ids(engine.session(), clip_ids_param(engine, params));
  auto& s = engine.session_mut();
  std::int64_t count = 0;
  for (const auto& [track, clip_id] : pairs) {
    auto found = s.find_clip(clip_id);
    if (!found || !found->second->content.midi()) continue;
    const auto& current = *found->second->content.midi()->sequence;
    if (flatten) {
      s.midi_originals[clip_id] = base::Cow<midi::Sequence>(current);
      ++count;
      continue;
    }
    auto stored = s.midi_originals.find(clip_id);
    if (stored == s.midi_originals.end()) continue;
    const auto& take = *stored->second;
    // Clips that already equal their original are skipped, so the count covers only clips that
    // were really rewritten.
    if (current.notes == take.notes && current.ctrls == take.ctrls) continue;
    const auto copy = take;
    if (auto* seq = ticks_and_clips::midi_sequence_mut(s, clip_id)) {
      seq->notes = copy.notes;
      seq->ctrls = copy.ctrls;
      ++count;
    }
  }
  return Value{{"clips", count}};
}

}  // namespace

CmdResult restore_performance(Engine& engine, const Value& params) {
  return performance(engine, params, false);
}
CmdResult flatten_performance(Engine& engine, const Value& params) {
  return performance(engine, params, true);
}

CmdResult retro_record(Engine& engine, const Value& params) {
  constexpr std::string_view id = "event.retrospective_record";
  const auto* list = raw_param(params, "notes");
  // Nothing captured is a normal result, answered before a target track is required.
  if (!list || !list->is_array() || list->empty()) return Value{{"recorded", 0}};
  auto target = midi_target(engine, params, id);
  if (!target) return std::unexpected(target.error());
  const auto& s0 = engine.session();
  // Holds the timeline tick apart from the note, because the clip's start is known only after all
  // notes have been read.
  struct Captured {
    std::int64_t tick;
    midi::Note note;
  };
  std::vector<Captured> captured;
  constexpr std::size_t kMaxNotes = 100000;
  // Entries beyond the limit are dropped without an error.
  for (std::size_t i = 0; i < list->size() && i < kMaxNotes; ++i) {
    const auto& e = (*list)[i];
    if (!e.is_object()) return std::unexpected(bad(id, "each note needs `start` or `start_ticks`"));
    std::int64_t tick = 0;
    const auto* st = raw_param(e, "start_ticks");
    // Accepts only integers that fit a signed 64-bit tick; any other `start_ticks` leads to the
    // `start` position below.
    const bool integral_start =
        st &&
        (st->is_number_integer() &&
         !(st->is_number_unsigned() &&
           st->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
    if (integral_start) {
      tick = std::max<std::int64_t>(*integer_value(st), 0);
    } else {
      if (!raw_param(e, "start")) return std::unexpected(bad(id, "each note needs `start` or `start_ticks`"));
      auto pos = position_param(engine, id, e, "start");
      if (!pos) return std::unexpected(pos.error());
      tick = to_ticks(s0, std::max<std::int64_t>(pos->value_or(0), 0));
    }
    midi::Note n;
    n.pitch = clamp_u8(whole_param(e, "pitch").value_or(60), 0, 127);
    n.velocity = clamp_u8(whole_param(e, "velocity").value_or(100), 1, 127);
    n.channel = clamp_u8(whole_param(e, "channel").value_or(0), 0, 15);
    n.length = std::clamp<std::int64_t>(whole_param(e, "length_ticks").value_or(240), 1, 983040);
    n.release_velocity = 64;
    captured.push_back({tick, n});
  }
  // These extremes are always replaced: the list is not empty, and each entry read either adds a
  // note or ends the call.
  std::int64_t first = std::numeric_limits<std::int64_t>::max();
  std::int64_t last = std::numeric_limits<std::int64_t>::min();
  for (const auto& c : captured) {
    first = std::min(first, c.tick);
    last = std::max(last, base::sat_add(c.tick, c.note.length));
  }
  const auto& map = s0.tempo;
  // The clip opens on the bar line at or before the first note. In 4/4 from tick 0, with 3840
  // ticks per bar, a first note at 5000 gives a clip at 3840 and a note start of 1160.
  const std::int64_t clip_tick =
      std::max<std::int64_t>(map.bar_start_tick(map.bar_beat_at_tick(first).bar), 0);
  midi::Sequence seq;
  for (auto c : captured) {
    c.note.start = c.tick - clip_tick;
    seq.notes.push_back(c.note);
  }
  seq.sort();
  // Copied before quantizing, so that restoring the performance returns to the timing as played.
  const midi::Sequence take = seq;
  bool quantized = false;
  if (s0.edit.flags.contains("midi.input_quantize")) {
    // Absent and non-finite settings both count as unset, which keeps NaN away from the
    // conversions and clamps below.
    auto value = [&](std::string_view key) -> std::optional<double> {
      auto it = s0.edit.values.find(std::string(key));
      if (it == s0.edit.values.end() || !std::isfinite(it->second)) return std::nullopt;
      return it->second;
    };
    midi::QuantizeOptions o;
    const auto grid = value("midi.input_quantize.grid_ticks");
    o.grid = grid ? std::clamp<std::int64_t>(base::f64_to_i64(std::trunc(*grid)), 1, 15360) : 240;
    o.strength = static_cast<float>(
        std::clamp(value("midi.input_quantize.strength").value_or(100.0) / 100.0, 0.0, 1.0));
    o.swing =
        static_cast<float>(std::clamp(value("midi.input_quantize.swing").value_or(0.0) / 100.0, 0.0, 1.0));
    o.window = 1.0f;
    o.keep_length = true;
    midi::quantize(seq.notes, o);
    seq.sort();
    quantized = true;
  }
  const std::int64_t start = to_samples(s0, clip_tick);
  // The end comes from the played notes, before any quantizing, and the length is at least one
  // sample.
  const std::int64_t end = to_samples(s0, last);
  const std::int64_t length = std::max<std::int64_t>(base::sat_sub(end, start), 1);
  auto& s = engine.session_mut();
  const auto clip_id = s.new_clip_id();
  // The count has to be read before `seq` is moved into the clip.
  const auto recorded = seq.notes.size();
  engine::edit::place_clip(s, *target,
                           Clip::midi(clip_id, track_name(s, *target), start, length, std::move(seq)));
  s.midi_originals[clip_id] = base::Cow<midi::Sequence>(take);
  return Value{{"recorded", recorded}, {"clip", clip_id.get()}, {"quantized", quantized}};
}

}  // namespace halvorin::engine::cmd::event_more
