#pragma once
// Small fixtures shared by the engine tests: sessions with tracks and clips, and rows that exist only in
// tests.

#include <halvorin/engine/engine.hpp>

#include <halvorin/model/session.hpp>

#include <string>
#include <vector>

namespace halvorin::engine::testing {

using model::ClipId;
using model::TrackId;
using model::clip::Clip;
using model::mixer::ChannelFormat;
using model::session::Session;
using model::track::TrackKind;

inline TrackId add_track(Session& s, std::string name, TrackKind kind = TrackKind::Audio) {
  return s.add_track(kind, ChannelFormat(ChannelFormat::Kind::Stereo), std::move(name));
}

// An audio clip on the track's active playlist, kept in (start, id) order.
inline ClipId add_clip(Session& s, TrackId track, std::string name, std::int64_t start, std::int64_t length) {
  const auto id = s.new_clip_id();
  auto* t = s.track_mut(track);
  auto& pl = *t->active_mut();
  pl.clips.mut().push_back(Clip::audio(id, std::move(name), model::SourceId{0}, 0, start, length));
  pl.sort();
  return id;
}

inline cmd::CommandSpec test_row(std::string_view id, cmd::Handler run, bool undoable = true,
                                 bool view_only = false, cmd::Guard guard = nullptr) {
  return cmd::CommandSpec{.shortcut = std::nullopt,
                          .id = id,
                          .label = id,
                          .menu = {},
                          .params = "",
                          .enabled = guard,
                          .run = run,
                          .journaled = undoable,
                          .undoable = undoable,
                          .view_only = view_only};
}

}  // namespace halvorin::engine::testing
