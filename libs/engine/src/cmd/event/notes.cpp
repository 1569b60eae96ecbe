// Note edits over a set of MIDI clips (quantize, transpose, velocity, duration, duplicates), adding one
// note, and the all-notes-off request for a player.

#include "cmd/event/handlers.hpp"

#include <halvorin/engine/params.hpp>

#include <halvorin/base/text.hpp>
#include <halvorin/midi/ops.hpp>

#include <algorithm>
#include <functional>

namespace halvorin::engine::cmd::event {

using json::Value;

namespace {

// Runs `op` on every MIDI clip of the clip set, in the set's order (an id given twice runs twice), and
// sums what it returns. Clips that are missing or not MIDI are passed over.
CmdResult over_clips(Engine& engine, const Value& params, std::string_view key,
                     const std::function<std::int64_t(midi::Sequence&)>& op) {
  // An empty clip set is not an error here; the loop does nothing and the total is 0.
  const auto ids = clip_ids_param(engine, params);
  auto& s = engine.session_mut();
  std::int64_t total = 0;
  for (const auto id : ids) {
    auto* seq = ticks_and_clips::midi_sequence_mut(s, id);
    if (!seq) continue;
    total += op(*seq);
  }
  return Value{{std::string(key), total}};
}

// Turns a grid given as text or a number into ticks, with 3840 to a whole note. A triplet is two
// thirds of the plain value: "1/8t" is 480 * 2 / 3 = 320.
std::int64_t quantize_grid(const Value* v) {
  if (!v) return 240;
  if (v->is_string()) {
    const auto text = base::trim(v->get_ref<const std::string&>());
    if (text == "1" || text == "1/1" || text == "bar") return 3840;
    if (text == "1/2") return 1920;
    if (text == "1/4") return 960;
    if (text == "1/8") return 480;
    if (text == "1/8t") return 320;
    if (text == "1/16t") return 160;
    if (text == "1/32") return 120;
    if (text == "1/64") return 60;
    // "1/16" has no line of its own; it ends here with unrecognised text, since 3840 / 16 = 240.
    return 240;
  }
  // Zero and negative numbers become 1, and 20000 becomes 15360, so the grid is never zero.
  if (auto n = integer_value(v)) return *n < 0 ? 1 : std::clamp<std::int64_t>(*n, 1, 15360);
  return 240;
}

}  // namespace

CmdResult quantize(Engine& engine, const Value& params) {
  midi::QuantizeOptions o;
  o.grid = quantize_grid(raw_param(params, "grid"));
  // Percentages become fractions and are then limited: 50 gives 0.5, and 150 gives 1.0.
  o.strength = static_cast<float>(std::clamp(f64_or(params, "strength", 100.0) / 100.0, 0.0, 1.0));
  o.swing = static_cast<float>(std::clamp(f64_or(params, "swing", 0.0) / 100.0, 0.0, 1.0));
  o.window = 1.0f;
  o.exclude = 0.0f;
  o.randomize = 0.0f;
  o.quantize_ends = false;
  o.keep_length = true;
  return over_clips(engine, params, "notes", [&](midi::Sequence& seq) {
    // The fixed seed makes repeated runs on the same notes give the same result.
    midi::quantize_with_seed(seq.notes, o, midi::kDefaultSeed);
    // Quantizing can change the order of note starts, so the sequence is sorted before it is left.
    seq.sort();
    // Counts all notes in the clip, whether or not they moved.
    return static_cast<std::int64_t>(seq.notes.size());
  });
}

CmdResult transpose(Engine& engine, const Value& params) {
  // The range is limited before narrowing to 32 bits, so a huge value cannot wrap around.
  const auto semis =
      static_cast<std::int32_t>(std::clamp<std::int64_t>(i64_or(params, "semitones", 0), -127, 127));
  return over_clips(engine, params, "notes", [&](midi::Sequence& seq) {
    midi::transpose(seq.notes, semis);
    seq.sort();
    return static_cast<std::int64_t>(seq.notes.size());
  });
}

// Only one change is applied, chosen in the order `set`, `add`, `scale`. With {set: 90, add: 10}
// the `add` is ignored.
CmdResult velocity(Engine& engine, const Value& params) {
  midi::VelocityChange change;
  const auto set = index_param(params, "set");
  const auto add = integer_value(raw_param(params, "add"));
  const auto* scale = raw_param(params, "scale");
  if (set) {
    // Limited before the cast to eight bits: 300 becomes 127, where a bare cast would give 44.
    change = midi::velocity::Set{static_cast<std::uint8_t>(std::min<std::uint64_t>(*set, 127))};
  } else if (add) {
    change = midi::velocity::Add{static_cast<std::int32_t>(std::clamp<std::int64_t>(*add, -127, 127))};
  } else if (scale && scale->is_number()) {
    change = midi::velocity::Scale{static_cast<float>(std::clamp(scale->get<double>(), 0.0, 10.0))};
  } else {
    // With none of the three keys usable, velocities are limited to `min`..`max`, 1..127 by
    // default.
    const auto lo = std::clamp<std::int64_t>(i64_or(params, "min", 1), 1, 127);
    const auto hi = std::clamp<std::int64_t>(i64_or(params, "max", 127), 1, 127);
    change = midi::velocity::Limit{static_cast<std::uint8_t>(lo), static_cast<std::uint8_t>(hi)};
  }
  return over_clips(engine, params, "notes", [&](midi::Sequence& seq) {
    midi::change_velocity_with_seed(seq.notes, change, midi::kDefaultSeed);
    seq.sort();
    return static_cast<std::int64_t>(seq.notes.size());
  });
}

// Follows the same order as velocity: `set`, then `add`, then a numeric `scale`, and legato when
// none applies. Calling it without parameters therefore still changes durations.
CmdResult duration(Engine& engine, const Value& params) {
  midi::DurationChange change;
  const auto set = integer_value(raw_param(params, "set"));
  const auto add = integer_value(raw_param(params, "add"));
  const auto* scale = raw_param(params, "scale");
  if (set) {
    // A set length is at least one tick.
    change = midi::duration::Set{std::max<std::int64_t>(*set, 1)};
  } else if (add) {
    change = midi::duration::Add{*add};
  } else if (scale && scale->is_number()) {
    change = midi::duration::Scale{static_cast<float>(std::clamp(scale->get<double>(), 0.01, 100.0))};
  } else {
    change = midi::duration::Legato{std::max<std::int64_t>(i64_or(params, "legato", 0), 0)};
  }
  return over_clips(engine, params, "notes", [&](midi::Sequence& seq) {
    midi::change_duration(seq.notes, change);
    seq.sort();
    return static_cast<std::int64_t>(seq.notes.size());
  });
}

// Reports how many notes were removed, unlike its neighbours, which report the notes the clips
// hold.
CmdResult remove_duplicates(Engine& engine, const Value& params) {
  return over_clips(engine, params, "removed",
                    [](midi::Sequence& seq) { return static_cast<std::int64_t>(seq.remove_duplicates()); });
}

// Only queues a request for the transport; the session's notes are not touched. The 0 fills the
// place where a locate request carries its position.
CmdResult all_notes_off(Engine& engine, const Value&) {
  engine.transport_requests().push_back({TransportRequest::Kind::AllNotesOff, 0});
  return Value::object();
}

CmdResult add_note(Engine& engine, const Value& params) {
  constexpr std::string_view id = "event.midi_note";
  const auto ids = clip_ids_param(engine, params);
  // An empty set must be refused here because ids.front() below needs an element.
  if (ids.empty()) return std::unexpected(bad(id, "`clip` required"));
  midi::Note note;
  note.pitch = static_cast<std::uint8_t>(std::clamp<std::int64_t>(i64_or(params, "pitch", 60), 0, 127));
  note.velocity =
      static_cast<std::uint8_t>(std::clamp<std::int64_t>(i64_or(params, "velocity", 100), 1, 127));
  note.channel = static_cast<std::uint8_t>(std::clamp<std::int64_t>(i64_or(params, "channel", 0), 0, 15));
  note.start = std::max<std::int64_t>(i64_or(params, "start_ticks", 0), 0);
  note.length = std::max<std::int64_t>(i64_or(params, "length_ticks", 960), 1);
  note.release_velocity = 64;
  auto& s = engine.session_mut();
  // Only the first clip of the set receives the note; further ids are ignored.
  auto* seq = ticks_and_clips::midi_sequence_mut(s, ids.front());
  if (!seq) return std::unexpected(bad(id, "not a MIDI clip"));
  seq->notes.push_back(note);
  seq->sort();
  // The number returned is the clip's total after the insertion, not the number added.
  return Value{{"notes", seq->notes.size()}};
}

}  // namespace halvorin::engine::cmd::event
