#pragma once
// The command registry: one row per command, gathered once from the family tables in a fixed order, and
// the JSON description of a row for one engine.

#include <halvorin/engine/error.hpp>

#include <halvorin/json/codec.hpp>

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvorin::engine {

class Engine;

namespace cmd {

// Success, or a refusal carrying the reason shown to the user.
using GuardResult = std::expected<void, std::string>;
using Guard = GuardResult (*)(const Engine&);
using Handler = CmdResult (*)(Engine&, const json::Value&);

struct CommandInfo;

// One registry row. Every text is constant data of the program.
struct CommandSpec {
  std::optional<std::string_view> shortcut;  // "Cmd+Shift+B"
  std::string_view id;                       // "clip.clear"
  std::string_view label;                    // menu caption, also the undo step's name
  std::vector<std::string_view> menu;        // outermost first; empty when no menu item is mirrored
  std::string_view params;                   // help text, never parsed
  Guard enabled = nullptr;
  Handler run = nullptr;
  bool journaled = false;
  bool undoable = false;
  bool view_only = false;

  // Runs the guard once against the engine.
  CommandInfo info(const Engine& engine) const;
};

// The description of a row for one engine. Written as text the keys keep this order; as a value they
// come out sorted.
struct CommandInfo {
  std::string id;
  std::string label;
  std::vector<std::string> menu;
  std::optional<std::string> shortcut;
  std::string params;
  bool enabled = true;
  std::optional<std::string> disabled_reason;

  bool operator==(const CommandInfo&) const = default;
};

// All rows in registry order; built on first use, thread-safely, and kept for the life of the process.
std::span<const CommandSpec> command_specs();
// The first row whose id equals `id` byte for byte, or null.
const CommandSpec* find_command(std::string_view id);

}  // namespace cmd

// The lookups at the top of the library, so front ends need not name the module.
using cmd::command_specs;
using cmd::CommandInfo;
using cmd::CommandSpec;
using cmd::find_command;

}  // namespace halvorin::engine

namespace halvorin::json {

template <>
struct Codec<engine::cmd::CommandInfo> {
  static void write(Out& o, const engine::cmd::CommandInfo& v);
  static Status read(const Node& n, engine::cmd::CommandInfo& out);
};

}  // namespace halvorin::json
