// Clip group files: export of chosen clips with their audio, import as one new clip group.

#include <halvorin/engine/io/clip_group_file.hpp>
#include <halvorin/engine/io/import.hpp>
#include <halvorin/engine/io/session_files.hpp>

#include <halvorin/engine/clip_effects.hpp>
#include <halvorin/engine/edit.hpp>
#include "io/file_names.hpp"
#include "io/media_data.hpp"
#include "io/media_targets.hpp"

#include <halvorin/audio_io/audio_file.hpp>
#include <halvorin/audio_io/file_writer.hpp>
#include <halvorin/base/numbers.hpp>
#include <halvorin/base/text.hpp>
#include <halvorin/json/codec.hpp>
#include <halvorin/platform/files.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

namespace halvorin::engine::clip_group_file {

namespace {

namespace fs = std::filesystem;
using model::ClipId;
using model::SourceId;
using model::TrackId;
using model::clip::Clip;
using model::mixer::ChannelFormat;
using model::track::TrackKind;

constexpr std::string_view kImportId = "file.import_clip_groups";
constexpr std::string_view kExportId = "file.export_clip_groups";

}  // namespace

// A clip's effect settings and bypass switch as the file carries them.
struct GroupEffects {
  std::map<std::string, double> values;
  bool bypass = false;
};

// The file's content, in the order its keys are written.
struct GroupFile {
  std::string format;
  std::uint32_t version = 0;
  std::uint32_t sample_rate = 0;
  std::int64_t length = 0;
  std::vector<std::vector<Clip>> lanes;
  std::map<std::uint64_t, std::string> audio;
  // By the exporting session's clip id; only clips that have effects. Files written before clip effects
  // travelled have none, and the key is left out when no clip has any.
  std::map<std::uint64_t, GroupEffects> effects;
};

}  // namespace halvorin::engine::clip_group_file

namespace halvorin::json {

template <>
struct Codec<engine::clip_group_file::GroupEffects> {
  static void write(Out& o, const engine::clip_group_file::GroupEffects& v) {
    o.begin_object();
    o.field("values", v.values);
    o.field("bypass", v.bypass);
    o.end_object();
  }
  static Status read(const Node& n, engine::clip_group_file::GroupEffects& out) {
    return Record(n, "GroupEffects").opt("values", out.values).opt("bypass", out.bypass).finish();
  }
};

template <>
struct Codec<engine::clip_group_file::GroupFile> {
  static void write(Out& o, const engine::clip_group_file::GroupFile& v) {
    o.begin_object();
    o.field("format", v.format);
    o.field("version", v.version);
    o.field("sample_rate", v.sample_rate);
    o.field("length", v.length);
    o.field("lanes", v.lanes);
    o.field("audio", v.audio);
    if (!v.effects.empty()) o.field("effects", v.effects);
    o.end_object();
  }
  static Status read(const Node& n, engine::clip_group_file::GroupFile& out) {
    return Record(n, "GroupFile")
        .req("format", out.format)
        .req("version", out.version)
        .req("sample_rate", out.sample_rate)
        .req("length", out.length)
        .req("lanes", out.lanes)
        .req("audio", out.audio)
        .opt("effects", out.effects)
        .finish();
  }
};

}  // namespace halvorin::json

namespace halvorin::engine::clip_group_file {

namespace {

EngineError os_fail(std::string_view shown, const platform::IoError& e) {
  return EngineError::io(fmt::format("{}: {}", shown, e.message));
}

fs::path group_path(std::string_view path) {
  fs::path p{std::string(path)};
  if (!io::extension_of(p.filename().string())) p += ".bfgrp";
  return p;
}

std::string audio_folder_name(const fs::path& path) {
  auto stem = io::file_stem_text(path);
  return fmt::format("{} Audio", io::sanitize_name(stem.value_or("Clip Group")));
}

// Component-wise prefix test.
bool starts_with(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty() && std::next(f) == folder.end()) break;  // a trailing separator
    if (p == path.end() || *f != *p) return false;
  }
  return true;
}

std::int64_t scaled(std::int64_t v, double ratio) {
  return base::f64_to_i64(std::round(static_cast<double>(v) * ratio));
}

