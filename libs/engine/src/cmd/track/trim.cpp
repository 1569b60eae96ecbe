// Relative trim automation, and folding trim and VCA levels into volume automation.

#include "cmd/track/handlers.hpp"

#include <halvorin/base/numbers.hpp>
#include <halvorin/model/automation.hpp>
#include <halvorin/model/session.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace halvorin::engine::cmd::track_more {

namespace {

using model::TrackId;
using model::automation::AutomationLane;
using model::automation::AutoParam;
using model::session::Session;
using model::track::Track;
using model::track::TrackKind;

// The trim lane: a plug-in parameter on a slot no insert uses.
AutoParam trim_param() {
  // `trim_write` creates its points under this value and `coalesce_trim` finds them by comparing
  // with it, so both must keep using this one function. After a change here, lanes written earlier
  // would no longer match.
  return AutoParam::plugin(255, "trim");
}

// The result points into the track's own automation list, so use it before that list is changed.
// Null means the track has no volume lane.
const AutomationLane* volume_lane(const Track& t) {
  for (const auto& l : t.automation)
    if (l.param == AutoParam::volume()) return &l;
  return nullptr;
}

// Adds an offset lane (or, without points, a constant) to the track's volume: as points when either side
// has automation, otherwise on the fader.
void add_to_volume(Track& t, const AutomationLane& offset_lane, float offset_db) {
  const float fader = t.mixer.volume_db;
  const AutomationLane* own = volume_lane(t);
  // A lane without points says nothing about the level, so it counts as no lane and the fader
  // becomes the base at each time.
  if (own && own->points.empty()) own = nullptr;
  std::vector<std::int64_t> times;
  for (const auto& p : offset_lane.points) times.push_back(p.at);
  if (own)
    for (const auto& p : own->points) times.push_back(p.at);
  // `unique` drops only neighbouring equals, hence the sort first. Offset points at 0 and 100 with
  // own points at 100 and 200 give 0, 100, 200.
  std::sort(times.begin(), times.end());
  times.erase(std::unique(times.begin(), times.end()), times.end());
  // Neither side has points, so the offset is constant and goes on the fader: -3 with -2 gives -5,
  // and 10 with 5 stops at 12.
  if (times.empty()) {
    t.mixer.volume_db = std::clamp(fader + offset_db, -144.0f, 12.0f);
    return;
  }
  // The sums are collected apart because `own` may be the very lane that is cleared below;
  // clearing first would lose the values still to be read. Own -6 and offset -2 at the same time
  // give -8.
  std::vector<std::pair<std::int64_t, float>> points;
  for (auto at : times) {
    const float base = own ? own->value_at(at, fader) : fader;
    const float add = offset_lane.value_at(at, offset_db);
    points.emplace_back(at, base + add);
  }
  auto& lane = t.lane_mut(AutoParam::volume());
  lane.points.clear();
  for (const auto& [at, v] : points) lane.set_point(at, v);
}

}  // namespace

CmdResult trim_write(Engine& engine, const Value& params) {
  constexpr std::string_view id = "track.trim_automation_write";
  auto list = tracks_required(engine, id, params);
  if (!list) return std::unexpected(list.error());
  auto range = range_param(engine, id, params);
  if (!range) return std::unexpected(range.error());
  if (range->start >= range->end) return std::unexpected(bad(id, "the selection is empty"));
  const auto db = finite_param(params, "db");
  if (!db) return std::unexpected(bad(id, "`db` required"));
  // The clamped value is both written and returned, so a request for 30 reports 24.
  const auto value = static_cast<float>(std::clamp(*db, -144.0, 24.0));

  // All checks that can fail come before this, so a rejected call changes nothing.
  Session& s = engine.session_mut();
  for (auto t : *list)
    if (Track* track = s.track_mut(t))
      track->lane_mut(trim_param()).write_range(range->start, range->end, value, 0.0f);
  return Value{{"db", value}};
}

CmdResult coalesce_trim(Engine& engine, const Value& params) {
  auto list = tracks_required(engine, "track.coalesce_trim", params);
  if (!list) return std::unexpected(list.error());
  Session& s = engine.session_mut();
  std::uint64_t count = 0;
  const auto trim = trim_param();
  for (auto t : *list) {
    Track* track = s.track_mut(t);
    if (!track) continue;
    auto lane = std::find_if(track->automation.begin(), track->automation.end(),
                             [&](const AutomationLane& l) { return l.param == trim; });
    if (lane == track->automation.end()) continue;
    if (!lane->points.empty()) {
      // A copy, because `add_to_volume` edits the same automation list that `lane` points into.
      const AutomationLane offset = *lane;
      add_to_volume(*track, offset, 0.0f);
      ++count;
    }
    // Removed by parameter, since the iterator may be stale by now. Without this a second run
    // would add the trim again. A lane without points is removed too, but not counted.
    std::erase_if(track->automation, [&](const AutomationLane& l) { return l.param == trim; });
  }
  return Value{{"tracks", count}};
}

CmdResult coalesce_vca(Engine& engine, const Value& params) {
  constexpr std::string_view id = "track.coalesce_vca";
  auto list = tracks_param(engine, id, params);
  if (!list) return std::unexpected(list.error());
  Session& s = engine.session_mut();
  std::vector<TrackId> masters;
  // An empty list means all VCA masters. A list that holds tracks but no VCA ends in the error
  // below instead of falling back to all.
  if (!list->empty()) {
    for (auto t : *list)
      if (const Track* track = s.track(t); track && track->kind == TrackKind::Vca) masters.push_back(t);
  } else {
    for (const auto& t : s.tracks)
      if (t->kind == TrackKind::Vca) masters.push_back(t->id);
  }
  if (masters.empty()) return std::unexpected(bad(id, "select a VCA master"));

  Value out = Value::array();
  for (auto m : masters) {
    // Taken as a copy, so that the offset stays fixed while the members are changed.
    const Track master = *s.track(m);
    AutomationLane offset;
    if (const auto* lane = volume_lane(master)) offset = *lane;
    const float offset_db = master.mixer.volume_db;
    Value members = Value::array();
    for (auto& t : s.tracks)
      if (t->mixer.vca == m) {
        add_to_volume(t.mut(), offset, offset_db);
        members.push_back(t->id.get());
      }
    // The level now sits in the members, so the master goes back to 0 dB with no volume lane.
    // Master -4 and member fader -6, both without points, become 0 and -10; running again adds
    // nothing.
    Track* mt = s.track_mut(m);
    std::erase_if(mt->automation, [](const AutomationLane& l) { return l.param == AutoParam::volume(); });
    mt->mixer.volume_db = 0.0f;
    out.push_back(Value{{"members", members}, {"vca", m.get()}});
  }
  return Value{{"coalesced", out}};
}

}  // namespace halvorin::engine::cmd::track_more
