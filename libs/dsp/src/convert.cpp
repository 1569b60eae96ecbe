#include <halvorin/dsp/convert.hpp>

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <halvorin/audio_io/audio_file.hpp>
#include <halvorin/audio_io/detect.hpp>
#include <halvorin/audio_io/file_writer.hpp>
#include <halvorin/audio_io/float_wav_file.hpp>
#include <halvorin/audio_io/pcm.hpp>
#include <halvorin/audio_io/pcm_file.hpp>
#include <halvorin/base/numbers.hpp>
#include <halvorin/base/text.hpp>
#include <halvorin/dsp/offline.hpp>
#include <halvorin/dsp/registry.hpp>
#include <halvorin/platform/descriptors.hpp>
#include <halvorin/platform/files.hpp>
#include <halvorin/platform/huge_pages.hpp>
#include <halvorin/platform/per_thread.hpp>
#include <halvorin/platform/reading.hpp>

namespace halvorin::dsp {

namespace {

constexpr float NORMALIZE_DB = -0.1f;

std::optional<std::string_view> option_value(std::span<const std::string> args, std::string_view option) {
  for (std::size_t i = 0; i < args.size(); ++i)
    if (args[i] == option)
      return i + 1 < args.size() ? std::optional<std::string_view>(args[i + 1]) : std::nullopt;
  return std::nullopt;
}

bool has(std::span<const std::string> args, std::string_view flag) {
  for (const auto& a : args)
    if (a == flag) return true;
  return false;
}

// The input's bytes, read whole: never mapped, so a file that shrinks meanwhile is not a signal.
struct InputBytes {
  platform::Bytes copy;
  audio_io::Bytes bytes;
};

std::expected<void, DspError> read_input(const std::string& in, InputBytes& input) {
  auto read = platform::read_file(in);
  if (!read) return std::unexpected(DspError{fmt::format("{}: {}", in, read.error().message)});
  input.copy = std::move(*read);
  input.bytes = input.copy;
  return {};
}

// True when stored samples of `coding` land on the integer grid of `depth` as floats, so `encode` would
// write them without dither whatever their values.
bool always_on_grid(const audio_io::PcmCoding& coding, audio_io::BitDepth depth) {
  if (depth == audio_io::BitDepth::Int32 || depth == audio_io::BitDepth::Float32) return true;
  return !coding.is_float && coding.bytes_per_sample * 8 <= audio_io::bits_of(depth);
}

// True when every sample is a whole step of a `depth` integer word and inside its range, so writing it at
// that depth loses nothing. Float targets keep every sample anyway.
// 2^(bits - 1) of an integer depth whose grid decides the dither, none for depths that never dither.
std::optional<double> grid_scale(audio_io::BitDepth depth) {
  if (depth == audio_io::BitDepth::Int16) return 0x1p15;
  if (depth == audio_io::BitDepth::Int24) return 0x1p23;
  return std::nullopt;
}

bool run_on_grid(std::span<const float> run, double scale) {
  // Four samples at a time: scaling by a power of two is exact in float, and a sample held inside the
  // range is an integer when it survives the round trip through int32. Out of range, infinite or NaN, the
  // held value differs from the sample.
  using F4 = float __attribute__((vector_size(16)));
  using I4 = std::int32_t __attribute__((vector_size(16)));
  const float s = static_cast<float>(scale);
  const F4 lo{-s, -s, -s, -s};
  const F4 hi{s - 1.0f, s - 1.0f, s - 1.0f, s - 1.0f};
  const F4 by{s, s, s, s};
  I4 off{0, 0, 0, 0};
  const float* x = run.data();
  std::size_t i = 0;
  for (; i + 4 <= run.size(); i += 4) {
    F4 v;
    std::memcpy(&v, x + i, sizeof v);
    v *= by;
    const F4 held = v >= lo ? (v <= hi ? v : hi) : lo;
    off |= (held != v) | (__builtin_convertvector(__builtin_convertvector(held, I4), F4) != held);
  }
  bool ok = (off[0] | off[1] | off[2] | off[3]) == 0;
  for (; i < run.size(); ++i) {
    const double v = static_cast<double>(x[i]) * scale;
    // NaN fails every comparison and so counts as off the grid.
    ok &= v >= -scale && v <= scale - 1.0 && v == static_cast<double>(static_cast<std::int32_t>(v));
  }
  return ok;
}

bool on_integer_grid(const audio_io::AudioBuffer& buffer, audio_io::BitDepth depth) {
  const auto scale = grid_scale(depth);
  if (!scale) return true;
  for (const auto& ch : buffer.channels)
    if (!run_on_grid(ch, *scale)) return false;
  return true;
}

// Writes OUT through a temporary file and a rename: a failed write, or OUT naming IN, never loses the
// original; a link keeps pointing where it did, and a device or FIFO is refused rather than replaced.
std::expected<void, DspError> write_output(const std::string& out, audio_io::Bytes bytes) {
  const std::string_view data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (auto st = platform::replace_file(out, data); !st) {
    // The system's text alone, as for any write failure; a refusal of our own names the file it refuses.
    if (st.error().message == platform::not_regular_error().message)
      return std::unexpected(DspError{fmt::format("{}: {}", out, st.error().message)});
    return std::unexpected(DspError{st.error().message});
  }
  return {};
}

std::string wrote(const std::string& out, std::size_t channels, std::uint32_t rate, double seconds) {
  return fmt::format("wrote {} ({} ch, {} Hz, {:.2f} s)", out, channels, rate, seconds);
}

// ---- streaming a WAV or AIFF file into a WAV, AIFF or FLAC file --------------------------------------
//
// The input is read by position and the output written as it is made, through the temporary file that
// becomes OUT: neither is ever held whole, so the memory stays the same at any length. The bytes are those
// of encoding the whole decoded (or resampled) buffer: the file writer quantises each stretch with the
// dither it would have drawn there.

// The target's failures as `write_output` reports them.
DspError output_error(const std::string& out, const platform::IoError& e) {
  if (e.message == platform::not_regular_error().message)
    return DspError{fmt::format("{}: {}", out, e.message)};
  return DspError{e.message};
}

constexpr std::uint64_t kStreamFrames = 65536;

audio_io::EncodeOptions encoding(audio_io::FileFormat format, audio_io::BitDepth depth, bool dither) {
  audio_io::EncodeOptions options;
  options.format = format;
  options.bit_depth = depth;
  options.dither = dither;
  return options;
}

// A file writer's bytes appended to `file`.
audio_io::FileWriter::Emit appending(platform::Replacement& file) {
  return [&file](audio_io::Bytes part) {
    file.append({reinterpret_cast<const char*>(part.data()), part.size()});
  };
}

// Scales `n` frames of every channel of `to` by `gain`, and tells whether they all lie on the grid of
// `scale` (when asked: `check`).
bool scaled_on_grid(float* const* to, std::uint64_t channels, std::uint64_t n, std::optional<float> gain,
                    bool check, std::optional<double> scale) {
  bool on_grid = true;
  for (std::uint64_t c = 0; c < channels; ++c) {
    if (gain)
      for (std::uint64_t f = 0; f < n; ++f) to[c][f] *= *gain;
    if (check && on_grid && scale && !run_on_grid({to[c], n}, *scale)) on_grid = false;
  }
  return on_grid;
}

// What the resampler reads of `pcm`, from any of its threads. A failed read gives silence from then on and
// keeps the first failure, naming `in`, in `failure` (under `mutex`); `failed` tells the other side at once.
offline::FrameReader reader_of(const audio_io::PcmFile& pcm, const std::string& in, std::mutex& mutex,
                               std::optional<DspError>& failure, std::atomic<bool>& failed) {
  return [&pcm, &in, &mutex, &failure, &failed](std::uint64_t start, std::uint64_t n, float* const* out) {
    static auto& per_thread_raw = *new platform::PerThread<std::vector<std::uint8_t>>();
    auto& raw = per_thread_raw.local();
    if (!failed.load(std::memory_order_relaxed)) {
      auto st = pcm.read(start, n, out, raw);
      if (st) return;
      std::lock_guard lock(mutex);
      if (!failure) failure = DspError{fmt::format("{}: {}", in, st.error().message())};
      failed = true;
    }
    for (std::uint64_t c = 0; c < pcm.channels(); ++c) std::fill(out[c], out[c] + n, 0.0f);
  };
}

// The largest finite magnitude of what `pcm` becomes at `to_rate` (its own rate when none): what
// normalising the whole result would scale by. A new rate is worked out for this alone, so that nothing
// has to be kept for the pass that writes.
std::expected<float, DspError> peak_of(const audio_io::PcmFile& pcm, std::optional<std::uint32_t> to_rate,
                                       const std::string& in) {
  const std::uint64_t channels = pcm.channels();
  const std::uint64_t frames = pcm.frames();
  float top = 0.0f;
  if (!to_rate) {
    std::vector<float> planar(channels * std::min(frames, kStreamFrames));
    std::vector<float*> to(channels);
    std::vector<std::uint8_t> raw;
    for (std::uint64_t first = 0; first < frames; first += kStreamFrames) {
      const std::uint64_t n = std::min(kStreamFrames, frames - first);
      for (std::uint64_t c = 0; c < channels; ++c) to[c] = planar.data() + c * n;
      if (auto st = pcm.read(first, n, to.data(), raw); !st)
        return std::unexpected(DspError{fmt::format("{}: {}", in, st.error().message())});
      for (std::uint64_t c = 0; c < channels; ++c) top = std::max(top, offline::peak({to[c], n}));
    }
    return top;
  }
  std::mutex mutex;
  std::optional<DspError> failure;
  std::atomic<bool> failed{false};
  const offline::FrameReader read = reader_of(pcm, in, mutex, failure, failed);
  const offline::FrameWriter write = [&](std::size_t, std::uint64_t, std::uint64_t n, const float* x) {
    const float p = offline::peak({x, n});
    std::lock_guard lock(mutex);
    top = std::max(top, p);
  };
  offline::resample(channels, frames, read, pcm.sample_rate(), *to_rate, write);
  if (failure) return std::unexpected(*failure);
  return top;
}

// The gain normalising scales every sample by for this peak; none when it leaves them as they are.
std::optional<float> normalize_gain(float peak) {
  if (!(peak > 0.0f)) return std::nullopt;
  offline::Channels one{{peak}};
  return offline::normalize(one, NORMALIZE_DB, false);
}

// True when the stored samples of `pcm` land on the grid of `depth` whatever their values, as their
// coding in the file's header says. When the header cannot be told again from its first bytes, false: the
// samples are then looked at, which gives the same file, only later.
bool stored_on_grid(const platform::ReadFile& file, const std::string& in, const audio_io::PcmFile& pcm,
                    audio_io::BitDepth depth) {
  constexpr std::uint64_t kHeadBytes = 1 << 20;
  std::vector<std::uint8_t> head(std::min<std::uint64_t>(file.size(), kHeadBytes));
  if (!file.read(0, head)) return false;
  const auto layout = audio_io::pcm_layout(head, extension_hint(in));
  if (!layout || layout->info.channels != pcm.channels() || layout->info.sample_rate != pcm.sample_rate())
    return false;
  return always_on_grid(layout->coding, depth);
}

// Runs `make(dither)`, which writes the file and gives false instead of finishing it when dither was on and
// every sample turned out to lie on the grid anyway; the file is then made again without dither.
template <class Make>
std::expected<void, DspError> make_dithered_or_plain(const Make& make, bool dither) {
  auto done = make(dither);
  if (done && !*done) done = make(false);
  if (!done) return std::unexpected(done.error());
  return {};
}

// A file writer and the temporary file that becomes OUT once the writer is done.
struct Writing {
  audio_io::FileWriter writer;
  platform::Replacement file;
};

std::expected<Writing, DspError> begin_writing(const std::string& out, std::uint64_t channels,
                                               std::uint32_t rate, std::uint64_t frames,
                                               const audio_io::EncodeOptions& options) {
  auto writer = audio_io::FileWriter::create(channels, rate, frames, options);
  if (!writer) return std::unexpected(DspError{writer.error().message()});
  auto file = platform::Replacement::begin(out);
  if (!file) return std::unexpected(output_error(out, file.error()));
  return Writing{std::move(*writer), std::move(*file)};
}

// Frames [start, start + n) of every channel into to[c].
using FillFrames =
    std::function<std::expected<void, DspError>(std::uint64_t start, std::uint64_t n, float* const* to)>;

// Writes `frames` frames of `channels` channels at `rate` from `read`, scaled by `gain`, into the file
// `out`: stretches of frames are asked for, quantised and appended in order. Dither goes on where the word
// length is cut (`may_dither`) unless every sample turns out to lie on the depth's grid, which is known
// only at the end: then the rare grid-aligned file is made again without it.
std::expected<void, DspError> write_in_order(std::uint64_t channels, std::uint32_t rate, std::uint64_t frames,
                                             const FillFrames& read, const std::string& out,
                                             audio_io::FileFormat format, audio_io::BitDepth depth,
                                             bool may_dither, std::optional<float> gain) {
  const auto scale = grid_scale(depth);
  auto make = [&](bool dither) -> std::expected<bool, DspError> {
    auto begun = begin_writing(out, channels, rate, frames, encoding(format, depth, dither));
    if (!begun) return std::unexpected(begun.error());
    audio_io::FileWriter& writer = begun->writer;
    platform::Replacement& file = begun->file;
    bool all_on_grid = true;
    std::optional<DspError> failure;
    const audio_io::FileWriter::Fill fill = [&](std::uint64_t start, std::uint64_t n,
                                                float* const* to) -> audio_io::Status {
      if (auto st = read(start, n, to); !st) {
        failure = st.error();
        return std::unexpected(audio_io::AudioError::read(st.error().message));
      }
      all_on_grid = scaled_on_grid(to, channels, n, gain, dither && all_on_grid, scale) && all_on_grid;
      return {};
    };
    const auto emit = appending(file);
    auto st = writer.write_all(fill, emit);
    if (failure) return std::unexpected(*failure);
    if (!st) return std::unexpected(DspError{st.error().message()});
    if (dither && all_on_grid) return false;
    if (auto done = writer.finish(emit); !done) return std::unexpected(DspError{done.error().message()});
    if (auto done = file.commit(); !done) return std::unexpected(output_error(out, done.error()));
    return true;
  };
  return make_dithered_or_plain(make, may_dither && scale.has_value());
}

// The decoded (or converted) buffer written into the file `out` as it is quantised, without its file's
// bytes held whole beside it.
std::expected<void, DspError> write_buffer(const audio_io::AudioBuffer& buffer, const std::string& out,
                                           const audio_io::EncodeOptions& options) {
  auto begun = begin_writing(out, buffer.channel_count(), buffer.sample_rate, buffer.frames(), options);
  if (!begun) return std::unexpected(begun.error());
  audio_io::FileWriter& writer = begun->writer;
  platform::Replacement& file = begun->file;
  std::vector<const float*> run;
  for (const auto& ch : buffer.channels) run.push_back(ch.data());
  const auto emit = appending(file);
  if (auto st = writer.write(run, buffer.frames(), emit); !st)
    return std::unexpected(DspError{st.error().message()});
  if (auto st = writer.finish(emit); !st) return std::unexpected(DspError{st.error().message()});
  if (auto st = file.commit(); !st) return std::unexpected(output_error(out, st.error()));
  return {};
}

// The resampled samples of `pcm` made into the WAV or AIFF file `out`, quantised as the resampler gives
// them out and written at their places. The resampler works on far-apart stretches at once, from several
// threads, a channel at a time: each stretch's frames are gathered until every channel has been given,
// then written. Dither is decided as for `write_in_order`.
std::expected<void, DspError> write_resampled(const audio_io::PcmFile& pcm, const std::string& in,
                                              const std::string& out, audio_io::FileFormat format,
                                              std::uint32_t to_rate, std::uint64_t frames,
                                              audio_io::BitDepth depth, bool may_dither,
                                              std::optional<float> gain) {
  const std::uint64_t channels = pcm.channels();
  const auto scale = grid_scale(depth);
  auto make = [&](bool dither) -> std::expected<bool, DspError> {
    auto begun = begin_writing(out, channels, to_rate, frames, encoding(format, depth, dither));
    if (!begun) return std::unexpected(begun.error());
    audio_io::FileWriter& writer = begun->writer;
    platform::Replacement& file = begun->file;
    const audio_io::Bytes head = writer.head();
    file.append({reinterpret_cast<const char*>(head.data()), head.size()});
    std::mutex mutex;
    std::atomic<bool> on_grid{true};
    std::atomic<bool> failed{false};
    std::optional<DspError> failure;
    const offline::FrameReader read = reader_of(pcm, in, mutex, failure, failed);
    struct Stretch {
      std::vector<std::uint8_t> bytes;
      std::uint64_t channels_left = 0;
    };
    std::map<std::uint64_t, Stretch> pending;  // by first frame
    const offline::FrameWriter write = [&](std::size_t c, std::uint64_t start, std::uint64_t n,
                                           const float* x) {
      static auto& per_thread_scaled = *new platform::PerThread<std::vector<float>>();
      auto& scaled = per_thread_scaled.local();
      if (gain) {
        scaled.resize(n);
        for (std::uint64_t f = 0; f < n; ++f) scaled[f] = x[f] * *gain;
        x = scaled.data();
      }
      if (dither && on_grid.load(std::memory_order_relaxed) && !run_on_grid({x, n}, *scale))
        on_grid.store(false, std::memory_order_relaxed);
      Stretch* stretch = nullptr;
      {
        std::lock_guard lock(mutex);
        auto [it, fresh] = pending.try_emplace(start);
        if (fresh) {
          it->second.bytes.resize(n * writer.frame_bytes());
          it->second.channels_left = channels;
        }
        stretch = &it->second;
      }
      writer.store_channel(c, x, start, n, stretch->bytes.data(), start);
      std::lock_guard lock(mutex);
      if (--stretch->channels_left > 0) return;
      file.write_at(writer.place(start),
                    {reinterpret_cast<const char*>(stretch->bytes.data()), stretch->bytes.size()});
      pending.erase(start);
    };
    offline::resample(channels, pcm.frames(), read, pcm.sample_rate(), to_rate, write);
    if (failure) return std::unexpected(*failure);
    if (dither && on_grid) return false;
    if (const audio_io::Bytes tail = writer.tail(); !tail.empty())
      file.write_at(writer.place(frames), {reinterpret_cast<const char*>(tail.data()), tail.size()});
    if (auto st = file.commit(); !st) return std::unexpected(output_error(out, st.error()));
    return true;
  };
  return make_dithered_or_plain(make, may_dither && scale.has_value());
}

namespace fs = std::filesystem;

bool pwrite_all(int fd, std::uint64_t offset, const void* data, std::size_t size) {
  return platform::write_all(fd, data, size, offset) == 0;
}

bool pread_all(int fd, std::uint64_t offset, void* data, std::size_t size) {
  return platform::read_exactly(fd, data, size, offset) == 0;
}

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// ---- a new rate made into a FLAC file ----------------------------------------------------------------
//
// The FLAC coder takes its frames in order; the resampler gives them out from far-apart stretches at once,
// on several threads. The resampled channels therefore go, as they come, to a file of raw floats in a
// folder of our own (each channel's frames in one piece, each run at its place), and the coder reads them
// back in order. The floats are kept bit for bit, so the file is the one coding the whole resampled buffer
// gives, and the peak for normalising is taken on the way.
std::expected<std::uint64_t, DspError> stream_resampled_flac(const audio_io::PcmFile& pcm,
                                                             const std::string& in, const std::string& out,
                                                             std::uint32_t to_rate, audio_io::BitDepth depth,
                                                             bool normalize, const fs::path& folder) {
  const std::uint64_t channels = pcm.channels();
  const std::uint64_t frames = offline::resampled_frames(pcm.frames(), pcm.sample_rate(), to_rate);
  const fs::path path = folder / "resampled.f32";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(DspError{fmt::format("{}: {}", path.string(), std::strerror(errno))});
  const FdCloser closer{fd};
  std::mutex mutex;
  std::optional<DspError> failure;
  std::atomic<bool> failed{false};
  float top = 0.0f;
  const offline::FrameReader read = reader_of(pcm, in, mutex, failure, failed);
  const offline::FrameWriter write = [&](std::size_t c, std::uint64_t start, std::uint64_t n,
                                         const float* x) {
    if (failed.load(std::memory_order_relaxed)) return;
    const float p = normalize ? offline::peak({x, n}) : 0.0f;
    const bool ok = pwrite_all(fd, (c * frames + start) * sizeof(float), x, n * sizeof(float));
    const int error = ok ? 0 : (errno ? errno : EIO);
    std::lock_guard lock(mutex);
    top = std::max(top, p);
    if (!ok && !failure) {
      failure = DspError{fmt::format("{}: {}", path.string(), std::strerror(error))};
      failed = true;
    }
  };
  offline::resample(channels, pcm.frames(), read, pcm.sample_rate(), to_rate, write);
  if (failure) return std::unexpected(*failure);
  const std::optional<float> gain = normalize ? normalize_gain(top) : std::nullopt;
  const FillFrames fill = [&](std::uint64_t start, std::uint64_t n,
                              float* const* to) -> std::expected<void, DspError> {
    for (std::uint64_t c = 0; c < channels; ++c)
      if (!pread_all(fd, (c * frames + start) * sizeof(float), to[c], n * sizeof(float)))
        return std::unexpected(
            DspError{fmt::format("{}: {}", path.string(), std::strerror(errno ? errno : EIO))});
    return {};
  };
  if (auto st =
          write_in_order(channels, to_rate, frames, fill, out, audio_io::FileFormat::Flac, depth, true, gain);
      !st)
    return std::unexpected(st.error());
  return frames;
}

// Whether `stream_file` makes this output: WAV, AIFF and FLAC files at any rate.
bool streams(audio_io::FileFormat format) {
  return format == audio_io::FileFormat::Wav || format == audio_io::FileFormat::Aiff ||
         format == audio_io::FileFormat::Flac;
}

std::expected<std::uint64_t, DspError> stream_file(const audio_io::PcmFile& pcm, const std::string& in,
                                                   const std::string& out, audio_io::FileFormat format,
                                                   std::optional<std::uint32_t> to_rate,
                                                   audio_io::BitDepth depth, bool may_dither,
                                                   bool normalize) {
  const std::uint64_t channels = pcm.channels();
  const std::uint32_t rate = to_rate.value_or(pcm.sample_rate());
  const std::uint64_t frames =
      to_rate ? offline::resampled_frames(pcm.frames(), pcm.sample_rate(), *to_rate) : pcm.frames();
  // The output's shape is checked before any pass, as encoding it whole checks it.
  if (auto shape = audio_io::FileWriter::create(channels, rate, frames, encoding(format, depth, false));
      !shape)
    return std::unexpected(DspError{shape.error().message()});
  if (format == audio_io::FileFormat::Flac && to_rate) {
    auto scratch = platform::TempFolder::make("halvorin-convert-");
    if (!scratch) return std::unexpected(DspError{scratch.error().message});
    return stream_resampled_flac(pcm, in, out, *to_rate, depth, normalize, scratch->path());
  }
  std::optional<float> gain;
  if (normalize) {
    // Normalising needs the peak of the whole result first: a pass of its own that only looks.
    auto peak = peak_of(pcm, to_rate, in);
    if (!peak) return std::unexpected(peak.error());
    gain = normalize_gain(*peak);
    // Scaled samples lie on the grid only by chance: looked at as they are written.
    if (gain) may_dither = true;
  }
  if (to_rate) {
    if (auto st = write_resampled(pcm, in, out, format, *to_rate, frames, depth, may_dither, gain); !st)
      return std::unexpected(st.error());
    return frames;
  }
  std::vector<std::uint8_t> raw;
  const FillFrames read = [&](std::uint64_t start, std::uint64_t n,
                              float* const* to) -> std::expected<void, DspError> {
    if (auto st = pcm.read(start, n, to, raw); !st)
      return std::unexpected(DspError{fmt::format("{}: {}", in, st.error().message())});
    return {};
  };
  if (auto st = write_in_order(channels, rate, frames, read, out, format, depth, may_dither, gain); !st)
    return std::unexpected(st.error());
  return frames;
}

// ---- a FLAC input made into a WAV file ---------------------------------------------------------------
//
// The decoder's frames go, as they come, into a float WAV file in a folder of our own under the system's
// temporary folder, which is then read by position as a WAV input is. Neither the decoded audio nor the
// output is ever held whole, and the output's bytes are those of decoding the whole input first.

// The input's audio as a float WAV file in `folder`, opened for reading by position; its format's info.
// A decode failure is the input's, as a whole decode reports it; none when the stream gave no audio (the
// whole way then says what it makes of that).
using DecodeInto = std::function<audio_io::Result<audio_io::AudioInfo>(const audio_io::decoder::Sink&)>;

std::expected<std::optional<std::pair<audio_io::AudioInfo, audio_io::PcmFile>>, DspError> decode_to_scratch(
    const DecodeInto& decode, const std::string& in, const fs::path& folder) {
  const fs::path path = folder / "decoded.wav";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(DspError{fmt::format("{}: {}", path.string(), std::strerror(errno))});
  // The file takes the descriptor over once the first stretch tells its shape.
  std::optional<audio_io::FloatWavFile> file;
  std::optional<audio_io::AudioError> write_error;
  std::uint64_t frames = 0;
  const audio_io::decoder::Sink sink = [&](const audio_io::decoder::Stretch& st) -> audio_io::Status {
    if (!file) {
      auto made = audio_io::FloatWavFile::adopt(std::exchange(fd, -1), path.string(), st.channels, st.sample_rate);
      if (!made) return std::unexpected(made.error());
      file.emplace(std::move(*made));
    }
    if (auto done = file->append(st.interleaved, st.frames); !done) {
      write_error = done.error();
      return done;
    }
    frames += st.frames;
    return {};
  };
  auto info = decode(sink);
  if (fd >= 0) ::close(fd);
  if (write_error) return std::unexpected(DspError{write_error->message()});
  if (!info) return std::unexpected(DspError{fmt::format("{}: {}", in, info.error().message())});
  if (!file || frames == 0) return std::nullopt;
  auto pcm = file->finish(frames);
  if (!pcm) return std::unexpected(DspError{pcm.error().message()});
  if (pcm->frames() != frames) return std::nullopt;
  return std::pair{std::move(*info), std::move(*pcm)};
}

// Whether decoded integers of this sample format lie on the grid of `depth` whatever their values.
bool format_on_grid(audio_io::SampleFormat format, audio_io::BitDepth depth) {
  if (depth == audio_io::BitDepth::Int32 || depth == audio_io::BitDepth::Float32) return true;
  const std::uint32_t bits = audio_io::bits_of(depth);
  switch (format) {
    case audio_io::SampleFormat::Int8:
      return bits >= 8;
    case audio_io::SampleFormat::Int16:
      return bits >= 16;
    case audio_io::SampleFormat::Int24:
      return bits >= 24;
    default:
      return false;
  }
}

// ---- a FLAC input at its own rate, straight from the decoder -----------------------------------------
//
// Each decoded stretch is quantised as it comes and appended to the output; the header, which holds the
// frame count, goes over its place at the end. Whether dither goes on is known only once every sample has
// been seen, so a pass first writes without it and stops at the first sample off the depth's grid: then
// the file is decoded again and written dithered (decoding is cheap; a copy of the audio is not).
// Normalising needs the peak first: a pass of its own that only looks. Anything this way does not take
// (a new rate, a shape the header refuses, a target that cannot be begun) goes through a decoded copy
// instead, which reports it as it always has.

// The stream's shape, as its first stretch gives it, and how many frames it handed over.
struct Decoded {
  std::uint32_t channels = 0;
  std::uint32_t rate = 0;
  std::uint64_t frames = 0;
};

// What a visitor of decoded stretches asks for next.
enum class Step { Go, Stop };

// One decode of the input, each stretch handed to `visit`. None when the stream does not go this way (no
// audio, a rate other than `rate`, a shape that changes) or when `visit` stopped it; a failure of the
// decoder is the input's, as the whole way reports it.
std::expected<std::optional<Decoded>, DspError> decode_pass(
    const DecodeInto& decode, const std::string& in, std::optional<std::uint32_t> rate,
    const std::function<Step(const audio_io::decoder::Stretch&, const Decoded&)>& visit) {
  Decoded shape;
  bool stopped = false;
  const audio_io::decoder::Sink sink = [&](const audio_io::decoder::Stretch& st) -> audio_io::Status {
    if (shape.channels == 0) {
      shape.channels = st.channels;
      shape.rate = st.sample_rate;
    }
    if (st.channels != shape.channels || st.sample_rate != shape.rate || shape.channels == 0 ||
        (rate && *rate != shape.rate) || visit(st, shape) == Step::Stop) {
      stopped = true;
      return std::unexpected(audio_io::AudioError::read("stopped"));
    }
    shape.frames += st.frames;
    return {};
  };
  auto info = decode(sink);
  if (stopped) return std::nullopt;
  if (!info) return std::unexpected(DspError{fmt::format("{}: {}", in, info.error().message())});
  if (shape.frames == 0) return std::nullopt;
  return shape;
}

// The largest finite magnitude of the decoded stream; none when it does not go this way.
std::expected<std::optional<std::pair<Decoded, float>>, DspError> decoded_peak(
    const DecodeInto& decode, const std::string& in, std::optional<std::uint32_t> rate) {
  float top = 0.0f;
  auto shape = decode_pass(decode, in, rate, [&](const audio_io::decoder::Stretch& st, const Decoded&) {
    top = std::max(top, offline::peak({st.interleaved, st.frames * st.channels}));
    return Step::Go;
  });
  if (!shape) return std::unexpected(shape.error());
  if (!*shape) return std::nullopt;
  return std::pair{**shape, top};
}

// How a writing pass ended.
enum class Written { Done, OffGrid, OtherWay };

// Writes the decoded stream into the WAV or AIFF file `out`, each stretch scaled by `gain` and quantised
// at `depth`, with dither or without. Without it, a sample off the depth's grid stops the pass (OffGrid)
// and nothing is written. The header, which holds the frame count, goes over its place at the end.
std::expected<std::pair<Written, Decoded>, DspError> decoded_to_wav(
    const DecodeInto& decode, const std::string& in, const std::string& out, audio_io::FileFormat format,
    std::optional<std::uint32_t> rate, audio_io::BitDepth depth, bool dither, std::optional<float> gain) {
  const auto scale = grid_scale(depth);
  std::optional<audio_io::FileWriter> writer;
  std::optional<platform::Replacement> file;
  // The decoder's stretches are short: their frames are gathered, a list per channel, and written a good
  // stretch at a time.
  std::vector<std::vector<float>> held;
  std::uint64_t count = 0;
  std::vector<float*> to;
  std::vector<const float*> run;
  const audio_io::FileWriter::Emit emit = [&](audio_io::Bytes part) {
    file->append({reinterpret_cast<const char*>(part.data()), part.size()});
  };
  const auto flush = [&] {
    for (std::size_t c = 0; c < held.size(); ++c) run[c] = held[c].data();
    const bool written = writer->write(run, count, emit).has_value();
    count = 0;
    return written;
  };
  Written ended = Written::Done;
  const auto stop_as = [&](Written why) {
    ended = why;
    return Step::Stop;
  };
  const auto write = [&](const audio_io::decoder::Stretch& st, const Decoded& shape) {
    const std::uint64_t channels = st.channels;
    if (!writer) {
      auto made = audio_io::FileWriter::create_unsized(channels, shape.rate, encoding(format, depth, dither));
      if (!made) return stop_as(Written::OtherWay);
      auto begun = platform::Replacement::begin(out);
      if (!begun) return stop_as(Written::OtherWay);
      writer.emplace(std::move(*made));
      file.emplace(std::move(*begun));
      held.resize(channels);
      to.resize(channels);
      run.resize(channels);
    }
    const std::uint64_t n = st.frames;
    for (std::uint64_t c = 0; c < channels; ++c) {
      if (held[c].size() < count + n) held[c].resize(count + n);
      to[c] = held[c].data() + count;
      const float* from = st.interleaved + c;
      for (std::uint64_t f = 0; f < n; ++f) to[c][f] = from[f * channels];
    }
    if (!scaled_on_grid(to.data(), channels, n, gain, !dither, scale)) return stop_as(Written::OffGrid);
    count += n;
    if (count >= kStreamFrames && !flush()) return stop_as(Written::OtherWay);
    return Step::Go;
  };
  auto shape = decode_pass(decode, in, rate, write);
  if (!shape) return std::unexpected(shape.error());
  if (!*shape) return std::pair{ended == Written::Done ? Written::OtherWay : ended, Decoded{}};
  const Decoded& d = **shape;
  // The frames counted, the real header must fit the stand-in's place (a length that needs RF64 goes the
  // other way); a data chunk of odd length is followed by a pad byte.
  if (!flush() || !writer->finish(emit)) return std::pair{Written::OtherWay, d};
  const audio_io::Bytes head = writer->head();
  file->write_at(0, {reinterpret_cast<const char*>(head.data()), head.size()});
  if (auto st = file->commit(); !st) return std::unexpected(output_error(out, st.error()));
  return std::pair{Written::Done, d};
}

// Converts the FLAC stream `decode` gives into the WAV or AIFF file `out` at its own rate; none when it
// goes the other way.
std::expected<std::optional<Decoded>, DspError> flac_straight_to_wav(
    const DecodeInto& decode, const std::string& in, const std::string& out, audio_io::FileFormat format,
    std::optional<std::uint32_t> rate, audio_io::BitDepth depth, bool normalize) {
  std::optional<float> gain;
  if (normalize) {
    auto peak = decoded_peak(decode, in, rate);
    if (!peak) return std::unexpected(peak.error());
    if (!*peak) return std::nullopt;
    gain = normalize_gain((*peak)->second);
  }
  // Samples on the grid are never dithered: a pass without dither first, as most files are.
  auto made = decoded_to_wav(decode, in, out, format, rate, depth, false, gain);
  if (made && made->first == Written::OffGrid)
    made = decoded_to_wav(decode, in, out, format, rate, depth, true, gain);
  if (!made) return std::unexpected(made.error());
  if (made->first != Written::Done) return std::nullopt;
  return made->second;
}

// ---- a FLAC input at its own rate made into a FLAC file ----------------------------------------------
//
// The coder asks for its frames in order and needs their count first; the decoder gives them out as it
// goes. A first pass counts them (and finds the peak, and whether the samples lie on the depth's grid);
// the writing pass then runs the decoder on a thread of its own, its stretches handed to the coder through
// a short queue. Nothing is held beyond the queue and the coder's batch.

// The decoded stretches between the decoder's thread and the coder.
class StretchQueue {
 public:
  // The decoder's side: false once the coder wants no more.
  bool push(const audio_io::decoder::Stretch& st) {
    std::unique_lock lock(mutex_);
    if (queued_ >= kQueueFrames && !stop_) {
      decoder_waits_ = true;
      moved_.wait(lock, [&] { return stop_ || queued_ <= kQueueFrames / 2; });
      decoder_waits_ = false;
    }
    if (stop_) return false;
    std::vector<float> part;
    if (!spare_.empty()) {
      part = std::move(spare_.back());
      spare_.pop_back();
    }
    part.assign(st.interleaved, st.interleaved + st.frames * st.channels);
    queued_ += st.frames;
    parts_.push_back(std::move(part));
    if (coder_wants_ > 0 && queued_ >= coder_wants_) moved_.notify_all();
    return true;
  }
  void end() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    moved_.notify_all();
  }
  void stop() {
    std::lock_guard lock(mutex_);
    stop_ = true;
    moved_.notify_all();
  }
  // The coder's side: frames [0, n) of `channels` channels into to[c]; false when the stream ends first.
  bool pull(std::uint64_t channels, std::uint64_t n, float* const* to) {
    for (std::uint64_t got = 0; got < n;) {
      if (at_ == current_.size()) {
        std::unique_lock lock(mutex_);
        if (!current_.empty()) spare_.push_back(std::move(current_));
        // Each side waits for the other to have done a good stretch of work, not one part, so that the
        // two threads do not wake each other for every decoded frame.
        wait_for(lock, std::min(n - got, kQueueFrames / 2));
        if (parts_.empty()) return false;
        current_ = std::move(parts_.front());
        parts_.pop_front();
        queued_ -= current_.size() / channels;
        at_ = 0;
        if (decoder_waits_ && queued_ <= kQueueFrames / 2) moved_.notify_all();
      }
      const std::uint64_t m = std::min<std::uint64_t>(n - got, (current_.size() - at_) / channels);
      for (std::uint64_t c = 0; c < channels; ++c) {
        const float* from = current_.data() + at_ + c;
        float* dst = to[c] + got;
        for (std::uint64_t f = 0; f < m; ++f) dst[f] = from[f * channels];
      }
      at_ += m * channels;
      got += m;
    }
    return true;
  }
  // Whether the decoder gave frames beyond those pulled, once it is done.
  bool more() {
    if (at_ < current_.size()) return true;
    std::unique_lock lock(mutex_);
    wait_for(lock, 1);
    return !parts_.empty();
  }

