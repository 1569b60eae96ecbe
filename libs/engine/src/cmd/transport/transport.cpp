// The `transport` command table. The engine plays nothing itself: these commands queue requests for a
// player attached to the engine, and the ones that move the play position also move the session's
// playhead and, when it falls outside, the edit selection.

#include "cmd/modules.hpp"

#include <halvorin/engine/engine.hpp>
#include <halvorin/engine/params.hpp>

#include <halvorin/base/numbers.hpp>

#include <algorithm>
#include <cmath>

namespace halvorin::engine::cmd::transport {

namespace {

using json::Value;
using Kind = TransportRequest::Kind;

}  // namespace

// Moves the playhead to `position`, collapses the selection onto it unless it lies inside a non-empty
// selection, and asks the player to follow.
Value locate(Engine& engine, std::int64_t position) {
  auto& edit = engine.session_mut().edit;
  edit.playhead = position;
  auto& sel = edit.selection;
  if (sel.empty() || position < sel.start || position >= sel.end) sel = {position, position};
  engine.transport_requests().push_back({Kind::Locate, position});
  return Value{{"at", position}};
}

namespace {

template <Kind K>
CmdResult queue(Engine& engine, const Value&) {
  engine.transport_requests().push_back({K, 0});
  return Value::object();
}

CmdResult play(Engine& engine, const Value& params) {
  auto from = position_param(engine, "transport.play", params, "from");
  if (!from) return std::unexpected(from.error());
  if (*from) engine.transport_requests().push_back({Kind::Locate, std::max<std::int64_t>(**from, 0)});
  engine.transport_requests().push_back({Kind::Play, 0});
  return Value::object();
}

CmdResult rtz(Engine& engine, const Value&) {
  return locate(engine, 0);
}

CmdResult go_to_end(Engine& engine, const Value&) {
  return locate(engine, engine.session().content_end());
}

// The step of rewind and fast forward, from the play position while playing, else from the insertion point.
std::pair<std::int64_t, std::int64_t> base_and_step(const Engine& engine, const Value& params) {
  double seconds = f64_or(params, "seconds", 1.0);
  if (!std::isfinite(seconds)) seconds = 1.0;
  seconds = std::clamp(seconds, 0.0, 86'400.0);
  const auto step = base::f64_to_i64(static_cast<double>(engine.session().sample_rate) * seconds);
  const auto& status = engine.transport();
  const auto base = status.playing ? status.position : engine.session().edit.selection.start;
  return {base, step};
}

CmdResult rewind(Engine& engine, const Value& params) {
  const auto [base, step] = base_and_step(engine, params);
  return locate(engine, std::max<std::int64_t>(base::sat_sub(base, step), 0));
}

CmdResult fast_forward(Engine& engine, const Value& params) {
  const auto [base, step] = base_and_step(engine, params);
  return locate(engine, base::sat_add(base, step));
}

CmdResult locate_cmd(Engine& engine, const Value& params) {
  constexpr std::string_view id = "transport.locate";
  auto at = position_param(engine, id, params, "at");
  if (!at) return std::unexpected(at.error());
  if (!*at) return std::unexpected(bad(id, "`at` required"));
  return locate(engine, std::max<std::int64_t>(**at, 0));
}

CmdResult status(Engine& engine, const Value&) {
  return json::to_value(engine.transport());
}

CommandSpec row(std::string_view id, std::string_view label, std::vector<std::string_view> menu,
                std::optional<std::string_view> shortcut, std::string_view params, Handler run) {
  return table_row(shortcut, id, label, std::move(menu), params, always, run, true, false);
}

}  // namespace

std::vector<CommandSpec> specs() {
  const auto none = std::nullopt;
  constexpr std::string_view kSeconds = "{seconds?: 1}";
  return {
      row("transport.play", "Play", {}, "Space", "{from?: position}", play),
      row("transport.stop", "Stop", {}, "Space", "{}", queue<Kind::Stop>),
      row("transport.toggle", "Play/Stop", {}, "Space", "{}", queue<Kind::TogglePlay>),
      row("transport.record", "Record", {}, "Cmd+Space", "{}", queue<Kind::Record>),
      row("transport.pause", "Pause", {}, none, "{}", queue<Kind::Pause>),
      row("transport.half_speed", "Half-Speed Playback", {}, "Shift+Space", "{}", queue<Kind::HalfSpeed>),
      row("transport.play_selection", "Play Edit", {"Edit", "Selection"}, "Alt+[", "{}",
          queue<Kind::PlaySelection>),
      row("transport.rtz", "Return to Zero", {}, "Home", "{}", rtz),
      row("transport.go_to_end", "Go to End", {}, "End", "{}", go_to_end),
      row("transport.rewind", "Rewind", {}, none, kSeconds, rewind),
      row("transport.fast_forward", "Fast Forward", {}, none, kSeconds, fast_forward),
      row("transport.locate", "Locate", {}, none, "{at: position}", locate_cmd),
      row("transport.status", "Transport Status", {}, none, "{}", status),
  };
}

}  // namespace halvorin::engine::cmd::transport
