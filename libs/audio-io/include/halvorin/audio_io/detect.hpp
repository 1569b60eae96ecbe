#pragma once
// Format detection by content and by extension, and the writable extensions.

#include <halvorin/audio_io/audio_buffer.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace halvorin::audio_io {

using Bytes = std::span<const std::uint8_t>;

// The format the first bytes show; none when they show nothing (or there are fewer than 4).
std::optional<FileFormat> detect_by_magic(Bytes bytes);
// By content first, then by the extension hint (leading dots removed, ASCII case ignored); `Other` otherwise.
FileFormat detect_format(Bytes bytes, std::optional<std::string_view> ext);
// The writable format of an extension: Wav, Aiff or Flac; none for anything else.
std::optional<FileFormat> encode_format_for(std::string_view ext);

}  // namespace halvorin::audio_io
