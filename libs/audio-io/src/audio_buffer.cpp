/*
 * Gives the lengths, names, widths and error texts that the readers and writers share. The name
 * functions index a table by the enum's value, so each table must keep its enum's order.
 */
#include <halvorin/audio_io/audio_buffer.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace halvorin::audio_io {

// The shortest channel decides, so every channel has a sample at each counted frame: lengths 100
// and 98 give 98. No channels give 0, tested first because front() needs an element.
std::uint64_t AudioBuffer::frames() const noexcept {
  if (channels.empty()) return 0;
  std::size_t n = channels.front().size();
  for (const auto& c : channels) n = std::min(n, c.size());
  return n;
}

// A zero rate gives 0 instead of a division by zero; 96000 frames at 48000 Hz give 2.0.
double AudioBuffer::duration_secs() const noexcept {
  if (sample_rate == 0) return 0.0;
  return static_cast<double>(frames()) / static_cast<double>(sample_rate);
}

// Relies on the stored frame count, with no samples to measure.
double AudioInfo::duration_secs() const noexcept {
  if (sample_rate == 0) return 0.0;
  return static_cast<double>(frames) / static_cast<double>(sample_rate);
}

std::string_view format_name(FileFormat f) noexcept {
  static constexpr std::string_view names[] = {"Wav", "Aiff", "Flac", "Mp3",  "Ogg",
                                               "Aac", "Alac", "Caf",  "Other"};
  return names[static_cast<std::size_t>(f)];
}

std::string_view sample_format_name(SampleFormat f) noexcept {
  static constexpr std::string_view names[] = {"Int8",    "Int16",   "Int24",     "Int32",
                                               "Float32", "Float64", "Compressed"};
  return names[static_cast<std::size_t>(f)];
}

std::string_view bit_depth_name(BitDepth d) noexcept {
  static constexpr std::string_view names[] = {"Int16", "Int24", "Int32", "Float32"};
  return names[static_cast<std::size_t>(d)];
}

std::uint32_t bits_of(BitDepth d) noexcept {
  switch (d) {
    case BitDepth::Int16:
      return 16;
    case BitDepth::Int24:
      return 24;
    // Int32 and Float32 share this width, so telling them apart takes the depth itself.
    default:
      return 32;
  }
}

std::uint32_t bytes_of(BitDepth d) noexcept {
  return bits_of(d) / 8;
}

std::string AudioError::message() const {
  switch (kind_) {
    case Kind::Unsupported:
      return fmt::format("unsupported audio: {}", detail_);
    case Kind::Malformed:
      return fmt::format("malformed audio: {}", detail_);
    case Kind::TooLarge:
      return fmt::format("audio too large: {}", detail_);
    // Returned without a prefix, so the detail must read as a full message.
    case Kind::Read:
      return detail_;
    case Kind::Encode:
      break;
  }
  return fmt::format("audio encode failed: {}", detail_);
}

}  // namespace halvorin::audio_io
