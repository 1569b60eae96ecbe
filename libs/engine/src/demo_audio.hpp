#pragma once
// The generated audio of the demo song: drums, bass and pad laid out on an integer grid of 104 BPM.

#include <cstdint>
#include <vector>

namespace halvorin::engine::demo::detail {

inline constexpr std::int64_t kBeat = 27'692;  // 48000 * 60 / 104, rounded down
inline constexpr std::int64_t kBar = 4 * kBeat;
inline constexpr std::int64_t kEighth = kBeat / 2;
inline constexpr std::int64_t kBars = 24;
inline constexpr std::int64_t kAudioLength = kBars * kBar + 96'000;

// One chord per bar, bar index mod 4: A minor, F major, C major, G major.
inline constexpr int kChords[4][4] = {{57, 60, 64, 69}, {53, 57, 60, 65}, {48, 52, 55, 60}, {55, 59, 62, 67}};

// The channels of each source: one each, two for the pad.
struct DemoAudio {
  std::vector<std::vector<float>> kick;
  std::vector<std::vector<float>> snare;
  std::vector<std::vector<float>> hats;
  std::vector<std::vector<float>> bass;
  std::vector<std::vector<float>> pad;
};

DemoAudio generate_audio();

}  // namespace halvorin::engine::demo::detail