// The settings a file gives a clip, as clip.effects_set would take them: finite numbers under names of
// at most 64 characters.
ClipEffects effects_of(const GroupEffects& given) {
  constexpr std::size_t kNameBytes = 4 * 64;
  ClipEffects fx;
  for (const auto& [name, value] : given.values)
    if (!name.empty() && name.size() <= kNameBytes && std::isfinite(value))
      fx.values.emplace_back(name, value);
  fx.bypass = given.bypass;
  return fx;
}

// Writes `audio` into the file `relative` to `base` as `options` encode it, a stretch at a time as it is
// read: a source of an hour is never held whole, neither its samples nor its bytes.
std::expected<void, EngineError> write_source(const Engine& engine, const model::source::SourceAudio& audio,
                                              const fs::path& base, const std::string& relative,
                                              const audio_io::EncodeOptions& options) {
  const std::size_t channels = audio.channel_count();
  const std::uint64_t frames = audio.frames();
  auto writer = audio_io::FileWriter::create(channels, audio.sample_rate(), frames, options);
  if (!writer) return std::unexpected(EngineError::io(writer.error().message()));
  if (auto refused = io::written_target(engine, base / relative)) return std::unexpected(std::move(*refused));
  // The audio names are ours: a link planted under one is replaced, never written through.
  auto file =
      platform::Replacement::begin(base / relative, {.links = platform::Links::Replace, .temp_prefix = {}});
  if (!file) return std::unexpected(os_fail(relative, file.error()));
  const audio_io::FileWriter::Emit emit = [&](audio_io::Bytes part) { file->append(io::as_chars(part)); };
  constexpr std::uint64_t kStretch = std::uint64_t{1} << 16;
  std::vector<std::vector<float>> lanes(channels, std::vector<float>(std::min(kStretch, frames)));
  std::vector<float*> into;
  std::vector<const float*> from;
  for (auto& lane : lanes) {
    into.push_back(lane.data());
    from.push_back(lane.data());
  }
  std::vector<std::uint8_t> raw;
  for (std::uint64_t at = 0; at < frames;) {
    const std::uint64_t n = std::min(kStretch, frames - at);
    if (auto st = audio.read(at, n, into.data(), raw); !st)
      return std::unexpected(EngineError::io(st.error().message()));
    if (auto st = writer->write(from, n, emit); !st)
      return std::unexpected(EngineError::io(st.error().message()));
    at += n;
  }
  if (auto st = writer->finish(emit); !st) return std::unexpected(EngineError::io(st.error().message()));
  if (auto st = file->commit(); !st) return std::unexpected(os_fail(relative, st.error()));
  return {};
}

}  // namespace

