// The routines every subcommand shares: options, the failure line and the printing rule.

#include <cstdio>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

#include "cli.hpp"

namespace halvorin::cli {
namespace {

std::mutex g_out_mutex;
std::FILE* g_out = nullptr;  // the kept standard output, once `keep_stdout_for_output` has run

std::FILE* output() {
  return g_out ? g_out : stdout;
}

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
  std::FILE* out = output();
  std::fwrite(line.data(), 1, line.size(), out);
  std::fputc('\n', out);
  std::fflush(out);
}

std::FILE* keep_stdout_for_output() {
  std::lock_guard lock(g_out_mutex);
  if (g_out) return g_out;
  std::fflush(stdout);
  const int kept = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (kept < 0) return stdout;
  std::FILE* f = ::fdopen(kept, "w");
  if (!f) {
    ::close(kept);
    return stdout;
  }
  if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    std::fclose(f);
    return stdout;
  }
  g_out = f;
  return f;
}

}  // namespace halvorin::cli
