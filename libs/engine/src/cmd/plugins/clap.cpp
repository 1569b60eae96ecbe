// The `clap` command table, the listing of the VST3 plug-ins beside it, and the plug-in description
// lookup shared by every command that names a plug-in by id.

#include "cmd/mix/handlers.hpp"
#include "cmd/modules.hpp"

#include <halvorin/base/text.hpp>
#include <halvorin/clap_host/host.hpp>
#include <halvorin/dsp/registry.hpp>
#include <halvorin/mix/isolation.hpp>
#include <halvorin/vst3_host/host.hpp>

#include <fmt/format.h>

namespace halvorin::engine::cmd::clap {

const dsp::PluginInfo* plugin_info(std::string_view id) {
  if (const auto* info = dsp::plugins::plugin_info(id)) return info;
  return halvorin::mix::external_plugin_info(id);
}

namespace {

// The listing as JSON. A bundle path that is not UTF-8 cannot be written as text without naming a path
// that does not exist, so the listing fails and says which bundle (shown with replacement characters).
template <class Descriptor>
CmdResult listing(const std::vector<Descriptor>& list) {
  json::Value out = json::Value::array();
  for (const auto& d : list) {
    auto v = d.serialize();
    if (!v)
      return std::unexpected(
          EngineError::failed(fmt::format("{}: {}", base::utf8_lossy(d.path.native()), v.error())));
    out.push_back(std::move(*v));
  }
  return out;
}

bool rescan_asked(const json::Value& params) {
  return bool_param(params, "rescan").value_or(false);
}

CmdResult clap_plugins(Engine&, const json::Value& params) {
  return listing(rescan_asked(params) ? clap_host::rescan() : clap_host::scan());
}

}  // namespace

CmdResult vst3_listing(Engine&, const json::Value& params) {
  return listing(rescan_asked(params) ? vst3_host::rescan() : vst3_host::scan());
}

std::vector<CommandSpec> specs() {
  return {CommandSpec{
      .shortcut = std::nullopt,
      .id = "engine.clap_plugins",
      .label = "List CLAP Plugins",
      .menu = {},
      .params = R"({rescan?: bool} → [{id: "clap:…", plugin_id, name, vendor, version, description, )"
                R"(features, category, is_instrument, path}])",
      .enabled = always,
      .run = clap_plugins,
      .journaled = false,
      .undoable = false,
      .view_only = false}};
}

}  // namespace halvorin::engine::cmd::clap
