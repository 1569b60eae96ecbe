// Base64 state text: a refusal or bytes that encode back to text decoding to the same bytes; and any bytes
// survive encode then decode.
#include <halvorin/model/base64.hpp>

#include "../check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvorin;
  if (auto bytes = model::b64::decode(fuzz::as_text({data, size}))) {
    auto again = model::b64::decode(model::b64::encode(*bytes));
    fuzz::expect(again && *again == *bytes, "decoded state does not survive encoding");
  }
  auto round = model::b64::decode(model::b64::encode(std::span<const std::uint8_t>(data, size)));
  fuzz::expect(round && std::equal(round->begin(), round->end(), data, data + size) && round->size() == size,
               "bytes do not survive encode then decode");
  return 0;
}
