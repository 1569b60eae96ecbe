#pragma once
// Routines every subcommand shares, and the entry of each subcommand group (one file per group).

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace halvorin::cli {

using Args = std::span<const std::string>;

// The argument after the first one equal to `option`; none when absent or last.
std::optional<std::string> arg_value(Args args, std::string_view option);
// True when any argument equals `flag` exactly.
bool has_flag(Args args, std::string_view flag);
// Prints "halvorin-cli: {message}" on standard error; returns exit status 1.
int fail(std::string_view message);
// Writes a line and a newline on standard output; write errors are ignored.
void outln(std::string_view line);

// Subcommand groups: each takes the arguments after the subcommand word and returns the exit status.
int info_main(Args args);      // info.cpp
int convert_main(Args args);   // convert.cpp
int plugins_main(Args args);   // plugins.cpp

}  // namespace halvorin::cli
