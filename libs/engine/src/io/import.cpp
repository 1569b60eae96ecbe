// Media import: new sources, audio files, Standard MIDI Files.

#include <halvorin/engine/io/import.hpp>
#include <halvorin/engine/io/session_files.hpp>

#include <halvorin/engine/edit.hpp>
#include "io/file_names.hpp"
#include "io/media_data.hpp"

#include <halvorin/audio_io/audio_file.hpp>
#include <halvorin/base/numbers.hpp>
#include <halvorin/base/text.hpp>
#include <halvorin/midi/smf.hpp>
#include <halvorin/time/tempo.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace halvorin::engine::io {

namespace {

using model::ClipId;
using model::SourceId;
using model::TrackId;
using model::clip::Clip;
using model::mixer::ChannelFormat;
using model::track::TrackKind;

constexpr std::uint64_t kMaxImportSamples = std::uint64_t{1} << 30;

// The stem of a name (text before the last '.' that is not its first character), or the name itself.
std::string source_name(std::string_view name) {
  if (auto stem = file_stem_text(std::filesystem::path(std::string(name)))) return *stem;
  return std::string(name);
}

std::string placeholder_path(const Session& session, const std::string& base) {
  auto taken = [&](const std::string& p) {
    return std::any_of(session.sources.begin(), session.sources.end(),
                       [&](const auto& s) { return s.path == p; });
  };
  std::string candidate = fmt::format("Audio Files/{}.wav", base);
  for (int n = 2; taken(candidate); ++n) {
    candidate = fmt::format("Audio Files/{}-{}.wav", base, n);
    if (n == 10'000) break;  // used without checking
  }
  return candidate;
}

}  // namespace

SourceId add_source(Session& session, std::string_view name, audio_io::AudioBuffer buffer,
                    std::optional<std::string> path, audio_io::FileFormat format) {
  to_session_rate(buffer, session.sample_rate);
  const SourceId id{session.alloc()};
  model::source::Source source;
  source.id = id;
  source.name = source_name(name);
  source.path = path ? std::move(*path) : placeholder_path(session, sanitize_name(source.name));
  source.channels = static_cast<std::uint16_t>(std::min<std::size_t>(buffer.channel_count(), 65535));
  source.frames = buffer.frames();
  source.sample_rate = session.sample_rate;
  source.format = format;
  source.time_reference = 0;
  source.unsaved = true;
  session.sources.push_back(std::move(source));
  session.pool.insert(id, model::source::SourceAudio::shared(std::move(buffer)));
  return id;
}

CmdResult import_audio_bytes(Engine& engine, std::string_view name, std::span<const std::uint8_t> bytes,
                             std::optional<std::string> path, std::optional<TrackId> track, std::int64_t at) {
  std::optional<std::string> hint;
  if (auto file = file_name_text(std::filesystem::path(std::string(name))))
    if (auto ext = extension_of(*file)) hint = base::to_ascii_lower(*ext);
  auto decoded = audio_io::decode(bytes, hint ? std::optional<std::string_view>(*hint) : std::nullopt);
  if (!decoded)
    return std::unexpected(EngineError::io(fmt::format("{}: {}", name, decoded.error().message())));
  auto& [info, buffer] = *decoded;
  const std::uint64_t frames = buffer.frames();
  const std::uint64_t channels = std::max<std::uint64_t>(buffer.channel_count(), 1);
  if (frames > kMaxImportSamples / channels)
    return std::unexpected(EngineError::io(fmt::format("{}: file is too large to import", name)));
  if (buffer.channel_count() == 0 || frames == 0)
    return std::unexpected(EngineError::io(fmt::format("{}: no audio", name)));

  const std::size_t channel_count = buffer.channel_count();
  Session& session = engine.session_mut();
  const SourceId source = add_source(session, name, std::move(buffer), std::move(path), info.format);
  auto& record = session.sources.back();
  if (info.bwf) record.time_reference = info.bwf->time_reference;
  const std::string clip_name = record.name;
  const std::uint64_t source_frames = record.frames;

  TrackId target;
  if (track) {
    target = *track;
  } else {
    const std::string track_name = file_stem_text(std::filesystem::path(std::string(name))).value_or("Audio");
    target = session.add_track(TrackKind::Audio, ChannelFormat::for_channels(channel_count), track_name);
  }
  const ClipId clip_id = session.new_clip_id();
  const auto length = static_cast<std::int64_t>(
      std::clamp<std::uint64_t>(source_frames, 1, std::numeric_limits<std::int64_t>::max()));
  edit::place_clip(session, target, Clip::audio(clip_id, clip_name, source, 0, at, length));
  return json::Value{{"channels", channel_count},
                     {"clip", clip_id.value},
                     {"frames", source_frames},
                     {"source", source.value},
                     {"track", target.value}};
}

std::expected<std::vector<ClipId>, EngineError> import_midi_bytes(Engine& engine,
                                                                  std::span<const std::uint8_t> bytes,
                                                                  std::int64_t at, bool take_tempo) {
  auto smf = midi::smf::read_smf(bytes);
  if (!smf) return std::unexpected(EngineError::io(smf.error().message()));
  Session& session = engine.session_mut();
  if (take_tempo) {
    for (const auto& t : smf->globals.tempos)
      if (time::check_tempo(t.bpm)) (void)session.tempo.set_tempo(std::max<std::int64_t>(t.tick, 0), t.bpm);
    for (const auto& m : smf->globals.meters)
      (void)session.tempo.set_meter(m.tick, m.numerator, m.denominator);
  }
  const std::int64_t start_tick = session.tempo.samples_to_ticks(at, session.sample_rate);

  std::vector<ClipId> clips;
  std::size_t number = 0;
  for (const auto& file_track : smf->tracks) {
    ++number;
    const auto& seq = file_track.sequence;
    if (seq.notes.empty()) continue;
    const std::string name =
        base::trim(file_track.name).empty() ? fmt::format("MIDI {}", number) : file_track.name;
    const TrackId id =
        session.add_track(TrackKind::Instrument, ChannelFormat(ChannelFormat::Kind::Stereo), name);
    const bool drums =
        std::all_of(seq.notes.begin(), seq.notes.end(), [](const auto& n) { return n.channel == 9; });
    session.track_mut(id)->instrument =
        model::mixer::Insert::make(drums ? "drum_synth" : "subtractive_synth");

    std::int64_t content_end = 1;
    for (const auto& n : seq.notes) content_end = std::max(content_end, n.end());
    for (const auto& c : seq.ctrls) content_end = std::max(content_end, c.tick);
    const std::int64_t end_samples =
        session.tempo.tick_to_samples(base::sat_add(start_tick, content_end), session.sample_rate);
    const std::int64_t length = std::max<std::int64_t>(base::sat_sub(end_samples, at), 1);
    const ClipId clip_id = session.new_clip_id();
    edit::place_clip(session, id, Clip::midi(clip_id, name, at, length, seq));
    clips.push_back(clip_id);
  }
  return clips;
}

}  // namespace halvorin::engine::io
