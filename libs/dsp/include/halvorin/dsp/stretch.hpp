#pragma once
// Offline time stretch (waveform-similarity overlap-add steered by a mono guide) and pitch shift (stretch,
// then resample back to the input length). Both read their input and return new buffers; neither fails.

#include <halvorin/dsp/offline.hpp>

namespace halvorin::dsp::offline {

// Every channel at round(L * factor) frames, L the longest input channel; factor NaN/infinite counts as 1,
// else it is limited to 0.1 .. 10. The rate only sizes the analysis frames and the search.
Channels time_stretch(const Channels& channels, double factor, float sample_rate);

// Every channel at its own input length, shifted by `semitones` (NaN: 0; limited to -48 .. 48).
Channels pitch_shift(const Channels& channels, float semitones, float sample_rate);

}  // namespace halvorin::dsp::offline
