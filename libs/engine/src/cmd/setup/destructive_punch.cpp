// Preparing audio tracks for destructive punch: each chosen track's material from the session start to
// the end of the content becomes one continuous clip over a fresh rendering, so a punch can overwrite it
// in place.

#include "cmd/setup/handlers.hpp"
#include "io/media_data.hpp"

#include <halvorin/engine/engine.hpp>
#include <halvorin/engine/io/clip_render.hpp>
#include <halvorin/engine/params.hpp>

#include <algorithm>

namespace halvorin::engine::cmd::setup_more {

namespace {

using json::Value;
using model::TrackId;
using model::track::TrackKind;

constexpr std::string_view kId = "options.prepare_dpe_tracks";

bool names_tracks(const Value& params) {
  return raw_param(params, "tracks") || raw_param(params, "track");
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
  io::PlayedMedia played;
  const auto before = engine.snapshot();
  for (auto id : candidates) {
    auto made = io::consolidate(engine, id, 0, end);
    if (!made) return std::unexpected(made.error());
    if (!*made) continue;
    ++prepared;
    played.add_track(*before->track(id), 0, end);
  }
  engine.session_mut().edit.flags.insert("options.dpe_prepared");
  Value out{{"prepared", prepared}};
  played.name_offline(out, engine, *before);
  return out;
}

}  // namespace halvorin::engine::cmd::setup_more
