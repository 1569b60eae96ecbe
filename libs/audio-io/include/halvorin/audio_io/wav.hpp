#pragma once
// WAV, Broadcast WAV (`bext`) and RF64/BW64, read and written whole in memory. Integer PCM and IEEE float
// codings are read here; other codings are declined and go to the decoding library.

#include <halvorin/audio_io/audio_buffer.hpp>
#include <halvorin/audio_io/detect.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvorin::audio_io::wav {

bool is_wav(Bytes bytes) noexcept;

Result<Parsed> parse(Bytes bytes);
// The sample data of a layout from `parse`, as planar floats at the layout's rate.
Result<AudioBuffer> decode(Bytes bytes, const PcmLayout& layout);

Result<std::vector<std::uint8_t>> encode(const AudioBuffer& buffer, BitDepth depth, bool dither,
                                         const std::optional<BwfInfo>& bwf, bool force_rf64,
                                         std::optional<std::uint32_t> channel_mask);

// The header bytes up to and including the `data` chunk's size field.
Result<std::vector<std::uint8_t>> header(std::uint32_t channels, std::uint32_t sample_rate,
                                         std::uint32_t bits, bool is_float, const std::optional<BwfInfo>& bwf,
                                         std::optional<std::uint32_t> channel_mask, std::uint64_t frames,
                                         bool force_rf64);

// Appends id, 32-bit size (saturated) and payload, plus a zero pad byte after an odd payload.
void push_chunk(std::vector<std::uint8_t>& out, std::string_view id, Bytes payload);

// A fixed-size text field: up to the first zero byte, lossy UTF-8, trailing white space removed.
std::string fixed_str(Bytes field);

// The channel mask an extensible file gets by default for a channel count.
std::uint32_t default_channel_mask(std::uint32_t channels) noexcept;

}  // namespace halvorin::audio_io::wav
