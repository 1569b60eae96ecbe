// Media import: new sources, audio files, Standard MIDI Files.

#include <halvorin/engine/io/import.hpp>
#include <halvorin/engine/io/session_files.hpp>

#include <halvorin/engine/edit.hpp>
#include "io/file_names.hpp"
#include "io/media_data.hpp"
#include "io/scratch_media.hpp"

#include <halvorin/audio_io/audio_file.hpp>
#include <halvorin/audio_io/pcm_file.hpp>
#include <halvorin/base/numbers.hpp>
#include <halvorin/base/text.hpp>
#include <halvorin/dsp/offline.hpp>
#include <halvorin/midi/smf.hpp>
#include <halvorin/platform/files.hpp>
#include <halvorin/platform/per_thread.hpp>
#include <halvorin/platform/reading.hpp>
#include <halvorin/time/tempo.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <mutex>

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

SourceId add_source_audio(Session& session, std::string_view name, model::source::SourcePool::Entry audio,
                          std::optional<std::string> path, audio_io::FileFormat format,
                          PlaceholderPaths* paths = nullptr) {
  const SourceId id{session.alloc()};
  model::source::Source source;
  source.id = id;
  source.name = source_name(name);
  if (path) {
    source.path = std::move(*path);
  } else if (paths != nullptr) {
    source.path = paths->take(sanitize_name(source.name));
  } else {
    source.path = PlaceholderPaths(session).take(sanitize_name(source.name));
  }
  source.channels = static_cast<std::uint16_t>(std::min<std::size_t>(audio->channel_count(), 65535));
  source.frames = audio->frames();
  source.sample_rate = session.sample_rate;
  source.format = format;
  source.time_reference = 0;
  source.unsaved = true;
  session.sources.push_back(std::move(source));
  session.pool.insert(id, std::move(audio));
  return id;
}

}  // namespace

PlaceholderPaths::PlaceholderPaths(const Session& session) {
  taken_.reserve(session.sources.size());
  for (const auto& s : session.sources) taken_.insert(s.path);
}

std::string PlaceholderPaths::take(const std::string& name) {
  std::string candidate = fmt::format("Audio Files/{}.wav", name);
  // Most names are new: only a name whose own path is taken needs a number, and a number remembered. One
  // look into the set both asks and takes: in a set of tens of thousands of paths each look is a few misses
  // of the cache.
  if (taken_.insert(candidate).second) return candidate;
  // Every number below the one remembered for the name is taken already: paths are only ever added here.
  auto& n = next_.try_emplace(name, 2).first->second;
  do {
    candidate = fmt::format("Audio Files/{}-{}.wav", name, n++);
  } while (!taken_.insert(candidate).second);
  return candidate;
}

SourceId add_source(Session& session, std::string_view name, audio_io::AudioBuffer buffer,
                    std::optional<std::string> path, audio_io::FileFormat format) {
  to_session_rate(buffer, session.sample_rate);
  return add_source_audio(session, name, model::source::SourceAudio::shared(std::move(buffer)),
                          std::move(path), format);
}

SourceId add_source(Session& session, std::string_view name, audio_io::AudioBuffer buffer,
                    PlaceholderPaths& paths) {
  to_session_rate(buffer, session.sample_rate);
  return add_source_audio(session, name, model::source::SourceAudio::shared(std::move(buffer)), std::nullopt,
                          audio_io::FileFormat::Wav, &paths);
}

SourceId add_source(Session& session, std::string_view name, model::source::SourcePool::Entry audio,
                    PlaceholderPaths* paths) {
  return add_source_audio(session, name, std::move(audio), std::nullopt, audio_io::FileFormat::Wav, paths);
}

