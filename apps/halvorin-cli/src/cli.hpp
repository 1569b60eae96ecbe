#pragma once
// Routines every subcommand shares, and the entry of each subcommand group (one file per group).

#include <halvorin/engine/engine.hpp>
#include <halvorin/engine/io/session_files.hpp>
#include <halvorin/json/value.hpp>

#include <cstdio>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvorin::cli {

using Args = std::span<const std::string>;

// The argument after the first one equal to `option`; none when absent or last.
std::optional<std::string> arg_value(Args args, std::string_view option);
// True when any argument equals `flag` exactly.
bool has_flag(Args args, std::string_view flag);
// Prints "halvorin-cli: {message}" on standard error; returns exit status 1.
int fail(std::string_view message);

// What a subcommand accepts besides its own words. A mistyped option, an option without its value or a
// word too many would otherwise be skipped and the run reported as a success that did something else.
struct ValueCheck {
  std::string_view option;
  bool (*valid)(std::string_view value);
};
struct OptionRules {
  std::span<const std::string_view> flags;   // options standing alone
  std::span<const std::string_view> values;  // options taking the argument after them, whatever it is
  std::size_t max_words = 0;                 // arguments that are neither
  std::span<const ValueCheck> checks = {};   // options that take only some values
  std::span<const std::string_view> optional_values = {};  // of `values`, those that may end the line alone
};
// The first thing `args` does against `rules`, as a short text ("unknown option `--bouce`"), or none.
// An argument starting with "-" is an option, except "-" alone (standard input); after "--" every
// argument is a word.
std::optional<std::string> usage_problem(Args args, const OptionRules& rules);
// The arguments that are neither options nor their values, then the options with their values, each
// group in its own order: a subcommand finds its words first wherever they were typed. A "--" is dropped
// and everything after it counts as words.
std::vector<std::string> words_first(Args args, const OptionRules& rules);
// Prints "halvorin-cli: {problem} (usage: {synopsis})" on one line; returns exit status 2.
int usage_fail(std::string_view problem, std::string_view synopsis);
// Prints "halvorin-cli: warning: {notice}" on standard error for each notice external plug-ins left
// (one that threw and was bypassed, say).
void warn_plugin_notices();
// Writes a line and a newline on standard output; write errors are ignored.
void outln(std::string_view line);
// Keeps standard output's descriptor for the program's own output (`outln` and the returned stream) and
// points descriptor 1 at standard error, so that what plug-ins print never mixes into output that
// programs read. Call before any plug-in is loaded.
std::FILE* keep_stdout_for_output();

// ---- engines and finishing steps (run.cpp) --------------------------------------------------------

// The engine `run` and `script` work on: `--in` opened (its media keeping what `heard` says of the bytes
// read), else the demo session for `--demo`/`--sample`, else the empty session. The error is the text to
// print.
std::expected<engine::Engine, std::string> load_engine(
    Args args, engine::io::HeardBytes heard = engine::io::HeardBytes::fingerprinted);
// A fresh engine over a copy of the demo session.
std::expected<engine::Engine, std::string> demo_engine();
// "warning: missing media: {}" per medium that failed to load.
std::vector<std::string> missing_warnings(const std::vector<std::string>& missing);
void warn_missing(const std::vector<std::string>& missing);
// The same for the media a saving command (`session.save*`) could not write, a bounce, export or clip
// render played as silence, or an import could not load, listed in its result's "missing".
void warn_saved_missing(const engine::Engine& engine, std::string_view id, const json::Value& result);
// Bounce (`--bounce`, `--start`, `--end`), save (`--save`) and report (`--inspect`), in that order.
int finish(engine::Engine& engine, Args args);
// A position from the command line: {"seconds": x} for a decimal number, else the text itself.
json::Value time_arg(std::string_view text);
// "ID" or "ID=JSON" into the command id and its parameters ({} without "=").
std::expected<std::pair<std::string, json::Value>, std::string> parse_cmd_spec(std::string_view spec);

// Subcommand groups: each takes the arguments after the subcommand word and returns the exit status.
int info_main(Args args);      // info.cpp
int convert_main(Args args);   // convert.cpp
int plugins_main(Args args);   // plugins.cpp
int run_main(Args args);       // run.cpp
int script_main(Args args);    // script.cpp
int commands_main(Args args);  // listing.cpp
int describe_main(Args args);  // listing.cpp
int parity_main(Args args);    // listing.cpp
int app_main(Args args);       // app.cpp
int mcp_main(Args args);       // mcp.cpp

}  // namespace halvorin::cli
