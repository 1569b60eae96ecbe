#pragma once
// Session files on disk: saving a session with its media folder and numbered backups, opening one again,
// and the small file helpers the file commands share.
//
// A saved session is a folder: the session file (".brakel"), "Audio Files" with the audio of sources that
// had no file of their own (32-bit float WAV), and "Backups" with the ten newest earlier contents of the
// session file. Replacing the session file is crash-safe: temporary file, flush, rename, folder sync.

#include <halvorin/engine/engine.hpp>
#include <halvorin/engine/error.hpp>
#include <halvorin/platform/files.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace halvorin::engine::io {

namespace fs = std::filesystem;

template <class T>
using IoResult = std::expected<T, EngineError>;

// What a save wrote: the session exactly as written (sources repointed, name and folder updated), how many
// audio files it newly created, and the session file's path.
struct WrittenSession {
  Session session;
  std::uint64_t files_written = 0;
  fs::path path;
};

// The path unchanged when its file name has an extension or it names an existing regular file; else the
// path with ".brakel" added ("Song" -> "Song.brakel").
fs::path session_file(const fs::path& path);
// `session_file` of a path a session may be saved to: an empty path, a folder and anything else that is
// not a regular file are refused ("empty path", "{path}: Is a directory", "{path}: not a regular file").
IoResult<fs::path> session_target(const fs::path& path);
// A file-name-safe text: letters, digits, space, '-', '.', '_' kept, anything else '_'; trimmed, leading
// dots removed, "untitled" when empty, at most 100 characters.
std::string sanitize_name(std::string_view name);
// Equal component by component, or resolving to the same canonical path.
bool same_path(const fs::path& a, const fs::path& b);
// Writes a file the user asked for whole: through a temporary file renamed over it, so a failure leaves the
// old file as it was. A link keeps pointing where it did; a FIFO or a device is refused, never replaced.
// A medium the engine's session, undo history or clipboard uses is refused, and nothing is written.
// Failure: "{path}: {os error}".
IoResult<void> write_file(const Engine& engine, const fs::path& path, std::string_view bytes);
// The same for a name the program chose itself (stems, clip renders): whoever planted a
// link under it meant the write to land elsewhere, so the link is replaced by the file, never followed.
IoResult<void> write_chosen_file(const Engine& engine, const fs::path& path, std::string_view bytes);
// The same, the temporary file's name starting with `tmp`'s file name ("{target}: {error}" on failure).
IoResult<void> replace_file(const fs::path& tmp, const fs::path& target, std::string_view bytes);
// `write_file` with the bytes handed over in parts as they are made: nothing is replaced before
// `finish_file`, and failures read as `write_file`'s.
IoResult<platform::Replacement> begin_file(const Engine& engine, const fs::path& path);
// `begin_file` for a name the program chose itself, as `write_chosen_file`.
IoResult<platform::Replacement> begin_chosen_file(const Engine& engine, const fs::path& path);
IoResult<void> finish_file(const fs::path& path, platform::Replacement& file);

// Writes the session (never changing it) to `path`: media, backup, then the session file.
IoResult<WrittenSession> write_session(const Session& session, const fs::path& path);
// Save and Save As: writes, installs the written session, remembers the path and marks the engine clean.
IoResult<std::uint64_t> save_session(Engine& engine, const fs::path& path);
// Save Copy: writes a full copy; the engine is untouched.
IoResult<std::uint64_t> save_session_copy(const Engine& engine, const fs::path& path);
// Whether a saving command would overwrite a file other than the session's own.
bool replaces(const Engine& engine, std::string_view id, const fs::path& path);

// What the media a session opens keep of the bytes read from them. A save records the fingerprint of the
// bytes the session heard of each, so by default every byte read goes into one (`fingerprinted`). A caller
// that will never save, export or copy the session, nor ask what its media hold (a command line that only
// plays it into a file), has no use for them: with `unkept` each medium is read without being
// fingerprinted, and a change of a medium's status alone while it is read then counts as a change.
enum class HeardBytes { fingerprinted, unkept };

// Opens a session file into the engine: reads the document, decodes every source into the pool at the
// session's rate, looks for moved movies and installs the session. Returns the media that could not be
// found or decoded (also written to the message log as "missing media: {}").
IoResult<std::vector<std::string>> open_session(Engine& engine, std::string_view path,
                                                HeardBytes heard = HeardBytes::fingerprinted);
// Points movies that moved beside the session file (or into its "Video Files") at their new place; returns
// "{} (video)" for each movie found nowhere.
std::vector<std::string> relink_videos(Session& session, const fs::path& folder);

}  // namespace halvorin::engine::io
