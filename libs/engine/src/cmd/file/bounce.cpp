// Bounce and export: the mix, stems, MIDI and the session report written to files. None of these
// changes the session.

#include "cmd/file/handlers.hpp"
#include "io/file_names.hpp"
#include "io/media_data.hpp"
#include "io/media_targets.hpp"

#include <halvorin/engine/inspect.hpp>
#include <halvorin/engine/io/bounce.hpp>
#include <halvorin/engine/io/clip_render.hpp>
#include <halvorin/engine/io/midi_export.hpp>
#include <halvorin/engine/io/session_files.hpp>

#include <halvorin/audio_io/detect.hpp>
#include <halvorin/base/numbers.hpp>
#include <halvorin/base/text.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace halvorin::engine::cmd::file {

namespace {

using json::Value;
namespace fs = std::filesystem;

// The range asked for; an empty or reversed one means the whole session, at least one sample.
Read<time::Range> bounce_range(const Engine& engine, std::string_view id, const Value& params) {
  auto range = range_param(engine, id, params);
  if (!range) return std::unexpected(range.error());
  if (range->end <= range->start)
    return time::Range{0, std::max<std::int64_t>(engine.session().content_end(), 1)};
  return *range;
}

// "16" is 16-bit, "32" or "32f" 32-bit float, anything else (or nothing) 24-bit; the key's compact JSON
// text with its quotes trimmed is what counts, so 16 and "16" agree.
audio_io::BitDepth bit_depth_param(const Value& params) {
  const auto* given = raw_param(params, "bit_depth");
  if (!given) return audio_io::BitDepth::Int24;
  auto text = json::dump(*given);
  // The string "32f" is dumped with its quotes, so the text runs from index 1 to 3 and three
  // characters are kept. An empty string leaves nothing but quotes, finds no first character and
  // ends as 24-bit.
  auto first = text.find_first_not_of('"');
  text =
      first == std::string::npos ? std::string{} : text.substr(first, text.find_last_not_of('"') - first + 1);
  if (text == "16") return audio_io::BitDepth::Int16;
  if (text == "32" || text == "32f") return audio_io::BitDepth::Float32;
  return audio_io::BitDepth::Int24;
}

// "format", else the path's extension in lower case, else "wav".
std::string format_text(const Value& params, std::string_view path) {
  // A given format is passed on as written; only an extension taken from the path is put in lower
  // case.
  if (auto f = str_param(params, "format")) return std::string(*f);
  auto name = io::file_name_text(fs::path(path));
  if (!name) return "wav";
  auto ext = io::extension_of(*name);
  return ext ? base::to_ascii_lower(*ext) : std::string("wav");
}

// JSON has no NaN or infinity, so a reading that is not finite is sent as null.
Value finite_or_null(double v) {
  return std::isfinite(v) ? Value(v) : Value(nullptr);
}

// A render plays media that are not loaded as silence: "missing", when there are any in the range, names
// them as an open names the media it could not load, so that silence is never taken for the take.
void with_offline_media(Value& result, const Engine& engine, std::int64_t start, std::int64_t end) {
  io::PlayedMedia played;
  played.add_session(engine.session(), start, end);
  played.name_offline(result, engine, engine.session());
}

}  // namespace

// Absent, blank and "none" mean no fold-down, and "stereo" in any letter case asks for it. Other
// text is an error, so a misspelt value does not quietly produce a file with the wrong channels.
Read<bool> fold_down_param(const Value& params, std::string_view id) {
  auto text = str_param(params, "fold_down");
  if (!text) return false;
  auto trimmed = base::trim(*text);
  if (base::eq_ignore_ascii_case(trimmed, "stereo")) return true;
  if (trimmed.empty() || trimmed == "none") return false;
  return std::unexpected(bad(id, fmt::format("unknown fold_down `{}` (use \"stereo\")", trimmed)));
}

