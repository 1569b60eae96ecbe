#pragma once
// Pan settings to per-channel gains: stereo pan laws, pairwise constant-power panning on a speaker layout,
// the surround puck with divergence, height and centre percentage, bare directions, and first-order
// ambisonics. Angles in degrees: 0 ahead, positive to the right; elevation positive upwards.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

namespace halvorin::dsp::pan {

inline constexpr std::size_t MAX_SPEAKERS = 16;

struct SpeakerPos {
  float azimuth = 0.0f;
  float elevation = 0.0f;  // above 1: height layer
  bool lfe = false;        // never receives panned signal
};

struct SurroundPosition {
  float x = 0.0f;  // -1 left .. 1 right
  float y = 0.0f;  // -1 back .. 1 front
  float z = 0.0f;  // 0 ear level .. 1 top
  float divergence = 0.0f;
  float center = 1.0f;  // share of the centre speaker's power kept in the centre
};

enum class PanLaw : std::uint8_t { Minus3Db, Minus4_5Db, Minus6Db, Balance };

using Accumulator = std::array<float, MAX_SPEAKERS>;

// (left, right) for pan -1..1.
std::pair<float, float> gains(float pan, PanLaw law) noexcept;
// Adds `power` from one direction to the two nearest speakers of a layer; false when the layer is empty.
bool pair_power(std::span<const SpeakerPos> speakers, bool upper, float azimuth, float power,
                Accumulator& acc) noexcept;
// The puck's direction warped onto the layout, -180..180.
float puck_azimuth(std::span<const SpeakerPos> speakers, float x, float y) noexcept;
// Zeroes `out` and writes the amplitudes of its first min(len, 16) entries.
void surround_gains(std::span<const SpeakerPos> speakers, const SurroundPosition& pos,
                    std::span<float> out) noexcept;
// Writes the first min(len, 16) entries; later ones are left alone.
void direction_gains(std::span<const SpeakerPos> speakers, float azimuth, float elevation,
                     std::span<float> out) noexcept;
// W, Y, Z, X as far as `out` reaches; later entries 0.
void ambisonic_encode(float azimuth, float elevation, float spread, std::span<float> out) noexcept;
std::array<float, 4> ambisonic_decode(float azimuth, float elevation, std::size_t speakers) noexcept;

// Wraps to (-180, 180]; a non-finite angle counts as 0.
float wrap(float degrees) noexcept;

}  // namespace halvorin::dsp::pan
