#pragma once
// The channel strip of one track: fader, pan, switches, routing, ten insert and ten send slots, automation
// mode, trim, VCA assignment and surround position.

#include <halvorin/model/auto_param.hpp>
#include <halvorin/model/channel_format.hpp>
#include <halvorin/model/ids.hpp>
#include <halvorin/model/insert.hpp>
#include <halvorin/model/route.hpp>
#include <halvorin/model/send_slot.hpp>
#include <halvorin/model/surround_pan.hpp>

#include <halvorin/json/codec.hpp>

#include <cstddef>
#include <optional>
#include <vector>

namespace halvorin::model::mixer {

inline constexpr std::size_t kInsertSlots = 10;
inline constexpr std::size_t kSendSlots = 10;

// A plain value; copies are deep. After `make` and `sanitize` both slot lists hold exactly ten entries
// and every number is finite and in range; between reading and `sanitize` anything goes. A default
// strip is the strip of a stereo track.
struct Mixer {
  float volume_db = 0.0f;               // -144 .. 12
  std::vector<float> pan{-1.0f, 1.0f};  // one per channel of a mono or stereo strip, else empty
  bool mute = false;
  bool solo = false;
  bool solo_safe = false;
  bool record_arm = false;
  bool input_monitor = false;
  bool phase_invert = false;
  Route input = Route::none();
  Route output = Route::main();
  std::vector<std::optional<Insert>> inserts = std::vector<std::optional<Insert>>(kInsertSlots);
  std::vector<std::optional<SendSlot>> sends = std::vector<std::optional<SendSlot>>(kSendSlots);
  automation::AutomationMode automation_mode = automation::AutomationMode::Read;
  float trim_db = 0.0f;  // -144 .. 24
  std::optional<TrackId> vca;
  std::optional<SurroundPan> surround;

  // The default strip of a track of this format; only `pan` depends on it ([0] for Mono, [-1, 1] for
  // Stereo, empty otherwise).
  static Mixer make(ChannelFormat format);
  // Repair after reading: non-finite numbers take their replacement, then everything is clamped; the
  // slot lists are cut or padded to ten. Switches, routes, mode, vca and insert contents pass unchanged.
  void sanitize();

  bool operator==(const Mixer&) const = default;
};

}  // namespace halvorin::model::mixer

namespace halvorin::json {

// All sixteen keys are written; absent vca and surround as null, empty slots as null entries.
template <>
struct Codec<model::mixer::Mixer> {
  static void write(Out& o, const model::mixer::Mixer& m);
  static Status read(const Node& n, model::mixer::Mixer& out);
};

}  // namespace halvorin::json
