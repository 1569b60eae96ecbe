/*
 * Joins the command tables of the separate families into one list, looks commands up by id and
 * describes them for listings. The list is built on first use and then stays unchanged, so spans
 * and pointers into it remain valid while the program runs. A description combines a row's fixed
 * text with the answer of its guard for the given engine, and the codec carries that description
 * to and from JSON.
 */
#include <halvorin/engine/registry.hpp>

#include "cmd/modules.hpp"

#include <halvorin/engine/engine.hpp>

namespace halvorin::engine::cmd {

namespace {

using Table = std::vector<CommandSpec> (*)();

// The family tables in registry order (the order listings show).
constexpr Table kTables[] = {
    &file::specs,
    &edit::specs,
    &edit_more::specs,
    &view::specs,
    &track::specs,
    &clip::specs,
    &event::specs,
    &mix::specs,
    &options::specs,
    &transport::specs,
    &query::specs,
    &health::specs,
    &duzuzevavu::specs,
    &audio_midi::specs,
    &midi::specs,
    &view_more::specs,
    &track_more::specs,
    &clip_more::specs,
    &clip_list::specs,
    &event_more::specs,
    &setup_more::specs,
    &clap::specs,
    &vst3::specs,
    &surround::specs,
    &plugin_state::specs,
    &instrument::specs,
    &sampler::specs,
    &video::specs,
};

// Each table returns its rows by value, so they can be moved out of the temporary `part` instead
// of copied.
std::vector<CommandSpec> build() {
  std::vector<CommandSpec> rows;
  for (Table table : kTables) {
    auto part = table();
    rows.insert(rows.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
  }
  return rows;
}

}  // namespace

std::span<const CommandSpec> command_specs() {
  // A function-local static is initialised once, and concurrent first callers wait for it.
  static const std::vector<CommandSpec> rows = build();
  return rows;
}

// Scans in registry order, so if two rows shared an id the earlier table would win. An unknown id
// gives nullptr.
const CommandSpec* find_command(std::string_view id) {
  for (const auto& row : command_specs())
    if (row.id.size() == id.size() && row.id == id) return &row;
  return nullptr;
}

CommandInfo CommandSpec::info(const Engine& engine) const {
  CommandInfo out;
  out.id = std::string(id);
  out.label = std::string(label);
  out.menu.assign(menu.begin(), menu.end());
  if (shortcut) out.shortcut = std::string(*shortcut);
  out.params = std::string(params);
  // A row without a guard counts as enabled. The answer is a snapshot: it has to be asked for
  // again after the engine's state changes.
  auto allowed = enabled ? enabled(engine) : GuardResult{};
  out.enabled = allowed.has_value();
  if (!allowed) out.disabled_reason = std::move(allowed.error());
  return out;
}

}  // namespace halvorin::engine::cmd

namespace halvorin::json {

void Codec<engine::cmd::CommandInfo>::write(Out& o, const engine::cmd::CommandInfo& v) {
  o.begin_object();
  o.field("id", v.id);
  o.field("label", v.label);
  o.field("menu", v.menu);
  o.field("shortcut", v.shortcut);
  o.field("params", v.params);
  o.field("enabled", v.enabled);
  o.field("disabled_reason", v.disabled_reason);
  o.end_object();
}

// The keys must match those in write. `shortcut` and `disabled_reason` are the optional ones,
// since info leaves them unset for commands without a shortcut or that are currently enabled.
Status Codec<engine::cmd::CommandInfo>::read(const Node& n, engine::cmd::CommandInfo& out) {
  return Record(n, "CommandInfo")
      .req("id", out.id)
      .req("label", out.label)
      .req("menu", out.menu)
      .maybe("shortcut", out.shortcut)
      .req("params", out.params)
      .req("enabled", out.enabled)
      .maybe("disabled_reason", out.disabled_reason)
      .finish();
}

}  // namespace halvorin::json
