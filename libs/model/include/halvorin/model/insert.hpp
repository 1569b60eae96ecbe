#pragma once
// One plug-in placed in a track: an insert slot of the strip, or the track's instrument.

#include <halvorin/model/base64.hpp>
#include <halvorin/model/ids.hpp>

#include <halvorin/json/codec.hpp>

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace halvorin::model::mixer {

struct Insert {
  std::string plugin;                   // built-in id ("sampler") or an external host's id
  std::map<std::string, float> params;  // parameter id -> value; every value finite after reading
  bool bypass = false;
  bool active = true;
  std::string preset;                // empty when read without one; `make` names the factory preset
  std::optional<std::string> state;  // the plug-in's saved state as base64, never checked on reading
  std::optional<SourceId> sample;    // the audio the built-in sampler plays

  // A freshly placed plug-in: no parameters set, active, "<factory default>" preset, no state, no sample.
  static Insert make(std::string_view plugin);

  // The decoded state: none when no state is stored or when the text is not valid base64 (test `state`
  // to tell the two apart).
  std::optional<b64::Bytes> state_bytes() const;
  // Replaces the state; an empty byte string removes it.
  void set_state_bytes(std::span<const std::uint8_t> bytes);

  bool operator==(const Insert&) const = default;
};

}  // namespace halvorin::model::mixer

namespace halvorin::json {

// The reader of an insert's "params": an object whose values are numbers or null. Null entries and
// numbers that do not fit a finite 32-bit float are dropped silently; any other value type fails.
Status finite_params(const Node& n, std::map<std::string, float>& out);

// "state" and "sample" are left out when absent (never written as null).
template <>
struct Codec<model::mixer::Insert> {
  static void write(Out& o, const model::mixer::Insert& ins);
  static Status read(const Node& n, model::mixer::Insert& out);
};

}  // namespace halvorin::json
