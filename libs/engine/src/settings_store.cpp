/*
 * Keeps view and edit settings inside the session's edit state, using two ordered containers.
 * Switches are plain names in `flags`, present meaning on; text settings share that set as
 * `key=value` entries, and numbers live in `values` under dotted names. Because both containers
 * are sorted, entries with a common prefix sit together and can be found with one lower-bound
 * search.
 */
#include <halvorin/engine/settings_store.hpp>

#include <halvorin/engine/engine.hpp>
#include <halvorin/engine/params.hpp>

#include <halvorin/base/text.hpp>

#include <cmath>

namespace halvorin::engine::cmd::more_util {

namespace {

// The trailing `=` keeps keys apart: a search for `name=` cannot match an entry such as `name2=x`.
std::string key_prefix(std::string_view key) {
  std::string prefix(key);
  prefix += '=';
  return prefix;
}

// The first `limit` code points of UTF-8 text (an invalid byte counts as one).
std::string_view first_code_points(std::string_view s, std::size_t limit) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < limit && i < s.size(); ++n) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The lead byte gives the expected length, and the loop below stops early if continuation
    // bytes are missing, so a cut sequence never swallows the next character. With limit 2, the
    // bytes 61 C3 A9 62 are cut after the third.
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
    std::size_t k = 1;
    while (k < len && i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80) ++k;
    i += k;
  }
  return s.substr(0, i);
}

json::Value flag_reply(std::string_view name, bool value) {
  return json::Value{{"flag", std::string(name)}, {"value", value}};
}

}  // namespace

// Without a boolean `value` the flag flips; with one it is set to that state, so repeating the
// call changes nothing.
CmdResult toggle_flag(Engine& engine, const json::Value& params, std::string_view name) {
  auto& flags = engine.session_mut().edit.flags;
  const std::string key(name);
  bool on = !flags.contains(key);
  if (auto value = bool_param(params, "value")) on = *value;
  if (on)
    flags.insert(key);
  else
    flags.erase(key);
  return flag_reply(name, on);
}

CmdResult exclusive_flag(Engine& engine, std::string_view name, std::span<const std::string_view> group) {
  auto& flags = engine.session_mut().edit.flags;
  // The whole group is cleared before the insert because `name` may itself be a member; the other
  // order would erase it again.
  for (auto member : group) flags.erase(std::string(member));
  flags.insert(std::string(name));
  return flag_reply(name, true);
}

json::Value set_flags(Engine& engine, std::span<const std::string_view> names, bool on) {
  auto& flags = engine.session_mut().edit.flags;
  json::Value list = json::Value::array();
  for (auto n : names) {
    if (on)
      flags.insert(std::string(n));
    else
      flags.erase(std::string(n));
    list.push_back(std::string(n));
  }
  return json::Value{{"flags", std::move(list)}, {"value", on}};
}

std::optional<std::string> text(const model::session::EditState& edit, std::string_view key) {
  const auto prefix = key_prefix(key);
  for (auto it = edit.flags.lower_bound(prefix); it != edit.flags.end() && it->starts_with(prefix); ++it)
    return it->substr(prefix.size());
  return std::nullopt;
}

// Old entries for the key are removed first, so at most one remains and text() has a single
// answer. No value, or one that is blank after trimming, therefore deletes the setting.
void set_text(model::session::EditState& edit, std::string_view key, std::optional<std::string_view> value) {
  const auto prefix = key_prefix(key);
  auto it = edit.flags.lower_bound(prefix);
  while (it != edit.flags.end() && it->starts_with(prefix)) it = edit.flags.erase(it);
  if (!value) return;
  auto kept = first_code_points(base::trim(*value), kMaxTextSetting);
  if (kept.empty()) return;
  edit.flags.insert(prefix + std::string(kept));
}

// Returns false and leaves the stored number alone when the parameter is missing, non-numeric or
// not finite. Otherwise it is clamped: 120 with limits 0 and 100 stores 100.
bool store_value(model::session::EditState& edit, const json::Value& params, std::string_view key,
                 std::string_view name, double min, double max) {
  const auto v = finite_param(params, key);
  if (!v) return false;
  edit.values.insert_or_assign(std::string(name), *v < min ? min : *v > max ? max : *v);
  return true;
}

json::Value values_with_prefix(const model::session::EditState& edit, std::string_view prefix) {
  json::Value out = json::Value::object();
  for (auto it = edit.values.lower_bound(std::string(prefix)); it != edit.values.end(); ++it) {
    if (!it->first.starts_with(prefix)) break;
    const auto rest = it->first.substr(prefix.size());
    // JSON has no infinity or NaN, so such values are reported as null. Keys appear without the
    // prefix.
    out[rest] = std::isfinite(it->second) ? json::Value(it->second) : json::Value(nullptr);
  }
  return out;
}

// The dot after the number matters for prefix searches: `p.7.` finds the entries of track 7 but
// not those of track 70.
std::string track_key(std::string_view prefix, std::uint64_t track, std::string_view suffix) {
  return fmt::format("{}.{}.{}", prefix, track, suffix);
}

}  // namespace halvorin::engine::cmd::more_util
