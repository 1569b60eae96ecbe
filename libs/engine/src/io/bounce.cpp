// Bounce of the mix, of one bus and of stems. Everything renders offline from a snapshot; the only lasting
// effects are the bytes handed back and the stem files written.

#include <halvorin/engine/io/bounce.hpp>
#include <halvorin/engine/io/session_files.hpp>

#include "io/media_data.hpp"

#include <halvorin/audio_io/audio_file.hpp>
#include <halvorin/base/numbers.hpp>
#include <halvorin/base/text.hpp>
#include <halvorin/dsp/meter.hpp>
#include <halvorin/dsp/offline.hpp>
#include <halvorin/mix/reach.hpp>
#include <halvorin/mix/render.hpp>
#include <halvorin/platform/per_thread.hpp>

#include <fmt/format.h>
#include <tbb/global_control.h>
#include <tbb/parallel_invoke.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <exception>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>

namespace halvorin::engine::io {

namespace {

using model::mixer::ChannelFormat;
using model::track::TrackKind;

constexpr std::size_t kBlock = 1024;

// Ambisonics orders count from 1 and stop at 7 here, so the check below sees a sensible channel count.
std::size_t format_channels(ChannelFormat format) {
  if (!format.is_ambisonics()) return format.channels();
  std::size_t order = std::clamp<std::size_t>(format.order(), 1, 7);
  return (order + 1) * (order + 1);
}

float level_db(float linear) {
  return std::max(20.0f * std::log10(linear), -144.0f);
}

float true_peak_level_db(float linear) {
  if (std::isnan(linear)) return -144.0f;
  if (std::isinf(linear)) return std::numeric_limits<float>::max();
  return level_db(linear);
}

float sample_peak(std::span<const float* const> channels, std::size_t frames) {
  float peak = 0.0f;
  for (const float* ch : channels) peak = std::max(peak, dsp::offline::peak({ch, frames}));
  return peak;
}

std::vector<const float*> pointers(const mix::Channels& channels) {
  std::vector<const float*> out;
  for (const auto& ch : channels) out.push_back(ch.data());
  return out;
}

// The layout a render of the main mix is in, which decides a WAV file's channel mask: the first output's
// when the mix has three channels or more and that layout is one of them.
ChannelFormat main_mix_format(const Session& session, std::size_t channels) {
  if (channels >= 3 && !session.outputs.empty()) {
    auto first = session.outputs.front().format;
    auto n = format_channels(first);
    if (n >= 2 && n <= 16) return first;
  }
  return ChannelFormat::Kind::Stereo;
}

// What a bounce measures of its mix and, for a WAV file, the file itself, made while the mix renders by
// two followers: one weighs each run of finished frames for loudness, a recursive filter that goes sample
// by sample, alone in an arena of one; the other has the run's true and sample peaks measured and the run
// quantised, into place or straight to the file being written, in pieces it takes itself while the render's
// free workers take some too. No worker waits in an arena of a follower's between runs while the render wants
// it. The meter sees the runs in order, the true peak of each piece reads the samples before it, and the
// quantiser draws each sample's dither from its place in the channel, so the figures and bytes are those of
// measuring and encoding the finished mix.
struct Following {
  explicit Following(dsp::meter::LoudnessMeter m) : meter(std::move(m)) {}

  dsp::meter::LoudnessMeter meter;
  std::optional<audio_io::WavRunWriter> wav;
  platform::Replacement* file = nullptr;
  float peak = 0.0f;
  float true_peak = 0.0f;

  void measure(std::span<const float* const> channels, std::size_t n) {
    measuring_.execute([&] { meter.process_loudness(channels, n); });
  }

