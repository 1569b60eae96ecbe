// Importing tracks from another session document: the tracks with their playlists, clips, mixer strips and
// automation, and the audio their clips and sampler instruments play. Everything that can fail (reading,
// parsing, choosing, loading audio) happens before the session changes, so a failed import leaves nothing.

#include "cmd/setup/handlers.hpp"
#include "io/file_names.hpp"
#include "io/media_data.hpp"

#include <halvorin/engine/clip_effects.hpp>
#include <halvorin/engine/engine.hpp>
#include <halvorin/engine/params.hpp>

#include <halvorin/audio_io/audio_file.hpp>
#include <halvorin/base/numbers.hpp>
#include <halvorin/base/text.hpp>
#include <halvorin/platform/files.hpp>

#include <algorithm>
#include <cmath>
#include <map>

namespace halvorin::engine::cmd::setup_more {

namespace {

using json::Value;
using model::SourceId;
using model::mixer::Route;
using model::session::Session;
using model::track::Track;
using model::track::TrackKind;
namespace fs = std::filesystem;

constexpr std::string_view kId = "file.import_session_data";

fs::path resolved_path(const fs::path& folder, const model::source::Source& source) {
  const fs::path own(source.path);
  return own.is_absolute() ? own : folder / own;
}

struct Loaded {
  model::source::Source record;                             // as the other document has it
  std::string path;                                         // resolved, as text
  std::expected<audio_io::AudioBuffer, std::string> audio;  // or why not
};

// The tracks to copy: the named ones in the order given (a name twice gives two copies), else every
// track but the Master tracks.
std::expected<std::vector<Track>, EngineError> choose_tracks(const Session& other, const Value& params,
                                                             std::string_view path) {
  std::vector<Track> chosen;
  const auto* it = raw_param(params, "tracks");
  if (it && it->is_array()) {
    for (const auto& v : *it) {
      if (!v.is_string()) continue;
      const auto& name = v.get_ref<const std::string&>();
      const auto* t = other.track_by_name(name);
      if (!t) return std::unexpected(bad(kId, fmt::format("`{}` has no track named `{}`", path, name)));
      chosen.push_back(*t);
    }
  } else {
    for (const auto& t : other.tracks)
      if (t->kind != TrackKind::Master) chosen.push_back(*t);
  }
  if (chosen.empty()) return std::unexpected(bad(kId, "nothing to import"));
  return chosen;
}

std::vector<SourceId> used_sources(const std::vector<Track>& tracks) {
  std::vector<SourceId> ids;
  for (const auto& t : tracks) {
    for (const auto& pl : t.playlists)
      for (const auto& c : *pl.clips)
        if (const auto* a = c.content.audio()) ids.push_back(a->source);
    if (t.instrument && t.instrument->sample) ids.push_back(*t.instrument->sample);
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// A bus route follows the bus by name into this session, creating it when missing; a route to a bus the
// other document does not list goes nowhere.
Route repoint(Session& s, const Session& other, const Route& route) {
  if (!route.is_bus()) return route;
  const auto* bus = other.bus(route.bus_id());
  if (!bus) return Route::none();
  return Route::bus(s.add_bus(bus->name, bus->format));
}

std::int64_t scaled(std::int64_t v, double ratio) {
  return base::f64_to_i64(std::round(static_cast<double>(v) * ratio));
}

// The other session counts its positions in its own samples; its audio arrives converted to this
// session's rate, so every position, length and offset is scaled by the ratio of the rates, or the clips
// would land early and lose their ends.
void to_session_rate(Track& t, double ratio) {
  if (ratio == 1.0) return;
  for (auto& pl : t.playlists) {
    for (auto& c : pl.clips.mut()) {
      // The end is scaled as a position too, so clips that met still meet.
      const std::int64_t end = scaled(c.end(), ratio);
      c.start = scaled(c.start, ratio);
      c.length = std::max<std::int64_t>(base::sat_sub(end, c.start), 1);
      if (auto* a = c.content.audio()) a->offset = scaled(a->offset, ratio);
      if (auto* v = c.content.video()) v->offset = scaled(v->offset, ratio);
      c.stretch_lead = scaled(c.stretch_lead, ratio);
      c.fade_in = model::clip::scaled_fade(c.fade_in, ratio);
      c.fade_out = model::clip::scaled_fade(c.fade_out, ratio);
      c.clamp_fades();
      c.sync_point = scaled(c.sync_point, ratio);
      for (auto& p : c.gain_env) p.first = scaled(p.first, ratio);
    }
  }
  for (auto& lane : t.automation)
    for (auto& p : lane.points) p.at = scaled(p.at, ratio);
}

void add_track(Session& s, const Session& other, Track t, const std::map<SourceId, SourceId>& sources,
               Value& ids) {
  to_session_rate(t, static_cast<double>(s.sample_rate) / std::max<double>(other.sample_rate, 1.0));
  t.id = model::TrackId{s.alloc()};
  t.name = s.unique_track_name(t.name);
  t.folder.reset();
  t.mixer.vca.reset();
  // Clip effects are kept under the clip's id, so each clip's settings and bypass follow it to its new id.
  const bool with_fx = any_clip_effects(other);
  for (auto& pl : t.playlists)
    for (auto& c : pl.clips.mut()) {
      const auto from = c.id;
      c.id = s.new_clip_id();
      if (with_fx) set_clip_effects(s, c.id, clip_effects(other, from));
      if (auto* a = c.content.audio())
        if (auto found = sources.find(a->source); found != sources.end()) a->source = found->second;
    }
  if (t.instrument && t.instrument->sample) {
    auto found = sources.find(*t.instrument->sample);
    t.instrument->sample = found != sources.end() ? std::optional(found->second) : std::nullopt;
  }
  t.mixer.input = repoint(s, other, t.mixer.input);
  t.mixer.output = repoint(s, other, t.mixer.output);
  for (auto& slot : t.mixer.sends)
    if (slot) slot->target = repoint(s, other, slot->target);
  ids.push_back(t.id.get());
  const auto master = std::find_if(s.tracks.begin(), s.tracks.end(),
                                   [](const base::Cow<Track>& x) { return x->kind == TrackKind::Master; });
  s.tracks.insert(master, base::Cow<Track>(std::move(t)));
}

}  // namespace

std::expected<audio_io::AudioBuffer, std::string> load_source(const fs::path& folder,
                                                              const model::source::Source& source,
                                                              std::uint32_t sample_rate) {
  const auto path = resolved_path(folder, source);
  auto bytes = platform::read_file(path);
  if (!bytes) return std::unexpected(bytes.error().message);
  std::optional<std::string> hint;
  if (auto name = io::file_name_text(path)) hint = io::extension_of(*name);
  auto decoded = audio_io::decode(*bytes, hint ? std::optional<std::string_view>(*hint) : std::nullopt);
  if (!decoded) return std::unexpected(decoded.error().message());
  auto buffer = std::move(decoded->second);
  io::to_session_rate(buffer, sample_rate);
  return buffer;
}

CmdResult import_session_data(Engine& engine, const Value& params) {
  auto path = str_param(params, "path");
  if (!path || base::trim(*path).empty()) return std::unexpected(bad(kId, "`path` required"));
  const fs::path file{std::string(*path)};
  auto text = platform::read_text(file);
  if (!text) return std::unexpected(EngineError::io(fmt::format("{}: {}", *path, text.error().message)));
  auto other = Session::from_json(*text);
  if (!other) return std::unexpected(EngineError::io(fmt::format("{}: {}", *path, other.error().message())));
  const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path();

  auto chosen = choose_tracks(*other, params, *path);
  if (!chosen) return std::unexpected(chosen.error());

  std::vector<Loaded> loaded;
  for (auto id : used_sources(*chosen)) {
    const auto* record = other->source(id);
    if (!record) continue;
    loaded.push_back({*record, base::utf8_lossy(resolved_path(folder, *record).string()),
                      load_source(folder, *record, engine.session().sample_rate)});
  }

  auto& s = engine.session_mut();
  std::map<SourceId, SourceId> sources;
  Value missing = Value::array();
  for (auto& l : loaded) {
    model::source::Source source = l.record;
    source.id = SourceId{s.alloc()};
    source.path = l.path;
    if (l.audio) {
      source.frames = l.audio->frames();
      source.sample_rate = s.sample_rate;
      source.unsaved = true;
      s.pool.insert(source.id, model::source::SourceAudio::shared(std::move(*l.audio)));
    } else {
      source.unsaved = false;
      missing.push_back(l.path);
      // Logged as the open logs what it could not load, so that a render playing the source as silence
      // names it with the same reason.
      engine.message(fmt::format("missing media: {}: {}", l.path, l.audio.error()));
    }
    sources.emplace(l.record.id, source.id);
    s.sources.push_back(std::move(source));
  }
  Value ids = Value::array();
  for (auto& t : *chosen) add_track(s, *other, std::move(t), sources, ids);
  s.edit.selected_tracks.clear();
  for (const auto& id : ids) s.edit.selected_tracks.push_back(model::TrackId{id.get<std::uint64_t>()});
  return Value{{"tracks", std::move(ids)}, {"sources", loaded.size()}, {"missing", std::move(missing)}};
}

}  // namespace halvorin::engine::cmd::setup_more
