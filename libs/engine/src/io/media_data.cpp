/*
 * Fits decoded audio to the session's rate and tells which media a render cannot play as expected.
 * Two questions are kept apart: whether a loaded medium's file still passes its check, and which
 * played media are absent from the session's pool. For the second, PlayedMedia collects source ids
 * while a command renders, then matches them against the session's sources and pool when the
 * result is built. The reason given for each comes from the engine's message log first and from
 * the file system otherwise.
 */
#include "io/media_data.hpp"

#include <halvorin/dsp/offline.hpp>
#include <halvorin/platform/files.hpp>

#include <fmt/format.h>

#include <sys/stat.h>
#include <algorithm>
#include <filesystem>
#include <set>

namespace halvorin::engine::io {

void to_session_rate(audio_io::AudioBuffer& buffer, std::uint32_t session_rate) {
  if (buffer.sample_rate == session_rate || buffer.sample_rate == 0) return;
  // The resampler needs the old rate, so the buffer's rate is updated only afterwards.
  buffer.channels = dsp::offline::resample(buffer.channels, buffer.sample_rate, session_rate);
  buffer.sample_rate = session_rate;
}

std::string_view as_chars(std::span<const std::uint8_t> bytes) {
  // The view borrows the bytes, which must outlive it.
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Muted clips and inactive tracks are checked as well, unlike in PlayedMedia. The set has each
// medium checked once however many clips share it, and the first failure in id order is returned.
std::optional<EngineError> changed_media(const model::session::Session& session) {
  std::set<model::SourceId> played;
  for (const auto& track : session.tracks) {
    if (const auto* playlist = track->active())
      for (const auto& clip : *playlist->clips)
        if (const auto* audio = clip.content.audio()) played.insert(audio->source);
    if (track->instrument && track->instrument->sample) played.insert(*track->instrument->sample);
  }
  // Media absent from the pool are passed over here; PlayedMedia reports those.
  for (const auto id : played)
    if (const auto audio = session.pool.get(id))
      if (auto st = audio->check(); !st) return EngineError::io(st.error().message());
  return std::nullopt;
}

bool medium_not_loaded(const model::session::Session& session, const model::clip::Clip& clip) {
  const auto* audio = clip.content.audio();
  return audio != nullptr && !session.pool.get(audio->source);
}

std::optional<std::string> logged_offline_reason(const Engine& engine, const std::string& file) {
  // The colon after the name ends the match, so a search for "a.wav" does not find a message about
  // "a.wav.bak".
  const std::string logged = fmt::format("missing media: {}: ", file);
  const auto& messages = engine.messages();
  // Only the "missing media: " part is cut off: "missing media: /x/a.wav: gone" returns "/x/a.wav:
  // gone".
  for (auto it = messages.rbegin(); it != messages.rend(); ++it)
    if (it->starts_with(logged)) return it->substr(std::string_view("missing media: ").size());
  return std::nullopt;
}

namespace {

// Why the medium at `file` did not load: the reason the open or a save logged for it, the newest first;
// else why it cannot be read now.
std::string offline_reason(const Engine& engine, const std::string& file) {
  if (auto logged = logged_offline_reason(engine, file)) return std::move(*logged);
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return fmt::format("{}: {}", file, platform::os_error(errno).message);
  if (!S_ISREG(st.st_mode)) return fmt::format("{}: {}", file, platform::not_regular_error().message);
  // Reached when a regular file is there now but no reason was logged.
  return fmt::format("{}: not loaded since the session was opened", file);
}

}  // namespace

void PlayedMedia::add_track(const model::track::Track& track, std::int64_t start, std::int64_t end) {
  if (const auto* playlist = track.active())
    for (const auto& clip : *playlist->clips)
      if (const auto* audio = clip.content.audio();
          audio && !clip.muted && clip.start < end && clip.end() > start)
        add(audio->source);
  // The sample is added whatever the range, even when no clip falls within it.
  if (track.instrument && track.instrument->sample) add(*track.instrument->sample);
}

void PlayedMedia::add_session(const model::session::Session& session, std::int64_t start, std::int64_t end) {
  for (const auto& track : session.tracks)
    if (!track->inactive) add_track(*track, start, end);
}

void PlayedMedia::add_clip(const model::clip::Clip& clip) {
  if (const auto* audio = clip.content.audio()) add(audio->source);
}

void PlayedMedia::add(model::SourceId source) {
  // Only the last entry is compared, so A, A, B, A is stored as A, B, A. Repeats are harmless, as
  // `offline` only asks whether an id is present.
  if (played_.empty() || played_.back() != source) played_.push_back(source);
}

std::vector<std::string> PlayedMedia::offline(const Engine& engine,
                                              const model::session::Session& session) const {
  std::vector<std::string> out;
  std::vector<model::SourceId> played = played_;
  // The binary search below needs sorted ids; sorting a copy leaves the gathered list as it is.
  std::ranges::sort(played);
  for (const auto& source : session.sources) {
    if (!std::ranges::binary_search(played, source.id) || session.pool.get(source.id)) continue;
    std::filesystem::path file(source.path);
    // A saved source's relative path is taken from the session's folder, an unsaved one's as it
    // stands. The resulting text must equal the name in the log for the logged reason to be found.
    if (file.is_relative() && session.path && !source.unsaved)
      file = std::filesystem::path(*session.path) / file;
    out.push_back(offline_reason(engine, file.string()));
  }
  return out;
}

void PlayedMedia::name_offline(json::Value& result, const Engine& engine,
                               const model::session::Session& session) const {
  if (played_.empty()) return;
  auto missing = offline(engine, session);
  // The key is left out when everything played is loaded, so its presence alone signals silence in
  // the render.
  if (!missing.empty()) result["missing"] = std::move(missing);
}

}  // namespace halvorin::engine::io
