// Edit commands that listen to the rendered audio of a track: consolidating a range into one clip,
// stripping silence and separating at transients.

#include <halvorin/base/numbers.hpp>
#include <halvorin/engine/edit.hpp>
#include <halvorin/engine/io/clip_render.hpp>

#include <halvorin/audio_io/audio_buffer.hpp>
#include <halvorin/dsp/transient.hpp>
#include <halvorin/mix/clip_render.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "cmd/edit_handlers.hpp"

namespace halvorin::engine::cmd::edit {

using model::TrackId;
using model::clip::Clip;
using model::session::Session;
using model::track::TrackKind;

namespace {

// Runs three commands that work on what a track sounds like over a range. Each resolves its tracks
// and range first and returns the error if either fails, then handles the tracks one by one and
// reports a single total. separate_at_transients gets its cut positions from transients_in, which
// renders a bounded span and turns the detector's frames into session positions; the other two
// hand the range to the io functions. Optional numbers pass through finite_number and are then
// clamped, so a missing or non-finite setting takes its default.
struct Span {
  std::int64_t lo = 0;
  std::int64_t hi = 0;
};

// The range kept within the track's material plus one second of tail, so a far end renders no silence.
Span bounded_to_track(const Session& s, const model::track::Track& t, std::int64_t start, std::int64_t end) {
  // Stays 0 for an inactive track or one without clips, which leaves a limit of one second.
  std::int64_t track_end = 0;
  if (t.active())
    for (const auto& c : t.clips()) track_end = std::max(track_end, c.end());
  const auto limit = base::sat_add(track_end, s.sample_rate);
  const auto lo = std::min(std::max<std::int64_t>(start, 0), limit);
  // Never below lo, so a range past the limit becomes empty instead of reversed. At 48000 Hz with
  // material ending at 96000 the limit is 144000, and 200000 to 300000 becomes 144000 to 144000.
  const auto hi = std::max(std::min(end, limit), lo);
  return {lo, hi};
}

// Returns absolute session positions, or nothing for an unknown track. An empty or reversed range
// means the whole session, from 0 to the end of its content.
std::vector<std::int64_t> transients_in(const Session& s, TrackId id, std::int64_t start, std::int64_t end,
                                        float sensitivity) {
  if (start >= end) {
    start = 0;
    end = s.content_end();
  }
  const auto* t = s.track(id);
  if (!t) return {};
  const auto span = bounded_to_track(s, *t, start, end);
  const auto channels = mix::render_clips(s, id, span.lo, span.hi);
  std::vector<std::int64_t> out;
  // Detected frames count from the start of the rendered span, so span.lo is added back: frame
  // 4800 in a span starting at 96000 is position 100800. The frame is capped before the cast so
  // that it fits a signed value.
  for (auto frame : dsp::offline::detect_transients(channels, static_cast<float>(s.sample_rate), sensitivity))
    out.push_back(base::sat_add(span.lo, static_cast<std::int64_t>(std::min<std::uint64_t>(
                                             frame, std::numeric_limits<std::int64_t>::max()))));
  return out;
}

// A finite JSON number under `key`, else none.
std::optional<double> finite_number(const Value& params, std::string_view key) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find(key);
  if (it == params.end() || !it->is_number()) return std::nullopt;
  const double v = it->get<double>();
  // The callers clamp the result, and std::clamp does not bring a NaN into range, so non-finite
  // values have to be dropped here.
  return std::isfinite(v) ? std::optional(v) : std::nullopt;
}

// Converts a setting in milliseconds to samples after limiting it to 0 to 10000 ms. At 48000 Hz, 5
// ms gives 240 samples.
std::int64_t ms_setting(const Value& params, std::string_view key, double fallback, std::uint32_t rate) {
  const double ms = std::clamp(finite_number(params, key).value_or(fallback), 0.0, 10000.0);
  return base::f64_to_i64(ms / 1000.0 * static_cast<double>(rate));
}

}  // namespace

CmdResult separate_at_transients(Engine& engine, const Value& params) {
  constexpr std::string_view id = "edit.separate_at_transients";
  auto tracks = tracks_required(engine, id, params);
  if (!tracks) return std::unexpected(tracks.error());
  auto range = range_param(engine, id, params);
  if (!range) return std::unexpected(range.error());
  const float sensitivity =
      std::clamp(static_cast<float>(finite_number(params, "sensitivity").value_or(0.5)), 0.0f, 1.0f);
  auto& s = engine.session_mut();
  std::uint64_t n = 0;
  // The positions of a track are collected in full before its first cut, so cutting cannot disturb
  // the list being walked.
  for (auto t : *tracks)
    for (auto p : transients_in(s, t, range->start, range->end, sensitivity))
      n += engine::edit::separate_at(s, t, p);
  return Value{{"separated", n}};
}

CmdResult strip_silence(Engine& engine, const Value& params) {
  constexpr std::string_view id = "edit.strip_silence";
  auto tracks = tracks_required(engine, id, params);
  if (!tracks) return std::unexpected(tracks.error());
  auto range = range_param(engine, id, params);
  if (!range) return std::unexpected(range.error());
  const auto rate = engine.session().sample_rate;
  const float threshold_db =
      std::clamp(static_cast<float>(finite_number(params, "threshold_db").value_or(-48.0)), -96.0f, 0.0f);
  const auto min_gap = ms_setting(params, "min_length_ms", 50.0, rate);
  const auto pad_before = ms_setting(params, "pad_before_ms", 5.0, rate);
  const auto pad_after = ms_setting(params, "pad_after_ms", 20.0, rate);
  auto& s = engine.session_mut();
  std::uint64_t kept = 0;
  // An empty range is passed on as it is, whereas consolidate refuses one.
  for (auto t : *tracks)
    kept += io::strip_silence(s, t, range->start, range->end, threshold_db, min_gap, pad_before, pad_after);
  return Value{{"clips", kept}};
}

CmdResult consolidate(Engine& engine, const Value& params) {
  constexpr std::string_view id = "edit.consolidate";
  auto tracks = tracks_required(engine, id, params);
  if (!tracks) return std::unexpected(tracks.error());
  auto range = range_param(engine, id, params);
  if (!range) return std::unexpected(range.error());
  if (range->start >= range->end) return std::unexpected(bad(id, "selection is empty"));
  std::uint64_t n = 0;
  // A track that returns an error or false adds 0 and the loop goes on, so the total can be lower
  // than the number of tracks.
  for (auto t : *tracks) n += io::consolidate(engine, t, range->start, range->end).value_or(false) ? 1 : 0;
  return Value{{"consolidated", n}};
}

}  // namespace halvorin::engine::cmd::edit
