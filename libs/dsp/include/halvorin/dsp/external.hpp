#pragma once
// What the external plug-in hosts (CLAP, VST3) share: calling into plug-in code so that nothing it does to
// the thread's floating-point settings or throws reaches us, the numeric parameter ids both standards
// use, their error texts and the JSON list of their scan results.
//
// Plug-in code is foreign: it may throw through a C interface, and it may leave another rounding mode or
// flush-to-zero set, which would change every later bounce on that thread, built-in plug-ins included.

#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <halvorin/dsp/plugin.hpp>
#include <halvorin/json/value.hpp>

namespace halvorin::dsp::external {

// The thread's floating-point control state (x86: the SSE control and status register with its rounding,
// flush-to-zero and denormals-are-zero bits, and the x87 control word), taken when made and put back when
// it goes.
class FloatControlGuard {
 public:
  FloatControlGuard() noexcept;
  ~FloatControlGuard();
  FloatControlGuard(const FloatControlGuard&) = delete;
  FloatControlGuard& operator=(const FloatControlGuard&) = delete;

 private:
  std::uint32_t sse_ = 0;
  std::uint16_t x87_ = 0;
};

// The text of an exception a plug-in let out.
std::string exception_text(std::exception_ptr e);

// Runs `f` (a call into plug-in code) with the floating-point control state kept and every exception
// caught: the answer of `f`, or "threw: " and the exception's text.
template <class F>
auto guarded(F&& f) noexcept -> std::expected<std::invoke_result_t<F&>, std::string> {
  using R = std::invoke_result_t<F&>;
  FloatControlGuard keep;
  try {
    if constexpr (std::is_void_v<R>) {
      f();
      return {};
    } else {
      return f();
    }
  } catch (...) {
    return std::unexpected("threw: " + exception_text(std::current_exception()));
  }
}

// The answer of `f` (a call into plug-in code), or `fallback` when it threw.
template <class R, class F>
R guarded_or(R fallback, F&& f) noexcept {
  auto r = guarded(std::forward<F>(f));
  return r ? R(std::move(*r)) : std::move(fallback);
}

// The channels a plug-in has no port for (the surround channels around a stereo plug-in) pass it by;
// they are delayed by the plug-in's latency, as its own channels are, so that all stay aligned.
class PassedChannels {
 public:
  // Delays frames [offset, offset + frames) of channels [first, end) of `buffers` by `latency` frames.
  // The memory starts silent, and again whenever the latency or the channels change.
  void delay(std::span<const std::span<float>> buffers, std::size_t first, std::size_t end,
             std::size_t offset, std::size_t frames, std::size_t latency);
  // Forgets the delayed samples.
  void clear() noexcept;

