#pragma once
// Monophonic pitch detection: a mono signal becomes notes, each frame's fundamental estimated with YIN.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace halvorin::dsp::pitch_detect {

struct DetectedNote {
  std::uint64_t start = 0;  // first sample of the note
  std::uint64_t end = 0;    // sample after the note
  std::uint8_t note = 0;    // MIDI, 69 = A 440 Hz
  std::uint8_t velocity = 0;
  bool operator==(const DetectedNote&) const = default;
};

// Notes in increasing start order, non-overlapping; runs of fewer than three frames are dropped.
std::vector<DetectedNote> audio_to_notes(std::span<const float> samples, float sample_rate);

// The fundamental of one frame in Hz, searched between `lowest` and `highest`; none when no lag's
// normalised difference falls below `threshold`.
std::optional<float> yin(std::span<const float> frame, float sample_rate, float lowest, float highest,
                         float threshold);

}  // namespace halvorin::dsp::pitch_detect