// Reads and checks all its parameters before the output file is begun, then renders into that
// file, finishes it and reports size, loudness and peaks. The order matters: a refusal on the way
// must leave what was at the path alone.
CmdResult bounce(Engine& engine, const Value& params) {
  constexpr std::string_view id = "file.bounce_mix";
  auto path = str_param(params, "path");
  if (!path) return std::unexpected(bad(id, "`path` required"));
  auto range = bounce_range(engine, id, params);
  if (!range) return std::unexpected(range.error());

  const auto format_name = format_text(params, *path);
  auto format = audio_io::encode_format_for(format_name);
  if (!format)
    return std::unexpected(
        bad(id, fmt::format("cannot write `{}` files (supported: {})", format_name, "wav, aif, aiff, flac")));
  audio_io::EncodeOptions options{.format = *format,
                                  .bit_depth = bit_depth_param(params),
                                  .dither = bool_or(params, "dither", true),
                                  .bwf = std::nullopt};
  const bool normalize = bool_or(params, "normalize", false);
  auto fold_down = fold_down_param(params, id);
  if (!fold_down) return std::unexpected(fold_down.error());

  // Stays empty for the main mix, which is what a missing or blank `source` and "main" in any
  // letter case mean. Any other name must be a bus of the session.
  std::optional<model::BusId> bus;
  if (auto source = str_param(params, "source")) {
    auto name = base::trim(*source);
    if (!name.empty() && !base::eq_ignore_ascii_case(name, "main")) {
      const auto* found = engine.session().bus_by_name(name);
      if (!found) return std::unexpected(bad(id, fmt::format("unknown bus `{}`", name)));
      bus = found->id;
    }
  }

  // Asked before the file is begun, so a bounce that is refused here starts no output.
  if (auto refused = io::bounce_refusal(engine.session(), range->start, range->end, bus))
    return std::unexpected(std::move(*refused));
  // The file is begun before the render: a path that cannot be written is refused first, and the file's
  // bytes go to it while the mix renders. Until it is finished the old file stays.
  auto file = io::begin_file(engine, fs::path(*path));
  if (!file) return std::unexpected(file.error());
  auto result =
      io::bounce_source(engine, range->start, range->end, options, normalize, *fold_down, bus, &*file);
  // Returning here skips `finish_file`, so a failed render does not take the old file's place.
  if (!result) return std::unexpected(result.error());
  // The renderer may have written its bytes straight into the file. Only when it kept them in
  // memory are they appended here; doing it in both cases would store the audio twice.
  if (!result->in_file) file->append(io::as_chars(result->file_bytes()));
  if (auto done = io::finish_file(fs::path(*path), *file); !done) return std::unexpected(done.error());

  // Taken from the range and not from the finished file. Both sides are made double first, so
  // 72000 samples at 48000 Hz give 1.5 and not 1.
  const double seconds = static_cast<double>(base::sat_sub(range->end, range->start)) /
                         static_cast<double>(engine.session().sample_rate);
  Value out{{"bytes", result->file_size()},       {"lufs", finite_or_null(result->lufs)},
            {"path", std::string(*path)},         {"peak_db", finite_or_null(result->peak_db)},
            {"seconds", finite_or_null(seconds)}, {"true_peak_db", finite_or_null(result->true_peak_db)}};
  with_offline_media(out, engine, range->start, range->end);
  return out;
}

// Takes fewer options than `bounce`: dither is on in every case, and `normalize` and `source` are
// not read.
CmdResult bounce_stems(Engine& engine, const Value& params) {
  constexpr std::string_view id = "file.bounce_stems";
  auto dir = str_param(params, "dir");
  if (!dir) return std::unexpected(bad(id, "`dir` required"));
  auto range = bounce_range(engine, id, params);
  if (!range) return std::unexpected(range.error());

  // WAV is the starting value, and only "aif", "aiff" and "flac" change it. Any other text is
  // written as WAV, where `bounce` would refuse a format it cannot write.
  auto format = audio_io::FileFormat::Wav;
  if (auto f = str_param(params, "format")) {
    if (*f == "aif" || *f == "aiff") format = audio_io::FileFormat::Aiff;
    if (*f == "flac") format = audio_io::FileFormat::Flac;
  }
  audio_io::EncodeOptions options{
      .format = format, .bit_depth = bit_depth_param(params), .dither = true, .bwf = std::nullopt};
  auto fold_down = fold_down_param(params, id);
  if (!fold_down) return std::unexpected(fold_down.error());

  auto files =
      io::bounce_stems_with(engine, std::string(*dir), range->start, range->end, options, *fold_down);
  if (!files) return std::unexpected(files.error());
  Value out{{"files", *files}};
  with_offline_media(out, engine, range->start, range->end);
  return out;
}

