// Placing, moving, clearing, splitting and pasting clips.

#include <halvorin/engine/edit.hpp>

#include <halvorin/base/numbers.hpp>
#include <halvorin/engine/clip_effects.hpp>

#include <algorithm>
#include <cmath>
#include <optional>
#include <unordered_set>

#include "edit_support.hpp"

namespace halvorin::engine::edit {

using base::sat_add;
using base::sat_sub;
using model::clip::Fade;

namespace {

// Ticks between two timeline positions, each rounded to the nearest tick first.
std::int64_t tick_distance(std::int64_t from, std::int64_t to, const time::TempoMap& tempo,
                           std::uint32_t rate) {
  return sat_sub(tempo.samples_to_ticks(to, rate), tempo.samples_to_ticks(from, rate));
}

}  // namespace

std::vector<Clip>* detail::active_clips(Session& session, TrackId track) {
  const auto* t = session.track(track);
  if (t == nullptr || t->active() == nullptr) return nullptr;
  return &session.track_mut(track)->active_mut()->clips.mut();
}

namespace {
bool clip_before(const Clip& a, const Clip& b) {
  return a.start != b.start ? a.start < b.start : a.id < b.id;
}

// Clips in (start, id) order, none empty, none reaching past the start of the next.
bool in_order_apart(std::span<const Clip> clips) {
  for (std::size_t i = 0; i < clips.size(); ++i) {
    if (clips[i].end() <= clips[i].start) return false;
    if (i > 0 && clips[i - 1].end() > clips[i].start) return false;
  }
  return true;
}

// Clips by start, none empty; they may lie over each other.
bool in_start_order(std::span<const Clip> clips) {
  for (std::size_t i = 0; i < clips.size(); ++i) {
    if (clips[i].end() <= clips[i].start) return false;
    if (i > 0 && clips[i - 1].start > clips[i].start) return false;
  }
  return true;
}

// No two of the clips lie over each other, in whatever order they come.
bool apart(std::span<const Clip> clips) {
  std::vector<std::pair<std::int64_t, std::int64_t>> spans;
  spans.reserve(clips.size());
  for (const auto& c : clips) spans.emplace_back(c.start, c.end());
  std::sort(spans.begin(), spans.end());
  for (std::size_t i = 1; i < spans.size(); ++i)
    if (spans[i - 1].second > spans[i].first) return false;
  return true;
}
}  // namespace

void detail::sort_clips(std::vector<Clip>& clips) {
  // Most edits keep the order; checking first spares the moves of a sort on every primitive.
  if (std::is_sorted(clips.begin(), clips.end(), clip_before)) return;
  std::stable_sort(clips.begin(), clips.end(), clip_before);
}

namespace {

// The part of a fade that lies in the stretch of its clip [from, to): `edge` samples of the fade's
// reach lie between the clip's edge and the stretch (for a fade-in the stretch's start, for a fade-out
// the clip's end less the stretch's end). A part that is the whole fade stays as it was.
Fade fade_part(const Fade& f, std::int64_t edge, std::int64_t piece_length) {
  if (f.len <= 0 || edge >= f.len) return Fade{};
  if (edge <= 0 && f.len <= piece_length) return f;
  Fade part{std::min(sat_sub(f.len, edge), piece_length), f.shape, f.curve_len(), sat_add(f.skip, edge)};
  if (part.skip == 0 && part.curve == part.len) part.curve = 0;
  return part;
}

}  // namespace

void carry_fades(const Clip& whole, Clip& piece, std::int64_t from) {
  const std::int64_t past = sat_sub(whole.length, sat_add(from, piece.length));
  piece.fade_in = fade_part(whole.fade_in, from, piece.length);
  piece.fade_out = fade_part(whole.fade_out, past, piece.length);
}

namespace {

// The events of `from` at tick `d` or later, moved back by `d`, into `after`; those before `d` into
// `before` when given.
template <class Event>
void split_events(const std::vector<Event>& from, std::int64_t Event::*tick, std::int64_t d,
                  std::vector<Event>* before, std::vector<Event>& after) {
  for (const auto& e : from) {
    if (e.*tick < d) {
      if (before) before->push_back(e);
      continue;
    }
    auto moved = e;
    moved.*tick = sat_sub(e.*tick, d);
    after.push_back(moved);
  }
}

// A sequence's notes and events split at tick `d` as `split_events` splits them.
void split_sequence(const midi::Sequence& from, std::int64_t d, midi::Sequence* before,
                    midi::Sequence& after) {
  split_events(from.notes, &midi::Note::start, d, before ? &before->notes : nullptr, after.notes);
  split_events(from.ctrls, &midi::CtrlEvent::tick, d, before ? &before->ctrls : nullptr, after.ctrls);
}

}  // namespace

std::optional<std::pair<Clip, Clip>> split_clip(const Clip& clip, std::int64_t at, ClipId new_id,
                                                const time::TempoMap& tempo, std::uint32_t rate) {
  if (!detail::spans(clip, at)) return std::nullopt;
  Clip left = clip;
  left.trim_end_to(at);
  carry_fades(clip, left, 0);
  Clip right = clip;
  right.id = new_id;
  right.trim_start_to(at);
  carry_fades(clip, right, sat_sub(at, clip.start));

  if (const auto* midi = clip.content.midi()) {
    const std::int64_t w = tick_distance(clip.start, at, tempo, rate);
    midi::Sequence before;
    midi::Sequence after;
    split_sequence(*midi->sequence, w, &before, after);
    left.content.midi()->sequence = std::move(before);
    right.content.midi()->sequence = std::move(after);
  }
  return std::pair{std::move(left), std::move(right)};
}

void rebase_midi_start(Clip& clip, std::int64_t old_start, const time::TempoMap& tempo, std::uint32_t rate) {
  auto* midi = clip.content.midi();
  if (midi == nullptr) return;
  const std::int64_t d = tick_distance(old_start, clip.start, tempo, rate);
  if (d == 0) return;
  midi::Sequence moved;
  split_sequence(*midi->sequence, d, nullptr, moved);
  midi->sequence = std::move(moved);
}

std::uint64_t separate_at(Session& session, TrackId track, std::int64_t at) {
  if (detail::active_clips(session, track) == nullptr) return 0;
  std::size_t spanning = 0;
  for (const auto& c : session.track(track)->clips()) spanning += detail::spans(c, at) ? 1 : 0;
  // Every id is drawn before the first cut, so they come out as one ascending run.
  std::vector<ClipId> ids;
  ids.reserve(spanning);
  for (std::size_t i = 0; i < spanning; ++i) ids.push_back(session.new_clip_id());

  auto& clips = *detail::active_clips(session, track);
  if (spanning > 0) {
    std::vector<Clip> rebuilt;
    rebuilt.reserve(clips.size() + spanning);
    for (auto& c : clips) {
      if (!detail::spans(c, at)) {
        rebuilt.push_back(std::move(c));
        continue;
      }
      // The first spanning clip takes the highest id.
      const ClipId id = ids.back();
      ids.pop_back();
      auto pieces = split_clip(c, at, id, session.tempo, session.sample_rate);
      copy_clip_effects(session, c.id, id);
      rebuilt.push_back(std::move(pieces->first));
      rebuilt.push_back(std::move(pieces->second));
    }
    clips = std::move(rebuilt);
  }
  detail::sort_clips(clips);
  return spanning;
}

std::uint64_t separate_at_each(Session& session, TrackId track, std::span<const std::int64_t> positions) {
  const auto* t = session.track(track);
  if (t == nullptr || t->active() == nullptr) return 0;
  // Clips apart from each other are each cut by at most one position at a time, and positions in order
  // meet the clips in order: one walk down the list cuts where each call in turn would, drawing the
  // same ids. Anything else takes the calls one by one.
  if (!std::is_sorted(positions.begin(), positions.end()) || !in_order_apart(t->clips())) {
    std::uint64_t n = 0;
    for (const auto p : positions) n += separate_at(session, track, p);
    return n;
  }
  auto& clips = *detail::active_clips(session, track);
  std::vector<Clip> out;
  out.reserve(clips.size() + positions.size());
  std::uint64_t n = 0;
  auto p = positions.begin();
  for (auto& c : clips) {
    Clip rest = std::move(c);
    for (; p != positions.end() && *p < rest.end(); ++p) {
      if (!detail::spans(rest, *p)) continue;
      auto pieces = split_clip(rest, *p, session.new_clip_id(), session.tempo, session.sample_rate);
      copy_clip_effects(session, rest.id, pieces->second.id);
      out.push_back(std::move(pieces->first));
      rest = std::move(pieces->second);
      ++n;
    }
    out.push_back(std::move(rest));
  }
  clips = std::move(out);
  return n;
}

std::vector<Clip> clear_range(Session& session, TrackId track, std::int64_t start, std::int64_t end,
                              bool ripple) {
  if (start >= end) return {};
  separate_at(session, track, start);
  separate_at(session, track, end);
  auto* clips = detail::active_clips(session, track);
  if (clips == nullptr) return {};
  std::vector<Clip> removed;
  std::vector<Clip> kept;
  kept.reserve(clips->size());
  for (auto& c : *clips) {
    if (c.start >= start && c.end() <= end) {
      c.start = sat_sub(c.start, start);
      removed.push_back(std::move(c));
    } else {
      kept.push_back(std::move(c));
    }
  }
  if (ripple) {
    const std::int64_t gap = sat_sub(end, start);
    for (auto& c : kept) {
      if (c.start >= end) c.start = sat_sub(c.start, gap);
    }
  }
  *clips = std::move(kept);
  detail::sort_clips(*clips);
  return removed;
}

void place_clip(Session& session, TrackId track, Clip clip) {
  clear_range(session, track, clip.start, clip.end(), false);
  auto* clips = detail::active_clips(session, track);
  if (clips == nullptr) return;
  // The list is in order after the clear; the new clip goes where a sort would put it.
  const auto at = std::upper_bound(clips->begin(), clips->end(), clip, clip_before);
  clips->insert(at, std::move(clip));
}

namespace {

// Puts clips whose stretches were cleared into the track's playlist as they are.
void put_all(Session& session, TrackId track, std::vector<Clip> group) {
  auto* clips = detail::active_clips(session, track);
  if (clips == nullptr) return;
  clips->reserve(clips->size() + group.size());
  for (auto& c : group) clips->push_back(std::move(c));
  detail::sort_clips(*clips);
}

}  // namespace

void place_clips(Session& session, TrackId track, std::vector<Clip> clips) {
  // Each stretch is cleared before any clip of the group is in, so no clip of the group cuts another;
  // the ids of cut pieces are drawn in the order `place_clip` for each in turn would draw them.
  for (const auto& c : clips) clear_range(session, track, c.start, c.end(), false);
  put_all(session, track, std::move(clips));
}

void place_instead(Session& session, TrackId track, const Clip& old, Clip clip) {
  const std::int64_t a = clip.start;
  const std::int64_t b = clip.end();
  const std::int64_t old_a = old.start;
  const std::int64_t old_b = old.end();
  if (a < old_a) clear_range(session, track, a, std::min(b, old_a), false);
  if (b > old_b) clear_range(session, track, std::max(a, old_b), b, false);
  auto* clips = detail::active_clips(session, track);
  if (clips == nullptr) return;
  detail::sort_clips(*clips);
  const auto at = std::upper_bound(clips->begin(), clips->end(), clip, clip_before);
  clips->insert(at, std::move(clip));
}

void insert_silence(Session& session, TrackId track, std::int64_t start, std::int64_t end) {
  if (start >= end) return;
  separate_at(session, track, start);
  auto* clips = detail::active_clips(session, track);
  if (clips == nullptr) return;
  const std::int64_t gap = sat_sub(end, start);
  // The whole tail moves by one amount, so the order holds without sorting.
  for (auto& c : *clips) {
    if (c.start >= start) c.start = sat_add(c.start, gap);
  }
}

std::vector<Clip> copy_range(const Session& session, TrackId track, std::int64_t start, std::int64_t end) {
  const auto* t = session.track(track);
  if (t == nullptr || t->active() == nullptr || start >= end) return {};
  std::vector<Clip> out;
  for (const auto& c : t->clips()) {
    const std::int64_t a = std::max(c.start, start);
    const std::int64_t b = std::min(c.end(), end);
    if (a >= b) continue;
    Clip copy = c;
    if (c.start < start) {
      copy.trim_start_to(start);
      rebase_midi_start(copy, c.start, session.tempo, session.sample_rate);
    }
    if (c.end() > end) {
      copy.length = sat_sub(end, copy.start);
      copy.clamp_fades();
    }
    carry_fades(c, copy, sat_sub(copy.start, c.start));
    copy.start = sat_sub(copy.start, start);
    out.push_back(std::move(copy));
  }
  return out;
}

namespace {

// Places `copies` one after another exactly as `place_clip` would, drawing each copy's id just before
// placing it, but in one pass over the playlist: placing them one by one moves the whole list for every
// copy, which made pasting a long playlist take time in the square of its length. The playlist must be in
// order with no two clips overlapping, the copies in order of start; the caller checks. Copies that lie
// over each other stay layered: a copy clears only what the playlist had under it, and what an earlier
// copy left of a cut clip past its end lies at or after that end, where the next copy starts before.
void place_in_one_pass(Session& session, std::vector<Clip>& clips, std::vector<Clip> copies,
                       std::vector<ClipId>& ids) {
  std::vector<Clip> out;
  out.reserve(clips.size() + copies.size());
  std::optional<Clip> head;  // the piece left of a cut clip, standing in for clips[next - 1]
  std::size_t next = 0;
  const auto current = [&]() -> Clip* {
    if (head) return &*head;
    return next < clips.size() ? &clips[next] : nullptr;
  };
  const auto advance = [&] {
    if (head) {
      head.reset();
    } else {
      ++next;
    }
  };
  const auto cut = [&](Clip& c, std::int64_t at) {
    auto pieces = split_clip(c, at, session.new_clip_id(), session.tempo, session.sample_rate);
    copy_clip_effects(session, c.id, pieces->second.id);
    advance();
    head = std::move(pieces->second);
    return std::move(pieces->first);
  };
  for (auto& copy : copies) {
    const ClipId copied = copy.id;
    copy.id = session.new_clip_id();
    copy_clip_effects(session, copied, copy.id);
    ids.push_back(copy.id);
    const std::int64_t a = copy.start;
    const std::int64_t b = copy.end();
    // Clips before the copy stay; one reaching into it is cut at its start.
    for (Clip* c = current(); c != nullptr && c->start < a; c = current()) {
      if (c->end() <= a) {
        out.push_back(std::move(*c));
        advance();
      } else {
        out.push_back(cut(*c, a));
      }
    }
    // Clips under the copy go; one reaching past its end is cut there and keeps its tail.
    for (Clip* c = current(); c != nullptr && c->start < b; c = current()) {
      if (c->end() <= b) {
        advance();
      } else {
        cut(*c, b);
      }
    }
    out.push_back(std::move(copy));
  }
  if (head) out.push_back(std::move(*head));
  for (; next < clips.size(); ++next) out.push_back(std::move(clips[next]));
  clips = std::move(out);
}

}  // namespace

std::vector<ClipId> paste(Session& session, TrackId track, std::int64_t at, std::span<const Clip> clips,
                          std::int64_t min_shift, bool insert) {
  std::int64_t extent = 0;
  for (const auto& c : clips) extent = std::max(extent, c.end());
  if (insert) {
    separate_at(session, track, at);
    if (auto* list = detail::active_clips(session, track)) {
      const std::int64_t shift = std::max(min_shift, extent);
      for (auto& c : *list) {
        if (c.start >= at) c.start = sat_add(c.start, shift);
      }
    }
  }
  std::vector<ClipId> ids;
  ids.reserve(clips.size());
  std::vector<Clip> copies(clips.begin(), clips.end());
  for (auto& c : copies) c.start = sat_add(c.start, at);
  if (auto* list = clips.empty() ? nullptr : detail::active_clips(session, track)) {
    if (in_start_order(copies) && in_order_apart(*list)) {
      place_in_one_pass(session, *list, std::move(copies), ids);
      return ids;
    }
  }
  // The copies go down together (`place_clips`), each id drawn just before its stretch is cleared.
  for (auto& copy : copies) {
    const ClipId copied = copy.id;
    copy.id = session.new_clip_id();
    copy_clip_effects(session, copied, copy.id);
    ids.push_back(copy.id);
    clear_range(session, track, copy.start, copy.end(), false);
  }
  put_all(session, track, std::move(copies));
  return ids;
}

ClipPlacer::Lane* ClipPlacer::lane(TrackId track) {
  auto [it, fresh] = lanes_.try_emplace(track.value);
  Lane& lane = it->second;
  if (fresh) {
    if (detail::active_clips(session_, track) == nullptr) {
      lanes_.erase(it);
      return nullptr;
    }
    auto& list = *detail::active_clips(session_, track);
    if (in_order_apart(list)) {
      lane.starts.reserve(list.size());
      for (auto& c : list) {
        lane.starts.emplace(c.id.value, c.start);
        lane.clips.emplace_hint(lane.clips.end(), c.start, std::move(c));
      }
      list.clear();
      lane.held = true;
    }
  }
  return &lane;
}

void ClipPlacer::place(TrackId track, Clip clip) {
  Lane* found = lane(track);
  if (found == nullptr) return;
  Lane& lane = *found;
  const std::int64_t a = clip.start;
  const std::int64_t b = clip.end();
  // An empty clip would sit on top of its neighbour's edge, which a list held by start cannot show.
  if (lane.held && b <= a) give_back(track, lane);
  if (!lane.held) {
    place_clip(session_, track, std::move(clip));
    return;
  }
  auto& clips = lane.clips;
  // The clip reaching over `at`, if any, is cut there: the one before the first starting at or after it.
  const auto cut_at = [&](std::int64_t at) {
    auto next = clips.lower_bound(at);
    if (next == clips.begin()) return;
    auto& before = std::prev(next)->second;
    if (!detail::spans(before, at)) return;
    auto pieces = split_clip(before, at, session_.new_clip_id(), session_.tempo, session_.sample_rate);
    copy_clip_effects(session_, before.id, pieces->second.id);
    before = std::move(pieces->first);
    lane.starts[pieces->second.id.value] = at;
    clips.emplace_hint(next, at, std::move(pieces->second));
  };
  cut_at(a);
  cut_at(b);
  const auto from = clips.lower_bound(a);
  const auto to = clips.lower_bound(b);
  for (auto it = from; it != to; ++it) lane.starts.erase(it->second.id.value);
  clips.erase(from, to);
  lane.starts[clip.id.value] = a;
  clips.emplace(a, std::move(clip));
}

bool ClipPlacer::hold(TrackId track) {
  const Lane* found = lane(track);
  return found != nullptr && found->held;
}

const ClipPlacer::Lane* ClipPlacer::held_lane(TrackId track) const {
  const auto it = lanes_.find(track.value);
  return it != lanes_.end() && it->second.held ? &it->second : nullptr;
}

const Clip* ClipPlacer::find(TrackId track, ClipId id) const {
  const Lane* lane = held_lane(track);
  if (lane == nullptr) return nullptr;
  const auto start = lane->starts.find(id.value);
  return start == lane->starts.end() ? nullptr : &lane->clips.at(start->second);
}

const Clip* ClipPlacer::before(TrackId track, const Clip& clip) const {
  const Lane* lane = held_lane(track);
  if (lane == nullptr) return nullptr;
  const auto it = lane->clips.lower_bound(clip.start);
  return it == lane->clips.begin() ? nullptr : &std::prev(it)->second;
}

const Clip* ClipPlacer::at_or_after(TrackId track, std::int64_t at) const {
  const Lane* lane = held_lane(track);
  if (lane == nullptr) return nullptr;
  const auto it = lane->clips.lower_bound(at);
  return it == lane->clips.end() ? nullptr : &it->second;
}

bool ClipPlacer::move(TrackId track, ClipId id, std::int64_t offset) {
  const Clip* found = find(track, id);
  if (found == nullptr || found->edit_locked || found->time_locked) return false;
  Lane& lane = lanes_.at(track.value);
  const auto it = lane.clips.find(found->start);
  Clip c = std::move(it->second);
  lane.clips.erase(it);
  lane.starts.erase(id.value);
  c.start = std::max<std::int64_t>(sat_add(c.start, offset), 0);
  place(track, std::move(c));
  return true;
}

void ClipPlacer::place_together(TrackId track, std::vector<Clip> clips) {
  if (apart(clips)) {
    for (auto& c : clips) place(track, std::move(c));
    return;
  }
  // Layered clips cannot be held by start: the playlist goes back to the session for good.
  if (const auto it = lanes_.find(track.value); it != lanes_.end()) give_back(track, it->second);
  place_clips(session_, track, std::move(clips));
}

std::vector<ClipId> ClipPlacer::paste(TrackId track, std::int64_t at, std::span<const Clip> clips) {
  if (!apart(clips)) {
    if (const auto it = lanes_.find(track.value); it != lanes_.end()) give_back(track, it->second);
    return edit::paste(session_, track, at, clips, 0, false);
  }
  std::vector<ClipId> ids;
  ids.reserve(clips.size());
  for (const auto& c : clips) {
    Clip copy = c;
    copy.id = session_.new_clip_id();
    copy_clip_effects(session_, c.id, copy.id);
    copy.start = sat_add(copy.start, at);
    ids.push_back(copy.id);
    place(track, std::move(copy));
  }
  return ids;
}

void ClipPlacer::give_back(TrackId track, Lane& lane) {
  if (!lane.held) return;
  auto& list = *detail::active_clips(session_, track);
  list.reserve(lane.clips.size());
  for (auto& [start, c] : lane.clips) list.push_back(std::move(c));
  lane.clips.clear();
  lane.starts.clear();
  lane.held = false;
}

void ClipPlacer::finish() {
  for (auto& [track, lane] : lanes_) give_back(TrackId{track}, lane);
  lanes_.clear();
}

std::uint64_t move_clips(Session& session, std::span<const ClipId> ids, std::int64_t offset, bool to_target,
                         TrackId target) {
  const std::unordered_set<std::uint64_t> wanted = [&] {
    std::unordered_set<std::uint64_t> set;
    for (const auto id : ids) set.insert(id.value);
    return set;
  }();
  const auto movable = [&](const Clip& c) {
    return wanted.contains(c.id.value) && !c.edit_locked && !c.time_locked;
  };

  // Taking clips off their tracks for a target that cannot receive them would lose them.
  if (to_target) {
    const auto* t = session.track(target);
    if (t == nullptr || t->active() == nullptr) return 0;
  }

  std::vector<std::pair<TrackId, Clip>> taken;
  for (std::size_t i = 0; i < session.tracks.size(); ++i) {
    const auto& t = *session.tracks[i];
    if (t.active() == nullptr || std::none_of(t.clips().begin(), t.clips().end(), movable)) continue;
    const TrackId own = t.id;
    auto& clips = session.tracks[i].mut().active_mut()->clips.mut();
    std::vector<Clip> kept;
    for (auto& c : clips) {
      if (movable(c)) {
        taken.emplace_back(own, std::move(c));
      } else {
        kept.push_back(std::move(c));
      }
    }
    clips = std::move(kept);
  }
  // The clips of one track move as a group and keep their layering among themselves. Where the start of
  // the timeline stops some of them, the group has lost its shape: its clips are placed one by one.
  ClipPlacer placer(session);
  for (std::size_t first = 0; first < taken.size();) {
    const TrackId own = taken[first].first;
    std::size_t last = first;
    while (last < taken.size() && taken[last].first == own) ++last;
    std::vector<Clip> group;
    group.reserve(last - first);
    bool rigid = true;
    for (std::size_t k = first; k < last; ++k) {
      Clip& c = taken[k].second;
      const std::int64_t moved = sat_add(c.start, offset);
      rigid = rigid && moved >= 0 && sat_sub(moved, offset) == c.start;
      c.start = std::max<std::int64_t>(moved, 0);
      group.push_back(std::move(c));
    }
    const TrackId onto = to_target ? target : own;
    if (rigid) {
      placer.place_together(onto, std::move(group));
    } else {
      for (auto& c : group) placer.place(onto, std::move(c));
    }
    first = last;
  }
  placer.finish();
  return taken.size();
}

}  // namespace halvorin::engine::edit
