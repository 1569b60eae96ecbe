#include "io/scratch_media.hpp"

#include <halvorin/audio_io/pcm_file.hpp>
#include <halvorin/audio_io/wav_writer.hpp>
#include <halvorin/platform/files.hpp>
#include <halvorin/platform/reading.hpp>

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>

namespace halvorin::engine::io {

namespace {

namespace fs = std::filesystem;

static_assert(std::endian::native == std::endian::little,
              "float WAV samples are stored as they lie in memory");

// The process's scratch folder, made when first needed and removed with everything in it at exit (and,
// should the process be killed, by the next one that makes a folder of its own). A child forked from the
// process (a plug-in helper, a render apart) leaves it to its parent.
class ScratchFolder {
 public:
  ~ScratchFolder() {
    std::lock_guard lock(mutex_);
    folder_.reset();
  }

  std::expected<fs::path, EngineError> get() {
    std::lock_guard lock(mutex_);
    if (folder_ && folder_->ours()) return folder_->path();
    auto made = platform::TempFolder::make("halvorin-media-");
    if (!made)
      return std::unexpected(
          EngineError::io(fmt::format("temporary folder for imported audio: {}", made.error().message)));
    folder_.emplace(std::move(*made));
    return folder_->path();
  }

 private:
  std::mutex mutex_;
  std::optional<platform::TempFolder> folder_;
};

ScratchFolder& scratch_folder() {
  static ScratchFolder folder;
  return folder;
}

std::expected<audio_io::Bytes, EngineError> header_for(std::uint64_t channels, std::uint32_t rate,
                                                       std::uint64_t frames,
                                                       std::optional<audio_io::WavRunWriter>& keep) {
  auto writer = audio_io::WavRunWriter::create(channels, rate, frames, audio_io::BitDepth::Float32, false,
                                               std::nullopt, false);
  if (!writer) return std::unexpected(EngineError::io(writer.error().message()));
  keep.emplace(std::move(*writer));
  return keep->bytes();
}

bool write_all(int fd, std::uint64_t offset, const void* data, std::size_t size, int& error) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, p, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return false;
    }
    if (n == 0) {
      error = EIO;
      return false;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

}  // namespace

std::expected<ScratchWav, EngineError> ScratchWav::create(std::uint64_t channels, std::uint32_t sample_rate) {
  // The header's length does not depend on the frame count (the room for a 64-bit size is always kept),
  // so the samples can go in before it is known.
  std::optional<audio_io::WavRunWriter> writer;
  auto header = header_for(channels, sample_rate, 0, writer);
  if (!header) return std::unexpected(header.error());
  auto folder = scratch_folder().get();
  if (!folder) return std::unexpected(folder.error());
  static std::atomic<std::uint64_t> counter{0};
  for (;;) {
    fs::path path = *folder / fmt::format("{}.wav", counter.fetch_add(1) + 1);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return ScratchWav(fd, std::move(path), channels, sample_rate, header->size());
    if (errno != EEXIST)
      return std::unexpected(EngineError::io(fmt::format("{}: {}", path.string(), std::strerror(errno))));
  }
}

ScratchWav::ScratchWav(int fd, fs::path path, std::uint64_t channels, std::uint32_t rate,
                       std::uint64_t header)
    : fd_(fd), path_(std::move(path)), channels_(channels), sample_rate_(rate), header_(header) {}

ScratchWav::ScratchWav(ScratchWav&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      channels_(other.channels_),
      sample_rate_(other.sample_rate_),
      header_(other.header_),
      appended_(other.appended_) {}

ScratchWav::~ScratchWav() {
  if (fd_ < 0) return;
  ::close(fd_);
  ::unlink(path_.c_str());
}

EngineError ScratchWav::failed(int error) const {
  return EngineError::io(fmt::format("{}: {}", path_.string(), std::strerror(error)));
}

std::expected<void, EngineError> ScratchWav::append(const float* interleaved, std::uint64_t frames) {
  auto st = write_at(appended_, interleaved, frames);
  if (st) appended_ += frames;
  return st;
}

std::expected<void, EngineError> ScratchWav::write_at(std::uint64_t first, const float* interleaved,
                                                      std::uint64_t frames) const {
  const std::uint64_t frame_bytes = channels_ * sizeof(float);
  int error = 0;
  if (!write_all(fd_, header_ + first * frame_bytes, interleaved, frames * frame_bytes, error))
    return std::unexpected(failed(error));
  return {};
}

std::expected<void, EngineError> ScratchWav::read(std::uint64_t first, std::uint64_t n, float* const* out,
                                                  std::vector<float>& interleaved) const {
  interleaved.resize(n * channels_);
  auto* p = reinterpret_cast<char*>(interleaved.data());
  std::uint64_t offset = header_ + first * channels_ * sizeof(float);
  for (std::size_t left = interleaved.size() * sizeof(float); left > 0;) {
    const ssize_t got = ::pread(fd_, p, left, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::unexpected(failed(got < 0 ? errno : EIO));
    p += got;
    left -= static_cast<std::size_t>(got);
    offset += static_cast<std::uint64_t>(got);
  }
  for (std::uint64_t c = 0; c < channels_; ++c)
    for (std::uint64_t f = 0; f < n; ++f) out[c][f] = interleaved[f * channels_ + c];
  return {};
}

std::expected<model::source::SourcePool::Entry, EngineError> ScratchWav::finish(std::uint64_t frames) {
  std::optional<audio_io::WavRunWriter> writer;
  auto header = header_for(channels_, sample_rate_, frames, writer);
  if (!header) return std::unexpected(header.error());
  if (header->size() != header_)
    return std::unexpected(EngineError::io(fmt::format("{}: header changed length", path_.string())));
  int error = 0;
  if (!write_all(fd_, 0, header->data(), header->size(), error)) return std::unexpected(failed(error));
  if (::ftruncate(fd_, static_cast<off_t>(header_ + frames * channels_ * sizeof(float))) != 0)
    return std::unexpected(failed(errno));
  auto file = platform::ReadFile::open(path_);
  if (!file)
    return std::unexpected(EngineError::io(fmt::format("{}: {}", path_.string(), file.error().message)));
  auto pcm = audio_io::PcmFile::open(std::move(*file));
  if (!pcm)
    return std::unexpected(EngineError::io(fmt::format("{}: {}", path_.string(), pcm.error().message())));
  if (!*pcm) return std::unexpected(EngineError::io(fmt::format("{}: not a float WAV file", path_.string())));
  // The descriptor written through closes; the file stays for the reads, until the process ends.
  ::close(fd_);
  fd_ = -1;
  return model::source::SourceAudio::shared(std::move(**pcm), path_.string());
}

}  // namespace halvorin::engine::io
