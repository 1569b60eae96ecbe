#pragma once
// The session settings store: switches and text settings in the edit state's ordered set `flags` ("name"
// or "key=value"), finite numbers in its map `values`. Many commands do nothing but remember a setting;
// these are the shared ways to read and write them, so settings follow the session through saving,
// undo and the dirty check.

#include <halvorin/engine/error.hpp>

#include <halvorin/json/value.hpp>
#include <halvorin/model/edit_state.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace halvorin::engine {
class Engine;
}

namespace halvorin::engine::cmd::more_util {

// Takes write access first, always; a boolean "value" sets the switch, anything else toggles it.
// {"flag": name, "value": new state}.
CmdResult toggle_flag(Engine& engine, const json::Value& params, std::string_view name);
// Turns every member of `group` off and `name` on. {"flag": name, "value": true}.
CmdResult exclusive_flag(Engine& engine, std::string_view name, std::span<const std::string_view> group);
// {"flags": [names as given], "value": on}.
json::Value set_flags(Engine& engine, std::span<const std::string_view> names, bool on);

// The value of "key=value" (the first entry in set order), or none.
std::optional<std::string> text(const model::session::EditState& edit, std::string_view key);
// Removes every entry of the key, then stores the trimmed value cut to 200 code points; none, empty or
// blank deletes the setting.
void set_text(model::session::EditState& edit, std::string_view key, std::optional<std::string_view> value);
// Stores params[key] clamped to [min, max] under `name` when it is a finite JSON number.
bool store_value(model::session::EditState& edit, const json::Value& params, std::string_view key,
                 std::string_view name, double min, double max);
// The numbers whose names begin with `prefix`, keyed by the rest of the name (null when not finite).
json::Value values_with_prefix(const model::session::EditState& edit, std::string_view prefix);
// "{prefix}.{track}.{suffix}".
std::string track_key(std::string_view prefix, std::uint64_t track, std::string_view suffix);

inline constexpr std::size_t kMaxTextSetting = 200;

}  // namespace halvorin::engine::cmd::more_util
