// Movie import: a video source and clip on the Video track, and the movie's own audio as an audio import.

#include <halvorin/engine/edit.hpp>
#include <halvorin/engine/io/import.hpp>

#include "io/file_names.hpp"

#include <halvorin/base/numbers.hpp>
#include <halvorin/base/text.hpp>
#include <halvorin/platform/files.hpp>
#include <halvorin/video/movie.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace halvorin::engine::io {

namespace {

using model::TrackId;
using model::clip::Clip;
using model::mixer::ChannelFormat;
using model::track::TrackKind;

constexpr double kMaxClipSeconds = 172800.0;  // 48 hours

// Converts seconds to samples, kept between 1 and the 48-hour cap, so that a movie of zero or
// negative duration still gets a clip that is not empty. At 48000 Hz, 2.5 s gives 120000, and the
// cap is 8294400000, more than 32 bits hold.
std::int64_t clip_length(double duration, std::uint32_t rate) {
  const double samples = std::round(duration * static_cast<double>(rate));
  // A NaN or infinite duration has to leave here, before the conversion to an integer.
  if (!std::isfinite(samples)) return 1;
  return std::clamp<std::int64_t>(base::f64_to_i64(samples), 1,
                                  base::f64_to_i64(static_cast<double>(rate) * kMaxClipSeconds));
}

// The first Video track, when its active playlist is free over [at, end).
std::optional<TrackId> free_video_track(const Session& s, std::int64_t at, std::int64_t end) {
  // Only the first Video track is considered: when it is busy the search ends, even if a later
  // Video track has room.
  for (const auto& t : s.tracks) {
    if (t->kind != TrackKind::Video) continue;
    const auto* playlist = t->active();
    if (playlist == nullptr) return t->id;
    // Both ranges are half-open, so a clip on [0, 100) does not block an import at 100. Muted
    // clips count as busy too.
    const bool busy = std::any_of(playlist->clips->begin(), playlist->clips->end(),
                                  [&](const Clip& c) { return c.start < end && c.end() > at; });
    if (busy) return std::nullopt;
    return t->id;
  }
  return std::nullopt;
}

}  // namespace

// Picture and audio are imported independently, and the command fails only when neither is usable.
// With one of them missing it still succeeds, logs a message and puts the reason in the result.
CmdResult import_video_bytes(Engine& engine, std::string_view path,
                             std::shared_ptr<const std::vector<std::uint8_t>> bytes, std::int64_t at) {
  // The bytes are dereferenced for the audio import below, so a null pointer becomes an empty
  // buffer.
  if (!bytes) bytes = std::make_shared<const std::vector<std::uint8_t>>();
  const std::filesystem::path file{std::string(path)};
  const std::string stem = file_stem_text(file).value_or("Video");
  std::string ext = "mp4";
  if (auto name = file_name_text(file))
    if (auto e = extension_of(*name)) ext = base::to_ascii_lower(*e);

  auto movie = video::movie::Movie::open(bytes);
  // The extension is already in lower case, so "Take.MOV" gives "Take audio.mp4"; other extensions
  // are kept.
  const std::string audio_name = fmt::format("{} audio.{}", stem, ext == "mov" ? "mp4" : ext);
  auto audio = import_audio_bytes(engine, audio_name, *bytes, std::string(path), std::nullopt, at);

  if (!movie) {
    const std::string error = movie.error().message();
    if (!audio)
      return std::unexpected(EngineError::io(
          fmt::format("{}: {}; no usable audio stream ({})", path, error, audio.error().text())));
    engine.message(fmt::format("{}: imported the audio; no picture ({})", stem, error));
    return json::Value{{"audio", *audio}, {"video", nullptr}, {"video_error", error}};
  }

  // From here on the movie has opened, and only the audio may have failed.
  const auto& info = movie->info;
  Session& session = engine.session_mut();
  const std::int64_t length = clip_length(info.duration, session.sample_rate);

  const model::SourceId video_id{session.alloc()};
  model::source::VideoSource video;
  video.id = video_id;
  video.name = file_name_text(file).value_or("movie");
  // When the path cannot be made canonical, it is stored as it was given.
  if (auto canonical = platform::canonical(file))
    video.path = base::utf8_lossy(canonical->string());
  else
    video.path = std::string(path);
  video.width = info.width;
  video.height = info.height;
  video.frame_rate = info.frame_rate;
  video.duration = info.duration;
  video.codec = info.codec;
  session.videos.push_back(std::move(video));

  TrackId track;
  // The saturating sum keeps the end from overflowing when `at` is close to the integer limit.
  if (auto free = free_video_track(session, at, base::sat_add(at, length))) {
    track = *free;
  } else {
    track = session.add_track(TrackKind::Video, ChannelFormat(ChannelFormat::Kind::Mono), stem);
    auto& tracks = session.tracks;
    const auto it = std::find_if(tracks.begin(), tracks.end(), [&](const auto& t) { return t->id == track; });
    // Moves the new track to the front and keeps the others in order: A, B, new becomes new, A, B.
    // It is then the first Video track, the one the next import tries.
    std::rotate(tracks.begin(), it, it + 1);
  }
  const model::ClipId clip_id = session.new_clip_id();
  edit::place_clip(session, track, Clip::video(clip_id, stem, video_id, 0, at, length));

  if (!info.decodable)
    engine.message(fmt::format("{}: {} pictures cannot be shown yet; the Video track shows the clip only",
                               stem, info.codec_detail));
  if (!audio) engine.message(fmt::format("{}: no usable audio stream ({})", stem, audio.error().text()));

  // Both audio keys are present in this result, and exactly one of them is null.
  return json::Value{{"audio", audio ? *audio : json::Value(nullptr)},
                     {"audio_error", audio ? json::Value(nullptr) : json::Value(audio.error().text())},
                     {"video",
                      {{"clip", clip_id.value},
                       {"info", info.serialize()},
                       {"length", length},
                       {"source", video_id.value},
                       {"track", track.value}}}};
}

}  // namespace halvorin::engine::io
