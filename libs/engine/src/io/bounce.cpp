// Bounce of the mix, of one bus and of stems. Everything renders offline from a snapshot; the only lasting
// effects are the bytes handed back and the stem files written.

#include <halvorin/engine/io/bounce.hpp>
#include <halvorin/engine/io/session_files.hpp>

#include "io/media_data.hpp"
#include "io/scratch_media.hpp"

#include <halvorin/audio_io/audio_file.hpp>
#include <halvorin/audio_io/file_writer.hpp>
#include <halvorin/base/numbers.hpp>
#include <halvorin/base/text.hpp>
#include <halvorin/dsp/meter.hpp>
#include <halvorin/dsp/offline.hpp>
#include <halvorin/mix/reach.hpp>
#include <halvorin/mix/render.hpp>
#include <halvorin/platform/per_thread.hpp>

#include <fmt/format.h>
#include <tbb/global_control.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <exception>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>

namespace halvorin::engine::io {

namespace {

using model::mixer::ChannelFormat;
using model::track::TrackKind;

constexpr std::size_t kBlock = 1024;
// Where a normalised bounce's peak lands.
constexpr float kNormalizeDb = -0.1f;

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

// Where a bounce's bytes go: the caller's file, at their places or one part after another, or memory.
class Output {
 public:
  explicit Output(platform::Replacement* file) : file_(file) {}
  bool in_file() const noexcept { return file_ != nullptr; }
  // Room for a file of `size` bytes in memory, for parts written at their places.
  void hold(std::uint64_t size) {
    if (!file_) memory_.resize(size);
  }
  // From any thread, for parts apart from each other, once held.
  void write_at(std::uint64_t offset, audio_io::Bytes part) {
    if (file_) return file_->write_at(offset, as_chars(part));
    std::copy(part.begin(), part.end(), memory_.begin() + static_cast<std::ptrdiff_t>(offset));
  }
  void append(audio_io::Bytes part) {
    appended_ += part.size();
    if (file_) return file_->append(as_chars(part));
    memory_.insert(memory_.end(), part.begin(), part.end());
  }
  std::uint64_t appended() const noexcept { return appended_; }
  std::vector<std::uint8_t> take() && { return std::move(memory_); }

 private:
  platform::Replacement* file_;
  std::vector<std::uint8_t> memory_;
  std::uint64_t appended_ = 0;
};

// What a bounce measures of its mix, and the file made of it, both made as the mix's frames come by
// followers: one weighs each run of finished frames for loudness, a recursive filter that goes sample by
// sample, alone in an arena of one; another has the run's true and sample peaks measured and, for a WAV or
// AIFF file, the run quantised into this worker's memory and written at its place in the file, in pieces it
// takes itself while the render's free workers take some too; a FLAC file is coded in order by a third. No
// worker waits in an arena of a follower's between runs while the render wants it. The meter sees the runs
// in order, the true peak of each piece reads the samples before it, and the quantiser draws each sample's
// dither from its place in the channel, so the figures and bytes are those of measuring and encoding the
// finished mix. Stems are written without being measured.
struct Following {
  Following(std::optional<dsp::meter::LoudnessMeter> m, audio_io::FileWriter w, Output& o)
      : meter(std::move(m)), writer(std::move(w)), out(&o) {}

  std::optional<dsp::meter::LoudnessMeter> meter;
  audio_io::FileWriter writer;
  Output* out;
  float peak = 0.0f;
  float true_peak = 0.0f;
  std::optional<std::string> failure;  // the FLAC coder's, which refuses only frames it was not begun for

  // The followers, to be handed every frame in order.
  std::vector<mix::FollowFrames> followers() {
    std::vector<mix::FollowFrames> list;
    if (meter) list.emplace_back([this](auto ch, std::size_t, std::size_t n) { measure(ch, n); });
    if (meter || writer.placed())
      list.emplace_back([this](auto ch, std::size_t from, std::size_t n) { make(ch, from, n); });
    if (!writer.placed()) list.emplace_back([this](auto ch, std::size_t, std::size_t n) { code(ch, n); });
    return list;
  }

  // The file's bytes besides its frames, once every frame is written.
  std::optional<EngineError> finish() {
    if (failure) return EngineError::io(*failure);
    if (writer.placed()) {
      out->write_at(0, writer.head());
      if (const auto tail = writer.tail(); !tail.empty()) out->write_at(writer.size() - tail.size(), tail);
      return std::nullopt;
    }
    if (auto st = writer.finish([&](audio_io::Bytes part) { out->append(part); }); !st)
      return EngineError::io(st.error().message());
    return std::nullopt;
  }
  void measure(std::span<const float* const> channels, std::size_t n) {
    measuring_.execute([&] { meter->process_loudness(channels, n); });
  }

  void code(std::span<const float* const> channels, std::size_t n) {
    if (failure) return;
    if (auto st = writer.write(channels, n, [&](audio_io::Bytes part) { out->append(part); }); !st)
      failure = st.error().message();
  }

