// Scores of the MIDI tracks: MusicXML for notation programs, an SVG page to print, and the score setup.

#include "cmd/file/handlers.hpp"
#include "io/media_targets.hpp"

#include <halvorin/engine/io/score.hpp>
#include <halvorin/engine/io/session_files.hpp>

#include <halvorin/base/text.hpp>
#include <halvorin/platform/files.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace halvorin::engine::cmd::file {

namespace {

using json::Value;
namespace fs = std::filesystem;

}  // namespace

// Lays the tracks out as parts, renders them to text in memory, picks the path and only then
// writes. A refusal at any earlier stage therefore leaves the disk untouched.
CmdResult write_score(Engine& engine, const Value& params, std::string_view id, bool svg) {
  std::optional<std::vector<model::TrackId>> tracks;
  // Looks for the keys first so that a request naming no tracks skips tracks_param and leaves the
  // choice to the layout. An empty list is treated the same way.
  if (raw_param(params, "tracks") || raw_param(params, "track")) {
    auto listed = tracks_param(engine, id, params);
    if (!listed) return std::unexpected(listed.error());
    if (!listed->empty()) tracks = std::move(*listed);
  }
  const auto parts = score::layout(engine.session(), tracks);
  if (parts.empty()) return std::unexpected(bad(id, "no MIDI or instrument tracks to notate"));
  const auto setup = score::ScoreSetup::from_session(engine.session());
  const auto text = svg ? score::svg(parts, setup) : score::musicxml(parts, setup);

  std::string path;
  platform::ReplaceOptions how;
  if (auto p = str_param(params, "path")) {
    path = std::string(*p);
  } else {
    // The title goes through sanitize_name because it is free text used as a file name. If that
    // yields Suite, the file is Suite.svg or Suite.musicxml, and a later score with the same title
    // replaces it.
    path = base::utf8_lossy((fs::temp_directory_path() /
                             fmt::format("{}.{}", io::sanitize_name(setup.title), svg ? "svg" : "musicxml"))
                                .native());
    // In the shared temporary folder the name is ours, not the user's: a link planted under it is replaced,
    // never written through.
    how.links = platform::Links::Replace;
  }
  // Applies to the temporary path as well as to one the user gave.
  if (auto refused = io::written_target(engine, fs::path(path))) return std::unexpected(std::move(*refused));
  if (auto done = platform::replace_file(fs::path(path), text, how); !done)
    return std::unexpected(EngineError::io(fmt::format("{}: {}", path, done.error().message)));

  // The score is as long as its longest part: parts of 12 and 16 measures report 16.
  std::size_t measures = 0;
  for (const auto& part : parts) measures = std::max(measures, part.measures.size());
  return Value{{"measures", measures}, {"parts", parts.size()}, {"path", path}};
}

// Differs from send_to_quillon only in the id that refusals carry.
CmdResult export_quillon(Engine& engine, const Value& params) {
  return write_score(engine, params, "file.export_quillon", false);
}

CmdResult send_to_quillon(Engine& engine, const Value& params) {
  return write_score(engine, params, "file.send_to_quillon", false);
}

CmdResult print_score(Engine& engine, const Value& params) {
  return write_score(engine, params, "file.print_score", true);
}

// Starts from the stored setup and overwrites just the fields given, so a call without parameters
// returns the current values unchanged.
CmdResult score_setup(Engine& engine, const Value& params) {
  auto setup = score::ScoreSetup::from_session(engine.session());
  if (auto t = str_param(params, "title")) setup.title = std::string(*t);
  if (auto c = str_param(params, "composer")) setup.composer = std::string(*c);
  // Clamps before dropping the fraction, which keeps the value within the integer's range: 0.5
  // gives 1, 7.9 gives 7 and 40 gives 16.
  if (auto bars = number_param(params, "bars_per_system"))
    setup.bars_per_system = static_cast<std::uint32_t>(std::trunc(std::clamp(*bars, 1.0, 16.0)));
  if (auto show = bool_param(params, "show_track_names")) setup.show_track_names = *show;
  setup.store(engine.session_mut());
  return Value{{"bars_per_system", setup.bars_per_system},
               {"composer", setup.composer},
               {"show_track_names", setup.show_track_names},
               {"title", setup.title}};
}

}  // namespace halvorin::engine::cmd::file
