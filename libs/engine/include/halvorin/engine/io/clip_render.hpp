#pragma once
// Clip renders that write files: each chosen clip rendered through the clip stage into its own WAV file.

#include <halvorin/engine/engine.hpp>
#include <halvorin/engine/error.hpp>

#include <halvorin/model/ids.hpp>

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

namespace halvorin::engine::io {

// Creates `folder` (with its parents) and writes "{clip}.wav" for each clip found on the active playlists
// (24-bit, the session rate), numbering "{clip}-2.wav" ... when a name is taken. Unknown ids are skipped.
// Returns the number of files written; on failure the files already written stay.
std::expected<std::size_t, EngineError> export_clips(const Engine& engine,
                                                     const std::vector<model::ClipId>& clips,
                                                     const std::string& folder);

}  // namespace halvorin::engine::io
