#include <halvorin/dsp/external.hpp>

#include <halvorin/base/text.hpp>
#include <halvorin/platform/files.hpp>
#include <halvorin/platform/isolated.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#define HALVORIN_X86_FLOAT_CONTROL 1
#else
#include <cfenv>
#endif

namespace halvorin::dsp::external {

#ifdef HALVORIN_X86_FLOAT_CONTROL

FloatControlGuard::FloatControlGuard() noexcept : sse_(_mm_getcsr()) {
  __asm__ volatile("fnstcw %0" : "=m"(x87_));
}

FloatControlGuard::~FloatControlGuard() {
  _mm_setcsr(sse_);
  __asm__ volatile("fldcw %0" : : "m"(x87_));
}

#else

// Elsewhere only the rounding mode is kept.
FloatControlGuard::FloatControlGuard() noexcept : sse_(static_cast<std::uint32_t>(std::fegetround())) {}

FloatControlGuard::~FloatControlGuard() {
  std::fesetround(static_cast<int>(sse_));
}

#endif

std::string exception_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return base::utf8_lossy(std::string_view(x.what()));
  } catch (...) {
  }
  return "an exception that is not a standard one";
}

void PassedChannels::delay(std::span<const std::span<float>> buffers, std::size_t first, std::size_t end,
                           std::size_t offset, std::size_t frames, std::size_t latency) {
  end = std::min(end, buffers.size());
  if (latency == 0 || first >= end) return;
  if (latency != latency_ || first != first_ || rings_.size() != end - first) {
    rings_.assign(end - first, std::vector<float>(latency, 0.0f));
    first_ = first;
    latency_ = latency;
    pos_ = 0;
  }
  std::size_t pos = pos_;
  for (std::size_t c = first; c < end; ++c) {
    auto& ring = rings_[c - first];
    const auto span = buffers[c];
    pos = pos_;
    for (std::size_t i = offset; i < offset + frames && i < span.size(); ++i) {
      std::swap(span[i], ring[pos]);
      if (++pos == latency) pos = 0;
    }
  }
  pos_ = pos;
}

void PassedChannels::clear() noexcept {
  for (auto& ring : rings_) std::fill(ring.begin(), ring.end(), 0.0f);
  pos_ = 0;
}

std::uint32_t numeric_param_id(std::string_view text) noexcept {
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint32_t v = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) return 4294967295u;
  return v;
}

std::string error_text(std::string_view format, ErrorKind kind, std::string_view subject,
                       std::string_view reason) {
  switch (kind) {
    case ErrorKind::Load:
      return fmt::format("cannot load {} plugin {}: {}", format, subject, reason);
    case ErrorKind::NotFound:
      return fmt::format("no {} plugin `{}`", format, subject);
    case ErrorKind::Create:
      return fmt::format("cannot create {} plugin `{}`: {}", format, subject, reason);
    case ErrorKind::Process:
      return fmt::format("{} processing: {}", format, subject);
    case ErrorKind::Unsupported:
      break;
  }
  return fmt::format("{} plugins are not supported on this platform", format);
}

std::expected<std::string, std::string> path_text(const std::filesystem::path& path) {
  if (!base::is_valid_utf8(path.native())) return std::unexpected("path contains invalid UTF-8 characters");
  return path.native();
}

namespace {

// The answers kept across runs, read on first use.
struct ScanCache {
  std::mutex mutex;
  bool loaded = false;
  bool dirty = false;
  std::optional<std::filesystem::path> file;
  json::Value entries = json::Value::object();
};

ScanCache& scan_cache() {
  static ScanCache* c = new ScanCache();
  return *c;
}

// More entries than any plug-in folder holds: a cache grown past it starts afresh.
constexpr std::size_t kMaxCacheEntries = 20000;

std::optional<std::filesystem::path> cache_file() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg && *xdg == '/') return std::filesystem::path(xdg) / "halvorin" / "plugin-scan.json";
  const char* home = std::getenv("HOME");
  if (home && *home == '/') return std::filesystem::path(home) / ".cache" / "halvorin" / "plugin-scan.json";
  return std::nullopt;
}

void load_cache(ScanCache& c) {
  if (c.loaded) return;
  c.loaded = true;
  c.dirty = false;
  c.entries = json::Value::object();
  c.file = cache_file();
  if (!c.file) return;
  // The size is checked before anything is parsed: a file grown (or planted) far past what a cache holds
  // must not cost minutes and gigabytes.
  auto text = platform::read_text(*c.file, kMaxScanCacheBytes);
  if (!text) return;
  if (auto entries = parse_scan_cache(*text)) c.entries = std::move(*entries);
}

