// The routines every subcommand shares: options, the failure line and the printing rule.

#include <cstdio>
#include <mutex>

#include "cli.hpp"

namespace halvorin::cli {
namespace {

std::mutex g_out_mutex;

}  // namespace

std::optional<std::string> arg_value(Args args, std::string_view option) {
  for (std::size_t i = 0; i < args.size(); ++i)
    if (args[i] == option)
      return i + 1 < args.size() ? std::optional<std::string>(args[i + 1]) : std::nullopt;
  return std::nullopt;
}

bool has_flag(Args args, std::string_view flag) {
  for (const auto& a : args)
    if (a == flag) return true;
  return false;
}

int fail(std::string_view message) {
  std::string line = "halvorin-cli: ";
  line += message;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return 1;
}

void outln(std::string_view line) {
  std::lock_guard lock(g_out_mutex);
  // A closed or broken standard output must not stop later work, so write errors are ignored.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace halvorin::cli
