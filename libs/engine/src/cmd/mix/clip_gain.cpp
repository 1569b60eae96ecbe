// Moving gain between a track's volume automation and the clip gain of its clips over a range, so that
// the gain heard at the written points stays the same.

#include "cmd/mix/handlers.hpp"

#include <halvorin/base/numbers.hpp>
#include <halvorin/model/session.hpp>

#include <algorithm>

namespace halvorin::engine::cmd::mix {

using json::Value;
using model::automation::AutomationLane;
using model::automation::AutomationPoint;
using model::automation::AutoParam;
using Envelope = std::vector<std::pair<std::int64_t, float>>;

namespace {

// The clip gain envelope at an offset: held before the first and after the last point, linear between.
float envelope_at(const Envelope& env, std::int64_t x) {
  if (env.empty()) return 0.0f;
  // Together with the return after the loop this holds the end values, so the loop deals only with
  // an offset beyond the first point.
  if (x <= env.front().first) return env.front().second;
  // Stops at the first point at or after x and interpolates from the one before it. With points
  // (0, 0 dB) and (100, -6 dB), x = 50 gives a fraction of 0.5 and so -3 dB.
  for (std::size_t k = 1; k < env.size(); ++k) {
    if (env[k].first < x) continue;
    const auto& [o0, v0] = env[k - 1];
    const auto& [o1, v1] = env[k];
    if (o1 == o0) return v1;
    const double frac = static_cast<double>(x - o0) / static_cast<double>(o1 - o0);
    return static_cast<float>(v0 + (v1 - v0) * frac);
  }
  return env.back().second;
}

bool overlaps(const model::clip::Clip& c, const time::Range& r) {
  // Both spans are half-open, so touching is not overlapping: a clip over 0..100 and a range over
  // 100..200 fail the second test.
  return c.start < r.end && r.start < c.end();
}

// The envelope of one clip after the automation difference over [os, oe) is moved into it.
Envelope moved_envelope(const model::clip::Clip& clip, const AutomationLane& before, float fader,
                        std::int64_t os, std::int64_t oe) {
  const auto& old = clip.gain_env;
  // Envelope points are offsets from the clip start while automation uses session time. For a clip
  // at 1000 and a span of 1200..1500, `d_o` is 200 and `d_e` is 500.
  const std::int64_t d_o = os - clip.start;
  const std::int64_t d_e = oe - clip.start;
  const std::int64_t clip_end = clip.end();
  const auto e = [&](std::int64_t x) { return envelope_at(old, x); };
  // The old gain at offset x plus the automation's difference from the fader at time t, summed in
  // that order.
  const auto moved = [&](std::int64_t x, std::int64_t t) { return e(x) + before.value_at(t, fader) - fader; };
  Envelope out;
  // Keeps old points outside the span, except at `d_o - 1` and `d_e`, where fresh boundary points
  // follow. Nothing is kept after the span when it reaches the clip end.
  for (const auto& p : old)
    if (p.first < base::sat_sub(d_o, 1) || (oe < clip_end && p.first > d_e)) out.push_back(p);
  // Pins the old gain one sample before the span, so the change is a one-sample step instead of a
  // ramp from some earlier point.
  if (d_o > 0) out.emplace_back(d_o - 1, e(d_o - 1));
  out.emplace_back(d_o, moved(d_o, os));
  // Breakpoints of the automation and, below, of the old envelope are both carried over, since the
  // sum can bend at either.
  for (const auto& p : before.points)
    if (p.at > os && p.at < oe) out.emplace_back(p.at - clip.start, moved(p.at - clip.start, p.at));
  for (const auto& p : old)
    if (p.first > d_o && p.first < d_e) out.emplace_back(p.first, moved(p.first, clip.start + p.first));
  // The last sample inside the span. A span of one sample skips it, as the point at `d_o` already
  // covers it.
  if (os < oe - 1) out.emplace_back(d_e - 1, moved(d_e - 1, oe - 1));
  // The old gain resumes here, unless the clip ends with the span.
  if (oe < clip_end) out.emplace_back(d_e, e(d_e));
  // The sort must be stable: the loop below keeps the last of several points at one offset, which
  // is then the one added last.
  std::stable_sort(out.begin(), out.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  Envelope unique;
  for (const auto& p : out) {
    if (!unique.empty() && unique.back().first == p.first)
      unique.back() = p;
    else
      unique.push_back(p);
  }
  return unique;
}

// What the automation adds to the fader moves into the clips, and the lane then rests on the
// fader. With the fader at -3 dB, automation at -9 dB and a clip envelope at 0 dB, the envelope
// becomes 0 + (-9) - (-3) = -6 dB, and -3 - 6 is again -9 dB.
void volume_to_clip_gain(model::track::Track& track, const time::Range& range) {
  const auto* existing = track.lane(AutoParam::volume());
  if (!existing || existing->points.empty()) return;
  const float fader = track.mixer.volume_db;
  // A copy, because the old curve is still needed for the boundary points after the lane has been
  // cleared.
  const AutomationLane before = *existing;
  bool guards = std::any_of(before.points.begin(), before.points.end(), [&](const AutomationPoint& p) {
    return p.at < range.start || p.at >= range.end;
  });
  if (auto* playlist = track.active_mut()) {
    for (const auto& c : *playlist->clips)
      if (c.start < range.start || c.end() > range.end) guards = true;
    bool touched = false;
    for (const auto& c : *playlist->clips) touched = touched || overlaps(c, range);
    if (touched) {
      for (auto& c : playlist->clips.mut()) {
        if (!overlaps(c, range)) continue;
        const auto os = std::max(range.start, c.start);
        const auto oe = std::min(c.end(), range.end);
        // A clip of zero length strictly inside the range passes `overlaps` but leaves `os` equal
        // to `oe`, so it is skipped.
        if (os < oe) c.gain_env = moved_envelope(c, before, fader, os, oe);
      }
    }
  }
  auto& lane = track.lane_mut(AutoParam::volume());
  // Clearing has to precede the new points, since those at the start and at the last sample lie
  // inside the range.
  lane.clear_range(range.start, range.end);
  // With every point and clip inside the range, there is no outside curve to preserve and no
  // boundary points are set.
  if (!guards) return;
  // For a range of 1000..2000 the points go to 999 and 2000 with the old values, and to 1000 and
  // 1999 with the fader value.
  if (range.start > 0) lane.set_point(range.start - 1, before.value_at(range.start - 1, fader));
  lane.set_point(range.start, fader);
  if (range.end - 1 > range.start) lane.set_point(range.end - 1, fader);
  lane.set_point(range.end, before.value_at(range.end, fader));
}

void clip_gain_to_volume(model::track::Track& track, const time::Range& range) {
  const float fader = track.mixer.volume_db;
  std::vector<AutomationPoint> points;
  if (auto* playlist = track.active_mut()) {
    bool touched = false;
    for (const auto& c : *playlist->clips) touched = touched || overlaps(c, range);
    if (touched) {
      for (auto& c : playlist->clips.mut()) {
        // An overlapping clip is converted whole, even where it reaches past the range, because
        // `gain_db` applies to the entire clip.
        if (!overlaps(c, range)) continue;
        if (c.gain_env.empty()) {
          // A clip without an envelope needs just its first and last sample: a gain of -2 dB under
          // a fader at -3 dB gives -5 dB at both.
          points.push_back({c.start, c.gain_db + fader});
          points.push_back({c.end() - 1, c.gain_db + fader});
        } else {
          for (const auto& [o, db] : c.gain_env)
            points.push_back({base::sat_add(c.start, o), c.gain_db + fader + db});
        }
        // Reset only after the points have been computed from these fields; left in place, the
        // gain would count twice.
        c.gain_db = 0.0f;
        c.gain_env.clear();
      }
    }
  }
  auto& lane = track.lane_mut(AutoParam::volume());
  for (const auto& p : points) lane.set_point(p.at, p.value);
}

using Convert = void (*)(model::track::Track&, const time::Range&);

// Runs either conversion on the listed tracks once tracks and range have been read. The `id` is
// passed in so that errors name the command that was called.
CmdResult convert(Engine& engine, const Value& params, std::string_view id, Convert run) {
  auto tracks = tracks_required(engine, id, params);
  if (!tracks) return std::unexpected(tracks.error());
  auto range = range_param(engine, id, params);
  if (!range) return std::unexpected(range.error());
  auto& s = engine.session_mut();
  for (auto t : *tracks)
    if (auto* track = s.track_mut(t)) run(*track, *range);
  return Value::object();
}

}  // namespace

CmdResult vol_to_clip_gain(Engine& engine, const Value& params) {
  return convert(engine, params, "automation.volume_to_clip_gain", volume_to_clip_gain);
}

CmdResult clip_gain_to_vol(Engine& engine, const Value& params) {
  return convert(engine, params, "automation.clip_gain_to_volume", clip_gain_to_volume);
}

}  // namespace halvorin::engine::cmd::mix
