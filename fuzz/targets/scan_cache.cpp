// The plug-in scan cache file: any text is a cache or ignored, and every entry of one that is read gives
// an answer (records or a reason) or none, never a fault.
#include <halvorin/dsp/external.hpp>

#include "../check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvorin;
  namespace ext = dsp::external;
  const auto entries = ext::parse_scan_cache(fuzz::as_text({data, size}));
  if (!entries) return 0;
  fuzz::expect(entries->is_object(), "the entries of a cache are not an object");
  for (auto it = entries->begin(); it != entries->end(); ++it) {
    json::Value stamp = json::Value::object();
    // The entry's own stamp when it has one, so that the lookup reaches its records.
    if (it->is_object()) {
      stamp["size"] = it->value("size", json::Value());
      stamp["mtime"] = it->value("mtime", json::Value());
    }
    (void)ext::cached_answer(*entries, it.key(), stamp);
  }
  return 0;
}
