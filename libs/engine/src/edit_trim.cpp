// Trimming, fades and healing.

#include <halvorin/engine/edit.hpp>

#include <halvorin/base/numbers.hpp>
#include <halvorin/engine/clip_effects.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>

#include "edit_support.hpp"

namespace halvorin::engine::edit {

using base::sat_add;
using base::sat_sub;
using model::clip::Fade;

namespace {

constexpr double kMaxVideoSeconds = 10'000'000.0;

// Timeline samples a stretch of source frames plays for at the clip's stretch, rounded down so that a
// clip grown by them reads no frame the source lacks.
std::int64_t timeline_of(std::int64_t frames, const Clip& c) {
  if (!model::clip::is_stretched(c.stretch)) return frames;
  return base::f64_to_i64(std::floor(static_cast<double>(frames) * c.stretch));
}

// The audio file of an audio clip on the timeline as the clip plays it; none for other clips or a
// source the session lacks.
std::optional<std::pair<std::int64_t, std::int64_t>> audio_file_span(const Session& session, const Clip& c) {
  const auto* a = c.content.audio();
  const auto* src = a != nullptr ? session.source(a->source) : nullptr;
  if (src == nullptr) return std::nullopt;
  return c.file_span(static_cast<std::int64_t>(
      std::min<std::uint64_t>(src->frames, std::numeric_limits<std::int64_t>::max())));
}

// Source material available after the clip's end, in timeline samples; negative counts as none.
std::int64_t handle_of(const Session& session, const Clip& c) {
  if (c.content.audio() != nullptr) {
    const auto span = audio_file_span(session, c);
    return span ? std::max<std::int64_t>(sat_sub(span->second, c.end()), 0) : 0;
  }
  const auto* v = c.content.video();
  if (v == nullptr) return 0;
  std::int64_t material = 0;
  if (const auto* vid = session.video(v->source); vid != nullptr && !std::isnan(vid->duration)) {
    const double secs = std::clamp(vid->duration, 0.0, kMaxVideoSeconds);
    material = base::f64_to_i64(secs * static_cast<double>(session.sample_rate));
  }
  const std::int64_t after =
      sat_sub(sat_sub(material, v->offset), model::clip::source_frames(c.length, c.stretch));
  return std::max<std::int64_t>(timeline_of(after, c), 0);
}

// How far a clip can move its start earlier: the source material before its first sample, in timeline
// samples.
std::int64_t head_of(const Session& session, const Clip& c) {
  if (c.content.audio() != nullptr) {
    // A source the session lacks counts from the offset, as for a clip that is not stretched.
    const auto span = audio_file_span(session, c);
    return span ? std::max<std::int64_t>(sat_sub(c.start, span->first), 0)
                : timeline_of(c.content.audio()->offset, c);
  }
  if (const auto* v = c.content.video()) return timeline_of(v->offset, c);
  return 0;
}

}  // namespace

std::uint64_t trim_end_to(Session& session, TrackId track, std::int64_t position) {
  auto* clips = detail::active_clips(session, track);
  if (clips == nullptr) return 0;
  std::uint64_t count = 0;
  for (auto& c : *clips) {
    if (!detail::spans(c, position)) continue;
    c.length = position - c.start;
    c.clamp_fades();
    ++count;
  }
  return count;
}

std::uint64_t trim_start_to(Session& session, TrackId track, std::int64_t position) {
  auto* clips = detail::active_clips(session, track);
  if (clips == nullptr) return 0;
  std::uint64_t count = 0;
  for (auto& c : *clips) {
    if (!detail::spans(c, position)) continue;
    const std::int64_t old_start = c.start;
    c.trim_start_to(position);
    rebase_midi_start(c, old_start, session.tempo, session.sample_rate);
    ++count;
  }
  return count;
}

std::uint64_t trim_to(Session& session, TrackId track, std::int64_t start, std::int64_t end) {
  auto* clips = detail::active_clips(session, track);
  if (clips == nullptr) return 0;
  std::uint64_t count = 0;
  for (auto& c : *clips) {
    const std::int64_t a = std::max(c.start, start);
    const std::int64_t b = std::min(c.end(), end);
    if (a >= b || (c.start >= start && c.end() <= end)) continue;
    const std::int64_t old_start = c.start;
    c.trim_start_to(a);
    rebase_midi_start(c, old_start, session.tempo, session.sample_rate);
    c.length = std::max<std::int64_t>(sat_sub(b, c.start), 1);
    c.clamp_fades();
    ++count;
  }
  return count;
}

std::uint64_t create_fades(Session& session, TrackId track, std::int64_t start, std::int64_t end,
                           FadeShape shape) {
  if (start >= end) return 0;
  if (detail::active_clips(session, track) == nullptr) return 0;
  std::map<ClipId, std::int64_t> handles;
  for (const auto& c : session.track(track)->clips()) handles.emplace(c.id, handle_of(session, c));

  auto& clips = *detail::active_clips(session, track);
  detail::sort_clips(clips);
  std::uint64_t count = 0;
  std::vector<bool> crossfaded(clips.size(), false);

  for (std::size_t k = 0; k + 1 < clips.size(); ++k) {
    Clip& left = clips[k];
    Clip& right = clips[k + 1];
    const std::int64_t t = left.end();
    if (right.start != t || !(start < t && t < end)) continue;
    const std::int64_t left_in = sat_sub(t, std::max(left.start, start));
    const std::int64_t right_in = sat_sub(std::min(right.end(), end), t);
    const std::int64_t earlier = std::max<std::int64_t>(0, std::min(head_of(session, right), left_in));
    const std::int64_t grow = std::max<std::int64_t>(0, std::min(handles[left.id], right_in));

    left.length = sat_add(left.length, grow);
    left.fade_out = Fade{std::min(left.length, sat_add(left_in, grow)), shape};
    right.trim_start_to(sat_sub(right.start, earlier));
    right.fade_in = Fade{std::min(right.length, sat_add(right_in, earlier)), shape};
    crossfaded[k] = crossfaded[k + 1] = true;
    ++count;
  }

  for (std::size_t i = 0; i < clips.size(); ++i) {
    if (crossfaded[i]) continue;
    Clip& c = clips[i];
    const std::int64_t c_end = c.end();
    if (start <= c.start && c.start < end && end < c_end) {
      c.fade_in = Fade{end - c.start, shape};
      ++count;
    } else if (c.start < start && start < c_end && c_end <= end) {
      c.fade_out = Fade{c_end - start, shape};
      ++count;
    }
  }
  return count;
}

std::uint64_t delete_fades(Session& session, TrackId track, std::int64_t start, std::int64_t end) {
  auto* clips = detail::active_clips(session, track);
  if (clips == nullptr) return 0;
  detail::sort_clips(*clips);
  std::uint64_t count = 0;
  // Only the fades that reach into the range go: a clip that overlaps the range keeps a fade at its other
  // end, which may be half of a crossfade with a neighbour outside the range. A position is the one sample
  // there, so it takes the fade or crossfade it lies in and nothing when it lies in none.
  const std::int64_t last = start < end ? end : sat_add(start, 1);
  const auto inside = [&](std::int64_t from, std::int64_t to) {
    return from < to && from < last && start < to;
  };
  std::vector<bool> lost_in(clips->size(), false), lost_out(clips->size(), false);
  for (std::size_t k = 0; k < clips->size(); ++k) {
    const Clip& c = (*clips)[k];
    lost_in[k] = inside(c.start, sat_add(c.start, c.fade_in.len));
    lost_out[k] = inside(sat_sub(c.end(), c.fade_out.len), c.end());
  }
  // The two fades of a crossfade go together: its clips are about to meet without one, and the fade left
  // would run against nothing, a hole in what was continuous sound. A fade longer than the overlap is
  // reached outside it too.
  for (std::size_t k = 0; k + 1 < clips->size(); ++k)
    if ((*clips)[k + 1].start < (*clips)[k].end() && (lost_out[k] || lost_in[k + 1]))
      lost_out[k] = lost_in[k + 1] = true;
  for (std::size_t k = 0; k < clips->size(); ++k) {
    Clip& c = (*clips)[k];
    if ((lost_in[k] && c.fade_in.len > 0) || (lost_out[k] && c.fade_out.len > 0)) ++count;
    if (lost_in[k]) c.fade_in = Fade{};
    if (lost_out[k]) c.fade_out = Fade{};
  }
  // Overlapping neighbours (what a crossfade leaves behind) meet in the middle of their overlap. Only
  // pairs that lost a fade of their overlap here do: a crossfade elsewhere keeps its clips and fades.
  for (std::size_t k = 0; k + 1 < clips->size(); ++k) {
    if (!lost_out[k] && !lost_in[k + 1]) continue;
    Clip& left = (*clips)[k];
    Clip& right = (*clips)[k + 1];
    const std::int64_t left_end = left.end();
    if (right.start >= left_end) continue;
    const std::int64_t m = sat_add(right.start, sat_sub(left_end, right.start) / 2);
    left.length = sat_sub(std::max(m, sat_add(left.start, 1)), left.start);
    left.clamp_fades();
    right.trim_start_to(m);
  }
  // Over three or more layered clips a trimmed start can pass the next clip's, which the list's order
  // must not show.
  detail::sort_clips(*clips);
  return count;
}

namespace {

using Envelope = std::vector<std::pair<std::int64_t, float>>;

// A point whose level the line between its neighbours gives anyway says nothing; cutting and healing
// leave such points at the seam. So does a first point at the level of the next (the level before it holds
// the same) and a last one at the level of the one before. "The same" is within a few roundings of a float
// level, the most a level interpolated at a cut is off its line: a point further off is kept, as dropping
// it would move every level from it to its neighbours.
void drop_inner_points(Envelope& env) {
  const auto same = [](double line, float level, float a, float b) {
    const double scale = std::max({1.0f, std::fabs(level), std::fabs(a), std::fabs(b)});
    return std::fabs(line - level) <= 4.0 * std::numeric_limits<float>::epsilon() * scale;
  };
  Envelope out;
  out.reserve(env.size());
  for (std::size_t k = 0; k < env.size(); ++k) {
    const auto& [x1, y1] = env[k];
    if (out.empty()) {
      if (k + 1 < env.size() && x1 < env[k + 1].first && same(env[k + 1].second, y1, y1, env[k + 1].second))
        continue;
    } else if (k + 1 < env.size()) {
      const auto& [x0, y0] = out.back();
      const auto& [x2, y2] = env[k + 1];
      if (x0 < x1 && x1 < x2) {
        const double line = y0 + static_cast<double>(x1 - x0) / static_cast<double>(x2 - x0) * (y2 - y0);
        if (same(line, y1, y0, y2)) continue;
      }
    } else if (out.back().first < x1 && same(out.back().second, y1, y1, out.back().second)) {
      continue;
    }
    out.push_back(env[k]);
  }
  if (std::all_of(out.begin(), out.end(), [](const auto& p) { return p.second == 0.0f; })) out.clear();
  env = std::move(out);
}

// The envelope of `left` followed by `right`'s from the left one's end on.
Envelope joined_envelope(const Clip& left, const Clip& right) {
  if (left.gain_env.empty() && right.gain_env.empty()) return {};
  const std::int64_t seam = left.length;
  Envelope env;
  for (const auto& p : left.gain_env)
    if (p.first < seam - 1) env.push_back(p);
  env.emplace_back(seam - 1, model::clip::envelope_at(left.gain_env, seam - 1));
  env.emplace_back(seam, model::clip::envelope_at(right.gain_env, 0));
  for (const auto& p : right.gain_env)
    if (p.first > 0) env.emplace_back(sat_add(p.first, seam), p.second);
  drop_inner_points(env);
  return env;
}

}  // namespace

namespace {

// One fade of a joined clip from the same side's fades of its two parts: `near` of the part at the fade's
// edge (of length `near_length`), `far` of the other. A `far` part must take up the curve where `near`
// stopped at its part's end; none when it does not.
std::optional<Fade> joined_fade(const Fade& near, std::int64_t near_length, const Fade& far) {
  if (far.len <= 0) return near;
  if (near.len != near_length || near.shape != far.shape || near.curve_len() != far.curve_len() ||
      sat_add(near.skip, near_length) != far.skip)
    return std::nullopt;
  Fade whole{sat_add(near.len, far.len), near.shape, far.curve_len(), near.skip};
  if (whole.skip == 0 && whole.curve == whole.len) whole.curve = 0;
  return whole;
}

// The fades of `l` followed by `c` as one clip, when it plays the levels they played: no fade stands at
// the seam unless it is one curve running across it.
std::optional<std::pair<Fade, Fade>> joined_fades(const Clip& l, const Clip& c) {
  const auto in = joined_fade(l.fade_in, l.length, c.fade_in);
  const auto out = joined_fade(c.fade_out, c.length, l.fade_out);
  if (!in || !out) return std::nullopt;
  return std::pair{*in, *out};
}

}  // namespace

std::uint64_t heal(Session& session, TrackId track, std::int64_t start, std::int64_t end) {
  auto* clips = detail::active_clips(session, track);
  if (clips == nullptr) return 0;
  detail::sort_clips(*clips);
  // Two clips join only when the joined clip plays what they played: both read their source laid out
  // alike (so the right one's frames follow on from the left one's at the stretch both share), their
  // fades are one curve across the seam or stay clear of it, and the joined clip's effects (the left
  // one's) are the right one's too.
  const bool effects = any_clip_effects(session);
  const auto same_effects = [&](const Clip& l, const Clip& c) {
    return !effects || clip_effects(session, l.id) == clip_effects(session, c.id);
  };
  const auto joins = [&](const Clip& l, const Clip& c) {
    if (l.content.audio() == nullptr || c.content.audio() == nullptr) return false;
    return l.end() == c.start && start <= c.start && c.start <= end && l.layout() == c.layout() &&
           l.muted == c.muted && std::fabs(l.gain_db - c.gain_db) < 0.000001f && same_effects(l, c);
  };
  // A clip joins the piece it was cut from: a clip kept so far that ends where it starts. Usually that is
  // the last one, but where clips overlap (a crossfade cut through) another clip's start can come
  // between the two pieces, so the kept clips are found by where they end.
  std::uint64_t count = 0;
  std::vector<Clip> out;
  out.reserve(clips->size());
  std::multimap<std::int64_t, std::size_t> ending;  // the end of each kept clip, to its index in `out`
  for (auto& c : *clips) {
    bool joined = false;
    const auto [first, last] = ending.equal_range(c.start);
    for (auto it = last; it != first && !joined;) {
      --it;
      Clip& l = out[it->second];
      if (!joins(l, c)) continue;
      const auto fades = joined_fades(l, c);
      if (!fades) continue;
      l.gain_env = joined_envelope(l, c);
      l.length = sat_add(l.length, c.length);
      l.fade_in = fades->first;
      l.fade_out = fades->second;
      const std::size_t index = it->second;
      ending.erase(it);
      ending.emplace(l.end(), index);
      ++count;
      joined = true;
    }
    if (joined) continue;
    ending.emplace(c.end(), out.size());
    out.push_back(std::move(c));
  }
  *clips = std::move(out);
  return count;
}

}  // namespace halvorin::engine::edit
