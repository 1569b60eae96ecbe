#pragma once
// MIDI export: the MIDI and instrument tracks of the session as one Standard MIDI File, each track's clips
// merged at their positions, with a conductor track of tempo, meter and markers.

#include <halvorin/engine/engine.hpp>
#include <halvorin/engine/error.hpp>

#include <halvorin/model/ids.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

namespace halvorin::engine::io {

// Without a list every MIDI and instrument track; with one, only those listed (session order kept).
std::expected<std::vector<std::uint8_t>, EngineError> export_midi(
    const Engine& engine, const std::optional<std::vector<model::TrackId>>& tracks);

}  // namespace halvorin::engine::io
