#pragma once
// Save, Save As and Save Copy as the file commands run them: with the media the save could not write (gone
// or changed on disk since the session opened them), which the save names as an open names the media it
// could not load, keeping them in the session as media that did not load.

#include <halvorin/engine/io/session_files.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace halvorin::engine::io {

struct SaveReport {
  std::uint64_t files_written = 0;
  std::vector<std::string> missing;  // "{path}: {why}", each also in the message log as "missing media: {}"
};

// `save_session`, telling what it could not write.
IoResult<SaveReport> save_reporting(Engine& engine, const fs::path& path);
// `save_session_copy`, telling what it could not write; the session is untouched.
IoResult<SaveReport> save_copy_reporting(Engine& engine, const fs::path& path);

}  // namespace halvorin::engine::io
