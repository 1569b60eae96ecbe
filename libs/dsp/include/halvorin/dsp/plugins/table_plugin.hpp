#pragma once
// What every built-in effect shares: its description, and its parameter values kept in a `Params` table
// built from that description, which `param` reads back.

#include <optional>
#include <string_view>

#include <halvorin/dsp/plugin.hpp>
#include <halvorin/dsp/registry.hpp>

namespace halvorin::dsp::plugins {

class TablePlugin : public Plugin {
 public:
  const PluginInfo& info() const override { return *info_; }
  std::optional<float> param(std::string_view id) const override { return params_.get(id); }

 protected:
  explicit TablePlugin(const PluginInfo& info) : params_(info.params), info_(&info) {}

  Params params_;

 private:
  const PluginInfo* info_;
};

}  // namespace halvorin::dsp::plugins
