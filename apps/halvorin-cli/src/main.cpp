// halvorin-cli: the first argument names a subcommand, the rest belong to it.

#include "cli.hpp"

#include <halvorin/dsp/convert.hpp>
#include <halvorin/engine/error.hpp>
#include <halvorin/mix/isolation.hpp>
#include <halvorin/mix/workers.hpp>
#include <halvorin/platform/faulted_ahead.hpp>
#include <halvorin/platform/reading.hpp>

#include <fmt/format.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace halvorin::cli {
namespace {

constexpr std::string_view kVersion = "Halvorin CLI 0.6.0";

// clang-format off
constexpr std::string_view kUsageLine = "usage: halvorin-cli <info|convert|run|script|commands|describe|app|mcp|parity|plugins> …  (see --help)";
// clang-format on

constexpr std::string_view kHelp =
    "halvorin-cli info FILE                       audio file or .brakel summary\n"
    "halvorin-cli convert IN OUT [--bit-depth 16|24|32f] [--rate HZ] [--normalize]\n"
    "halvorin-cli run [--in S.brakel | --demo] [--cmd ID[=JSON]]\u2026 [--bounce OUT] [--start T --end T] "
    "[--save S.brakel] [--inspect]\n"
    "halvorin-cli script FILE [--in S | --demo] [--save S] [--bounce OUT]   (one `ID JSON` per line)\n"
    "halvorin-cli commands [FILTER]               list commands\n"
    "halvorin-cli describe ID                     one command's details\n"
    "halvorin-cli app [--port P] METHOD [JSON]     call a running app's control channel\n"
    "halvorin-cli mcp [--connect PORT] [--demo]    MCP server on stdio\n"
    "halvorin-cli parity [--write PATH]            parity report (markdown)\n"
    "halvorin-cli plugins                          list built-in plugins\n";

bool valid_rate(std::string_view value) {
  return dsp::parse_rate(value).has_value();
}

bool valid_bit_depth(std::string_view value) {
  return value == "16" || value == "24" || value == "32" || value == "32f";
}

constexpr std::string_view kConvertFlags[] = {"--normalize"};
constexpr std::string_view kConvertValues[] = {"--rate", "--bit-depth"};
constexpr ValueCheck kConvertChecks[] = {{"--rate", valid_rate}, {"--bit-depth", valid_bit_depth}};
constexpr std::string_view kRunFlags[] = {"--demo", "--sample", "--inspect"};
constexpr std::string_view kRunValues[] = {"--in", "--cmd", "--bounce", "--start", "--end", "--save"};
constexpr std::string_view kScriptFlags[] = {"--demo", "--sample", "--inspect", "--keep-going"};
constexpr std::string_view kScriptValues[] = {"--in", "--bounce", "--start", "--end", "--save"};
constexpr std::string_view kAppValues[] = {"--port"};
constexpr std::string_view kMcpFlags[] = {"--demo"};
// A `--connect` with nothing after it serves the empty session in process, as without the option.
constexpr std::string_view kMcpValues[] = {"--connect"};
constexpr std::string_view kParityValues[] = {"--write"};

struct Subcommand {
  std::string_view word;
  int (*run)(Args);
  OptionRules rules;
};

// clang-format off
const Subcommand kSubcommands[] = {
    {"info", info_main, {.flags = {}, .values = {}, .max_words = 1}},
    {"convert", convert_main, {.flags = kConvertFlags, .values = kConvertValues, .max_words = 2, .checks = kConvertChecks}},
    {"plugins", plugins_main, {.flags = {}, .values = {}, .max_words = 0}},
    {"run", run_main, {.flags = kRunFlags, .values = kRunValues, .max_words = 0}},
    {"script", script_main, {.flags = kScriptFlags, .values = kScriptValues, .max_words = 1}},
    {"commands", commands_main, {.flags = {}, .values = {}, .max_words = 1}},
    {"describe", describe_main, {.flags = {}, .values = {}, .max_words = 1}},
    {"app", app_main, {.flags = {}, .values = kAppValues, .max_words = 2}},
    {"mcp", mcp_main, {.flags = kMcpFlags, .values = kMcpValues, .max_words = 0, .optional_values = kMcpValues}},
    {"parity", parity_main, {.flags = {}, .values = kParityValues, .max_words = 0}},
};
// clang-format on

// The subcommand's line of the help text without its description: "halvorin-cli info FILE".
std::string_view synopsis(std::string_view word) {
  std::string_view rest = kHelp;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    const std::string_view tail =
        line.substr(std::min(line.size(), std::string_view("halvorin-cli ").size()));
    if (!tail.starts_with(word) || (tail.size() > word.size() && tail[word.size()] != ' ')) continue;
    return line.substr(0, line.find("  "));
  }
  return word;
}

int dispatch(std::string_view sub, Args rest) {
  if (sub == "--version" || sub == "-V" || sub == "version") {
    outln(kVersion);
    return 0;
  }
  if (sub == "--help" || sub == "-h" || sub == "help") {
    outln(kHelp.substr(0, kHelp.size() - 1));  // the block's last newline comes from outln
    return 0;
  }
  for (const auto& command : kSubcommands) {
    if (command.word != sub) continue;
    if (auto problem = usage_problem(rest, command.rules))
      return usage_fail(fmt::format("{}: {}", sub, *problem), synopsis(sub));
    const std::vector<std::string> ordered = words_first(rest, command.rules);
    return command.run(ordered);
  }
  return fail("unknown subcommand `" + std::string(sub) + "`");
}

}  // namespace

}  // namespace halvorin::cli

int main(int argc, char** argv) {
  // Standard streams closed by whoever started us are opened on /dev/null before anything else: the
  // first file we open would otherwise take descriptor 1 or 2, and prints (ours or a plug-in's) would
  // land in it, a bounced WAV file say.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) ::close(opened);
  }
  halvorin::platform::set_up_heap();
  if (argc > 1 && argv[1] == halvorin::mix::kPluginHostArg)
    halvorin::mix::serve_plugin_host(std::vector<std::string>(argv + 2, argv + argc));
  if (argc > 1 && argv[1] == halvorin::mix::kRenderApartArg)
    halvorin::mix::serve_render_apart(std::vector<std::string>(argv + 2, argv + argc));
  // External plug-ins run in helpers started from this very program, so that none can end the process
  // holding the session.
  halvorin::mix::isolate_external_plugins("/proc/self/exe");
  // A reader that closes our standard output early must not kill the process in the middle of a save.
  std::signal(SIGPIPE, SIG_IGN);
  // A session reads many media files; the system's default soft limit on descriptors is far below what it
  // lets us raise it to.
  halvorin::platform::raise_open_file_limit();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    std::string line(halvorin::cli::kUsageLine);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 1;
  }
  // Under a memory or process cap the render's workers start now, while there is room: one that could
  // not start later would end the process.
  halvorin::mix::start_workers_within_limits();
  // Every engine and plug-in instance of the subcommand is gone once it returns; only then are the
  // plug-in hosts shut down.
  int status = 1;
  try {
    status = halvorin::cli::dispatch(args[0], halvorin::cli::Args(args).subspan(1));
  } catch (const std::bad_alloc&) {
    // Commands report their own shortage as a failure; this is the rest of the subcommand (reading a
    // script, printing a result): a failure too, never an abort.
    status = halvorin::cli::fail("out of memory");
  }
  halvorin::engine::shutdown_plugin_hosts();
  return status;
}
