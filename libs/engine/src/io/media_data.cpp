#include "io/media_data.hpp"

#include <halvorin/dsp/offline.hpp>

namespace halvorin::engine::io {

void to_session_rate(audio_io::AudioBuffer& buffer, std::uint32_t session_rate) {
  if (buffer.sample_rate == session_rate || buffer.sample_rate == 0) return;
  buffer.channels = dsp::offline::resample(buffer.channels, buffer.sample_rate, session_rate);
  buffer.sample_rate = session_rate;
}

std::string_view as_chars(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace halvorin::engine::io
