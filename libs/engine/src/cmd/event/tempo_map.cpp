// Tempo, meter and key changes, and inserting or cutting a span of time across the whole session.

#include "cmd/event/handlers.hpp"

#include <halvorin/engine/edit.hpp>
#include <halvorin/engine/params.hpp>

#include <halvorin/base/numbers.hpp>
#include <halvorin/time/error.hpp>
#include <halvorin/time/tempo.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace halvorin::engine::cmd::event {

using json::Value;
using ticks_and_clips::to_ticks;

namespace {

// The fallback goes through the clamp as well, so the result lies in `lo`..`hi` whatever the
// caller passes; `lo` must not exceed `hi`.
std::int64_t clamped_int(const Value& params, std::string_view key, std::int64_t fallback, std::int64_t lo,
                         std::int64_t hi) {
  return std::clamp(i64_or(params, key, fallback), lo, hi);
}

// A marker moves as a whole or not at all, judged by its start alone: one that begins before
// `from` and reaches past it keeps both ends. The additions saturate, so a marker near the end of
// the int64 range stops there instead of wrapping round.
void move_markers_from(Session& s, std::int64_t from, std::int64_t delta) {
  for (auto& m : s.markers)
    if (m.start >= from) {
      m.start = base::sat_add(m.start, delta);
      m.end = base::sat_add(m.end, delta);
    }
}

}  // namespace

// Shared by `event.tempo` and `event.tempo_constant`; errors name `event.tempo` either way.
CmdResult tempo(Engine& engine, const Value& params) {
  constexpr std::string_view id = "event.tempo";
  // NaN stands for a `bpm` that was not given, so a missing value meets the same `check_tempo`
  // test below as a given one.
  double bpm = std::numeric_limits<double>::quiet_NaN();
  if (auto v = finite_param(params, "bpm")) bpm = *v;
  auto at = position_param(engine, id, params, "at");
  if (!at) return std::unexpected(at.error());
  auto start = position_param(engine, id, params, "start");
  if (!start) return std::unexpected(start.error());
  // `at` wins over `start`; with neither, the tempo goes to the very beginning.
  const std::int64_t pos = *at ? **at : (*start ? **start : 0);
  auto& s = engine.session_mut();
  const std::int64_t tick = to_ticks(s, pos);
  if (!time::check_tempo(bpm))
    return std::unexpected(bad(id, fmt::format("invalid tempo {}", time::format_bpm(bpm))));
  // A position before zero is written at tick 0, so no event is set at a negative tick.
  if (auto r = s.tempo.set_tempo(std::max<std::int64_t>(tick, 0), bpm); !r)
    return std::unexpected(bad(id, r.error().message()));
  return Value{{"tick", tick}, {"bpm", bpm}};
}

// Without `at` the position is 0, which is the anchor, so the command then removes nothing and
// answers `removed: false`.
CmdResult tempo_remove(Engine& engine, const Value& params) {
  constexpr std::string_view id = "event.tempo_remove";
  auto at = position_param(engine, id, params, "at");
  if (!at) return std::unexpected(at.error());
  auto& s = engine.session_mut();
  const std::int64_t tick = to_ticks(s, at->value_or(0));
  bool removed = false;
  // The first tempo is the map's anchor and stays.
  if (tick != 0) {
    // Comparing the number of events before and after tells whether one really lay at this tick.
    const auto before = s.tempo.tempos.size();
    s.tempo.remove_tempo(tick);
    removed = s.tempo.tempos.size() < before;
  }
  return Value{{"removed", removed}};
}

CmdResult meter(Engine& engine, const Value& params) {
  constexpr std::string_view id = "event.meter";
  // Clamping comes before the cast to unsigned: -3 becomes 1, where a bare cast would wrap it to a
  // huge number. In the same way 100 becomes 64.
  const auto num = static_cast<std::uint32_t>(clamped_int(params, "numerator", 4, 1, 64));
  const auto den = static_cast<std::uint32_t>(clamped_int(params, "denominator", 4, 1, 64));
  auto at = position_param(engine, id, params, "at");
  if (!at) return std::unexpected(at.error());
  auto& s = engine.session_mut();
  const std::int64_t tick = to_ticks(s, at->value_or(0));
  // The clamp bounds the two numbers only; whether they make a usable meter is left to
  // `set_meter`.
  if (auto r = s.tempo.set_meter(tick, num, den); !r)
    return std::unexpected(bad(id, fmt::format("invalid meter {}/{}", num, den)));
  return Value{{"meter", fmt::format("{}/{}", num, den)}};
}

