// Selection extras and clip arrangement: playing the timeline selection, duplicate-and-extend, widening
// the track selection over folder members, marker ruler lanes, even spacing and snapping to neighbours.

#include <halvorin/base/numbers.hpp>
#include <halvorin/engine/clips.hpp>
#include <halvorin/engine/edit.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <unordered_set>

#include "cmd/edit/handlers.hpp"

namespace halvorin::engine::cmd::edit_more {

using model::ClipId;
using model::TrackId;
using model::clip::Clip;
using model::track::TrackKind;

// Queues transport requests and leaves the session itself alone. The end of the range is only
// reported in the result; neither request carries it.
CmdResult play_timeline(Engine& engine, const Value&) {
  const auto& e = engine.session().edit;
  // A timeline selection with some length wins; when it is empty or reversed, the edit selection
  // is played from instead.
  const auto range =
      e.timeline_selection.end > e.timeline_selection.start ? e.timeline_selection : e.selection;
  // Locate is queued ahead of Play so that playback begins at the range start and not at the old
  // position.
  engine.transport_requests().push_back({TransportRequest::Kind::Locate, range.start});
  engine.transport_requests().push_back({TransportRequest::Kind::Play, 0});
  return Value{{"end", range.end}, {"start", range.start}};
}

// Copies the range to just after itself and grows the selection over both. With 100 to 300
// selected, length is 200, the copies land at 300 and the selection becomes 100 to 500, so a
// second call doubles the material again.
CmdResult duplicate_extend(Engine& engine, const Value& params) {
  constexpr std::string_view id = "edit.duplicate_extend";
  auto target = edit::tracks_and_filled_range(engine, id, params);
  if (!target) return std::unexpected(target.error());
  const auto [start, end] = target->range;
  auto& s = engine.session_mut();
  const auto length = base::sat_sub(end, start);
  std::size_t pasted = 0;
  for (auto t : target->tracks) {
    // The clips are copied out before the paste touches the same track. The paste gets false for
    // its shuffle flag, so it does not ripple even in Shuffle mode.
    const auto copies = engine::edit::copy_range(s, t, start, end);
    pasted += engine::edit::paste(s, t, end, copies, length, false).size();
    if (auto* track = s.track_mut(t))
      for (auto& lane : track->automation) {
        // The points are gathered first because set_point changes the very list being walked;
        // adding while iterating would invalidate the loop.
        std::vector<model::automation::AutomationPoint> inside;
        for (const auto& p : lane.points)
          if (p.at >= start && p.at < end) inside.push_back(p);
        // A point keeps its place inside the copy: with the range 100 to 300, one at 120 is set
        // again at 320.
        for (const auto& p : inside) lane.set_point(base::sat_add(p.at, length), p.value);
      }
  }
  const auto new_end = base::sat_add(end, length);
  s.edit.selection = time::Range{std::min(start, new_end), std::max(start, new_end)};
  if (s.edit.link_timeline_edit) s.edit.timeline_selection = s.edit.selection;
  return Value{{"clips", pasted}, {"selection", edit::range_json(s.edit.selection)}};
}

// Going up adds the parent folder of each selected track and then everything below that folder;
// going down adds everything below the selected folders. Both directions share the same downward
// walk over the stack.
CmdResult extend_members(Engine& engine, bool up) {
  auto& s = engine.session_mut();
  std::set<TrackId> chosen(s.edit.selected_tracks.begin(), s.edit.selected_tracks.end());
  std::vector<TrackId> stack;
  for (auto id : s.edit.selected_tracks) {
    const auto* t = s.track(id);
    if (!t) continue;
    // Only the direct parent is taken, so each call climbs one level. A track without a folder
    // adds nothing.
    if (up && t->folder) {
      chosen.insert(*t->folder);
      stack.push_back(*t->folder);
    } else if (!up && t->kind == TrackKind::Folder) {
      stack.push_back(id);
    }
  }
  // Bounded so a folder loop in a damaged session cannot keep the walk going.
  const auto limit = 2 * s.tracks.size() + 8;
  // Selected tracks push at most one entry each, and a folder met in the walk is pushed only when
  // newly inserted. With no track selected twice, that stays within two pushes per track, which
  // the limit covers: 10 tracks allow 28 pops.
  for (std::size_t pops = 0; !stack.empty() && pops < limit; ++pops) {
    const auto folder = stack.back();
    stack.pop_back();
    for (const auto& t : s.tracks)
      if (t->folder == folder && chosen.insert(t->id).second && t->kind == TrackKind::Folder)
        stack.push_back(t->id);
  }
  // The selection is rebuilt from the session's track list, which puts it in session order and
  // drops ids that name no track.
  s.edit.selected_tracks.clear();
  for (const auto& t : s.tracks)
    if (chosen.contains(t->id)) s.edit.selected_tracks.push_back(t->id);
  return Value{{"tracks", json::to_value(s.edit.selected_tracks)}};
}

// Moves or widens a span of marker lanes, kept between calls in the session's edit values, and
// lists the markers it covers. From lanes 2 to 3, a step up gives 1 to 1, or 1 to 3 when
// extending; a step down gives 4 to 4, or 2 to 4 when extending.
CmdResult marker_lane(Engine& engine, int step, bool extend) {
  constexpr std::string_view kTop = "selection.marker_lane.top";
  constexpr std::string_view kBottom = "selection.marker_lane.bottom";
  auto& s = engine.session_mut();
  // Clamped before truncating, so stored values outside the lanes still land on 1 to 5: 7.9 gives
  // 5 and 2.9 gives 2.
  auto lane = [](double v) { return static_cast<int>(std::trunc(std::clamp(v, 1.0, 5.0))); };
  const auto top_raw = s.edit.value(kTop, 1.0);
  int top = lane(top_raw);
  // Without a stored bottom the span is the top lane alone, and a bottom stored above the top is
  // pulled down to it, so top never exceeds bottom.
  int bottom = std::max(lane(s.edit.value(kBottom, top_raw)), top);
  if (step < 0) {
    top = std::max(top - 1, 1);
    if (!extend) bottom = top;
  } else if (extend) {
    bottom = std::min(bottom + 1, 5);
  } else {
    top = std::min(bottom + 1, 5);
    bottom = top;
  }
  s.edit.values[std::string(kTop)] = top;
  s.edit.values[std::string(kBottom)] = bottom;
  const auto sel = s.edit.selection;
  Value numbers = Value::array();
  // The selection is half open, but the extra test on its start still finds a marker lying exactly
  // at an empty selection.
  for (const auto& m : s.markers)
    if (m.ruler >= top && m.ruler <= bottom &&
        ((m.start >= sel.start && m.start < sel.end) || m.start == sel.start))
      numbers.push_back(m.number);
  return Value{{"lane", Value::array({top, bottom})}, {"markers", std::move(numbers)}};
}

CmdResult space_clips(Engine& engine, const Value& params) {
  constexpr std::string_view id = "edit.space_clips";
  const auto ids = clip_ids_param(engine, params);
  auto gap_read = position_param(engine, id, params, "gap");
  if (!gap_read) return std::unexpected(gap_read.error());
  const auto gap = gap_read->value_or(0);
  bool end_to_start = true;
  if (auto mode = str_param(params, "mode")) {
    if (*mode == "start_to_start")
      end_to_start = false;
    else if (*mode != "end_to_start")
      return std::unexpected(bad(id, fmt::format("unknown mode `{}`", *mode)));
  }
  if (ids.size() < 2) return std::unexpected(bad(id, "select two or more clips"));
  auto& s = engine.session_mut();
  std::unordered_set<std::uint64_t> listed;
  for (auto c : ids) listed.insert(c.value);
  // Clips locked for editing or in time are never moved; they stay in the playlist while the
  // others are laid out.
  auto chosen = [&](const Clip& c) {
    return !c.edit_locked && !c.time_locked && listed.contains(c.id.value);
  };
  std::size_t placed = 0;
  for (std::size_t i = 0; i < s.tracks.size(); ++i) {
    const auto& list = s.tracks[i]->clips();
    // Spacing needs a pair, so a track with fewer than two movable clips is left untouched, and
    // its clips are not counted.
    if (std::ranges::count_if(list, chosen) < 2) continue;
    const auto track = s.tracks[i]->id;
    std::vector<Clip> moving;
    for (const auto& c : list)
      if (chosen(c)) moving.push_back(c);
    // The id breaks ties between clips with the same start, so the layout does not depend on their
    // order in the list.
    std::ranges::sort(moving, {}, [](const Clip& c) { return std::pair{c.start, c.id.value}; });
    // The clips were copied into `moving` above, so they can leave the playlist here; each is put
    // back once, at its new place.
    std::erase_if(s.tracks[i].mut().active_mut()->clips.mut(), chosen);
    std::int64_t p = moving.front().start;
    engine::edit::ClipPlacer placer(s);
    for (auto& c : moving) {
      c.start = std::max<std::int64_t>(p, 0);
      // `p` is where the next clip starts. After a clip at 0 with length 100 and a gap of 50,
      // end_to_start gives 150 and start_to_start gives 50. The first clip keeps its start unless
      // that is below zero.
      p = end_to_start ? base::sat_add(base::sat_add(c.start, c.length), gap) : base::sat_add(c.start, gap);
      placer.place(track, std::move(c));
      ++placed;
    }
  }
  return Value{{"clips", placed}, {"gap", gap}};
}

namespace {

// Snaps one clip found in the session (a playlist the placer could not hold): its neighbours are searched
// in the whole playlist.
std::uint64_t snap_in_session(Session& s, ClipId id, bool next) {
  auto found = s.find_clip(id);
  if (!found) return 0;
  const auto& clip = *found->second;
  std::optional<std::int64_t> target;
  // Going next, the clip's end looks for the nearest start at or after it; otherwise its start
  // looks for the nearest end at or before it. A clip at 100 to 200 between one ending at 80 and
  // one starting at 250 moves by 50 or by -20.
  const auto edge = next ? clip.end() : clip.start;
  for (const auto& other : s.track(found->first)->clips()) {
    if (&other == &clip) continue;
    if (next && other.start >= edge) target = target ? std::min(*target, other.start) : other.start;
    if (!next && other.end() <= edge) target = target ? std::max(*target, other.end()) : other.end();
  }
  // With no neighbour on that side, or one already touching, nothing moves and the count stays
  // zero.
  if (!target || *target == edge) return 0;
  const ClipId one[] = {id};
  return engine::edit::move_clips(s, one, base::sat_sub(*target, edge), false, TrackId{});
}

}  // namespace

CmdResult snap(Engine& engine, const Value& params, bool next) {
  const auto ids = clip_ids_param(engine, params);
  auto& s = engine.session_mut();
  const more_util::ClipIndex index(s);
  struct Snap {
    ClipId id;
    TrackId track;
    std::int64_t start = 0;
  };
  std::vector<Snap> order;
  for (auto id : ids)
    if (auto found = index.find(s, id)) order.push_back({id, found->first, found->second->start});
  // The clip furthest along the direction of travel goes first, so those behind it close up to its
  // new place. With clips at 0 to 10, 20 to 30 and a fixed one at 50, snapping the first two to
  // the next puts the second at 40 and then the first at 30.
  std::ranges::stable_sort(
      order, [&](const Snap& x, const Snap& y) { return next ? x.start > y.start : x.start < y.start; });
  std::uint64_t moved = 0;
  // When the index does not find the ids unique, the placer is not used at all and each clip is
  // looked up in the session as its turn comes.
  if (!index.unique()) {
    for (const auto& one : order) moved += snap_in_session(s, one.id, next);
    return Value{{"moved", moved}};
  }
  // Each clip moves on the playlist as the moves before it left it. A held playlist is in order with no
  // clip reaching past the next one's start, so the nearest clip before or after is the neighbour a
  // search of the whole playlist would find.
  engine::edit::ClipPlacer placer(s);
  for (const auto& one : order) {
    if (!placer.hold(one.track)) {
      moved += snap_in_session(s, one.id, next);
      continue;
    }
    const Clip* clip = placer.find(one.track, one.id);
    if (clip == nullptr) continue;
    const auto edge = next ? clip->end() : clip->start;
    std::optional<std::int64_t> target;
    if (next) {
      if (const Clip* after = placer.at_or_after(one.track, edge)) target = after->start;
    } else if (const Clip* before = placer.before(one.track, *clip)) {
      target = before->end();
    }
    // A clip already touching its neighbour is not moved, and only moves the placer accepts are
    // counted.
    if (target && *target != edge && placer.move(one.track, one.id, base::sat_sub(*target, edge))) ++moved;
  }
  return Value{{"moved", moved}};
}

}  // namespace halvorin::engine::cmd::edit_more
