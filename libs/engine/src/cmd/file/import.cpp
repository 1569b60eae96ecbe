// Importing audio, MIDI, movies and clip group files from disk. Each import is one undo step; a failure
// part-way leaves nothing behind because the engine restores the session.

#include "cmd/file/handlers.hpp"
#include "io/file_names.hpp"
#include "io/media_data.hpp"

#include <halvorin/engine/io/clip_group_file.hpp>
#include <halvorin/engine/io/import.hpp>

#include <halvorin/platform/files.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <memory>

namespace halvorin::engine::cmd::file {

namespace {

using json::Value;
namespace fs = std::filesystem;

// Loads the complete file into memory. A failure becomes an I/O error with the path in front of
// the platform's message, so the user can tell which file it was.
Read<platform::Bytes> read_whole(std::string_view path) {
  auto bytes = platform::read_file(fs::path(path));
  if (!bytes) return std::unexpected(EngineError::io(fmt::format("{}: {}", path, bytes.error().message)));
  // Moves the buffer out of the result, so a large movie is not copied here.
  return std::move(*bytes);
}

// "at", absent as 0.
Read<std::int64_t> at_param(const Engine& engine, std::string_view id, const Value& params) {
  // The result has three cases: an unreadable position is an error, an absent one is an empty
  // optional, and a given one is a value. Only the absent case turns into 0.
  auto at = position_param(engine, id, params, "at");
  if (!at) return std::unexpected(at.error());
  // A negative position passes through here; import_audio and import_video raise it to 0
  // themselves.
  return at->value_or(0);
}

// The file named by "path", read whole, and "at" (absent as 0): what the MIDI and movie imports take.
struct FileAt {
  // Kept beside the bytes because import_video hands the path on together with the data.
  std::string path;
  platform::Bytes bytes;
  std::int64_t at = 0;
};
// Checks the parameters before touching the disk, so a missing path or a bad position is refused
// without reading what may be a large file.
Read<FileAt> file_at(const Engine& engine, std::string_view id, const Value& params) {
  auto path = str_param(params, "path");
  if (!path) return std::unexpected(bad(id, "`path` required"));
  auto at = at_param(engine, id, params);
  if (!at) return std::unexpected(at.error());
  auto bytes = read_whole(*path);
  if (!bytes) return std::unexpected(bytes.error());
  return FileAt{std::string(*path), std::move(*bytes), *at};
}

// Entries of "paths" come first, in their order, and a single "path" is added after them: paths
// [a, b] with path c gives a, b, c. Entries that are not text are skipped and repeats stay. An
// empty result is left for the caller to refuse.
std::vector<std::string> import_paths(const Value& params) {
  std::vector<std::string> paths;
  if (const auto* list = raw_param(params, "paths"); list && list->is_array())
    for (const auto& p : *list)
      if (p.is_string()) paths.push_back(p.get<std::string>());
  if (auto p = str_param(params, "path")) paths.emplace_back(*p);
  return paths;
}

}  // namespace

// Settles one target track and one position first, then imports the files in turn with both. The
// target is the "track" parameter if given, else the first selected audio track when new tracks
// are declined, else empty.
CmdResult import_audio(Engine& engine, const Value& params) {
  constexpr std::string_view id = "file.import_audio";
  const auto paths = import_paths(params);
  if (paths.empty()) return std::unexpected(bad(id, "`path` or `paths` required"));
  auto at = at_param(engine, id, params);
  if (!at) return std::unexpected(at.error());
  const std::int64_t position = std::max<std::int64_t>(*at, 0);

  auto track = track_param(engine, id, params, "track");
  if (!track) return std::unexpected(track.error());
  // Still empty after the checks below means that no existing track was chosen.
  std::optional<model::TrackId> target = *track;
  if (!target) {
    // The comparison holds only when the parameter is present and false. An absent one compares
    // unequal and so keeps the default of new tracks.
    if (bool_param(params, "new_tracks") == false) {
      const auto& s = engine.session();
      for (auto selected : s.edit.selected_tracks) {
        // The lookup can yield null, so the pointer is tested before the track's kind is read.
        // Selected tracks of other kinds are passed over.
        const auto* t = s.track(selected);
        if (t && t->kind == model::track::TrackKind::Audio) {
          target = selected;
          break;
        }
      }
      if (!target)
        return std::unexpected(bad(id, "`new_tracks: false` needs `track` or a selected audio track"));
    }
  }

  Value imported = Value::array();
  for (const auto& path : paths) {
    auto one = io::import_audio_file(engine, path, target, position);
    // The first file that fails ends the whole command, even if earlier ones succeeded.
    if (!one) return std::unexpected(one.error());
    imported.push_back(std::move(*one));
  }
  return Value{{"imported", std::move(imported)}};
}

// Imports from bytes already in memory, then maps each resulting clip back to the track that holds
// it, because the reply lists tracks and not clips.
CmdResult import_midi(Engine& engine, const Value& params) {
  constexpr std::string_view id = "file.import_midi";
  auto file = file_at(engine, id, params);
  if (!file) return std::unexpected(file.error());
  // The file's tempo map is asked for unless the caller passes false.
  const bool tempo_map = bool_param(params, "tempo_map").value_or(true);
  auto clips = io::import_midi_bytes(engine, file->bytes, file->at, tempo_map);
  if (!clips) return std::unexpected(clips.error());
  // One new track per clip, in the file's order.
  Value tracks = Value::array();
  for (auto clip : *clips)
    if (auto found = engine.session().find_clip(clip)) tracks.push_back(found->first.get());
  return Value{{"tracks", std::move(tracks)}};
}

// Reads the movie once and hands the same buffer to the importer under shared ownership, so the
// data can outlive this call without a copy.
CmdResult import_video(Engine& engine, const Value& params) {
  constexpr std::string_view id = "file.import_video";
  auto file = file_at(engine, id, params);
  if (!file) return std::unexpected(file.error());
  // Empties file->bytes; only the path and the position of `file` may be used after this.
  auto shared = std::make_shared<const std::vector<std::uint8_t>>(std::move(file->bytes));
  return io::import_video_bytes(engine, file->path, std::move(shared), std::max<std::int64_t>(file->at, 0));
}

// Unlike the other imports, this one starts at the edit selection when no position is given.
// Afterwards the new clips are the clip selection.
CmdResult import_clip_groups(Engine& engine, const Value& params) {
  constexpr std::string_view id = "file.import_clip_groups";
  auto path = str_param(params, "path");
  if (!path) return std::unexpected(bad(id, "`path` required"));
  auto at = position_param(engine, id, params, "at");
  if (!at) return std::unexpected(at.error());
  // The floor covers both sources: a given position of -500 becomes 0, and so would a negative
  // selection start.
  const std::int64_t position =
      std::max<std::int64_t>(at->value_or(engine.session().edit.selection.start), 0);
  auto tracks = tracks_param(engine, id, params);
  if (!tracks) return std::unexpected(tracks.error());
  // Only the first listed track matters, as the place where the groups begin. An empty list leaves
  // this unset and the choice to the importer.
  std::optional<model::TrackId> first;
  if (!tracks->empty()) first = tracks->front();

  auto clips = clip_group_file::import_file(engine, *path, first, position);
  if (!clips) return std::unexpected(clips.error());
  // Replaces the previous clip selection instead of adding to it.
  engine.session_mut().edit.selected_clips = *clips;
  Value ids = Value::array();
  for (auto c : *clips) ids.push_back(c.get());
  return Value{{"clips", std::move(ids)}};
}

// Writes the file first and then builds the reply, which also names media that were offline, since
// their audio could not go into the file.
CmdResult export_clip_groups(Engine& engine, const Value& params) {
  constexpr std::string_view id = "file.export_clip_groups";
  auto path = str_param(params, "path");
  if (!path) return std::unexpected(bad(id, "`path` required"));
  const auto clips = clip_ids_param(engine, params);
  auto count = clip_group_file::export_file(engine, clips, *path);
  if (!count) return std::unexpected(count.error());
  // The file carries each clip's medium, muted or not; one that is not loaded has no audio to carry.
  io::PlayedMedia carried;
  const auto& session = engine.session();
  for (auto clip : clips)
    if (auto found = session.find_clip(clip)) carried.add_clip(*found->second);
  // The count comes from the exporter, not from the length of the requested clip list.
  Value out{{"clips", *count}, {"path", std::string(*path)}};
  carried.name_offline(out, engine, session);
  return out;
}

}  // namespace halvorin::engine::cmd::file
