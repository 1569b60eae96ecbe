#pragma once
// One filled send of a strip: the strip's signal sent at its own level and pan to a route.

#include <halvorin/model/route.hpp>
#include <halvorin/model/surround_pan.hpp>

#include <halvorin/json/codec.hpp>

#include <optional>

namespace halvorin::model::mixer {

struct SendSlot {
  Route target;           // the send commands store a Bus route
  float level_db = 0.0f;  // -144 (silence) .. 12 after `Mixer::sanitize`
  float pan = 0.0f;       // -1 .. 1
  bool mute = false;
  bool pre_fader = false;
  bool follow_main_pan = true;  // without a position of its own, follow the strip's surround position
  std::optional<SurroundPan> surround;

  // Float equality: a NaN level or pan makes two sends unequal.
  bool operator==(const SendSlot&) const = default;
};

}  // namespace halvorin::model::mixer

namespace halvorin::json {

// All seven keys are written; an absent surround position as null.
template <>
struct Codec<model::mixer::SendSlot> {
  static void write(Out& o, const model::mixer::SendSlot& s);
  static Status read(const Node& n, model::mixer::SendSlot& out);
};

}  // namespace halvorin::json
