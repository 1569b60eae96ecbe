// `halvorin-cli app [--port P] METHOD [JSON]`: one request to a running desktop application's control
// channel.

#include <halvorin/automation/remote.hpp>
#include <halvorin/base/text.hpp>
#include <halvorin/json/node.hpp>

#include <fmt/format.h>

#include <cstdlib>

#include "cli.hpp"

namespace halvorin::cli {
namespace {

constexpr std::string_view kDefaultPort = "7979";

std::string control_port(Args args) {
  if (auto port = arg_value(args, "--port")) return *port;
  if (const char* env = std::getenv("HALVORIN_CONTROL_PORT"); env && base::is_valid_utf8(env)) return env;
  return std::string(kDefaultPort);
}

// Every argument that is not an option word and not the value of `--port`.
std::vector<std::string> positionals(Args args) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i].starts_with("--")) continue;
    if (i > 0 && args[i - 1] == "--port") continue;
    out.push_back(args[i]);
  }
  return out;
}

}  // namespace

int app_main(Args args) {
  const std::string port = control_port(args);
  const auto words = positionals(args);
  if (words.empty()) return fail("app [--port P] METHOD [JSON]");
  const std::string& method = words[0];
  json::Value params = json::Value::object();
  if (words.size() > 1) {
    auto parsed = json::parse_value(words[1]);
    if (!parsed) return fail(fmt::format("{}: bad JSON: {}", method, parsed.error().text()));
    params = std::move(*parsed);
  }
  automation::Remote remote(port);
  auto [sent_method, sent_params] = automation::app_request(method, std::move(params));
  auto r = remote.call(sent_method, std::move(sent_params));
  if (!r) return fail(r.error().message);
  outln(json::dump_pretty(*r));
  return 0;
}

}  // namespace halvorin::cli
