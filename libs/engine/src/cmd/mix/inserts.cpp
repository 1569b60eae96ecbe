// The insert commands of the mixer table: they edit the session's description of the ten insert slots;
// the renderer makes the plug-in instances from it on its next render.

#include "cmd/mix/handlers.hpp"

#include <halvorin/model/session.hpp>

#include <fmt/format.h>

#include <utility>

namespace halvorin::engine::cmd::mix {

using json::Value;
using model::mixer::Insert;

namespace {

// Edits the insert slots stored in a track's mixer: filling, emptying, bypassing, swapping and
// setting parameters. A slot is an optional entry at a fixed index, so an empty slot keeps its
// place and the others never shift. Handlers that change an existing insert resolve track and slot
// with `track_slot`, then fetch the entry through `slot_mut`, which gives null for an unknown
// track, an index past the stored slots or an empty slot. Parameter names and ranges come from the
// plug-in description, and numbers pass through `clamp_to` before they are stored.
Insert* slot_mut(Engine& engine, model::TrackId track, std::size_t slot) {
  auto* t = engine.session_mut().track_mut(track);
  if (!t || slot >= t->mixer.inserts.size() || !t->mixer.inserts[slot]) return nullptr;
  return &*t->mixer.inserts[slot];
}

}  // namespace

Insert fresh_insert(std::string_view plugin, const dsp::PluginInfo& info) {
  auto ins = Insert::make(plugin);
  // Every parameter in the description gets an entry, so later edits overwrite a default instead
  // of adding a missing key.
  for (const auto& p : info.params) ins.params[std::string(p.id)] = p.default_value;
  return ins;
}

CmdResult insert(Engine& engine, const Value& params) {
  constexpr std::string_view id = "mix.insert";
  auto plugin = str_param(params, "plugin");
  if (!plugin) return std::unexpected(bad(id, "`plugin` required"));
  const auto* info = clap::plugin_info(*plugin);
  if (!info) return std::unexpected(bad(id, fmt::format("unknown plugin `{}`", *plugin)));
  auto first = first_track(engine, id, params);
  if (!first) return std::unexpected(first.error());
  const auto track = *first;
  const auto& inserts = engine.session().track(track)->mixer.inserts;
  auto slot = slot_of(params, "slot");
  // Without a readable slot the first empty one is taken: with 0 and 1 filled, the insert goes to
  // 2. An explicit slot is used even when occupied, and its insert is replaced.
  if (!slot) {
    for (std::size_t i = 0; i < inserts.size() && i < model::mixer::kInsertSlots; ++i)
      if (!inserts[i]) {
        slot = i;
        break;
      }
    if (!slot) return std::unexpected(bad(id, "all insert slots are in use"));
  }

  // Built as a local value and stored only at the end, so an unknown parameter name below returns
  // an error with the session's slots unchanged.
  auto ins = fresh_insert(info->id, *info);
  if (const auto* given = raw_param(params, "params"); given && given->is_object()) {
    for (const auto& [key, value] : given->items()) {
      const auto* p = info->param(key);
      if (!p) return std::unexpected(bad(id, fmt::format("`{}` has no parameter `{}`", *plugin, key)));
      // A value that is not a number selects the parameter's default; it is not an error.
      ins.params[key] =
          value.is_number() ? clamp_to(*p, static_cast<float>(value.get<double>())) : p->default_value;
    }
  }
  auto* t = engine.session_mut().track_mut(track);
  // The slot list may be shorter than the chosen index, so it is grown to its full size before the
  // assignment.
  if (t->mixer.inserts.size() <= *slot) t->mixer.inserts.resize(model::mixer::kInsertSlots);
  t->mixer.inserts[*slot] = std::move(ins);
  return Value{{"track", track.value}, {"slot", *slot}, {"plugin", std::string(info->id)}};
}

CmdResult insert_remove(Engine& engine, const Value& params) {
  auto target = track_slot(engine, params, "mix.insert_remove");
  if (!target) return std::unexpected(target.error());
  auto* t = engine.session_mut().track_mut(target->first);
  // Removing from an empty slot, or from one past the stored list, succeeds and changes nothing.
  if (target->second < t->mixer.inserts.size()) t->mixer.inserts[target->second].reset();
  return Value::object();
}

CmdResult insert_bypass(Engine& engine, const Value& params) {
  constexpr std::string_view id = "mix.insert_bypass";
  auto target = track_slot(engine, params, id);
  if (!target) return std::unexpected(target.error());
  const auto value = bool_param(params, "value");
  auto* ins = slot_mut(engine, target->first, target->second);
  if (!ins) return std::unexpected(bad(id, "empty slot"));
  // Without a value the command toggles; the reply carries the resulting state, so a caller can
  // tell which way it went.
  ins->bypass = value ? *value : !ins->bypass;
  return Value{{"bypass", ins->bypass}};
}

CmdResult insert_param(Engine& engine, const Value& params) {
  constexpr std::string_view id = "mix.insert_param";
  auto target = track_slot(engine, params, id);
  if (!target) return std::unexpected(target.error());
  auto param = str_param(params, "param");
  if (!param) return std::unexpected(bad(id, "`param` required"));
  const auto number = finite_param(params, "value");
  if (!number) return std::unexpected(bad(id, "`value` must be a number"));
  const auto value = static_cast<float>(*number);
  auto* ins = slot_mut(engine, target->first, target->second);
  if (!ins) return std::unexpected(bad(id, "empty slot"));
  // The description is looked up by the id stored in the slot, not by anything in the request, so
  // the parameter is checked against the plug-in that is really there.
  const auto* info = clap::plugin_info(ins->plugin);
  if (!info) return std::unexpected(bad(id, "unknown plugin"));
  const auto* p = info->param(*param);
  if (!p) return std::unexpected(bad(id, fmt::format("`{}` has no parameter `{}`", info->id, *param)));
  const float stored = clamp_to(*p, value);
  ins->params[std::string(*param)] = stored;
  // Returns the stored number, not the requested one: for a parameter ranging over 0..1, a request
  // of 1.5 is answered with 1.
  return Value{{"value", stored}};
}

CmdResult insert_params(Engine& engine, const Value& params) {
  constexpr std::string_view id = "mix.insert_params";
  auto target = track_slot(engine, params, id);
  if (!target) return std::unexpected(target.error());
  const auto* given = raw_param(params, "params");
  if (!given || !given->is_object()) return std::unexpected(bad(id, "`params` must be an object"));
  auto preset = str_param(params, "preset");
  auto* ins = slot_mut(engine, target->first, target->second);
  if (!ins) return std::unexpected(bad(id, "empty slot"));
  const auto* info = clap::plugin_info(ins->plugin);
  if (!info) return std::unexpected(bad(id, "unknown plugin"));
  std::size_t set = 0;
  for (const auto& [key, value] : given->items()) {
    const auto* p = info->param(key);
    // Unlike `insert`, which rejects an unknown name, this skips entries that are unknown, not
    // numeric or not finite and applies the rest. The returned count tells a caller how many were
    // taken: two good entries and one unknown name give 2.
    if (!p || !value.is_number() || !std::isfinite(value.get<double>())) continue;
    ins->params[key] = clamp_to(*p, static_cast<float>(value.get<double>()));
    ++set;
  }
  // Only the name is recorded; the parameter values come from "params" alone. Without a preset in
  // the request the earlier name stays.
  if (preset) ins->preset = std::string(*preset);
  return Value{{"set", set}};
}

CmdResult insert_move(Engine& engine, const Value& params) {
  constexpr std::string_view id = "mix.insert_move";
  auto tracks = tracks_required(engine, id, params);
  if (!tracks) return std::unexpected(tracks.error());
  auto from = slot_of(params, "from");
  if (!from) return std::unexpected(bad(id, "`from` slot"));
  auto to = slot_of(params, "to");
  if (!to) return std::unexpected(bad(id, "`to` slot"));
  auto* t = engine.session_mut().track_mut(tracks->front());
  auto& inserts = t->mixer.inserts;
  // Both indices can be as high as 9, so the list must have its full length before either is used.
  if (inserts.size() < model::mixer::kInsertSlots) inserts.resize(model::mixer::kInsertSlots);
  // A swap, not an overwrite: moving slot 1 to an occupied slot 3 brings the insert of 3 back to
  // 1, and moving to an empty slot leaves 1 empty.
  if (*from != *to) std::swap(inserts[*from], inserts[*to]);
  return Value::object();
}

}  // namespace halvorin::engine::cmd::mix
