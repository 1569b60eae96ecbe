// Clip and playlist helpers of the command families.

#include <halvorin/engine/clips.hpp>
#include <halvorin/engine/edit.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace halvorin::engine::cmd::more_util {

using model::clip::Clip;
using model::session::Session;

namespace {

constexpr float kMinEnvDb = -144.0f;
constexpr float kMaxEnvDb = 36.0f;

std::string target_key(model::TrackId track) {
  return fmt::format("playlist.target.{}", track.value);
}
std::string recent_key(model::TrackId track) {
  return fmt::format("playlist.recent.{}", track.value);
}

float envelope_at(const std::vector<std::pair<std::int64_t, float>>& env, std::int64_t position) {
  if (env.empty()) return 0.0f;
  if (position <= env.front().first) return env.front().second;
  if (position > env.back().first) return env.back().second;
  // The first point at or after the position, and the one before it.
  const auto later = std::find_if(env.begin(), env.end(), [&](const auto& p) { return p.first >= position; });
  const auto earlier = std::prev(later);
  if (later->first == earlier->first) return later->second;
  const float frac =
      static_cast<float>(position - earlier->first) / static_cast<float>(later->first - earlier->first);
  return earlier->second + frac * (later->second - earlier->second);
}

}  // namespace

void replace_clip(Session& session, model::TrackId track, model::ClipId clip_id, Clip clip) {
  if (const auto* t = session.track(track); t != nullptr && t->active() != nullptr) {
    auto& clips = session.track_mut(track)->active_mut()->clips.mut();
    std::erase_if(clips, [&](const Clip& c) { return c.id == clip_id; });
  }
  edit::place_clip(session, track, std::move(clip));
}

void set_clip_env(Clip& clip, std::vector<std::pair<std::int64_t, float>> points) {
  std::erase_if(points, [&](const auto& p) {
    return p.first < 0 || p.first > clip.length || !std::isfinite(p.second);
  });
  std::stable_sort(points.begin(), points.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // After the stable sort the first given point at a position comes first and is the one kept.
  points.erase(std::unique(points.begin(), points.end(),
                           [](const auto& a, const auto& b) { return a.first == b.first; }),
               points.end());
  for (auto& p : points) p.second = std::clamp(p.second, kMinEnvDb, kMaxEnvDb);

  clip.gain_env.clear();
  if (points.empty()) {
    clip.gain_db = 0.0f;
    return;
  }
  const bool flat = std::all_of(points.begin(), points.end(),
                                [&](const auto& p) { return p.second == points.front().second; });
  if (flat) {
    clip.gain_db = points.front().second;
    return;
  }
  clip.gain_db = 0.0f;
  clip.gain_env = std::move(points);
}

float clip_db(const Clip& clip, std::int64_t position) {
  return clip.gain_db + envelope_at(clip.gain_env, position);
}

std::optional<std::uint64_t> target_playlist(const Session& session, model::TrackId track) {
  const auto it = session.edit.values.find(target_key(track));
  if (it == session.edit.values.end()) return std::nullopt;
  const double v = it->second;
  if (!std::isfinite(v) || v < 0.0) return std::nullopt;
  // 2^64 as a double: anything at or above it saturates.
  constexpr double kTwo64 = 18446744073709551616.0;
  const std::uint64_t index =
      v >= kTwo64 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(v);
  const auto* t = session.track(track);
  if (t == nullptr || index >= t->playlists.size()) return std::nullopt;
  return index;
}

bool activate_playlist(Session& session, model::TrackId track, std::uint64_t index) {
  const auto* t = session.track(track);
  if (t == nullptr || index >= t->playlists.size() || index == t->active_playlist) return false;
  auto* w = session.track_mut(track);
  const std::uint64_t previous = w->active_playlist;
  w->active_playlist = index;
  session.edit.values[recent_key(track)] = static_cast<double>(previous);
  return true;
}

}  // namespace halvorin::engine::cmd::more_util
