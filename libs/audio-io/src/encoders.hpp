#pragma once
// The writers over a sample source, behind the public functions that take a planar buffer.

#include <halvorin/audio_io/audio_buffer.hpp>

#include <cstdint>
#include <optional>
#include <vector>

#include "sample_source.hpp"

namespace halvorin::audio_io::wav {
Result<std::vector<std::uint8_t>> encode_from(const detail::SampleSource& source, BitDepth depth, bool dither,
                                              const std::optional<BwfInfo>& bwf, bool force_rf64,
                                              std::optional<std::uint32_t> mask);
}
namespace halvorin::audio_io::aiff {
Result<std::vector<std::uint8_t>> encode_from(const detail::SampleSource& source, BitDepth depth,
                                              bool dither);
}
namespace halvorin::audio_io::flac {
Result<std::vector<std::uint8_t>> encode_from(const detail::SampleSource& source, BitDepth depth,
                                              bool dither);
}
