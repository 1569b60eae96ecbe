#pragma once
// The parity catalogue: the incumbent workstation's 512 menu paths, which command implements each, and
// the parity report.

#include <halvorin/json/value.hpp>

#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace halvorin::engine::catalog {

// A further (menu path, command id) pair supplied by a caller.
using PathCommand = std::pair<std::string_view, std::string_view>;

// The embedded menu list, one path per line.
std::string_view menu_text();
// Paths of a menu list: lines split at line feeds (a carriage return before one is dropped), trimmed,
// empty lines dropped.
std::vector<std::string_view> parse(std::string_view text);
// The 512 paths of the embedded list, in list order.
std::vector<std::string_view> catalog();

// The id of the command implementing a path: the alias table, the channel-width table, `extra`, then the
// first registry row whose label is the item and whose menu is the path before it.
std::optional<std::string_view> implemented_by(std::string_view path,
                                               std::span<const PathCommand> extra = {});

// {"implemented", "missing", "per_menu", "percent", "total"}.
json::Value parity_with(std::span<const PathCommand> extra);
json::Value parity_json();

}  // namespace halvorin::engine::catalog