  void make(std::span<const float* const> channels, std::size_t from, std::size_t n) {
    // A quantised piece is every channel of its frames, written to the file at their place; the peak
    // pieces go a channel at a time.
    const std::size_t quantised = writer.placed() ? (n + kPiece - 1) / kPiece : 0;
    const std::size_t peaked = meter ? (n + kPeakPiece - 1) / kPeakPiece : 0;
    peaks_.assign(channels.size() * peaked, 0.0f);
    sample_peaks_.assign(peaks_.size(), 0.0f);
    spread(quantised + channels.size() * peaked, [&](std::size_t task) {
      if (task < quantised) {
        const std::size_t at = task * kPiece;
        const std::size_t len = std::min(kPiece, n - at);
        // Into this worker's memory, then to the file: the file's bytes are not held twice.
        static auto& per_worker = *new platform::PerThread<std::vector<std::uint8_t>>();
        auto& bytes = per_worker.local();
        bytes.resize(len * writer.frame_bytes());
        std::vector<const float*> piece(channels.begin(), channels.end());
        for (auto& p : piece) p += at;
        writer.store(piece, from + at, len, bytes.data());
        out->write_at(writer.place(from + at), bytes);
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
      peaks_[at_piece] = meter->stretch_peak(before, channels[c] + at, std::min(kPeakPiece, n - at),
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

// A follower that hands `inner` each run folded down to stereo, behind it the folded frames before it that a
// follower may read. Each sample of the fold is made alone, so folding a run gives the samples of folding
// the whole mix.
mix::FollowFrames folded(ChannelFormat format, mix::FollowFrames inner) {
  static constexpr std::size_t kBefore = 64;
  return [format, inner = std::move(inner), run = mix::Channels()](std::span<const float* const> channels,
                                                                   std::size_t from, std::size_t n) mutable {
    const std::size_t back = std::min(from, kBefore);
    run.resize(channels.size());
    for (std::size_t c = 0; c < channels.size(); ++c) run[c].assign(channels[c] - back, channels[c] + n);
    const mix::Channels two = mix::fold_down_stereo(format, run);
    const std::array<const float*, 2> at{two[0].data() + back, two[1].data() + back};
    inner(at, from, n);
  };
}

// Fills frames [from, from + n) of every channel, channel c into to[c]; a failure ends the feed.
using GetFrames =
    std::function<std::optional<EngineError>(std::size_t from, std::size_t n, float* const* to)>;

// Hands frames [0, frames) to the followers in order as a render hands them on, a stretch at a time with
// the 64 frames before it behind it, every follower on the stretch at once.
std::optional<EngineError> feed(std::size_t channels, std::size_t frames,
                                std::span<const mix::FollowFrames> follow, const GetFrames& get) {
  constexpr std::size_t kStretch = std::size_t{1} << 16;
  constexpr std::size_t kBefore = 64;
  std::vector<std::vector<float>> memory(channels, std::vector<float>(kBefore + std::min(frames, kStretch)));
  std::vector<float*> to(channels);
  std::vector<const float*> at(channels);
  for (std::size_t c = 0; c < channels; ++c) to[c] = memory[c].data() + kBefore;
  for (std::size_t from = 0; from < frames; from += kStretch) {
    const std::size_t n = std::min(kStretch, frames - from);
    if (from > 0)
      for (auto& ch : memory) std::copy_n(ch.end() - kBefore, kBefore, ch.begin());
    if (auto failed = get(from, n, to.data())) return failed;
    std::copy(to.begin(), to.end(), at.begin());
    tbb::task_group group;
    for (const auto& f : follow) group.run([&] { f(at, from, n); });
    group.wait();
  }
  return std::nullopt;
}

// The bounce of `session` over [start, end) (of the main mix or one bus, folded down on request), written
// into `out` as it is made and measured when asked. Nothing of it is held whole but a bus's render: the
// main mix is followed as it renders, and a normalised bounce is kept in a float file of the session's
// keeping, its peak taken as it is written, then read back, scaled and written as the rest are, so that
// the samples scaled are the samples measured.
std::expected<BounceResult, EngineError> bounce_into(const Session& session, std::int64_t start,
                                                     std::int64_t end, const audio_io::EncodeOptions& options,
                                                     bool normalize, bool fold_down,
                                                     std::optional<model::BusId> bus, Output& out,
                                                     bool measured) {
  const std::size_t rendered = bounce_channels(session, bus);
  ChannelFormat format = main_mix_format(session, rendered);
  if (bus)
    if (const auto* b = session.bus(*bus)) format = b->format;
  const ChannelFormat rendered_format = format;
  const bool fold = fold_down && rendered >= 3;
  if (fold) format = ChannelFormat::Kind::Stereo;
  const std::size_t channels = fold ? 2 : rendered;
  const auto frames = static_cast<std::size_t>(std::max<std::int64_t>(base::sat_sub(end, start), 0));

  auto writer =
      audio_io::FileWriter::create(channels, session.sample_rate, frames, options, format.channel_mask());
  if (!writer) return std::unexpected(EngineError::io(writer.error().message()));
  if (writer->placed()) out.hold(writer->size());
  std::optional<dsp::meter::LoudnessMeter> meter;
  if (measured) meter.emplace(static_cast<float>(session.sample_rate), channels);
  Following following(std::move(meter), std::move(*writer), out);

  // Renders the range, its frames (folded when asked) handed to `follow` as they come.
  auto render = [&](std::span<const mix::FollowFrames> follow) -> std::optional<EngineError> {
    std::vector<mix::FollowFrames> wrapped(follow.begin(), follow.end());
    if (fold)
      for (auto& f : wrapped) f = folded(rendered_format, std::move(f));
    const model::source::ReadWatch reads(session.pool);
    std::size_t length = 0;
    if (bus && rendered <= mix::kMaxChannels) {
      length = mix::render_bus_followed(session, *bus, start, end, kBlock, wrapped);
    } else if (bus) {
      // Wider than a followed render hands on: rendered whole, then handed on a stretch at a time.
      const mix::Channels whole = mix::render_bus(session, *bus, start, end, kBlock);
      length = whole.empty() ? 0 : whole.front().size();
      if (auto failed =
              feed(whole.size(), length, wrapped, [&](std::size_t from, std::size_t n, float* const* to) {
                for (std::size_t c = 0; c < whole.size(); ++c) std::copy_n(whole[c].data() + from, n, to[c]);
                return std::optional<EngineError>();
              }))
        return failed;
    } else {
      length = mix::render_range_followed(session, start, end, kBlock, wrapped);
    }
    // A source file that shrank or failed while it was read: no file of partly silent audio.
    if (auto failure = reads.failure()) return EngineError::io(std::move(*failure));
    // The render gives every frame of the range, and the followers have seen each: a mix of another
    // length would leave a file that does not match it.
    if (length != frames) return EngineError::io("bounce: the mix rendered a different length");
    return std::nullopt;
  };

  const auto followers = following.followers();
  if (!normalize) {
    if (auto failed = render(followers)) return std::unexpected(std::move(*failed));
  } else {
    auto kept = ScratchWav::create(channels, session.sample_rate);
    if (!kept) return std::unexpected(kept.error());
    float top = 0.0f;
    std::optional<EngineError> unkept;
    const mix::FollowFrames keep = [&](std::span<const float* const> run, std::size_t, std::size_t n) {
      if (unkept) return;
      for (const float* ch : run) top = std::max(top, dsp::offline::peak({ch, n}));
      if (auto written = kept->append_planar(run, n); !written) unkept = written.error();
    };
    if (auto failed = render(std::span(&keep, 1))) return std::unexpected(std::move(*failed));
    if (unkept) return std::unexpected(std::move(*unkept));
    // The gain normalising the whole mix scales by: none for a silent one.
    std::optional<float> gain;
    if (top > 0.0f) {
      dsp::offline::Channels one{{top}};
      gain = dsp::offline::normalize(one, kNormalizeDb, false);
    }
    std::vector<float> interleaved;
    if (auto failed =
            feed(channels, frames, followers, [&](std::size_t from, std::size_t n, float* const* to) {
              if (auto read = kept->read(from, n, to, interleaved); !read) return std::optional(read.error());
              if (gain)
                for (std::size_t c = 0; c < channels; ++c)
                  for (std::size_t f = 0; f < n; ++f) to[c][f] *= *gain;
              return std::optional<EngineError>();
            }))
      return std::unexpected(std::move(*failed));
  }
  if (auto failed = following.finish()) return std::unexpected(std::move(*failed));

  BounceResult result;
  if (measured) {
    result.peak_db = level_db(following.peak);
    result.lufs = following.meter->integrated_lufs();
    result.true_peak_db = true_peak_level_db(following.true_peak);
  }
  result.in_file = out.in_file();
  result.in_file_size = following.writer.placed() ? following.writer.size() : out.appended();
  result.file = std::move(out).take();
  return result;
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

  Output out(file);
  return bounce_into(session, start, end, options, normalize, fold_down, bus, out, true);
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
    const Session copy = mix::stem_session(session, stem->id);
    auto path = std::filesystem::path(folder) /
                fmt::format("{} - {}.{}", session_name, sanitize_name(stem->name), ext);
    auto file = begin_chosen_file(engine, path);
    if (!file) return std::unexpected(file.error());
    // Written as it renders, under the temporary name.
    Output out(&*file);
    if (auto bounced = bounce_into(copy, start, end, options, false, fold_down, std::nullopt, out, false);
        !bounced)
      return std::unexpected(bounced.error());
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
