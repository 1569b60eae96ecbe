#pragma once
// The MCP server: JSON-RPC 2.0, one message per line on the input, one reply line per request (or batch)
// on the output. It keeps no protocol state; everything that lasts lives in its backend.

#include <halvorin/automation/backend.hpp>

#include <cstdio>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

namespace halvorin::automation::mcp {

inline constexpr std::string_view kServerName = "halvorin";
inline constexpr std::string_view kServerVersion = "0.6.0";
inline constexpr std::string_view kDefaultProtocolVersion = "2025-06-18";

inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInternalError = -32603;
inline constexpr int kResourceError = -32002;

class Server {
 public:
  explicit Server(std::unique_ptr<Backend> backend);

  // Answers line after line until the input ends (success) or a read or write fails (that error; input
  // that is not UTF-8 is a read error).
  std::expected<void, AutomationError> serve(std::FILE* in, std::FILE* out);

  // One message; no reply for anything without an "id" (notifications).
  std::optional<json::Value> handle(const json::Value& message);

  // "engine.execute" on the backend with {"command": id, "params": params}.
  CallResult exec(std::string_view id, json::Value params);

  Backend& backend() { return *backend_; }

 private:
  // The reply line for one input line; none when nothing is to be written.
  std::optional<json::Value> answer_line(std::string_view line);
  json::Value initialize(const json::Value& params) const;
  json::Value call_tool(const json::Value& params);
  json::Value run_batch(const json::Value& args);
  std::expected<json::Value, AutomationError> read_resource(const json::Value& params);

  std::unique_ptr<Backend> backend_;
};

}  // namespace halvorin::automation::mcp
