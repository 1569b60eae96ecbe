#pragma once
// AIFF and AIFF-C, read and written whole in memory. Uncompressed integer ("NONE", "twos", "sowt") and
// float ("fl32", "fl64") data are read here; other compression types are declined and go to the decoding
// library. Integers are written as AIFF, 32-bit floats as AIFF-C.

#include <halvorin/audio_io/audio_buffer.hpp>
#include <halvorin/audio_io/detect.hpp>

#include <cstdint>
#include <vector>

namespace halvorin::audio_io::aiff {

bool is_aiff(Bytes bytes) noexcept;

Result<Parsed> parse(Bytes bytes);
Result<AudioBuffer> decode(Bytes bytes, const PcmLayout& layout);

Result<std::vector<std::uint8_t>> encode(const AudioBuffer& buffer, BitDepth depth, bool dither);
// The bytes `encode` writes before the samples of a file of this shape, for a writer that makes the
// samples itself; fails as `encode` fails for the shape. The sample words follow big-endian, interleaved,
// and a data part of odd length takes one byte of padding after it.
Result<std::vector<std::uint8_t>> header(std::uint64_t channels, std::uint32_t sample_rate,
                                         std::uint64_t frames, BitDepth depth);

}  // namespace halvorin::audio_io::aiff
