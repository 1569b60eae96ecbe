#pragma once
// Offline time stretch (waveform-similarity overlap-add steered by a mono guide) and pitch shift (stretch,
// then resample back to the input length). The whole-buffer forms read their input and return new buffers;
// neither fails. The streaming forms read a window at a time and hand the result on as it becomes final.

#include <halvorin/dsp/offline.hpp>

namespace halvorin::dsp::offline {

// Every channel at round(L * factor) frames, L the longest input channel; factor NaN/infinite counts as 1,
// else it is limited to 0.1 .. 10. The rate only sizes the analysis frames and the search.
Channels time_stretch(const Channels& channels, double factor, float sample_rate);

// Every channel at its own input length, shifted by `semitones` (NaN: 0; limited to -48 .. 48).
Channels pitch_shift(const Channels& channels, float semitones, float sample_rate);

// `time_stretch` of `channels` channels of `frames` frames read through `read`, handed to `sink`: the
// same frames, bit for bit, holding buffers bounded whatever the length. False when `sink` stopped it.
// The reader is asked only for frames inside [0, frames), each at most once, in order.
bool time_stretch(std::size_t channels, std::uint64_t frames, const FrameReader& read, double factor,
                  float sample_rate, const FrameSink& sink);
// `pitch_shift` the same way: `frames` frames of every channel handed to `sink`.
bool pitch_shift(std::size_t channels, std::uint64_t frames, const FrameReader& read, float semitones,
                 float sample_rate, const FrameSink& sink);

}  // namespace halvorin::dsp::offline
