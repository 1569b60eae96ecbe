#pragma once
// Clip group files (".bfgrp"): a set of clips in lanes, one lane per source track, carried from one session
// to another with the audio they play in a "{name} Audio" folder beside the file.

#include <halvorin/engine/engine.hpp>
#include <halvorin/engine/error.hpp>

#include <halvorin/model/ids.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

namespace halvorin::engine::clip_group_file {

inline constexpr std::string_view kFormatTag = "brackenfel.clipgroup";
inline constexpr std::size_t kMaxClips = 10'000;

// Writes the clips (found on the active playlists) and the audio of their sources, none for a source whose
// medium is not loaded; returns the number of clips written. The session is not changed. (`export` in other words; the name is taken by the language.)
std::expected<std::size_t, EngineError> export_file(const Engine& engine,
                                                    const std::vector<model::ClipId>& clips,
                                                    std::string_view path);

// Reads a group file, loads its audio as new sources and places its clips, as one new clip group, on the
// lanes' tracks from `target` on (new tracks past the end), scaled to the session's rate and moved by `at`.
// Returns the new clip ids in placement order.
std::expected<std::vector<model::ClipId>, EngineError> import_file(Engine& engine, std::string_view path,
                                                                   std::optional<model::TrackId> target,
                                                                   std::int64_t at);

}  // namespace halvorin::engine::clip_group_file
