// The repair after loading: silently brings a session read from a document back within the invariants
// the rest of the system relies on. Every step is idempotent.

#include <halvorin/model/session.hpp>

#include <halvorin/base/numbers.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

namespace halvorin::model::session {

namespace {

// The largest id in use over tracks, clips of every playlist, sources, videos, busses, markers and groups.
std::optional<std::uint64_t> largest_id(const Session& s) {
  std::optional<std::uint64_t> top;
  const auto see = [&](std::uint64_t v) { top = top ? std::max(*top, v) : v; };
  for (const auto& t : s.tracks) {
    see(t->id.value);
    for (const auto& p : t->playlists)
      for (const auto& c : *p.clips) see(c.id.value);
  }
  for (const auto& x : s.sources) see(x.id.value);
  for (const auto& x : s.videos) see(x.id.value);
  for (const auto& x : s.busses) see(x.id.value);
  for (const auto& x : s.markers) see(x.id.value);
  for (const auto& x : s.groups) see(x.id.value);
  return top;
}

void repair_clips(std::vector<clip::Clip>& clips) {
  std::erase_if(clips, [](const clip::Clip& c) { return c.length <= 0; });
  for (auto& c : clips) {
    c.clamp_fades();
    if (!std::isfinite(c.gain_db)) c.gain_db = 0.0f;
    if (!(c.stretch > 0.0) || !std::isfinite(c.stretch)) c.stretch = 1.0;
    if (!clip::is_stretched(c.stretch)) c.stretch_lead = 0;
    for (auto* f : {&c.fade_in, &c.fade_out}) {
      f->curve = std::max<std::int64_t>(f->curve, 0);
      f->skip = std::max<std::int64_t>(f->skip, 0);
    }
  }
  std::stable_sort(clips.begin(), clips.end(), [](const clip::Clip& a, const clip::Clip& b) {
    return a.start != b.start ? a.start < b.start : a.id < b.id;
  });
}

void repair_track(track::Track& t) {
  t.mixer.sanitize();
  if (t.playlists.empty()) t.playlists.push_back(track::Playlist{t.name, {}});
  if (t.active_playlist >= t.playlists.size()) t.active_playlist = 0;
  for (auto& p : t.playlists) repair_clips(p.clips.mut());
  for (auto& lane : t.automation) {
    std::erase_if(lane.points, [](const automation::AutomationPoint& p) { return !std::isfinite(p.value); });
    std::stable_sort(lane.points.begin(), lane.points.end(),
                     [](const automation::AutomationPoint& a, const automation::AutomationPoint& b) {
                       return a.at < b.at;
                     });
  }
}

double non_negative_or_zero(double v) {
  return std::isfinite(v) && !(v < 0.0) ? v : 0.0;
}

}  // namespace

void Session::sanitize() {
  // Taken before any clip is dropped, so the ids of dropped clips are never handed out again either.
  if (const auto top = largest_id(*this))
    next_id = std::max(next_id, top.value() == std::numeric_limits<std::uint64_t>::max() ? *top : *top + 1);
  else if (next_id == 0)
    next_id = 1;

  for (auto& t : tracks) repair_track(t.mut());

  for (auto& v : videos) {
    v.frame_rate = non_negative_or_zero(v.frame_rate);
    v.duration = non_negative_or_zero(v.duration);
  }

  std::set<ClipId> in_use;
  for (const auto* c : all_clips()) in_use.insert(c->id);
  std::erase_if(midi_originals, [&](const auto& entry) { return !in_use.contains(entry.first); });

  auto& z = edit.zoom;
  if (!(z.samples_per_px > 0.0) || !std::isfinite(z.samples_per_px)) z.samples_per_px = 1024.0;
}

}  // namespace halvorin::model::session
