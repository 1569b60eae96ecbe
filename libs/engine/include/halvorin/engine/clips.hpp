#pragma once
// Clip and playlist helpers the command families share: swapping a clip for a rebuilt one, writing and
// reading a clip's gain envelope, and the target and recently active playlists of a track. They work on
// a session (or clip) the calling handler already holds for writing, except `clip_db` and
// `target_playlist`, which only read.

#include <halvorin/engine/error.hpp>

#include <halvorin/model/clip.hpp>
#include <halvorin/model/ids.hpp>
#include <halvorin/model/session.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace halvorin::engine::io {
class PlaceholderPaths;
}

namespace halvorin::engine::cmd::more_util {

// Finds clips by id in the active playlists as `Session::find_clip` does (the first track holding the id,
// the first clip with it), from one pass over the session rather than one per lookup: a command that
// looks up every selected clip would otherwise take time in the square of the playlist's length. The
// places it holds stay right while clips change in place; a playlist that gains, loses or reorders clips,
// or a track added or removed, needs a new index.
class ClipIndex {
 public:
  explicit ClipIndex(const model::session::Session& session);

  std::optional<std::pair<model::TrackId, const model::clip::Clip*>> find(
      const model::session::Session& session, model::ClipId id) const;
  // Writable as `Session::find_clip_mut` gives it: only the track and list that hold it are unshared.
  model::clip::Clip* find_mut(model::session::Session& session, model::ClipId id) const;
  // No id is held by two clips of the active playlists.
  bool unique() const noexcept { return unique_; }

 private:
  struct Place {
    std::size_t track = 0;
    std::size_t clip = 0;
  };
  std::unordered_map<std::uint64_t, Place> places_;
  bool unique_ = true;
};

// Removes every clip with `clip_id` from the track's active playlist, then puts `clip` in the place of the
// first of them (`edit::place_instead`: it layers with what that clip layered with, and overwrites only
// where it reaches beyond it), or places it when there was none. Dropped when the track or its active
// playlist is missing.
void replace_clip(model::session::Session& session, model::TrackId track, model::ClipId clip_id,
                  model::clip::Clip clip);

// `replace_clip` for one clip after another, each found as `Session::find_clip` finds it, without a pass
// over the playlist for each where the result is the same: on a playlist in order with no two clips
// overlapping and no id held twice, a clip that keeps its id and start and ends by the next clip's start
// takes the old one's place. Anything else goes through `replace_clip`, and the places found are found
// again for the next one.
class ClipReplacer {
 public:
  explicit ClipReplacer(model::session::Session& session) : session_(session) {}

  std::optional<std::pair<model::TrackId, const model::clip::Clip*>> find(model::ClipId id);
  void replace(model::TrackId track, model::ClipId clip_id, model::clip::Clip clip);

 private:
  model::session::Session& session_;
  std::optional<ClipIndex> index_;
  // By track: whether its active playlist is in order with no two clips overlapping.
  std::unordered_map<std::uint64_t, bool> apart_;
};

// Replaces the clip's gain envelope: points outside 0..=length or not finite are dropped, the first
// point at a position wins, values are clamped to -144..36 dB. A flat result becomes the static gain.
void set_clip_env(model::clip::Clip& clip, std::vector<std::pair<std::int64_t, float>> points);

// Static gain plus the envelope at a position from the clip's start, in dB (no clamping).
float clip_db(const model::clip::Clip& clip, std::int64_t position);

// The playlist index stored under "playlist.target.{track}" when it names one of the track's playlists.
std::optional<std::uint64_t> target_playlist(const model::session::Session& session, model::TrackId track);

// Makes `index` the active playlist and remembers the previous one under "playlist.recent.{track}".
// False, with nothing changed, for a missing track, an index out of range or the active index.
bool activate_playlist(model::session::Session& session, model::TrackId track, std::uint64_t index);

// Renders an audio clip's material stretched or squeezed to `target` samples, pitch kept, as a new source
// named "{clip name}-TCE"; returns its id. None (no error, nothing changed) for a clip that is not audio
// or whose source has no decoded audio. Fails, changing nothing, for a target outside 1 sample .. one
// hour, a ratio outside 0.1..10, or more material than the stretcher takes at once. A command naming many
// new sources passes the placeholder names it holds.
std::expected<std::optional<model::SourceId>, EngineError> render_stretched(model::session::Session& session,
                                                                            std::string_view command_id,
                                                                            const model::clip::Clip& clip,
                                                                            std::int64_t target,
                                                                            io::PlaceholderPaths* paths = nullptr);

}  // namespace halvorin::engine::cmd::more_util
