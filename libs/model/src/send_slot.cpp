/*
 * Reads and writes one send of a channel as JSON. Target, level, pan, mute and pre-fader are
 * required, while `follow_main_pan` and `surround` may be missing. Numbers are taken as given, and
 * the range limits for level and pan are applied by Mixer::sanitize.
 */
#include <halvorin/model/send_slot.hpp>

namespace halvorin::json {

void Codec<model::mixer::SendSlot>::write(Out& o, const model::mixer::SendSlot& s) {
  o.begin_object();
  o.field("target", s.target);
  o.field("level_db", s.level_db);
  o.field("pan", s.pan);
  o.field("mute", s.mute);
  o.field("pre_fader", s.pre_fader);
  o.field("follow_main_pan", s.follow_main_pan);
  o.field("surround", s.surround);
  o.end_object();
}

Status Codec<model::mixer::SendSlot>::read(const Node& n, model::mixer::SendSlot& out) {
  model::mixer::SendSlot s;  // follows the main pan and has no position of its own unless given
  auto st = Record(n, "SendSlot")
                .req("target", s.target)
                .req("level_db", s.level_db)
                .req("pan", s.pan)
                .req("mute", s.mute)
                .req("pre_fader", s.pre_fader)
                .opt("follow_main_pan", s.follow_main_pan)
                .opt("surround", s.surround)
                .finish();
  if (st) out = std::move(s);
  return st;
}

}  // namespace halvorin::json