std::expected<std::size_t, EngineError> export_file(const Engine& engine, const std::vector<ClipId>& clips,
                                                    std::string_view path) {
  const Session& session = engine.session();
  std::map<std::size_t, std::vector<Clip>> groups;
  std::size_t count = 0;
  for (ClipId id : clips) {
    auto found = session.find_clip(id);
    if (!found) continue;
    groups[*session.track_index(found->first)].push_back(*found->second);
    ++count;
  }
  if (count == 0)
    return std::unexpected(EngineError::bad_params(std::string(kExportId), "no clips to export"));

  std::int64_t first = std::numeric_limits<std::int64_t>::max();
  std::int64_t last = std::numeric_limits<std::int64_t>::min();
  for (const auto& [_, lane] : groups)
    for (const auto& c : lane) {
      first = std::min(first, c.start);
      last = std::max(last, c.end());
    }

  const fs::path file = group_path(path);
  if (auto refused = io::written_target(engine, file)) return std::unexpected(std::move(*refused));
  // A medium removed or replaced since the open fails the export before its first file rather than
  // after some of them.
  std::set<SourceId> looked;
  for (const auto& [_, lane] : groups)
    for (const auto& c : lane)
      if (const auto* content = c.content.audio(); content && looked.insert(content->source).second)
        if (const auto audio = session.pool.get(content->source))
          if (auto st = audio->check(); !st) return std::unexpected(EngineError::io(st.error().message()));
  const std::string folder_name = audio_folder_name(file);
  const fs::path base = file.parent_path();
  GroupFile out{.format = std::string(kFormatTag),
                .version = 1,
                .sample_rate = session.sample_rate,
                .length = base::sat_sub(last, first),
                .lanes = {},
                .audio = {},
                .effects = {}};
  const audio_io::EncodeOptions options{.format = audio_io::FileFormat::Wav,
                                        .bit_depth = audio_io::BitDepth::Float32,
                                        .dither = false,
                                        .bwf = std::nullopt};
  for (auto& [_, lane] : groups) {
    for (auto& c : lane) {
      if (const auto fx = clip_effects(session, c.id); !fx.empty()) {
        GroupEffects& entry = out.effects[c.id.value];
        entry.values = {fx.values.begin(), fx.values.end()};
        entry.bypass = fx.bypass;
      }
      c.start = base::sat_sub(c.start, first);
      const auto* content = c.content.audio();
      if (content == nullptr || out.audio.contains(content->source.value)) continue;
      const auto* source = session.source(content->source);
      const auto audio = session.pool.get(content->source);
      // A medium that is not loaded has no audio to write: its clips go without, and the command names it.
      if (source == nullptr || !audio) continue;
      if (auto st = platform::create_dirs(base / folder_name); !st)
        return std::unexpected(os_fail(folder_name, st.error()));
      const std::string relative =
          fmt::format("{}/{}_{}.wav", folder_name, io::sanitize_name(source->name), source->id.value);
      if (auto st = write_source(engine, *audio, base, relative, options); !st)
        return std::unexpected(std::move(st.error()));
      out.audio.emplace(content->source.value, relative);
    }
    out.lanes.push_back(std::move(lane));
  }
  if (auto st = platform::replace_file(file, json::to_text(out)); !st)
    return std::unexpected(os_fail(file.string(), st.error()));
  return count;
}

