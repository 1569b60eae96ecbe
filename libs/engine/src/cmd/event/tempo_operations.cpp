// Tempo and time operations: the window states, tempo curves, tempo stretch, identify beat and moving the
// song start; and the shared readers of note values and tick ranges.

#include "cmd/event/handlers.hpp"

#include <halvorin/engine/params.hpp>

#include <halvorin/base/numbers.hpp>
#include <halvorin/base/text.hpp>
#include <halvorin/time/error.hpp>
#include <halvorin/time/tempo.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace halvorin::engine::cmd::event_more {

using ticks_and_clips::to_ticks;

namespace {

// Sixteen whole notes of 3840 ticks; the upper limit for a note value given as a number.
constexpr std::int64_t kMaxNoteTicks = 61440;

// The match is exact and case-sensitive, so callers trim first. A quarter note is 960 ticks and a
// triplet takes two thirds of its plain value: "1/4t" is 960 * 2 / 3 = 640. "bar" is 3840 whatever
// the meter in force.
std::optional<std::int64_t> table_ticks(std::string_view text) {
  static constexpr std::pair<std::string_view, std::int64_t> table[] = {
      {"1", 3840},   {"1/1", 3840}, {"bar", 3840}, {"1/2", 1920},  {"1/4", 960},  {"1/8", 480},
      {"1/16", 240}, {"1/4t", 640}, {"1/8t", 320}, {"1/16t", 160}, {"1/32", 120}, {"1/64", 60},
  };
  for (const auto& [name, ticks] : table)
    if (name == text) return ticks;
  return std::nullopt;
}

EngineError invalid_tempo(std::string_view id, double bpm) {
  return bad(id, fmt::format("invalid tempo {}", time::format_bpm(bpm)));
}

// The tempo after a selection stays what it was: unless an event already lies at its end, the old tempo
// is set there again.
struct EndGuard {
  double tempo = 0;
  bool had_event = false;
  std::int64_t tick = 0;
  // Must be built before the map is edited, since it records the tempo in force at the end tick at
  // that moment. With 120 as the only tempo and a curve rising over 0..3840, the last curve value
  // would otherwise carry on past 3840; `restore` sets 120 there again.
  EndGuard(const time::TempoMap& map, std::int64_t end_tick)
      : tempo(map.tempo_at_tick(end_tick)), tick(end_tick) {
    had_event =
        std::any_of(map.tempos.begin(), map.tempos.end(), [&](const auto& t) { return t.tick == end_tick; });
  }
  std::expected<void, EngineError> restore(time::TempoMap& map, std::string_view id) const {
    // An event that already lay at the end needs no repair, because the callers write only to
    // ticks before it.
    if (had_event) return {};
    if (auto r = map.set_tempo(tick, tempo); !r) return std::unexpected(bad(id, r.error().message()));
    return {};
  }
};

enum class Curve { Linear, Parabolic, SCurve };

// Shared body of the three curve commands. It clears the tempos inside the selection, writes one
// stepped event every `resolution` ticks along the chosen shape, and lets the guard put the old
// tempo back at the end.
CmdResult tempo_curve(Engine& engine, const Value& params, Curve kind, std::string_view id) {
  auto range = selection_ticks(engine, params, id);
  if (!range) return std::unexpected(range.error());
  const auto m = range->start_tick;
  const auto n = range->end_tick;
  // The step is at least 1, as `note_ticks` clamps numbers and 480 stands in for the rest; the
  // division below and the loop's progress both depend on that.
  const auto step = note_ticks(raw_param(params, "resolution"), 480);
  // Bounds the work before anything is changed. A selection of 3840 ticks at the default 480 gives
  // 8 events.
  if (base::sat_sub(n, m) / step > 10000)
    return std::unexpected(bad(id, "too many tempo events: use a coarser resolution"));
  auto& s = engine.session_mut();
  auto& map = s.tempo;
  double start_bpm = map.tempo_at_tick(m);
  if (auto v = finite_param(params, "start_bpm")) start_bpm = *v;
  auto end_bpm = finite_param(params, "end_bpm");
  if (!end_bpm) return std::unexpected(bad(id, "`end_bpm` required"));
  const double c = std::clamp(finite_param(params, "curvature").value_or(0.5), -1.0, 1.0);
  // Turns curvature -1..1 into an exponent of 0.25..4: 0 gives 1, a straight line, and the default
  // 0.5 gives 2, a true parabola. Only the parabolic shape uses it.
  const double p = std::pow(2.0, 2.0 * c);
  // Taken before the erase below, which could change the tempo read at the end tick.
  const EndGuard guard(map, n);
  // Both ends are spared: the loop writes the event at `m` anew, and one at `n` belongs to what
  // follows the selection. Tick 0 is kept even when the selection begins before it, as it anchors
  // the map.
  std::erase_if(map.tempos, [&](const auto& t) { return t.tick > m && t.tick < n && t.tick != 0; });
  std::int64_t events = 0;
  const double span = static_cast<double>(n - m);
  // The end tick is left out, so `end_bpm` is approached but not itself written. Linear from 120
  // to 160 over 0..3840 in steps of 960 writes 120, 130, 140 and 150.
  for (std::int64_t t = m; t < n; t = base::sat_add(t, step)) {
    const double x = static_cast<double>(t - m) / span;
    double shape = x;
    if (kind == Curve::Parabolic) shape = std::pow(x, p);
    // Half a cosine wave: slow at both ends and steepest in the middle, so x = 0.25 gives about
    // 0.146 and x = 0.5 gives 0.5.
    if (kind == Curve::SCurve) shape = 0.5 - 0.5 * std::cos(std::numbers::pi * x);
    const double bpm = start_bpm + (*end_bpm - start_bpm) * shape;
    if (!time::check_tempo(bpm)) return std::unexpected(invalid_tempo(id, bpm));
    if (auto r = map.set_tempo(std::max<std::int64_t>(t, 0), bpm); !r)
      return std::unexpected(bad(id, r.error().message()));
    ++events;
    if (t == std::numeric_limits<std::int64_t>::max()) break;
  }
  if (auto r = guard.restore(map, id); !r) return std::unexpected(r.error());
  return Value{{"events", events}, {"start_tick", m}, {"end_tick", n}};
}

}  // namespace