// The converter works on far-apart stretches from several threads, a channel at a time; each stretch's
// frames are gathered until every channel has been given, then written.
IoResult<model::source::SourcePool::Entry> resample_to_scratch(std::uint64_t channels, std::uint64_t frames,
                                                               std::uint32_t from_rate, std::uint32_t rate,
                                                               const ReadInput& input,
                                                               std::optional<std::uint32_t> stored_rate) {
  auto out = ScratchWav::create(channels, stored_rate.value_or(rate));
  if (!out) return std::unexpected(out.error());
  std::mutex mutex;
  std::optional<EngineError> failure;
  std::atomic<bool> failed{false};
  const dsp::offline::FrameReader read = [&](std::uint64_t start, std::uint64_t n, float* const* to) {
    if (!failed.load(std::memory_order_relaxed)) {
      auto st = input(start, n, to);
      if (st) return;
      std::lock_guard lock(mutex);
      if (!failure) failure = st.error();
      failed = true;
    }
    for (std::uint64_t c = 0; c < channels; ++c) std::fill(to[c], to[c] + n, 0.0f);
  };
  struct Pending {
    std::vector<float> frames;
    std::uint64_t channels_left = 0;
  };
  std::map<std::uint64_t, Pending> pending;  // by first frame
  const dsp::offline::FrameWriter write = [&](std::size_t c, std::uint64_t start, std::uint64_t n,
                                              const float* x) {
    Pending* run = nullptr;
    {
      std::lock_guard lock(mutex);
      auto [it, fresh] = pending.try_emplace(start);
      if (fresh) {
        it->second.frames.resize(n * channels);
        it->second.channels_left = channels;
      }
      run = &it->second;
    }
    // Each channel's samples land apart from the others', so channels of one stretch may be stored at once.
    for (std::uint64_t f = 0; f < n; ++f) run->frames[f * channels + c] = x[f];
    std::unique_lock lock(mutex);
    if (--run->channels_left > 0) return;
    Pending done = std::move(*run);
    pending.erase(start);
    lock.unlock();
    if (failed.load(std::memory_order_relaxed)) return;
    if (auto st = out->write_at(start, done.frames.data(), n); !st) {
      lock.lock();
      if (!failure) failure = st.error();
      failed = true;
    }
  };
  dsp::offline::resample(channels, frames, read, from_rate, rate, write);
  if (failure) return std::unexpected(*failure);
  return out->finish(dsp::offline::resampled_frames(frames, from_rate, rate));
}

