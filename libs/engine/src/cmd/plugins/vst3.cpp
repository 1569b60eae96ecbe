// The `vst3` command table: the listing of the VST3 plug-ins the host knows.

#include "cmd/mix/handlers.hpp"
#include "cmd/modules.hpp"

namespace halvorin::engine::cmd::vst3 {

std::vector<CommandSpec> specs() {
  return {CommandSpec{
      .shortcut = std::nullopt,
      .id = "engine.vst3_plugins",
      .label = "List VST3 Plugins",
      .menu = {},
      .params = R"({rescan?: bool} → [{id: "vst3:<class id hex>", class_id, name, vendor, version, )"
                R"(sdk_version, sub_categories, category, is_instrument, path}])",
      .enabled = always,
      .run = clap::vst3_listing,
      .journaled = false,
      .undoable = false,
      .view_only = false}};
}

}  // namespace halvorin::engine::cmd::vst3