  void make(std::span<const float* const> channels, std::size_t from, std::size_t n) {
    // A quantised piece is every channel of its frames, stored in place and, with a file, written to the
    // file at their place; the peak pieces go a channel at a time.
    const std::size_t quantised = wav ? (n + kPiece - 1) / kPiece : 0;
    const std::size_t peaked = (n + kPeakPiece - 1) / kPeakPiece;
    peaks_.assign(channels.size() * peaked, 0.0f);
    sample_peaks_.assign(peaks_.size(), 0.0f);
    spread(quantised + channels.size() * peaked, [&](std::size_t task) {
      if (task < quantised) {
        const std::size_t at = task * kPiece;
        const std::size_t len = std::min(kPiece, n - at);
        if (!file) {
          for (std::size_t c = 0; c < channels.size(); ++c) wav->write(c, from + at, len, channels[c] + at);
          return;
        }
        // Into this worker's memory, then to the file: the file's bytes are not held twice.
        static auto& per_worker = *new platform::PerThread<std::vector<std::uint8_t>>();
        auto& bytes = per_worker.local();
        bytes.resize(len * wav->frame_bytes());
        for (std::size_t c = 0; c < channels.size(); ++c)
          wav->write_into(c, from + at, len, channels[c] + at, bytes.data(), from + at);
        file->write_at(wav->bytes_through(from + at), as_chars(bytes));
        return;
      }
      const std::size_t c = (task - quantised) / peaked;
      const std::size_t piece = (task - quantised) % peaked;
      const std::size_t at = piece * kPeakPiece;
      const float* start = channels[c] - from;  // the mix's first frame
      std::array<float, kBefore> before{};
      for (std::size_t m = 0; m < kBefore; ++m)
        if (from + at + m >= kBefore) before[m] = start[from + at + m - kBefore];
      const std::size_t at_piece = c * peaked + piece;
      peaks_[at_piece] = meter.stretch_peak(before, channels[c] + at, std::min(kPeakPiece, n - at),
                                            &sample_peaks_[at_piece]);
    });
    for (float p : peaks_)
      if (p > true_peak) true_peak = p;
    for (float p : sample_peaks_) peak = std::max(peak, p);
  }

 private:
  // Pieces long enough to pay for a task, short enough to share a run among the cores.
  static constexpr std::size_t kPiece = std::size_t{1} << 14;
  static constexpr std::size_t kPeakPiece = std::size_t{1} << 15;
  static constexpr std::size_t kBefore = dsp::meter::LoudnessMeter::HISTORY - 1;

  // The tasks of one call of `spread`, shared with the workers offered a part of them: one that comes after
  // the last was taken finds nothing to do here, and touches nothing else.
  struct Claims {
    explicit Claims(std::size_t n) : tasks(n) {}
    const std::size_t tasks;
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> done{0};
    std::mutex failure_lock;
    std::exception_ptr failure;  // the first task's that threw: the caller's, never a worker's to end with
  };

  // Runs `one` for every task and returns when all have run: this thread takes them one after another,
  // and the render's workers, offered a share, take some of them when they are free. The follower so
  // keeps pace with the render on its own, and the workers shorten its runs where they can.
  template <class One>
  void spread(std::size_t tasks, const One& one) {
    using tbb::global_control;
    const auto claims = std::make_shared<Claims>(tasks);
    auto take = [](Claims& c, const One& work) noexcept {
      for (std::size_t task; (task = c.next.fetch_add(1, std::memory_order_relaxed)) < c.tasks;) {
        try {
          work(task);
        } catch (...) {
          const std::lock_guard hold(c.failure_lock);
          if (!c.failure) c.failure = std::current_exception();
        }
        if (c.done.fetch_add(1, std::memory_order_acq_rel) + 1 == c.tasks) c.done.notify_one();
      }
    };
    const auto workers = std::max<std::size_t>(
        std::min<std::size_t>(static_cast<std::size_t>(render_.max_concurrency()),
                              global_control::active_value(global_control::max_allowed_parallelism)),
        1);
    try {
      for (std::size_t k = 1; k < std::min(tasks, workers); ++k)
        render_.enqueue([claims, &one, take] { take(*claims, one); });
    } catch (...) {  // fewer helpers: this thread takes what nobody else does
    }
    take(*claims, one);
    for (std::size_t done = claims->done.load(std::memory_order_acquire); done != tasks;
         done = claims->done.load(std::memory_order_acquire))
      claims->done.wait(done, std::memory_order_acquire);
    if (claims->failure) std::rethrow_exception(claims->failure);
  }