namespace {

// The decoded audio's shape against the import limits: nothing, or the error naming the file.
std::optional<EngineError> refused(std::string_view name, std::uint64_t channel_count, std::uint64_t frames) {
  const std::uint64_t channels = std::max<std::uint64_t>(channel_count, 1);
  if (frames > kMaxImportSamples / channels)
    return EngineError::io(fmt::format("{}: file is too large to import", name));
  if (channel_count == 0 || frames == 0) return EngineError::io(fmt::format("{}: no audio", name));
  return std::nullopt;
}

// The new source and its clip at `at`, on the given track or a new audio track named after the file.
CmdResult place_import(Engine& engine, std::string_view name, const audio_io::AudioInfo& info,
                       model::source::SourcePool::Entry audio, std::optional<std::string> path,
                       std::optional<TrackId> track, std::int64_t at) {
  const std::size_t channel_count = audio->channel_count();
  Session& session = engine.session_mut();
  const SourceId source = add_source_audio(session, name, std::move(audio), std::move(path), info.format);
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

std::optional<std::string> extension_hint(std::string_view name) {
  if (auto file = file_name_text(std::filesystem::path(std::string(name))))
    if (auto ext = extension_of(*file)) return base::to_ascii_lower(*ext);
  return std::nullopt;
}

// ---- importing from a file without holding its audio ---------------------------------------------
//
// A WAV or AIFF file at the session's rate is copied into the process's scratch folder as the float WAV
// file a save stores for it, and the source reads the copy as an opened session's media are read. Anything
// else is decoded, and brought to the session's rate, a stretch at a time into a float WAV file of that
// folder, which the source then reads. The samples are those the whole decode and resampling give. Either
// way, once the import has answered, the session no longer depends on the file imported, and the first
// save puts the copy in place rather than writing the audio again.

using Entry = model::source::SourcePool::Entry;

// The audio at the session's rate: as it is when already there (or of no rate), else converted.
IoResult<Entry> at_rate(Entry audio, std::uint32_t rate) {
  if (audio->sample_rate() == rate || audio->sample_rate() == 0) return audio;
  const ReadInput input = [&](std::uint64_t start, std::uint64_t n, float* const* out) -> IoResult<void> {
    static auto& per_thread = *new platform::PerThread<std::vector<std::uint8_t>>();
    auto& raw = per_thread.local();
    if (auto st = audio->read(start, n, out, raw); !st)
      return std::unexpected(EngineError::io(st.error().message()));
    return {};
  };
  return resample_to_scratch(audio->channel_count(), audio->frames(), audio->sample_rate(), rate, input);
}

struct Opened {
  audio_io::AudioInfo info;
  Entry audio;
};

// Decodes a file's audio into the sink a packet at a time; none when it hands nothing over and leaves the
// file to be read another way.
using Decode =
    std::function<std::optional<audio_io::Result<audio_io::AudioInfo>>(const audio_io::decoder::Sink&)>;

// A file of a format the native readers do not read by position: its audio decoded packet by packet into
// a scratch file at its own rate; none when `decode` declines the file.
std::optional<IoResult<Opened>> decode_to_scratch(std::string_view name, const Decode& decode,
                                                  std::uint32_t rate) {
  std::optional<ScratchWav> out;
  std::optional<EngineError> failure;
  bool too_large = false;
  std::uint64_t frames = 0;
  std::uint32_t decoded_rate = 0;
  // A decoder's packets are short (an MP3 frame is 1152 frames): they go to the file half a megabyte at a
  // time, not a system call each, through one buffer that never grows.
  constexpr std::size_t kHeld = std::size_t{1} << 17;
  std::vector<float> held;
  const auto append = [&](const float* interleaved, std::uint64_t frames) -> bool {
    auto st = out->append(interleaved, frames);
    if (!st) failure = st.error();
    return st.has_value();
  };
  const auto write_held = [&]() -> bool {
    const bool ok = held.empty() || append(held.data(), held.size() / out->channels());
    held.clear();
    return ok;
  };
  const audio_io::decoder::Sink sink = [&](const audio_io::decoder::Stretch& s) -> audio_io::Status {
    if (!out) {
      auto made = ScratchWav::create(s.channels, s.sample_rate);
      if (!made) {
        failure = made.error();
        return std::unexpected(audio_io::AudioError::read(made.error().message()));
      }
      out.emplace(std::move(*made));
      decoded_rate = s.sample_rate;
    }
    frames += s.frames;
    // Over the limit is refused now rather than after writing the rest of it.
    if (frames > kMaxImportSamples / std::max<std::uint64_t>(s.channels, 1)) {
      too_large = true;
      return std::unexpected(audio_io::AudioError::too_large("file is too large to import"));
    }
    const std::size_t n = s.frames * out->channels();
    const bool ok =
        (held.size() + n <= kHeld || write_held()) && (n <= kHeld || append(s.interleaved, s.frames));
    if (!ok) return std::unexpected(audio_io::AudioError::read(failure->message()));
    if (n <= kHeld) {
      if (held.capacity() < kHeld) held.reserve(kHeld);
      held.insert(held.end(), s.interleaved, s.interleaved + n);
    }
    return {};
  };
  auto decoded = decode(sink);
  if (!decoded) return std::nullopt;
  auto& info = *decoded;
  if (out && !failure && !too_large && info.has_value()) (void)write_held();
  if (too_large)
    return std::unexpected(EngineError::io(fmt::format("{}: file is too large to import", name)));
  if (failure) return std::unexpected(*failure);
  if (!info) return std::unexpected(EngineError::io(fmt::format("{}: {}", name, info.error().message())));
  if (auto why = refused(name, info->channels, info->frames)) return std::unexpected(std::move(*why));
  const std::uint32_t from_rate = decoded_rate;
  if (from_rate == rate || from_rate == 0) {
    auto decoded = out->finish(info->frames);
    if (!decoded) return std::unexpected(decoded.error());
    return Opened{std::move(*info), std::move(*decoded)};
  }
  // The decoded copy is the process's own and is read only here: read plainly, without the checks that
  // a file someone else may change needs. It goes when the conversion is done.
  const ReadInput input = [&](std::uint64_t start, std::uint64_t n, float* const* to) {
    static auto& per_thread = *new platform::PerThread<std::vector<float>>();
    auto& interleaved = per_thread.local();
    return out->read(start, n, to, interleaved);
  };
  auto audio = resample_to_scratch(out->channels(), info->frames, from_rate, rate, input);
  if (!audio) return std::unexpected(audio.error());
  return Opened{std::move(*info), std::move(*audio)};
}

// A WAV or AIFF file that tells no rate, as it is: the session reads its own copy of the file
// (a clone where the file system makes one), so what the take plays and what a save writes stay what was
// imported whatever later happens to the file (deleted, moved, renamed over or written again in place).
// The copy is the file opened as `file` or the import fails; its audio is read from the copy.
IoResult<Opened> keep_as_it_is(std::string_view path, std::string_view name, const platform::ReadFile& file,
                               audio_io::FileFormat format) {
  const auto changed = [&] {
    return std::unexpected(EngineError::io(fmt::format("{}: {}", path, platform::changed_error().message)));
  };
  auto kept = keep_copy(std::filesystem::path(std::string(path)),
                        format == audio_io::FileFormat::Aiff ? "aif" : "wav");
  if (!kept) return std::unexpected(kept.error());
  const auto drop = [&](EngineError why) {
    (void)platform::remove_file(*kept);
    return std::unexpected(std::move(why));
  };
  // The name may have been given to another file after it was opened and before the copy was made.
  if (!file.check()) return drop(changed().error());
  auto opened = platform::ReadFile::open(*kept);
  if (!opened) return drop(EngineError::io(fmt::format("{}: {}", kept->string(), opened.error().message)));
  auto pcm = audio_io::PcmFile::open(std::move(*opened));
  if (!pcm || !*pcm) return drop(changed().error());
  if (auto why = refused(name, (*pcm)->channels(), (*pcm)->frames())) return drop(std::move(*why));
  const audio_io::AudioInfo info = (*pcm)->info();
  return Opened{info, model::source::SourceAudio::owning(std::move(**pcm), kept->string())};
}

// A WAV or AIFF file already at the session's rate: its samples read a stretch at a time into the
// session's own copy, a float WAV file holding what a save writes for them. The samples read from the copy
// are those read from the file; what the take plays and what a save writes stay what was imported whatever
// later happens to the file (deleted, moved, renamed over or written again in place: the reads fail then).
IoResult<Opened> copy_in_stored_form(std::string_view path, const audio_io::PcmFile& pcm) {
  const std::uint64_t channels = pcm.channels();
  const std::uint64_t frames = pcm.frames();
  auto out = ScratchWav::create(channels, pcm.sample_rate());
  if (!out) return std::unexpected(out.error());
  // Runs small enough that each stays in the processor's cache from its read to its write, converted
  // straight where the copy's writer wants them. Samples converted from integers are finite.
  constexpr std::uint64_t kRunBytes = std::uint64_t{1} << 18;
  const std::uint64_t run = std::max<std::uint64_t>(kRunBytes / (channels * sizeof(float)), 1);
  const bool finite = !pcm.coding().is_float;
  // Kept from import to import: many files dropped in at once would each fault in fresh pages.
  static auto& per_thread = *new platform::PerThread<std::vector<std::uint8_t>>();
  auto& raw = per_thread.local();
  for (std::uint64_t at = 0; at < frames; at += run) {
    const std::uint64_t n = std::min(run, frames - at);
    if (auto st = pcm.read_stored(at, n, raw); !st)
      return std::unexpected(EngineError::io(fmt::format("{}: {}", path, st.error().message())));
    const auto convert = [&](float* to) { pcm.convert_stored_interleaved(raw, n, to); };
    if (auto st = out->append_filled(n, finite, convert); !st) return std::unexpected(st.error());
  }
  auto audio = out->finish(frames);
  if (!audio) return std::unexpected(audio.error());
  return Opened{pcm.info(), std::move(*audio)};
}

// The file's audio at the session's rate, never held whole.
IoResult<Opened> open_for_import(std::string_view path, std::string_view name, std::uint32_t rate) {
  // A file the reader by position opens and takes is copied as a save stores it, or resampled (kept as it
  // is when it tells no rate), and one the decoding library reads is decoded from the file a piece at a
  // time; anything else, including every failure to open it, is read whole and decoded, which reports what
  // is wrong as an import always has.
  const auto hint = extension_hint(name);
  const auto ext = hint ? std::optional<std::string_view>(*hint) : std::nullopt;
  if (auto file = platform::ReadFile::open(std::filesystem::path(std::string(path)))) {
    if (auto pcm = audio_io::PcmFile::open(*file); pcm && *pcm) {
      if (auto why = refused(name, (*pcm)->channels(), (*pcm)->frames()))
        return std::unexpected(std::move(*why));
      if ((*pcm)->sample_rate() == rate) {
        // Read once into the copy and let go: the source is never looked at again, so needs no fingerprint.
        file->read_once();
        return copy_in_stored_form(path, **pcm);
      }
      if ((*pcm)->sample_rate() == 0) return keep_as_it_is(path, name, *file, (*pcm)->info().format);
      const audio_io::AudioInfo info = (*pcm)->info();
      auto audio = at_rate(model::source::SourceAudio::shared(std::move(**pcm), std::string(path)), rate);
      if (!audio) return std::unexpected(audio.error());
      return Opened{info, std::move(*audio)};
    }
    const Decode from_file = [&](const audio_io::decoder::Sink& sink) {
      return audio_io::decode_file_stream(*file, ext, sink);
    };
    if (auto opened = decode_to_scratch(name, from_file, rate)) return std::move(*opened);
  }
  auto bytes = platform::read_file(std::filesystem::path(std::string(path)));
  if (!bytes) return std::unexpected(EngineError::io(fmt::format("{}: {}", path, bytes.error().message)));
  const Decode from_bytes = [&](const audio_io::decoder::Sink& sink) {
    return std::optional(audio_io::decode_stream(*bytes, ext, sink));
  };
  return *decode_to_scratch(name, from_bytes, rate);
}

}  // namespace

CmdResult import_audio_file(Engine& engine, std::string_view path, std::optional<TrackId> track,
                            std::int64_t at) {
  const std::string name = file_name_text(std::filesystem::path(std::string(path))).value_or("Audio");
  auto opened = open_for_import(path, name, engine.session().sample_rate);
  if (!opened) return std::unexpected(opened.error());
  return place_import(engine, name, opened->info, std::move(opened->audio), std::string(path), track, at);
}

CmdResult import_audio_bytes(Engine& engine, std::string_view name, std::span<const std::uint8_t> bytes,
                             std::optional<std::string> path, std::optional<TrackId> track, std::int64_t at) {
  const auto hint = extension_hint(name);
  auto decoded = audio_io::decode(bytes, hint ? std::optional<std::string_view>(*hint) : std::nullopt);
  if (!decoded)
    return std::unexpected(EngineError::io(fmt::format("{}: {}", name, decoded.error().message())));
  auto& [info, buffer] = *decoded;
  if (auto why = refused(name, buffer.channel_count(), buffer.frames()))
    return std::unexpected(std::move(*why));
  to_session_rate(buffer, engine.session().sample_rate);
  return place_import(engine, name, info, model::source::SourceAudio::shared(std::move(buffer)),
                      std::move(path), track, at);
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
