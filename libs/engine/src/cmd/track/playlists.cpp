// A track's playlists: new and copied takes, switching, dropping the unused ones, promoting a range of
// an alternate take into the active one; and the per-track target and recent playlists.

#include "cmd/track/handlers.hpp"

#include <halvorin/engine/clip_effects.hpp>
#include <halvorin/engine/edit.hpp>

#include <halvorin/base/numbers.hpp>

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <optional>

namespace halvorin::engine::cmd::track {

namespace {

// Shared body of playlist_new and playlist_duplicate; they differ only in whether the new playlist
// starts with copies of the track's current clips or empty.
CmdResult new_playlist(Engine& engine, const Value& params, bool duplicate) {
  auto list = tracks_required(engine, "track.playlist_new", params);
  if (!list) return std::unexpected(list.error());
  std::optional<std::string> name;
  if (auto text = str_param(params, "name")) name = std::string(*text);

  Session& s = engine.session_mut();
  for (auto t : *list) {
    Track* track = s.track_mut(t);
    if (!track) continue;
    std::vector<model::clip::Clip> clips;
    if (duplicate) clips = track->clips();
    for (auto& c : clips) {
      // The old id is kept for one step because clip effects are copied from one clip id to
      // another. Without that call the copy would have its new id but not the effects of its
      // original.
      const auto copied = c.id;
      c.id = s.new_clip_id();
      copy_clip_effects(s, copied, c.id);
    }
    // Looked up again because the calls above worked on the session since the pointer was taken.
    track = s.track_mut(t);
    model::track::Playlist pl;
    // The default name counts the playlist about to be added: a track "Vox" with two playlists
    // gets "Vox.03". A given name is used unchanged on each track.
    pl.name = name ? *name : fmt::format("{}.{:02}", track->name, track->playlists.size() + 1);
    pl.clips = std::move(clips);
    track->playlists.push_back(std::move(pl));
    // The new playlist goes at the end, so the indices of the older ones, including those stored
    // as target or recent, still name the same playlists.
    track->active_playlist = track->playlists.size() - 1;
  }
  return Value{{"tracks", ids_value(*list)}};
}

}  // namespace

CmdResult playlist_new(Engine& engine, const Value& params) {
  return new_playlist(engine, params, false);
}
CmdResult playlist_duplicate(Engine& engine, const Value& params) {
  return new_playlist(engine, params, true);
}

// Chooses separately on each track, so one name may sit at different indices on different tracks.
CmdResult select_playlist(Engine& engine, const Value& params) {
  constexpr std::string_view id = "track.playlist_select";
  auto list = tracks_required(engine, id, params);
  if (!list) return std::unexpected(list.error());
  const auto index = index_param(params, "index");
  const auto name = str_param(params, "name");

  Session& s = engine.session_mut();
  for (auto t : *list) {
    Track* track = s.track_mut(t);
    if (!track) continue;
    std::optional<std::size_t> chosen;
    // `index` takes precedence over `name`: an index out of range is an error even if the name
    // would match. Among equal names the first playlist is chosen.
    if (index) {
      if (*index < track->playlists.size()) chosen = *index;
    } else if (name) {
      for (std::size_t k = 0; k < track->playlists.size() && !chosen; ++k)
        if (track->playlists[k].name == *name) chosen = k;
    }
    if (!chosen) return std::unexpected(bad(id, "no such playlist"));
    track->active_playlist = *chosen;
  }
  return Value::object();
}

CmdResult playlist_delete_unused(Engine& engine, const Value& params) {
  auto list = tracks_required(engine, "track.playlist_delete_unused", params);
  if (!list) return std::unexpected(list.error());
  Session& s = engine.session_mut();
  std::uint64_t deleted = 0;
  for (auto t : *list) {
    Track* track = s.track_mut(t);
    // An active index outside the list names nothing to keep, so the track is left alone. The test
    // also catches an empty list, for which the size minus one below would wrap.
    if (!track || track->active_playlist >= track->playlists.size()) continue;
    deleted += track->playlists.size() - 1;
    // The active playlist is moved out before the clear and put back as the only one, which is why
    // the index must then be 0. With four playlists the count goes up by 3.
    auto keep = std::move(track->playlists[track->active_playlist]);
    track->playlists.clear();
    track->playlists.push_back(std::move(keep));
    track->active_playlist = 0;
  }
  return Value{{"deleted", deleted}};
}

// Copies a time range from another playlist of the track into the active one, at the same
// position. The checks on track and playlist come before the active index is touched, so those
// errors leave it as it was.
CmdResult playlist_promote(Engine& engine, const Value& params) {
  constexpr std::string_view id = "track.playlist_promote";
  auto t = required_track(engine, id, params);
  if (!t) return std::unexpected(t.error());
  const auto from = index_param(params, "playlist");
  if (!from) return std::unexpected(bad(id, "`playlist` index required"));
  auto range = range_param(engine, id, params);
  if (!range) return std::unexpected(range.error());
  const std::int64_t start = range->start;
  const std::int64_t end = range->end;
  if (start >= end) return std::unexpected(bad(id, "give `start` and `end`"));

  Session& s = engine.session_mut();
  Track* track = s.track_mut(*t);
  if (!track) return std::unexpected(bad(id, "no track"));
  if (*from >= track->playlists.size()) return std::unexpected(bad(id, "no such playlist"));
  if (*from == track->active_playlist) return std::unexpected(bad(id, "that playlist is already active"));
  const auto active = track->active_playlist;
  // copy_range is given a track but no playlist, so the source is made active just for that call.
  // The former index must be back before paste, or the clips would land in the playlist they came
  // from.
  track->active_playlist = *from;
  auto copies = edit::copy_range(s, *t, start, end);
  s.track_mut(*t)->active_playlist = active;
  // Pasting at `start` keeps the material at its own time. The length is the whole range, not that
  // of the clips found: 1000 to 5000 gives 4000.
  const auto pasted = edit::paste(s, *t, start, copies, base::sat_sub(end, start), false);
  Value out = Value::array();
  for (auto c : pasted) out.push_back(c.get());
  return Value{{"clips", out}};
}

}  // namespace halvorin::engine::cmd::track

