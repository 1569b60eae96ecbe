// The JSON parameters of commands: the first two bytes pick a command, the rest is its parameters' text,
// run on a fresh demo session. A refused command leaves the session byte-identical and is never an
// internal fault; an accepted one leaves a session that writes and reads back. An input whose first byte
// is 0xFF is an edit sequence instead (commands_edits.hpp): edits that must leave the sound as it was.
#include <halvorin/engine/demo.hpp>
#include <halvorin/engine/registry.hpp>
#include <halvorin/json/node.hpp>
#include <halvorin/model/session.hpp>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "../support.hpp"
#include "commands_edits.hpp"

namespace {

const std::vector<const halvorin::engine::CommandSpec*>& picks() {
  static const auto rows = [] {
    std::vector<const halvorin::engine::CommandSpec*> out;
    for (const auto& row : halvorin::engine::command_specs())
      if (!halvorin::fuzz::is_excluded_command(row.id)) out.push_back(&row);
    return out;
  }();
  return rows;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  halvorin::fuzz::sandbox();
  // HALVORIN_FUZZ_LIST=1 prints which commands are fuzzed and which are kept out.
  if (std::getenv("HALVORIN_FUZZ_LIST")) {
    for (const auto& row : halvorin::engine::command_specs())
      std::printf("%s %.*s\n", halvorin::fuzz::is_excluded_command(row.id) ? "out" : "in ",
                  static_cast<int>(row.id.size()), row.id.data());
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvorin;
  if (size < 2) return 0;
  if (data[0] == 0xFF) {
    auto engine = engine::demo::demo_engine();
    fuzz::check_edit_sequence({data + 1, size - 1}, engine);
    return 0;
  }
  const auto& rows = picks();
  const engine::CommandSpec& row = *rows[(data[0] | (std::size_t{data[1]} << 8)) % rows.size()];
  auto params = json::parse_value(fuzz::as_text({data + 2, size - 2}));
  if (!params) return 0;

  auto engine = engine::demo::demo_engine();
  // Every input starts from the same demo session.
  static const std::string before = fuzz::session_text(engine);
  auto r = engine.execute(row.id, *params);
  if (!r) {
    fuzz::expect(r.error().kind() != engine::EngineError::Kind::Internal, "a command faulted",
                 r.error().text());
    fuzz::expect(fuzz::session_text(engine) == before, "a refused command changed the session",
                 std::string(row.id) + ": " + r.error().text());
    return 0;
  }
  auto back = model::session::Session::from_json(fuzz::session_text(engine));
  fuzz::expect(back.has_value(), "the session after a command does not read back",
               std::string(row.id) + (back ? "" : ": " + back.error().message()));
  return 0;
}
