// The `clap` command table and the plug-in description lookup shared by every command that names a
// plug-in by id.

#include "cmd/mix_handlers.hpp"
#include "cmd/modules.hpp"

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

std::vector<CommandSpec> specs() {
  return {};
}

}  // namespace halvorin::engine::cmd::clap
