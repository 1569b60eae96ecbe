#include "io/media_data.hpp"

#include <halvorin/dsp/offline.hpp>

#include <set>

namespace halvorin::engine::io {

void to_session_rate(audio_io::AudioBuffer& buffer, std::uint32_t session_rate) {
  if (buffer.sample_rate == session_rate || buffer.sample_rate == 0) return;
  buffer.channels = dsp::offline::resample(buffer.channels, buffer.sample_rate, session_rate);
  buffer.sample_rate = session_rate;
}

std::string_view as_chars(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::optional<EngineError> changed_media(const model::session::Session& session) {
  std::set<model::SourceId> played;
  for (const auto& track : session.tracks) {
    if (const auto* playlist = track->active())
      for (const auto& clip : *playlist->clips)
        if (const auto* audio = clip.content.audio()) played.insert(audio->source);
    if (track->instrument && track->instrument->sample) played.insert(*track->instrument->sample);
  }
  for (const auto id : played)
    if (const auto audio = session.pool.get(id))
      if (auto st = audio->check(); !st) return EngineError::io(st.error().message());
  return std::nullopt;
}

}  // namespace halvorin::engine::io
