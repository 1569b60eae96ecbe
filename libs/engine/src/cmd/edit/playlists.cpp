// Playlist copies and moves of the edit selection, stretching a clip to the timeline selection, folding
// clip gain into volume automation and back, and trimming or gliding automation to the current values.

#include <halvorin/base/numbers.hpp>
#include <halvorin/engine/clip_effects.hpp>
#include <halvorin/engine/clips.hpp>
#include <halvorin/engine/edit.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "cmd/edit/handlers.hpp"
#include "cmd/mix/handlers.hpp"

namespace halvorin::engine::cmd::edit_more {

using model::ClipId;
using model::TrackId;
using model::automation::AutomationLane;
using model::automation::AutoParam;
using model::clip::Clip;
using model::track::TrackKind;
using more_util::clip_db;

namespace {

// Tracks of other kinds are passed over by to_playlist without an error and do not appear in its
// result.
bool holds_clips(TrackKind k) {
  return k == TrackKind::Audio || k == TrackKind::Midi || k == TrackKind::Instrument || k == TrackKind::Video;
}

std::int64_t scaled(std::int64_t v, double ratio) {
  return base::f64_to_i64(static_cast<double>(v) * ratio);
}

}  // namespace

// A null lane counts as one without points, so callers can pass the result of a lane lookup
// unchecked.
float volume_at(const AutomationLane* lane, float fallback, std::int64_t t) {
  return lane && !lane->points.empty() ? lane->value_at(t, fallback) : fallback;
}

// The range helpers work on a track's active playlist. The range is therefore copied while the
// main playlist is active, pasted while the destination is active, and the main playlist is then
// made active again.
CmdResult to_playlist(Engine& engine, const Value& params, PlaylistDest dest, bool move,
                      std::string_view id) {
  auto work = edit::tracks_and_filled_range(engine, id, params);
  if (!work) return std::unexpected(work.error());
  const auto [start, end] = work->range;
  auto& s = engine.session_mut();
  Value out = Value::array();
  for (auto t : work->tracks) {
    const auto* track = s.track(t);
    if (!track || !holds_clips(track->kind) || !track->active()) continue;
    const auto main = track->active_playlist;
    std::uint64_t index = 0;
    if (dest == PlaylistDest::Target) {
      auto target = more_util::target_playlist(s, t);
      if (!target)
        return std::unexpected(
            bad(id, "designate a target playlist first (Track › Designate as Target Playlist)"));
      // Source and destination must differ: with `move`, the clear at the end would wipe out what
      // had just been pasted.
      if (*target == main) return std::unexpected(bad(id, "the target playlist is the main playlist"));
      index = *target;
    } else {
      // A new playlist starts empty. A duplicate starts with all the clips of the main one, and
      // the range is then pasted over them.
      model::track::Playlist playlist;
      if (dest == PlaylistDest::Duplicate) {
        auto clips = track->clips();
        for (auto& c : clips) {
          const auto copied = c.id;
          // Clip effects are stored by clip id, so a clip with a new id would lose them unless
          // they are copied across. The old id is saved first because this line overwrites it.
          c.id = s.new_clip_id();
          copy_clip_effects(s, copied, c.id);
        }
        playlist.clips = std::move(clips);
      }
      auto* w = s.track_mut(t);
      // The number is one more than the current playlist count, so a track named Bass with two
      // playlists gets "Bass.03".
      playlist.name = fmt::format("{}.{:02}", w->name, w->playlists.size() + 1);
      w->playlists.push_back(std::move(playlist));
      index = w->playlists.size() - 1;
    }
    const auto copies = engine::edit::copy_range(s, t, start, end);
    // The active playlist is switched just for the paste and restored straight after, so the
    // user's choice of playlist does not change.
    s.track_mut(t)->active_playlist = index;
    engine::edit::paste(s, t, start, copies, 0, false);
    s.track_mut(t)->active_playlist = main;
    // This has to follow the restore, so that a move empties the source range and not the
    // destination.
    if (move)
      engine::edit::clear_range(s, t, start, end, s.edit.edit_mode == model::session::EditMode::Shuffle);
    out.push_back(Value{{"playlist", index}, {"track", t.value}});
  }
  return Value{{"tracks", std::move(out)}};
}

// Renders the first audio clip among those given to fit the range, then swaps the result in under
// the same clip id. The range, the choice of clip and its locks are checked before the session is
// opened for change.
CmdResult tce(Engine& engine, const Value& params) {
  constexpr std::string_view id = "edit.tce_to_timeline";
  auto start = position_param(engine, id, params, "start");
  if (!start) return std::unexpected(start.error());
  auto end = position_param(engine, id, params, "end");
  if (!end) return std::unexpected(end.error());
  auto range = engine.session().edit.timeline_selection;
  // The parameters replace the timeline selection only when both are given; one alone is ignored.
  // They may come in either order.
  if (*start && *end) range = time::Range{std::min(**start, **end), std::max(**start, **end)};
  if (range.start >= range.end || range.start < 0)
    return std::unexpected(bad(id, "make a timeline selection first"));
  // The clip is held by value, so the new clip can be built from its old fields while the session
  // changes.
  std::optional<std::pair<TrackId, Clip>> picked;
  for (auto c : clip_ids_param(engine, params)) {
    auto found = engine.session().find_clip(c);
    if (found && found->second->content.audio()) {
      picked.emplace(found->first, *found->second);
      break;
    }
  }
  if (!picked) return std::unexpected(bad(id, "select an audio clip"));
  const auto& [track, clip] = *picked;
  if (clip.edit_locked || clip.time_locked) return std::unexpected(bad(id, "the clip is locked"));
  auto& s = engine.session_mut();
  const auto target = base::sat_sub(range.end, range.start);
  // There are two ways to come back without a source: an error from the render, or a success with
  // no value when the clip's audio is not loaded.
  auto source = more_util::render_stretched(s, id, clip, target);
  if (!source) return std::unexpected(source.error());
  if (!*source) return std::unexpected(bad(id, "the clip's audio is not loaded"));
  // A clip of 48000 samples fitted to 96000 gives 2.0, which moves a gain point at 12000 to 24000.
  // The floor of 1 keeps an empty clip from dividing by zero.
  const double ratio =
      static_cast<double>(target) / static_cast<double>(std::max<std::int64_t>(clip.length, 1));
  Clip next = clip;
  // The rendered source holds just the stretched clip, so it is read from its beginning.
  next.content.value = model::clip::AudioContent{.source = **source, .offset = 0};
  next.start = range.start;
  next.length = target;
  // The stretch is already in the rendered audio; leaving the old factor on the clip would apply
  // it a second time.
  next.set_stretch(1.0);
  for (auto& [at, _] : next.gain_env) at = scaled(at, ratio);
  next.fade_in = model::clip::scaled_fade(clip.fade_in, ratio);
  next.fade_out = model::clip::scaled_fade(clip.fade_out, ratio);
  // The fades are clamped after both they and the length have their new values, since the limit
  // depends on the length.
  next.clamp_fades();
  next.sync_point = std::clamp<std::int64_t>(scaled(clip.sync_point, ratio), 0, target);
  more_util::replace_clip(s, track, clip.id, std::move(next));
  s.edit.selected_clips = {clip.id};
  return Value{{"clip", clip.id.value},
               {"ratio", std::isfinite(ratio) ? Value(ratio) : Value()},
               {"source", (*source)->value}};
}

// Adds each clip's gain to the track volume at every time where either can change, rewrites the
// Volume lane with the sums and zeroes the clip gains. Both are in decibels, so a lane at -6 under
// a clip at +2 becomes -4.
CmdResult coalesce_clip_gain_to_volume(Engine& engine, const Value& params) {
  auto tracks = tracks_required(engine, "edit.automation_coalesce_clip_gain_to_volume", params);
  if (!tracks) return std::unexpected(tracks.error());
  auto& s = engine.session_mut();
  std::size_t changed = 0;
  for (auto t : *tracks) {
    const auto* track = s.track(t);
    if (!track) continue;
    std::vector<Clip> gained;
    for (const auto& c : track->clips())
      if (c.content.audio() && (c.gain_db != 0.0f || !c.gain_env.empty())) gained.push_back(c);
    if (gained.empty()) continue;
    const auto* lane = track->lane(AutoParam::volume());
    std::vector<std::int64_t> times;
    if (lane)
      for (const auto& p : lane->points) times.push_back(p.at);
    // Each clip adds its first and last playing sample, so its gain stays within its edges: a clip
    // at 1000 to 2000 adds 1000 and 1999. Gain points are relative to the clip and are shifted to
    // timeline positions.
    for (const auto& c : gained) {
      times.push_back(c.start);
      times.push_back(c.end() - 1);
      for (const auto& [at, _] : c.gain_env) times.push_back(base::sat_add(at, c.start));
    }
    std::ranges::sort(times);
    times.erase(std::ranges::unique(times).begin(), times.end());
    // The first clip in playlist order that plays at a time. The clips are in start order: those starting
    // by then are a prefix, and the first of them still playing is where the furthest end reached so far
    // first passes the time, so one search per time finds it.
    const bool in_order = std::ranges::is_sorted(gained, {}, &Clip::start);
    // For clips at 0 to 100, 50 to 80 and 90 to 200 the reach is 100, 100, 200. Time 95 finds the
    // first clip, and time 150 the third.
    std::vector<std::int64_t> reach;
    reach.reserve(gained.size());
    for (const auto& c : gained) reach.push_back(reach.empty() ? c.end() : std::max(reach.back(), c.end()));
    const auto playing_at = [&](std::int64_t at) -> const Clip* {
      if (!in_order) {
        const auto it = std::ranges::find_if(gained, [&](const Clip& c) { return c.start <= at && at < c.end(); });
        return it == gained.end() ? nullptr : &*it;
      }
      // The clip found may start after the time, which means the time falls in a gap. With clips
      // at 0 to 100 and 200 to 300, time 150 finds the second clip and the start test turns it
      // down.
      const auto i = static_cast<std::size_t>(std::ranges::upper_bound(reach, at) - reach.begin());
      return i < gained.size() && gained[i].start <= at ? &gained[i] : nullptr;
    };
    // The sums are collected before the lane is touched, because volume_at reads the same lane
    // that is cleared below.
    std::vector<std::pair<std::int64_t, float>> values;
    for (auto at : times) {
      float v = volume_at(lane, track->mixer.volume_db, at);
      if (const auto* c = playing_at(at)) v += clip_db(*c, at - c->start);
      values.emplace_back(at, v);
    }
    auto* w = s.track_mut(t);
    auto& volume = w->lane_mut(AutoParam::volume());
    // Clearing loses no old point: their times were gathered above, so each comes back, with the
    // clip gain added where a gained clip plays.
    volume.points.clear();
    for (const auto& [at, v] : values) volume.set_point(std::max<std::int64_t>(at, 0), v);
    // The first clip holding each gained id gives up its gain, in one pass over the playlist.
    std::unordered_set<std::uint64_t> ids;
    for (const auto& g : gained) ids.insert(g.id.value);
    for (auto& c : w->active_mut()->clips.mut())
      if (ids.erase(c.id.value) > 0) {
        c.gain_db = 0.0f;
        c.gain_env.clear();
      }
    changed += gained.size();
  }
  return Value{{"clips", changed}};
}

// The reverse fold: each audio clip takes the track volume into its gain envelope, after which the
// Volume lane is removed and the fader goes to 0 dB.
CmdResult coalesce_volume_to_clip_gain(Engine& engine, const Value& params) {
  auto tracks = tracks_required(engine, "edit.automation_coalesce_volume_to_clip_gain", params);
  if (!tracks) return std::unexpected(tracks.error());
  auto& s = engine.session_mut();
  std::size_t changed = 0;
  for (auto t : *tracks) {
    auto* track = s.track_mut(t);
    if (!track || (track->kind != TrackKind::Audio && track->kind != TrackKind::Video) || !track->active())
      continue;
    const auto* lane = track->lane(AutoParam::volume());
    // If the track has no Volume lane, an empty one is used, and volume_at then answers with the
    // fader value.
    const AutomationLane volume = lane ? *lane : AutomationLane{.param = AutoParam::volume(), .points = {}};
    const float fader = track->mixer.volume_db;
    for (auto& c : track->active_mut()->clips.mut()) {
      if (!c.content.audio()) continue;
      // Both ends of the clip get a point, so the volume there is captured even when no lane point
      // falls on them.
      std::vector<std::int64_t> at{0, c.length};
      for (const auto& [p, _] : c.gain_env) at.push_back(p);
      // Lane points inside the clip become relative to it: for a clip at 1000 to 1500, a point at
      // 1200 becomes 200. One at 1500 is skipped here, but its value is still read through the
      // point at the clip's length.
      for (const auto& p : volume.points)
        if (p.at >= c.start && p.at < c.end()) at.push_back(p.at - c.start);
      std::ranges::sort(at);
      at.erase(std::ranges::unique(at).begin(), at.end());
      std::vector<std::pair<std::int64_t, float>> env;
      for (auto p : at)
        env.emplace_back(p, clip_db(c, p) + volume_at(&volume, fader, base::sat_add(c.start, p)));
      // The envelope is finished before it is stored, because clip_db reads the clip's old gain
      // for each point.
      more_util::set_clip_env(c, std::move(env));
      ++changed;
    }
    // This waits until all the clips have been folded. The volume now lives in their gain, so a
    // remaining lane or fader value would count twice.
    std::erase_if(track->automation,
                  [](const AutomationLane& l) { return l.param.kind() == AutoParam::Kind::Volume; });
    track->mixer.volume_db = 0.0f;
  }
  return Value{{"clips", changed}};
}

// Gliding replaces the range with a ramp from the old value at its start to the current control
// value at its end. Trimming keeps the shape of the curve and shifts it so that its start meets
// the current value.
CmdResult trim_glide(Engine& engine, const Value& params, bool glide, bool pan_only, std::string_view id) {
  auto work = edit::tracks_and_filled_range(engine, id, params);
  if (!work) return std::unexpected(work.error());
  const auto [s0, e0] = work->range;
  auto& s = engine.session_mut();
  std::size_t lanes = 0;
  for (auto t : work->tracks) {
    auto* track = s.track_mut(t);
    if (!track) continue;
    // The parameters are listed first because lane_mut can add a lane, which would disturb a loop
    // running over the automation itself.
    std::vector<AutoParam> params_list;
    for (const auto& l : track->automation) {
      if (!l.enabled) continue;
      const auto k = l.param.kind();
      if (pan_only ? k == AutoParam::Kind::Pan
                   : (k != AutoParam::Kind::Mute && k != AutoParam::Kind::SendMute))
        params_list.push_back(l.param);
    }
    // Pan is worked on even without an enabled lane; the second pan parameter joins in only when
    // the mixer holds two pan values.
    if (pan_only) {
      auto add = [&](AutoParam p) {
        if (std::ranges::find(params_list, p) == params_list.end()) params_list.push_back(std::move(p));
      };
      add(AutoParam::pan(0));
      if (track->mixer.pan.size() == 2) add(AutoParam::pan(1));
    }
    for (const auto& param : params_list) {
      const float current = mix::current_value(track->mixer, param);
      auto& lane = track->lane_mut(param);
      // Recorded before any point is set, since the first set_point would make an empty lane look
      // filled.
      const bool has = !lane.points.empty();
      auto at = [&](std::int64_t x) { return has ? lane.value_at(x, current) : current; };
      // All four edge values are read before the edits, because each new point changes what the
      // lane returns around it.
      const float g = at(s0 - 1), l = at(s0), h = at(e0), m = at(e0 - 1);
      if (glide) {
        // With a lane flat at -10, a current value of -4 and a range of 1000 to 2000, the points
        // become 999 and 1000 at -10, 2000 at -4 and 2001 at -10. The ramp thus stays in the range
        // and the curve after it resumes its old value.
        lane.clear_range(s0, base::sat_add(e0, 2));
        if (s0 > 0) lane.set_point(s0 - 1, g);
        lane.set_point(s0, has ? l : current);
        lane.set_point(e0, current);
        lane.set_point(base::sat_add(e0, 1), has ? h : current);
      } else {
        // Points on both sides of each edge pin the curve first, so the shift does not bend it
        // outside the range. At time zero there is no sample before the start to pin.
        if (s0 > 0) lane.set_point(s0 - 1, g);
        lane.set_point(s0, l);
        lane.set_point(e0 - 1, m);
        lane.set_point(e0, h);
        // If the lane starts at -10 and the current value is -4, every point in the range rises by
        // 6, limited to the parameter's range. The point at the end itself keeps its old value. A
        // lane that was empty already has the current value at its new points and needs no shift.
        if (has)
          for (auto& p : lane.points)
            if (p.at >= s0 && p.at < e0)
              p.value = std::clamp(p.value + (current - l), param.min(), param.max());
      }
      ++lanes;
    }
  }
  return Value{{"lanes", lanes}};
}

}  // namespace halvorin::engine::cmd::edit_more
