// Clip and playlist helpers of the command families.

#include <halvorin/engine/clips.hpp>
#include <halvorin/engine/edit.hpp>
#include <halvorin/engine/io/import.hpp>
#include <halvorin/engine/params.hpp>

#include "io/scratch_media.hpp"

#include <halvorin/base/numbers.hpp>
#include <halvorin/dsp/stretch.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace halvorin::engine::cmd::more_util {

using model::clip::Clip;
using model::session::Session;

namespace {

// Limits in decibels that set_clip_env applies to envelope points, and so also to the single gain
// it makes of a flat envelope.
constexpr float kMinEnvDb = -144.0f;
constexpr float kMaxEnvDb = 36.0f;

std::string target_key(model::TrackId track) {
  return fmt::format("playlist.target.{}", track.value);
}
std::string recent_key(model::TrackId track) {
  return fmt::format("playlist.recent.{}", track.value);
}

// Interpolates linearly in decibels, holds the first and last values outside the points and gives
// 0 dB for an empty envelope. The points must be sorted by position, as set_clip_env leaves them.
// With 0 dB at 0 and -6 dB at 100, position 25 gives a fraction of 0.25 and so -1.5 dB.
float envelope_at(const std::vector<std::pair<std::int64_t, float>>& env, std::int64_t position) {
  if (env.empty()) return 0.0f;
  if (position <= env.front().first) return env.front().second;
  if (position > env.back().first) return env.back().second;
  // The first point at or after the position, and the one before it.
  const auto later = std::find_if(env.begin(), env.end(), [&](const auto& p) { return p.first >= position; });
  // The returns above make this valid: the position is past the first point, so `later` is not the
  // beginning, and not past the last one, so it is not the end.
  const auto earlier = std::prev(later);
  if (later->first == earlier->first) return later->second;
  const float frac =
      static_cast<float>(position - earlier->first) / static_cast<float>(later->first - earlier->first);
  return earlier->second + frac * (later->second - earlier->second);
}

}  // namespace

// Maps each clip id to its track and its position in that track's active clip list. When an id
// occurs more than once the first place is kept and unique_ is cleared. Positions are stored
// rather than pointers, so changing a clip's fields in place keeps the index valid, while adding,
// removing or reordering clips or tracks, or switching a playlist, does not.
ClipIndex::ClipIndex(const Session& session) {
  std::size_t total = 0;
  for (const auto& t : session.tracks) total += t->clips().size();
  places_.reserve(total);
  for (std::size_t ti = 0; ti < session.tracks.size(); ++ti) {
    const auto& list = session.tracks[ti]->clips();
    for (std::size_t ci = 0; ci < list.size(); ++ci)
      if (!places_.try_emplace(list[ci].id.value, Place{ti, ci}).second) unique_ = false;
  }
}

// The stored place is used without a bounds check, so the session must have the same layout as the
// one indexed. The pointer leads into that session's clip list and must not be used after the list
// changes.
std::optional<std::pair<model::TrackId, const Clip*>> ClipIndex::find(const Session& session,
                                                                      model::ClipId id) const {
  const auto it = places_.find(id.value);
  if (it == places_.end()) return std::nullopt;
  const auto& t = *session.tracks[it->second.track];
  return std::pair<model::TrackId, const Clip*>{t.id, &t.clips()[it->second.clip]};
}

// Looks up like `find`, but takes the track and its list through mut(), so call it only for a clip
// that is about to change. An unknown id returns null before anything is taken for change.
Clip* ClipIndex::find_mut(Session& session, model::ClipId id) const {
  const auto it = places_.find(id.value);
  if (it == places_.end()) return nullptr;
  return &session.tracks[it->second.track].mut().active_mut()->clips.mut()[it->second.clip];
}