// Reads a note name or a plain number of ticks. Names go through the table, and an unknown one
// gives the fallback; whole numbers are clamped, so 0 becomes 1 and 100000 becomes 61440. A
// fractional number is not rounded: it gives the fallback too.
std::int64_t note_ticks(const Value* value, std::int64_t fallback) {
  if (!value) return fallback;
  if (value->is_string())
    return table_ticks(base::trim(value->get_ref<const std::string&>())).value_or(fallback);
  if (value->is_number_unsigned()) {
    const auto u = value->get<std::uint64_t>();
    // An unsigned value above the int64 maximum has no signed counterpart, so it gives the
    // fallback; the cast is reached only by values that fit.
    const auto t = u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                       ? fallback
                       : static_cast<std::int64_t>(u);
    return std::clamp<std::int64_t>(t, 1, kMaxNoteTicks);
  }
  if (value->is_number_integer())
    return std::clamp<std::int64_t>(value->get<std::int64_t>(), 1, kMaxNoteTicks);
  if (value->is_number_float()) return std::clamp<std::int64_t>(fallback, 1, kMaxNoteTicks);
  return fallback;
}

// Returns the selection in samples and in ticks together, so that callers can measure real time
// with one pair and edit the map with the other. On success both pairs are strictly ascending, and
// callers divide by their differences without checking again.
std::expected<TickRange, EngineError> selection_ticks(const Engine& engine, const Value& params,
                                                      std::string_view id) {
  auto range = range_param(engine, id, params);
  if (!range) return std::unexpected(range.error());
  if (range->start >= range->end) return std::unexpected(bad(id, "select a range on the timeline"));
  const auto& s = engine.session();
  TickRange out{range->start, range->end, to_ticks(s, range->start), to_ticks(s, range->end)};
  // A range that is not empty in samples can still fall on a single tick: at 48000 Hz and 120 bpm
  // a tick lasts 25 samples, so a selection of 10 may have no length in ticks.
  if (out.start_tick >= out.end_tick) return std::unexpected(bad(id, "the selection is too short"));
  return out;
}

namespace {

// A value that was never set, or is not finite, counts as 0. The number may carry a fraction;
// callers that need whole samples cut it off.
double song_start(const Session& s) {
  auto it = s.edit.values.find("song.start");
  return it != s.edit.values.end() && std::isfinite(it->second) ? it->second : 0.0;
}

}  // namespace

