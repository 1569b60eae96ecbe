// The strip commands of the mixer table (fader, pan, switches, solo, trim, busses) and the helpers the
// whole table shares.

#include "cmd/mix/handlers.hpp"

#include <halvorin/base/text.hpp>
#include <halvorin/model/session.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace halvorin::engine::cmd::mix {

using json::Value;
using model::TrackId;
using model::automation::AutoParam;
using model::mixer::Mixer;
using model::session::Session;
using model::track::TrackKind;

namespace {

// Sets channel strip values on the listed tracks and, for mute, record arm, solo and volume, on
// the tracks grouped with them. The commands that take a track list resolve it before asking for
// the mutable session. The on/off commands share one routine that receives the switch as a pointer
// to a `Mixer` member. The externally visible helpers parse slots, find tracks, expand groups and
// read or clamp values, and the send commands use the slot and track lookups too.
constexpr float kMinDb = -144.0f;
constexpr float kMaxVolumeDb = 12.0f;
constexpr float kMaxTrimDb = 24.0f;

// A decimal text with an optional leading "+", no other sign, fitting 64 bits.
std::optional<std::uint64_t> decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With 1844674407370955161 read so far, a next digit of
    // 5 gives exactly the 64-bit maximum and passes, while 6 is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

// Accepts an index, a letter or a decimal text: 1, "B" and "+01" all give slot 1. An empty result
// covers both a missing key and an unusable value, so a caller that must tell them apart has to
// look at the key itself.
std::optional<std::size_t> slot_of(const Value& params, std::string_view key) {
  const auto* it = raw_param(params, key);
  if (!it) return std::nullopt;
  // A number of 10 or more ends here as no slot.
  if (auto v = index_value(*it)) return *v < 10 ? std::optional<std::size_t>(*v) : std::nullopt;
  if (!it->is_string()) return std::nullopt;
  const auto text = base::to_ascii_lower(base::trim(it->get_ref<const std::string&>()));
  if (text.size() == 1 && text[0] >= 'a' && text[0] <= 'z') {
    const auto v = static_cast<std::size_t>(text[0] - 'a');
    // Letters after "j" are refused here: "k" gives 10.
    return v < 10 ? std::optional<std::size_t>(v) : std::nullopt;
  }
  auto v = decimal(text);
  if (!v || *v >= 10) return std::nullopt;
  return static_cast<std::size_t>(*v);
}

Read<TrackId> first_track(const Engine& engine, std::string_view id, const Value& params) {
  auto tracks = tracks_required(engine, id, params);
  if (!tracks) return std::unexpected(tracks.error());
  // `front()` needs a successful `tracks_required` to hold at least one track.
  return tracks->front();
}

Read<std::pair<TrackId, std::size_t>> track_slot(const Engine& engine, const Value& params,
                                                 std::string_view id) {
  auto track = first_track(engine, id, params);
  if (!track) return std::unexpected(track.error());
  auto slot = slot_of(params, "slot");
  // Unlike bare `slot_of`, this makes a missing or unusable slot an error, so callers can rely on
  // an index of 0..9. They still have to check it against the size of their own list.
  if (!slot) return std::unexpected(bad(id, "`slot` must be 0..9 or a..j"));
  return std::pair{*track, *slot};
}

// Reads the static mixer value behind an automation parameter, with switches as 1 or 0. Whatever
// is not there reads as a neutral value: a missing send level is -144 dB, a missing pan is
// centred, and an empty insert slot is 0.
float current_value(const Mixer& mixer, const AutoParam& param) {
  const auto send = [&](std::size_t s) -> const model::mixer::SendSlot* {
    return s < mixer.sends.size() && mixer.sends[s] ? &*mixer.sends[s] : nullptr;
  };
  switch (param.kind()) {
    case AutoParam::Kind::Volume:
      return mixer.volume_db;
    case AutoParam::Kind::Pan:
      return param.index() < mixer.pan.size() ? mixer.pan[param.index()] : 0.0f;
    case AutoParam::Kind::Mute:
      return mixer.mute ? 1.0f : 0.0f;
    case AutoParam::Kind::SendLevel: {
      const auto* s = send(param.slot());
      return s ? s->level_db : kMinDb;
    }
    case AutoParam::Kind::SendPan: {
      const auto* s = send(param.slot());
      return s ? s->pan : 0.0f;
    }
    case AutoParam::Kind::SendMute: {
      const auto* s = send(param.slot());
      return s && s->mute ? 1.0f : 0.0f;
    }
    case AutoParam::Kind::Plugin: {
      if (param.slot() >= mixer.inserts.size() || !mixer.inserts[param.slot()]) return 0.0f;
      const auto& values = mixer.inserts[param.slot()]->params;
      auto it = values.find(param.param());
      // A parameter with no stored value also reads 0, just like an empty slot.
      return it == values.end() ? 0.0f : it->second;
    }
  }
  return 0.0f;
}

// The track itself always comes first, followed by the members of each active mix group that
// contains it and carries the attribute `word`. Groups of those other members are not followed.
// With track 1 in the groups {1, 2} and {1, 2, 3} the result is 1, 2, 3.
std::vector<TrackId> linked_tracks(const Session& session, TrackId track, std::string_view word) {
  std::vector<TrackId> out{track};
  for (const auto& g : session.groups) {
    if (!g.active || !g.mix) continue;
    if (std::find(g.members.begin(), g.members.end(), track.value) == g.members.end()) continue;
    if (std::find(g.attributes.begin(), g.attributes.end(), word) == g.attributes.end()) continue;
    for (auto m : g.members)
      if (std::find(out.begin(), out.end(), TrackId{m}) == out.end()) out.push_back(TrackId{m});
  }
  return out;
}

float clamp_to(const dsp::ParamInfo& info, float value) {
  // `std::clamp` requires the low bound not to exceed the high one, so a parameter described with
  // its ends reversed is put in order first.
  const float lo = std::min(info.min, info.max);
  const float hi = std::max(info.min, info.max);
  return std::clamp(value, lo, hi);
}

namespace {

using Switch = bool Mixer::*;

// The explicit "value", else off when every listed track has the switch on, else on.
bool toggled_value(const Session& s, const std::vector<TrackId>& tracks, const Value& params, Switch sw) {
  if (auto value = bool_param(params, "value")) return *value;
  // With one track on and one off the answer is "on", and a second call then turns both off. A
  // track that is not found counts as off.
  const bool all_on = std::all_of(tracks.begin(), tracks.end(), [&](TrackId t) {
    const auto* track = s.track(t);
    return track && track->mixer.*sw;
  });
  return !all_on;
}

bool can_arm(TrackKind kind) {
  return kind == TrackKind::Audio || kind == TrackKind::Midi || kind == TrackKind::Instrument ||
         kind == TrackKind::Video;
}

// `link` is the group attribute that spreads the switch, empty for switches of the listed track only.
CmdResult toggle(Engine& engine, const Value& params, std::string_view id, Switch sw, std::string_view link,
                 bool arm_rule = false) {
  auto tracks = tracks_required(engine, id, params);
  if (!tracks) return std::unexpected(tracks.error());
  auto& s = engine.session_mut();
  // Decided once from the listed tracks, before anything is written. Deciding inside the loop
  // would let tracks already switched, directly or through a group, influence the later ones.
  const bool value = toggled_value(s, *tracks, params, sw);
  for (auto t : *tracks) {
    const auto affected = link.empty() ? std::vector<TrackId>{t} : linked_tracks(s, t, link);
    for (auto a : affected) {
      auto* track = s.track_mut(a);
      // Tracks of a kind that cannot be armed are skipped without an error, whether they were
      // listed or came in through a group.
      if (!track || (arm_rule && !can_arm(track->kind))) continue;
      track->mixer.*sw = value;
    }
  }
  return Value{{"value", value}};
}

CmdResult clear_all(Engine& engine, Switch sw) {
  auto& s = engine.session_mut();
  // `mut()` is called just for the tracks whose switch is on; the others are only read.
  for (auto& t : s.tracks)
    if (t->mixer.*sw) t.mut().mixer.*sw = false;
  return Value::object();
}

}  // namespace

CmdResult mute(Engine& engine, const Value& params) {
  return toggle(engine, params, "mix.mute", &Mixer::mute, "mute");
}

CmdResult record_arm(Engine& engine, const Value& params) {
  return toggle(engine, params, "mix.record_arm", &Mixer::record_arm, "record", true);
}

CmdResult solo_safe(Engine& engine, const Value& params) {
  // With an empty link the switch stays on the listed tracks and ignores groups.
  return toggle(engine, params, "mix.solo_safe", &Mixer::solo_safe, {});
}

CmdResult input_monitor(Engine& engine, const Value& params) {
  return toggle(engine, params, "mix.input_monitor", &Mixer::input_monitor, {});
}

CmdResult phase_invert(Engine& engine, const Value& params) {
  return toggle(engine, params, "mix.phase_invert", &Mixer::phase_invert, {});
}

CmdResult solo(Engine& engine, const Value& params) {
  auto tracks = tracks_required(engine, "mix.solo", params);
  if (!tracks) return std::unexpected(tracks.error());
  // The solo mode option stores exclusivity as a suffix, as in "sip+xor". An explicit `exclusive`
  // overrides it in either direction.
  bool exclusive = engine.session().edit.solo_mode.find("xor") != std::string::npos;
  if (auto given = bool_param(params, "exclusive")) exclusive = *given;
  auto& s = engine.session_mut();
  // Must come before the clearing loop. Once that loop has run, a track that was soloed would look
  // off, and toggling it would turn it on again instead of off.
  const bool value = toggled_value(s, *tracks, params, &Mixer::solo);
  if (exclusive && value)
    for (auto& t : s.tracks)
      if (t->mixer.solo) t.mut().mixer.solo = false;
  // Solo is spread to groups after the clearing, so an exclusive solo leaves the whole linked
  // group soloed, not just the listed track.
  for (auto t : *tracks)
    for (auto a : linked_tracks(s, t, "solo"))
      if (auto* track = s.track_mut(a)) track->mixer.solo = value;
  return Value{{"value", value}};
}

CmdResult clear_solos(Engine& engine, const Value&) {
  return clear_all(engine, &Mixer::solo);
}

CmdResult clear_mutes(Engine& engine, const Value&) {
  return clear_all(engine, &Mixer::mute);
}

CmdResult volume(Engine& engine, const Value& params) {
  constexpr std::string_view id = "mix.volume";
  auto tracks = tracks_required(engine, id, params);
  if (!tracks) return std::unexpected(tracks.error());
  const auto db = f32_param(params, "db");
  const auto delta = f32_param(params, "delta_db");
  if (!db && !delta) return std::unexpected(bad(id, "`db` or `delta_db` required"));
  auto& s = engine.session_mut();
  for (auto t : *tracks) {
    auto* track = s.track_mut(t);
    if (!track) continue;
    const float cur = track->mixer.volume_db;
    // An absolute `db` wins when both values are given.
    const float next = db ? *db : cur + *delta;
    // A result that is not finite keeps the current level, since clamping would let a NaN through.
    const float target = std::isfinite(next) ? std::clamp(next, kMinDb, kMaxVolumeDb) : cur;
    for (auto a : linked_tracks(s, t, "volume")) {
      auto* other = s.track_mut(a);
      if (!other) continue;
      if (a == t)
        other->mixer.volume_db = target;
      else
        other->mixer.volume_db = std::clamp(other->mixer.volume_db + (target - cur), kMinDb, kMaxVolumeDb);
    }
  }
  return Value{{"tracks", tracks->size()}};
}

CmdResult pan(Engine& engine, const Value& params) {
  auto tracks = tracks_required(engine, "mix.pan", params);
  if (!tracks) return std::unexpected(tracks.error());
  const float value = std::clamp(f32_or(params, "pan", 0.0f), -1.0f, 1.0f);
  // Any positive `index` means the second pan value; zero, negative or missing means the first.
  const std::size_t channel = i64_or(params, "index", 0) > 0 ? 1 : 0;
  auto& s = engine.session_mut();
  for (auto t : *tracks) {
    auto* track = s.track_mut(t);
    // A strip with a single pan value has nothing at index 1 and is left unchanged.
    if (track && track->mixer.pan.size() > channel) track->mixer.pan[channel] = value;
  }
  return Value{{"pan", value}};
}

CmdResult trim(Engine& engine, const Value& params) {
  auto tracks = tracks_required(engine, "mix.trim", params);
  if (!tracks) return std::unexpected(tracks.error());
  float db = f32_param(params, "db").value_or(0.0f);
  // A missing or non-finite trim becomes 0 dB. This has to precede the clamp, which does not
  // filter out NaN.
  if (!std::isfinite(db)) db = 0.0f;
  db = std::clamp(db, kMinDb, kMaxTrimDb);
  auto& s = engine.session_mut();
  for (auto t : *tracks)
    if (auto* track = s.track_mut(t)) track->mixer.trim_db = db;
  return Value{{"db", db}};
}

CmdResult new_bus(Engine& engine, const Value& params) {
  auto name = str_param(params, "name");
  // Trimming only serves the blank test; the bus gets the name as it was given.
  if (!name || base::trim(*name).empty()) return std::unexpected(bad("mix.new_bus", "`name` required"));
  auto format = model::mixer::ChannelFormat(model::mixer::ChannelFormat::Kind::Stereo);
  if (auto f = str_param(params, "format"))
    if (auto known = model::mixer::ChannelFormat::from_id(*f)) format = *known;
  const auto bus = engine.session_mut().add_bus(*name, format);
  return Value{{"bus", bus.value}};
}

}  // namespace halvorin::engine::cmd::mix
