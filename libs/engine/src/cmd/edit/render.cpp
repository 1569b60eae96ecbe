// Edit commands that listen to the rendered audio of a track: consolidating a range into one clip,
// stripping silence and separating at transients.

#include <halvorin/base/numbers.hpp>
#include <halvorin/engine/edit.hpp>
#include <halvorin/engine/io/clip_render.hpp>

#include <algorithm>
#include <cmath>

#include "cmd/edit/handlers.hpp"
#include "io/media_data.hpp"

namespace halvorin::engine::cmd::edit {

namespace {

// Converts a millisecond parameter to samples: the value, or `fallback` if there is none, is
// clamped to 0..10000 ms before scaling. With the default of 50 ms at 48000 Hz this gives 50 /
// 1000 * 48000 = 2400 samples.
std::int64_t ms_setting(const Value& params, std::string_view key, double fallback, std::uint32_t rate) {
  const double ms = std::clamp(finite_param(params, key).value_or(fallback), 0.0, 10000.0);
  return base::f64_to_i64(ms / 1000.0 * static_cast<double>(rate));
}

}  // namespace

// Works track by track: io::transients_in finds the positions and separate_at_each cuts there, its
// counts adding up to `separated`. An error on one track ends the command at once, with that error
// in place of the summary.
CmdResult separate_at_transients(Engine& engine, const Value& params) {
  constexpr std::string_view id = "edit.separate_at_transients";
  auto tracks = tracks_required(engine, id, params);
  if (!tracks) return std::unexpected(tracks.error());
  auto range = range_param(engine, id, params);
  if (!range) return std::unexpected(range.error());
  // Out-of-range input is pulled to the nearest limit instead of rejected, so 3 acts as 1 and -1
  // as 0.
  const float sensitivity =
      std::clamp(static_cast<float>(finite_param(params, "sensitivity").value_or(0.5)), 0.0f, 1.0f);
  // Nothing heard in an empty range means the whole session, as for the detection.
  const auto [start, end] = range->start < range->end
                                ? std::pair{range->start, range->end}
                                : std::pair<std::int64_t, std::int64_t>{0, engine.session().content_end()};
  io::PlayedMedia played;
  // Taken before the loop cuts anything, so that `played` is filled from the tracks as they were
  // when they were listened to.
  const auto before = engine.snapshot();
  auto& s = engine.session_mut();
  std::uint64_t n = 0;
  for (auto t : *tracks) {
    auto found = io::transients_in(s, t, start, end, sensitivity);
    if (!found) return std::unexpected(found.error());
    n += engine::edit::separate_at_each(s, t, *found);
    if (const auto* track = before->track(t)) played.add_track(*track, start, end);
  }
  Value out{{"separated", n}};
  played.name_offline(out, engine, *before);
  return out;
}

// Parameters are settled once, ahead of the loop, so every track is stripped with the same
// threshold and the same lengths in samples.
CmdResult strip_silence(Engine& engine, const Value& params) {
  constexpr std::string_view id = "edit.strip_silence";
  auto tracks = tracks_required(engine, id, params);
  if (!tracks) return std::unexpected(tracks.error());
  auto range = range_param(engine, id, params);
  if (!range) return std::unexpected(range.error());
  // The session rate, not that of a media file, turns the three millisecond settings into samples.
  const auto rate = engine.session().sample_rate;
  const float threshold_db =
      std::clamp(static_cast<float>(finite_param(params, "threshold_db").value_or(-48.0)), -96.0f, 0.0f);
  const auto min_gap = ms_setting(params, "min_length_ms", 50.0, rate);
  const auto pad_before = ms_setting(params, "pad_before_ms", 5.0, rate);
  const auto pad_after = ms_setting(params, "pad_after_ms", 20.0, rate);
  io::PlayedMedia played;
  const auto before = engine.snapshot();
  auto& s = engine.session_mut();
  std::uint64_t kept = 0;
  for (auto t : *tracks) {
    auto n = io::strip_silence(s, t, range->start, range->end, threshold_db, min_gap, pad_before, pad_after);
    if (!n) return std::unexpected(n.error());
    kept += *n;
    // Unlike separate_at_transients, an empty range is not widened here: it reaches
    // io::strip_silence as given, and no track is added to `played` for it.
    if (const auto* track = before->track(t); track && range->start < range->end)
      played.add_track(*track, range->start, range->end);
  }
  Value out{{"clips", kept}};
  played.name_offline(out, engine, *before);
  return out;
}

// Makes one io::consolidate call per track over the same range. An empty range is refused before
// the snapshot is taken, so nothing has been touched by then.
CmdResult consolidate(Engine& engine, const Value& params) {
  constexpr std::string_view id = "edit.consolidate";
  auto tracks = tracks_required(engine, id, params);
  if (!tracks) return std::unexpected(tracks.error());
  auto range = range_param(engine, id, params);
  if (!range) return std::unexpected(range.error());
  if (range->start >= range->end) return std::unexpected(bad(id, "selection is empty"));
  std::uint64_t n = 0;
  io::PlayedMedia played;
  const auto before = engine.snapshot();
  for (auto t : *tracks) {
    auto made = io::consolidate(engine, t, range->start, range->end);
    if (!made) return std::unexpected(made.error());
    // A false result is not an error: the track is left out of both the count and `played`, and
    // the loop goes on.
    if (!*made) continue;
    ++n;
    played.add_track(*before->track(t), range->start, range->end);
  }
  Value out{{"consolidated", n}};
  played.name_offline(out, engine, *before);
  return out;
}

}  // namespace halvorin::engine::cmd::edit
