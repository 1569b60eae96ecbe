#pragma once
// The two read-only resources of the MCP server and the instructions text every client receives.

#include <halvorin/json/value.hpp>

#include <string>
#include <string_view>

namespace halvorin::automation::mcp {

inline constexpr std::string_view kSessionUri = "halvorin://session";
inline constexpr std::string_view kCommandsUri = "halvorin://commands";

// One line, as clients receive it.
// clang-format off
inline constexpr std::string_view kInstructions =
    R"text(Halvorin is a digital audio workstation (Tessaril-class). Everything a user can do is a command: call `list_commands` to discover ids and their params, then `execute` (or `batch`). Positions are samples (integers), `{"seconds": x}`, or time strings like "bars_beats:5|1|000" / "0:12.500". Tracks are referenced by id or name. Verify your work with `inspect_session` (tracks, clips, mixer, automation, markers, selection). Programmatic calls never open dialogs. Tools marked APP_ONLY need the desktop app (`halvorin --control 0` + `halvorin-cli mcp --connect PORT`).)text";
// clang-format on

// The instructions followed by the backend's own description: "{}\nBackend: {}.".
std::string instructions(std::string_view backend_description);

// {"resources": [session, commands]}.
json::Value resource_list();
// {"resourceTemplates": []}.
json::Value resource_template_list();

}  // namespace halvorin::automation::mcp