// Tempos and meters sit at ticks while the song start is in samples, so the sample rate is sent
// along with them.
Value time_state(const Session& s) {
  return Value{{"tempos", json::to_value(s.tempo.tempos)},
               {"meters", json::to_value(s.tempo.meters)},
               {"song_start", song_start(s)},
               {"selection", Value{{"start", s.edit.selection.start}, {"end", s.edit.selection.end}}},
               {"sample_rate", s.sample_rate}};
}

CmdResult time_window(Engine& engine, const Value&) {
  return time_state(engine.session());
}

CmdResult tempo_linear(Engine& engine, const Value& params) {
  return tempo_curve(engine, params, Curve::Linear, "event.tempo_linear");
}
CmdResult tempo_parabolic(Engine& engine, const Value& params) {
  return tempo_curve(engine, params, Curve::Parabolic, "event.tempo_parabolic");
}
CmdResult tempo_s_curve(Engine& engine, const Value& params) {
  return tempo_curve(engine, params, Curve::SCurve, "event.tempo_s_curve");
}

// Keeps the ticks and changes how long they last by dividing each tempo by the factor. A selection
// of 48000 samples given a `length` of 96000 has factor 2, so 120 bpm becomes 60 and the same bars
// take twice as long.
CmdResult tempo_stretch(Engine& engine, const Value& params) {
  constexpr std::string_view id = "event.tempo_stretch";
  auto range = selection_ticks(engine, params, id);
  if (!range) return std::unexpected(range.error());
  auto length = position_param(engine, id, params, "length");
  if (!length) return std::unexpected(length.error());
  double factor = std::numeric_limits<double>::quiet_NaN();
  // A `length` of at least one sample wins over `factor`; a zero or negative one is passed over.
  // With neither usable the factor stays NaN and the check below refuses it.
  if (*length && **length >= 1)
    factor = static_cast<double>(**length) / static_cast<double>(base::sat_sub(range->end, range->start));
  else if (auto f = finite_param(params, "factor"))
    factor = *f;
  if (!(std::isfinite(factor) && factor >= 0.05 && factor <= 20.0))
    return std::unexpected(bad(id, "give `factor` (0.05..20) or a new `length`"));
  auto& s = engine.session_mut();
  auto& map = s.tempo;
  const auto m = range->start_tick;
  const auto n = range->end_tick;
  const EndGuard guard(map, n);
  // The events are copied out first, because `set_tempo` changes the very list that would
  // otherwise be walked.
  std::vector<time::TempoEvent> inside;
  for (const auto& t : map.tempos)
    if (t.tick > m && t.tick < n) inside.push_back(t);
  // The tempo in force at the start is scaled too, so the stretch holds from the first tick even
  // when no event lies there. An event exactly at `m` was left out above and so is not scaled
  // twice.
  inside.push_back({m, map.tempo_at_tick(m)});
  for (const auto& t : inside) {
    const double bpm = t.bpm / factor;
    if (!time::check_tempo(bpm)) return std::unexpected(invalid_tempo(id, bpm));
    if (auto r = map.set_tempo(std::max<std::int64_t>(t.tick, 0), bpm); !r)
      return std::unexpected(bad(id, r.error().message()));
  }
  if (auto r = guard.restore(map, id); !r) return std::unexpected(r.error());
  return Value{{"factor", factor}, {"events", inside.size()}};
}

// Finds the tempo at which the selection lasts the stated number of bars and beats, counted in the
// meter at its start, and sets it there.
CmdResult identify_beat(Engine& engine, const Value& params) {
  constexpr std::string_view id = "event.identify_beat";
  auto range = selection_ticks(engine, params, id);
  if (!range) return std::unexpected(range.error());
  const auto meter = engine.session().tempo.meter_at_tick(range->start_tick);
  // `beats` adds to `bars`, which is 1 unless given: in 4/4, `beats` 2 alone means six beats. Pass
  // `bars` 0 to count beats only.
  double bars = 1.0;
  if (const auto* v = raw_param(params, "bars"); v && v->is_number()) {
    const double d = v->get<double>();
    bars = std::isfinite(d) ? std::max(d, 0.0) : 1.0;
  }
  const double beats = std::max(finite_param(params, "beats").value_or(0.0), 0.0);
  // A zero in the meter counts as 1, which keeps the division by `den` below defined.
  const double num = meter.numerator == 0 ? 1.0 : meter.numerator;
  const double den = meter.denominator == 0 ? 1.0 : meter.denominator;
  const double count = num * bars + beats;
  if (!(count > 0)) return std::unexpected(bad(id, "`bars`/`beats` must describe a positive length"));
  auto& s = engine.session_mut();
  const double seconds = static_cast<double>(base::sat_sub(range->end, range->start)) / s.sample_rate;
  // Tempo counts quarter notes, so the meter's beats are converted by 4 / `den`. One bar of 6/8 is
  // 6 * 4 / 8 = 3 quarters; over 1.5 seconds that is 120 bpm.
  const double bpm = 60.0 * (count * 4.0 / den) / seconds;
  if (!time::check_tempo(bpm)) return std::unexpected(invalid_tempo(id, bpm));
  // No `EndGuard` here: the old tempo is not put back at the end of the selection.
  if (auto r = s.tempo.set_tempo(std::max<std::int64_t>(range->start_tick, 0), bpm); !r)
    return std::unexpected(bad(id, r.error().message()));
  return Value{{"bpm", bpm}, {"tick", range->start_tick}};
}