// The cache's folder, when it may be written: never through a symbolic link planted under its name,
// which would make the cache overwrite whatever file the link leads to.
bool cache_folder_ready(const std::filesystem::path& folder) {
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(folder, ec);
  if (!ec && std::filesystem::is_symlink(status)) return false;
  if (!ec && std::filesystem::is_directory(status)) return true;
  return platform::create_dirs(folder) &&
         std::filesystem::is_directory(std::filesystem::symlink_status(folder, ec));
}

// What identifies one state of a bundle: the host, the path, and the size and time of the file it loads.
std::optional<std::pair<std::string, json::Value>> cache_key(
    std::string_view format, const std::filesystem::path& bundle,
    const std::optional<std::filesystem::path>& binary) {
  std::error_code ec;
  const auto& file = binary ? *binary : bundle;
  const auto size = std::filesystem::is_regular_file(file, ec) ? std::filesystem::file_size(file, ec) : 0;
  if (ec) return std::nullopt;
  const auto time = std::filesystem::last_write_time(file, ec);
  if (ec) return std::nullopt;
  json::Value stamp = json::Value::object();
  stamp["size"] = static_cast<std::uint64_t>(size);
  stamp["mtime"] = static_cast<std::int64_t>(time.time_since_epoch().count());
  return std::pair{std::string(format) + '\n' + bundle.native(), std::move(stamp)};
}

// The records of a child's answer or a cache entry: an array of arrays of texts.
std::optional<std::vector<ScanRecord>> records_of(const json::Value& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<ScanRecord> records;
  for (const auto& record : v) {
    if (!record.is_array()) return std::nullopt;
    ScanRecord texts;
    for (const auto& t : record) {
      if (!t.is_string()) return std::nullopt;
      texts.push_back(t.get<std::string>());
    }
    records.push_back(std::move(texts));
  }
  return records;
}

}  // namespace

std::optional<json::Value> parse_scan_cache(std::string_view text) {
  if (text.size() > kMaxScanCacheBytes) return std::nullopt;
  json::Value v = json::Value::parse(text, nullptr, false);
  if (!v.is_object()) return std::nullopt;
  // A planted or damaged cache may hold any type under any key: look before reading, never convert.
  const auto version = v.find("version");
  if (version == v.end() || !version->is_number_integer() || *version != 1) return std::nullopt;
  const auto entries = v.find("entries");
  if (entries == v.end() || !entries->is_object() || entries->size() > kMaxCacheEntries) return std::nullopt;
  return std::move(*entries);
}

std::optional<ScanAnswer> cached_answer(const json::Value& entries, const std::string& key,
                                        const json::Value& stamp) {
  const auto it = entries.find(key);
  if (it == entries.end() || !it->is_object()) return std::nullopt;
  if (it->value("size", json::Value()) != stamp["size"] ||
      it->value("mtime", json::Value()) != stamp["mtime"])
    return std::nullopt;
  if (const auto e = it->find("error"); e != it->end() && e->is_string())
    return ScanAnswer(std::unexpected(e->get<std::string>()));
  const auto r = it->find("records");
  if (r == it->end()) return std::nullopt;
  auto records = records_of(*r);
  if (!records) return std::nullopt;
  return ScanAnswer(std::move(*records));
}

namespace {

// The child's answer: {"records": [[text, ...], ...]} or {"error": reason}.
ScanAnswer read_answer(const std::string& text) {
  const json::Value v = json::Value::parse(text, nullptr, false);
  if (v.is_object()) {
    if (const auto e = v.find("error"); e != v.end() && e->is_string())
      return std::unexpected(e->get<std::string>());
    if (const auto r = v.find("records"); r != v.end()) {
      if (auto records = records_of(*r)) return std::move(*records);
    }
  }
  return std::unexpected(std::string("scanning gave an answer that cannot be read"));
}

ScanAnswer ask_child(const std::function<ScanAnswer()>& list, std::chrono::milliseconds timeout) {
  // Every text the child sends is already valid UTF-8 (texts from plug-ins are decoded lossily).
  const auto child = platform::run_isolated(
      [&] {
        auto answer = guarded(list);
        json::Value out = json::Value::object();
        if (!answer) {
          out["error"] = "scanning " + answer.error();
        } else if (!*answer) {
          out["error"] = answer->error();
        } else {
          out["records"] = **answer;
        }
        return out.dump(-1, ' ', false, json::Value::error_handler_t::replace);
      },
      timeout);
  if (!child) return std::unexpected("scanning " + child.error());
  return read_answer(*child);
}

}  // namespace

