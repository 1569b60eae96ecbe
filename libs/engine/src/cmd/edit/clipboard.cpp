// Edit commands that move material through the clipboard or copy it in place: cut, copy, paste, clear,
// repeat to fill, the clip-gain and automation clears, duplicate, repeat and copy to a new playlist.

#include <halvorin/base/numbers.hpp>
#include <halvorin/engine/clip_effects.hpp>
#include <halvorin/engine/clips.hpp>
#include <halvorin/engine/edit.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <span>
#include <unordered_set>
#include <utility>

#include "cmd/edit/handlers.hpp"

namespace halvorin::engine::cmd::edit {

using model::ClipId;
using model::TrackId;
using model::automation::AutomationLane;
using model::automation::AutoParam;
using model::clip::Clip;
using model::session::EditMode;
using model::session::Session;

namespace {

// Decides which automation lanes a command touches. A filter value outside the listed cases
// matches nothing.
bool matches(LaneFilter filter, const AutoParam& param) {
  switch (filter) {
    case LaneFilter::All:
      return true;
    case LaneFilter::Pan:
      return param.kind() == AutoParam::Kind::Pan;
    case LaneFilter::Plugin:
      return param.kind() == AutoParam::Kind::Plugin;
  }
  return false;
}

// A lane's points in [start, end) moved to times relative to `start`, with its parameter and switch.
AutomationLane lane_slice(const AutomationLane& lane, std::int64_t start, std::int64_t end) {
  AutomationLane out{.param = lane.param, .points = {}, .enabled = lane.enabled};
  // The end is exclusive: for 100 to 300, a point at 130 becomes 30, while one at 300 is left out.
  for (const auto& p : lane.points)
    if (p.at >= start && p.at < end) out.points.push_back({.at = p.at - start, .value = p.value});
  return out;
}

// Shuffle is the one mode in which cut, paste and clear ask later material to move, closing a gap
// or making way.
bool ripple(const Session& s) {
  return s.edit.edit_mode == EditMode::Shuffle;
}

}  // namespace

namespace {

// Records what the copied clips' source ids name now, so a paste can tell the same source from another
// one that took over its id.
std::vector<CopiedSource> copied_sources(const Session& s, const std::vector<std::vector<Clip>>& lanes) {
  std::vector<CopiedSource> out;
  // Each (source, kind) is looked at once, however many clips play it.
  std::set<std::pair<model::SourceId, bool>> seen;
  for (const auto& lane : lanes)
    for (const auto& c : lane) {
      // The flag in the key keeps audio and video ids apart, so an audio source does not hide a
      // video source with the same number. A source the session cannot find gets no record, and a
      // later paste then only asks whether the id exists.
      if (const auto* a = c.content.audio(); a && seen.emplace(a->source, false).second)
        if (const auto* src = s.source(a->source))
          out.push_back({.id = a->source, .video = false, .path = src->path, .audio = s.pool.get(a->source)});
      if (const auto* v = c.content.video(); v && seen.emplace(v->source, true).second)
        if (const auto* src = s.video(v->source))
          out.push_back({.id = v->source, .video = true, .path = src->path, .audio = nullptr});
    }
  return out;
}

// Compares bytes, not values: 0.0 and -0.0 differ, while equal NaN patterns match. Empty spans
// skip memcmp because their data pointers may be null.
bool same_bits(std::span<const float> a, std::span<const float> b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

// Whether two decoded audio objects hold the same samples, bit for bit. A session reverted, reopened or
// imported again reads its files into new objects, so the object alone cannot tell.
bool same_audio(const model::source::SourceAudio& a, const model::source::SourceAudio& b) {
  if (&a == &b) return true;
  // Cheap facts are compared first, so audio of another shape is turned down before any sample is
  // read.
  if (a.frames() != b.frames() || a.channel_count() != b.channel_count() ||
      a.sample_rate() != b.sample_rate())
    return false;
  // When both are held in memory the channels are compared directly; if either is not, both go
  // through read() below.
  if (a.in_memory() != nullptr && b.in_memory() != nullptr) {
    const auto& x = a.in_memory()->channels;
    const auto& y = b.in_memory()->channels;
    if (x.size() != y.size()) return false;
    for (std::size_t c = 0; c < x.size(); ++c)
      if (!same_bits(x[c], y[c])) return false;
    return true;
  }
  // What cannot be compared counts as different, which makes the paste refuse it instead of
  // playing the wrong audio.
  if (!a.even() || !b.even()) return false;
  // A stretch at a time, so that audio left in its file is never held whole.
  constexpr std::uint64_t kStep = 65536;
  const std::size_t channels = a.channel_count();
  std::vector<std::vector<float>> pa(channels), pb(channels);
  std::vector<float*> oa(channels), ob(channels);
  std::vector<std::uint8_t> raw;
  for (std::uint64_t at = 0; at < a.frames(); at += kStep) {
    // The last stretch is cut to what remains: 100000 frames are read as 65536 and then 34464.
    const std::uint64_t n = std::min(kStep, a.frames() - at);
    for (std::size_t c = 0; c < channels; ++c) {
      // The buffers are resized before their pointers are taken, since a resize may move the data.
      pa[c].resize(n);
      pb[c].resize(n);
      oa[c] = pa[c].data();
      ob[c] = pb[c].data();
    }
    // A failed read on either side also counts as different.
    if (!a.read(at, n, oa.data(), raw) || !b.read(at, n, ob.data(), raw)) return false;
    for (std::size_t c = 0; c < channels; ++c)
      if (!same_bits(pa[c], pb[c])) return false;
  }
  return true;
}

// Whether the session's source under a copied id still holds what was copied: the same audio when both
// have some decoded, else the same file.
bool still_there(const Session& s, const CopiedSource& copied) {
  // Video records carry no decoded audio, so the path alone decides for them.
  if (copied.video) {
    const auto* v = s.video(copied.id);
    return v != nullptr && v->path == copied.path;
  }
  const auto* src = s.source(copied.id);
  if (src == nullptr) return false;
  const auto audio = s.pool.get(copied.id);
  // Samples outrank the path: the same audio under a new path is still accepted, and changed audio
  // under the old path is not.
  if (audio && copied.audio) return same_audio(*audio, *copied.audio);
  return src->path == copied.path;
}

// The effects of every copied clip that has some, as the session holds them now.
std::vector<std::pair<ClipId, ClipEffects>> copied_effects(const Session& s,
                                                           const std::vector<std::vector<Clip>>& lanes) {
  std::vector<std::pair<ClipId, ClipEffects>> out;
  // Skips a lookup for every copied clip when the session has no clip effects at all.
  if (!any_clip_effects(s)) return out;
  // Clips without effects are left out; paste_effects reads a missing entry as none.
  for (const auto& lane : lanes)
    for (const auto& c : lane)
      if (auto fx = clip_effects(s, c.id); !fx.empty()) out.emplace_back(c.id, std::move(fx));
  return out;
}

// Pasted copies (under `ids`, in the order of `copied`) take the effects their clips had when copied,
// not whatever the session now holds under the copied ids.
void paste_effects(Session& s, const Clipboard& board, std::span<const Clip> copied,
                   std::span<const ClipId> ids) {
  // With effects on neither side there is nothing to write. If only the session has some, the loop
  // must still run, to set the copies to none.
  if (board.effects.empty() && !any_clip_effects(s)) return;
  static const ClipEffects none;
  // The first entry of a clip counts, as a search from the front would find.
  std::map<ClipId, const ClipEffects*> effects;
  for (const auto& [clip, fx] : board.effects) effects.emplace(clip, &fx);
  // Copies and new ids are paired by position, so `copied` must be the very list that was pasted;
  // the shorter of the two sets the bound.
  for (std::size_t j = 0; j < std::min(copied.size(), ids.size()); ++j) {
    const auto found = effects.find(copied[j].id);
    set_clip_effects(s, ids[j], found == effects.end() ? none : *found->second);
  }
}

}  // namespace

// The clipboard keeps clips, and a clip names its source by id alone. Once that source has left the
// session (its import undone, a new session started) a pasted copy would play nothing, or, with the id
// drawn again for another import, another file; such a paste is refused before anything changes.
std::expected<void, EngineError> clipboard_sources_present(const Engine& engine, std::string_view id,
                                                           std::size_t tracks) {
  const auto& s = engine.session();
  const auto& board = engine.clipboard();
  const auto& lanes = board.clips;
  // Lanes beyond the number of target tracks are not pasted, so they are not checked: three lanes
  // onto one track judge only the first.
  const auto used = std::min(lanes.size(), tracks);
  // Each (source, kind) is judged once, however many copied clips play it: the first record of it, else
  // whether the session still has it.
  std::map<std::pair<model::SourceId, bool>, const CopiedSource*> records;
  for (const auto& c : board.sources) records.emplace(std::pair{c.id, c.video}, &c);
  std::map<std::pair<model::SourceId, bool>, bool> judged;
  // Answers true when the source can no longer be used, and remembers the answer, since comparing
  // audio may mean reading whole files.
  const auto gone = [&](model::SourceId source, bool video) {
    const std::pair key{source, video};
    if (const auto known = judged.find(key); known != judged.end()) return known->second;
    const auto copied = records.find(key);
    // A record made at copy time allows the full comparison. Without one, the source passes as
    // long as its id still exists in the session.
    const bool out = copied != records.end() ? !still_there(s, *copied->second)
                     : video                 ? s.video(source) == nullptr
                                             : s.source(source) == nullptr;
    judged.emplace(key, out);
    return out;
  };
  for (std::size_t k = 0; k < used; ++k)
    for (const auto& c : lanes[k]) {
      const auto* audio = c.content.audio();
      const auto* video = c.content.video();
      if ((audio && gone(audio->source, false)) || (video && gone(video->source, true)))
        return std::unexpected(bad(id, "the copied clip's source is no longer in the session"));
    }
  return {};
}

// Builds the whole clipboard from the unchanged session first, then removes the material if this
// is a cut, and stores the board last. A plain copy never asks for the mutable session.
CmdResult cut_copy(Engine& engine, const Value& params, bool cut, std::string_view id) {
  auto target = tracks_and_filled_range(engine, id, params, "selection is empty");
  if (!target) return std::unexpected(target.error());
  const auto [s, e] = target->range;
  const auto length = base::sat_sub(e, s);

  const auto& session = engine.session();
  Clipboard board;
  std::size_t copied = 0;
  for (auto t : target->tracks) {
    // Each target track adds one clip lane and one automation entry, even when empty, so the same
    // index means the same track in both lists.
    board.clips.push_back(engine::edit::copy_range(session, t, s, e));
    copied += board.clips.back().size();
    auto& entry = board.automation.emplace_back();
    if (const auto* track = session.track(t))
      for (const auto& lane : track->automation) entry.push_back(lane_slice(lane, s, e));
  }
  for (const auto& m : session.markers) {
    // Only plain markers that start inside the range are taken. Their times become relative to its
    // start, like those of the clips and points.
    if (m.kind != model::markers::MarkerKind::Marker || m.start < s || m.start >= e) continue;
    auto copy = m;
    copy.start = base::sat_sub(copy.start, s);
    copy.end = base::sat_sub(copy.end, s);
    board.markers.push_back(std::move(copy));
  }
  board.length = length;
  // Sources and effects are recorded before the cut, while the session still holds the clips they
  // are looked up from.
  board.sources = copied_sources(session, board.clips);
  board.effects = copied_effects(session, board.clips);

  if (cut) {
    auto& w = engine.session_mut();
    const bool shuffle = ripple(w);
    for (auto t : target->tracks) {
      engine::edit::clear_range(w, t, s, e, shuffle);
      if (!w.edit.automation_follows_edit) continue;
      if (auto* track = w.track_mut(t))
        for (auto& lane : track->automation) {
          // The range is emptied before later points slide back into it; the other way round, the
          // moved points would be cleared. Cutting 100 to 300 in Shuffle brings a point at 350 to
          // 150.
          lane.clear_range(s, e);
          if (shuffle) lane.shift_from(e, -length);
        }
    }
    // After a cut the selection shrinks to its start, which is where a paste without a position
    // will land.
    w.edit.selection = time::Range{s, s};
  }
  engine.clipboard() = std::move(board);
  return Value{{"clips", copied}, {"length", length}};
}

// Works in two passes, clips first and then automation. Everything that can be refused is checked
// before the mutable session is taken, so a refused paste changes nothing.
CmdResult paste(Engine& engine, const Value& params) {
  constexpr std::string_view id = "edit.paste";
  auto tracks = tracks_required(engine, id, params);
  if (!tracks) return std::unexpected(tracks.error());
  auto at_read = position_param(engine, id, params, "at");
  if (!at_read) return std::unexpected(at_read.error());
  // Taken by value, so the paste works from its own copy of the clipboard.
  const auto board = engine.clipboard();
  if (auto ok = clipboard_sources_present(engine, id, tracks->size()); !ok)
    return std::unexpected(ok.error());
  auto& s = engine.session_mut();
  const auto at = at_read->value_or(s.edit.selection.start);
  const bool shuffle = ripple(s);

  std::size_t pasted = 0;
  const auto lanes = board.clips.size();
  for (std::size_t i = 0; i < tracks->size(); ++i) {
    // With more tracks than lanes the lanes are used again in turn: two lanes over three tracks go
    // 0, 1, 0. The max avoids a division by zero on an empty clipboard, and the next test then
    // skips the track.
    const auto k = i % std::max<std::size_t>(lanes, 1);
    if (k >= lanes) continue;
    const auto ids = engine::edit::paste(s, (*tracks)[i], at, board.clips[k], board.length, shuffle);
    paste_effects(s, board, board.clips[k], ids);
    pasted += ids.size();
    // In Shuffle the later automation makes way by what the later clips moved, as a cut closed it up.
    if (!shuffle || !s.edit.automation_follows_edit) continue;
    auto* track = s.track_mut((*tracks)[i]);
    if (track == nullptr) continue;
    // Clips may reach past the copied length, so the furthest end counts: length 200 with a clip
    // ending at 250 shifts by 250.
    std::int64_t shift = board.length;
    for (const auto& c : board.clips[k]) shift = std::max(shift, c.end());
    // This must come before the second pass, or the points pasted there would be shifted along
    // with the old ones.
    for (auto& lane : track->automation) lane.shift_from(at, shift);
  }
  if (s.edit.automation_follows_edit) {
    const auto entries = board.automation.size();
    const auto end = base::sat_add(at, board.length);
    for (std::size_t i = 0; i < tracks->size(); ++i) {
      // Automation entries wrap over the tracks in the same way as the clip lanes, by their own
      // count.
      const auto k = i % std::max<std::size_t>(entries, 1);
      auto* track = s.track_mut((*tracks)[i]);
      if (k >= entries || !track) continue;
      for (const auto& copy : board.automation[k]) {
        auto& lane = track->lane_mut(copy.param);
        // A copied lane without points leaves the points already in the target range alone instead
        // of clearing them.
        if (copy.points.empty()) continue;
        // The old points in the pasted range go first, so the copied curve replaces them and is
        // not mixed with them.
        lane.clear_range(at, end);
        for (const auto& p : copy.points) lane.set_point(base::sat_add(p.at, at), p.value);
      }
    }
  }
  const auto end = base::sat_add(at, board.length);
  s.edit.selection = time::Range{std::min(at, end), std::max(at, end)};
  return Value{{"pasted", pasted}};
}

// Has two ways of working. With an empty range and clips given, those clips are removed whole;
// otherwise the range is cleared on the target tracks. An empty range is therefore not refused
// here, as it is in cut_copy.
CmdResult clear(Engine& engine, const Value& params) {
  constexpr std::string_view id = "edit.clear";
  auto target = tracks_and_range(engine, id, params);
  if (!target) return std::unexpected(target.error());
  const auto clips = clip_ids_param(engine, params);
  const auto [start, end] = target->range;
  auto& s = engine.session_mut();
  std::size_t removed = 0;
  if (start >= end && !clips.empty()) {
    std::unordered_set<std::uint64_t> wanted;
    for (auto c : clips) wanted.insert(c.value);
    auto listed = [&](const Clip& c) { return wanted.contains(c.id.value); };
    for (auto& handle : s.tracks) {
      // Tracks holding none of the clips are passed over before a mutable handle is asked for, so
      // they are left untouched.
      if (std::ranges::none_of(handle->clips(), listed)) continue;
      auto* playlist = handle.mut().active_mut();
      removed += std::erase_if(playlist->clips.mut(), listed);
    }
    // The selected clips may just have been removed, so the selection must not go on naming them.
    s.edit.selected_clips.clear();
  } else {
    // Only this way of clearing can ripple; removing whole clips above leaves the gap open.
    const bool shuffle = ripple(s);
    for (auto t : target->tracks) removed += engine::edit::clear_range(s, t, start, end, shuffle).size();
  }
  return Value{{"removed", removed}};
}

// Lays the clipboard end to end over the range and trims what would pass its end. With a length of
// 200, a range of 0 to 500 takes passes at 0, 200 and 400, and the short last one counts in
// `repeats`.
CmdResult repeat_to_fill(Engine& engine, const Value& params) {
  constexpr std::string_view id = "edit.paste_repeat_to_fill";
  auto range = range_param(engine, id, params);
  if (!range) return std::unexpected(range.error());
  auto tracks = tracks_required(engine, id, params);
  if (!tracks) return std::unexpected(tracks.error());
  const auto board = engine.clipboard();
  if (auto ok = clipboard_sources_present(engine, id, tracks->size()); !ok)
    return std::unexpected(ok.error());
  auto& s = engine.session_mut();
  const auto [start, end] = *range;
  // At least one, so the cursor still advances when the clipboard has no length.
  const auto step = std::max<std::int64_t>(board.length, 1);
  const auto lanes = board.clips.size();
  std::int64_t cursor = start;
  std::uint64_t passes = 0;
  engine::edit::ClipPlacer placer(s);
  // The pass limit bounds the work when a tiny clipboard meets a long range. An empty or reversed
  // range makes no pass.
  while (cursor < end && passes < 10000) {
    for (std::size_t i = 0; i < tracks->size(); ++i) {
      const auto k = i % std::max<std::size_t>(lanes, 1);
      if (k >= lanes) continue;
      std::vector<Clip> fitted;
      for (auto c : board.clips[k]) {
        const auto at = base::sat_add(cursor, c.start);
        // A clip that would begin at or after the end is dropped from this pass, not trimmed.
        if (at >= end) continue;
        if (base::sat_add(at, c.length) > end) {
          const Clip whole = c;
          // Clip starts are relative to the cursor. With the end at 500, the cursor at 400 and a
          // clip at 20 of length 150, the new length is 100 - 20 = 80, so it stops exactly at 500.
          // The max keeps the length at one or more.
          c.length = std::max(end - cursor, base::sat_add(c.start, 1)) - c.start;
          // The untrimmed clip is kept until here because the fades are carried over from it to
          // the shortened one.
          engine::edit::carry_fades(whole, c, 0);
        }
        fitted.push_back(std::move(c));
      }
      const auto ids = placer.paste((*tracks)[i], cursor, fitted);
      // Paired with `fitted`, not the clipboard lane: dropped clips would shift the positions and
      // give copies the wrong effects.
      paste_effects(s, board, fitted, ids);
    }
    cursor = base::sat_add(cursor, step);
    ++passes;
  }
  // One placer serves every pass and is finished only after the last paste.
  placer.finish();
  return Value{{"repeats", passes}};
}

CmdResult reset_clip_gain(Engine& engine, const Value& params) {
  const auto ids = clip_ids_param(engine, params);
  auto& s = engine.session_mut();
  const more_util::ClipIndex index(s);
  for (auto id : ids)
    if (auto* clip = index.find_mut(s, id)) {
      // Both the fixed gain and the gain envelope are reset; clearing only one would leave the
      // other still shaping the level.
      clip->gain_db = 0.0f;
      clip->gain_env.clear();
    }
  return Value{{"clips", ids.size()}};
}

// Removes points of the matching lanes inside the range. Clips and the clipboard are not touched,
// and later points do not move up.
CmdResult clear_automation(Engine& engine, const Value& params, LaneFilter filter) {
  auto target = tracks_and_range(engine, "edit.clear_automation", params);
  if (!target) return std::unexpected(target.error());
  auto& s = engine.session_mut();
  std::size_t removed = 0;
  for (auto t : target->tracks)
    if (auto* track = s.track_mut(t))
      for (auto& lane : track->automation)
        if (matches(filter, lane.param)) removed += lane.clear_range(target->range.start, target->range.end);
  return Value{{"points_removed", removed}};
}

// Pastes the range right after itself without using the clipboard, so what was cut or copied
// earlier stays available.
CmdResult duplicate(Engine& engine, const Value& params) {
  constexpr std::string_view id = "edit.duplicate";
  auto target = tracks_and_filled_range(engine, id, params, "selection is empty");
  if (!target) return std::unexpected(target.error());
  const auto [start, end] = target->range;
  auto& s = engine.session_mut();
  const auto length = base::sat_sub(end, start);
  std::size_t placed = 0;
  for (auto t : target->tracks) {
    const auto copies = engine::edit::copy_range(s, t, start, end);
    // False for the shuffle flag: later clips are not asked to make way, whatever the edit mode.
    placed += engine::edit::paste(s, t, end, copies, length, false).size();
    auto* track = s.track_mut(t);
    if (!track) continue;
    for (auto& lane : track->automation) {
      // The slice is a separate copy, so setting points on the lane does not disturb the loop over
      // it.
      const auto slice = lane_slice(lane, start, end);
      // Slice times are relative, so the start is added back before the length: for 100 to 300, a
      // point at 130 is 30 in the slice and lands at 330.
      for (const auto& p : slice.points)
        lane.set_point(base::sat_add(base::sat_add(p.at, start), length), p.value);
    }
  }
  // The selection moves onto the copy, so calling again continues the chain: 100 to 300 becomes
  // 300 to 500. duplicate_extend keeps the original selected as well.
  s.edit.selection = time::Range{base::sat_add(start, length), base::sat_add(end, length)};
  return Value{{"clips", placed}};
}

CmdResult repeat(Engine& engine, const Value& params) {
  constexpr std::string_view id = "edit.repeat";
  // A missing count means one, and others are held to 1 to 999, so zero or a negative number still
  // gives one copy.
  const std::int64_t count = std::clamp<std::int64_t>(i64_or(params, "count", 1), 1, 999);
  auto target = tracks_and_filled_range(engine, id, params, "selection is empty");
  if (!target) return std::unexpected(target.error());
  const auto [start, end] = target->range;
  auto& s = engine.session_mut();
  const auto length = base::sat_sub(end, start);
  for (auto t : target->tracks) {
    // Copied once per track before the loop, so each pass lays down the original material and not
    // what an earlier pass pasted.
    const auto copies = engine::edit::copy_range(s, t, start, end);
    auto at = end;
    for (std::int64_t k = 0; k < count; ++k) {
      engine::edit::paste(s, t, at, copies, length, false);
      // Each copy starts where the one before it ended: 100 to 300 repeated three times lands at
      // 300, 500 and 700.
      at = base::sat_add(at, length);
    }
  }
  return Value{{"repeats", count}};
}

// Each target track gets a further playlist holding its part of the range, which becomes the
// active one. The earlier playlist is kept, and a range without clips still gives a new, empty
// playlist.
CmdResult copy_to_new_playlist(Engine& engine, const Value& params) {
  auto target = tracks_and_range(engine, "edit.copy_to_new_playlist", params);
  if (!target) return std::unexpected(target.error());
  const auto [start, end] = target->range;
  auto& s = engine.session_mut();
  for (auto t : target->tracks) {
    auto copies = engine::edit::copy_range(s, t, start, end);
    for (auto& c : copies) {
      const auto copied = c.id;
      // The originals stay in the old playlist, so the copies need ids of their own. The old id is
      // kept a moment longer because the effects are looked up under it.
      c.id = s.new_clip_id();
      copy_clip_effects(s, copied, c.id);
      // copy_range gives starts relative to the range, so the start is added back to keep each
      // clip at its place on the timeline.
      c.start = base::sat_add(c.start, start);
    }
    auto* track = s.track_mut(t);
    if (!track) continue;
    model::track::Playlist playlist;
    // Numbered by the count after adding: a track named Vox with two playlists gets Vox.03.
    playlist.name = fmt::format("{}.{:02}", track->name, track->playlists.size() + 1);
    playlist.clips = std::move(copies);
    track->playlists.push_back(std::move(playlist));
    // Set after the push, so the index points at the new last entry.
    track->active_playlist = track->playlists.size() - 1;
  }
  return Value{{"tracks", target->tracks.size()}};
}

}  // namespace halvorin::engine::cmd::edit

namespace halvorin::engine::cmd::edit_more {

using model::automation::AutomationLane;

// Puts only automation on the clipboard, in the layout cut_copy uses, so paste() can lay it down.
// Unlike lane_slice, it adds points at both ends, so a stretch of curve with no points inside is
// still copied with its values.
CmdResult auto_copy(Engine& engine, const Value& params, edit::LaneFilter filter, bool cut,
                    std::string_view id) {
  auto target = edit::tracks_and_filled_range(engine, id, params);
  if (!target) return std::unexpected(target.error());
  const auto [start, end] = target->range;

  auto pick = [&](const model::automation::AutoParam& p) {
    switch (filter) {
      case edit::LaneFilter::All:
        return true;
      case edit::LaneFilter::Pan:
        return p.kind() == model::automation::AutoParam::Kind::Pan;
      case edit::LaneFilter::Plugin:
        return p.kind() == model::automation::AutoParam::Kind::Plugin;
    }
    return false;
  };
  const auto length = base::sat_sub(end, start);
  Clipboard board;
  std::size_t lanes = 0;
  for (auto t : target->tracks) {
    // An empty clip lane stands beside each automation entry: paste() then places no clips but
    // still finds the automation by track index.
    board.clips.emplace_back();
    auto& entry = board.automation.emplace_back();
    const auto* track = engine.session().track(t);
    if (!track) continue;
    for (const auto& lane : track->automation) {
      // A lane without points has no curve to sample, so it is skipped; the edge points would
      // otherwise be made from the 0.0 fallback.
      if (!pick(lane.param) || lane.points.empty()) continue;
      AutomationLane copy{.param = lane.param, .points = {}, .enabled = lane.enabled};
      // Edge points first so the copy holds the curve's values at both ends of the range.
      copy.set_point(0, lane.value_at(start, 0.0f));
      // A point exactly at the start is left out, since the edge point at 0 already holds the
      // value there.
      for (const auto& p : lane.points)
        if (p.at > start && p.at < end) copy.set_point(p.at - start, p.value);
      // The end is exclusive, so the last point sits one before it: for 100 to 300, the edge
      // points at 0 and 199 hold the values at 100 and 299.
      copy.set_point(length - 1, lane.value_at(end - 1, 0.0f));
      entry.push_back(std::move(copy));
      ++lanes;
    }
  }
  // Runs after every track has been copied. Later points stay where they are even in Shuffle,
  // since no clips are taken out.
  if (cut) {
    auto& s = engine.session_mut();
    for (auto t : target->tracks)
      if (auto* track = s.track_mut(t))
        for (auto& lane : track->automation)
          if (pick(lane.param)) lane.clear_range(start, end);
  }
  board.length = length;
  // Replaces the whole clipboard, so clips, sources and effects from an earlier copy are gone
  // afterwards.
  engine.clipboard() = std::move(board);
  return Value{{"lanes", lanes}, {"length", length}};
}

}  // namespace halvorin::engine::cmd::edit_more
