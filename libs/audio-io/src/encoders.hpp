#pragma once
// The writers over a sample source, behind the public functions that take a planar buffer.

#include <halvorin/audio_io/audio_buffer.hpp>

#include <cstdint>
#include <optional>
#include <vector>

#include "sample_source.hpp"

namespace halvorin::audio_io::wav {
// What a WAV writer settles before any sample: the shape checked, the header up to the `data` chunk's
// size field, and the size of the sample data (without its pad byte), checked against overflow.
struct Layout {
  std::vector<std::uint8_t> header;
  std::uint64_t data_size = 0;
};
Result<Layout> layout(std::uint64_t channels, std::uint32_t sample_rate, std::uint64_t frames, BitDepth depth,
                      const std::optional<BwfInfo>& bwf, bool force_rf64, std::optional<std::uint32_t> mask);
// The failure of a WAV writer that cannot have the memory for its output.
AudioError cannot_allocate(std::uint64_t data_size);

Result<std::vector<std::uint8_t>> encode_from(const detail::SampleSource& source, BitDepth depth, bool dither,
                                              const std::optional<BwfInfo>& bwf, bool force_rf64,
                                              std::optional<std::uint32_t> mask);
}  // namespace halvorin::audio_io::wav
namespace halvorin::audio_io::aiff {
Result<std::vector<std::uint8_t>> encode_from(const detail::SampleSource& source, BitDepth depth,
                                              bool dither);
}
namespace halvorin::audio_io::flac {
Result<std::vector<std::uint8_t>> encode_from(const detail::SampleSource& source, BitDepth depth,
                                              bool dither);
}
