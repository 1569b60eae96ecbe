// The session document: a session or the session error; a session read writes, and the written text reads
// back to a session that writes the same text.
#include <halvorin/model/session.hpp>

#include "../check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvorin;
  auto session = model::session::Session::from_json(fuzz::as_text({data, size}));
  if (!session) {
    fuzz::expect(!session.error().message().empty(), "a session error without a text");
    return 0;
  }
  auto text = session->to_json();
  fuzz::expect(text.has_value(), "a session that was read cannot be written",
               text ? "" : text.error().message());
  auto back = model::session::Session::from_json(*text);
  fuzz::expect(back.has_value(), "our own session text is refused", back ? "" : back.error().message());
  auto again = back->to_json();
  fuzz::expect(again && *again == *text, "a session's text changes through a save and open");
  return 0;
}
