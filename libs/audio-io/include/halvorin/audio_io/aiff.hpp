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

}  // namespace halvorin::audio_io::aiff
