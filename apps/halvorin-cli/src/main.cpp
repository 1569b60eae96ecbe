// halvorin-cli: the first argument names a subcommand, the rest belong to it.

#include "cli.hpp"

#include <halvorin/engine/error.hpp>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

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

int dispatch(std::string_view sub, Args rest) {
  if (sub == "--version" || sub == "-V" || sub == "version") {
    outln(kVersion);
    return 0;
  }
  if (sub == "--help" || sub == "-h" || sub == "help") {
    outln(kHelp.substr(0, kHelp.size() - 1));  // the block's last newline comes from outln
    return 0;
  }
  if (sub == "info") return info_main(rest);
  if (sub == "convert") return convert_main(rest);
  if (sub == "plugins") return plugins_main(rest);
  if (sub == "run") return run_main(rest);
  if (sub == "script") return script_main(rest);
  if (sub == "commands") return commands_main(rest);
  if (sub == "describe") return describe_main(rest);
  if (sub == "app") return app_main(rest);
  if (sub == "mcp") return mcp_main(rest);
  if (sub == "parity") return parity_main(rest);
  return fail("unknown subcommand `" + std::string(sub) + "`");
}

}  // namespace

}  // namespace halvorin::cli

int main(int argc, char** argv) {
  // A reader that closes our standard output early must not kill the process in the middle of a save.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    std::string line(halvorin::cli::kUsageLine);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 1;
  }
  // Every engine and plug-in instance of the subcommand is gone once it returns; only then are the
  // plug-in hosts shut down.
  const int status = halvorin::cli::dispatch(args[0], halvorin::cli::Args(args).subspan(1));
  halvorin::engine::shutdown_plugin_hosts();
  return status;
}
