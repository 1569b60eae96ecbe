/*
 * Builds a channel's mixer settings for a format, brings loaded numbers back into range, and reads
 * and writes the settings as JSON. The reader takes numbers and slot counts as they come; sanitize
 * is the separate step that enforces the limits.
 */
#include "repair.hpp"

#include <halvorin/model/mixer.hpp>

namespace halvorin::model::mixer {

// Mono gets one centred pan, stereo one pan per side at full left and full right, and any other
// format an empty pan list.
Mixer Mixer::make(ChannelFormat format) {
  Mixer m;
  if (format == ChannelFormat::Kind::Mono)
    m.pan = {0.0f};
  else if (format == ChannelFormat::Kind::Stereo)
    m.pan = {-1.0f, 1.0f};
  else
    m.pan.clear();
  return m;
}

// Clamps finite values to their bounds and swaps the others for a replacement: a volume of 30
// becomes 12, while an infinite one becomes 0. Running it again changes none of these numbers.
void Mixer::sanitize() {
  using detail::repair;
  volume_db = repair(volume_db, 0.0f, -144.0f, 12.0f);
  for (float& p : pan) p = repair(p, 0.0f, -1.0f, 1.0f);
  // Fixes the slot counts: a short list is filled up with default slots, and a longer one loses
  // those past the end.
  inserts.resize(kInsertSlots);
  sends.resize(kSendSlots);
  for (auto& slot : sends) {
    if (!slot) continue;
    // A level that is not finite falls to the floor of -144 and not to 0, so a damaged send does
    // not come up at full level. This is why prepare_for_writing calls sanitize before DocumentOut
    // can turn such a number into 0.
    slot->level_db = repair(slot->level_db, -144.0f, -144.0f, 12.0f);
    slot->pan = repair(slot->pan, 0.0f, -1.0f, 1.0f);
    if (slot->surround) slot->surround->sanitize();
  }
  if (surround) surround->sanitize();
  trim_db = repair(trim_db, 0.0f, -144.0f, 24.0f);
}

}  // namespace halvorin::model::mixer

namespace halvorin::json {

void Codec<model::mixer::Mixer>::write(Out& o, const model::mixer::Mixer& m) {
  o.begin_object();
  o.field("volume_db", m.volume_db);
  o.field("pan", m.pan);
  o.field("mute", m.mute);
  o.field("solo", m.solo);
  o.field("solo_safe", m.solo_safe);
  o.field("record_arm", m.record_arm);
  o.field("input_monitor", m.input_monitor);
  o.field("phase_invert", m.phase_invert);
  o.field("input", m.input);
  o.field("output", m.output);
  o.field("inserts", m.inserts);
  o.field("sends", m.sends);
  o.field("automation_mode", m.automation_mode);
  o.field("trim_db", m.trim_db);
  o.field("vca", m.vca);
  o.field("surround", m.surround);
  o.end_object();
}

Status Codec<model::mixer::Mixer>::read(const Node& n, model::mixer::Mixer& out) {
  model::mixer::Mixer m;  // the defaulted keys: switches off, trim 0 dB, no VCA, no surround position
  auto st = Record(n, "Mixer")
                .req("volume_db", m.volume_db)
                .req("pan", m.pan)
                .req("mute", m.mute)
                .req("solo", m.solo)
                .opt("solo_safe", m.solo_safe)
                .opt("record_arm", m.record_arm)
                .opt("input_monitor", m.input_monitor)
                .opt("phase_invert", m.phase_invert)
                .req("input", m.input)
                .req("output", m.output)
                .req("inserts", m.inserts)
                .req("sends", m.sends)
                .req("automation_mode", m.automation_mode)
                .opt("trim_db", m.trim_db)
                .opt("vca", m.vca)
                .opt("surround", m.surround)
                .finish();
  if (st) out = std::move(m);
  return st;
}

}  // namespace halvorin::json