// Removes every clip with this id from the track's active playlist, not just the first. The first
// one is copied before the erase, because place_instead needs the old clip and the erase
// invalidates `found`. If none was there, the new clip is simply placed.
void replace_clip(Session& session, model::TrackId track, model::ClipId clip_id, Clip clip) {
  std::optional<Clip> old;
  if (const auto* t = session.track(track); t != nullptr && t->active() != nullptr) {
    auto& clips = session.track_mut(track)->active_mut()->clips.mut();
    const auto found =
        std::find_if(clips.begin(), clips.end(), [&](const Clip& c) { return c.id == clip_id; });
    if (found != clips.end()) old = *found;
    std::erase_if(clips, [&](const Clip& c) { return c.id == clip_id; });
  }
  if (old) {
    edit::place_instead(session, track, *old, std::move(clip));
  } else {
    edit::place_clip(session, track, std::move(clip));
  }
}

// The index is built on first use and kept between calls, so while a replacer is in use the
// session's clips must not be moved, added or removed by other means. The returned pointer is good
// only until the next replace.
std::optional<std::pair<model::TrackId, const Clip*>> ClipReplacer::find(model::ClipId id) {
  if (!index_) index_.emplace(session_);
  return index_->find(session_, id);
}

// Overwrites the clip where it stands when that gives the same result as the full removal and
// placing, which costs a new index. This needs a unique id on this track, an unchanged id and
// start, a positive length, and no overlap. With the next clip starting at 150, a clip from 0 to
// 100 may grow to end at 150 in place; an end of 151 takes the slow way.
void ClipReplacer::replace(model::TrackId track, model::ClipId clip_id, Clip clip) {
  if (!index_) index_.emplace(session_);
  const auto found = index_->find(session_, clip_id);
  if (found && found->first == track && index_->unique() && clip.id == clip_id && clip.start == found->second->start &&
      clip.length > 0) {
    const auto& list = session_.track(track)->clips();
    auto apart = apart_.find(track.value);
    // The scan of the track is done once and its answer kept. An overwrite in place cannot make it
    // wrong, since the start stays and the new end does not pass the next clip. Clips that just
    // touch count as apart.
    if (apart == apart_.end()) {
      bool in_order = true;
      for (std::size_t i = 0; i < list.size() && in_order; ++i)
        in_order = list[i].end() > list[i].start && (i == 0 || list[i - 1].end() <= list[i].start);
      apart = apart_.emplace(track.value, in_order).first;
    }
    const auto next = static_cast<std::size_t>(found->second - list.data()) + 1;
    if (apart->second && (next == list.size() || clip.end() <= list[next].start)) {
      // Nothing else lies under the clip: placing it again where the old one was changes nothing else.
      *index_->find_mut(session_, clip_id) = std::move(clip);
      return;
    }
  }
  replace_clip(session_, track, clip_id, std::move(clip));
  // Placing can shift positions in the list, so the index is dropped and rebuilt at the next use.
  // Only this track's ordering answer is forgotten.
  index_.reset();
  apart_.erase(track.value);
}

