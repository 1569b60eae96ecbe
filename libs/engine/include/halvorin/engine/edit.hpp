#pragma once
// The edit primitives every clip edit rests on: cutting, clearing, placing, copying, pasting, moving,
// trimming, fading and healing the clips of a track's active playlist.
//
// They work on a session the caller already holds for writing, keep no state, report no errors and never
// touch undo, the journal or the selection. A track id that names no track, or a track whose active
// playlist index is out of range, makes every operation do nothing (counts 0, lists empty). Every
// operation that adds, cuts, removes or moves clips leaves the playlist in (start, id) order.
//
// Conventions: a clip's end is start + length, saturating; a clip spans p when start < p < end; the
// default fade is length 0, `EqualPower`.

#include <halvorin/model/clip.hpp>
#include <halvorin/model/ids.hpp>
#include <halvorin/model/session.hpp>
#include <halvorin/time/tempo.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

namespace halvorin::engine::edit {

using model::ClipId;
using model::TrackId;
using model::clip::Clip;
using model::clip::FadeShape;
using model::session::Session;

// ---- cutting and carrying MIDI along ---------------------------------------------------------------

// Gives `piece`, the stretch of `whole` that starts `from` samples into it (its length already set), the
// part of whole's fades that lies in that stretch and nothing more: a fade the piece holds whole, at the
// same edge, stays as it was; a part of one is the same curve, carrying where in it the piece lies, so
// the piece plays the levels whole played there.
void carry_fades(const Clip& whole, Clip& piece, std::int64_t from);

// Cuts a clip at `at` without touching the session: the pieces keep what they play, level and fades
// included (`carry_fades`); the left piece keeps the id, the right piece takes `new_id`. MIDI notes and
// events go to the piece they start in (notes are never shortened). None when the clip does not span `at`.
std::optional<std::pair<Clip, Clip>> split_clip(const Clip& clip, std::int64_t at, ClipId new_id,
                                                const time::TempoMap& tempo, std::uint32_t rate);

// Keeps a MIDI clip's events at their places in time after its start moved from `old_start`: events that
// now lie before the start are dropped whole, the rest move earlier. Audio and video clips are untouched.
void rebase_midi_start(Clip& clip, std::int64_t old_start, const time::TempoMap& tempo, std::uint32_t rate);

// ---- placing, moving, clearing, splitting and pasting ----------------------------------------------

// Every primitive that makes a clip from another (a piece of a cut, a pasted copy) gives it the other's
// clip effects (`copy_clip_effects`).

// Cuts every clip that spans `at`; the new ids are drawn before cutting. Returns the number cut.
std::uint64_t separate_at(Session& session, TrackId track, std::int64_t at);

// Empties [start, end) and returns the removed clips with starts relative to `start`; with `ripple` the
// later clips close the gap.
std::vector<Clip> clear_range(Session& session, TrackId track, std::int64_t start, std::int64_t end,
                              bool ripple);

// Puts a clip onto a track, overwriting whatever lies under it (clips never layer).
void place_clip(Session& session, TrackId track, Clip clip);

// Puts clips onto a track together: whatever lay under any of them gives way as under `place_clip`, but
// they keep their layering among themselves (a crossfaded pair stays crossfaded). Clips that lie over
// each other here must have lain over each other on one playlist before, or they would layer anew.
void place_clips(Session& session, TrackId track, std::vector<Clip> clips);

// Puts `clip` in the place of `old`, which the caller has taken off the track: it layers with whatever
// `old` layered with, and only where it reaches beyond `old` does it overwrite as `place_clip` does.
void place_instead(Session& session, TrackId track, const Clip& old, Clip clip);

// `separate_at` at each position in turn; returns the number of cuts.
std::uint64_t separate_at_each(Session& session, TrackId track, std::span<const std::int64_t> positions);

// Places clips one after another exactly as `place_clip` for each in turn would, the ids of cut pieces
// drawn at the same moments, without moving a whole playlist for every clip: a command that places a
// clip per selected clip or per pass would otherwise take time in the square of the playlist's length.
// Until `finish` (or destruction) the playlists it placed on are held here and read empty in the
// session; nothing else may read or change them in between.
class ClipPlacer {
 public:
  explicit ClipPlacer(Session& session) : session_(session) {}
  ClipPlacer(const ClipPlacer&) = delete;
  ClipPlacer& operator=(const ClipPlacer&) = delete;
  ~ClipPlacer() { finish(); }

