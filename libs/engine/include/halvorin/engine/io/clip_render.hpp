#pragma once
// Renders of one track's clips through the mix renderer, and what is done with the result: new clips over
// fresh audio in the session, cut lists, onsets, and WAV files.

#include <halvorin/engine/engine.hpp>
#include <halvorin/engine/error.hpp>

#include <halvorin/model/ids.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvorin::engine::io {

// Nothing when a render of `frames` frames of the track's clips fits in one render (or the track is
// unknown); otherwise the refusal "{subject}: render of {frames} frames x {n} channels exceeds the
// renderer's limit of {limit} frames". Every operation here that renders checks its range this way first.
std::expected<void, EngineError> check_clip_render(const Session& session, model::TrackId track,
                                                   std::string_view subject, std::int64_t frames);

// Replaces the material of an Audio or Video track in [start, end) (kept within the track's material plus
// one second) by one clip "{track}_consolidated" over a fresh rendering. False, changing nothing, for a
// missing track, another kind or an empty range; an error, changing nothing, for a range longer than one
// render holds.
std::expected<bool, EngineError> consolidate(Engine& engine, model::TrackId track, std::int64_t start,
                                             std::int64_t end);

// Prints an Audio, Aux, Instrument or Folder track before its fader (with its inserts, two seconds of
// tail) into a new audio track "{track}.cm" placed right after it, which takes over the volume, output and
// sends; the committed track becomes hidden and inactive. Nothing, changing nothing, for a missing track,
// another kind or a track without material; an error, changing nothing, when the track and its tail are
// longer than one render holds.
std::expected<std::optional<model::TrackId>, EngineError> commit_track(Engine& engine, model::TrackId track);

// Bakes one audio clip's gain, gain envelope, stretch and clip effects into new audio "{clip}_gain" and
// points the clip at it with gain 0 dB, no envelope and stretch 1; start, length, name, fades and mute
// stay. The clip is rendered alone, without its fades and as it sounds unmuted. False, changing nothing,
// for an unknown id or a clip that is not audio; an error for a clip longer than one render can hold.
std::expected<bool, EngineError> render_clip_gain(Engine& engine, model::ClipId clip);

// `render_clip_gain` for many clips, one after another, holding what the renders share: where each clip
// is, the placeholder names taken. Rendering every clip of a long playlist then takes time in proportion
// to it, not to its square. Between renders the caller may change the clips in place and the settings,
// but not add, remove or reorder clips or sources.
class ClipGainRenderer {
 public:
  explicit ClipGainRenderer(Engine& engine);
  ClipGainRenderer(const ClipGainRenderer&) = delete;
  ClipGainRenderer& operator=(const ClipGainRenderer&) = delete;
  ~ClipGainRenderer();

  std::expected<bool, EngineError> render(model::ClipId clip);

 private:
  struct Held;
  Engine& engine_;
  std::unique_ptr<Held> held_;
};

// Cuts the track's clips in [start, end) (kept within the track's material plus one second) around the
// stretches louder than `threshold_db` and removes the clips lying wholly in the silence between them.
// The gap and pads are sample counts (negative counts as 0). A clip whose medium is not loaded plays as
// silence but is not known to be silent: it is neither cut nor removed. Returns the number of audible
// stretches; an error, changing nothing, for a range longer than one render holds or a file that fails
// to read.
std::expected<std::uint64_t, EngineError> strip_silence(Session& session, model::TrackId track,
                                                        std::int64_t start, std::int64_t end,
                                                        float threshold_db, std::int64_t min_gap,
                                                        std::int64_t pad_before, std::int64_t pad_after);

// Onsets in the track's rendered clips over [start, end) (the whole session when the range is empty, kept
// within the track's material plus one second), as session positions in the detector's order.
// `sensitivity` runs from 0 to 1. None inside a clip whose medium is not loaded, whose audio is unknown.
// Empty for an unknown track; an error for a file that fails to read.
std::expected<std::vector<std::int64_t>, EngineError> transients_in(const Session& session,
                                                                    model::TrackId track, std::int64_t start,
                                                                    std::int64_t end, float sensitivity);

// The spans [start, end) of the track's clips that play as silence because their medium is not loaded
// (missing at the open, or found gone or changed by a save), merged, in order. Their audio is unknown, not
// silent: what listens to a track takes nothing from inside one. None for an unknown track.
std::vector<std::pair<std::int64_t, std::int64_t>> unheard_spans(const Session& session,
                                                                 model::TrackId track);

// Creates `folder` (with its parents) and writes "{clip}.wav" for each clip found on the active playlists
// (24-bit, the session rate), numbering "{clip}-2.wav" ... when a name is taken. Unknown ids are skipped.
// A clip longer than one render holds is refused before any file is written. Returns the number of files
// written; on failure the files already written stay.
std::expected<std::size_t, EngineError> export_clips(const Engine& engine,
                                                     const std::vector<model::ClipId>& clips,
                                                     const std::string& folder);

}  // namespace halvorin::engine::io
