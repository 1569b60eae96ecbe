#pragma once
// The single door through which the MCP server reaches an engine: a method name and JSON parameters in,
// a JSON result or an error text out. The in-process engine and the desktop application's control
// channel answer the same method names.

#include <halvorin/json/value.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace halvorin::automation {

// Every failure of this library; `message` is the text the user or the MCP client sees.
struct AutomationError {
  std::string message;
};

using CallResult = std::expected<json::Value, AutomationError>;

class Backend {
 public:
  virtual ~Backend() = default;
  // Runs one method. Never aborts: every failure is an error text.
  virtual CallResult call(std::string_view method, json::Value params) = 0;
  // One line naming the backend (shown in the MCP server's instructions).
  virtual std::string describe() const = 0;
};

}  // namespace halvorin::automation
