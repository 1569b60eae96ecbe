// The automation commands of the mixer table: strip automation mode, breakpoints, constant writes,
// clearing, thinning and writing the strip's static values over the edit selection.

#include "cmd/mix/handlers.hpp"

#include <halvorin/model/session.hpp>

#include <algorithm>
#include <cmath>
#include <set>

namespace halvorin::engine::cmd::mix {

using json::Value;
using model::automation::AutoParam;

namespace {

// Edits the automation mode and automation lanes of the tracks a command names. Each handler reads
// and checks its parameters first and asks for the mutable session only afterwards, so a rejected
// command leaves the lanes as they were; an id that resolves to no track is then skipped. Range
// writes hand the lane a fallback beside the value, taken from the strip's static setting through
// `current_value`. Two workers serve a pair of commands each: `write_current` writes either the
// viewed parameter or the strip's whole set, and `thin_tracks` takes either the listed tracks or
// those of the session.
CmdResult write_current(Engine& engine, const Value& params, bool all) {
  constexpr std::string_view id = "automation.write_to_current";
  auto tracks = tracks_required(engine, id, params);
  if (!tracks) return std::unexpected(tracks.error());
  auto range = range_param(engine, id, params);
  if (!range) return std::unexpected(range.error());
  auto& s = engine.session_mut();
  for (auto t : *tracks) {
    auto* track = s.track_mut(t);
    if (!track) continue;
    // A set, so a parameter named twice is written once: a track that already has a volume lane
    // still gets volume a single time. It is filled before the first write, so the loop over the
    // track's lanes is finished when `lane_mut` is called.
    std::set<AutoParam> targets;
    if (all) {
      // Volume, pan 0 and mute are written even when the track has no lane for them. Other
      // parameters, pan 1 among them, join only through a lane the track already has.
      targets = {AutoParam::volume(), AutoParam::pan(0), AutoParam::mute()};
      for (const auto& lane : track->automation) targets.insert(lane.param);
    } else {
      // A view that does not name an automation parameter falls back to volume.
      targets.insert(AutoParam::parse(track->view).value_or(AutoParam::volume()));
    }
    for (const auto& param : targets) {
      // The static value is both what is written and the fallback. It is read per track, so two
      // selected tracks with faders at -3 and -6 each keep their own level.
      const float v = current_value(track->mixer, param);
      track->lane_mut(param).write_range(range->start, range->end, v, v);
    }
  }
  return Value::object();
}

CmdResult thin_tracks(Engine& engine, const Value& params, const std::vector<model::TrackId>& tracks) {
  float tolerance = 0.1f;
  // A missing or non-finite tolerance keeps the default of 0.1. The finite check has to come
  // before the clamp, because `std::clamp` would let a NaN through.
  if (auto v = f32_param(params, "tolerance"); v && std::isfinite(*v)) tolerance = *v;
  tolerance = std::clamp(tolerance, 0.0f, 100.0f);
  auto& s = engine.session_mut();
  std::size_t removed = 0;
  for (auto t : tracks)
    if (auto* track = s.track_mut(t))
      for (auto& lane : track->automation) removed += lane.thin(tolerance);
  return Value{{"removed", removed}};
}

}  // namespace

Read<AutoParam> lane_param(const Value& params, std::string_view id) {
  auto text = str_param(params, "param");
  if (!text) return AutoParam::volume();
  // Only an absent text means volume; a text that does not parse is an error, so a misspelt name
  // cannot write to the volume lane.
  auto param = AutoParam::parse(*text);
  if (!param) return std::unexpected(bad(id, fmt::format("unknown automation param `{}`", *text)));
  return *param;
}

CmdResult automation_mode(Engine& engine, const Value& params) {
  constexpr std::string_view id = "mix.automation_mode";
  auto tracks = tracks_required(engine, id, params);
  if (!tracks) return std::unexpected(tracks.error());
  auto text = str_param(params, "mode");
  // A missing mode and an unknown one both end as an empty optional and share one error.
  auto mode = text ? model::automation::mode_from_id(*text) : std::nullopt;
  if (!mode) return std::unexpected(bad(id, "unknown mode"));
  auto& s = engine.session_mut();
  for (auto t : *tracks)
    if (auto* track = s.track_mut(t)) track->mixer.automation_mode = *mode;
  return Value{{"mode", json::to_value(*mode)}};
}

CmdResult set_point(Engine& engine, const Value& params) {
  constexpr std::string_view id = "automation.set_point";
  auto tracks = tracks_required(engine, id, params);
  if (!tracks) return std::unexpected(tracks.error());
  auto param = lane_param(params, id);
  if (!param) return std::unexpected(param.error());
  auto at = position_param(engine, id, params, "at");
  if (!at) return std::unexpected(at.error());
  // Without "at" the point lands on the start of the edit selection. Negative positions are raised
  // to the session start, so -480 becomes 0, and the reply reports the position used.
  const std::int64_t when = std::max<std::int64_t>(at->value_or(engine.session().edit.selection.start), 0);
  const auto number = finite_param(params, "value");
  if (!number) return std::unexpected(bad(id, "`value` required"));
  const auto value = static_cast<float>(*number);
  auto& s = engine.session_mut();
  for (auto t : *tracks)
    if (auto* track = s.track_mut(t)) track->lane_mut(*param).set_point(when, value);
  return Value{{"at", when}, {"value", std::isfinite(value) ? Value(value) : Value()}};
}

CmdResult write_range(Engine& engine, const Value& params) {
  constexpr std::string_view id = "automation.write_range";
  auto tracks = tracks_required(engine, id, params);
  if (!tracks) return std::unexpected(tracks.error());
  auto param = lane_param(params, id);
  if (!param) return std::unexpected(param.error());
  auto range = range_param(engine, id, params);
  if (!range) return std::unexpected(range.error());
  const auto number = finite_param(params, "value");
  if (!number) return std::unexpected(bad(id, "`value` required"));
  const auto value = static_cast<float>(*number);
  auto& s = engine.session_mut();
  for (auto t : *tracks) {
    auto* track = s.track_mut(t);
    if (!track) continue;
    // Read inside the loop because each strip has its own static value for the parameter.
    const float fallback = current_value(track->mixer, *param);
    track->lane_mut(*param).write_range(range->start, range->end, value, fallback);
  }
  return Value::object();
}

CmdResult clear_lane(Engine& engine, const Value& params) {
  constexpr std::string_view id = "automation.clear";
  auto tracks = tracks_required(engine, id, params);
  if (!tracks) return std::unexpected(tracks.error());
  std::optional<AutoParam> filter;
  if (auto text = str_param(params, "param")) filter = AutoParam::parse(*text);
  auto range = range_param(engine, id, params);
  if (!range) return std::unexpected(range.error());
  auto& s = engine.session_mut();
  std::size_t removed = 0;
  for (auto t : *tracks) {
    auto* track = s.track_mut(t);
    if (!track) continue;
    for (auto& lane : track->automation) {
      if (filter && !(lane.param == *filter)) continue;
      // With a non-empty range only that stretch is cleared. An empty one, such as 480 to 480,
      // means the whole lane: its points are counted before they are dropped, and the lane itself
      // stays in the track.
      if (range->start < range->end) {
        removed += lane.clear_range(range->start, range->end);
      } else {
        removed += lane.points.size();
        lane.points.clear();
      }
    }
  }
  return Value{{"removed", removed}};
}

CmdResult thin(Engine& engine, const Value& params) {
  auto tracks = tracks_required(engine, "automation.thin", params);
  if (!tracks) return std::unexpected(tracks.error());
  return thin_tracks(engine, params, *tracks);
}

CmdResult thin_all(Engine& engine, const Value& params) {
  std::vector<model::TrackId> tracks;
  // The ids are gathered from the read-only session first; `thin_tracks` then looks each one up
  // again in the mutable session.
  for (const auto& t : engine.session().tracks) tracks.push_back(t->id);
  return thin_tracks(engine, params, tracks);
}

CmdResult write_to_current(Engine& engine, const Value& params) {
  return write_current(engine, params, false);
}

CmdResult write_to_all(Engine& engine, const Value& params) {
  return write_current(engine, params, true);
}

}  // namespace halvorin::engine::cmd::mix
