#pragma once
// The fixed list of the 27 built-in plug-ins, lookup by id, the factory, and the parameter store every
// built-in plug-in keeps its values in.

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <halvorin/dsp/plugin.hpp>

namespace halvorin::dsp {

// The values of one built-in instance, one per parameter description, always clamped.
class Params {
 public:
  explicit Params(std::span<const ParamInfo> infos);

  // The position of the parameter with that id (byte for byte), or none.
  std::optional<std::size_t> position(std::string_view id) const noexcept;
  std::optional<float> get(std::string_view id) const noexcept;
  // Stores the clamped value; the position, or none (and nothing changes) for an unknown id.
  std::optional<std::size_t> set(std::string_view id, float value) noexcept;

  float value(std::size_t position) const noexcept { return values_[position]; }
  std::span<const float> values() const noexcept { return values_; }
  std::span<const ParamInfo> infos() const noexcept { return infos_; }

 private:
  std::vector<float> values_;
  std::span<const ParamInfo> infos_;
};

}  // namespace halvorin::dsp

namespace halvorin::dsp::plugins {

// The 27 descriptions in their fixed order; instruments last.
extern const std::array<const PluginInfo*, 27> REGISTRY;

std::span<const PluginInfo* const> plugins() noexcept;
// The description whose id equals `id` byte for byte, or null.
const PluginInfo* plugin_info(std::string_view id) noexcept;
// A new, unprepared instance with default values; null for an id that is not in the registry or whose
// processing is not built into this version.
std::unique_ptr<Plugin> instantiate(std::string_view id);
// Like `instantiate`, prepared for 48 kHz, blocks of 1024 and 2 channels.
std::unique_ptr<Plugin> create(std::string_view id);

}  // namespace halvorin::dsp::plugins
