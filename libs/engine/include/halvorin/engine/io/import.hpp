#pragma once
// Media import: the one door through which new audio enters a session (`add_source`), and the importers of
// audio, Standard MIDI and movie files. Importers never write the user's files: new audio stays in the
// pool (in its own file, or in one of the process's scratch files), marked unsaved, until the next save
// writes it into "Audio Files".

#include <halvorin/engine/engine.hpp>
#include <halvorin/engine/error.hpp>

#include <halvorin/audio_io/audio_buffer.hpp>
#include <halvorin/model/ids.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace halvorin::engine::io {

// The placeholder paths new sources take: "Audio Files/{name}.wav", or "Audio Files/{name}-{n}.wav" for
// the first n from 2 that no source holds. Made from one pass over the session's sources and kept up to
// date with the paths it gives out, so that a command adding a source per clip names each one without
// looking through every source again. Right while nothing else adds sources or changes their paths.
class PlaceholderPaths {
 public:
  explicit PlaceholderPaths(const Session& session);
  // The first free path for a name (already made safe for a file name), taken from now on.
  std::string take(const std::string& name);

 private:
  std::unordered_set<std::string> taken_;
  // By name: the number to try next; every number below it is taken.
  std::unordered_map<std::string, std::uint64_t> next_;
};

// Adds a source for the audio (resampled to the session's rate) to a session held for writing and puts the
// audio into the pool. Without a path the source gets a unique placeholder "Audio Files/{name}.wav".
model::SourceId add_source(Session& session, std::string_view name, audio_io::AudioBuffer buffer,
                           std::optional<std::string> path, audio_io::FileFormat format);
// The same for a WAV source without a path, its placeholder taken from `paths`.
model::SourceId add_source(Session& session, std::string_view name, audio_io::AudioBuffer buffer,
                           PlaceholderPaths& paths);

// Imports the audio file at `path` as `import_audio_bytes` imports its bytes, without ever holding its
// audio whole: a WAV or AIFF file at the session's rate is read where it lies, anything else is decoded (and
// resampled) a stretch at a time into a file of the process's own that the source reads. The source's path
// is `path`, marked unsaved, as for the bytes.
CmdResult import_audio_file(Engine& engine, std::string_view path, std::optional<model::TrackId> track,
                            std::int64_t at);

// Decodes an audio file and places it as one clip at `at` on the given track or on a new audio track.
// Result: {"channels", "clip", "frames", "source", "track"}.
CmdResult import_audio_bytes(Engine& engine, std::string_view name, std::span<const std::uint8_t> bytes,
                             std::optional<std::string> path, std::optional<model::TrackId> track,
                             std::int64_t at);

// Reads a Standard MIDI File: one instrument track and one MIDI clip per file track that holds notes;
// optionally takes over the file's tempo and meter changes. Returns the new clips in file order.
std::expected<std::vector<model::ClipId>, EngineError> import_midi_bytes(Engine& engine,
                                                                         std::span<const std::uint8_t> bytes,
                                                                         std::int64_t at, bool take_tempo);

// Opens a movie: a video source and clip on the Video track, and the movie's audio on a new audio track.
// Result: {"audio", "audio_error", "video"} (or {"audio", "video": null, "video_error"} without picture).
CmdResult import_video_bytes(Engine& engine, std::string_view path,
                             std::shared_ptr<const std::vector<std::uint8_t>> bytes, std::int64_t at);

}  // namespace halvorin::engine::io
