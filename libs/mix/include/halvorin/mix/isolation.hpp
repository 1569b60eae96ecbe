#pragma once
// External plug-ins (CLAP, VST3) run apart from the session: each instance lives in a helper process
// started fresh from this program, and the renderer talks to it through a stand-in that implements the
// same `Plugin` interface. A plug-in that crashes or stops answering costs its helper only: the stand-in
// records the fault (see dsp/external.hpp), leaves the audio as it was from then on, and the command that
// was running fails naming the plug-in. Samples cross as their exact bytes, so a render is the same
// whether its plug-ins ran here or apart. Built-in plug-ins always run in process.

#include <halvorin/dsp/plugin.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvorin::mix {

// The first argument that makes this program a plug-in helper.
inline constexpr std::string_view kPluginHostArg = "--plugin-host";

// The first argument that makes this program run one render apart (see `serve_render_apart`).
inline constexpr std::string_view kRenderApartArg = "--render-apart";

// The environment variable holding how long one call into a plug-in may take, in seconds.
inline constexpr std::string_view kPluginTimeoutVar = "HALVORIN_PLUGIN_TIMEOUT";
inline constexpr std::chrono::milliseconds kDefaultPluginTimeout{30000};

// From now on, external plug-ins of this process run in helpers started from `program` (this program,
// which must hand `kPluginHostArg` to `serve_plugin_host`). Without this call they run in process.
void isolate_external_plugins(std::filesystem::path program);
bool external_plugins_isolated() noexcept;

// The time-out of one call: the variable's value when it is a positive number of seconds, else 30 s.
std::chrono::milliseconds plugin_call_timeout();

// A stand-in for the external plug-in `id` whose instance runs in a new helper; none when the plug-in
// cannot be made (a fault is recorded when its helper crashed or hung while making it).
std::unique_ptr<dsp::Plugin> create_isolated(std::string_view id);

// Starts the helpers of the external plug-ins `ids` at once, each making its instance while the others
// start, for as long as this object lives on this thread: `create_isolated` takes them from here in any
// order (one per id as listed), and those not taken are ended with it. A render with many external
// plug-ins then waits for the slowest start, not for their sum.
class IsolatedStarts {
 public:
  explicit IsolatedStarts(std::span<const std::string_view> ids);
  ~IsolatedStarts();
  IsolatedStarts(const IsolatedStarts&) = delete;
  IsolatedStarts& operator=(const IsolatedStarts&) = delete;

 private:
  struct Begun;
  std::unique_ptr<Begun> begun_;
};

// The description of the external plug-in `id`, made in a helper when isolated (and kept for the rest of
// the process), else by its host here; none when it cannot be made.
const dsp::PluginInfo* external_plugin_info(std::string_view id);

// The helper's whole life: `args` are the arguments after `kPluginHostArg`. Serves one plug-in instance
// over the helper's pipes until they close; never returns.
[[noreturn]] void serve_plugin_host(std::span<const std::string> args);

// The life of a child that runs one render of a session with external plug-ins, started by the
// renderer when they are isolated: `args` are the arguments after `kRenderApartArg`. Renders what its
// descriptors ask and streams the result back; never returns.
[[noreturn]] void serve_render_apart(std::span<const std::string> args);

}  // namespace halvorin::mix