  std::vector<float> peaks_;         // true peaks of the run's pieces
  std::vector<float> sample_peaks_;  // and the largest of their samples
  tbb::task_arena measuring_{1};
  tbb::task_arena render_{tbb::task_arena::attach()};
};

std::expected<std::vector<std::uint8_t>, EngineError> encode_buffer(const audio_io::AudioBuffer& buffer,
                                                                    ChannelFormat format,
                                                                    const audio_io::EncodeOptions& options) {
  auto bytes = audio_io::encode_with_channel_mask(buffer, options, format.channel_mask());
  if (!bytes) return std::unexpected(EngineError::io(bytes.error().message()));
  return std::move(*bytes);
}

std::expected<std::vector<std::uint8_t>, EngineError> encode(RenderedMix rendered, std::uint32_t rate,
                                                             const audio_io::EncodeOptions& options) {
  const audio_io::AudioBuffer buffer{std::move(rendered.channels), rate};
  return encode_buffer(buffer, rendered.format, options);
}

bool gets_stem(const model::track::Track& t) {
  bool kind = t.kind == TrackKind::Audio || t.kind == TrackKind::Midi || t.kind == TrackKind::Instrument;
  return kind && !t.inactive && !t.mixer.mute;
}

// The main mix a bounce of a bus renders where the bus is one in disguise: it is then measured and written
// as it renders, as a bounce of the main mix is.
std::optional<Session> bus_as_main(const Session& session, std::optional<model::BusId> bus) {
  if (!bus) return std::nullopt;
  return mix::bus_as_main_mix(session, *bus);
}

std::string_view extension_for(audio_io::FileFormat format) {
  switch (format) {
    case audio_io::FileFormat::Flac:
      return "flac";
    case audio_io::FileFormat::Aiff:
      return "aif";
    default:
      return "wav";
  }
}

}  // namespace

std::int64_t render_frame_limit(std::size_t channels) {
  return static_cast<std::int64_t>(mix::kMaxResultSamples / std::max<std::size_t>(channels, 1));
}

std::optional<std::string> render_overflow(std::string_view what, std::int64_t frames, std::size_t channels) {
  const auto limit = render_frame_limit(channels);
  if (frames <= limit) return std::nullopt;
  return fmt::format("{} of {} frames x {} {} exceeds the renderer's limit of {} frames", what, frames,
                     channels, channels == 1 ? "channel" : "channels", limit);
}

std::size_t bounce_channels(const Session& session, std::optional<model::BusId> bus) {
  if (!bus) return std::clamp<std::size_t>(session.main_format().channels(), 2, mix::kMaxChannels);
  const auto* b = session.bus(*bus);
  return b ? b->format.channels() : 0;
}

std::expected<RenderedMix, EngineError> render_bounce(const Session& session, std::int64_t start,
                                                      std::int64_t end, bool fold_down,
                                                      std::optional<model::BusId> bus,
                                                      std::span<const mix::FollowFrames> follow) {
  const model::source::ReadWatch reads(session.pool);
  RenderedMix out;
  if (bus) {
    if (const auto* b = session.bus(*bus)) out.format = b->format;
    out.channels = mix::render_bus(session, *bus, start, end, kBlock);
  } else {
    out.channels = mix::render_range(session, start, end, kBlock, follow);
    out.format = main_mix_format(session, out.channels.size());
  }
  if (fold_down && out.channels.size() >= 3) {
    out.channels = mix::fold_down_stereo(out.format, out.channels);
    out.format = ChannelFormat::Kind::Stereo;
  }
  // A source file that shrank or failed while it was read: no file of partly silent audio.
  if (auto failure = reads.failure()) return std::unexpected(EngineError::io(std::move(*failure)));
  return out;
}

std::optional<EngineError> bounce_refusal(const Session& session, std::int64_t start, std::int64_t end,
                                          std::optional<model::BusId> bus) {
  const auto limit = base::f64_to_i64(static_cast<double>(session.sample_rate) * 14400.0);
  if (base::sat_sub(end, start) > limit)
    return EngineError::bad_params("file.bounce_mix", "bounces are limited to 4 hours");
  if (auto why = render_overflow("bounce", base::sat_sub(end, start), bounce_channels(session, bus)))
    return EngineError::bad_params("file.bounce_mix", std::move(*why));
  return std::nullopt;
}

std::expected<BounceResult, EngineError> bounce_source(const Engine& engine, std::int64_t start,
                                                       std::int64_t end,
                                                       const audio_io::EncodeOptions& options, bool normalize,
                                                       bool fold_down, std::optional<model::BusId> bus,
                                                       platform::Replacement* file) {
  // Hold the snapshot: the render and the encode must see one session.
  const SessionPtr snapshot = engine.snapshot();
  const std::optional<Session> as_main = bus_as_main(*snapshot, bus);
  const Session& session = as_main ? *as_main : *snapshot;
  if (as_main) bus.reset();
  if (auto refused = bounce_refusal(session, start, end, bus)) return std::unexpected(std::move(*refused));

  // Without normalising or folding down, the render's frames are the file's: they are measured and, for a
  // plain WAV file, quantised while the render goes on.
  const std::size_t channels = bounce_channels(session, bus);
  const auto frames = static_cast<std::size_t>(std::max<std::int64_t>(base::sat_sub(end, start), 0));
  std::optional<Following> following;
  if (!bus && !normalize && !(fold_down && channels >= 3)) {
    following.emplace(dsp::meter::LoudnessMeter(static_cast<float>(session.sample_rate), channels));
    if (options.format == audio_io::FileFormat::Wav && !options.bwf) {
      auto wav = audio_io::WavRunWriter::create(
          channels, session.sample_rate, frames, options.bit_depth, options.dither,
          main_mix_format(session, channels).channel_mask(), file == nullptr);
      if (!wav) return std::unexpected(EngineError::io(wav.error().message()));
      following->wav.emplace(std::move(*wav));
      following->file = file;
    }
  }
  std::vector<mix::FollowFrames> follow;
  if (following) {
    follow.emplace_back([&](auto ch, std::size_t, std::size_t n) { following->measure(ch, n); });
    follow.emplace_back([&](auto ch, std::size_t from, std::size_t n) { following->make(ch, from, n); });
  }

  BounceResult result;
  // The figures the followers made of a render of `length` frames.
  auto followed = [&](std::size_t length) -> std::optional<EngineError> {
    // The render gives every frame of the range, and the follower has seen each: a mix of another length
    // would leave a file that does not match it.
    if (length != frames) return EngineError::io("bounce: the mix rendered a different length");
    result.peak_db = level_db(following->peak);
    result.lufs = following->meter.integrated_lufs();
    result.true_peak_db = true_peak_level_db(following->true_peak);
    return std::nullopt;
  };
  if (following && following->wav) {
    // The WAV file is made as the mix renders, and nothing else reads the mix: it is not kept.
    const model::source::ReadWatch reads(session.pool);
    const std::size_t length = mix::render_range_followed(session, start, end, kBlock, follow);
    // A source file that shrank or failed while it was read: no file of partly silent audio.
    if (auto failure = reads.failure()) return std::unexpected(EngineError::io(std::move(*failure)));
    if (auto wrong = followed(length)) return std::unexpected(std::move(*wrong));
    // The header (all the writer holds) and the padding after the last frame, which no run wrote.
    if (auto* out = following->file) {
      const auto& wav = *following->wav;
      const auto header = wav.bytes();
      out->write_at(0, as_chars(header));
      if (const std::size_t data_end = header.size() + frames * wav.frame_bytes(); data_end < wav.size())
        out->write_at(data_end, std::string_view("\0", 1));
      result.in_file = true;
    }
    result.file = std::move(*following->wav);
    return result;
  }

  auto bounced = render_bounce(session, start, end, fold_down, bus, follow);
  if (!bounced) return std::unexpected(bounced.error());
  auto& rendered = *bounced;
  if (normalize) dsp::offline::normalize(rendered.channels, -0.1f, false);

  const audio_io::AudioBuffer buffer{std::move(rendered.channels), session.sample_rate};
  const std::size_t length = buffer.channels.empty() ? 0 : buffer.channels.front().size();
  if (following) {
    if (auto wrong = followed(length)) return std::unexpected(std::move(*wrong));
    auto bytes = encode_buffer(buffer, rendered.format, options);
    if (!bytes) return std::unexpected(bytes.error());
    result.file = std::move(*bytes);
    return result;
  }
  // The measurements and the encoder only read the rendered samples: they run side by side.
  const auto data = pointers(buffer.channels);
  std::expected<std::vector<std::uint8_t>, EngineError> bytes;
  tbb::parallel_invoke([&] { result.peak_db = data.empty() ? -144.0f : level_db(sample_peak(data, length)); },
                       [&] {
                         dsp::meter::LoudnessMeter meter(static_cast<float>(session.sample_rate),
                                                         data.size());
                         meter.process(data, length);
                         result.lufs = meter.integrated_lufs();
                         result.true_peak_db = true_peak_level_db(meter.true_peak);
                       },
                       [&] { bytes = encode_buffer(buffer, rendered.format, options); });
  if (!bytes) return std::unexpected(bytes.error());
  result.file = std::move(*bytes);
  return result;
}

std::expected<std::vector<std::string>, EngineError> bounce_stems_with(const Engine& engine,
                                                                       const std::string& folder,
                                                                       std::int64_t start, std::int64_t end,
                                                                       const audio_io::EncodeOptions& options,
                                                                       bool fold_down) {
  const SessionPtr snapshot = engine.snapshot();
  const Session& session = *snapshot;
  // Soloing never changes the main output, so one check covers every stem.
  if (auto why =
          render_overflow("stem bounce", base::sat_sub(end, start), bounce_channels(session, std::nullopt)))
    return std::unexpected(EngineError::bad_params("file.bounce_stems", std::move(*why)));
  // Each stem reads the media again: a changed one is refused before the first stem is written, not after.
  if (auto changed = changed_media(session)) return std::unexpected(std::move(*changed));
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(EngineError::io(fmt::format("{}: {}", folder, ec.message())));

  const auto ext = extension_for(options.format);
  const auto session_name = sanitize_name(session.name);
  std::vector<std::string> written;
  // Every stem waits under its temporary name until all are made: a stem that fails (a plug-in that
  // crashed in its helper, a full disk) leaves the folder's files as they were.
  std::vector<std::pair<std::filesystem::path, platform::Replacement>> made;
  for (const auto& stem : session.tracks) {
    if (!gets_stem(*stem)) continue;
    auto rendered = render_bounce(mix::stem_session(session, stem->id), start, end, fold_down, std::nullopt);
    if (!rendered) return std::unexpected(rendered.error());
    auto bytes = encode(std::move(*rendered), session.sample_rate, options);
    if (!bytes) return std::unexpected(bytes.error());
    auto path = std::filesystem::path(folder) /
                fmt::format("{} - {}.{}", session_name, sanitize_name(stem->name), ext);
    auto file = begin_chosen_file(engine, path);
    if (!file) return std::unexpected(file.error());
    file->append(as_chars(*bytes));
    made.emplace_back(path, std::move(*file));
  }
  for (auto& [path, file] : made) {
    if (auto done = finish_file(path, file); !done) return std::unexpected(done.error());
    written.push_back(base::utf8_lossy(path.native()));
  }
  return written;
}

std::int64_t track_end(const Session& session, model::TrackId track) {
  const auto* t = session.track(track);
  if (!t || t->active_playlist >= t->playlists.size()) return 0;
  return t->playlists[t->active_playlist].end();
}

std::pair<std::int64_t, std::int64_t> bounded_to_track(const Session& session, model::TrackId track,
                                                       std::int64_t start, std::int64_t end) {
  if (!session.track(track)) return {start, start};
  const auto limit = base::sat_add(track_end(session, track), static_cast<std::int64_t>(session.sample_rate));
  const auto lo = std::min(std::max<std::int64_t>(start, 0), limit);
  const auto hi = std::max(std::min(end, limit), lo);
  return {lo, hi};
}

}  // namespace halvorin::engine::io
