// Loading CLAP libraries (once per path and process), listing their plug-ins and creating instances.

#include <halvorin/base/text.hpp>
#include <halvorin/clap_host/discovery.hpp>
#include <halvorin/clap_host/ffi.hpp>
#include <halvorin/dsp/external.hpp>

#include <fmt/format.h>

#include <map>

namespace halvorin::clap_host::ffi {

namespace {

using dsp::external::guarded;

// One lock covers the whole map. The key is the path as the caller wrote it, so "./x.clap" and
// "x.clap" are two entries, and each would be opened and initialised separately.
struct Cache {
  std::mutex mutex;
  std::map<std::filesystem::path, std::shared_ptr<Bundle>> loaded;
};

// Never destroyed: bundles stay loaded until the process ends, and plug-in code may run from exit hooks.
Cache& cache() {
  // The static is set up once even when several threads get here first, so they all share one
  // mutex and one map.
  static Cache* c = new Cache();
  return *c;
}

}  // namespace

Bundle::Bundle(const clap_plugin_entry* entry, const clap_plugin_factory* factory,
               platform::DynamicLibrary library)
    : entry_(entry), factory_(factory), library_(std::move(library)) {}

// deinit has to run before the library is closed, because both the entry record and the function
// it points to live in that library. A bundle held by the cache keeps a reference there and so
// does not get here.
Bundle::~Bundle() {
  if (entry_ && entry_->deinit) (void)guarded([this] { entry_->deinit(); });
  library_.close();
}

// The lock is held during open as well as the lookup, so two threads asking for the same path
// cannot both run the library's init. The price is that different paths load one after another,
// and that code run from open must not call load again on the same thread.
std::expected<std::shared_ptr<Bundle>, ClapError> Bundle::load(const std::filesystem::path& path) {
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  if (auto it = c.loaded.find(path); it != c.loaded.end()) return it->second;
  auto bundle = open(path);
  // Only successes are remembered. After a failure the next call for the same path tries the disk
  // and the library again.
  if (bundle) c.loaded.emplace(path, *bundle);
  return bundle;
}

// Goes from path to binary, library, entry record, init and factory, and stops at the first step
// that fails with a Load error naming the bundle path. It does not consult the cache, so each
// successful call runs init once more; load is the caller that shares the result.
std::expected<std::shared_ptr<Bundle>, ClapError> Bundle::open(const std::filesystem::path& path) {
  auto fail = [&](std::string reason) { return std::unexpected(ClapError::load(path, std::move(reason))); };
  const auto binary = discovery::bundle_executable(path);
  if (!binary) return fail("no loadable binary");
  auto library = platform::DynamicLibrary::open(*binary);
  if (!library)
    return fail(library.error().empty() ? "dlopen failed, but system did not report the error"
                                        : library.error());
  const void* symbol = library->symbol("clap_entry");
  if (!symbol) return fail("not a CLAP plugin: undefined symbol clap_entry");
  // The entry record lives in the library, which stays loaded as long as the Bundle.
  const auto* entry = static_cast<const clap_plugin_entry*>(symbol);
  // The checks and calls below work on this copy, while the Bundle keeps the pointer to the
  // library's own record for its deinit call.
  const clap_plugin_entry copy = *entry;
  // Only major version 0 is turned away: 0.26 fails with "unsupported CLAP version 0.26", and 1.0
  // or later goes on.
  if (copy.clap_version.major == 0) {
    return fail(
        fmt::format("unsupported CLAP version {}.{}", copy.clap_version.major, copy.clap_version.minor));
  }
  if (!copy.init || !copy.get_factory) return fail("incomplete clap_entry");
  // init receives the bundle's path, not the binary inside it. It travels as a C string, so a NUL
  // in it would cut it short and is refused first.
  const std::string text = base::utf8_lossy(path.native());
  if (text.find('\0') != std::string::npos) return fail("path contains NUL");
  // Two failures are told apart here: an error from guarded means the call itself broke off, and
  // its text is added to the reason, while a plain false is the plug-in's own refusal.
  const auto initialized = guarded([&] { return copy.init(text.c_str()); });
  if (!initialized) return fail("clap_entry.init " + initialized.error());
  if (!*initialized) return fail("clap_entry.init failed");
  const auto factory = guarded(
      [&] { return static_cast<const clap_plugin_factory*>(copy.get_factory(abi::kPluginFactoryId)); });
  // init has succeeded by now but no Bundle exists whose destructor would call deinit, so this
  // path must pair the two itself before it returns.
  if (!factory || !*factory) {
    if (copy.deinit) (void)guarded([&] { copy.deinit(); });
    return fail(factory ? std::string("no plugin factory") : "clap_entry.get_factory " + factory.error());
  }
  return std::make_shared<Bundle>(entry, *factory, std::move(*library));
}

// Copies what the factory reports into owned strings, so the result does not depend on the
// library's memory. Entries without an id are skipped, which means positions in the result can
// differ from factory indexes: with ids "a", null, "b", the plug-in "b" is at 1 here and at 2 in
// the factory.
std::vector<RawDescriptor> Bundle::descriptors() const {
  std::vector<RawDescriptor> out;
  if (!factory_->get_plugin_count || !factory_->get_plugin_descriptor) return out;
  // The count comes from the plug-in, so it is capped to keep the loop bounded.
  const std::uint32_t count = std::min<std::uint32_t>(factory_->get_plugin_count(factory_), kMaxDescriptors);
  for (std::uint32_t i = 0; i < count; ++i) {
    const clap_plugin_descriptor* d = factory_->get_plugin_descriptor(factory_, i);
    if (!d || !d->id) continue;
    RawDescriptor r;
    r.id = read_c_string(d->id);
    if (r.id.empty()) continue;
    // Only a null name falls back to the id; a name that is present but empty stays empty.
    r.name = d->name ? read_c_string(d->name) : r.id;
    r.vendor = read_c_string(d->vendor);
    r.version = read_c_string(d->version);
    r.description = read_c_string(d->description);
    if (d->features) {
      // The feature list ends with a null pointer. The limit is tested first, so no element past
      // it is read if the terminator does not come.
      for (std::size_t k = 0; k < kMaxFeatures && d->features[k]; ++k)
        r.features.push_back(read_c_string(d->features[k]));
    }
    out.push_back(std::move(r));
  }
  return out;
}

// Creates the plug-in, hands it to an Instance, and only then runs init and asks for extensions.
// The Instance holds the bundle too, which keeps the library loaded while the plug-in exists.
std::expected<std::unique_ptr<Instance>, ClapError> Bundle::instantiate(const std::shared_ptr<Bundle>& bundle,
                                                                        std::string_view id) {
  auto fail = [&](std::string reason) {
    return std::unexpected(ClapError::create(std::string(id), std::move(reason)));
  };
  const clap_plugin_factory* factory = bundle->factory_;
  if (!factory->create_plugin) return fail("factory cannot create plugins");
  if (id.find('\0') != std::string_view::npos) return fail("id contains NUL");
  // The host record stores a bare pointer to this state, so the state must live as long as the
  // plug-in can call the host. The Instance and the editor link both share ownership of it.
  auto state = std::make_shared<HostState>();
  auto host = make_host(*state);
  // A string_view need not end in NUL, so the factory gets this terminated copy.
  const std::string id_text(id);
  const auto created = guarded([&] { return factory->create_plugin(factory, host.get(), id_text.c_str()); });
  if (!created) return fail("create_plugin " + created.error());
  const clap_plugin* plugin = *created;
  if (!plugin) return fail("factory returned no instance");

  std::unique_ptr<Instance> inst(new Instance());
  inst->in_events_.reserve(kEventCapacity);
  inst->out_events_.reserve(kEventCapacity);
  // A link without a plug-in stands in until the real one is built at the end, so gui_ is not null
  // if one of the failures below drops the instance.
  inst->gui_ = std::make_shared<GuiLink>();
  inst->host_ = std::move(host);
  inst->host_state_ = state;
  inst->bundle_ = bundle;
  inst->plugin_ = plugin;
  inst->alive_ = true;
  // From here on a failure drops the instance, which destroys the plug-in.
  if (!plugin->init) return fail("plugin init failed");
  const auto initialized = guarded([&] { return plugin->init(plugin); });
  if (!initialized) return fail("plugin init " + initialized.error());
  if (!*initialized) return fail("plugin init failed");
  // CLAP allows extension queries only after init, hence their place here. A plug-in without
  // get_extension, or a query that fails, gives null, the same as an extension it does not offer.
  auto ext = [&](const char* name) -> const void* {
    if (!plugin->get_extension) return nullptr;
    return guarded([&] { return plugin->get_extension(plugin, name); }).value_or(nullptr);
  };
  inst->params_ = static_cast<const clap_plugin_params*>(ext(abi::kExtParams));
  inst->audio_ports_ = static_cast<const clap_plugin_audio_ports*>(ext(abi::kExtAudioPorts));
  inst->latency_ = static_cast<const clap_plugin_latency*>(ext(abi::kExtLatency));
  inst->note_ports_ = static_cast<const clap_plugin_note_ports*>(ext(abi::kExtNotePorts));
  inst->state_ = static_cast<const clap_plugin_state*>(ext(abi::kExtState));
  const auto* gui = static_cast<const clap_plugin_gui*>(ext(abi::kExtGui));
  // Sharing the host state is what lets GuiLink::idle see the requests the plug-in makes through
  // the host callbacks.
  inst->gui_ = std::make_shared<GuiLink>(state, plugin, gui);
  return inst;
}

}  // namespace halvorin::clap_host::ffi
