// MIDI input and playback settings kept in the session's settings store: input quantize, per-track MIDI
// offsets and real-time properties, and the MIDI Operations window state.

#include "cmd/event/handlers.hpp"

#include <halvorin/engine/params.hpp>
#include <halvorin/engine/settings_store.hpp>

#include <halvorin/base/numbers.hpp>

#include <cmath>

namespace halvorin::engine::cmd::event_more {

namespace {

// Keeps MIDI options in the session's edit state: numbers in a map under dotted string keys, and
// the input quantize switch as the presence of a flag. The handlers that change settings store the
// parameters they receive and then answer with the resulting state, so calling them without
// settings reads the current ones. Defaults are applied on reading, when a key is absent or its
// value is not finite. Retrospective record reads the same input quantize keys with its own copies
// of the defaults, so the two must be changed together.
double stored(const Session& s, const std::string& key, double fallback) {
  auto it = s.edit.values.find(key);
  return it != s.edit.values.end() && std::isfinite(it->second) ? it->second : fallback;
}

}  // namespace

Value input_quantize_state(const Session& s) {
  return Value{{"enabled", s.edit.flags.contains("midi.input_quantize")},
               {"grid_ticks", stored(s, "midi.input_quantize.grid_ticks", 240.0)},
               {"strength", stored(s, "midi.input_quantize.strength", 100.0)},
               {"swing", stored(s, "midi.input_quantize.swing", 0.0)}};
}

CmdResult midi_ops_window(Engine& engine, const Value&) {
  const auto& s = engine.session();
  return Value{{"input_quantize", input_quantize_state(s)},
               {"performances", s.midi_originals.size()},
               {"rtp", more_util::values_with_prefix(s.edit, "rtp.")}};
}

CmdResult input_quantize(Engine& engine, const Value& params) {
  auto& s = engine.session_mut();
  // A non-boolean `enabled` is ignored, leaving the switch as it was.
  if (const auto* v = raw_param(params, "enabled"); v && v->is_boolean()) {
    if (v->get<bool>())
      s.edit.flags.insert("midi.input_quantize");
    else
      s.edit.flags.erase("midi.input_quantize");
  }
  if (const auto* grid = raw_param(params, "grid"))
    s.edit.values["midi.input_quantize.grid_ticks"] = static_cast<double>(note_ticks(grid, 240));
  // Strength and swing are kept as percentages; retrospective record divides them by 100 when it
  // quantizes.
  more_util::store_value(s.edit, params, "strength", "midi.input_quantize.strength", 0.0, 100.0);
  more_util::store_value(s.edit, params, "swing", "midi.input_quantize.swing", 0.0, 100.0);
  return input_quantize_state(s);
}

CmdResult midi_offsets(Engine& engine, const Value& params) {
  constexpr std::string_view id = "event.midi_track_offsets";
  auto track = track_param(engine, id, params, "track");
  if (!track) return std::unexpected(track.error());
  auto offset = position_param(engine, id, params, "offset");
  if (!offset) return std::unexpected(offset.error());
  auto& s = engine.session_mut();
  auto key = [](model::TrackId t) { return "midi.offset." + std::to_string(t.get()); };
  // Both values are needed to store an offset; with one missing the call only lists.
  if (*track && *offset) {
    // The limit is ten seconds either way, for example 480000 samples at 48 kHz.
    const auto limit = base::f64_to_i64(static_cast<double>(s.sample_rate) * 10.0);
    s.edit.values[key(**track)] = static_cast<double>(std::clamp(**offset, -limit, limit));
  }
  Value list = Value::array();
  // Lists each MIDI track, with 0 for those that have no stored offset.
  for (const auto& t : s.tracks) {
    if (!ticks_and_clips::is_midi_track(s, t->id)) continue;
    list.push_back(Value{{"track", t->id.get()}, {"name", t->name}, {"offset", stored(s, key(t->id), 0.0)}});
  }
  return Value{{"offsets", std::move(list)}};
}

CmdResult midi_rtp(Engine& engine, const Value& params) {
  auto tracks = tracks_param(engine, "event.midi_rtp", params);
  if (!tracks) return std::unexpected(tracks.error());
  auto& s = engine.session_mut();
  const bool clear = bool_or(params, "clear", false);
  for (const auto t : *tracks) {
    // Clearing wins over property values passed in the same call.
    if (clear) {
      // The closing dot keeps ids apart: "rtp.1." does not match keys beginning "rtp.12.".
      const auto prefix = "rtp." + std::to_string(t.get()) + ".";
      std::erase_if(s.edit.values, [&](const auto& kv) { return kv.first.starts_with(prefix); });
      continue;
    }
    const struct {
      const char* name;
      double lo, hi;
    } props[] = {
        {"velocity", -127, 127}, {"transpose", -127, 127}, {"duration", 1, 1000}, {"delay", -1e7, 1e7}};
    for (const auto& p : props)
      more_util::store_value(s.edit, params, p.name, more_util::track_key("rtp", t.get(), p.name), p.lo,
                             p.hi);
  }
  // The answer covers the stored properties of all tracks, not only those just edited.
  return Value{{"rtp", more_util::values_with_prefix(s.edit, "rtp.")}};
}

}  // namespace halvorin::engine::cmd::event_more