 private:
  static constexpr std::uint64_t kQueueFrames = 1 << 18;

  // Until `frames` frames are queued or the decoder is done; at once when some are and it is waiting.
  void wait_for(std::unique_lock<std::mutex>& lock, std::uint64_t frames) {
    if (parts_.empty() || (queued_ < frames && !decoder_waits_)) {
      coder_wants_ = std::max<std::uint64_t>(frames, 1);
      moved_.wait(lock,
                  [&] { return ended_ || queued_ >= coder_wants_ || (!parts_.empty() && decoder_waits_); });
      coder_wants_ = 0;
    }
  }

  std::mutex mutex_;
  std::condition_variable moved_;
  std::deque<std::vector<float>> parts_;
  std::vector<std::vector<float>> spare_;
  std::uint64_t queued_ = 0;       // frames in `parts_`
  std::uint64_t coder_wants_ = 0;  // frames the waiting coder waits for; none when it does not wait
  bool decoder_waits_ = false;
  bool ended_ = false;
  bool stop_ = false;
  std::vector<float> current_;  // the coder's, outside the lock
  std::size_t at_ = 0;
};

// Writes the decoded stream, `shape` as a first pass found it (`counted`) or as the stream's header says,
// into the FLAC file `out`, scaled by `gain` and quantised at `depth`, with dither or without; OffGrid as
// for a WAV file when `check` finds a sample off the grid; OtherWay when the decode does not give that
// shape. Until the frames have been counted, the target's and the coder's refusals are left to the pass
// that counts them, so that a damaged input is reported first, as the decoded copy's way reports it.
std::expected<Written, DspError> decoded_to_flac(const DecodeInto& decode, const std::string& in,
                                                 const std::string& out, const Decoded& shape, bool counted,
                                                 audio_io::BitDepth depth, bool dither, bool check,
                                                 std::optional<float> gain) {
  const auto scale = grid_scale(depth);
  auto file = platform::Replacement::begin(out);
  if (!file && !counted) return Written::OtherWay;
  if (!file) return std::unexpected(output_error(out, file.error()));
  StretchQueue queue;
  std::optional<std::expected<std::optional<Decoded>, DspError>> decoded;
  std::thread decoder;
  try {
    decoder = std::thread([&] {
      try {
        auto r =
            decode_pass(decode, in, shape.rate, [&](const audio_io::decoder::Stretch& st, const Decoded&) {
              if (st.channels != shape.channels) return Step::Stop;
              if (st.frames == 0) return Step::Go;
              return queue.push(st) ? Step::Go : Step::Stop;
            });
        decoded.emplace(std::move(r));
      } catch (...) {
        // Left undecided: the decoded copy's way then meets the same trouble and reports it.
      }
      queue.end();
    });
  } catch (...) {
    return Written::OtherWay;  // no thread to decode on: the decoded copy does without
  }
  // Whatever ends the coding, the decoder is told to stop and waited for.
  struct Join {
    StretchQueue& queue;
    std::thread& thread;
    ~Join() {
      queue.stop();
      if (thread.joinable()) thread.join();
    }
  } join{queue, decoder};
  bool short_stream = false;
  bool off_grid = false;
  const audio_io::FileWriter::Fill fill = [&](std::uint64_t, std::uint64_t n,
                                              float* const* to) -> audio_io::Status {
    if (!queue.pull(shape.channels, n, to)) {
      short_stream = true;
      return std::unexpected(audio_io::AudioError::read("short"));
    }
    if (!scaled_on_grid(to, shape.channels, n, gain, check, scale)) {
      off_grid = true;
      return std::unexpected(audio_io::AudioError::read("off the grid"));
    }
    return {};
  };
  const auto emit = appending(*file);
  auto st = [&]() -> audio_io::Status {
    auto writer = audio_io::FileWriter::create(shape.channels, shape.rate, shape.frames,
                                               encoding(audio_io::FileFormat::Flac, depth, dither));
    if (!writer) return std::unexpected(writer.error());
    if (auto written = writer->write_all(fill, emit); !written) return written;
    return writer->finish(emit);
  }();
  const bool more = st && queue.more();
  queue.stop();
  decoder.join();
  decoder = std::thread();  // joined: nothing left for `join`
  if (decoded && !*decoded) return std::unexpected(decoded->error());
  if (off_grid) return Written::OffGrid;
  if (!st && !short_stream && !counted) return Written::OtherWay;
  if (!st && !short_stream) return std::unexpected(DspError{st.error().message()});
  if (short_stream || more || !decoded || !**decoded || (**decoded)->frames != shape.frames)
    return Written::OtherWay;
  if (auto done = file->commit(); !done) return std::unexpected(output_error(out, done.error()));
  return Written::Done;
}

// Converts the FLAC stream `decode` gives into the FLAC file `out` at its own rate; none when it goes the
// other way. `told` is what the stream's header says of it, when it says: a frame count there saves the
// pass that counts, unless normalising needs that pass anyway or the decode does not bear the count out.
std::expected<std::optional<Decoded>, DspError> flac_straight_to_flac(
    const DecodeInto& decode, const std::string& in, const std::string& out,
    std::optional<std::uint32_t> rate, audio_io::BitDepth depth, bool normalize,
    const std::optional<audio_io::AudioInfo>& told) {
  if (!normalize && told && told->frames > 0 && told->channels > 0 && (!rate || *rate == told->sample_rate)) {
    const Decoded guess{told->channels, told->sample_rate, told->frames};
    auto made = decoded_to_flac(decode, in, out, guess, false, depth, false, true, std::nullopt);
    if (made && *made == Written::OffGrid)
      made = decoded_to_flac(decode, in, out, guess, false, depth, true, false, std::nullopt);
    if (!made) return std::unexpected(made.error());
    if (*made == Written::Done) return guess;
  }
  const auto scale = grid_scale(depth);
  float top = 0.0f;
  bool on_grid = true;
  auto shape = decode_pass(decode, in, rate, [&](const audio_io::decoder::Stretch& st, const Decoded&) {
    const std::span<const float> all(st.interleaved, st.frames * st.channels);
    if (normalize) top = std::max(top, offline::peak(all));
    if (scale && on_grid && !run_on_grid(all, *scale)) on_grid = false;
    return Step::Go;
  });
  if (!shape) return std::unexpected(shape.error());
  if (!*shape) return std::nullopt;
  const std::optional<float> gain = normalize ? normalize_gain(top) : std::nullopt;
  // Unscaled samples are known to lie on the grid or not; scaled ones are tried without dither first.
  auto made =
      decoded_to_flac(decode, in, out, **shape, true, depth, !gain && !on_grid, gain.has_value(), gain);
  if (made && *made == Written::OffGrid)
    made = decoded_to_flac(decode, in, out, **shape, true, depth, true, false, gain);
  if (!made) return std::unexpected(made.error());
  if (*made != Written::Done) return std::nullopt;
  return *shape;
}

// Whether `file` is one the decoding library reads from the file a piece at a time: neither a WAV or AIFF
// file (the reader by position takes those, or the whole way does) nor a FLAC stream (read natively), as
// its first bytes tell.
bool decoded_from_file(const platform::ReadFile& file, const std::string& in) {
  std::vector<std::uint8_t> head(static_cast<std::size_t>(std::min<std::uint64_t>(file.size(), 65536)));
  if (!file.read(0, head)) return false;
  const auto format = audio_io::detect_format(head, extension_hint(in));
  return format != audio_io::FileFormat::Wav && format != audio_io::FileFormat::Aiff &&
         format != audio_io::FileFormat::Flac;
}

}  // namespace

