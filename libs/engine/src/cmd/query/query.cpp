// Read-only commands through which a client looks at the engine: reports, the command list, the undo
// history, the parity report and counter texts. None of them changes the session, so the engine records
// nothing for them.

#include "cmd/modules.hpp"

#include <halvorin/engine/catalog.hpp>
#include <halvorin/engine/engine.hpp>
#include <halvorin/engine/inspect.hpp>
#include <halvorin/engine/params.hpp>

#include <halvorin/base/text.hpp>
#include <halvorin/dsp/registry.hpp>
#include <halvorin/time/format.hpp>

namespace halvorin::engine::cmd::query {

namespace {

using json::Value;

CmdResult inspect_session(Engine& engine, const Value& params) {
  // Only the exact text "full" selects the full report; a missing or different `detail` gives the
  // shorter one without an error.
  const bool full = str_param(params, "detail") == std::string_view("full");
  return inspect::session(engine, full);
}

CmdResult inspect_track(Engine& engine, const Value& params) {
  constexpr std::string_view id = "track.inspect";
  auto track = track_param(engine, id, params, "track");
  // Two separate failures: the parameter lookup can return an error of its own, or succeed with no
  // track given, which this command does not accept. Only after both checks is `**track` a valid
  // id.
  if (!track) return std::unexpected(track.error());
  if (!*track) return std::unexpected(bad(id, "`track` required"));
  auto report = inspect::track(engine, **track);
  // An id can be well formed and still name no track, so the empty report becomes an error that
  // quotes the id.
  if (!report) return std::unexpected(bad(id, fmt::format("no track with id {}", (*track)->get())));
  return std::move(*report);
}

CmdResult inspect_clip(Engine& engine, const Value& params) {
  constexpr std::string_view id = "clip.inspect";
  const auto clip = index_param(params, "clip");
  if (!clip) return std::unexpected(bad(id, "`clip` id required"));
  auto report = inspect::clip(engine, model::ClipId{*clip});
  if (!report) return std::unexpected(bad(id, "no such clip"));
  // The move hands the report over without copying the whole JSON tree.
  return std::move(*report);
}

// Expects `filter` to be in lower case already, as `list_commands` makes it. The label is lowered
// for the comparison but the id is not, so a capital letter in an id could never match. For
// example "UNDO" arrives as "undo" and finds the label "Undo History", though the id
// "engine.history" does not contain it.
bool matches(const CommandSpec& row, const std::optional<std::string>& filter) {
  if (!filter) return true;
  return row.id.find(*filter) != std::string_view::npos ||
         base::to_ascii_lower(row.label).find(*filter) != std::string::npos;
}

// Without a filter the result holds every row; a filter that matches nothing gives an empty array,
// not an error.
CmdResult list_commands(Engine& engine, const Value& params) {
  std::optional<std::string> filter;
  if (auto f = str_param(params, "filter")) filter = base::to_ascii_lower(*f);
  Value out = Value::array();
  for (const auto& row : command_specs())
    if (matches(row, filter)) out.push_back(json::to_value(row.info(engine)));
  return out;
}

CmdResult history(Engine& engine, const Value&) {
  // Redo is reported only as a yes or no, while undo is given as the history itself.
  return Value{{"can_redo", !engine.redo_stack().empty()}, {"undo", engine.undo_history()}};
}

// The built-in plug-ins only; external hosts list theirs through their own commands.
CmdResult plugins(Engine&, const Value&) {
  Value out = Value::array();
  for (const auto* info : dsp::plugins::REGISTRY) out.push_back(dsp::plugin_json(*info));
  return out;
}

CmdResult parity(Engine&, const Value&) {
  return catalog::parity_json();
}

// Turns a sample position into counter text using the session's own rate, tempo, frame rate and
// timecode start, so the same position can read differently after those settings change.
CmdResult format_time(Engine& engine, const Value& params) {
  auto at = position_param(engine, "session.format_time", params, "at");
  if (!at) return std::unexpected(at.error());
  const auto& s = engine.session();
  // The main counter's format is the default, and it also stays in force when `format` is not a
  // known id; no error is raised for an unknown one.
  auto format = s.edit.main_counter;
  if (auto f = str_param(params, "format"))
    if (auto known = time::time_format_from_id(*f)) format = *known;
  auto text =
      time::format_position(at->value_or(0), format, s.sample_rate, s.tempo, s.frame_rate, s.timecode_start);
  return Value{{"text", std::move(text)}};
}

}  // namespace

// Every row: no shortcut, neither journaled, undoable nor view-only.
std::vector<CommandSpec> specs() {
  // Keeps the settings shared by the whole table in one place, so a row states only what differs.
  auto row = [](std::string_view id, std::string_view label, std::vector<std::string_view> menu,
                std::string_view params, Guard guard, Handler run) {
    return table_row(std::nullopt, id, label, std::move(menu), params, guard, run, false, false);
  };
  // Only `track.inspect` depends on the session having tracks. The other rows are enabled at all
  // times, so `clip.inspect` has to answer for a session without clips through its own "no such
  // clip" error.
  return {
      row("session.inspect", "Inspect Session", {}, "{detail?: summary|full}", always, inspect_session),
      row("track.inspect", "Inspect Track", {}, "{track}", has_tracks, inspect_track),
      row("clip.inspect", "Inspect Clip", {}, "{clip}", always, inspect_clip),
      row("engine.commands", "List Commands", {}, "{filter?}", always, list_commands),
      row("engine.history", "Undo History", {"Window"}, "{}", always, history),
      row("engine.plugins", "List Plugins", {}, "{}", always, plugins),
      row("engine.parity", "Parity Report", {}, "{}", always, parity),
      row("session.format_time", "Format Time", {},
          "{at: samples, format?: bars_beats|min_secs|timecode|feet_frames|samples}", always, format_time),
  };
}

}  // namespace halvorin::engine::cmd::query
