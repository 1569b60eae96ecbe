// The special clipboard for clip gain and automation: copying the clip-gain curve under a range, pasting
// it onto the clips under a paste window, and pasting copied automation into one chosen lane.

#include <halvorin/base/numbers.hpp>
#include <halvorin/engine/clips.hpp>

#include <fmt/format.h>

#include <algorithm>

#include "cmd/edit/handlers.hpp"

namespace halvorin::engine::cmd::edit_more {

using model::TrackId;
using model::automation::AutoParam;
using model::clip::Clip;
using more_util::clip_db;

// Looks at the number of per-track lists, not at points. copy_clip_gain adds a list for each track
// it is given, even one that stays empty.
GuardResult has_clip_gain_clipboard(const Engine& engine) {
  if (engine.clipboard().clip_gain.empty())
    return std::unexpected(std::string("no clip gain has been copied"));
  return {};
}

// A single point in one lane of one entry is enough. Other entries may still be empty, which is
// why paste_to_current_automation tests its source again for each track.
GuardResult has_automation_clipboard(const Engine& engine) {
  for (const auto& entry : engine.clipboard().automation)
    for (const auto& lane : entry)
      if (!lane.points.empty()) return {};
  return std::unexpected(std::string("no automation has been copied"));
}

// Samples the gain of each clip at both edges of its overlap with the range and at the envelope
// points between them, storing positions relative to the range start. For range 1000..2000 and a
// clip at 500..1500 the overlap is 1000..1500, so the edge points land at 0 and 499.
CmdResult copy_clip_gain(Engine& engine, const Value& params) {
  constexpr std::string_view id = "edit.copy_clip_gain";
  auto target = edit::tracks_and_filled_range(engine, id, params);
  if (!target) return std::unexpected(target.error());
  const auto [start, end] = target->range;
  const auto& s = engine.session();
  Clipboard board;
  std::size_t points = 0;
  for (auto t : target->tracks) {
    // Added before the track is checked, so that list i belongs to track i even when that track is
    // skipped.
    auto& list = board.clip_gain.emplace_back();
    const auto* track = s.track(t);
    if (!track || !track->active()) continue;
    for (const auto& c : track->clips()) {
      const auto os = std::max(c.start, start);
      const auto oe = std::min(c.end(), end);
      if (os >= oe) continue;
      list.emplace_back(os - start, clip_db(c, os - c.start));
      for (const auto& [at, db] : c.gain_env) {
        const auto q = base::sat_add(c.start, at);
        // Strictly inside the edges, because the points at `os` and `oe - 1` are added separately.
        if (q > os && q < oe - 1) list.emplace_back(q - start, clip_db(c, at));
      }
      // Ends are exclusive, so the last sample is `oe - 1`. A clip starting right at `oe` then
      // gets its own first point instead of sharing a position with this one.
      list.emplace_back(oe - 1 - start, clip_db(c, oe - 1 - c.start));
    }
    if (list.size() >= 2) {
      // Overlapping clips, or an overlap one sample long, can give the same position twice. The
      // stable sort keeps such points in the order they were added and unique keeps the first.
      // paste_clip_gain searches the list by bisection and needs this order.
      std::ranges::stable_sort(list, {}, [](const auto& p) { return p.first; });
      auto same = std::ranges::unique(list, {}, [](const auto& p) { return p.first; });
      list.erase(same.begin(), same.end());
    }
    points += list.size();
  }
  board.length = base::sat_sub(end, start);
  // Replaces the whole clipboard, so automation copied earlier is gone as well. It happens last,
  // which leaves the old contents in place when the parameters are refused.
  engine.clipboard() = std::move(board);
  return Value{{"length", base::sat_sub(end, start)}, {"points", points}};
}

// Replaces the gain curve of each clip inside the window and holds the old curve outside it. With
// p = 1000, a copied length of 500 and a clip at 400..1400, `from` is 600 and `to` is 1000, the
// clip's end. A point copied at 100 lands at 100 + 1000 - 400 = 700.
CmdResult paste_clip_gain(Engine& engine, const Value& params) {
  constexpr std::string_view id = "edit.paste_clip_gain";
  auto tracks = tracks_required(engine, id, params);
  if (!tracks) return std::unexpected(tracks.error());
  auto at = position_param(engine, id, params, "at");
  if (!at) return std::unexpected(at.error());
  const auto board = engine.clipboard();
  auto& s = engine.session_mut();
  const auto p = at->value_or(s.edit.selection.start);
  // A copied length of 0 still gives a window of one sample.
  const auto window_end = base::sat_add(p, std::max<std::int64_t>(board.length, 1));
  const auto n = board.clip_gain.size();
  std::size_t count = 0;
  for (std::size_t i = 0; i < tracks->size() && n > 0; ++i) {
    // Lists repeat when there are more tracks than lists: two lists over five tracks are used as
    // 0, 1, 0, 1, 0. The `n > 0` in the loop condition keeps this from dividing by zero.
    const auto& entry = board.clip_gain[i % n];
    auto* track = s.track_mut((*tracks)[i]);
    if (!track || !track->active()) continue;
    const auto& before = track->clips();
    std::vector<std::size_t> overlapping;
    for (std::size_t k = 0; k < before.size(); ++k)
      if (before[k].start < window_end && before[k].end() > p) overlapping.push_back(k);
    if (overlapping.empty()) continue;
    // Asked for only once an overlapping clip is known, so other tracks are not opened for change.
    // The indices found above stay valid because the loop changes envelopes and neither adds nor
    // removes clips.
    auto& clips = track->active_mut()->clips.mut();
    for (auto k : overlapping) {
      auto& c = clips[k];
      const auto from = std::max(c.start, p) - c.start;
      const auto to = std::min(c.end(), window_end) - c.start;
      std::vector<std::pair<std::int64_t, float>> old;
      // Levels are read through clip_db and not taken from the stored `db`, the same way
      // copy_clip_gain reads them.
      for (const auto& [pos, db] : c.gain_env) old.emplace_back(pos, clip_db(c, pos));
      old.emplace_back(0, clip_db(c, 0));
      old.emplace_back(c.length, clip_db(c, c.length));
      std::vector<std::pair<std::int64_t, float>> points;
      for (const auto& q : old)
        if (q.first < from || q.first > to) points.push_back(q);
      // Pins the old level on the last sample before the window and, below, at its end, so the
      // pasted levels do not bend the curve outside. Neither pin is needed where the window
      // reaches the clip's edge.
      if (from >= 1) points.emplace_back(from - 1, clip_db(c, from - 1));
      if (to < c.length) points.emplace_back(to, clip_db(c, to));
      // The copy keeps each track's points in order of position, so the ones landing on this clip are
      // one run of them: seek it instead of walking every copied point per clip.
      const auto at_clip = [&](const auto& q) { return base::sat_sub(base::sat_add(q.first, p), c.start); };
      auto first = std::ranges::partition_point(entry, [&](const auto& q) { return at_clip(q) < from; });
      for (; first != entry.end(); ++first) {
        const auto r = at_clip(*first);
        if (r >= to) break;
        points.emplace_back(r, first->second);
      }
      // The list is not in position order here: the points for 0 and the clip's length were added
      // after the envelope's, and the pins and pasted points follow those.
      more_util::set_clip_env(c, std::move(points));
      ++count;
    }
  }
  return Value{{"clips", count}};
}

// Pastes one copied lane per track into `param`, or into the lane the track is showing when none
// is given. An unknown `param` is refused before the session is opened for change.
CmdResult paste_to_current_automation(Engine& engine, const Value& params) {
  constexpr std::string_view id = "edit.paste_to_current_automation";
  auto tracks = tracks_required(engine, id, params);
  if (!tracks) return std::unexpected(tracks.error());
  auto at = position_param(engine, id, params, "at");
  if (!at) return std::unexpected(at.error());
  std::optional<AutoParam> chosen;
  if (auto text = str_param(params, "param")) {
    chosen = AutoParam::parse(*text);
    if (!chosen) return std::unexpected(bad(id, fmt::format("unknown automation param `{}`", *text)));
  }
  const auto board = engine.clipboard();
  auto& s = engine.session_mut();
  const auto p = std::max<std::int64_t>(at->value_or(s.edit.selection.start), 0);
  const auto n = board.automation.size();
  std::size_t total = 0;
  for (std::size_t i = 0; i < tracks->size() && n > 0; ++i) {
    const auto& entry = board.automation[i % n];
    if (entry.empty()) continue;
    const auto* source = &entry.front();
    // Picks the lane with the most points; on a tie the later lane wins because of `>=`.
    for (const auto& lane : entry)
      if (lane.points.size() >= source->points.size()) source = &lane;
    auto* track = s.track_mut((*tracks)[i]);
    // Must come before clear_range, or an empty source would wipe the destination and put nothing
    // back.
    if (source->points.empty() || !track) continue;
    // Decided per track, so without `param` one paste can fill different lanes on different
    // tracks. A view that does not parse as a parameter falls back to volume.
    const auto param = chosen ? *chosen : AutoParam::parse(track->view).value_or(AutoParam::volume());
    auto& dest = track->lane_mut(param);
    dest.clear_range(p, base::sat_add(p, board.length));
    const auto& from = source->param;
    // Values are rescaled only between two different non-plugin parameters; otherwise they are
    // pasted unchanged. The min < max test on the source also rules out a division by zero below.
    const bool map = !(from == param) && from.kind() != AutoParam::Kind::Plugin &&
                     param.kind() != AutoParam::Kind::Plugin && from.min() < from.max() &&
                     param.min() < param.max();
    for (const auto& point : source->points) {
      float v = point.value;
      // Linear from one range to the other: 50 in -100..100 becomes (50 + 100) / 200 = 0.75 in
      // 0..1.
      if (map) v = (v - from.min()) / (from.max() - from.min()) * (param.max() - param.min()) + param.min();
      dest.set_point(base::sat_add(p, point.at), v);
    }
    // Counts points per destination, so one lane of 4 points pasted onto 3 tracks reports 12.
    total += source->points.size();
  }
  return Value{{"points", total}};
}

}  // namespace halvorin::engine::cmd::edit_more
