#pragma once
// Our own FLAC frame reader, behind the decoding library interface. FFmpeg before 6.0 gives no audio, and
// no error, for 32-bit FLAC streams (the reference encoder's and ours); such streams are read here so
// they decode instead of coming back silently empty.

#include <halvorin/audio_io/decoder.hpp>

#include <memory>

namespace halvorin::audio_io::decoder {

// Bits per sample of a FLAC stream's STREAMINFO; none when the bytes do not start a FLAC stream.
std::optional<std::uint32_t> flac_stream_bits(Bytes bytes);

// A reader over a whole FLAC stream in memory: one track, one packet per frame, each frame checked
// against its CRCs. A damaged frame is a decode error; reading resumes at the next frame header.
LibResult<std::unique_ptr<FormatReader>> open_native_flac(Bytes bytes);

}  // namespace halvorin::audio_io::decoder
