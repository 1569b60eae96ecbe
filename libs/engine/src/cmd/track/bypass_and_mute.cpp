// Bypassing inserts and muting sends of the selected tracks: all at once, or by slot range (A-E, F-J)
// and by plug-in category; and the second track table, whose other handlers live in routing.cpp,
// midi_tracks.cpp, presets.cpp, trim.cpp and playlists.cpp.

#include "cmd/modules.hpp"
#include "cmd/track/handlers.hpp"

#include <halvorin/dsp/external_id.hpp>
#include <halvorin/dsp/registry.hpp>

#include <algorithm>
#include <functional>

namespace halvorin::engine::cmd::track {

// Sets the bypass of all filled insert slots on the listed tracks to one common state, either the
// one given or one found by looking at them first.
CmdResult bypass_inserts(Engine& engine, const Value& params) {
  auto list = tracks_required(engine, "track.bypass_inserts", params);
  if (!list) return std::unexpected(list.error());
  const auto wanted = bool_param(params, "bypass");
  Session& s = engine.session_mut();
  bool value = false;
  if (wanted) {
    value = *wanted;
  } else {
    // Toggle rule: one active insert is enough to choose bypass for all. With one of three inserts
    // active, the first call bypasses all three and the next makes all three active. If there are
    // no inserts, `value` stays false.
    for (auto t : *list)
      if (const Track* track = s.track(t))
        for (const auto& slot : track->mixer.inserts)
          if (slot && !slot->bypass) value = true;
  }
  // Writing is a separate pass, since the choice above needs the old states of all the tracks.
  // Empty slots stay empty.
  for (auto t : *list)
    if (Track* track = s.track_mut(t))
      for (auto& slot : track->mixer.inserts)
        if (slot) slot->bypass = value;
  return Value{{"bypass", value}};
}

// A call without `mute` mutes the sends and does not toggle them. This differs from
// `mute_sends_where` below, where a missing `mute` means toggle.
CmdResult mute_sends(Engine& engine, const Value& params) {
  auto list = tracks_required(engine, "track.mute_sends", params);
  if (!list) return std::unexpected(list.error());
  const bool value = bool_or(params, "mute", true);
  Session& s = engine.session_mut();
  for (auto t : *list)
    if (Track* track = s.track_mut(t))
      for (auto& slot : track->mixer.sends)
        if (slot) slot->mute = value;
  return Value{{"mute", value}};
}

}  // namespace halvorin::engine::cmd::track

namespace halvorin::engine::cmd::track_more {

namespace {

using model::session::Session;
using model::track::Track;

// Only built-in plug-ins have a category; external ids never match one.
std::optional<dsp::Category> category_of(const std::string& plugin) {
  // External ids are sorted out before the registry of built-in plug-ins is asked.
  if (dsp::external::is_clap_or_vst3(plugin)) return std::nullopt;
  const auto* info = dsp::plugins::plugin_info(plugin);
  if (!info) return std::nullopt;
  return info->category;
}

using SlotTest = std::function<bool(std::size_t, std::optional<dsp::Category>)>;

// Shared body of the slot range and category commands. `matches` picks the inserts; the toggle
// decision looks at those alone, so an active insert outside the range or category has no
// influence on it.
CmdResult bypass_where(Engine& engine, const Value& params, const SlotTest& matches) {
  auto list = tracks_required(engine, "track.bypass_inserts", params);
  if (!list) return std::unexpected(list.error());
  const auto wanted = bool_param(params, "bypass");
  Session& s = engine.session_mut();
  // Walks the filled, matching slots of the listed tracks. The deciding pass and the writing pass
  // both use it, which guarantees that they see the same inserts.
  auto each = [&](auto&& f) {
    for (auto t : *list)
      if (Track* track = s.track_mut(t))
        for (std::size_t k = 0; k < track->mixer.inserts.size(); ++k) {
          auto& slot = track->mixer.inserts[k];
          if (slot && matches(k, category_of(slot->plugin))) f(*slot);
        }
  };
  // Stays false when nothing matches, so a toggle without matches reports `bypass` false and 0
  // inserts.
  bool state = false;
  if (wanted)
    state = *wanted;
  else
    each([&](const model::mixer::Insert& i) { state = state || !i.bypass; });
  std::uint64_t count = 0;
  // Runs after `state` is final; writing during the first pass would change the states the
  // decision is based on. `count` covers all matches, including inserts that were already in that
  // state.
  each([&](model::mixer::Insert& i) {
    i.bypass = state;
    ++count;
  });
  return Value{{"bypass", state}, {"inserts", count}};
}

// Shared body of the send range commands. The range is half open: `from` is included and `to` is
// not, so 0 and 5 cover slots 0 to 4. Without `mute`, the sends in the range toggle together.
CmdResult mute_sends_where(Engine& engine, const Value& params, std::size_t from, std::size_t to) {
  auto list = tracks_required(engine, "track.mute_sends", params);
  if (!list) return std::unexpected(list.error());
  const auto wanted = bool_param(params, "mute");
  Session& s = engine.session_mut();
  // The upper end is limited to the number of slots the track has. With 5 slots, the range 5 to 10
  // runs zero times.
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
  // Counts the filled slots that were written, not the ones whose state changed.
  std::uint64_t count = 0;
  each([&](model::mixer::SendSlot& x) {
    x.mute = state;
    ++count;
  });
  return Value{{"mute", state}, {"sends", count}};
}

// Letters map to zero-based slots: A is 0 and E is 4.
CmdResult bypass_ae(Engine& e, const Value& p) {
  return bypass_where(e, p, [](std::size_t k, auto) { return k < 5; });
}
// F is slot 5 and J is slot 9. The upper bound keeps slots from 10 on out of this command.
CmdResult bypass_fj(Engine& e, const Value& p) {
  return bypass_where(e, p, [](std::size_t k, auto) { return k >= 5 && k < 10; });
}
// The category is a template argument because a table row needs a plain handler function, which
// cannot carry a captured value. Each category used in the table gets a function of its own this
// way.
template <dsp::Category C>
CmdResult bypass_category(Engine& e, const Value& p) {
  // An empty optional does not equal any category, so external and unknown plug-ins are left alone
  // by these commands.
  return bypass_where(e, p, [](std::size_t, std::optional<dsp::Category> c) { return c == C; });
}
// Passes the slot limits directly, as sends are picked by position alone and need no test
// function.
CmdResult mute_ae(Engine& e, const Value& p) {
  return mute_sends_where(e, p, 0, 5);
}
CmdResult mute_fj(Engine& e, const Value& p) {
  return mute_sends_where(e, p, 5, 10);
}

// Builds one row of this table. `undoable` comes last with a default of true, so a row has to ask
// explicitly to be left out of undo.
CommandSpec row(std::optional<std::string_view> shortcut, std::string_view id, std::string_view label,
                std::vector<std::string_view> menu, std::string_view params, Guard guard, Handler run,
                bool undoable = true) {
  return table_row(shortcut, id, label, std::move(menu), params, guard, run, true, undoable);
}

}  // namespace

// Rows join an id, the help text, a guard and a handler. The ids are what callers use, so changing
// one breaks scripts that name it. `track.save_preset` passes false for `undoable`, since it
// writes a file instead of editing the session, and `track.coalesce_vca` is the one row guarded by
// `has_tracks` instead of `has_selection`.
std::vector<CommandSpec> specs() {
  using M = std::vector<std::string_view>;
  // Menu paths from the outermost entry inwards, shared by the rows. Rows that pass `{}` instead
  // have no menu path.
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
