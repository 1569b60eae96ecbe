// The send commands of the mixer table: sends always target an internal bus here, made on demand.

#include "cmd/mix/handlers.hpp"

#include <halvorin/model/session.hpp>

#include <algorithm>
#include <cmath>

namespace halvorin::engine::cmd::mix {

using json::Value;
using model::automation::AutoParam;
using model::mixer::SendSlot;

namespace {

// Creates, removes and edits the sends of a track, and copies volume automation to a send level
// lane. Sends live in a list of optional slots that can be shorter than the slot count: creating a
// send grows the list, while removing and editing treat a missing entry as an empty slot. Those
// three commands act on the first resolved track; the automation copy runs over all of them.
constexpr float kMinDb = -144.0f;
constexpr float kMaxDb = 12.0f;

}  // namespace

CmdResult send(Engine& engine, const Value& params) {
  constexpr std::string_view id = "mix.send";
  auto bus_name = str_param(params, "bus");
  if (!bus_name) return std::unexpected(bad(id, "`bus` required"));
  auto tracks = tracks_required(engine, id, params);
  if (!tracks) return std::unexpected(tracks.error());
  // Empty both for an omitted slot and for one that cannot be read, and either case leads to the
  // search for a free slot below.
  auto slot = slot_of(params, "slot");
  auto& s = engine.session_mut();
  const auto bus =
      s.add_bus(*bus_name, model::mixer::ChannelFormat(model::mixer::ChannelFormat::Kind::Stereo));
  auto* track = s.track_mut(tracks->front());
  auto& sends = track->mixer.sends;
  // The list only ever grows here, so existing sends keep their slot numbers.
  if (sends.size() < model::mixer::kSendSlots) sends.resize(model::mixer::kSendSlots);
  if (!slot) {
    // The lowest free slot wins: with 0 and 2 taken, the new send goes to 1.
    for (std::size_t i = 0; i < model::mixer::kSendSlots; ++i)
      if (!sends[i]) {
        slot = i;
        break;
      }
    if (!slot) return std::unexpected(bad(id, "all send slots are in use"));
  }
  SendSlot fresh;
  fresh.level_db = kMinDb;  // a new send is silent until a level is given
  // An occupied slot keeps its level, pan and mute unless the request changes them, so naming it
  // again mainly redirects the send to another bus.
  SendSlot out = sends[*slot].value_or(fresh);
  if (auto level = finite_param(params, "level_db")) out.level_db = static_cast<float>(*level);
  out.level_db = std::clamp(out.level_db, kMinDb, kMaxDb);
  if (auto pre = bool_param(params, "pre_fader")) out.pre_fader = *pre;
  out.target = model::mixer::Route::bus(bus);
  sends[*slot] = std::move(out);
  return Value{{"slot", *slot}, {"bus", bus.value}};
}

CmdResult send_remove(Engine& engine, const Value& params) {
  auto target = track_slot(engine, params, "mix.send_remove");
  if (!target) return std::unexpected(target.error());
  auto& sends = engine.session_mut().track_mut(target->first)->mixer.sends;
  // Removing an empty or missing send succeeds without a change. The slot is emptied rather than
  // erased, so later sends do not shift.
  if (target->second < sends.size()) sends[target->second].reset();
  return Value::object();
}

CmdResult send_level(Engine& engine, const Value& params) {
  constexpr std::string_view id = "mix.send_level";
  auto target = track_slot(engine, params, id);
  if (!target) return std::unexpected(target.error());
  // Occupancy is checked on the read-only session first; the unchecked dereference below depends
  // on it.
  const auto& current = engine.session().track(target->first)->mixer.sends;
  if (target->second >= current.size() || !current[target->second])
    return std::unexpected(bad(id, "empty send slot"));
  auto& slot = *engine.session_mut().track_mut(target->first)->mixer.sends[target->second];
  // An omitted key leaves its field alone. Values past the limits are pulled in: a `db` of 20
  // becomes 12 and a `pan` of -3 becomes -1.
  if (auto db = f32_param(params, "db")) slot.level_db = std::clamp(*db, kMinDb, kMaxDb);
  if (auto pan = f32_param(params, "pan")) slot.pan = std::clamp(*pan, -1.0f, 1.0f);
  if (auto mute = bool_param(params, "mute")) slot.mute = *mute;
  if (auto pre = bool_param(params, "pre_fader")) slot.pre_fader = *pre;
  return Value{{"send", json::to_value(slot)}};
}

CmdResult copy_to_send(Engine& engine, const Value& params) {
  auto tracks = tracks_required(engine, "automation.copy_to_send", params);
  if (!tracks) return std::unexpected(tracks.error());
  // A missing or unreadable `send` means slot 0. `slot_of` yields at most 9, so the narrowing cast
  // loses nothing.
  const auto slot = static_cast<std::uint8_t>(slot_of(params, "send").value_or(0));
  auto& s = engine.session_mut();
  for (auto t : *tracks) {
    auto* track = s.track_mut(t);
    if (!track) continue;
    std::vector<model::automation::AutomationPoint> points;
    // The points are copied out before `lane_mut` is called, so the loop below does not depend on
    // the `volume` pointer staying valid.
    if (const auto* volume = track->lane(AutoParam::volume())) points = volume->points;
    const float fader = track->mixer.volume_db;
    auto& lane = track->lane_mut(AutoParam::send_level(slot));
    // Without volume automation the static fader level becomes a single point at position 0, so
    // the send still follows what the track does.
    if (points.empty())
      lane.set_point(0, fader);
    else
      for (const auto& p : points) lane.set_point(p.at, p.value);
  }
  return Value::object();
}

}  // namespace halvorin::engine::cmd::mix