std::vector<std::string> plugin_listing() {
  std::vector<std::string> lines;
  for (const PluginInfo* info : plugins::plugins())
    lines.push_back(fmt::format("{:<20} {:<22} {}{}", info->id, info->name, json::enum_name(info->category),
                                info->is_instrument ? " (instrument)" : ""));
  return lines;
}

audio_io::BitDepth convert_bit_depth(std::optional<std::string_view> value) noexcept {
  if (value == "16") return audio_io::BitDepth::Int16;
  if (value == "32" || value == "32f") return audio_io::BitDepth::Float32;
  return audio_io::BitDepth::Int24;
}

std::optional<std::uint32_t> parse_rate(std::string_view value) noexcept {
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  for (char c : value)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t out = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), out);
  if (ec != std::errc{} || end != value.data() + value.size()) return std::nullopt;
  return out;
}

namespace {

// The resampler caps every channel at 2^28 frames; a capped file would be silently short.
std::expected<void, DspError> check_resampled_length(std::uint64_t frames, std::uint32_t from,
                                                     std::uint32_t to) {
  const double ratio = double(to) / double(from);
  const std::uint64_t out = base::f64_to_u64(double(frames) * ratio);
  if (out > offline::MAX_FRAMES)
    return std::unexpected(
        DspError{audio_io::AudioError::too_large(
                     fmt::format("resampling to {} Hz gives {} frames per channel (at most {})", to, out,
                                 offline::MAX_FRAMES))
                     .message()});
  return {};
}

bool changes_rate(std::uint32_t from, std::optional<std::uint32_t> to) {
  return to && from != 0 && *to != 0 && from != *to;
}

}  // namespace