CmdResult tempo_scale(Engine& engine, const Value& params) {
  constexpr std::string_view id = "event.tempo_scale";
  const double factor = finite_param(params, "factor").value_or(1.0);
  auto& s = engine.session_mut();
  if (auto r = s.tempo.scale_tempos(factor); !r) return std::unexpected(bad(id, r.error().message()));
  return Value::object();
}

// Opens a gap of `length` samples at `start`. On each track the clips are split there, then the
// active playlist's clips and the automation from `start` on move later; the markers follow once,
// after the tracks. With 48000 inserted at 96000, a clip starting at 96000 ends up at 144000.
CmdResult insert_time(Engine& engine, const Value& params) {
  constexpr std::string_view id = "event.insert_time";
  auto range = range_param(engine, id, params);
  if (!range) return std::unexpected(range.error());
  const auto [start, end] = *range;
  if (!(start < end)) return std::unexpected(bad(id, "give `start` and `length` or `end`"));
  const std::int64_t length = base::sat_sub(end, start);
  auto& s = engine.session_mut();
  // The split works on the whole session by track id, so the track is fetched by index again
  // afterwards and no reference is held across that call.
  for (std::size_t i = 0; i < s.tracks.size(); ++i) {
    const auto tid = s.tracks[i]->id;
    // Nothing may straddle the insertion point, or half a clip would be left behind.
    engine::edit::separate_at(s, tid, start);
    auto& track = s.tracks[i].mut();
    if (auto* pl = track.active_mut()) {
      const auto& view = pl->clips.get();
      // The read-only look comes first, so `mut()` is asked for only on a playlist where at least
      // one clip has to move.
      if (std::any_of(view.begin(), view.end(), [&](const auto& c) { return c.start >= start; }))
        for (auto& c : pl->clips.mut())
          if (c.start >= start) c.start = base::sat_add(c.start, length);
    }
    for (auto& lane : track.automation) lane.shift_from(start, length);
  }
  move_markers_from(s, start, length);
  return Value{{"inserted", length}};
}

// Takes `start`..`end` out and closes the gap. Clips are handled wholly by `edit::clear_range`;
// this function itself shifts only automation and markers.
CmdResult cut_time(Engine& engine, const Value& params) {
  constexpr std::string_view id = "event.cut_time";
  auto range = range_param(engine, id, params);
  if (!range) return std::unexpected(range.error());
  const auto [start, end] = *range;
  if (!(start < end)) return std::unexpected(bad(id, "selection is empty"));
  const std::int64_t length = base::sat_sub(end, start);
  auto& s = engine.session_mut();
  for (std::size_t i = 0; i < s.tracks.size(); ++i) {
    const auto tid = s.tracks[i]->id;
    engine::edit::clear_range(s, tid, start, end, true);
    auto& track = s.tracks[i].mut();
    // Clearing must come before the shift: points from `end` on land from `start` on, and clearing
    // afterwards would wipe them out.
    for (auto& lane : track.automation) {
      lane.clear_range(start, end);
      lane.shift_from(end, -length);
    }
  }
  // Erased before the move for the same reason as the automation. The span is half-open: cutting
  // 1000..3000 drops a marker at 1000, while one at 3000 stays and moves to 1000.
  std::erase_if(s.markers, [&](const auto& m) { return m.start >= start && m.start < end; });
  move_markers_from(s, end, -length);
  return Value{{"removed", length}};
}

// Unlike tempo and meter changes, a key change is stored at its sample position and not converted
// to ticks.
CmdResult add_key_change(Engine& engine, const Value& params) {
  constexpr std::string_view id = "event.add_key_change";
  std::string key = "C major";
  if (auto k = str_param(params, "key")) key = std::string(*k);
  auto at = position_param(engine, id, params, "at");
  if (!at) return std::unexpected(at.error());
  const std::int64_t pos = at->value_or(0);
  auto& s = engine.session_mut();
  // Dropping an entry at the same position first makes a repeated command replace the key there
  // instead of stacking a second one.
  std::erase_if(s.key_signatures, [&](const auto& k) { return k.first == pos; });
  s.key_signatures.emplace_back(pos, std::move(key));
  // The new entry was appended at the end, so the list is put back in order of position.
  std::stable_sort(s.key_signatures.begin(), s.key_signatures.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return Value::object();
}

// Changes nothing and reads no parameters; the answer is a fixed note.
CmdResult renumber_bars(Engine&, const Value&) {
  return Value{{"note", "bars start at 1"}};
}

}  // namespace halvorin::engine::cmd::event
