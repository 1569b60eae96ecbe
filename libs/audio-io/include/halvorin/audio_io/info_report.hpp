#pragma once
// What the command line's `info` and `convert` need of a path and a probed file: the extension hint and
// the report object.

#include <halvorin/audio_io/audio_buffer.hpp>
#include <halvorin/json/value.hpp>

#include <optional>
#include <string_view>

namespace halvorin::audio_io {

// The part of the last path component after its last dot, in its own letter case. None when the name has
// no dot, when its only dot is its first character (".wav"), or for ".."; a name ending in a dot gives "".
std::optional<std::string_view> extension_hint(std::string_view path) noexcept;

// The report of an audio file: "bwf", "channels", "format", "frames", "sample_format", "sample_rate",
// "seconds".
json::Value info_report(const AudioInfo& info);

}  // namespace halvorin::audio_io
