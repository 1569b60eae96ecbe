// Beat tracer: finds transients in the audio of the selection, optionally cuts the clips at them and sets
// the tempo from their spacing.

#include "cmd/event/handlers.hpp"
#include "io/media_data.hpp"

#include <halvorin/engine/edit.hpp>
#include <halvorin/engine/io/clip_render.hpp>
#include <halvorin/engine/params.hpp>

#include <halvorin/base/numbers.hpp>
#include <halvorin/time/error.hpp>
#include <halvorin/time/tempo.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace halvorin::engine::cmd::event_more {

// Estimates a tempo from the spacing of audio onsets and can cut clips and write that tempo.
// Onsets from the audio and video tracks are merged, sorted and thinned, and the median gap
// between them gives the tempo, doubled or halved towards 70 to 180. Analysis finishes before the
// session is opened for writing, so an analysis error leaves it unchanged. The result lists at
// most 2000 beats, while its count covers them all.
CmdResult beat_tracer(Engine& engine, const Value& params) {
  constexpr std::string_view id = "event.beat_tracer";
  auto tracks = tracks_required(engine, id, params);
  if (!tracks) return std::unexpected(tracks.error());
  auto range = range_param(engine, id, params);
  if (!range) return std::unexpected(range.error());
  const auto [s_pos, e_pos] = *range;
  if (s_pos >= e_pos) return std::unexpected(bad(id, "select a range to analyse"));
  const auto& s0 = engine.session();
  const double rate = s0.sample_rate;
  // The limit is converted only when it is below 2^63, the first value a signed 64-bit integer
  // cannot hold. At 48000 Hz it is 57,600,000 samples.
  if (rate * 1200.0 < 9223372036854775808.0) {
    const auto limit = base::f64_to_i64(rate * 1200.0);
    if (base::sat_sub(e_pos, s_pos) > limit)
      return std::unexpected(bad(id, "analyse at most 20 minutes at a time"));
  }
  float sensitivity = 0.5f;
  if (auto v = finite_param(params, "sensitivity")) {
    // A finite double can be too large for a float, so it is tested again after narrowing; if it
    // fails, the default of 0.5 stays.
    const float f = base::narrow_f32(*v);
    if (std::isfinite(f)) sensitivity = f;
  }
  sensitivity = std::clamp(sensitivity, 0.0f, 1.0f);

  using model::track::TrackKind;
  std::vector<std::int64_t> onsets;
  io::PlayedMedia played;
  for (const auto t : *tracks) {
    const auto* track = s0.track(t);
    if (!track || (track->kind != TrackKind::Audio && track->kind != TrackKind::Video)) continue;
    auto found = io::transients_in(s0, t, s_pos, e_pos, sensitivity);
    if (!found) return std::unexpected(found.error());
    onsets.insert(onsets.end(), found->begin(), found->end());
    played.add_track(*track, s_pos, e_pos);
  }
  // Onsets were appended track by track, and the gap test below looks only at the last kept one,
  // so it needs ascending order.
  std::sort(onsets.begin(), onsets.end());
  // 30 ms, or 1440 samples at 48000 Hz: of onsets at 0, 1000 and 1500, the second is dropped and
  // the third is kept, being 1500 after the first.
  const auto min_gap = base::f64_to_i64(rate * 0.03);
  std::vector<std::int64_t> kept;
  for (auto p : onsets)
    if (kept.empty() || base::sat_sub(p, kept.back()) >= min_gap) kept.push_back(p);

  std::vector<double> intervals;
  for (std::size_t i = 1; i < kept.size(); ++i)
    if (kept[i] - kept[i - 1] > 0) intervals.push_back(static_cast<double>(kept[i] - kept[i - 1]));
  std::optional<double> bpm;
  if (!intervals.empty()) {
    std::sort(intervals.begin(), intervals.end());
    // For an even count this is the upper of the two middle values. A median of 24000 samples at
    // 48000 Hz gives 120 BPM.
    const double m = intervals[intervals.size() / 2];
    double b = rate * 60.0 / m;
    // A tempo of 30 doubles to 60 and then 120, and 240 halves to 120. Doubling from below 70
    // stays under 140, so the two loops cannot undo each other.
    for (int i = 0; i < 16 && b < 70.0; ++i) b *= 2.0;
    for (int i = 0; i < 32 && b >= 180.0; ++i) b /= 2.0;
    bpm = static_cast<double>(base::f64_to_i64(b * 100.0)) / 100.0;
  }
  const bool separate = bool_or(params, "separate", false);
  // With fewer than two kept onsets there is no tempo, and the request to set one is ignored
  // without an error.
  const bool set_tempo = bool_or(params, "set_tempo", false) && bpm.has_value();

  auto& s = engine.session_mut();
  std::uint64_t separated = 0;
  // Every listed track is cut at the merged onsets, including those found on another track.
  if (separate && !kept.empty())
    for (const auto t : *tracks)
      for (auto p : kept) separated += engine::edit::separate_at(s, t, p);
  if (set_tempo) {
    const auto tick = std::max<std::int64_t>(ticks_and_clips::to_ticks(s, s_pos), 0);
    if (!time::check_tempo(*bpm))
      return std::unexpected(bad(id, fmt::format("invalid tempo {}", time::format_bpm(*bpm))));
    if (auto r = s.tempo.set_tempo(tick, *bpm); !r) return std::unexpected(bad(id, r.error().message()));
  }
  Value beats = Value::array();
  for (std::size_t i = 0; i < kept.size() && i < 2000; ++i) beats.push_back(kept[i]);
  Value out{{"beats", std::move(beats)},
            {"count", kept.size()},
            {"bpm", bpm ? Value(*bpm) : Value(nullptr)},
            {"separated", separated}};
  played.name_offline(out, engine, s);
  return out;
}

}  // namespace halvorin::engine::cmd::event_more