// Leaves the clip with either one gain and no envelope or an envelope over a gain of 0 dB, never
// both, so the sum in clip_db counts nothing twice. Points that are not finite or lie outside 0 to
// the clip's length, both ends allowed, are dropped; if none remain the clip is at 0 dB.
void set_clip_env(Clip& clip, std::vector<std::pair<std::int64_t, float>> points) {
  std::erase_if(points, [&](const auto& p) {
    return p.first < 0 || p.first > clip.length || !std::isfinite(p.second);
  });
  std::stable_sort(points.begin(), points.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // After the stable sort the first given point at a position comes first and is the one kept.
  points.erase(std::unique(points.begin(), points.end(),
                           [](const auto& a, const auto& b) { return a.first == b.first; }),
               points.end());
  // Clamping comes before the flatness test, so points at 40 and 50 dB both become 36 and collapse
  // into one gain.
  for (auto& p : points) p.second = std::clamp(p.second, kMinEnvDb, kMaxEnvDb);

  clip.gain_env.clear();
  if (points.empty()) {
    clip.gain_db = 0.0f;
    return;
  }
  // A single point is flat too, and ends as a plain gain.
  const bool flat = std::all_of(points.begin(), points.end(),
                                [&](const auto& p) { return p.second == points.front().second; });
  if (flat) {
    clip.gain_db = points.front().second;
    return;
  }
  clip.gain_db = 0.0f;
  clip.gain_env = std::move(points);
}

// The position counts from the clip's start, like the envelope points.
float clip_db(const Clip& clip, std::int64_t position) {
  return clip.gain_db + envelope_at(clip.gain_env, position);
}

// An index returned from here is within the track's playlists. A missing, negative or non-finite
// entry, an unknown track or an index past the end gives nullopt. The stored number is cut toward
// zero, so 2.9 means playlist 2.
std::optional<std::uint64_t> target_playlist(const Session& session, model::TrackId track) {
  const auto it = session.edit.values.find(target_key(track));
  if (it == session.edit.values.end()) return std::nullopt;
  const double v = it->second;
  if (!std::isfinite(v) || v < 0.0) return std::nullopt;
  // 2^64 as a double: anything at or above it saturates.
  constexpr double kTwo64 = 18446744073709551616.0;
  // Converting a double that does not fit the integer type is undefined, so the limit is tested
  // before the cast. A saturated index then fails the size check below.
  const std::uint64_t index =
      v >= kTwo64 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(v);
  const auto* t = session.track(track);
  if (t == nullptr || index >= t->playlists.size()) return std::nullopt;
  return index;
}

// Returns false and changes nothing when the track is unknown, the index is out of range or the
// playlist is already active. Otherwise the index being left is read before it is overwritten and
// stored under the track's recent key.
bool activate_playlist(Session& session, model::TrackId track, std::uint64_t index) {
  const auto* t = session.track(track);
  if (t == nullptr || index >= t->playlists.size() || index == t->active_playlist) return false;
  auto* w = session.track_mut(track);
  const std::uint64_t previous = w->active_playlist;
  w->active_playlist = index;
  session.edit.values[recent_key(track)] = static_cast<double>(previous);
  return true;
}

// Gives nullopt when the clip has no audio content or its source is not in the pool, and an error
// when a limit or a read fails. On success it returns the new source; the clip itself is not
// changed, so pointing it there is left to the caller.
std::expected<std::optional<model::SourceId>, EngineError> render_stretched(Session& session,
                                                                            std::string_view command_id,
                                                                            const Clip& clip,
                                                                            std::int64_t target,
                                                                            io::PlaceholderPaths* paths) {
  const auto* content = clip.content.audio();
  if (content == nullptr) return std::nullopt;
  const auto audio = session.pool.get(content->source);
  if (!audio) return std::nullopt;

  // At 48000 samples a second the limit is 172800000.
  const std::int64_t one_hour = base::f64_to_i64(static_cast<double>(session.sample_rate) * 3600.0);
  if (target < 1 || target > one_hour) {
    return std::unexpected(bad(command_id, "the target length must be between 1 sample and one hour"));
  }
  const double factor = std::isfinite(clip.stretch) && clip.stretch > 0.0 ? clip.stretch : 1.0;
  // The clip's length is its played length, so dividing by its present stretch gives the source
  // samples it reads. A length of 96000 at stretch 2 reads 48000; a target of 72000 then gives a
  // ratio of 1.5, not 0.75. The floor of 1 keeps the division below from meeting zero.
  const double material = std::max(std::round(static_cast<double>(clip.length) / factor), 1.0);
  const double ratio = static_cast<double>(target) / material;
  if (!(ratio >= 0.1 && ratio <= 10.0)) {
    return std::unexpected(bad(command_id, fmt::format("stretch ratio {:.3f} is outside 0.1..10", ratio)));
  }
  // The stretch's lengths are capped at MAX_FRAMES; a clip that reads more material than that is refused.
  if (material > static_cast<double>(dsp::offline::MAX_FRAMES)) {
    return std::unexpected(bad(command_id, fmt::format("the clip reads more than {} samples of material",
                                                       dsp::offline::MAX_FRAMES)));
  }

  // The material is read a window at a time, by position, and the stretch goes into the session's keeping
  // as it is made: neither the material nor the result is ever held whole. Only the stretch the clip plays
  // is read from a file, never the whole file (a command stretching every clip would read it per clip).
  const auto frames = static_cast<std::uint64_t>(material);
  const auto from = static_cast<std::uint64_t>(std::max<std::int64_t>(content->offset, 0));
  const auto* memory = audio->in_memory();
  const std::size_t channels = memory != nullptr ? memory->channels.size() : audio->channel_count();
  std::optional<EngineError> failure;
  std::vector<std::uint8_t> raw;
  // `start` counts from the clip's first source sample. The buffers are zeroed first, so whatever
  // lies past the end of the source is silence. The reader returns nothing, so the first error is
  // kept in `failure` and later reads give silence until the sink ends the stretch.
  const dsp::offline::FrameReader read = [&](std::uint64_t start, std::uint64_t n, float* const* out) {
    for (std::size_t c = 0; c < channels; ++c) std::fill_n(out[c], n, 0.0f);
    if (failure) return;
    const std::uint64_t at = from + start;
    if (memory != nullptr) {
      for (std::size_t c = 0; c < channels; ++c) {
        const auto& source = memory->channels[c];
        if (at < source.size())
          std::copy_n(source.begin() + static_cast<std::ptrdiff_t>(at), std::min<std::uint64_t>(n, source.size() - at),
                      out[c]);
      }
    } else if (at < audio->frames()) {
      if (auto st = audio->read(at, std::min<std::uint64_t>(n, audio->frames() - at), out, raw); !st)
        failure = EngineError::io(st.error().message());
    }
  };
  const auto want = static_cast<std::uint64_t>(target);
  auto kept = io::render_kept(channels, session.sample_rate, [&](const io::KeptSink& sink)
                                                                  -> std::expected<void, EngineError> {
    // The stretch's own length can pass the target by a rounding or fall short of it: the result is cut or
    // padded with silence to the target.
    std::uint64_t given = 0;
    // Returning false asks the stretch to stop: on a failed read, a refusing sink or a reached
    // target. With 1000 wanted and 900 given, a block of 256 is cut to 100 and is the last.
    const dsp::offline::FrameSink take = [&](std::span<const float* const> planes, std::uint64_t n) {
      if (failure) return false;
      const std::uint64_t m = std::min(n, want - given);
      given += m;
      return sink(planes, m) && given < want;
    };
    dsp::offline::time_stretch(channels, frames, read, ratio, static_cast<float>(session.sample_rate), take);
    // A failed read looks like silence to the stretch, so the error has to be picked up here.
    if (failure) return std::unexpected(*failure);
    if (given < want && channels > 0) {
      // One short block of zeros serves all channels and is sent repeatedly, so a long padding
      // needs little memory.
      const std::vector<float> silence(std::min<std::uint64_t>(want - given, 16384), 0.0f);
      const std::vector<const float*> planes(channels, silence.data());
      while (given < want) {
        const std::uint64_t m = std::min<std::uint64_t>(want - given, silence.size());
        if (!sink(planes, m)) break;
        given += m;
      }
    }
    // The reads see only the file held open: a medium removed or replaced under its name since the open
    // is told by a look at the name, as every render of the session's clips does.
    if (memory == nullptr && from < audio->frames()) {
      if (auto st = audio->check(); !st) return std::unexpected(EngineError::io(st.error().message()));
    }
    return {};
  });
  if (!kept) return std::unexpected(kept.error());
  // Reached only after a successful render, so a refused or failed stretch adds no source to the
  // session.
  return io::add_source(session, fmt::format("{}-TCE", clip.name), std::move(*kept), paths);
}

}  // namespace halvorin::engine::cmd::more_util