std::expected<void, DspError> convert_buffer(audio_io::AudioBuffer& buffer, std::optional<std::uint32_t> rate,
                                             bool normalize) {
  if (rate) {
    const std::uint32_t from = buffer.sample_rate;
    const std::uint32_t to = *rate;
    if (changes_rate(from, rate)) {
      for (const auto& ch : buffer.channels)
        if (auto st = check_resampled_length(ch.size(), from, to); !st) return st;
      buffer.channels = offline::resample(buffer.channels, from, to);
    }
    buffer.sample_rate = to;
  }
  if (normalize) offline::normalize(buffer.channels, NORMALIZE_DB, false);
  return {};
}

std::expected<std::string, DspError> convert_command(std::span<const std::string> args) {
  if (args.size() < 2) return std::unexpected(DspError{"convert IN OUT"});
  const std::string& in = args[0];
  const std::string& out = args[1];

  std::optional<std::uint32_t> rate;
  if (auto v = option_value(args, "--rate")) rate = parse_rate(*v);
  const bool normalize = has(args, "--normalize");

  // The output's format and depth, known now so that a WAV can be written as it is made; an extension
  // that cannot be written is reported only after the input has been decoded.
  const auto hint = extension_hint(out);
  const std::string ext = hint ? base::to_ascii_lower(*hint) : std::string("wav");
  const auto format = audio_io::encode_format_for(ext);
  const audio_io::BitDepth depth = convert_bit_depth(option_value(args, "--bit-depth"));

  // A WAV or AIFF input made into a WAV, AIFF or FLAC file streams from file to file (normalising looks for
  // the peak in a pass of its own first). Anything the reader by position does not take, including every
  // failure, goes the whole way below, which reports it as it always has.
  if (format == audio_io::FileFormat::Wav || format == audio_io::FileFormat::Aiff ||
      format == audio_io::FileFormat::Flac) {
    if (auto file = platform::ReadFile::open(in)) {
      const platform::ReadFile same_file = *file;
      if (auto pcm = audio_io::PcmFile::open(std::move(*file)); pcm && *pcm) {
        const auto& p = **pcm;
        const bool same_rate = !rate || *rate == p.sample_rate();
        if (same_rate || changes_rate(p.sample_rate(), rate)) {
          std::optional<std::uint32_t> to_rate;
          if (!same_rate) {
            if (auto st = check_resampled_length(p.frames(), p.sample_rate(), *rate); !st)
              return std::unexpected(st.error());
            to_rate = rate;
          }
          if (streams(*format)) {
            const bool may_dither = to_rate || !stored_on_grid(same_file, in, p, depth);
            auto frames = stream_file(p, in, out, *format, to_rate, depth, may_dither, normalize);
            if (!frames) return std::unexpected(frames.error());
            const std::uint32_t out_rate = to_rate.value_or(p.sample_rate());
            return wrote(out, p.channels(), out_rate,
                         to_rate ? static_cast<double>(*frames) / static_cast<double>(out_rate)
                                 : p.info().duration_secs());
          }
        }
      }
    }
  }

  // A FLAC input made into a WAV, AIFF or FLAC file streams, its frames read from the file a stretch at a
  // time (or from the bytes read whole, when its metadata is too large to be looked at first): at its own
  // rate into a WAV or AIFF file straight from the decoder, otherwise through a decoded copy of its own.
  // Every other compressed input goes the same way.
  const auto stream_decoded = [&](const DecodeInto& decode, const std::optional<audio_io::AudioInfo>& told)
      -> std::optional<std::expected<std::string, DspError>> {
    // At its own rate the decoder's stretches go straight into the output.
    {
      auto done = *format == audio_io::FileFormat::Flac
                      ? flac_straight_to_flac(decode, in, out, rate, depth, normalize, told)
                      : flac_straight_to_wav(decode, in, out, *format, rate, depth, normalize);
      if (!done) return std::unexpected(done.error());
      if (*done)
        return wrote(out, (*done)->channels, (*done)->rate,
                     static_cast<double>((*done)->frames) / static_cast<double>((*done)->rate));
    }
    auto scratch = platform::TempFolder::make("halvorin-convert-");
    if (!scratch) return std::nullopt;
    auto decoded = decode_to_scratch(decode, in, scratch->path());
    if (!decoded) return std::unexpected(decoded.error());
    if (!*decoded) return std::nullopt;
    const bool new_rate = rate && *rate != (*decoded)->second.sample_rate();
    const auto& [info, p] = **decoded;
    std::optional<std::uint32_t> to_rate;
    if (new_rate) {
      if (auto st = check_resampled_length(p.frames(), p.sample_rate(), *rate); !st)
        return std::unexpected(st.error());
      to_rate = rate;
    }
    const bool may_dither = to_rate || !format_on_grid(info.sample_format, depth);
    auto frames = stream_file(p, in, out, *format, to_rate, depth, may_dither, normalize);
    if (!frames) return std::unexpected(frames.error());
    const std::uint32_t out_rate = to_rate.value_or(p.sample_rate());
    return wrote(out, p.channels(), out_rate, static_cast<double>(*frames) / static_cast<double>(out_rate));
  };
  const bool flac_streams = format && streams(*format) && (!rate || *rate != 0);
  // What a FLAC stream's header says of it, for a FLAC file made of it without normalising: the coder
  // needs the frame count before the first frame.
  const auto told_of = [&](audio_io::Bytes head) -> std::optional<audio_io::AudioInfo> {
    if (*format != audio_io::FileFormat::Flac || normalize ||
        audio_io::detect_format(head, extension_hint(in)) != audio_io::FileFormat::Flac)
      return std::nullopt;
    auto info = audio_io::probe(head, extension_hint(in));
    return info ? std::optional(std::move(*info)) : std::nullopt;
  };
  if (flac_streams) {
    if (auto file = platform::ReadFile::open(in)) {
      // Not a FLAC stream read this way: nothing is handed over, and the file is read whole below.
      const DecodeInto from_file = [&](const audio_io::decoder::Sink& sink) {
        auto r = audio_io::decode_flac_file(*file, extension_hint(in), sink);
        return r ? std::move(*r) : audio_io::Result<audio_io::AudioInfo>(audio_io::AudioInfo{});
      };
      // Other kinds of file are told apart by the same first look the FLAC reader takes, before any pass
      // (or temporary folder) is started for them.
      std::vector<std::uint8_t> head(static_cast<std::size_t>(std::min<std::uint64_t>(file->size(), 65536)));
      if (file->read(0, head) && audio_io::detect_format(head, extension_hint(in)) == audio_io::FileFormat::Flac)
        if (auto done = stream_decoded(from_file, told_of(head))) return std::move(*done);
    }
  }

  // Any other compressed input (AAC, MP3, Vorbis, ...) is decoded from the file a piece at a time, as an
  // import decodes it, and goes the way a FLAC input goes. A decode that fails before it gave any audio
  // (a file the decoding library cannot open so) goes the whole way, which reports it as it always has.
  if (auto file = platform::ReadFile::open(in); file && decoded_from_file(*file, in)) {
    bool gave_audio = false;
    const DecodeInto from_file = [&](const audio_io::decoder::Sink& sink) {
      const audio_io::decoder::Sink noting = [&](const audio_io::decoder::Stretch& st) {
        gave_audio = gave_audio || st.frames > 0;
        return sink(st);
      };
      auto r = audio_io::decode_file_stream(*file, extension_hint(in), noting);
      return r ? std::move(*r) : audio_io::Result<audio_io::AudioInfo>(audio_io::AudioInfo{});
    };
    if (flac_streams) {
      auto done = stream_decoded(from_file, std::nullopt);
      if (done && (*done || gave_audio)) return std::move(*done);
    } else if (!format) {
      // Nothing can be written: the input is still decoded first, for what is wrong with it to be told
      // before what is wrong with the output, but without keeping what it decodes.
      const audio_io::decoder::Sink nowhere = [](const audio_io::decoder::Stretch&) -> audio_io::Status {
        return {};
      };
      if (from_file(nowhere) && gave_audio)
        return std::unexpected(DspError{fmt::format("{}: cannot write `.{}` files (supported: {})", out, ext,
                                                    audio_io::ENCODE_EXTENSIONS)});
    }
  }

  InputBytes input;
  if (auto st = read_input(in, input); !st) return std::unexpected(st.error());

  if (flac_streams &&
      audio_io::detect_format(input.bytes, extension_hint(in)) == audio_io::FileFormat::Flac) {
    const DecodeInto from_bytes = [&](const audio_io::decoder::Sink& sink) {
      return audio_io::decode_stream(input.bytes, extension_hint(in), sink);
    };
    if (auto done = stream_decoded(from_bytes, told_of(input.bytes))) return std::move(*done);
  }

  std::optional<audio_io::PcmLayout> layout;
  std::optional<audio_io::AudioBuffer> buffer;
  // A WAV or AIFF whose samples pass through unchanged (no new rate, no normalising, no word length cut)
  // is written from its stored samples a stretch at a time: the same bytes as decoding it whole first,
  // without the whole file as floats in between.
  if (auto found = audio_io::pcm_layout(input.bytes, extension_hint(in));
      found && !normalize && (!rate || *rate == found->info.sample_rate)) {
    auto frames = audio_io::pcm::frames_to_read(audio_io::pcm::layout_data(input.bytes, *found),
                                                found->coding, found->info.channels, found->info.frames);
    if (!frames) return std::unexpected(DspError{fmt::format("{}: {}", in, frames.error().message())});
    found->info.frames = *frames;
    layout = std::move(found);
  } else if (found && changes_rate(found->info.sample_rate, rate)) {
    // A new rate for stored samples: the resampler converts them from the file's bytes a stretch at a
    // time as it needs them, the same floats a whole decode would give, without holding them all.
    const audio_io::Bytes data = audio_io::pcm::layout_data(input.bytes, *found);
    const std::uint64_t channels = found->info.channels;
    auto frames = audio_io::pcm::frames_to_read(data, found->coding, channels, found->info.frames);
    if (!frames) return std::unexpected(DspError{fmt::format("{}: {}", in, frames.error().message())});
    if (auto st = check_resampled_length(*frames, found->info.sample_rate, *rate); !st)
      return std::unexpected(st.error());
    const auto& coding = found->coding;
    const offline::FrameReader read = [&](std::uint64_t start, std::uint64_t n, float* const* out) {
      audio_io::pcm::read_frames(data, coding, channels, start, n, out);
    };
    buffer = audio_io::AudioBuffer{offline::resample(channels, *frames, read, found->info.sample_rate, *rate),
                                   *rate};
    input = InputBytes{};
    if (normalize) offline::normalize(buffer->channels, NORMALIZE_DB, false);
  } else {
    auto decoded = audio_io::decode(input.bytes, extension_hint(in));
    if (!decoded) return std::unexpected(DspError{fmt::format("{}: {}", in, decoded.error().message())});
    buffer = std::move(decoded->second);
    input = InputBytes{};  // the file's bytes are not needed again: give the memory back before converting
    if (auto st = convert_buffer(*buffer, rate, normalize); !st) return std::unexpected(st.error());
  }

  if (!format)
    return std::unexpected(DspError{
        fmt::format("{}: cannot write `.{}` files (supported: {})", out, ext, audio_io::ENCODE_EXTENSIONS)});

  audio_io::EncodeOptions options;
  options.format = *format;
  options.bit_depth = depth;
  // The decoder and the writers hear of each stretch of the stored samples they are done with, in order,
  // and its memory goes back then: the input read whole is not held at its full size beside what is made
  // of it.
  std::span<std::uint8_t> stored;
  if (layout && !input.copy.empty()) {
    const audio_io::Bytes data = audio_io::pcm::layout_data(input.bytes, *layout);
    stored =
        std::span(input.copy).subspan(static_cast<std::size_t>(data.data() - input.copy.data()), data.size());
  }
  platform::ReleaseBehind release(stored);
  const audio_io::Consumed let_go = [&input, &release](std::span<const std::uint8_t> part) {
    if (!input.copy.empty()) release.finished(part);
  };
  if (layout && !always_on_grid(layout->coding, options.bit_depth)) {
    // Whether dither is needed depends on the values: decode whole and look.
    auto decoded = audio_io::pcm::decode_layout(input.bytes, *layout, let_go);
    if (!decoded) return std::unexpected(DspError{fmt::format("{}: {}", in, decoded.error().message())});
    buffer = std::move(*decoded);
    layout.reset();
    input = InputBytes{};
  }
  // Dither only where the word length is really cut: audio already on the target's integer grid (a 16- or
  // 24-bit source kept at its depth or widened, with nothing changing the samples) is written as it is.
  options.dither = buffer && !on_integer_grid(*buffer, options.bit_depth);
  if (buffer) {
    if (auto st = write_buffer(*buffer, out, options); !st) return std::unexpected(st.error());
  } else {
    auto encoded = audio_io::encode_layout(input.bytes, *layout, options, let_go);
    if (!encoded) return std::unexpected(DspError{encoded.error().message()});
    if (auto st = write_output(out, *encoded); !st) return std::unexpected(st.error());
  }

  const std::size_t channels = buffer ? buffer->channel_count() : layout->info.channels;
  const std::uint32_t out_rate = buffer ? buffer->sample_rate : layout->info.sample_rate;
  const double seconds = buffer ? buffer->duration_secs() : layout->info.duration_secs();
  return wrote(out, channels, out_rate, seconds);
}

}  // namespace halvorin::dsp
