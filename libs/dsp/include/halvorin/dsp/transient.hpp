#pragma once
// Onset detection by spectral flux with an adaptive threshold.

#include <cstdint>
#include <vector>

#include <halvorin/dsp/offline.hpp>

namespace halvorin::dsp::offline {

// Onset positions in frames from the input's start, strictly increasing. Sensitivity 0..1 (NaN: 0.5);
// higher finds more onsets.
std::vector<std::uint64_t> detect_transients(const Channels& channels, float sample_rate, float sensitivity);
// The same, the channels' storage reused for their mono mix rather than another buffer as long as them.
std::vector<std::uint64_t> detect_transients(Channels&& channels, float sample_rate, float sensitivity);

// The mix the detector listens to: the channels' mean over their first `frames` frames into `mono` (a
// missing or non-finite sample counts as 0). For a long input mixed a stretch at a time.
void transient_mix(const Channels& channels, std::size_t frames, float* mono) noexcept;
// Onsets of an input already mixed by `transient_mix`: what `detect_transients` finds in the input.
std::vector<std::uint64_t> detect_transients_in_mix(const std::vector<float>& mono, float sample_rate,
                                                    float sensitivity);

}  // namespace halvorin::dsp::offline
