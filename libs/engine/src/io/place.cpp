/*
 * Puts a clip on a track's active playlist so that it replaces whatever lay under it. The playlist
 * is first cut at both edges of the new clip, each spanning clip becoming two, then everything
 * wholly inside the range is erased, and last the clip is added and the playlist sorted. The cuts
 * have to come before the erase, which looks only for clips that lie entirely within the range.
 */
#include "io/place.hpp"

#include <halvorin/base/numbers.hpp>

#include <algorithm>

namespace halvorin::engine::io::detail {

namespace {

using model::clip::Clip;
using model::clip::Fade;
using model::clip::FadeShape;

// The two halves of a clip cut at a position strictly inside it.
std::pair<Clip, Clip> split(const Clip& clip, std::int64_t pos, model::ClipId new_id,
                            const time::TempoMap& tempo, std::uint32_t rate) {
  // The left half keeps the clip's id and the right half takes the new one. A clip from 0 to 1000
  // cut at 400 gives 0 to 400 and 400 to 1000.
  Clip left = clip;
  left.length = std::max<std::int64_t>(base::sat_sub(pos, clip.start), 1);
  left.clamp_fades();
  // The old fade-out belonged to the end that the right half now holds, so the cut itself gets a
  // fade of length 0, as does the right half's start below.
  left.fade_out = Fade{0, FadeShape::EqualPower};
  Clip right = clip;
  right.id = new_id;
  right.trim_start_to(pos);
  right.fade_in = Fade{0, FadeShape::EqualPower};
  if (const auto* midi = clip.content.midi()) {
    // The cut in ticks from the clip's start. It is the difference of two absolute positions,
    // because the ticks in a stretch of samples depend on the tempo at that place.
    const std::int64_t w =
        base::sat_sub(tempo.samples_to_ticks(pos, rate), tempo.samples_to_ticks(clip.start, rate));
    midi::Sequence l;
    midi::Sequence r;
    for (const auto& n : midi->sequence->notes) {
      // A note goes whole to the side its start is on. With the cut at 480, a note at 479 stays
      // left with its full length, and one at 480 starts the right half at 0.
      if (n.start < w) {
        l.notes.push_back(n);
      } else {
        auto m = n;
        m.start = base::sat_sub(n.start, w);
        r.notes.push_back(m);
      }
    }
    for (const auto& c : midi->sequence->ctrls) {
      if (c.tick < w) {
        l.ctrls.push_back(c);
      } else {
        auto m = c;
        m.tick = base::sat_sub(c.tick, w);
        r.ctrls.push_back(m);
      }
    }
    left.content.midi()->sequence = base::Cow<midi::Sequence>(std::move(l));
    right.content.midi()->sequence = base::Cow<midi::Sequence>(std::move(r));
  }
  return {std::move(left), std::move(right)};
}

void separate_at(model::session::Session& session, model::TrackId track, std::int64_t pos) {
  const auto* t = session.track(track);
  if (t == nullptr || t->active() == nullptr) return;
  // The spanning clips are counted first, so that a playlist with nothing to cut is left untouched
  // and all new ids are drawn before the playlist is taken for writing.
  std::size_t spanning = 0;
  for (const auto& c : t->clips())
    if (c.start < pos && pos < c.end()) ++spanning;
  if (spanning == 0) return;
  std::vector<model::ClipId> ids;
  for (std::size_t i = 0; i < spanning; ++i) ids.push_back(session.new_clip_id());
  const auto tempo = session.tempo;
  const auto rate = session.sample_rate;
  auto& playlist = *session.track_mut(track)->active_mut();
  std::vector<Clip> out;
  for (const auto& c : *playlist.clips) {
    // This must stay the same test as in the count above: there is exactly one id for each clip
    // that passes it.
    if (c.start < pos && pos < c.end()) {
      auto [l, r] = split(c, pos, ids.back(), tempo, rate);
      ids.pop_back();
      out.push_back(std::move(l));
      out.push_back(std::move(r));
    } else {
      out.push_back(c);
    }
  }
  playlist.clips.mut() = std::move(out);
  playlist.sort();
}

}  // namespace

// Does nothing when the track or its active playlist is missing. A clip whose end is not after its
// start clears nothing and is simply added.
void place_clip(model::session::Session& session, model::TrackId track, model::clip::Clip clip) {
  const auto* t = session.track(track);
  if (t == nullptr || t->active() == nullptr) return;
  const std::int64_t start = clip.start;
  const std::int64_t end = clip.end();
  if (start < end) {
    // An old clip from 0 to 1000 under a new one from 300 to 600 is cut at 300, then its right
    // half at 600. The erase below removes the middle piece and keeps 0 to 300 and 600 to 1000.
    separate_at(session, track, start);
    separate_at(session, track, end);
  }
  auto& playlist = *session.track_mut(track)->active_mut();
  auto& clips = playlist.clips.mut();
  std::erase_if(clips, [&](const Clip& c) { return start < end && c.start >= start && c.end() <= end; });
  clips.push_back(std::move(clip));
  playlist.sort();
}

}  // namespace halvorin::engine::io::detail
