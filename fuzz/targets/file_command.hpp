#pragma once
// Targets for documents that only a command reads: the fuzzer's bytes become a file in the sandbox and the
// command reads it into the demo session. A refusal is one of the listed errors and leaves the session
// byte-identical; an acceptance leaves a session that still writes and reads back.

#include <halvorin/engine/demo.hpp>
#include <halvorin/model/session.hpp>

#include <cstdio>
#include <initializer_list>

#include "../support.hpp"

namespace halvorin::fuzz {

inline void check_file_command(Input in, std::string_view id, const std::string& name, json::Value params,
                               std::initializer_list<engine::EngineError::Kind> refusals) {
  const std::string path = sandbox() + "/" + name;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) finding("cannot write the input file", path);
  if (!in.empty()) std::fwrite(in.data(), 1, in.size(), f);
  std::fclose(f);

  auto engine = engine::demo::demo_engine();
  // Every input starts from the same demo session.
  static const std::string before = session_text(engine);
  params["path"] = path;
  auto r = engine.execute(id, params);
  if (!r) {
    bool listed = false;
    for (auto kind : refusals) listed = listed || r.error().kind() == kind;
    expect(listed, "refused with an unexpected kind of error", r.error().text());
    expect(session_text(engine) == before, "a refused read changed the session", r.error().text());
    return;
  }
  auto back = model::session::Session::from_json(session_text(engine));
  expect(back.has_value(), "the session after a read does not read back", back ? "" : back.error().message());
}

}  // namespace halvorin::fuzz