namespace halvorin::engine::cmd::track_more {

namespace {

using model::TrackId;
using model::session::Session;
using model::track::Track;

// A stored playlist index that names a playlist of the track.
std::optional<std::size_t> stored_index(const Session& s, const std::string& key, std::size_t count) {
  auto it = s.edit.values.find(key);
  // Stored values are doubles, so a missing, non-finite or negative one is turned away before any
  // conversion. What is left is cut to a whole number: 2.9 names playlist 2.
  if (it == s.edit.values.end() || !std::isfinite(it->second) || it->second < 0) return std::nullopt;
  const double v = std::trunc(it->second);
  const auto index =
      v >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(v);
  // Checked at each use because playlists may have been removed since the index was stored.
  if (index >= count) return std::nullopt;
  return static_cast<std::size_t>(index);
}

// Target and recent have separate keys per track, such as "playlist.target.7", so showing the
// target never overwrites which one it is.
std::string target_key(TrackId t) {
  return fmt::format("playlist.target.{}", t.get());
}
std::string recent_key(TrackId t) {
  return fmt::format("playlist.recent.{}", t.get());
}

// Makes the stored playlist active and remembers the one it replaced as the recent one.
CmdResult switch_to_stored(Engine& engine, const Value& params, std::string_view id, bool target,
                           std::string_view result) {
  auto list = tracks_required(engine, id, params);
  if (!list) return std::unexpected(list.error());
  Session& s = engine.session_mut();
  std::uint64_t count = 0;
  for (auto t : *list) {
    Track* track = s.track_mut(t);
    if (!track) continue;
    auto index = stored_index(s, target ? target_key(t) : recent_key(t), track->playlists.size());
    // Nothing stored, an index that no longer fits and a playlist already active all leave the
    // track alone. It is not counted, and its recent entry stays.
    if (!index || *index == track->active_playlist) continue;
    const auto previous = track->active_playlist;
    track->active_playlist = *index;
    // Storing the replaced index makes toggling reversible: with 2 active and 0 recent, one call
    // gives 0 active and 2 recent, and the next swaps them back. Showing the target stores it too,
    // so toggle_recent can return from there.
    s.edit.values[recent_key(t)] = static_cast<double>(previous);
    ++count;
  }
  return Value{{std::string(result), count}};
}

}  // namespace

CmdResult designate_target(Engine& engine, const Value& params) {
  constexpr std::string_view id = "track.designate_target_playlist";
  auto list = tracks_required(engine, id, params);
  if (!list) return std::unexpected(list.error());
  const auto index = index_param(params, "index");
  Session& s = engine.session_mut();
  Value out = Value::array();
  for (auto t : *list) {
    const Track* track = s.track(t);
    if (!track) continue;
    // Without `index` each track's own active playlist becomes its target, so the stored number
    // can differ from track to track.
    const std::uint64_t target = index ? *index : track->active_playlist;
    if (target >= track->playlists.size()) return std::unexpected(bad(id, "no such playlist"));
    // Only the index is stored and the active playlist does not change; show_target does the
    // switch later.
    s.edit.values[target_key(t)] = static_cast<double>(target);
    out.push_back(Value{{"target", target}, {"track", t.get()}});
  }
  return Value{{"tracks", out}};
}

CmdResult show_target(Engine& engine, const Value& params) {
  return switch_to_stored(engine, params, "track.show_target_playlist", true, "shown");
}

CmdResult toggle_recent(Engine& engine, const Value& params) {
  return switch_to_stored(engine, params, "track.toggle_recent_playlist", false, "toggled");
}

}  // namespace halvorin::engine::cmd::track_more
