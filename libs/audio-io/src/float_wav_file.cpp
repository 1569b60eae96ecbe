// A float WAV file written a run at a time through a descriptor, then opened for reading by position.

#include <halvorin/audio_io/float_wav_file.hpp>
#include <halvorin/audio_io/wav_writer.hpp>
#include <halvorin/platform/descriptors.hpp>
#include <halvorin/platform/reading.hpp>

#include <fmt/format.h>

#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <utility>

namespace halvorin::audio_io {

namespace {

static_assert(std::endian::native == std::endian::little, "float WAV samples are stored as they lie in memory");

// The bytes a new writer holds before any samples go in are the header alone; they are copied out
// because the writer dies on return.
Result<std::vector<std::uint8_t>> header_for(std::uint64_t channels, std::uint32_t rate, std::uint64_t frames) {
  auto writer = WavRunWriter::create(channels, rate, frames, BitDepth::Float32, false, std::nullopt, false);
  if (!writer) return std::unexpected(writer.error());
  const auto bytes = writer->bytes();
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

}  // namespace

// Takes over `fd` at once: it is closed here on failure and by the object otherwise. The header
// built for zero frames only gives the length to leave free at the start of the file; nothing is
// written until samples or `finish` come.
Result<FloatWavFile> FloatWavFile::adopt(int fd, std::string path, std::uint64_t channels,
                                         std::uint32_t sample_rate) {
  auto header = header_for(channels, sample_rate, 0);
  if (!header) {
    ::close(fd);
    return std::unexpected(header.error());
  }
  return FloatWavFile(fd, std::move(path), channels, sample_rate, header->size());
}

// The source is left with -1, which its destructor skips, so exactly one object closes the
// descriptor.
FloatWavFile::FloatWavFile(FloatWavFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      channels_(other.channels_),
      sample_rate_(other.sample_rate_),
      header_(other.header_),
      appended_(other.appended_) {}

FloatWavFile::~FloatWavFile() {
  if (fd_ >= 0) ::close(fd_);
}

AudioError FloatWavFile::failed(int error) const {
  return AudioError::read(fmt::format("{}: {}", path_, std::strerror(error)));
}

// `appended_` moves on only after a whole write succeeds, so after a failure the next append
// starts at the same frame and overwrites what the failed one left.
Status FloatWavFile::append(const float* interleaved, std::uint64_t frames) {
  auto st = write_at(appended_, interleaved, frames);
  if (st) appended_ += frames;
  return st;
}

// Writes at a frame position without moving `appended_`. In a stereo file a frame is 8 bytes, so
// frame 100 goes to `header_` + 800.
Status FloatWavFile::write_at(std::uint64_t first, const float* interleaved, std::uint64_t frames) const {
  const std::uint64_t frame_bytes = channels_ * sizeof(float);
  if (const int error = platform::write_all(fd_, interleaved, frames * frame_bytes, header_ + first * frame_bytes))
    return std::unexpected(failed(error));
  return {};
}

Status FloatWavFile::read(std::uint64_t first, std::uint64_t n, float* const* out,
                          std::vector<float>& interleaved) const {
  interleaved.resize(n * channels_);
  const std::uint64_t offset = header_ + first * channels_ * sizeof(float);
  // A file that ends before the frames asked for was cut by someone else: an I/O error, not data.
  if (const int error = platform::read_exactly(fd_, interleaved.data(), interleaved.size() * sizeof(float), offset))
    return std::unexpected(failed(error == ENODATA ? EIO : error));
  for (std::uint64_t c = 0; c < channels_; ++c)
    for (std::uint64_t f = 0; f < n; ++f) out[c][f] = interleaved[f * channels_ + c];
  return {};
}

// The final length comes from the caller, not from `appended_`. The samples already lie right
// after the space left by `adopt`, so the real header must have that same length or it would
// overwrite them or leave a gap.
Result<PcmFile> FloatWavFile::finish(std::uint64_t frames) {
  auto header = header_for(channels_, sample_rate_, frames);
  if (!header) return std::unexpected(header.error());
  if (header->size() != header_) return std::unexpected(AudioError::read(fmt::format("{}: header changed length", path_)));
  if (const int error = platform::write_all(fd_, header->data(), header->size(), 0))
    return std::unexpected(failed(error));
  // Cuts off anything past `frames`; a file shorter than that is extended with zeros, which read
  // as silence.
  if (::ftruncate(fd_, static_cast<off_t>(header_ + frames * channels_ * sizeof(float))) != 0)
    return std::unexpected(failed(errno));
  auto file = platform::ReadFile::open(path_);
  if (!file) return std::unexpected(AudioError::read(fmt::format("{}: {}", path_, file.error().message)));
  auto pcm = PcmFile::open(std::move(*file));
  if (!pcm) return std::unexpected(AudioError::read(fmt::format("{}: {}", path_, pcm.error().message())));
  if (!*pcm) return std::unexpected(AudioError::read(fmt::format("{}: not a float WAV file", path_)));
  ::close(fd_);
  // Reached only on success; after an earlier error `fd_` is still open and the destructor closes
  // it.
  fd_ = -1;
  return std::move(**pcm);
}

}  // namespace halvorin::audio_io
