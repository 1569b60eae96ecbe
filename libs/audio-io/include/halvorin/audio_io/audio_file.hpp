#pragma once
// The entry points of the audio library: probe a file, decode it whole, encode a buffer as WAV, AIFF or
// FLAC. WAV and AIFF codings the native readers handle are read here; everything else goes through the
// decoding library. Nothing is kept between calls.

#include <halvorin/audio_io/audio_buffer.hpp>
#include <halvorin/audio_io/decoder.hpp>
#include <halvorin/audio_io/detect.hpp>
#include <halvorin/platform/reading.hpp>

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace halvorin::audio_io {

// `ext` is the file name's extension without the dot, as the caller found it; only a hint.
Result<AudioInfo> probe(Bytes bytes, std::optional<std::string_view> ext);
Result<std::pair<AudioInfo, AudioBuffer>> decode(Bytes bytes, std::optional<std::string_view> ext);
// The same, telling `consumed` of the input the native readers are done with (the decoding library's
// codings hold all of it to the end); the native readers take the samples through `fetch` when given.
Result<std::pair<AudioInfo, AudioBuffer>> decode(Bytes bytes, std::optional<std::string_view> ext,
                                                 const Consumed& consumed, const Fetch& fetch = {});

// The same with another decoding library (tests use a fake).
Result<AudioInfo> probe(Bytes bytes, std::optional<std::string_view> ext, decoder::Library& lib);
Result<std::pair<AudioInfo, AudioBuffer>> decode(Bytes bytes, std::optional<std::string_view> ext,
                                                 decoder::Library& lib, const Consumed& consumed = {},
                                                 const Fetch& fetch = {});

// `decode` handing the audio to `sink` a stretch at a time as interleaved frames, never held whole when
// the decoding library reads it; the info is the one `decode` reports.
Result<AudioInfo> decode_stream(Bytes bytes, std::optional<std::string_view> ext, const decoder::Sink& sink);
Result<AudioInfo> decode_stream(Bytes bytes, std::optional<std::string_view> ext, decoder::Library& lib,
                                const decoder::Sink& sink);
// `decode_stream` of a FLAC file read from `file` a stretch at a time, never held whole: the same stretches
// and info. None, with nothing handed over, when the file's first megabytes do not hold a FLAC stream's
// metadata (or the file cannot be read): the caller then reads the file whole.
std::optional<Result<AudioInfo>> decode_flac_file(const platform::ReadFile& file,
                                                  std::optional<std::string_view> ext,
                                                  const decoder::Sink& sink);

// `decode_stream` of any file the decoding library reads (MP3, Ogg, AAC, FLAC, ...), read from `file` by
// position a piece at a time, never held whole: the same stretches and info, or the same error; a failure
// to read the file is its own error. None, with nothing handed over, for WAV and AIFF (the native readers
// take those whole), a FLAC stream whose metadata is not within the first megabytes, or a file whose first
// bytes cannot be read: the caller then reads the file whole.
std::optional<Result<AudioInfo>> decode_file_stream(const platform::ReadFile& file,
                                                    std::optional<std::string_view> ext,
                                                    const decoder::Sink& sink);

Result<std::vector<std::uint8_t>> encode(const AudioBuffer& buffer, const EncodeOptions& options);

// The layout of a WAV or AIFF file whose samples this library reads itself; none for anything else,
// including files that `decode` would refuse.
std::optional<PcmLayout> pcm_layout(Bytes bytes, std::optional<std::string_view> ext);

// What `encode(decode_layout(bytes, layout), options)` gives, byte for byte, or its error, without
// holding the samples as floats: they are converted a stretch at a time as the writer asks for them, and
// `consumed` hears of the stored samples it is done with.
Result<std::vector<std::uint8_t>> encode_layout(Bytes bytes, const PcmLayout& layout,
                                                const EncodeOptions& options, const Consumed& consumed = {});
// WAV only: the channel mask of the rendered channel format goes into the format chunk.
Result<std::vector<std::uint8_t>> encode_with_channel_mask(const AudioBuffer& buffer,
                                                           const EncodeOptions& options,
                                                           std::uint32_t channel_mask);

}  // namespace halvorin::audio_io
