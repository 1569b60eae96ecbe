#pragma once
// The data the file functions read and write: decoded audio brought to the session's rate, and encoded
// bytes handed to the file writer.

#include <halvorin/audio_io/audio_buffer.hpp>
#include <halvorin/engine/engine.hpp>
#include <halvorin/engine/error.hpp>
#include <halvorin/model/session.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvorin::engine::io {

// The audio at the session's rate: every channel resampled when the rates differ and the audio's is not 0.
void to_session_rate(audio_io::AudioBuffer& buffer, std::uint32_t session_rate);
// The bytes as the text the file writer takes, without a copy.
std::string_view as_chars(std::span<const std::uint8_t> bytes);
// Why a medium the session's clips and instruments play is no longer the file opened (written over,
// replaced, gone), for commands that write several files as they render: they look before the first.
std::optional<EngineError> changed_media(const model::session::Session& session);
// The reason the open or a save logged for the medium at `file` when it did not load or could not be kept
// ("{file}: {why}"), the newest first; none when none was.
std::optional<std::string> logged_offline_reason(const Engine& engine, const std::string& file);
// Whether the clip plays audio whose medium is not loaded: a render would play silence in its place, and a
// render put in the clip's place would lose what it played.
bool medium_not_loaded(const model::session::Session& session, const model::clip::Clip& clip);
// The media a command's renders play, gathered as it renders, so that its result can name those that are
// not loaded (missing when the session was opened, or found gone or changed by a save): a render plays them
// as silence, and silence must never pass for the take.
class PlayedMedia {
 public:
  // The unmuted audio clips of [start, end) on the track's active playlist, and its instrument's sample.
  void add_track(const model::track::Track& track, std::int64_t start, std::int64_t end);
  // The same on every track that plays.
  void add_session(const model::session::Session& session, std::int64_t start, std::int64_t end);
  // One clip rendered alone: its medium, muted or not.
  void add_clip(const model::clip::Clip& clip);

  // Those not loaded, in the sources' order: "{path}: {why}", with the reason the open or the save gave
  // (as the engine's message log keeps it), else why the file cannot be read now.
  std::vector<std::string> offline(const Engine& engine, const model::session::Session& session) const;
  // "missing" in `result`, listing `offline`, when there are any.
  void name_offline(json::Value& result, const Engine& engine, const model::session::Session& session) const;

 private:
  void add(model::SourceId source);

  // In the order played, each run of one medium once: a command rendering tens of thousands of clips adds
  // as many, and a list sorted once when asked costs less than a tree kept sorted all along.
  std::vector<model::SourceId> played_;
};

}  // namespace halvorin::engine::io
