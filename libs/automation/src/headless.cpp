/*
 * Answers backend calls in process, on an engine it holds, where the remote backend would send
 * them to the desktop app. call() picks the route by method name, and execute() unpacks the
 * command envelope. Engine results and errors are turned into CallResult on the way out.
 */
#include <halvorin/automation/headless.hpp>

#include <halvorin/engine/catalog.hpp>
#include <halvorin/engine/inspect.hpp>

#include <fmt/format.h>

namespace halvorin::automation {
namespace {

std::unexpected<AutomationError> error(std::string message) {
  return std::unexpected(AutomationError{std::move(message)});
}

// Only the error's text crosses over. A successful value is moved out, which is why the result is
// taken by value.
CallResult from_engine(engine::CmdResult r) {
  if (r) return std::move(*r);
  return error(r.error().text());
}

}  // namespace

std::string Headless::describe() const {
  return fmt::format("headless engine, session `{}`", engine_.session().name);
}

CallResult Headless::execute(const json::Value& params) {
  if (!params.is_object()) return error("`command` required");
  auto it = params.find("command");
  // `command` wins over `id`: {"command": 5, "id": "session.new"} fails, because the string check
  // sees only the key found first.
  if (it == params.end()) it = params.find("id");
  if (it == params.end() || !it->is_string()) return error("`command` required");
  const auto p = params.find("params");
  const json::Value command_params = p != params.end() ? *p : json::Value::object();
  auto result = engine_.execute(it->get<std::string>(), command_params);
  // A player never drains this queue in process; keep it from growing without bound.
  engine_.transport_requests().clear();
  return from_engine(std::move(result));
}

CallResult Headless::call(std::string_view method, json::Value params) {
  if (method == "engine.execute" || method == "command") return execute(params);
  if (method == "engine.commands") return from_engine(engine_.execute("engine.commands", params));
  if (method == "engine.parity") return engine::catalog::parity_json();
  if (method == "session.inspect" || method == "document.inspect") {
    // Anything but the string "full", including the null the MCP server sends when a client gave
    // no `detail`, leaves the detailed report off.
    const auto it = params.is_object() ? params.find("detail") : params.end();
    const bool detailed = params.is_object() && it != params.end() && it->is_string() && *it == "full";
    return engine::inspect::session(engine_, detailed);
  }
  if (method.starts_with("ui."))
    return error(fmt::format(
        "`{}` needs the desktop app: start `halvorin --control 0` and use `halvorin-cli mcp --connect PORT`",
        method));
  return error(fmt::format("unknown method `{}`", method));
}

}  // namespace halvorin::automation
