// The second clip table: regrouping, taking loops apart, conforming clips to the session tempo, clip
// effects and the pitch-preserving re-render. Effects handlers live in effects.cpp.

#include "cmd/clip/clip_more_handlers.hpp"
#include "cmd/clip/handlers.hpp"
#include "cmd/modules.hpp"

#include <halvorin/engine/params.hpp>

#include <halvorin/base/numbers.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace halvorin::engine::cmd::clip_more {

using json::Value;
using model::ClipId;
using model::clip::Clip;

bool same_material(const Clip& a, const Clip& b) {
  if (a.length != b.length) return false;
  if (const auto* x = a.content.audio()) {
    const auto* y = b.content.audio();
    return y != nullptr && x->source == y->source && x->offset == y->offset;
  }
  if (const auto* x = a.content.video()) {
    const auto* y = b.content.video();
    return y != nullptr && x->source == y->source && x->offset == y->offset;
  }
  const auto* x = a.content.midi();
  const auto* y = b.content.midi();
  return x != nullptr && y != nullptr && *x->sequence == *y->sequence;
}

namespace {

CmdResult regroup(Engine& engine, const Value& params) {
  const auto ids = clip_ids_param(engine, params);
  if (ids.size() < 2) return std::unexpected(bad("clip.regroup", "select two or more clips"));
  auto& session = engine.session_mut();
  std::map<std::uint64_t, std::uint64_t> counts;
  for (auto id : ids) {
    auto found = session.find_clip(id);
    if (found && found->second->group) ++counts[*found->second->group];
  }
  std::optional<std::uint64_t> group;
  std::uint64_t best = 0;
  // Ascending ids with >=, so among equal counts the highest id wins.
  for (const auto& [g, n] : counts)
    if (n >= best) {
      best = n;
      group = g;
    }
  const auto g = group ? *group : session.alloc();
  std::uint64_t put = 0;
  for (auto id : ids)
    if (auto* c = session.find_clip_mut(id)) {
      c->group = g;
      ++put;
    }
  return Value{{"group", g}, {"clips", put}};
}

// The loop chain through a clip on its playlist: back to the first clip, then forward over the copies.
std::vector<ClipId> loop_chain(const std::vector<Clip>& list, const Clip& from) {
  const Clip* current = &from;
  for (std::size_t step = 0; step < list.size(); ++step) {
    auto it = std::ranges::find_if(list, [&](const Clip& c) {
      return c.id != current->id && c.end() == current->start && same_material(c, *current);
    });
    if (it == list.end()) break;
    current = &*it;
  }
  std::vector<ClipId> chain{current->id};
  for (;;) {
    auto it = std::ranges::find_if(list, [&](const Clip& c) {
      return std::ranges::find(chain, c.id) == chain.end() && c.start == current->end() &&
             same_material(c, *current);
    });
    if (it == list.end()) break;
    chain.push_back(it->id);
    current = &*it;
  }
  return chain;
}

CmdResult unloop(Engine& engine, const Value& params) {
  bool remove = true;
  if (auto mode = str_param(params, "mode")) {
    if (*mode == "flatten")
      remove = false;
    else if (*mode != "remove")
      return std::unexpected(bad("clip.unloop", fmt::format("unknown mode `{}`", *mode)));
  }
  const auto ids = clip_ids_param(engine, params);
  auto& session = engine.session_mut();
  std::vector<ClipId> handled;
  std::vector<ClipId> removed;
  std::uint64_t copies = 0;
  for (auto id : ids) {
    if (std::ranges::find(handled, id) != handled.end()) continue;
    auto found = clip::first_match(session, id);
    if (!found) continue;
    const auto track = found->first;
    const auto chain = loop_chain(session.track(track)->clips(), found->second);
    handled.insert(handled.end(), chain.begin(), chain.end());
    if (chain.size() < 2) continue;
    auto& list = session.track_mut(track)->active_mut()->clips.mut();
    if (remove) {
      std::erase_if(list, [&](const Clip& c) {
        return c.id != chain.front() && std::ranges::find(chain, c.id) != chain.end();
      });
      removed.insert(removed.end(), chain.begin() + 1, chain.end());
    } else {
      for (auto& c : list)
        if (std::ranges::find(chain, c.id) != chain.end()) c.group.reset();
    }
    copies += chain.size() - 1;
  }
  if (copies == 0) return std::unexpected(bad("clip.unloop", "the selection is not a looped clip"));
  std::erase_if(session.edit.selected_clips,
                [&](ClipId id) { return std::ranges::find(removed, id) != removed.end(); });
  return Value{{"copies", copies}, {"removed", remove}};
}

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

CmdResult conform(Engine& engine, const Value& params) {
  std::optional<double> source_bpm;
  if (auto v = finite_param(params, "source_bpm")) {
    if (*v < 5.0 || *v > 1000.0)
      return std::unexpected(bad("clip.conform_to_tempo", "source_bpm must be 5..1000"));
    source_bpm = *v;
  }
  const auto ids = clip_ids_param(engine, params);
  auto& session = engine.session_mut();
  Value out = Value::array();
  for (auto id : ids) {
    auto found = session.find_clip(id);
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
    auto* w = session.find_clip_mut(id);
    w->stretch = r;
    w->length = n;
    w->fade_in.len = std::min(w->fade_in.len, n);
    w->fade_out.len = std::min(w->fade_out.len, n);
    out.push_back(Value{{"clip", id.get()},
                        {"source_bpm", finite_or_null(b)},
                        {"bpm", finite_or_null(z)},
                        {"stretch", finite_or_null(r)}});
  }
  return Value{{"clips", std::move(out)}};
}

CommandSpec row(std::string_view id, std::string_view label, std::optional<std::string_view> shortcut,
                std::vector<std::string_view> menu, std::string_view params, Handler run) {
  return table_row(shortcut, id, label, std::move(menu), params, has_selection, run, true, true);
}

}  // namespace

// Texts longer than a line, kept whole.
// clang-format off
constexpr std::string_view kUnloopParams = "{clips?, mode?: remove|flatten} — remove = keep only the original clip; flatten = keep the copies as ordinary clips";
constexpr std::string_view kConformParams = "{clips?, source_bpm?} — stretches audio clips so their length in bars follows the session tempo; the first conform records the clip's tempo";
// clang-format on

std::vector<CommandSpec> specs() {
  return {
      row("clip.regroup", "Regroup", "Cmd+Alt+R", {"Clip"},
          "{clips?} — puts the clips back into one clip group (reusing their most common group)", regroup),
      row("clip.unloop", "Unloop...", std::nullopt, {"Clip"}, kUnloopParams, unloop),
      row("clip.effects_set", "Set Clip Effects", std::nullopt, {},
          "{clips?, params: {name: number}} — stores clip-effect settings on the clips", effects_set),
      row("clip.effects_bypass", "Bypass", std::nullopt, {"Clip", "Clip Effects"},
          "{clips?, value?: bool} (toggles when omitted)", effects_bypass),
      row("clip.effects_render", "Render", std::nullopt, {"Clip", "Clip Effects"},
          "{clips?} — renders clip gain and fades into new audio and clears the clip effects",
          effects_render),
      row("clip.conform_to_tempo", "Conform to Tempo", std::nullopt, {"Clip"}, kConformParams, conform),
      row("clip.remove_pitch_shift", "Remove Pitch Shift", std::nullopt, {"Clip"},
          "{clips?} — re-renders vari-speed (stretched) clips with pitch preserved", remove_pitch_shift),
  };
}

}  // namespace halvorin::engine::cmd::clip_more
