#pragma once
// Client of the desktop application's TCP control channel: one compact JSON request per line
// ({"id","method","params"}), one reply line with "ok", "result" and "error".

#include <halvorin/automation/backend.hpp>
#include <halvorin/platform/tcp.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace halvorin::automation {

inline constexpr std::chrono::milliseconds kConnectTimeout{800};
inline constexpr std::chrono::milliseconds kReadTimeout{120'000};

// The methods the control channel knows by name; `app` sends these unchanged.
inline constexpr std::array<std::string_view, 17> kControlMethods = {
    "engine.execute",   "command",    "engine.commands", "engine.parity",  "session.inspect",
    "document.inspect", "ui.inspect", "ui.menu.list",    "ui.menu.invoke", "ui.set",
    "ui.move",          "ui.click",   "ui.drag",         "ui.key",         "ui.text",
    "ui.screenshot",    "app.quit"};

bool is_control_method(std::string_view method);

// What `app METHOD PARAMS` sends: control-channel methods and dot-less words as they are, anything else
// as an engine command through "engine.execute".
std::pair<std::string, json::Value> app_request(std::string_view method, json::Value params);

// A literal socket address: IPv4 "a.b.c.d:port" or IPv6 "[addr]:port". Host names are not looked up.
struct SocketAddress {
  std::string ip;  // without brackets
  std::uint16_t port = 0;
};
std::optional<SocketAddress> parse_socket_address(std::string_view text);

class Remote final : public Backend {
 public:
  // A port ("7979" -> "127.0.0.1:7979") or a whole host:port address. Nothing is connected yet. A reply
  // that takes longer than `read_timeout` fails the request.
  explicit Remote(std::string_view port_or_address, std::chrono::milliseconds read_timeout = kReadTimeout);

  // Forwards the call; a failure whose text says the connection was closed, broken or reset is retried
  // once on a fresh connection.
  CallResult call(std::string_view method, json::Value params) override;
  std::string describe() const override;

  // One request and its reply on the current connection (connecting first when there is none).
  CallResult roundtrip(std::string_view method, const json::Value& params);

  const std::string& address() const { return address_; }
  std::uint64_t next_request_id() const { return next_request_id_; }
  bool connected() const { return connection_.has_value(); }

 private:
  std::expected<void, AutomationError> connect();

  std::string address_;
  std::chrono::milliseconds read_timeout_;
  std::optional<platform::TcpStream> connection_;
  std::uint64_t next_request_id_ = 1;
};

}  // namespace halvorin::automation
