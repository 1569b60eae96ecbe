#pragma once
// The spectral flux of one transformed frame: how far the log magnitudes of its bins rose since the frame
// before. The onset detector takes it for every bin of every frame, most of its work, so it runs on the
// widest vectors the processor has; every width gives the same flux to the bit.

#include <cstddef>

namespace halvorin::dsp::offline::detail {

// How many bins are computed at once: one, four (SSE2), eight (AVX2) or sixteen (AVX-512).
enum class FluxLanes { scalar, sse2, avx2, avx512 };

// The widest this processor runs.
FluxLanes best_flux_lanes() noexcept;

// The natural logarithm of `x` (at least 1), within a unit in the last place. Infinite and NaN values come
// back as they are.
float log_at_least_one(float x) noexcept;

// Over the `count` bins of `spec` (each a real and an imaginary part), the sum of how far the log of
// 1 + 100 |bin| rose from the value of the bin in `previous`, a fall or a NaN counting as 0; `previous`
// is given the new values.
float spectral_flux(const float* spec, float* previous, std::size_t count, FluxLanes lanes) noexcept;

}  // namespace halvorin::dsp::offline::detail
