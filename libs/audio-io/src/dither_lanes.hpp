#pragma once
// Dithered runs cut into parts whose generators start apart and run side by side in vector lanes.

#include <halvorin/audio_io/pcm.hpp>

#include <cstddef>
#include <cstdint>
#include <span>

#include "vector_level.hpp"

namespace halvorin::audio_io::detail {

// What `Quantizer::quantize_run` does, with vectors of at most `level` (which the processor must have).
// `part[i]` jumps 2^i times the distance between the parts: given all log2(RUN_PARTS) of them, the parts'
// starts are found a round of jumps at a time rather than one after another.
void quantize_run_at(Level level, pcm::Quantizer& q, const float* x, std::size_t n, std::int32_t* out,
                     std::span<const pcm::DrawJump> part) noexcept;

}  // namespace halvorin::audio_io::detail