std::expected<std::vector<ClipId>, EngineError> import_file(Engine& engine, std::string_view path,
                                                            std::optional<TrackId> target, std::int64_t at) {
  auto bad = [](std::string message) {
    return std::unexpected(EngineError::bad_params(std::string(kImportId), std::move(message)));
  };
  const fs::path file{std::string(path)};
  auto text = platform::read_text(file);
  if (!text) return std::unexpected(os_fail(path, text.error()));
  if (!base::is_valid_utf8(*text))
    return std::unexpected(EngineError::io(fmt::format("{}: stream did not contain valid UTF-8", path)));
  auto group = json::from_text<GroupFile>(*text);
  if (!group) return bad(fmt::format("not a clip group file: {}", group.error().text()));
  if (group->format != kFormatTag) return bad("not a Halvorin clip group file");
  std::size_t clip_count = 0;
  for (const auto& lane : group->lanes) clip_count += lane.size();
  if (clip_count > kMaxClips) return bad("clip group file has too many clips");
  // Every lane may become a new track, so lanes are bounded like clips.
  if (group->lanes.size() > kMaxClips) return bad("clip group file has too many lanes");

  const fs::path folder = file.parent_path();
  struct Loaded {
    std::uint64_t old_id;
    std::string name;
    audio_io::AudioBuffer audio;
  };
  std::vector<Loaded> loaded;
  for (const auto& [old_id, entry] : group->audio) {
    const fs::path entry_path(entry);
    const fs::path joined = folder.empty() ? entry_path : folder / entry_path;
    // An empty group folder contains everything but absolute paths, which could point anywhere.
    const bool escapes = folder.empty() ? entry_path.is_absolute() : !starts_with(joined, folder);
    if (escapes || entry.find("..") != std::string::npos)
      return bad(fmt::format("audio path escapes the group folder: {}", entry));
    auto bytes = platform::read_file(joined);
    if (!bytes) return std::unexpected(os_fail(joined.string(), bytes.error()));
    auto decoded = audio_io::decode(*bytes, std::string_view("wav"));
    if (!decoded)
      return std::unexpected(EngineError::io(fmt::format("{}: {}", entry, decoded.error().message())));
    loaded.push_back(
        {old_id, io::file_name_text(entry_path).value_or("clip group"), std::move(decoded->second)});
  }

  Session& session = engine.session_mut();
  const double ratio = static_cast<double>(session.sample_rate) / std::max<double>(group->sample_rate, 1.0);
  std::map<std::uint64_t, std::pair<SourceId, std::size_t>> sources;  // old id -> new id, channels
  for (auto& l : loaded) {
    const std::size_t channels = l.audio.channel_count();
    const SourceId id =
        io::add_source(session, l.name, std::move(l.audio), std::nullopt, audio_io::FileFormat::Wav);
    sources.emplace(l.old_id, std::make_pair(id, channels));
  }
  const std::uint64_t group_id = session.alloc();

  std::optional<std::size_t> first_index;
  if (target) first_index = session.track_index(*target);
  std::vector<ClipId> placed;
  for (std::size_t i = 0; i < group->lanes.size(); ++i) {
    const auto& lane = group->lanes[i];
    std::optional<TrackId> track;
    if (first_index && *first_index + i < session.tracks.size()) track = session.tracks[*first_index + i]->id;
    if (!track) {
      const bool has_audio =
          std::any_of(lane.begin(), lane.end(), [](const Clip& c) { return c.content.audio() != nullptr; });
      bool mono = false;
      for (const auto& c : lane) {
        const auto* a = c.content.audio();
        if (a == nullptr) continue;
        auto it = sources.find(a->source.value);
        if (it == sources.end()) continue;
        mono = it->second.second == 1;
        break;
      }
      track = session.add_track(has_audio ? TrackKind::Audio : TrackKind::Midi,
                                ChannelFormat(mono ? ChannelFormat::Kind::Mono : ChannelFormat::Kind::Stereo),
                                "Clip Group");
    }
    std::vector<Clip> clips;
    clips.reserve(lane.size());
    std::set<std::uint64_t> exported_ids;
    bool repeated = false;
    for (Clip c : lane) {
      repeated = !exported_ids.insert(c.id.value).second || repeated;
      if (c.content.video() != nullptr) continue;
      if (auto* a = c.content.audio()) {
        auto it = sources.find(a->source.value);
        if (it == sources.end()) continue;
        a->source = it->second.first;
        a->offset = scaled(a->offset, ratio);
      }
      const auto exported = group->effects.find(c.id.value);
      c.id = session.new_clip_id();
      if (exported != group->effects.end()) set_clip_effects(session, c.id, effects_of(exported->second));
      c.group = group_id;
      c.start = base::sat_add(scaled(std::max<std::int64_t>(c.start, 0), ratio), at);
      c.length = std::max<std::int64_t>(scaled(c.length, ratio), 1);
      c.stretch_lead = model::clip::is_stretched(c.stretch) ? scaled(c.stretch_lead, ratio) : 0;
      // The audio arrives at this session's rate, so whatever is counted in samples along the clip (its
      // fades, envelope points and sync point) is scaled with it, or fades would end and gain steps fall
      // at other places in the sound than where they were made.
      if (ratio != 1.0) {
        c.fade_in = model::clip::scaled_fade(c.fade_in, ratio);
        c.fade_out = model::clip::scaled_fade(c.fade_out, ratio);
        for (auto& p : c.gain_env) p.first = scaled(p.first, ratio);
        c.sync_point = scaled(c.sync_point, ratio);
      }
      for (auto* fade : {&c.fade_in, &c.fade_out}) {
        fade->len = fade->len < 0 ? 0 : std::min(fade->len, c.length);
        fade->curve = std::max<std::int64_t>(fade->curve, 0);
        fade->skip = std::max<std::int64_t>(fade->skip, 0);
      }
      placed.push_back(c.id);
      clips.push_back(std::move(c));
    }
    // The lane goes down as one, so clips that were crossfaded stay so. A clip exported twice would lie
    // over itself: such a lane is placed clip by clip, each over the one before.
    if (repeated) {
      for (auto& c : clips) edit::place_clip(session, *track, std::move(c));
    } else {
      edit::place_clips(session, *track, std::move(clips));
    }
  }
  return placed;
}

}  // namespace halvorin::engine::clip_group_file
