// The process-wide CLAP registry and the host's entry points.

#include <halvorin/base/log.hpp>
#include <halvorin/base/text.hpp>
#include <halvorin/clap_host/discovery.hpp>
#include <halvorin/clap_host/host.hpp>
#include <halvorin/dsp/external.hpp>

#include <algorithm>
#include <deque>
#include <unordered_set>

#include <locale.h>
#include <wctype.h>

namespace halvorin::clap_host {

namespace registry {

namespace {

// Finds the installed CLAP plug-ins, keeps their descriptors in a process-wide registry and
// creates instances from them. Scanning hands each bundle to an isolated scan, carries its answer
// back as plain texts, drops repeated ids and sorts by name. Creating looks the id up, loads the
// bundle and builds a permanent description that later instances of that id share. The registry is
// reached under registry_mutex, while the permanent storage has a mutex of its own. A failed id is
// refused until rescan clears the failures.
constexpr std::string_view kScanTarget = "halvorin_clap_host::registry";

// Storage for descriptions referenced for the whole process. Never destroyed.
struct Permanent {
  std::mutex mutex;
  // Deques, because adding at the end leaves existing elements where they are and the views and
  // pointers handed out stay valid. A vector would move its strings as it grows, and short strings
  // keep their text inside the object.
  std::deque<std::string> texts;
  std::deque<std::vector<std::string_view>> lists;
  std::deque<std::vector<dsp::ParamInfo>> params;
  std::deque<dsp::PluginInfo> infos;
};

Permanent& permanent() {
  // Allocated once and not deleted, so descriptions remain usable even while static objects are
  // destroyed at exit.
  static Permanent* p = new Permanent();
  return *p;
}

const dsp::PluginInfo* leak_info(dsp::PluginInfo info) {
  Permanent& p = permanent();
  std::lock_guard lock(p.mutex);
  return &p.infos.emplace_back(info);
}

// The lower-case form of one scalar value by the C library's Unicode tables (a UTF-8 locale, made once);
// ASCII only when no such locale exists.
char32_t lower_scalar(char32_t c) {
  static const locale_t utf8 = [] {
    locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    return l ? l : ::newlocale(LC_CTYPE_MASK, "en_US.UTF-8", locale_t{});
  }();
  // ASCII takes a fast way that needs no locale: 'A' (65) becomes 'a' (97).
  if (c < 0x80 || !utf8) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  return static_cast<char32_t>(::towlower_l(static_cast<wint_t>(c), utf8));
}

// Returns a copy, so the caller can go on using the list after releasing the registry lock.
std::vector<ClapDescriptor> copy_scanned(Registry& r) {
  return ensure_scanned(r);
}

}  // namespace

// The returned view stays valid for the rest of the process. Equal texts are not merged, so each
// call uses new memory for good.
std::string_view leak(std::string text) {
  Permanent& p = permanent();
  std::lock_guard lock(p.mutex);
  return p.texts.emplace_back(std::move(text));
}

std::span<const std::string_view> leak_list(std::vector<std::string_view> list) {
  Permanent& p = permanent();
  std::lock_guard lock(p.mutex);
  return p.lists.emplace_back(std::move(list));
}

std::span<const dsp::ParamInfo> leak_params(std::vector<dsp::ParamInfo> list) {
  Permanent& p = permanent();
  std::lock_guard lock(p.mutex);
  return p.params.emplace_back(std::move(list));
}

// Lowers a name one character at a time, so that sorting ignores case beyond ASCII too.
std::string sort_key(std::string_view name) {
  // Names are valid UTF-8 (every text from a plug-in is decoded lossily).
  std::string out;
  std::size_t i = 0;
  while (i < name.size()) {
    const auto b = static_cast<unsigned char>(name[i]);
    // The lead byte gives the length. For the bytes C3 89 it is 2: the lead contributes 3, the
    // next byte adds its low six bits, and the result 0xC9 lowers to 0xE9.
    std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    // A sequence cut off at the end is taken as single bytes, so the reads below stay inside the
    // name; such bytes are copied unchanged.
    if (i + len > name.size()) len = 1;
    char32_t c = len == 1 ? b : (b & (0x7F >> len));
    for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(name[i + k]) & 0x3F);
    if (len == 1 && b >= 0x80) {
      out.push_back(name[i]);
    } else {
      const char32_t l = lower_scalar(c);
      base::append_utf8(out, l);
      if (c == 0x130) base::append_utf8(out, 0x307);  // İ lowers to i and a combining dot
    }
    i += len;
  }
  return out;
}

Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

std::mutex& registry_mutex() {
  static std::mutex* m = new std::mutex();
  return *m;
}

// Scans on first use and keeps the result until rescan resets it. Call it with registry_mutex
// held, and use the reference only as long as the lock is.
const std::vector<ClapDescriptor>& ensure_scanned(Registry& r) {
  if (!r.descriptors) {
    const auto roots = discovery::default_search_paths();
    r.descriptors = scan_paths(roots);
  }
  return *r.descriptors;
}

namespace {

// The descriptors of a bundle's plug-ins, in the factory's order; what a factory throws is its error.
std::expected<std::vector<ffi::RawDescriptor>, std::string> raw_descriptors(const ffi::Bundle& bundle) {
  auto list = dsp::external::guarded([&] { return bundle.descriptors(); });
  // The prefix tells a failing factory apart from a bundle that did not load.
  if (!list) return std::unexpected("plugin factory " + list.error());
  return std::move(*list);
}

std::string load_reason(const ClapError& e) {
  // Takes the bare reason, because scan_bundle wraps it in a load error with the path again.
  if (const auto* load = std::get_if<ClapError::Load>(&e.kind)) return load->reason;
  return e.message();
}

// A descriptor as texts: id, name, vendor, version, description, then the features.
dsp::external::ScanRecord to_record(ffi::RawDescriptor d) {
  // from_record reads the same order back, so both must change together. A descriptor with two
  // features becomes seven texts.
  dsp::external::ScanRecord r{std::move(d.id), std::move(d.name), std::move(d.vendor), std::move(d.version),
                              std::move(d.description)};
  for (auto& f : d.features) r.push_back(std::move(f));
  return r;
}

std::optional<ffi::RawDescriptor> from_record(dsp::external::ScanRecord r) {
  // Without the five fixed texts the record is no descriptor, and scan_bundle skips it. Exactly
  // five means no features.
  if (r.size() < 5) return std::nullopt;
  ffi::RawDescriptor d;
  d.id = std::move(r[0]);
  d.name = std::move(r[1]);
  d.vendor = std::move(r[2]);
  d.version = std::move(r[3]);
  d.description = std::move(r[4]);
  d.features.assign(std::make_move_iterator(r.begin() + 5), std::make_move_iterator(r.end()));
  return d;
}

std::vector<ClapDescriptor> describe(std::vector<ffi::RawDescriptor> raw, const std::filesystem::path& path) {
  std::vector<ClapDescriptor> out;
  for (auto& d : raw) {
    ClapDescriptor c;
    // Must come before the next line, which moves d.id away.
    c.id = std::string(kIdPrefix) + d.id;
    c.plugin_id = std::move(d.id);
    c.name = std::move(d.name);
    c.vendor = std::move(d.vendor);
    c.version = std::move(d.version);
    c.description = std::move(d.description);
    c.features = std::move(d.features);
    c.category = discovery::category_from_features(c.features);
    c.is_instrument = is_instrument_features(c.features);
    c.path = path;
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

// Loads the bundle inside this process and keeps it only while the descriptors are read;
// scan_bundle gives the same result through an isolated scan.
std::expected<std::vector<ClapDescriptor>, ClapError> load_bundle(const std::filesystem::path& path) {
  auto bundle = ffi::Bundle::load(path);
  if (!bundle) return std::unexpected(std::move(bundle.error()));
  auto raw = raw_descriptors(**bundle);
  if (!raw) return std::unexpected(ClapError::load(path, std::move(raw.error())));
  return describe(std::move(*raw), path);
}

std::expected<std::vector<ClapDescriptor>, ClapError> scan_bundle(const std::filesystem::path& path,
                                                                  std::chrono::milliseconds timeout) {
  // The child loads the bundle afresh, outside the cache, whose lock another thread may hold.
  const auto list = [&]() -> dsp::external::ScanAnswer {
    auto bundle = ffi::Bundle::open(path);
    if (!bundle) return std::unexpected(load_reason(bundle.error()));
    auto raw = raw_descriptors(**bundle);
    if (!raw) return std::unexpected(std::move(raw.error()));
    std::vector<dsp::external::ScanRecord> records;
    for (auto& d : *raw) records.push_back(to_record(std::move(d)));
    return records;
  };
  // Only texts come back from the scan, so the descriptors are rebuilt from records here. A
  // failure, whatever its cause, is reported as a load error for this path.
  auto records =
      dsp::external::scan_isolated("clap", path, discovery::bundle_executable(path), list, timeout);
  if (!records) return std::unexpected(ClapError::load(path, std::move(records.error())));
  std::vector<ffi::RawDescriptor> raw;
  for (auto& r : *records) {
    if (auto d = from_record(std::move(r))) raw.push_back(std::move(*d));
  }
  return describe(std::move(raw), path);
}

std::vector<ClapDescriptor> scan_paths(std::span<const std::filesystem::path> roots,
                                       std::chrono::milliseconds timeout) {
  std::vector<ClapDescriptor> out;
  std::unordered_set<std::string> seen;
  for (const auto& path : discovery::find_bundles(roots)) {
    auto list = scan_bundle(path, timeout);
    if (!list) {
      base::log::warn(kScanTarget, "{}", list.error().message());
      // One bad bundle costs a warning and its own plug-ins, not the whole scan.
      continue;
    }
    for (auto& d : *list) {
      // When two bundles offer the same id, the one found first is kept.
      if (seen.insert(d.id).second) out.push_back(std::move(d));
    }
  }
  dsp::external::save_scan_cache();
  // Keys are computed once per plug-in and sorted with their indexes, so the descriptors
  // themselves move only once. The stable sort leaves equal names in the order they were found.
  std::vector<std::pair<std::string, std::size_t>> keys;
  for (std::size_t i = 0; i < out.size(); ++i) keys.emplace_back(sort_key(out[i].name), i);
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<ClapDescriptor> sorted;
  sorted.reserve(out.size());
  for (const auto& [key, i] : keys) sorted.push_back(std::move(out[i]));
  return sorted;
}

// Takes the lock twice, first to find the descriptor and then to record the outcome. The bundle is
// loaded and the plug-in created between the two, so other threads can use the registry meanwhile.
std::expected<std::pair<std::unique_ptr<ffi::Instance>, const dsp::PluginInfo*>, ClapError> instantiate_raw(
    std::string_view id) {
  const auto plugin_id = parse_id(id);
  if (!plugin_id) return std::unexpected(ClapError::not_found(std::string(id)));
  const std::string key(id);
  ClapDescriptor descriptor;
  {
    std::lock_guard lock(registry_mutex());
    Registry& r = registry();
    if (r.failed.contains(key))
      return std::unexpected(ClapError::create(std::string(*plugin_id), "failed before"));
    const auto& list = ensure_scanned(r);
    const auto it =
        std::find_if(list.begin(), list.end(), [&](const ClapDescriptor& d) { return d.id == key; });
    if (it == list.end()) return std::unexpected(ClapError::not_found(key));
    // Copied, because a rescan may replace the list once the lock is released.
    descriptor = *it;
  }
  std::expected<std::unique_ptr<ffi::Instance>, ClapError> instance = [&] {
    auto bundle = ffi::Bundle::load(descriptor.path);
    if (!bundle)
      return std::expected<std::unique_ptr<ffi::Instance>, ClapError>(std::unexpected(bundle.error()));
    return ffi::Bundle::instantiate(*bundle, descriptor.plugin_id);
  }();
  std::lock_guard lock(registry_mutex());
  Registry& r = registry();
  if (!instance) {
    // Remembered so that later requests fail at once instead of loading the bundle again.
    r.failed.insert(key);
    return std::unexpected(std::move(instance.error()));
  }
  const dsp::PluginInfo* info = nullptr;
  // Another thread may have created the same plug-in in the meantime. Checking again here keeps a
  // single description per id, so its address can be shared.
  if (auto it = r.infos.find(key); it != r.infos.end()) {
    info = it->second;
  } else {
    const auto params = build_info(**instance, (*instance)->params());
    dsp::PluginInfo p;
    p.id = leak(descriptor.id);
    p.name = leak(descriptor.name);
    std::size_t cut = 0;
    // Counts eight characters, not bytes, so a cut does not split one in a valid name. With a
    // two-byte first letter and seven ASCII letters, cut ends at 9.
    for (std::size_t n = 0; cut < descriptor.name.size() && n < 8; ++n) {
      const auto b = static_cast<unsigned char>(descriptor.name[cut]);
      cut += b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    }
    p.short_name = leak(descriptor.name.substr(0, std::min(cut, descriptor.name.size())));
    p.params = leak_params(params);
    p.category = descriptor.category;
    p.is_instrument = descriptor.is_instrument;
    p.flag = 0;
    info = leak_info(p);
    r.infos.emplace(key, info);
  }
  return std::pair{std::move(*instance), info};
}

std::expected<std::unique_ptr<dsp::Plugin>, ClapError> instantiate(std::string_view id) {
  auto raw = instantiate_raw(id);
  if (!raw) return std::unexpected(std::move(raw.error()));
  auto adapter = plugin::ClapPlugin::make(std::move(raw->first), *raw->second);
  // Prepares with common defaults, so that the plug-in can run at once; a caller with other
  // settings calls prepare again.
  adapter->prepare(48000.0f, 1024, 2);
  return std::unique_ptr<dsp::Plugin>(std::move(adapter));
}

// Answers from the registry when it can; otherwise it has to create an instance just to read its
// parameters. Null means a malformed id or a plug-in that could not be created.
const dsp::PluginInfo* plugin_info(std::string_view id) {
  if (!parse_id(id)) return nullptr;
  {
    std::lock_guard lock(registry_mutex());
    Registry& r = registry();
    if (auto it = r.infos.find(id); it != r.infos.end()) return it->second;
    if (r.failed.contains(id)) return nullptr;
  }
  // The lock must be released by now, as instantiate_raw takes the same mutex, which cannot be
  // locked twice by one thread.
  auto raw = instantiate_raw(id);
  if (!raw) return nullptr;
  return raw->second;  // the instance is torn down here
}

// The first call runs the whole scan with the lock held, so other registry users wait for it.
std::vector<ClapDescriptor> scan() {
  std::lock_guard lock(registry_mutex());
  return copy_scanned(registry());
}

// Drops the descriptors and the remembered failures. The parameter descriptions in infos stay,
// because pointers to them have been handed out.
std::vector<ClapDescriptor> rescan() {
  std::lock_guard lock(registry_mutex());
  Registry& r = registry();
  r.descriptors.reset();
  r.failed.clear();
  // A bundle that failed for want of a library or a permission may load now: every bundle is asked again.
  dsp::external::forget_scan_cache("clap");
  return copy_scanned(r);
}

}  // namespace registry

// Null for an id that does not parse, without a log entry, and null after a warning when the
// plug-in cannot be created.
std::unique_ptr<dsp::Plugin> create(std::string_view id) {
  if (!parse_id(id)) return nullptr;
  auto plugin = registry::instantiate(id);
  if (!plugin) {
    base::log::warn("halvorin_clap_host", "{}", plugin.error().message());
    return nullptr;
  }
  return std::move(*plugin);
}

}  // namespace halvorin::clap_host