 private:
  std::vector<std::vector<float>> rings_;
  std::size_t first_ = 0;
  std::size_t latency_ = 0;
  std::size_t pos_ = 0;
};

// A parameter's numeric id from its id text: an unsigned 32-bit decimal with an optional leading "+";
// anything else gives 4294967295.
std::uint32_t numeric_param_id(std::string_view text) noexcept;

enum class ErrorKind { Load, NotFound, Create, Process, Unsupported };

// The message users see for an error of the host named `format` ("CLAP", "VST3"): `subject` is the path
// (Load), the id (NotFound, Create) or the message (Process); `reason` goes with Load and Create.
std::string error_text(std::string_view format, ErrorKind kind, std::string_view subject,
                       std::string_view reason);

// The path of a scanned bundle as listing text; fails with "path contains invalid UTF-8 characters".
std::expected<std::string, std::string> path_text(const std::filesystem::path& path);

// The listing object of a scanned plug-in with the keys every host's descriptor has: "id", "name", "vendor",
// "version", "category", "is_instrument" and "path"; the host adds its own. Fails as `path_text`.
template <class Descriptor>
std::expected<json::Value, std::string> listing(const Descriptor& d) {
  auto path = path_text(d.path);
  if (!path) return std::unexpected(std::move(path.error()));
  json::Value v = json::Value::object();
  v["id"] = d.id;
  v["name"] = d.name;
  v["vendor"] = d.vendor;
  v["version"] = d.version;
  v["category"] = std::string(json::EnumNames<Category>::names[static_cast<std::size_t>(d.category)]);
  v["is_instrument"] = d.is_instrument;
  v["path"] = std::move(*path);
  return v;
}

// A JSON array of the descriptors' objects (each by its `serialize`); fails as the first one that fails.
template <class Descriptor>
std::expected<json::Value, std::string> serialize_list(const std::vector<Descriptor>& list) {
  json::Value out = json::Value::array();
  for (const auto& d : list) {
    auto v = d.serialize();
    if (!v) return std::unexpected(std::move(v.error()));
    out.push_back(std::move(*v));
  }
  return out;
}

// One plug-in as a bundle describes it, in the texts of its host's own order.
using ScanRecord = std::vector<std::string>;
using ScanAnswer = std::expected<std::vector<ScanRecord>, std::string>;

// How long one bundle may take to say what it holds before it is given up.
inline constexpr std::chrono::milliseconds kScanTimeout{10000};

// Asks one bundle for its plug-ins in a child process (`list` runs there), so that a bundle that crashes,
// hangs or throws while it loads costs only itself. The answer is the records `list` gave, or the reason
// the bundle is skipped: its own (from `list`), "path contains invalid UTF-8 characters" (it could not be
// listed), "scanning crashed (signal 11: Segmentation fault)", "scanning did not finish within 10 s",
// "scanning threw: …".
//
// A child process per bundle costs far more than loading the bundle, so answers are kept in the user's
// cache folder ($XDG_CACHE_HOME, else $HOME/.cache: halvorin/plugin-scan.json) under the host's name
// `format`, the bundle's path and the size and modification time of `binary` (the file the bundle loads;
// the bundle itself when none is known): a bundle is asked again only once that file changes. Time-outs
// are not kept. The cache is written by `save_scan_cache`; without a cache folder nothing is kept.
ScanAnswer scan_isolated(std::string_view format, const std::filesystem::path& bundle,
                         const std::optional<std::filesystem::path>& binary,
                         const std::function<ScanAnswer()>& list,
                         std::chrono::milliseconds timeout = kScanTimeout);

// Makes the next scans ask every bundle of the host named `format` again (a rescan): its answers, failures
// included, are dropped from the cache, in the file too once the scan is saved.
void forget_scan_cache(std::string_view format);

// The largest cache file that is read; a bigger one is ignored (and replaced by the next save).
inline constexpr std::uint64_t kMaxScanCacheBytes = std::uint64_t{32} << 20;

// The entries of a cache file's text, or none when it is not a cache (then it is ignored, as a missing
// one is): {"version": 1, "entries": {key: entry}}, at most 32 MiB and 20,000 entries.
std::optional<json::Value> parse_scan_cache(std::string_view text);

// The answer kept in `entries` under `key` (the host's name, a newline and the bundle's path) for the
// bundle file's `stamp` ({"size", "mtime"}); none when there is none or it is not readable.
std::optional<ScanAnswer> cached_answer(const json::Value& entries, const std::string& key,
                                        const json::Value& stamp);

// Ends one scan: writes the answers gathered since the cache was read, when there are new ones, and lets
// the next scan read the file again. A cache that cannot be written is left as it was: it only saves time.
void save_scan_cache();

// ---- faults of plug-ins run apart ------------------------------------------------------------------

// A plug-in run in a process of its own that crashed or stopped answering. The command that was running
// fails with it, and whatever it was about to write is not written.
struct PluginFault {
  std::string plugin;    // the plug-in's id; none when no process could run it (`detail` then says all)
  bool hung = false;     // stopped answering (else crashed)
  std::string detail;    // "signal 11", "status 1", "no answer within 30 s", "the input ended"
  bool stopped = false;  // given up because the input ended (see `note_input_ended`)
};

// What a plug-in run apart said went wrong without ending it (it threw and was bypassed, say): kept for
// the front end to tell its user, each text once, at most 100 until taken.
void record_plugin_notice(std::string text);
std::vector<std::string> take_plugin_notices();

// A server whose input has ended with nothing left to answer but the command in hand (its client closed
// its end and waits for it to go) says so here. From then on a call into a plug-in run apart is given up
// once it has gone on for `kInputEndGrace` since it began or since the end, whichever is later: its
// process is killed and the command fails as stopped, "the input ended". A call that answers sooner is
// waited for, so that work sent before the end (a script piped in whole) is done as it would be.
inline constexpr std::chrono::milliseconds kInputEndGrace{1000};
void note_input_ended() noexcept;
// Forgets the end, for the next input the process serves.
void forget_input_end() noexcept;
// Whether a call into a plug-in that began at `since` is to be given up now.
bool input_end_stops(std::chrono::steady_clock::time_point since) noexcept;

// Keeps the first fault since the last `take_plugin_fault`; later ones add nothing.
void record_plugin_fault(PluginFault fault);
// Whether a fault is kept.
bool plugin_fault_pending() noexcept;
// The kept fault, forgotten here.
std::optional<PluginFault> take_plugin_fault();

}  // namespace halvorin::dsp::external
