// The `health` command table: a scan of every audio clip for what would keep it from playing as meant,
// each finding with the repair the user can make. Only what is in memory is looked at.

#include "cmd/modules.hpp"

#include <halvorin/engine/engine.hpp>
#include <halvorin/engine/params.hpp>

#include <halvorin/base/numbers.hpp>

#include <algorithm>
#include <cmath>
#include <map>

namespace halvorin::engine::cmd::health {

namespace {

using json::Value;
using model::SourceId;
using model::source::Source;

// clang-format off
constexpr std::string_view kScope = "All playlists; loaded audio availability and clip bounds only. Does not check files on disk, signal levels, plugins or routing.";

// Both views point at string literals, so an Issue can be copied or kept without owning any text.
struct Issue {
  std::string_view code;
  std::string_view message;
};

constexpr Issue kInvalidRate{"invalid_sample_rate", "Session sample rate is zero. Set a valid rate in Session Setup before playback."};
constexpr Issue kMissingSource{"missing_source", "Source metadata is missing. Reimport the audio and replace this clip."};
constexpr Issue kUnavailable{"unavailable_audio", "Audio is not loaded; this clip will be silent. Restore the media and reopen the session, or reimport it."};
constexpr Issue kRateMismatch{"sample_rate_mismatch", "Loaded audio differs from the session sample rate. Reimport it to convert to the session rate."};
constexpr Issue kEmpty{"empty_audio", "Loaded audio has no playable frames. Reimport a valid audio file."};
constexpr Issue kUneven{"uneven_channels", "Loaded audio channels have different lengths. Reimport a valid audio file; bounds below use the shortest channel."};
constexpr Issue kInvalidClip{"invalid_clip", "Clip length or stretch is invalid. Replace this clip."};
constexpr Issue kBounds{"source_bounds", "Clip extends outside the loaded audio; part will be silent. Trim the clip or replace its source."};
// clang-format on

// Where the clip being examined sits, for the issue objects.
struct Place {
  // The references are borrowed from the session, so a Place must not outlive the loop step in
  // `report` that builds it.
  const model::track::Track& track;
  const model::track::Playlist& playlist;
  bool active;
  const model::clip::Clip& clip;
  SourceId source;
  // Null when the session lists no source under the clip's id; `clip_issue` then writes a null
  // path.
  const Source* description;
};

Value clip_issue(const Place& p, const Issue& issue) {
  return Value{
      {"active", p.active},          {"clip", p.clip.name},
      {"clip_id", p.clip.id.get()},  {"code", issue.code},
      {"message", issue.message},    {"path", p.description ? Value(p.description->path) : Value(nullptr)},
      {"playlist", p.playlist.name}, {"source_id", p.source.get()},
      {"track", p.track.name},       {"track_id", p.track.id.get()}};
}

// Appends the findings for one clip, which can be several. It returns early once the remaining
// checks would have nothing to measure against.
void examine(const Session& s, const Place& p, std::int64_t offset, Value& issues) {
  // No return here: the pool is looked up by id and does not need the description, so a clip can
  // be reported for missing metadata and still have its audio checked.
  if (!p.description) issues.push_back(clip_issue(p, kMissingSource));
  const auto audio = s.pool.get(p.source);
  if (!audio) {
    issues.push_back(clip_issue(p, kUnavailable));
    return;
  }
  if (audio->sample_rate() != s.sample_rate) issues.push_back(clip_issue(p, kRateMismatch));
  const auto frames = audio->frames();
  // With no frames each offset would also count as out of bounds, so the clip gets this one
  // finding instead of two.
  if (frames == 0) {
    issues.push_back(clip_issue(p, kEmpty));
    return;
  }
  if (!audio->even()) issues.push_back(clip_issue(p, kUneven));
  double stretch = p.clip.stretch;
  const bool good_stretch = std::isfinite(stretch) && stretch > 0.0;
  if (!good_stretch || p.clip.length < 1) issues.push_back(clip_issue(p, kInvalidClip));
  // A zero, negative or non-finite stretch would spoil the division below, so the bounds are still
  // checked as if the clip were unstretched.
  if (!good_stretch) stretch = 1.0;
  // Returning here keeps a clip that starts before its source and also runs past the end from
  // getting the same finding twice.
  if (offset < 0) {
    issues.push_back(clip_issue(p, kBounds));
    return;
  }
  // Index of the clip's last sample, counted from its start. A length below 1 gives 0, so only the
  // offset itself is tested.
  const auto last = std::max<std::int64_t>(base::sat_sub(p.clip.length, 1), 0);
  // Stretch divides the distance travelled in the source. With offset 100, length 50 and stretch
  // 2, the last sample reads at 100 + 49 / 2 = 124.5, which fits in 125 frames but not in 124.
  // Adding as doubles avoids integer overflow on extreme offsets.
  if (static_cast<double>(offset) + static_cast<double>(last) / stretch >= static_cast<double>(frames))
    issues.push_back(clip_issue(p, kBounds));
}

}  // namespace

CmdResult report(Engine& engine, const Value&) {
  const auto& s = engine.session();
  std::map<SourceId, const Source*> sources;
  // The map points into `s.sources`, which must stay unchanged while the report runs. If two
  // sources share an id, the later one is used.
  for (const auto& src : s.sources) sources[src.id] = &src;

  Value issues = Value::array();
  // This finding concerns no clip, so it has no clip, playlist, source or path fields; readers of
  // `issues` must allow for that.
  if (s.sample_rate == 0)
    issues.push_back(Value{{"active", true},
                           {"code", kInvalidRate.code},
                           {"message", kInvalidRate.message},
                           {"track", "Session"}});

  std::uint64_t clips = 0;
  std::int64_t latest = 0;
  for (const auto& track : s.tracks) {
    for (std::size_t i = 0; i < track->playlists.size(); ++i) {
      const auto& playlist = track->playlists[i];
      // An `active_playlist` index past the end leaves the track with no active playlist; its
      // clips are still examined.
      const bool active = i == track->active_playlist;
      for (const auto& clip : *playlist.clips) {
        const auto* content = clip.content.audio();
        if (!content) continue;
        ++clips;
        // Inactive playlists do not move the end. Starting from 0 keeps it from going negative,
        // and the saturating sum keeps a huge start plus length from wrapping.
        if (active) latest = std::max(latest, base::sat_add(clip.start, clip.length));
        auto found = sources.find(content->source);
        const Place place{*track, playlist,        active,
                          clip,   content->source, found == sources.end() ? nullptr : found->second};
        examine(s, place, content->offset, issues);
      }
    }
  }

  // Read before `issues` is moved into the result.
  const auto count = issues.size();
  // The end in seconds is null at a zero session rate, avoiding a division by zero; otherwise
  // 96000 samples at 48000 give 2.0.
  return Value{{"active_audio_end_samples", latest},
               {"active_audio_end_seconds",
                s.sample_rate == 0 ? Value(nullptr)
                                   : Value(static_cast<double>(latest) / static_cast<double>(s.sample_rate))},
               {"audio_clips", clips},
               {"healthy", count == 0},
               {"issue_count", count},
               {"issues", std::move(issues)},
               {"scope", kScope}};
}

std::vector<CommandSpec> specs() {
  return {CommandSpec{
      .shortcut = std::nullopt,
      .id = "session.audio_health",
      .label = "Session Audio Health",
      .menu = {},
      .params = "{}; checks all audio clips, including inactive playlists; no filesystem or signal analysis",
      .enabled = always,
      .run = report,
      .journaled = false,
      .undoable = false,
      .view_only = false}};
}

}  // namespace halvorin::engine::cmd::health
