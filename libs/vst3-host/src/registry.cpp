// The VST3 registry: scanned descriptors, per-id plug-in descriptions and failed ids, behind one lock;
// and the host's entry points.

#include <algorithm>
#include <cmath>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include <halvorin/base/log.hpp>
#include <halvorin/base/text.hpp>
#include <halvorin/dsp/external.hpp>
#include <halvorin/vst3_host/discovery.hpp>
#include <halvorin/vst3_host/host.hpp>

namespace halvorin::vst3_host {

namespace fs = std::filesystem;

namespace registry {

namespace {

// Finds the installed VST3 plug-ins, describes their parameters and creates instances by id.
// Scanning reads class lists through an isolated child and keeps the sorted descriptors;
// instantiating looks an id up there, loads its bundle in this process and builds the parameter
// description once. One lock guards the lists and another guards the arena that holds the texts
// and descriptions handed out. Where both are needed the registry lock is taken first, and arena
// code does not reach back for it. Failed ids are remembered and refused until a rescan.
constexpr std::string_view kRegistryTarget = "halvorin_vst3_host::registry";
constexpr std::string_view kHostTarget = "halvorin_vst3_host";

// The mutex guards the three members after it. An unset descriptors means no scan has run yet,
// while an empty list is a finished scan that found nothing and is not repeated. The transparent
// comparators allow lookups by string_view without building a string.
struct Registry {
  std::mutex mutex;
  std::optional<std::vector<Vst3Descriptor>> descriptors;
  std::map<std::string, const dsp::PluginInfo*, std::less<>> infos;
  std::set<std::string, std::less<>> failed;
};

// Created on first use and never destroyed: descriptions handed out stay valid for the whole process.
Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

// Storage behind the views and spans in the descriptions. Deques are used because appending to one
// does not move its existing elements, so a view into even a short string stays valid as more are
// added.
struct Arena {
  std::mutex mutex;
  std::deque<std::string> texts;
  std::deque<std::vector<std::string_view>> lists;
  std::deque<std::vector<dsp::ParamInfo>> params;
  std::deque<dsp::PluginInfo> infos;
};

Arena& arena() {
  static Arena* a = new Arena();
  return *a;
}

// The caller must hold the registry lock, and the returned reference is good only while it does,
// since a rescan replaces the list. The first caller pays for the scan and others wait on the lock
// meanwhile.
const std::vector<Vst3Descriptor>& ensure_scanned(Registry& r) {
  if (!r.descriptors) {
    const auto roots = discovery::default_search_paths();
    r.descriptors = scan_paths(roots);
  }
  return *r.descriptors;
}

// Takes n characters, not n bytes, by reading each sequence's length from its lead byte, so the
// cut does not split a UTF-8 character. A sequence truncated at the end of the text is cut off at
// that end.
std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  std::size_t count = 0;
  while (i < s.size() && count < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 1;
    if (c >= 0xF0)
      len = 4;
    else if (c >= 0xE0)
      len = 3;
    else if (c >= 0xC0)
      len = 2;
    i = std::min(s.size(), i + len);
    ++count;
  }
  return std::string(s.substr(0, i));
}

const dsp::PluginInfo* make_info(const Vst3Descriptor& d, std::vector<dsp::ParamInfo> params) {
  Arena& a = arena();
  std::lock_guard lock(a.mutex);
  // Stores texts directly instead of through leak, which would lock the arena mutex already held
  // here.
  const auto keep = [&](std::string s) -> std::string_view { return a.texts.emplace_back(std::move(s)); };
  dsp::PluginInfo info;
  info.id = keep(d.id);
  info.name = keep(d.name);
  info.short_name = keep(first_chars(d.name, 8));
  // The span points into the vector kept by the arena, not into the argument, which ends with this
  // call.
  info.params = a.params.emplace_back(std::move(params));
  info.category = d.category;
  info.is_instrument = d.is_instrument;
  info.flag = 0;
  return &a.infos.emplace_back(info);
}

std::span<const std::string_view> leak_list(std::vector<std::string> items) {
  std::vector<std::string_view> views;
  // leak takes the arena lock for each text, so this loop has to finish before the lock below is
  // taken: the mutex is not recursive.
  for (auto& s : items) views.push_back(leak(std::move(s)));
  Arena& a = arena();
  std::lock_guard lock(a.mutex);
  return a.lists.emplace_back(std::move(views));
}

// Matches after trimming and lowering, so " dB " is read as decibels. An unknown unit gives
// nothing, which param_info turns into Unit::None.
std::optional<dsp::Unit> unit_of(std::string_view units) {
  const std::string u = base::to_ascii_lower(base::trim(units));
  using dsp::Unit;
  if (u == "%") return Unit::Percent;
  if (u == "s" || u == "sec" || u == "secs" || u == "seconds") return Unit::Seconds;
  if (u == "db") return Unit::Db;
  if (u == "hz") return Unit::Hz;
  if (u == "ms") return Unit::Ms;
  if (u == "st" || u == "semi" || u == "semitones") return Unit::Semitones;
  if (u == "ct" || u == "cent" || u == "cents") return Unit::Cents;
  return std::nullopt;
}

// Finite and still finite (and in order) as 32-bit floats.
bool usable_range(double lo, double hi) {
  // Written as a negated comparison so that NaN on either side is refused too.
  if (!(lo < hi) || !std::isfinite(lo) || !std::isfinite(hi)) return false;
  if (std::fabs(lo) > std::numeric_limits<float>::max() || std::fabs(hi) > std::numeric_limits<float>::max())
    return false;
  // Two different doubles can round to the same float, such as 1 and 1.000000000001, and would
  // leave an empty range.
  return static_cast<float>(lo) < static_cast<float>(hi);
}

}  // namespace

// Keeps the text for the rest of the process and returns a view of it. Storage only grows and
// equal texts are not shared.
std::string_view leak(std::string text) {
  Arena& a = arena();
  std::lock_guard lock(a.mutex);
  return a.texts.emplace_back(std::move(text));
}

std::string sort_key(std::string_view name) {
  // Lower case by the Unicode rules for the scripts plug-in names use in practice (Latin, Greek,
  // Cyrillic); other characters stay as they are.
  std::string out;
  std::size_t i = 0;
  while (i < name.size()) {
    const auto c0 = static_cast<unsigned char>(name[i]);
    char32_t cp = c0;
    std::size_t len = 1;
    // Only complete two-byte sequences are decoded. Other bytes, including those of longer
    // sequences, take the single-byte path and are copied as they are, apart from the ASCII
    // capitals.
    if (c0 >= 0xC0 && c0 < 0xE0 && i + 1 < name.size()) {
      // For É, the bytes C3 89 give (3 << 6) | 9 = 0xC9, which the rules below lower to 0xE9.
      cp = ((c0 & 0x1F) << 6) | (static_cast<unsigned char>(name[i + 1]) & 0x3F);
      len = 2;
    }
    if (len == 1) {
      out.push_back(static_cast<char>(c0 >= 'A' && c0 <= 'Z' ? c0 + 32 : c0));
      ++i;
      continue;
    }
    char32_t lower = cp;
    if ((cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) || (cp >= 0x391 && cp <= 0x3AB && cp != 0x3A2))
      lower = cp + 32;
    else if (cp >= 0x410 && cp <= 0x42F)
      lower = cp + 32;
    else if (cp >= 0x400 && cp <= 0x40F)
      lower = cp + 80;
    else if (cp >= 0x100 && cp <= 0x17F && cp != 0x130 && cp != 0x138 && cp != 0x149 && cp != 0x17F) {
      // In this block capitals and small letters alternate, but which of them is even changes
      // along the way: 0x100 pairs with 0x101, while 0x139 pairs with 0x13A and 0x179 with 0x17A.
      // The code points excluded above have no partner at the next position.
      const bool even_upper = (cp < 0x138) || (cp > 0x148 && cp < 0x178);
      if (even_upper ? (cp % 2 == 0) : (cp % 2 == 1)) lower = cp + 1;
      // Ÿ is the exception whose small form lies outside the block.
      if (cp == 0x178) lower = 0xFF;
    }
    if (lower == cp) {
      out.append(name.substr(i, len));
    } else {
      base::append_utf8(out, lower);
    }
    i += len;
  }
  return out;
}

std::vector<dsp::ParamInfo> build_info(ffi::Instance& instance, std::span<const ffi::RawParam> params) {
  std::vector<dsp::ParamInfo> out;
  for (const auto& p : params) {
    // Read-only, hidden and bypass parameters are left out, so the adapter has no entry for them
    // and setting them by id fails.
    if (p.flags & (abi::kIsReadOnly | abi::kIsHidden | abi::kIsBypass)) continue;
    out.push_back(param_info(instance, p));
  }
  return out;
}

dsp::ParamInfo param_info(ffi::Instance& instance, const ffi::RawParam& param) {
  dsp::ParamInfo info;
  // The id is the parameter's number in decimal, which the adapter's constructor turns back into a
  // number with param_id_of.
  info.id = leak(std::to_string(param.id));
  info.name = leak(param.title.empty() ? fmt::format("Param {}", param.id) : param.title);
  info.taper = dsp::Taper::Linear;
  const double def = param.default_normalized;
  // One step means two positions, so the parameter becomes a switch and its default rounds to 0 or
  // 1.
  if (param.step_count == 1) {
    info.unit = dsp::Unit::Toggle;
    info.min = 0.0f;
    info.max = 1.0f;
    info.default_value = static_cast<float>(std::round(def));
    return info;
  }
  if (param.step_count >= 2 && param.step_count <= 128) {
    // The plain value is the step's index. With 2 steps the range is 0 to 2 and a normalised
    // default of 0.5 becomes 1.
    const double steps = param.step_count;
    info.unit = dsp::Unit::Choice;
    info.min = 0.0f;
    info.max = static_cast<float>(steps);
    info.default_value = static_cast<float>(std::round(def * steps));
    std::vector<std::string> labels;
    // Runs to step_count inclusive, because n steps have n + 1 positions: 2 steps ask for labels
    // at 0, 0.5 and 1. A position without a text is labelled with its number.
    for (std::uint32_t v = 0; v <= param.step_count; ++v) {
      auto text = instance.value_text(param.id, std::clamp(v / steps, 0.0, 1.0));
      labels.push_back(text ? std::move(*text) : std::to_string(v));
    }
    info.choices = leak_list(std::move(labels));
    return info;
  }
  info.unit = unit_of(param.units).value_or(dsp::Unit::None);
  // Everything else, including more than 128 steps, is described as continuous. The range comes
  // from asking the controller for both ends, and the adapter's constructor later compares them
  // with this description before it uses the controller's curve.
  const auto lo = instance.to_plain(param.id, 0.0);
  const auto hi = instance.to_plain(param.id, 1.0);
  if (lo && hi && usable_range(*lo, *hi)) {
    info.min = static_cast<float>(*lo);
    info.max = static_cast<float>(*hi);
    const auto d = instance.to_plain(param.id, std::clamp(def, 0.0, 1.0));
    // Without a plain default from the controller the lower end is used. The clamp keeps an answer
    // slightly outside the range within it.
    const double plain_def = d ? std::clamp(*d, *lo, *hi) : *lo;
    info.default_value = static_cast<float>(plain_def);
    const auto mid = instance.to_plain(param.id, 0.5);
    if (*lo > 0.0 && mid) {
      const double g = std::sqrt(*lo * *hi);
      // A logarithmic curve has its middle at the geometric mean: for 20 to 20000 that is about
      // 632, far from the linear middle of 10010. The second test matters for narrow ranges:
      // between 100 and 101 both middles are about 100.5, so the taper stays linear.
      if (std::fabs(*mid - g) <= 0.01 * g && std::fabs(*mid - (*lo + *hi) / 2.0) > 0.01 * (*hi - *lo))
        info.taper = dsp::Taper::Log;
    }
  } else {
    // Without a usable range the parameter is shown in normalised units, so the default needs no
    // conversion.
    info.min = 0.0f;
    info.max = 1.0f;
    info.default_value = static_cast<float>(def);
  }
  return info;
}

namespace {

// The module's classes; what its factory throws is its error.
std::expected<std::vector<ffi::RawClass>, std::string> raw_classes(const ffi::Bundle& bundle) {
  auto list = dsp::external::guarded([&] { return bundle.classes(); });
  if (!list) return std::unexpected("plugin factory " + list.error());
  return std::move(*list);
}

// A class as texts: its id's 32 digits, category, name, vendor, version, SDK version, sub-categories.
dsp::external::ScanRecord to_record(ffi::RawClass c) {
  return {hex(c.cid),           std::move(c.category),    std::move(c.name),          std::move(c.vendor),
          std::move(c.version), std::move(c.sdk_version), std::move(c.sub_categories)};
}

// Reads the fields in the order to_record writes them, so the two must change together. A record
// with another field count or an unreadable id gives nothing, and scan_bundle skips it.
std::optional<ffi::RawClass> from_record(dsp::external::ScanRecord r) {
  if (r.size() != 7) return std::nullopt;
  const auto cid = parse_id("vst3:" + r[0]);
  if (!cid) return std::nullopt;
  return ffi::RawClass{
      *cid,           std::move(r[1]), std::move(r[2]), std::move(r[3]), std::move(r[4]), std::move(r[5]),
      std::move(r[6])};
}

std::vector<Vst3Descriptor> describe(std::vector<ffi::RawClass> classes, const fs::path& path) {
  std::vector<Vst3Descriptor> out;
  for (auto& c : classes) {
    // A factory can also list classes that are not audio effects, such as edit controllers, and
    // those are not plug-ins to offer.
    if (c.category != abi::kVstAudioEffectClass) continue;
    Vst3Descriptor d;
    d.class_id = hex(c.cid);
    // The same form that parse_id accepts, so a descriptor's id can be passed straight to
    // instantiate_raw.
    d.id = "vst3:" + d.class_id;
    d.name = c.name.empty() ? std::string("VST3 plugin") : c.name;
    d.vendor = std::move(c.vendor);
    d.version = std::move(c.version);
    d.sdk_version = std::move(c.sdk_version);
    d.sub_categories = discovery::split_sub_categories(c.sub_categories);
    d.category = discovery::category_from_sub_categories(d.sub_categories);
    d.is_instrument =
        !d.sub_categories.empty() && base::eq_ignore_ascii_case(d.sub_categories.front(), "instrument");
    d.path = path;
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace

// Loads the module into this process and lists its effect classes. scan_bundle gives the same kind
// of list without entering the module here.
std::expected<std::vector<Vst3Descriptor>, Vst3Error> load_bundle(const fs::path& path) {
  auto bundle = ffi::Bundle::load(path);
  if (!bundle) return std::unexpected(std::move(bundle.error()));
  auto classes = raw_classes(**bundle);
  if (!classes) return std::unexpected(Vst3Error::load(path.string(), std::move(classes.error())));
  return describe(std::move(*classes), path);
}

std::expected<std::vector<Vst3Descriptor>, Vst3Error> scan_bundle(const fs::path& path,
                                                                  std::chrono::milliseconds timeout) {
  // The child enters the module in place, outside the module list, whose lock another thread may hold
  // and whose module thread does not exist in the child.
  const auto list = [&]() -> dsp::external::ScanAnswer {
    auto bundle = ffi::Bundle::open(path, false);
    if (!bundle) return std::unexpected(bundle.error().reason());
    auto classes = raw_classes(*bundle);
    if (!classes) return std::unexpected(std::move(classes.error()));
    // The classes are turned into plain texts because the answer has to travel back from the
    // child.
    std::vector<dsp::external::ScanRecord> records;
    for (auto& c : *classes) records.push_back(to_record(std::move(c)));
    return records;
  };
  auto records = dsp::external::scan_isolated("vst3", path, discovery::bundle_binary(path), list, timeout);
  if (!records)
    return std::unexpected(Vst3Error::load(base::utf8_lossy(path.native()), std::move(records.error())));
  std::vector<ffi::RawClass> classes;
  for (auto& r : *records) {
    if (auto c = from_record(std::move(r))) classes.push_back(std::move(*c));
  }
  return describe(std::move(classes), path);
}

std::vector<Vst3Descriptor> scan_paths(std::span<const fs::path> roots, std::chrono::milliseconds timeout) {
  std::vector<Vst3Descriptor> out;
  for (const auto& path : discovery::find_bundles(roots)) {
    auto found = scan_bundle(path, timeout);
    if (!found) {
      base::log::warn(kRegistryTarget, "{}", found.error().text());
      // One bundle that cannot be read is logged and passed over, so the rest of the scan goes on.
      continue;
    }
    for (auto& d : *found) {
      const bool seen =
          std::any_of(out.begin(), out.end(), [&](const Vst3Descriptor& o) { return o.id == d.id; });
      // When several bundles offer the same id, the first one found is kept.
      if (!seen) out.push_back(std::move(d));
    }
  }
  dsp::external::save_scan_cache();
  std::vector<std::string> keys;
  std::vector<std::size_t> order(out.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    keys.push_back(sort_key(out[i].name));
    order[i] = i;
  }
  // Sorts indices instead of descriptors, so each key is computed once and keys stays aligned with
  // out. Names with equal keys keep the order in which they were found.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  std::vector<Vst3Descriptor> sorted;
  sorted.reserve(out.size());
  for (std::size_t i : order) sorted.push_back(std::move(out[i]));
  return sorted;
}

std::expected<std::pair<ffi::Instance, const dsp::PluginInfo*>, Vst3Error> instantiate_raw(
    std::string_view id) {
  const auto cid = parse_id(id);
  if (!cid) return std::unexpected(Vst3Error::not_found(std::string(id)));
  Registry& r = registry();
  Vst3Descriptor desc;
  {
    std::lock_guard lock(r.mutex);
    // An id that failed to load or instantiate is refused here without trying again, until rescan
    // clears the set. Ids that were merely not found are not recorded.
    if (r.failed.contains(id)) return std::unexpected(Vst3Error::create(std::string(id), "failed before"));
    const auto& list = ensure_scanned(r);
    const auto it =
        std::find_if(list.begin(), list.end(), [&](const Vst3Descriptor& d) { return d.id == id; });
    if (it == list.end()) return std::unexpected(Vst3Error::not_found(std::string(id)));
    // Copied because the lock is released next and a rescan may then replace the list.
    desc = *it;
  }
  std::expected<ffi::Instance, Vst3Error> inst = std::unexpected(Vst3Error::not_found(std::string(id)));
  {
    // Plug-in code is loaded and the instance created without the registry lock, so a slow module
    // does not block other lookups.
    auto bundle = ffi::Bundle::load(desc.path);
    if (bundle) {
      inst = ffi::Bundle::instantiate(*bundle, *cid);
    } else {
      inst = std::unexpected(std::move(bundle.error()));
    }
  }
  // The lock is taken again to publish the outcome. Another thread may have described the same id
  // meanwhile, so infos is searched before a description is built, and both callers end up with
  // the same pointer.
  std::lock_guard lock(r.mutex);
  if (!inst) {
    r.failed.emplace(id);
    return std::unexpected(std::move(inst.error()));
  }
  const dsp::PluginInfo* info = nullptr;
  if (const auto it = r.infos.find(id); it != r.infos.end()) {
    info = it->second;
  } else {
    const auto raw = inst->params();
    // Built from a live instance, because the ranges, defaults and labels come from the plug-in
    // itself. It happens once per id, and later instances share the result.
    info = make_info(desc, build_info(*inst, raw));
    r.infos.emplace(std::string(id), info);
  }
  return std::pair<ffi::Instance, const dsp::PluginInfo*>(std::move(*inst), info);
}

std::expected<std::unique_ptr<plugin::Vst3Plugin>, Vst3Error> instantiate_plugin(std::string_view id) {
  auto raw = instantiate_raw(id);
  if (!raw) return std::unexpected(std::move(raw.error()));
  auto p = std::make_unique<plugin::Vst3Plugin>(std::move(raw->first), *raw->second);
  // The plug-in is handed over already configured with common settings. A caller with another
  // rate, block size or channel count prepares it again.
  p->prepare(48000.0f, 1024, 2);
  return p;
}

std::expected<std::unique_ptr<dsp::Plugin>, Vst3Error> instantiate(std::string_view id) {
  auto p = instantiate_plugin(id);
  if (!p) return std::unexpected(std::move(p.error()));
  return std::unique_ptr<dsp::Plugin>(std::move(*p));
}

// Creates a whole instance when the id has not been described yet, then lets it go. The returned
// pointer stays valid because the description lives in the arena.
const dsp::PluginInfo* plugin_info(std::string_view id) {
  if (!parse_id(id)) return nullptr;
  Registry& r = registry();
  {
    // The lock must be released before instantiate_raw, which takes the same mutex. Descriptions
    // are looked up before failures, so an id that was described once still answers after a later
    // failure.
    std::lock_guard lock(r.mutex);
    if (const auto it = r.infos.find(id); it != r.infos.end()) return it->second;
    if (r.failed.contains(id)) return nullptr;
  }
  auto raw = instantiate_raw(id);
  if (!raw) return nullptr;
  return raw->second;
}

std::vector<Vst3Descriptor> scan() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // Returns a copy made while the lock is held.
  return ensure_scanned(r);
}

std::vector<Vst3Descriptor> rescan() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // Clearing the list makes ensure_scanned scan again. Descriptions in infos are kept, so pointers
  // already handed out and later lookups still agree.
  r.descriptors.reset();
  r.failed.clear();
  // A bundle that failed for want of a library or a permission may load now: every bundle is asked again.
  dsp::external::forget_scan_cache("vst3");
  return ensure_scanned(r);
}

}  // namespace registry

// A text that is not a VST3 id gives null without a log line, while an id that cannot be
// instantiated is also logged.
std::unique_ptr<dsp::Plugin> create(std::string_view id) {
  if (!parse_id(id)) return nullptr;
  auto p = registry::instantiate(id);
  if (!p) {
    base::log::warn(registry::kHostTarget, "{}", p.error().text());
    return nullptr;
  }
  return std::move(*p);
}

// Ends the loaded modules only. The registry and the arena keep their contents, so descriptions
// handed out earlier can still be read.
void shutdown() {
  ffi::exit_modules();
}

}  // namespace halvorin::vst3_host
