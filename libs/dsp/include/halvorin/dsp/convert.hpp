#pragma once
// The work behind the command-line tool's `convert` and `plugins` subcommands, as library functions so
// they can be tested without a process.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <halvorin/audio_io/audio_buffer.hpp>
#include <halvorin/audio_io/info_report.hpp>

namespace halvorin::dsp {

// The error of this library's fallible operations; `message` is the text users see.
struct DspError {
  std::string message;
};

// One line per built-in plug-in: id padded to 20, name padded to 22, the category, " (instrument)".
std::vector<std::string> plugin_listing();

// `--bit-depth`: "16" Int16, "32"/"32f" Float32, anything else or absent Int24.
audio_io::BitDepth convert_bit_depth(std::optional<std::string_view> value) noexcept;
// `--rate`: digits with an optional leading "+", at most 4294967295; anything else is none.
std::optional<std::uint32_t> parse_rate(std::string_view value) noexcept;
// The part of the last path component after its last dot, as the audio library reads it.
using audio_io::extension_hint;

// Resamples and normalises a decoded buffer as `convert` does. Fails with "audio too large: ..." instead of
// truncating when a resampled channel would exceed 2^28 frames.
std::expected<void, DspError> convert_buffer(audio_io::AudioBuffer& buffer, std::optional<std::uint32_t> rate,
                                             bool normalize);

// `convert IN OUT [--rate R] [--normalize] [--bit-depth 16|24|32|32f]`: the success line "wrote ...", or
// the failure message. OUT is written through a temporary file beside it and renamed.
std::expected<std::string, DspError> convert_command(std::span<const std::string> args);

}  // namespace halvorin::dsp
