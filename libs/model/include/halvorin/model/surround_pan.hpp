#pragma once
// The position of a surround panner, for a strip or for one of its sends.

#include <halvorin/json/codec.hpp>

namespace halvorin::model::mixer {

// Six 32-bit floats. The default is the front-centre position, which also fills every key missing from
// JSON. Ranges hold only after `sanitize`: values read from JSON are kept as they come until then.
struct SurroundPan {
  float x = 0.0f;           // -1 left .. 1 right
  float y = 1.0f;           // -1 back .. 1 front
  float z = 0.0f;           // 0 ear level .. 1 height layer
  float divergence = 0.0f;  // 0 .. 1
  float center = 100.0f;    // 0 .. 100, percent of the front-centre share the centre speaker keeps
  float lfe_db = -144.0f;   // -144 (none) .. 12

  // Front centre with x taken from a stereo pan (clamped; non-finite gives 0).
  static SurroundPan from_stereo(float pan) noexcept;
  // A non-finite field takes its replacement (x 0, y 1, z 0, divergence 0, center 100, lfe_db -144)
  // before it is clamped, so an infinity never lands on a bound.
  void sanitize() noexcept;

  // Float equality: a NaN field makes two positions unequal, -0 equals 0.
  bool operator==(const SurroundPan&) const = default;
};

}  // namespace halvorin::model::mixer

namespace halvorin::json {

template <>
struct Codec<model::mixer::SurroundPan> {
  static void write(Out& o, const model::mixer::SurroundPan& p);
  static Status read(const Node& n, model::mixer::SurroundPan& out);
};

}  // namespace halvorin::json
