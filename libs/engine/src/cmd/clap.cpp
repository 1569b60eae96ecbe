// The `clap` command table, the listing of the VST3 plug-ins beside it, and the plug-in description
// lookup shared by every command that names a plug-in by id.

#include "cmd/mix_handlers.hpp"
#include "cmd/modules.hpp"

#include <halvorin/base/text.hpp>
#include <halvorin/clap_host/host.hpp>
#include <halvorin/dsp/registry.hpp>
#include <halvorin/vst3_host/host.hpp>

namespace halvorin::engine::cmd::clap {

const dsp::PluginInfo* plugin_info(std::string_view id) {
  if (const auto* info = dsp::plugins::plugin_info(id)) return info;
  if (id.starts_with("clap:"))
    if (const auto* info = clap_host::plugin_info(id)) return info;
  if (id.starts_with("vst3:")) return vst3_host::plugin_info(id);
  return nullptr;
}

namespace {

// One listing entry; a bundle path that is not UTF-8 is shown with replacement characters rather than
// dropping the plug-in from the list.
template <class Descriptor>
json::Value entry(const Descriptor& d) {
  if (auto v = d.serialize()) return std::move(*v);
  auto copy = d;
  copy.path = base::utf8_lossy(d.path.string());
  auto v = copy.serialize();
  return v ? std::move(*v) : json::Value::object();
}

bool rescan_asked(const json::Value& params) {
  if (!params.is_object()) return false;
  auto it = params.find("rescan");
  return it != params.end() && it->is_boolean() && it->get<bool>();
}

CmdResult clap_plugins(Engine&, const json::Value& params) {
  const auto list = rescan_asked(params) ? clap_host::rescan() : clap_host::scan();
  json::Value out = json::Value::array();
  for (const auto& d : list) out.push_back(entry(d));
  return out;
}

}  // namespace

CmdResult vst3_listing(Engine&, const json::Value& params) {
  const auto list = rescan_asked(params) ? vst3_host::rescan() : vst3_host::scan();
  json::Value out = json::Value::array();
  for (const auto& d : list) out.push_back(entry(d));
  return out;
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