  void place(TrackId track, Clip clip);
  // `place_clips`: the clips keep their layering among themselves.
  void place_together(TrackId track, std::vector<Clip> clips);
  // `paste` without insert: copies (starts relative to `at`) under new ids, which it returns in order.
  std::vector<ClipId> paste(TrackId track, std::int64_t at, std::span<const Clip> clips);
  // Gives every held playlist back to the session.
  void finish();

  // For commands that change clips one at a time, each change seeing the playlist as the last one left
  // it. Whether the track's playlist is held here (taking it when it can be): only then do the calls
  // below see it. Finding clips by id assumes no two clips of the playlist share one.
  bool hold(TrackId track);
  // The held clip with this id, or none.
  const Clip* find(TrackId track, ClipId id) const;
  // The held clip before this one in the playlist, or none.
  const Clip* before(TrackId track, const Clip& clip) const;
  // The first held clip starting at or after `at`, or none.
  const Clip* at_or_after(TrackId track, std::int64_t at) const;
  // `move_clips` of this one clip on its own track: unless locked, it moves by `offset` (never before
  // 0) over whatever lies there. Returns whether it moved.
  bool move(TrackId track, ClipId id, std::int64_t offset);

 private:
  // A playlist in order with no clip empty or reaching past the next one's start is held by start;
  // placing keeps it so. Any other is placed on in the session, one clip at a time.
  struct Lane {
    std::map<std::int64_t, Clip> clips;
    // The start of each held clip by id.
    std::unordered_map<std::uint64_t, std::int64_t> starts;
    bool held = false;
  };
  // The track's lane, taking its playlist when new; none when the track has no active playlist.
  Lane* lane(TrackId track);
  const Lane* held_lane(TrackId track) const;
  void give_back(TrackId track, Lane& lane);

  Session& session_;
  std::map<std::uint64_t, Lane> lanes_;
};

// Opens a gap of end - start samples at `start`, moving everything from there on later.
void insert_silence(Session& session, TrackId track, std::int64_t start, std::int64_t end);

// Copies of the clip pieces in [start, end), starts relative to `start`, ids of the clips they copy.
std::vector<Clip> copy_range(const Session& session, TrackId track, std::int64_t start, std::int64_t end);

// Places copies (starts relative to 0) at `at` under new ids, together as `place_clips` does. With
// `insert` the material at and after `at` first moves later by max(min_shift, extent of the clips).
// Returns the new ids in the given order.
std::vector<ClipId> paste(Session& session, TrackId track, std::int64_t at, std::span<const Clip> clips,
                          std::int64_t min_shift, bool insert);

// Moves the unlocked clips with these ids (active playlists only) by `offset`, never before 0, onto
// `target` when `to_target`, else back onto their own tracks; the clips of each track go down together
// (`place_clips`). Returns the number moved; a target without a track or active playlist moves nothing.
std::uint64_t move_clips(Session& session, std::span<const ClipId> ids, std::int64_t offset, bool to_target,
                         TrackId target);

// ---- trimming, fades and healing -------------------------------------------------------------------

// Clips spanning the position end there. Returns the number trimmed.
std::uint64_t trim_end_to(Session& session, TrackId track, std::int64_t position);
// Clips spanning the position start there (MIDI events carried along). Returns the number trimmed.
std::uint64_t trim_start_to(Session& session, TrackId track, std::int64_t position);
// Clips sticking out of [start, end) are cut back to it. Returns the number trimmed.
std::uint64_t trim_to(Session& session, TrackId track, std::int64_t start, std::int64_t end);

// Fade-ins, fade-outs and crossfades whose lengths cover [start, end); crossfaded clips grow into their
// spare source material where there is some. Returns the number of fades and crossfades made.
std::uint64_t create_fades(Session& session, TrackId track, std::int64_t start, std::int64_t end,
                           FadeShape shape);
// Removes the fades that reach into the range (or that the position `start` lies in when the range is
// empty), each with the other half of the crossfade it belongs to, and makes the overlapping neighbours
// that lost them meet in the middle. Returns the number of clips that had such a fade.
std::uint64_t delete_fades(Session& session, TrackId track, std::int64_t start, std::int64_t end);

// Joins neighbouring audio clips that are contiguous pieces of one source with equal gain, where the
// join point lies in [start, end]. Returns the number of joins.
std::uint64_t heal(Session& session, TrackId track, std::int64_t start, std::int64_t end);

}  // namespace halvorin::engine::edit
