#pragma once
// The process-wide CLAP registry (scanned descriptors, plug-in descriptions built once per id, ids that
// failed) and the host's entry points.

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <halvorin/clap_host/ffi.hpp>
#include <halvorin/clap_host/ids.hpp>
#include <halvorin/clap_host/plugin.hpp>
#include <halvorin/dsp/external.hpp>
#include <halvorin/dsp/plugin.hpp>

namespace halvorin::clap_host {

namespace registry {

struct Registry {
  std::optional<std::vector<ClapDescriptor>> descriptors;            // absent until the first scan
  std::map<std::string, const dsp::PluginInfo*, std::less<>> infos;  // by whole id; never shrinks
  std::set<std::string, std::less<>> failed;  // whole ids whose load or instantiation failed
};

// The registry and its lock, created empty on first use and never destroyed.
Registry& registry();
std::mutex& registry_mutex();

// Makes a text permanent (allocated once, never freed).
std::string_view leak(std::string text);
std::span<const std::string_view> leak_list(std::vector<std::string_view> list);
std::span<const dsp::ParamInfo> leak_params(std::vector<dsp::ParamInfo> list);

// Scans the default search roots when nothing is cached yet (lock held by the caller).
const std::vector<ClapDescriptor>& ensure_scanned(Registry& r);
// Scans every bundle under the roots, each in a child process given `timeout`: a bundle that fails, crashes,
// hangs or throws is skipped with a warning; first descriptor of an id wins; sorted by lower-cased name.
std::vector<ClapDescriptor> scan_paths(std::span<const std::filesystem::path> roots,
                                       std::chrono::milliseconds timeout = dsp::external::kScanTimeout);
// The plug-ins of one bundle, loaded in this process (through the bundle cache).
std::expected<std::vector<ClapDescriptor>, ClapError> load_bundle(const std::filesystem::path& path);
// The plug-ins of one bundle, asked in a child process; the bundle stays unloaded here.
std::expected<std::vector<ClapDescriptor>, ClapError> scan_bundle(
    const std::filesystem::path& path, std::chrono::milliseconds timeout = dsp::external::kScanTimeout);

std::expected<std::pair<std::unique_ptr<ffi::Instance>, const dsp::PluginInfo*>, ClapError> instantiate_raw(
    std::string_view id);
// A ready adapter, prepared for 48000 Hz, blocks of 1024 frames and 2 channels.
std::expected<std::unique_ptr<dsp::Plugin>, ClapError> instantiate(std::string_view id);
const dsp::PluginInfo* plugin_info(std::string_view id);
std::vector<ClapDescriptor> scan();
std::vector<ClapDescriptor> rescan();

// Parameter descriptions of an instance's parameters: hidden and read-only ones are left out.
std::vector<dsp::ParamInfo> build_info(const ffi::Instance& instance,
                                       const std::vector<ffi::RawParam>& params);
dsp::ParamInfo param_info(const ffi::Instance& instance, const ffi::RawParam& param);

// The key the listing is sorted by: the name in lower case.
std::string sort_key(std::string_view name);

}  // namespace registry

// The registry's entry points under the names callers use.
namespace api {
using registry::instantiate;
using registry::plugin_info;
using registry::rescan;
using registry::scan;
}  // namespace api

// A ready instance, or none when the id is not a CLAP id (silently) or the plug-in cannot be made
// (logged as a warning).
std::unique_ptr<dsp::Plugin> create(std::string_view id);
using registry::plugin_info;
// The cached listing, scanning first when there is none.
using registry::rescan;
using registry::scan;

}  // namespace halvorin::clap_host
