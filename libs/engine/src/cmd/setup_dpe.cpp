// Preparing audio tracks for destructive punch: each chosen track's material from the session start to
// the end of the content becomes one continuous clip over a fresh rendering, so a punch can overwrite it
// in place.

#include "cmd/setup_more_handlers.hpp"

#include <halvorin/engine/edit.hpp>
#include <halvorin/engine/engine.hpp>
#include <halvorin/engine/io/import.hpp>
#include <halvorin/engine/params.hpp>

#include <halvorin/base/numbers.hpp>
#include <halvorin/mix/clip_render.hpp>

#include <algorithm>

namespace halvorin::engine::cmd::setup_more {

namespace {

using json::Value;
using model::TrackId;
using model::track::TrackKind;

constexpr std::string_view kId = "options.prepare_dpe_tracks";

// Renders an Audio or Video track over [start, end) into a new source and puts one clip over the range in
// place of what was there. The range starts at 0 at the earliest and ends one second past the track's
// material at the latest, so a far end renders no silence. False, changing nothing, for a missing track,
// another kind, or an empty range.
bool consolidate(Engine& engine, TrackId id, std::int64_t start, std::int64_t end) {
  const auto& before = engine.session();
  const auto* t = before.track(id);
  if (!t || (t->kind != TrackKind::Audio && t->kind != TrackKind::Video)) return false;
  const std::int64_t track_end = t->active() ? t->active()->end() : 0;
  const auto limit = base::sat_add(track_end, before.sample_rate);
  const auto lo = std::min(std::max<std::int64_t>(start, 0), limit);
  const auto hi = std::max(std::min(end, limit), lo);
  if (lo >= hi) return false;
  auto channels = mix::render_clips(before, id, lo, hi);
  const auto name = fmt::format("{}_consolidated", t->name);
  auto& s = engine.session_mut();
  const auto source = io::add_source(s, name, audio_io::AudioBuffer{std::move(channels), s.sample_rate},
                                     std::nullopt, audio_io::FileFormat::Wav);
  engine::edit::clear_range(s, id, lo, hi, false);
  engine::edit::place_clip(s, id, model::clip::Clip::audio(s.new_clip_id(), name, source, 0, lo, hi - lo));
  return true;
}

bool names_tracks(const Value& params) {
  return params.is_object() && (params.contains("tracks") || params.contains("track"));
}

}  // namespace

CmdResult prepare_dpe(Engine& engine, const Value& params) {
  std::vector<TrackId> candidates;
  if (names_tracks(params)) {
    auto given = tracks_param(engine, kId, params);
    if (!given) return std::unexpected(given.error());
    candidates = std::move(*given);
  } else {
    for (const auto& t : engine.session().tracks)
      if (t->mixer.record_arm) candidates.push_back(t->id);
  }
  std::erase_if(candidates, [&](TrackId id) {
    const auto* t = engine.session().track(id);
    return !t || t->kind != TrackKind::Audio;
  });
  if (candidates.empty())
    return std::unexpected(bad(kId, "record-enable (or pass) the audio tracks to prepare"));
  const auto end = engine.session().content_end();
  if (end <= 0) return std::unexpected(bad(kId, "there is no audio to prepare"));
  std::uint64_t prepared = 0;
  for (auto id : candidates)
    if (consolidate(engine, id, 0, end)) ++prepared;
  engine.session_mut().edit.flags.insert("options.dpe_prepared");
  return Value{{"prepared", prepared}};
}

}  // namespace halvorin::engine::cmd::setup_more
