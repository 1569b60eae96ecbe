#pragma once
// Our own FLAC frame reader, behind the decoding library interface; every native FLAC stream is read
// here. FFmpeg's FLAC parser finds frame boundaries by searching for sync codes with a valid header
// CRC-8, so a frame whose body happens to hold such bytes is split in two (one channel of wrong audio)
// or read past its end; and before 6.0 it gives no audio, and no error, for 32-bit streams. This reader
// decodes each frame to its own end, so it never mistakes bytes inside a frame for the next one.

#include <halvorin/audio_io/decoder.hpp>
#include <halvorin/platform/reading.hpp>

#include <memory>

namespace halvorin::audio_io::decoder {

// Bits per sample of a FLAC stream's STREAMINFO; none when the bytes do not start a FLAC stream.
std::optional<std::uint32_t> flac_stream_bits(Bytes bytes);

// A reader over a whole FLAC stream in memory: one track, one packet per frame, each frame checked
// against its CRCs. A damaged frame is a decode error; reading resumes at the next frame header.
LibResult<std::unique_ptr<FormatReader>> open_native_flac(Bytes bytes);
// The same reader over the FLAC stream that starts `at` bytes into `file`, whose first bytes from there are
// `head` (the metadata must lie within them): the frames are read from the file a stretch at a time, and
// every packet is the one the reader over the whole stream in memory gives.
LibResult<std::unique_ptr<FormatReader>> open_native_flac_file(const platform::ReadFile& file,
                                                               std::uint64_t at, Bytes head);

// The bytes after any ID3v2 tags at the start.
Bytes after_id3_tags(Bytes b);

}  // namespace halvorin::audio_io::decoder
