// The second track table: object or bed routing, aux to folder, MIDI extraction, presets, bypassing
// inserts and muting sends by slot range or plug-in category, MIDI real-time properties, trim, VCA and
// target playlists.

#include "cmd/modules.hpp"
#include "cmd/track/handlers.hpp"
#include "cmd/track/track_more_handlers.hpp"

#include <halvorin/base/numbers.hpp>
#include <halvorin/dsp/registry.hpp>
#include <halvorin/midi/sequence.hpp>
#include <halvorin/model/channel_format.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <functional>

namespace halvorin::engine::cmd::track_more {

namespace {

using model::TrackId;
using model::mixer::ChannelFormat;
using model::session::Session;
using model::track::Track;
using model::track::TrackKind;

CmdResult object(Engine& engine, const Value& params) {
  auto list = tracks_required(engine, "track.object", params);
  if (!list) return std::unexpected(list.error());
  const auto wanted = bool_param(params, "object");
  Session& s = engine.session_mut();
  Value out = Value::array();
  for (auto t : *list) {
    const auto key = fmt::format("object.{}", t.get());
    const bool state = wanted ? *wanted : !s.edit.flags.contains(key);
    if (state)
      s.edit.flags.insert(key);
    else
      s.edit.flags.erase(key);
    out.push_back(Value{{"object", state}, {"track", t.get()}});
  }
  return Value{{"tracks", out}};
}

CmdResult convert_aux(Engine& engine, const Value& params) {
  constexpr std::string_view id = "track.convert_aux_to_folder";
  auto list = tracks_required(engine, id, params);
  if (!list) return std::unexpected(list.error());
  Session& s = engine.session_mut();
  Value out = Value::array();
  for (auto t : *list) {
    Track* aux = s.track_mut(t);
    if (!aux || aux->kind != TrackKind::Aux) continue;
    aux->kind = TrackKind::Folder;
    aux->folder_open = true;
    const auto in = aux->mixer.input;
    std::uint64_t members = 0;
    if (in.is_bus())
      for (auto& other : s.tracks)
        if (other->id != t && other->mixer.output == in) {
          other.mut().folder = t;
          ++members;
        }
    out.push_back(Value{{"members", members}, {"track", t.get()}});
  }
  if (out.empty()) return std::unexpected(bad(id, "select one or more aux input tracks"));
  return Value{{"converted", out}};
}

CmdResult extract_midi(Engine& engine, const Value& params) {
  constexpr std::string_view id = "track.extract_midi";
  auto list = tracks_required(engine, id, params);
  if (!list) return std::unexpected(list.error());
  Session& s = engine.session_mut();
  Value out = Value::array();
  for (auto t : *list) {
    const Track* src = s.track(t);
    if (!src || (src->kind != TrackKind::Midi && src->kind != TrackKind::Instrument)) continue;
    std::vector<model::clip::Clip> clips;
    for (const auto& c : src->clips())
      if (c.content.midi()) clips.push_back(c);
    const auto color = src->color;
    const bool ticks = src->ticks_timebase;
    const auto made = s.add_track(TrackKind::Midi, ChannelFormat(ChannelFormat::Kind::Mono),
                                  fmt::format("{} MIDI", src->name));
    auto at = *s.track_index(made);
    auto moved = std::move(s.tracks[at]);
    s.tracks.erase(s.tracks.begin() + static_cast<std::ptrdiff_t>(at));
    s.tracks.insert(s.tracks.begin() + static_cast<std::ptrdiff_t>(*s.track_index(t)) + 1, std::move(moved));
    for (auto& c : clips) c.id = s.new_clip_id();
    Track* fresh = s.track_mut(made);
    const auto count = clips.size();
    if (auto* pl = fresh->active_mut()) {
      pl->clips = std::move(clips);
      pl->sort();
    }
    fresh->color = color;
    fresh->ticks_timebase = ticks;
    out.push_back(Value{{"clips", count}, {"from", t.get()}, {"track", made.get()}});
  }
  if (out.empty()) return std::unexpected(bad(id, "select a MIDI or instrument track"));
  return Value{{"tracks", out}};
}

// Only built-in plug-ins have a category; external ids never match one.
std::optional<dsp::Category> category_of(const std::string& plugin) {
  if (plugin.starts_with("clap:") || plugin.starts_with("vst3:")) return std::nullopt;
  const auto* info = dsp::plugins::plugin_info(plugin);
  if (!info) return std::nullopt;
  return info->category;
}

using SlotTest = std::function<bool(std::size_t, std::optional<dsp::Category>)>;

CmdResult bypass_where(Engine& engine, const Value& params, const SlotTest& matches) {
  auto list = tracks_required(engine, "track.bypass_inserts", params);
  if (!list) return std::unexpected(list.error());
  const auto wanted = bool_param(params, "bypass");
  Session& s = engine.session_mut();
  auto each = [&](auto&& f) {
    for (auto t : *list)
      if (Track* track = s.track_mut(t))
        for (std::size_t k = 0; k < track->mixer.inserts.size(); ++k) {
          auto& slot = track->mixer.inserts[k];
          if (slot && matches(k, category_of(slot->plugin))) f(*slot);
        }
  };
  bool state = false;
  if (wanted)
    state = *wanted;
  else
    each([&](const model::mixer::Insert& i) { state = state || !i.bypass; });
  std::uint64_t count = 0;
  each([&](model::mixer::Insert& i) {
    i.bypass = state;
    ++count;
  });
  return Value{{"bypass", state}, {"inserts", count}};
}

CmdResult mute_sends_where(Engine& engine, const Value& params, std::size_t from, std::size_t to) {
  auto list = tracks_required(engine, "track.mute_sends", params);
  if (!list) return std::unexpected(list.error());
  const auto wanted = bool_param(params, "mute");
  Session& s = engine.session_mut();
  auto each = [&](auto&& f) {
    for (auto t : *list)
      if (Track* track = s.track_mut(t))
        for (std::size_t k = from; k < std::min(to, track->mixer.sends.size()); ++k)
          if (auto& slot = track->mixer.sends[k]) f(*slot);
  };
  bool state = false;
  if (wanted)
    state = *wanted;
  else
    each([&](const model::mixer::SendSlot& x) { state = state || !x.mute; });
  std::uint64_t count = 0;
  each([&](model::mixer::SendSlot& x) {
    x.mute = state;
    ++count;
  });
  return Value{{"mute", state}, {"sends", count}};
}

CmdResult bypass_ae(Engine& e, const Value& p) {
  return bypass_where(e, p, [](std::size_t k, auto) { return k < 5; });
}
CmdResult bypass_fj(Engine& e, const Value& p) {
  return bypass_where(e, p, [](std::size_t k, auto) { return k >= 5 && k < 10; });
}
template <dsp::Category C>
CmdResult bypass_category(Engine& e, const Value& p) {
  return bypass_where(e, p, [](std::size_t, std::optional<dsp::Category> c) { return c == C; });
}
CmdResult mute_ae(Engine& e, const Value& p) {
  return mute_sends_where(e, p, 0, 5);
}
CmdResult mute_fj(Engine& e, const Value& p) {
  return mute_sends_where(e, p, 5, 10);
}

// A stored property counts only when present and finite.
double property(const Session& s, std::uint64_t track, std::string_view name, double fallback, double lo,
                double hi) {
  auto it = s.edit.values.find(fmt::format("rtp.{}.{}", track, name));
  if (it == s.edit.values.end() || !std::isfinite(it->second)) return fallback;
  return std::clamp(it->second, lo, hi);
}

CmdResult write_rtp(Engine& engine, const Value& params) {
  auto list = tracks_required(engine, "track.write_midi_rtp", params);
  if (!list) return std::unexpected(list.error());
  Session& s = engine.session_mut();
  std::uint64_t total = 0;
  for (auto t : *list) {
    const auto velocity = static_cast<int>(std::trunc(property(s, t.get(), "velocity", 0, -127, 127)));
    const auto transpose = static_cast<int>(std::trunc(property(s, t.get(), "transpose", 0, -127, 127)));
    const double duration = property(s, t.get(), "duration", 100, 1, 1000);
    const auto delay = static_cast<std::int64_t>(std::trunc(property(s, t.get(), "delay", 0, -1e7, 1e7)));
    Track* track = s.track_mut(t);
    if (!track) continue;
    auto* pl = track->active_mut();
    if (!pl) continue;
    for (auto& c : pl->clips.mut()) {
      auto* m = c.content.midi();
      if (!m) continue;
      auto& seq = m->sequence.mut();
      for (auto& n : seq.notes) {
        n.velocity = static_cast<std::uint8_t>(std::clamp(n.velocity + velocity, 1, 127));
        n.pitch = static_cast<std::uint8_t>(std::clamp(n.pitch + transpose, 0, 127));
        const double scaled = std::round(static_cast<double>(n.length) * duration / 100.0);
        n.length = std::max<std::int64_t>(base::f64_to_i64(scaled), 1);
        n.start = std::max<std::int64_t>(base::sat_add(n.start, delay), 0);
      }
      seq.sort();
      total += seq.notes.size();
    }
    const auto prefix = fmt::format("rtp.{}.", t.get());
    std::erase_if(s.edit.values, [&](const auto& kv) { return kv.first.starts_with(prefix); });
  }
  return Value{{"notes", total}};
}

CommandSpec row(std::optional<std::string_view> shortcut, std::string_view id, std::string_view label,
                std::vector<std::string_view> menu, std::string_view params, Guard guard, Handler run,
                bool undoable = true) {
  return table_row(shortcut, id, label, std::move(menu), params, guard, run, true, undoable);
}

}  // namespace

std::vector<CommandSpec> specs() {
  using M = std::vector<std::string_view>;
  const M track{"Track"};
  const M bypass{"Track", "Bypass Inserts"};
  const M mute{"Track", "Mute Sends"};
  constexpr std::nullopt_t none = std::nullopt;
  constexpr std::string_view bypass_params = "{tracks?, bypass?: bool}";
  constexpr std::string_view mute_params = "{tracks?, mute?: bool} (toggles when omitted)";
  // Each text stays whole on one line, as users see it.
  // clang-format off
  return {
      row(none, "track.object", "Object / Bed", {},
          "{tracks?, object?: bool} — routes the tracks as immersive objects (true) or to the bed; toggles when `object` is omitted",
          has_selection, object),
      row(none, "track.convert_aux_to_folder", "Convert Aux to Routing Folder", track,
          "{tracks?} — aux inputs become routing folders; tracks feeding their input bus become members",
          has_selection, convert_aux),
      row(none, "track.extract_midi", "Extract MIDI to New Track", track,
          "{tracks?} — copies the MIDI clips of each MIDI/instrument track to a new MIDI track",
          has_selection, extract_midi),
      row(none, "track.save_preset", "Save Track Preset...", track,
          "{path, track?} — writes the track's type, width, mixer, inserts, sends and instrument as JSON",
          has_selection, save_preset, false),
      row(none, "track.load_preset", "Load Track Preset", {},
          "{path, tracks?} — applies a saved track preset's mixer, inserts, sends and instrument",
          has_selection, load_preset),
      row(none, "track.bypass_inserts_ae", "Inserts A-E", bypass, bypass_params, has_selection, bypass_ae),
      row(none, "track.bypass_inserts_fj", "Inserts F-J", bypass, bypass_params, has_selection, bypass_fj),
      row(none, "track.bypass_eq", "EQ", bypass, "{tracks?, bypass?: bool} — EQ plug-ins only", has_selection,
          bypass_category<dsp::Category::Eq>),
      row(none, "track.bypass_dynamics", "Dynamics", bypass, bypass_params, has_selection,
          bypass_category<dsp::Category::Dynamics>),
      row(none, "track.bypass_reverb", "Reverb", bypass, bypass_params, has_selection,
          bypass_category<dsp::Category::Reverb>),
      row(none, "track.bypass_delay", "Delay", bypass, bypass_params, has_selection,
          bypass_category<dsp::Category::Delay>),
      row(none, "track.bypass_modulation", "Modulation", bypass, bypass_params, has_selection,
          bypass_category<dsp::Category::Modulation>),
      row(none, "track.mute_sends_ae", "Sends A-E", mute, mute_params, has_selection, mute_ae),
      row(none, "track.mute_sends_fj", "Sends F-J", mute, mute_params, has_selection, mute_fj),
      row(none, "track.write_midi_rtp", "Write MIDI Real-Time Properties", track,
          "{tracks?} — writes the track's real-time properties (velocity, transpose, duration, delay) into its notes and resets them",
          has_selection, write_rtp),
      row(none, "track.trim_automation_write", "Write Trim Automation", {},
          "{tracks?, start?, end?, db} — writes a relative volume trim (dB) over a range", has_selection,
          trim_write),
      row(none, "track.coalesce_trim", "Coalesce Trim Automation", track,
          "{tracks?} — adds trim automation into volume automation and removes the trim", has_selection,
          coalesce_trim),
      row(none, "track.coalesce_vca", "Coalesce VCA Controller Automation", track,
          "{tracks?} — for selected VCA masters: folds VCA level/automation into every member's volume automation, then resets the VCA",
          has_tracks, coalesce_vca),
      row(none, "track.designate_target_playlist", "Designate as Target Playlist", track,
          "{tracks?, index?} — the active playlist (or `index`) becomes the target for Copy/Move Selection to",
          has_selection, designate_target),
      row(none, "track.show_target_playlist", "Show Target Playlist", track,
          "{tracks?} — makes the target playlist the main playlist", has_selection, show_target),
      row("Ctrl+Alt+Shift+Left", "track.toggle_recent_playlist", "Toggle Recent Playlist", track,
          "{tracks?} — swaps to the previously shown playlist", has_selection, toggle_recent),
  };
  // clang-format on
}

}  // namespace halvorin::engine::cmd::track_more
