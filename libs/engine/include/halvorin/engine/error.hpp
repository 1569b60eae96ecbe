#pragma once
// The error of every command, and the two process-wide services that go with it: the fault hook, which
// logs every unexpected fault once before the previous handling runs, and the shutdown of the external
// plug-in hosts that the front ends call when they are done.

#include <halvorin/json/value.hpp>

#include <fmt/format.h>

#include <exception>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace halvorin::engine {

class EngineError {
 public:
  enum class Kind { UnknownCommand, Unavailable, BadParams, Failed, Io, Unsupported, Internal };

  static EngineError unknown_command(std::string id);
  static EngineError unavailable(std::string id, std::string reason);
  static EngineError bad_params(std::string id, std::string message);
  static EngineError failed(std::string message);
  static EngineError io(std::string message);
  static EngineError unsupported(std::string message);
  static EngineError internal(std::string id, std::string message);

  Kind kind() const { return kind_; }
  // The command id (empty for Failed, Io and Unsupported).
  const std::string& id() const { return id_; }
  // The guard's reason or the message (empty for UnknownCommand).
  const std::string& message() const { return message_; }

  // The text the user sees: "unknown command `x`", "`x` is not available: R", "bad parameters for `x`: M",
  // "M", "M", "unsupported: M", "internal error in `x`: M".
  std::string text() const;

  bool operator==(const EngineError&) const = default;

 private:
  EngineError(Kind kind, std::string id, std::string message)
      : kind_(kind), id_(std::move(id)), message_(std::move(message)) {}
  Kind kind_;
  std::string id_;
  std::string message_;
};

// What every handler returns.
using CmdResult = std::expected<json::Value, EngineError>;

// Installs the fault hook once per process (every `Engine` constructor calls it): faults that escape to
// the runtime's terminate handling are logged as "panic: {}" at error level under the target
// `halvorin_engine` before the previously installed handler runs. Faults caught at dispatch go through
// `report_fault` instead, so each fault is logged once.
void install_panic_hook();

// Logs "panic: {description}" at error level under `halvorin_engine`.
void report_fault(std::string_view description);

// The message of a caught fault: an exception's what(), a thrown C string or std::string, else "panic".
std::string panic_message(const std::exception_ptr& fault);

// Shuts the external plug-in hosts down, once per process: every exit registered with
// `register_plugin_host_exit` runs, each waiting at most as long as its host allows (5 seconds for the
// VST3 module thread). Later calls return at once.
void shutdown_plugin_hosts();

// A plug-in host hands its exit here when it first loads anything; exits run in registration order.
// Registering after the shutdown runs the exit at once, so a late host never outlives the process.
void register_plugin_host_exit(std::function<void()> exit);

}  // namespace halvorin::engine

template <>
struct fmt::formatter<halvorin::engine::EngineError> : fmt::formatter<std::string_view> {
  auto format(const halvorin::engine::EngineError& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