// The MIDI data is built in memory before the file is touched, so a failed export writes nothing.
CmdResult export_midi(Engine& engine, const Value& params) {
  constexpr std::string_view id = "file.export_midi";
  auto path = str_param(params, "path");
  if (!path) return std::unexpected(bad(id, "`path` required"));
  // Left unset when neither `tracks` nor `track` is given, which keeps "no choice made" distinct
  // from a list that names tracks.
  std::optional<std::vector<model::TrackId>> tracks;
  if (raw_param(params, "tracks") || raw_param(params, "track")) {
    auto listed = tracks_param(engine, id, params);
    if (!listed) return std::unexpected(listed.error());
    tracks = std::move(*listed);
  }
  auto bytes = io::export_midi(engine, tracks);
  if (!bytes) return std::unexpected(bytes.error());
  if (auto done = io::write_file(engine, fs::path(*path), io::as_chars(*bytes)); !done)
    return std::unexpected(done.error());
  return Value{{"bytes", bytes->size()}, {"path", std::string(*path)}};
}

// The text is returned whether or not it is also written. With a `path`, a failed write makes the
// whole command fail and the text is not returned.
CmdResult export_session_text(Engine& engine, const Value& params) {
  auto text = inspect::session_text(engine);
  if (auto path = str_param(params, "path"))
    if (auto done = io::write_file(engine, fs::path(*path), text); !done)
      return std::unexpected(done.error());
  return Value{{"text", std::move(text)}};
}

// Writes the chosen clips into `dir` and then names the media that were offline during the render.
CmdResult export_clips(Engine& engine, const Value& params) {
  constexpr std::string_view id = "file.export_clips";
  auto dir = str_param(params, "dir");
  if (!dir) return std::unexpected(bad(id, "`dir` required"));
  auto clips = clip_ids_param(engine, params);
  if (clips.empty()) return std::unexpected(bad(id, "no clips selected"));
  auto written = io::export_clips(engine, clips, std::string(*dir));
  if (!written) return std::unexpected(written.error());
  // Each file holds what the clip's track plays over the clip's span.
  io::PlayedMedia played;
  const auto& session = engine.session();
  // Offline media are gathered clip by clip, each over its own span on its own track, so a missing
  // file elsewhere in the session is not reported. Ids that no longer match a clip are passed
  // over.
  for (auto clip : clips)
    if (auto found = session.find_clip(clip))
      played.add_track(*session.track(found->first), found->second->start, found->second->end());
  Value out{{"dir", std::string(*dir)}, {"written", *written}};
  played.name_offline(out, engine, session);
  return out;
}

// Saves a cut-down copy of the session. The target is checked, and the tracks are read, before the
// copy is made, so a refused command does no copying.
CmdResult export_selected_tracks_as_session(Engine& engine, const Value& params) {
  constexpr std::string_view id = "file.export_selected_tracks_as_session";
  auto path = str_param(params, "path");
  if (!path) return std::unexpected(bad(id, "`path` required"));
  // The checks below look at the path `session_file` derives from the one given, as that is the
  // file they have to protect.
  const fs::path target = io::session_file(fs::path(*path));
  if (auto refused = io::written_target(engine, target)) return std::unexpected(std::move(*refused));
  const bool replace = bool_param(params, "replace").value_or(false);
  if (io::replaces(engine, id, target) && !replace)
    return std::unexpected(
        bad(id, fmt::format("{} already exists: pass `replace: true` to replace it", target.string())));
  auto tracks = tracks_required(engine, id, params);
  if (!tracks) return std::unexpected(tracks.error());

  // Tracks are removed from this copy only; the open session is not changed.
  Session copy = engine.session();
  // Master tracks stay even when they were not selected; every other track must be on the list.
  std::erase_if(copy.tracks, [&](const auto& t) {
    return t->kind != model::track::TrackKind::Master &&
           std::find(tracks->begin(), tracks->end(), t->id) == tracks->end();
  });
  // A throw-away engine writes it exactly as Save would; ours keeps its path and history.
  Engine scratch(std::move(copy));
  auto written = io::save_session(scratch, fs::path(*path));
  if (!written) return std::unexpected(written.error());
  return Value{{"path", std::string(*path)}};
}

}  // namespace halvorin::engine::cmd::file