ScanAnswer scan_isolated(std::string_view format, const std::filesystem::path& bundle,
                         const std::optional<std::filesystem::path>& binary,
                         const std::function<ScanAnswer()>& list, std::chrono::milliseconds timeout) {
  if (!path_text(bundle)) return std::unexpected(std::string("path contains invalid UTF-8 characters"));
  const auto key = cache_key(format, bundle, binary);
  ScanCache& c = scan_cache();
  if (key) {
    std::lock_guard lock(c.mutex);
    load_cache(c);
    if (auto answer = cached_answer(c.entries, key->first, key->second)) return std::move(*answer);
  }
  ScanAnswer answer = ask_child(list, timeout);
  const bool timed_out = !answer && answer.error().starts_with("scanning did not finish");
  const bool no_child = !answer && answer.error().starts_with("scanning cannot start");
  if (no_child) {
    // Unscanned, the bundle's plug-ins would seem not to exist, and a render would leave them out as if
    // they did not: the command fails instead.
    constexpr std::string_view kPrefix = "scanning cannot start a child process: ";
    const std::string_view why = std::string_view(answer.error()).substr(
        answer.error().starts_with(kPrefix) ? kPrefix.size() : std::string_view("scanning ").size());
    record_plugin_fault({"", false, fmt::format("cannot start the process that scans plug-ins: {}", why)});
  }
  if (key && !timed_out && !no_child) {
    json::Value entry = key->second;
    if (answer)
      entry["records"] = *answer;
    else
      entry["error"] = answer.error();
    std::lock_guard lock(c.mutex);
    c.entries[key->first] = std::move(entry);
    c.dirty = true;
  }
  return answer;
}

void save_scan_cache() {
  ScanCache& c = scan_cache();
  std::lock_guard lock(c.mutex);
  // The next scan reads the file again: another process may have added to it meanwhile.
  c.loaded = false;
  if (!c.dirty || !c.file) return;
  c.dirty = false;
  json::Value doc = json::Value::object();
  doc["version"] = 1;
  doc["entries"] = c.entries;
  if (!cache_folder_ready(c.file->parent_path())) return;
  // A link planted under the cache's name is replaced by the cache, never followed.
  (void)platform::replace_file(*c.file, doc.dump(-1, ' ', false, json::Value::error_handler_t::replace),
                               {.links = platform::Links::Replace, .temp_prefix = {}});
}

void forget_scan_cache(std::string_view format) {
  ScanCache& c = scan_cache();
  std::lock_guard lock(c.mutex);
  load_cache(c);
  const std::string prefix = std::string(format) + '\n';
  for (auto it = c.entries.begin(); it != c.entries.end();) {
    if (it.key().starts_with(prefix)) {
      it = c.entries.erase(it);
      c.dirty = true;
    } else {
      ++it;
    }
  }
}

namespace {

struct FaultRecord {
  std::mutex mutex;
  std::optional<PluginFault> fault;
  std::vector<std::string> notices;
  std::atomic<bool> pending{false};
};

FaultRecord& fault_record() {
  static FaultRecord* r = new FaultRecord();
  return *r;
}

}  // namespace

void record_plugin_notice(std::string text) {
  auto& r = fault_record();
  std::lock_guard lock(r.mutex);
  // Each instance a command makes tells of itself (a render measuring its delay makes two): its user
  // hears of a fault once.
  if (std::ranges::find(r.notices, text) != r.notices.end()) return;
  if (r.notices.size() < 100) r.notices.push_back(std::move(text));
}

std::vector<std::string> take_plugin_notices() {
  auto& r = fault_record();
  std::lock_guard lock(r.mutex);
  return std::exchange(r.notices, {});
}

void record_plugin_fault(PluginFault fault) {
  auto& r = fault_record();
  std::lock_guard lock(r.mutex);
  if (r.fault) return;
  r.fault = std::move(fault);
  r.pending = true;
}

bool plugin_fault_pending() noexcept {
  return fault_record().pending.load();
}

std::optional<PluginFault> take_plugin_fault() {
  auto& r = fault_record();
  std::lock_guard lock(r.mutex);
  r.pending = false;
  return std::exchange(r.fault, std::nullopt);
}

namespace {

// The steady clock's count at the end of the input, 0 before it.
std::atomic<std::chrono::steady_clock::rep> g_input_ended{0};

}  // namespace

void note_input_ended() noexcept {
  auto expected = std::chrono::steady_clock::rep{0};
  const auto now = std::max<std::chrono::steady_clock::rep>(
      1, std::chrono::steady_clock::now().time_since_epoch().count());
  g_input_ended.compare_exchange_strong(expected, now);
}

void forget_input_end() noexcept {
  g_input_ended.store(0);
}

bool input_end_stops(std::chrono::steady_clock::time_point since) noexcept {
  const auto ended = g_input_ended.load();
  if (ended == 0) return false;
  const auto from =
      std::max(since, std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ended)));
  return std::chrono::steady_clock::now() - from >= kInputEndGrace;
}

}  // namespace halvorin::dsp::external
