// The VST3 state container, loaded into the gain plug-in of the host's test module. Which inputs are taken
// is known in advance: a container must be exact, anything without the magic is a bare component state,
// and the test component takes any state of at least two doubles, which then come back from a save.
#include <halvorin/vst3_host/host.hpp>
#include <halvorin/vst3_host/plugin.hpp>

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

#include "../support.hpp"

namespace {

constexpr std::string_view kGain = "vst3:01AB00112233445566778899AABBCCDD";

std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

// The component's part of the input, or none when the input must be refused.
std::optional<std::span<const std::uint8_t>> component_part(std::span<const std::uint8_t> in) {
  if (in.empty() || in.size() > 0x8000000) return std::nullopt;
  if (in.size() < 4 || std::memcmp(in.data(), "BFV3", 4) != 0) return in;
  if (in.size() < 8) return std::nullopt;
  const std::uint64_t a = le32(in.data() + 4);
  if (a > 0x4000000 || in.size() - 8 < a + 4) return std::nullopt;
  const std::uint64_t b = le32(in.data() + 8 + a);
  if (b > 0x4000000 || in.size() != a + b + 12) return std::nullopt;
  return in.subspan(8, a);
}

halvorin::dsp::Plugin& plugin() {
  static auto made = halvorin::vst3_host::registry::instantiate_plugin(kGain);
  if (!made) halvorin::fuzz::finding("the test plug-in cannot be made", made.error().text());
  return **made;
}

// The test module notes every call of the host in a log its tests read; nothing else clears it, so a
// long run would grow it until the process runs out of memory. It is cleared after every input.
void (*clear_module_log)() = nullptr;

void find_module_log() {
  const std::string path =
      std::string(HALVORIN_FUZZ_VST3_PLUGINS) + "/HalvorinTest.vst3/Contents/x86_64-linux/HalvorinTest.so";
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!module) halvorin::fuzz::finding("the test module is not loaded", path);
  clear_module_log = reinterpret_cast<void (*)()>(::dlsym(module, "halvorin_test_clear_log"));
  if (!clear_module_log) halvorin::fuzz::finding("the test module has no log to clear");
  // The host keeps the module loaded; this handle only found the function.
  ::dlclose(module);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  halvorin::fuzz::sandbox();
  ::setenv("VST3_PATH", HALVORIN_FUZZ_VST3_PLUGINS, 1);
  plugin();
  find_module_log();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvorin;
  clear_module_log();
  const std::span<const std::uint8_t> in(data, size);
  const auto part = component_part(in);
  const bool taken = plugin().load_state(in);
  fuzz::expect(taken == (part && part->size() >= 16),
               taken ? "a state was taken that must be refused" : "a state was refused that must be taken");
  if (!taken) return 0;
  auto saved = plugin().save_state();
  fuzz::expect(saved && saved->size() >= 24 && std::memcmp(saved->data() + 8, part->data(), 16) == 0,
               "the component's state does not come back from a save");
  return 0;
}