// Moves the song start and carries along, by the same distance, the tempo and meter events after
// tick 0 and the clips of tracks that keep a tick timebase. Events shift in ticks, clips in
// samples.
CmdResult move_song_start(Engine& engine, const Value& params) {
  constexpr std::string_view id = "event.move_song_start";
  auto to = position_param(engine, id, params, "to");
  if (!to) return std::unexpected(to.error());
  if (!*to) return std::unexpected(bad(id, "`to` required"));
  const std::int64_t target = std::max<std::int64_t>(**to, 0);
  auto& s = engine.session_mut();
  const std::int64_t old = base::f64_to_i64(std::trunc(std::max(song_start(s), 0.0)));
  const std::int64_t delta = base::sat_sub(target, old);
  if (delta == 0) return Value{{"song_start", target}, {"moved", 0}};

  const double t0 = s.tempo.tempos.empty() ? 120.0 : s.tempo.tempo_at_tick(0);
  // Converts the distance to ticks at the tempo of tick 0, with 960 ticks to a quarter. 48000
  // samples at 48000 Hz and 120 bpm are one second, two quarters, so 1920 ticks.
  const auto shift = base::f64_to_i64(static_cast<double>(delta) * t0 * 960.0 / (s.sample_rate * 60.0));
  const auto m0 = s.tempo.meter_at_tick(0);
  // The new map is built to one side, so an error on the way returns with the session's map
  // untouched. It starts from the tempo and meter at tick 0, which do not move.
  auto built = time::TempoMap::make(t0, m0.numerator, m0.denominator);
  if (!built) return std::unexpected(bad(id, built.error().message()));
  for (const auto& t : s.tempo.tempos)
    if (t.tick >= 1)
      if (auto r = built->set_tempo(std::max<std::int64_t>(base::sat_add(t.tick, shift), 1), t.bpm); !r)
        return std::unexpected(bad(id, r.error().message()));
  for (const auto& m : s.tempo.meters)
    if (m.tick >= 1)
      if (auto r = built->set_meter(std::max<std::int64_t>(base::sat_add(m.tick, shift), 1), m.numerator,
                                    m.denominator);
          !r)
        return std::unexpected(bad(id, r.error().message()));
  s.tempo = std::move(*built);

  using model::track::TrackKind;
  std::int64_t moved = 0;
  for (auto& handle : s.tracks) {
    const auto kind = handle->kind;
    const bool timeline_kind = kind == TrackKind::Audio || kind == TrackKind::Midi ||
                               kind == TrackKind::Instrument || kind == TrackKind::Video;
    // These tests use the read-only handle, so `mut()` is asked for only on tracks that take part;
    // the others keep their clips where they are.
    if (!handle->ticks_timebase || !timeline_kind || handle->clips().empty()) continue;
    auto* pl = handle.mut().active_mut();
    if (!pl) continue;
    for (auto& c : pl->clips.mut()) {
      c.start = std::max<std::int64_t>(base::sat_add(c.start, delta), 0);
      // Counts the clips handled, including one that was held at 0 by the clamp.
      ++moved;
    }
    pl->sort();
  }
  // Stored last, since the old start had to be read to work out the distance.
  s.edit.values["song.start"] = static_cast<double>(target);
  return Value{{"song_start", target}, {"moved", moved}};
}

}  // namespace halvorin::engine::cmd::event_more
