#pragma once
// The VST3 host's registry and entry points: scan the plug-in folders, describe and create plug-ins by
// id, and shut VST3 hosting down.

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <halvorin/dsp/external.hpp>
#include <halvorin/dsp/plugin.hpp>
#include <halvorin/vst3_host/ffi.hpp>
#include <halvorin/vst3_host/ids.hpp>
#include <halvorin/vst3_host/plugin.hpp>

namespace halvorin::vst3_host {

namespace registry {

// Descriptors of the bundles under `roots`, each bundle asked in a child process given `timeout`: one that
// fails, crashes, hangs or throws is skipped with a warning; first of each id wins, sorted by lower-cased
// name.
std::vector<Vst3Descriptor> scan_paths(std::span<const std::filesystem::path> roots,
                                       std::chrono::milliseconds timeout = dsp::external::kScanTimeout);
// The audio classes of one bundle, loading its module in this process (kept in the module list).
std::expected<std::vector<Vst3Descriptor>, Vst3Error> load_bundle(const std::filesystem::path& path);
// The audio classes of one bundle, asked in a child process; the module stays unloaded here.
std::expected<std::vector<Vst3Descriptor>, Vst3Error> scan_bundle(
    const std::filesystem::path& path, std::chrono::milliseconds timeout = dsp::external::kScanTimeout);

// A new instance and the class's description (built from the first instance, then kept).
std::expected<std::pair<ffi::Instance, const dsp::PluginInfo*>, Vst3Error> instantiate_raw(
    std::string_view id);
// A ready adapter, prepared for 48000 Hz, 1024 frames and 2 channels.
std::expected<std::unique_ptr<plugin::Vst3Plugin>, Vst3Error> instantiate_plugin(std::string_view id);
std::expected<std::unique_ptr<dsp::Plugin>, Vst3Error> instantiate(std::string_view id);
const dsp::PluginInfo* plugin_info(std::string_view id);
std::vector<Vst3Descriptor> scan();
std::vector<Vst3Descriptor> rescan();

// Parameter descriptions from an instance's parameter list: read-only, hidden and bypass parameters are
// left out.
std::vector<dsp::ParamInfo> build_info(ffi::Instance& instance, std::span<const ffi::RawParam> params);
dsp::ParamInfo param_info(ffi::Instance& instance, const ffi::RawParam& param);

// A text that lives for the rest of the process.
std::string_view leak(std::string text);

// The lower-cased sort key of a plug-in name (Unicode lower-case mapping).
std::string sort_key(std::string_view name);

}  // namespace registry

// A ready plug-in for a "vst3:" id, or none (failures are logged as warnings).
std::unique_ptr<dsp::Plugin> create(std::string_view id);
using registry::plugin_info;
using registry::rescan;
using registry::scan;
// Ends VST3 hosting for the rest of the process.
void shutdown();

// The registry's entry points under the names callers use.
namespace api {
using registry::instantiate;
using registry::plugin_info;
using registry::rescan;
using registry::scan;
using vst3_host::shutdown;
}  // namespace api

}  // namespace halvorin::vst3_host
