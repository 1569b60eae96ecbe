// The `video` command table: the video track's on-line switch, the picture's start and the movie list.

#include "cmd/modules.hpp"

#include <halvorin/engine/engine.hpp>
#include <halvorin/engine/params.hpp>

#include <halvorin/base/numbers.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>

namespace halvorin::engine::cmd::video {

namespace {

using json::Value;
using model::track::TrackKind;

// The flag records the exception: its presence means offline, so a session without it is online.
// `online` and `list` both invert it when they report.
constexpr std::string_view kOffline = "video.offline";
// Upper limit for a clip start after a move, 1,099,511,627,776.
constexpr std::int64_t kMaxStart = std::int64_t{1} << 40;

CmdResult online(Engine& engine, const Value& params) {
  auto& flags = engine.session_mut().edit.flags;
  const std::string key(kOffline);
  // Looks inverted but is the toggle: a present flag means the track is offline now, so the new
  // state is on. With no `value` the flag is then erased; an explicit `value` overrides the toggle
  // and may leave things as they were.
  bool on = flags.contains(key);
  if (auto v = bool_param(params, "value")) on = *v;
  if (on)
    flags.erase(key);
  else
    flags.insert(key);
  return Value{{"value", on}};
}

}  // namespace

// Moves the clips of the track's active playlist by one common distance, so that the earliest
// video clip lands on the target. Clips at 1000 and 5000 with a target of 3000 move by 2000, to
// 3000 and 7000.
CmdResult offset(Engine& engine, const Value& params) {
  constexpr std::string_view id = "video.offset";
  auto at = position_param(engine, id, params, "at");
  if (!at) return std::unexpected(at.error());
  if (!*at) return std::unexpected(bad(id, "`at` required"));
  const std::int64_t target = std::max<std::int64_t>(**at, 0);

  auto named = track_param(engine, id, params, "track");
  if (!named) return std::unexpected(named.error());
  // Without a `track` argument the first Video track in session order is used.
  std::optional<model::TrackId> track_id = *named;
  if (!track_id) {
    for (const auto& t : engine.session().tracks)
      if (t->kind == TrackKind::Video) {
        track_id = t->id;
        break;
      }
    if (!track_id) return std::unexpected(bad(id, "the session has no Video track"));
  }

  // A named track has only been parsed so far, so its existence and kind are checked here.
  auto* track = engine.session_mut().track_mut(*track_id);
  if (!track) return std::unexpected(bad(id, fmt::format("no track with id {}", track_id->get())));
  if (track->kind != TrackKind::Video)
    return std::unexpected(bad(id, fmt::format("`{}` is not a Video track", track->name)));
  // Must precede the indexing below, which does no bounds check of its own.
  if (track->active_playlist >= track->playlists.size())
    return std::unexpected(bad(id, "the track has no playlist"));
  auto& playlist = track->playlists[track->active_playlist];

  // Takes the minimum over the clips rather than trusting their order. Clips without video content
  // don't count towards it, though they move along with the rest.
  std::optional<std::int64_t> picture;
  for (const auto& clip : *playlist.clips)
    if (clip.content.video()) picture = std::min(picture.value_or(clip.start), clip.start);
  if (!picture) return std::unexpected(bad(id, "the Video track has no clips"));

  const std::int64_t shift = base::sat_sub(target, *picture);
  // With nothing to move, `mut()` is never called and the clips stay untouched.
  if (shift != 0) {
    for (auto& clip : playlist.clips.mut())
      clip.start = std::clamp<std::int64_t>(base::sat_add(clip.start, shift), 0, kMaxStart);
    playlist.sort();
  }
  return Value{{"moved_by", shift}, {"start", target}, {"track", track_id->get()}};
}

namespace {

// JSON has no way to write NaN or infinity, so such a value is reported as null.
Value finite_or_null(double v) {
  return std::isfinite(v) ? Value(v) : Value(nullptr);
}

CmdResult list(Engine& engine, const Value&) {
  const auto& s = engine.session();
  Value videos = Value::array();
  for (const auto& v : s.videos) {
    // Only active playlists are searched: a movie with two clips there and one on an alternate
    // playlist counts 2.
    std::size_t clips = 0;
    for (const auto& t : s.tracks)
      if (const auto* pl = t->active())
        for (const auto& c : *pl->clips)
          if (const auto* content = c.content.video(); content && content->source == v.id) ++clips;
    // The `error_code` overload reports a failed lookup instead of throwing, so an unreachable
    // path yields `file_found: false` and the listing goes on.
    std::error_code ec;
    const bool found = std::filesystem::is_regular_file(v.path, ec) && !ec;
    videos.push_back(Value{{"clips", clips},
                           {"codec", v.codec},
                           {"duration", finite_or_null(v.duration)},
                           {"file_found", found},
                           {"frame_rate", finite_or_null(v.frame_rate)},
                           {"height", v.height},
                           {"id", v.id.get()},
                           {"name", v.name},
                           {"path", v.path},
                           {"width", v.width}});
  }
  return Value{{"online", !s.edit.flags.contains(std::string(kOffline))}, {"videos", std::move(videos)}};
}

}  // namespace

std::vector<CommandSpec> specs() {
  // Journaling and undo are given per row because the three commands differ: `online` is journaled
  // only, `offset` is both, and `list` just reads and is neither.
  auto row = [](std::string_view id, std::string_view label, std::vector<std::string_view> menu,
                std::string_view params, Handler run, bool journaled, bool undoable) {
    return table_row(std::nullopt, id, label, std::move(menu), params, always, run, journaled, undoable);
  };
  // clang-format off
  return {
      row("video.online", "Video Track Online", {"Options"}, "{value?: bool} (toggles when omitted) — when offline the Video window and the Video track stop decoding pictures", online, true, false),
      row("video.offset", "Set Video Start", {}, "{track?: video track (default: the first), at: position} — moves the track's video clips so the picture starts at `at` (e.g. '01:00:00:00')", offset, true, true),
      row("video.list", "Movies", {}, "{} — movies used by Video tracks (path, size, rate, codec, online file)", list, false, false),
  };
  // clang-format on
}

}  // namespace halvorin::engine::cmd::video
