// Edit commands that cut, join, trim, move, mute and fade the clips of the target tracks, and insert
// silence.

#include <halvorin/base/numbers.hpp>
#include <halvorin/engine/clips.hpp>
#include <halvorin/engine/edit.hpp>
#include <halvorin/model/clip.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <unordered_set>

#include "cmd/edit/handlers.hpp"

namespace halvorin::engine::cmd::edit {

using model::ClipId;
using model::TrackId;
using model::clip::Clip;
using model::clip::FadeShape;
using model::session::Session;

// Reads the tracks before the range, so when both are wrong the caller reports the track error.
// The range is handed on as `range_param` gives it: an empty one is not refused here, which lets
// `heal` and `insert_silence` decide for themselves what an empty range means.
Read<Target> tracks_and_range(const Engine& engine, std::string_view id, const Value& params) {
  auto tracks = tracks_required(engine, id, params);
  if (!tracks) return std::unexpected(tracks.error());
  auto range = range_param(engine, id, params);
  if (!range) return std::unexpected(range.error());
  return Target{std::move(*tracks), *range};
}

Read<Target> tracks_and_filled_range(const Engine& engine, std::string_view id, const Value& params,
                                     std::string_view empty) {
  // A failed read skips the range test and goes out unchanged through the last return, keeping its
  // own error. A range of 4800..4800 counts as empty, because the end is exclusive, and is refused
  // with the caller's wording in `empty`.
  auto target = tracks_and_range(engine, id, params);
  if (target && target->range.start >= target->range.end) return std::unexpected(bad(id, std::string(empty)));
  return target;
}

namespace {

// The clip's owner and the clip itself, held for change; the owner's playlist must be re-sorted after a
// start moved.
struct Found {
  // Both pointers are null when the id was not found, so testing `clip` is enough before using
  // either.
  model::track::Playlist* playlist = nullptr;
  Clip* clip = nullptr;
};

Found find_mut(Session& s, ClipId id) {
  auto where = s.find_clip(id);
  if (!where) return {};
  // `find_clip` has just named this track, which is why the result of `track_mut` is used without
  // a null test. The clip is then looked up again by id in the track's active playlist to get it
  // in changeable form.
  auto* playlist = s.track_mut(where->first)->active_mut();
  return {playlist, playlist->clip_mut(id)};
}

// Where an audio clip's file lies on the timeline as the clip plays it, through its stretch: [first, end).
struct FileSpan {
  std::int64_t first;
  std::int64_t end;
};

// Gives nothing for a clip without audio content and for audio whose source is not in the session.
// `trim_each` passes over such clips without counting them.
std::optional<FileSpan> file_span(const Session& s, const Clip& c) {
  const auto* audio = c.content.audio();
  if (!audio) return std::nullopt;
  const auto* source = s.source(audio->source);
  if (!source) return std::nullopt;
  // The frame count is capped while still unsigned; casting a larger value straight to the signed
  // type would turn it negative and put the file's end before its start.
  const auto frames = static_cast<std::int64_t>(
      std::min<std::uint64_t>(source->frames, std::numeric_limits<std::int64_t>::max()));
  const auto [first, end] = c.file_span(frames);
  return FileSpan{first, end};
}

// The clip reaches from its file's first frame to its last.
void trim_clip_to_file(Clip& c, const FileSpan& span) {
  // The start is trimmed first because the length is measured from `c.start` as that call leaves
  // it. With a span of 100..500 and the start landing on 100, the length is 400. A span that ends
  // at or before the start still leaves a length of 1, through the `start + 1` floor. The fades
  // are clamped last, against the new length.
  c.trim_start_to(span.first);
  c.length = std::max(span.end, base::sat_add(c.start, 1)) - c.start;
  c.clamp_fades();
}

// The earliest start among the listed clips, each found where `find_clip` finds it (the first clip with
// its id, tracks in order); one walk over the playlists instead of a search per id.
std::optional<std::int64_t> earliest_start(const Session& s, std::span<const ClipId> ids) {
  // Holding the ids in a set also folds repeated entries in the list into one.
  std::unordered_set<std::uint64_t> wanted;
  for (auto id : ids) wanted.insert(id.value);
  // Stays empty when none of the ids is found; `move_clips` then measures from 0.
  std::optional<std::int64_t> earliest;
  for (const auto& t : s.tracks)
    for (const auto& c : t->clips())
      // Erasing the id on its first hit leaves later clips with the same id out, as the search would.
      if (wanted.erase(c.id.value) > 0) earliest = earliest ? std::min(*earliest, c.start) : c.start;
  return earliest;
}

}  // namespace

// ---- separate, heal, trim ---------------------------------------------------------------------------

CmdResult separate(Engine& engine, const Value& params) {
  constexpr std::string_view id = "edit.separate";
  auto tracks = tracks_required(engine, id, params);
  if (!tracks) return std::unexpected(tracks.error());
  auto at = position_param(engine, id, params, "at");
  if (!at) return std::unexpected(at.error());
  std::vector<std::int64_t> positions;
  // An explicit `at` wins and the range is not even read, so a bad `start` or `end` beside it
  // raises no error.
  if (*at) {
    positions.push_back(**at);
  } else {
    auto range = range_param(engine, id, params);
    if (!range) return std::unexpected(range.error());
    positions.push_back(range->start);
    // An insertion point has one position, not two: 4800..4800 cuts once, while 4800..9600 cuts at
    // both edges.
    if (range->end > range->start) positions.push_back(range->end);
  }
  // The changeable session is fetched only once every parameter has been read, so a bad parameter
  // returns before anything is touched.
  auto& s = engine.session_mut();
  std::uint64_t n = 0;
  for (auto t : *tracks)
    for (auto p : positions) n += engine::edit::separate_at(s, t, p);
  return Value{{"separated", n}};
}

CmdResult separate_on_grid(Engine& engine, const Value& params) {
  auto target = tracks_and_range(engine, "edit.separate_on_grid", params);
  if (!target) return std::unexpected(target.error());
  auto& s = engine.session_mut();
  // The grid positions depend on the session's settings and not on a track, so they are worked out
  // once and the same list is applied to each target track.
  const auto lines =
      s.edit.grid.lines(target->range.start, target->range.end, 10000, s.sample_rate, s.tempo, s.frame_rate);
  std::uint64_t n = 0;
  for (auto t : target->tracks) n += engine::edit::separate_at_each(s, t, lines);
  return Value{{"separated", n}};
}

CmdResult heal(Engine& engine, const Value& params) {
  auto target = tracks_and_range(engine, "edit.heal", params);
  if (!target) return std::unexpected(target.error());
  auto [start, end] = target->range;
  // An insertion point heals the boundary it sits on.
  if (start == end) {
    // Widens a copy of the range by one sample on each side, so a boundary at 4800 lies inside
    // 4799..4801. The saturating arithmetic keeps a position at the limit of the integer type from
    // wrapping round.
    start = base::sat_sub(start, 1);
    end = base::sat_add(end, 1);
  }
  auto& s = engine.session_mut();
  std::uint64_t n = 0;
  for (auto t : target->tracks) n += engine::edit::heal(s, t, start, end);
  return Value{{"healed", n}};
}

CmdResult trim_to_selection(Engine& engine, const Value& params) {
  auto target = tracks_and_range(engine, "edit.trim_to_selection", params);
  if (!target) return std::unexpected(target.error());
  auto& s = engine.session_mut();
  std::uint64_t n = 0;
  for (auto t : target->tracks) n += engine::edit::trim_to(s, t, target->range.start, target->range.end);
  return Value{{"trimmed", n}};
}

// Shared by `trim_start` and `trim_end`; `start` says which edge of the clips moves.
CmdResult trim_edge(Engine& engine, const Value& params, bool start) {
  constexpr std::string_view id = "edit.trim";
  auto tracks = tracks_required(engine, id, params);
  if (!tracks) return std::unexpected(tracks.error());
  auto at = position_param(engine, id, params, "at");
  if (!at) return std::unexpected(at.error());
  auto& s = engine.session_mut();
  // Without `at` the edge goes to the start of the edit selection, also when that selection is a
  // range.
  const auto p = at->value_or(s.edit.selection.start);
  std::uint64_t n = 0;
  for (auto t : *tracks)
    n += start ? engine::edit::trim_start_to(s, t, p) : engine::edit::trim_end_to(s, t, p);
  return Value{{"trimmed", n}};
}

namespace {

// Trims each listed audio clip against where its file lies (`trim` given the clip and that span) and keeps
// the playlists in order; returns how many were trimmed.
template <class Trim>
std::uint64_t trim_each(Session& s, std::span<const ClipId> ids, Trim trim) {
  // Built before the first trim, since it also decides between the two ways below.
  const more_util::ClipIndex index(s);
  std::uint64_t n = 0;
  if (!index.unique()) {
    // A clip found again after a sort may be another of the clips sharing its id: each is sorted at once.
    for (auto id : ids) {
      // The clip is searched for afresh in each round, and its pointer is not used again after the
      // sort, which can reorder the playlist.
      auto found = find_mut(s, id);
      if (!found.clip) continue;
      auto span = file_span(s, *found.clip);
      if (!span) continue;
      trim(*found.clip, *span);
      found.playlist->sort();
      ++n;
    }
    return n;
  }
  // With every id held once, clips are found by id whatever their order, and the (start, id) order one
  // sort gives at the end is the one a sort after each trim would leave.
  std::vector<model::TrackId> trimmed;
  for (auto id : ids) {
    auto* c = index.find_mut(s, id);
    if (c == nullptr) continue;
    auto span = file_span(s, *c);
    if (!span) continue;
    trim(*c, *span);
    // Only tracks with a clip that was really trimmed are noted, so the other playlists are not
    // sorted. An id listed twice is trimmed and counted twice, as in the branch above.
    trimmed.push_back(index.find(s, id)->first);
    ++n;
  }
  // `std::unique` drops only neighbouring equals, so the tracks are sorted first: 3, 1, 3 becomes
  // 1, 3, 3 and then 1, 3, and each playlist is sorted once.
  std::ranges::sort(trimmed);
  trimmed.erase(std::unique(trimmed.begin(), trimmed.end()), trimmed.end());
  for (auto track : trimmed) s.track_mut(track)->active_mut()->sort();
  return n;
}

}  // namespace

CmdResult trim_to_file(Engine& engine, const Value& params) {
  const auto ids = clip_ids_param(engine, params);
  auto& s = engine.session_mut();
  return Value{{"trimmed", trim_each(s, ids, trim_clip_to_file)}};
}

CmdResult trim_to_fill(Engine& engine, const Value& params) {
  auto range = range_param(engine, "edit.trim_to_fill_selection", params);
  if (!range) return std::unexpected(range.error());
  const auto ids = clip_ids_param(engine, params);
  auto& s = engine.session_mut();
  const auto n = trim_each(s, ids, [&](Clip& c, const FileSpan& span) {
    // The clip ends up on the overlap of its file and the range. With the file at 1000..9000 and a
    // range of 2000..12000, the start goes to 2000, the end to 9000 and the length becomes 7000.
    c.trim_start_to(std::max(range->start, span.first));
    const auto end = std::min(span.end, range->end);
    // Where file and range do not overlap, the end can fall at or before the start; the floor of 1
    // keeps the length positive.
    c.length = std::max<std::int64_t>(base::sat_sub(end, c.start), 1);
    c.clamp_fades();
  });
  return Value{{"trimmed", n}};
}

// ---- moving clips -----------------------------------------------------------------------------------

CmdResult move_clips(Engine& engine, const Value& params) {
  constexpr std::string_view id = "edit.move_clips";
  const auto ids = clip_ids_param(engine, params);
  if (ids.empty()) return std::unexpected(bad(id, "no clips"));
  auto track = track_param(engine, id, params, "track");
  if (!track) return std::unexpected(track.error());
  const auto& session = engine.session();
  // The earliest clip is the anchor that `to` refers to. It is read before the move, because the
  // offset is measured from the old position.
  const auto first = earliest_start(session, ids).value_or(0);
  auto by = position_param(engine, id, params, "by");
  if (!by) return std::unexpected(by.error());
  auto to = position_param(engine, id, params, "to");
  if (!to) return std::unexpected(to.error());
  // `by` takes precedence over `to`, and with neither the offset stays 0. With the earliest clip
  // at 4800 and `to` at 9600 the offset is 4800, and that one offset is handed over for all the
  // clips.
  std::int64_t offset = 0;
  if (*by)
    offset = **by;
  else if (*to)
    offset = base::sat_sub(**to, first);
  const auto mode = session.edit.edit_mode;
  const bool grid = mode == model::session::EditMode::Grid || mode == model::session::EditMode::GridRelative;
  // Snapping depends on `to` being present, so it also applies to a `by` sent along with it; a
  // `by` alone is taken exactly.
  if (grid && raw_param(params, "to")) {
    // The landing place of the earliest clip is snapped, not the offset itself. A clip at 1000
    // with an offset of 5300 would land on 6300; if the grid gives 6000, the offset becomes 5000.
    const auto line = session.edit.grid.snap(base::sat_add(first, offset), session.sample_rate, session.tempo,
                                             session.frame_rate);
    offset = base::sat_sub(line, first);
  }
  auto& s = engine.session_mut();
  const auto moved = engine::edit::move_clips(s, ids, offset, track->has_value(), track->value_or(TrackId{}));
  // The selection takes the ids as they were given, including those that match no clip.
  s.edit.selected_clips = ids;
  return Value{{"by", offset}, {"moved", moved}};
}

CmdResult nudge(Engine& engine, const Value& params) {
  const auto dir = whole_param(params, "direction");
  // Only the sign counts: -5 means one direction step back, while 0 or a missing value means
  // forward.
  const std::int64_t direction = dir && *dir < 0 ? -1 : 1;
  const auto count = std::clamp<std::int64_t>(whole_param(params, "count").value_or(1), 1, 1000);
  const auto& session = engine.session();
  // The step is measured at the start of the selection, before it moves, and is at least one
  // sample so that a nudge has an effect.
  const auto step = std::max<std::int64_t>(
      session.edit.nudge.step_samples(session.edit.selection.start, session.sample_rate, session.tempo,
                                      session.frame_rate),
      1);
  const auto ids = clip_ids_param(engine, params);
  auto& s = engine.session_mut();
  // `count * direction` stays within -1000..1000 and cannot overflow; the product with the step
  // can, hence the saturating multiply.
  const auto offset = base::sat_mul(count * direction, step);
  std::uint64_t moved = 0;
  if (!ids.empty()) moved = engine::edit::move_clips(s, ids, offset, false, TrackId{});
  auto& sel = s.edit.selection;
  sel.start = base::sat_add(sel.start, offset);
  sel.end = base::sat_add(sel.end, offset);
  // Slides the selection back to 0 with its length kept: -300..700 becomes 0..1000. The end must
  // be corrected first, since it needs the negative start.
  if (sel.start < 0) {
    sel.end = base::sat_sub(sel.end, sel.start);
    sel.start = 0;
  }
  return Value{{"by", offset}, {"moved", moved}};
}

CmdResult shift(Engine& engine, const Value& params) {
  constexpr std::string_view id = "edit.shift";
  auto by = position_param(engine, id, params, "by");
  if (!by) return std::unexpected(by.error());
  if (!*by) return std::unexpected(bad(id, "`by` is required"));
  const bool later = bool_param(params, "later").value_or(true);
  const auto ids = clip_ids_param(engine, params);
  auto& s = engine.session_mut();
  // Negating by saturating subtraction also copes with the lowest integer, whose plain negation
  // would overflow. Unlike `nudge`, this leaves the edit selection where it is.
  const auto offset = later ? **by : base::sat_sub(0, **by);
  const auto moved = engine::edit::move_clips(s, ids, offset, false, TrackId{});
  return Value{{"moved", moved}};
}

CmdResult mute_clips(Engine& engine, const Value& params) {
  const auto ids = clip_ids_param(engine, params);
  auto& s = engine.session_mut();
  const more_util::ClipIndex index(s);
  // One unmuted clip among those listed is enough to mute them all; only when every clip found is
  // already muted does the command unmute them. A mixed selection therefore becomes muted first.
  bool mute = false;
  for (auto id : ids)
    if (auto found = index.find(s, id); found && !found->second->muted) {
      mute = true;
      break;
    }
  for (auto id : ids)
    if (auto* c = index.find_mut(s, id)) c->muted = mute;
  // `clips` counts the ids listed, not the clips found.
  return Value{{"clips", ids.size()}, {"muted", mute}};
}

// ---- fades and silence ------------------------------------------------------------------------------

CmdResult fades_create(Engine& engine, const Value& params) {
  constexpr std::string_view id = "edit.fades_create";
  auto target = tracks_and_range(engine, id, params);
  if (!target) return std::unexpected(target.error());
  // This shape is used only when `shape` is absent; a name that is not known is refused and does
  // not fall back to it.
  auto shape = FadeShape::EqualPower;
  if (auto text = str_param(params, "shape")) {
    auto known = model::clip::fade_shape_from_id(*text);
    if (!known) return std::unexpected(bad(id, "unknown fade shape"));
    shape = *known;
  }
  auto& s = engine.session_mut();
  std::uint64_t total = 0;
  for (auto t : target->tracks)
    total += engine::edit::create_fades(s, t, target->range.start, target->range.end, shape);
  // Creating nothing is an error here, so the user learns why no fade appeared; `fades_delete`
  // simply answers 0.
  if (total == 0)
    return std::unexpected(
        bad(id, "the selection must cover a clip start, end or the boundary between two clips"));
  return Value{{"fades", total}};
}

CmdResult fades_delete(Engine& engine, const Value& params) {
  auto target = tracks_and_range(engine, "edit.fades_delete", params);
  if (!target) return std::unexpected(target.error());
  auto& s = engine.session_mut();
  std::uint64_t total = 0;
  for (auto t : target->tracks)
    total += engine::edit::delete_fades(s, t, target->range.start, target->range.end);
  return Value{{"deleted", total}};
}

CmdResult fade_to(Engine& engine, const Value& params, bool to_start) {
  auto tracks = tracks_required(engine, "edit.fade_to", params);
  if (!tracks) return std::unexpected(tracks.error());
  auto& s = engine.session_mut();
  const auto p = s.edit.selection.start;
  std::uint64_t total = 0;
  for (auto t : *tracks) {
    const auto* track = s.track(t);
    if (!track) continue;
    std::optional<std::pair<std::int64_t, std::int64_t>> span;
    // Clips are half-open, so a position on the joint of 1000..5000 and 5000..9000 belongs to the
    // second one. The first match wins if clips overlap.
    for (const auto& c : track->clips())
      if (c.start <= p && p < c.end()) {
        // For a clip at 1000..5000 and a position of 2000, fading to the start covers 1000..2000
        // and fading to the end covers 2000..5000. The bounds are copied out and the walk ended
        // before `create_fades` gets the session to change.
        span = to_start ? std::pair{c.start, p} : std::pair{p, c.end()};
        break;
      }
    if (span) total += engine::edit::create_fades(s, t, span->first, span->second, FadeShape::EqualPower);
  }
  return Value{{"fades", total}};
}

CmdResult insert_silence(Engine& engine, const Value& params) {
  auto target = tracks_and_range(engine, "edit.insert_silence", params);
  if (!target) return std::unexpected(target.error());
  const auto [start, end] = target->range;
  const auto length = base::sat_sub(end, start);
  auto& s = engine.session_mut();
  for (auto t : target->tracks) {
    if (start < end) engine::edit::insert_silence(s, t, start, end);
    // The automation lanes belong to the track and not to a playlist, so they are moved here by
    // the same amount as the silence: for 1000..3000, by 2000 from position 1000 on. An empty
    // range shifts them by 0.
    if (auto* track = s.track_mut(t))
      for (auto& lane : track->automation) lane.shift_from(start, start < end ? length : 0);
  }
  return Value{{"inserted", length}};
}

}  // namespace halvorin::engine::cmd::edit
