/*
 * Sends automation calls to a running Halvorin app over TCP, one JSON request per line, and reads
 * one JSON reply line for each. A call goes through a round trip that opens the connection on
 * first need and keeps it for later calls. When an error text looks like a lost connection, the
 * connection is dropped and the request gets one more try. Failures come back as AutomationError
 * values, whether they arise in the address, the socket, the JSON or the app's answer.
 */
#include <halvorin/automation/remote.hpp>

#include <halvorin/base/text.hpp>
#include <halvorin/json/node.hpp>

#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>

namespace halvorin::automation {
namespace {

std::unexpected<AutomationError> error(std::string message) {
  return std::unexpected(AutomationError{std::move(message)});
}

// Takes decimal digits only, so signs, spaces and an empty text are refused, while 0 and leading
// zeros pass: "0080" gives 80.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint32_t port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    // Checking after each digit keeps the value at or below 65535 before the next multiplication,
    // so the 32-bit sum cannot overflow however long the text is.
    if (port > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(port);
}

// A dotted quad of four decimal numbers 0..255 without leading zeros.
bool is_ipv4_literal(std::string_view text) {
  in_addr addr{};
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string s(text);
  return ::inet_pton(AF_INET, s.c_str(), &addr) == 1;
}

bool is_ipv6_literal(std::string_view text) {
  in6_addr addr{};
  const std::string s(text);
  return ::inet_pton(AF_INET6, s.c_str(), &addr) == 1;
}

// The retry rule looks at the text alone, wherever it came from.
bool says_connection_lost(std::string_view message) {
  return message.find("closed") != std::string_view::npos ||
         message.find("Broken pipe") != std::string_view::npos ||
         message.find("reset") != std::string_view::npos;
}

}  // namespace

bool is_control_method(std::string_view method) {
  return std::find(kControlMethods.begin(), kControlMethods.end(), method) != kControlMethods.end();
}

// A dotted name outside kControlMethods, say "a.b", is sent as engine.execute with
// {"command":"a.b","params":...}. Control methods and names without a dot go out unchanged.
std::pair<std::string, json::Value> app_request(std::string_view method, json::Value params) {
  if (is_control_method(method) || method.find('.') == std::string_view::npos)
    return {std::string(method), std::move(params)};
  json::Value wrapped = json::Value::object();
  wrapped["command"] = std::string(method);
  wrapped["params"] = std::move(params);
  return {"engine.execute", std::move(wrapped)};
}

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    // The size test comes before the index, so "[::1]" with nothing after the bracket is refused
    // without reading past the end. In "[::1]:80" the bracket is at 4, the address is "::1" and
    // the port text starts at 6.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return std::nullopt;
    const auto ip = text.substr(1, close - 1);
    const auto port = parse_port(text.substr(close + 2));
    if (!port || !is_ipv6_literal(ip)) return std::nullopt;
    return SocketAddress{std::string(ip), *port};
  }
  // Splitting at the last colon turns "::1:80" into "::1" and "80", which the IPv4 check then
  // refuses: IPv6 needs brackets.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto ip = text.substr(0, colon);
  const auto port = parse_port(text.substr(colon + 1));
  if (!port || !is_ipv4_literal(ip)) return std::nullopt;
  return SocketAddress{std::string(ip), *port};
}

Remote::Remote(std::string_view port_or_address, std::chrono::milliseconds read_timeout)
    : address_(port_or_address.find(':') != std::string_view::npos
                   ? std::string(port_or_address)
                   : "127.0.0.1:" + std::string(port_or_address)),
      read_timeout_(read_timeout) {}

std::string Remote::describe() const {
  return fmt::format("Halvorin app at {}", address_);
}

std::expected<void, AutomationError> Remote::connect() {
  const auto addr = parse_socket_address(address_);
  if (!addr) return error(fmt::format("{}: invalid socket address syntax", address_));
  auto stream = platform::TcpStream::connect(addr->ip, addr->port, kConnectTimeout);
  if (!stream) return error(fmt::format("cannot reach Halvorin at {}: {}", address_, stream.error().message));
  stream->set_read_timeout(read_timeout_);
  // The connection is stored only after success, so a failed attempt leaves it empty and the next
  // call connects again.
  connection_.emplace(std::move(*stream));
  return {};
}

CallResult Remote::roundtrip(std::string_view method, const json::Value& params) {
  if (!connection_) {
    if (auto c = connect(); !c) return std::unexpected(c.error());
  }
  // The number is used up even if the write fails, so a second try carries a new id.
  const std::uint64_t id = next_request_id_++;
  // Doubled braces are how fmt prints literal ones. The line feed ends the request.
  const std::string request =
      fmt::format("{{\"id\":{},\"method\":{},\"params\":{}}}\n", id, json::quote(method), json::dump(params));
  if (auto w = connection_->write_all(request); !w) return error(w.error().message);
  auto line = connection_->read_line();
  if (!line) return error(line.error().message);
  if (!base::is_valid_utf8(*line)) return error("stream did not contain valid UTF-8");
  auto reply = json::parse_value(*line);
  if (!reply) return error(reply.error().text());
  if (reply->is_object()) {
    const auto ok = reply->find("ok");
    // Only a boolean true counts as success. A successful reply without a result yields null.
    if (ok != reply->end() && ok->is_boolean() && ok->get<bool>()) {
      const auto result = reply->find("result");
      return result != reply->end() ? *result : json::Value(nullptr);
    }
    const auto err = reply->find("error");
    if (err != reply->end() && err->is_string()) return error(err->get<std::string>());
  }
  // Reached when the reply is not an object, or reports no success and has no string under
  // "error".
  return error("error");
}

CallResult Remote::call(std::string_view method, json::Value params) {
  auto first = roundtrip(method, params);
  if (first || !says_connection_lost(first.error().message)) return first;
  // Without the reset the second round trip would reuse the old connection, since it connects only
  // when none is held.
  connection_.reset();
  return roundtrip(method, params);
}

}  // namespace halvorin::automation
