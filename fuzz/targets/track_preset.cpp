// Track presets, loaded onto every track of the demo session.
#include "file_command.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvorin;
  using Kind = engine::EngineError::Kind;
  // Gathered on the first input and kept for the whole run, so later inputs reuse these ids
  // without walking the session again.
  static const json::Value tracks = [] {
    // An array from the start: a session without tracks would still give an empty list.
    json::Value ids = json::Value::array();
    for (const auto& t : engine::demo::cached_demo_session().tracks) ids.push_back(t->id.value);
    return ids;
  }();
  fuzz::check_file_command({data, size}, "track.load_preset", "in.preset", json::Value{{"tracks", tracks}},
                           {Kind::Io});
  return 0;
}
