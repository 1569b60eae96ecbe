// Conforming audio clips to the session tempo: the first conform records the clip's own tempo and length,
// later ones stretch it so its length in bars follows the tempo map at the clip.

#include "cmd/clip/handlers.hpp"

#include <halvorin/engine/clips.hpp>
#include <halvorin/engine/params.hpp>

#include <halvorin/base/numbers.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>

namespace halvorin::engine::cmd::clip_more {

using json::Value;
using model::clip::Clip;

namespace {

// Samples per tick at a tempo, 960 ticks to the quarter note.
double samples_per_tick(double rate, double bpm) {
  return rate * 60.0 / (bpm * 960.0);
}

// The tick of a sample position and the session tempo there.
std::pair<std::int64_t, double> tempo_at(const Session& s, std::int64_t start) {
  const auto& events = s.tempo.tempos;
  const double rate = s.sample_rate;
  if (events.empty())
    return {base::f64_to_i64(static_cast<double>(start) / samples_per_tick(rate, 120.0)), 120.0};
  // Event 0 counts as lying at tick 0, sample 0, whatever its own tick.
  std::size_t at = 0;
  double sample = 0.0;
  double at_sample = 0.0;
  std::int64_t prev_tick = 0;
  for (std::size_t i = 1; i < events.size(); ++i) {
    sample += static_cast<double>(events[i].tick - prev_tick) * samples_per_tick(rate, events[i - 1].bpm);
    prev_tick = events[i].tick;
    if (sample > static_cast<double>(start)) break;
    at = i;
    at_sample = sample;
  }
  const std::int64_t base_tick = at == 0 ? 0 : events[at].tick;
  const auto tick =
      base::f64_to_i64((static_cast<double>(start) - at_sample) / samples_per_tick(rate, events[at].bpm) +
                       static_cast<double>(base_tick));
  double bpm = events.front().bpm;
  for (const auto& e : events)
    if (e.tick <= tick) bpm = e.bpm;
  return {tick, bpm};
}

Value finite_or_null(double v) {
  return std::isfinite(v) ? Value(v) : Value(nullptr);
}

}  // namespace

CmdResult conform(Engine& engine, const Value& params) {
  std::optional<double> source_bpm;
  if (auto v = finite_param(params, "source_bpm")) {
    if (*v < 5.0 || *v > 1000.0)
      return std::unexpected(bad("clip.conform_to_tempo", "source_bpm must be 5..1000"));
    source_bpm = *v;
  }
  const auto ids = clip_ids_param(engine, params);
  auto& session = engine.session_mut();
  // Placing a clip again moves the others in its playlist; the index is then made anew.
  std::optional<more_util::ClipIndex> index(std::in_place, session);
  Value out = Value::array();
  for (auto id : ids) {
    auto found = index->find(session, id);
    if (!found) continue;
    const Clip& c = *found->second;
    if (c.content.audio() == nullptr || c.edit_locked) continue;
    const double s = std::isfinite(c.stretch) && c.stretch > 0.0 ? c.stretch : 1.0;
    const double z = tempo_at(session, c.start).second;
    const auto bpm_key = fmt::format("clip.bpm.{}", id.get());
    const auto len_key = fmt::format("clip.len0.{}", id.get());
    auto& values = session.edit.values;
    double b = z;
    if (source_bpm)
      b = *source_bpm;
    else if (auto it = values.find(bpm_key); it != values.end() && std::isfinite(it->second))
      b = it->second;
    double l = static_cast<double>(c.length) / s;
    if (auto it = values.find(len_key); it != values.end() && std::isfinite(it->second)) l = it->second;
    l = std::max(l, 1.0);
    values[bpm_key] = b;
    values[len_key] = l;
    const double r = std::clamp(b / z, 0.05, 20.0);
    const auto n = std::max<std::int64_t>(base::f64_to_i64(l * r), 1);
    const auto track = found->first;
    const auto& list = session.track(track)->clips();
    const auto next = static_cast<std::size_t>(found->second - list.data()) + 1;
    if (next < list.size() && list[next].start < base::sat_add(c.start, n)) {
      // A clip that grows over its neighbour is placed again: clips never layer.
      Clip conformed = c;
      conformed.set_stretch(r);
      conformed.length = n;
      conformed.fade_in.len = std::min(conformed.fade_in.len, n);
      conformed.fade_out.len = std::min(conformed.fade_out.len, n);
      more_util::replace_clip(session, track, id, std::move(conformed));
      index.emplace(session);
    } else {
      auto* w = index->find_mut(session, id);
      w->set_stretch(r);
      w->length = n;
      w->fade_in.len = std::min(w->fade_in.len, n);
      w->fade_out.len = std::min(w->fade_out.len, n);
    }
    out.push_back(Value{{"clip", id.get()},
                        {"source_bpm", finite_or_null(b)},
                        {"bpm", finite_or_null(z)},
                        {"stretch", finite_or_null(r)}});
  }
  return Value{{"clips", std::move(out)}};
}

}  // namespace halvorin::engine::cmd::clip_more
