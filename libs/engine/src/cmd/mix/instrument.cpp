// The `instrument` command table: the instrument of an instrument track and its parameters.

#include "cmd/mix/handlers.hpp"
#include "cmd/modules.hpp"

#include <halvorin/dsp/registry.hpp>
#include <halvorin/model/session.hpp>

#include <cmath>

namespace halvorin::engine::cmd::instrument {

using json::Value;
using model::track::TrackKind;

// Sets the instrument of an instrument track and edits that instrument's parameters. Both handlers
// work on the first listed track and on a single optional insert in the track, separate from the
// mixer's insert slots. `set_instrument` must have run, or the track must already hold an
// instrument, before `set_instrument_param` can succeed. The two commands reach the rest of the
// engine through the table that `specs` returns.
CmdResult set_instrument(Engine& engine, const Value& params) {
  constexpr std::string_view id = "mix.instrument";
  auto plugin = str_param(params, "plugin");
  if (!plugin) return std::unexpected(bad(id, "`plugin` required"));
  const auto* info = clap::plugin_info(*plugin);
  if (!info) return std::unexpected(bad(id, fmt::format("unknown plugin `{}`", *plugin)));
  if (!info->is_instrument)
    return std::unexpected(bad(id, fmt::format("`{}` is not an instrument", *plugin)));
  auto track = mix::first_track(engine, id, params);
  if (!track) return std::unexpected(track.error());
  // The track kind is checked on the read-only session, so a refused request never asks for the
  // mutable one.
  const auto* t = engine.session().track(*track);
  if (!t || t->kind != TrackKind::Instrument)
    return std::unexpected(bad(id, "only instrument tracks have an instrument"));
  // Replaces the whole entry: parameter values of an earlier instrument are gone and the new one
  // starts at its defaults.
  engine.session_mut().track_mut(*track)->instrument = mix::fresh_insert(*plugin, *info);
  return Value{{"plugin", std::string(*plugin)}, {"track", track->value}};
}

CmdResult set_instrument_param(Engine& engine, const Value& params) {
  constexpr std::string_view id = "mix.instrument_param";
  auto param = str_param(params, "param");
  if (!param) return std::unexpected(bad(id, "`param` required"));
  const auto number = finite_param(params, "value");
  if (!number) return std::unexpected(bad(id, "`value` must be a number"));
  const auto value = static_cast<float>(*number);
  auto track = mix::first_track(engine, id, params);
  if (!track) return std::unexpected(track.error());
  auto* t = engine.session_mut().track_mut(*track);
  // Covers both a track that is not found and one whose instrument was never set.
  if (!t || !t->instrument) return std::unexpected(bad(id, "the track has no instrument"));
  auto& ins = *t->instrument;
  // This asks the built-in registry alone, whereas `set_instrument` also accepts hosted plug-ins
  // through `clap::plugin_info`. A hosted instrument can therefore be set but is refused here.
  const auto* info = dsp::plugins::plugin_info(ins.plugin);
  if (!info) return std::unexpected(bad(id, fmt::format("`{}` is not a built-in instrument", ins.plugin)));
  const dsp::ParamInfo* found = nullptr;
  for (const auto& p : info->params)
    if (p.id == *param) found = &p;
  if (!found) return std::unexpected(bad(id, fmt::format("`{}` has no parameter `{}`", ins.plugin, *param)));
  // The clamped number is what gets stored and returned, so the reply can differ from the request.
  const float stored = found->clamp(value);
  ins.params[std::string(*param)] = stored;
  return Value{{"param", std::string(*param)}, {"track", track->value}, {"value", stored}};
}

std::vector<CommandSpec> specs() {
  // Both rows have no shortcut, no menu path and the same guard, so the helper fixes these and
  // takes only what differs.
  auto row = [](std::string_view id, std::string_view label, std::string_view params, Handler run) {
    return table_row(std::nullopt, id, label, {}, params, has_selection, run, true, true);
  };
  return {
      row("mix.instrument", "Set Instrument",
          "{track?, plugin: id} — an instrument track's instrument: built-in, `clap:`, `vst3:` or `au:` id",
          set_instrument),
      row("mix.instrument_param", "Set Instrument Parameter",
          // clang-format off
          "{track?, param, value}: one parameter of an instrument track's built-in instrument (clamped into range)",
          // clang-format on
          set_instrument_param),
  };
}

}  // namespace halvorin::engine::cmd::instrument
