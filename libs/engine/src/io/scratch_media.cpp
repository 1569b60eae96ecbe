#include "io/scratch_media.hpp"

#include <halvorin/audio_io/pcm_file.hpp>
#include <halvorin/audio_io/wav_writer.hpp>
#include <halvorin/platform/descriptors.hpp>
#include <halvorin/platform/files.hpp>
#include <halvorin/platform/reading.hpp>

#include <fmt/format.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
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
  error = platform::write_all(fd, data, size, offset);
  return error == 0;
}

// Where a copy stands: every byte there, a system error, or the original ended before its size.
enum class Copied { All, Failed, Ended };

// Bytes [0, size) of `in` into `out`, both at their starts. A clone when the file system shares blocks;
// else the kernel's copy between files, then its copy to a file from any other, then reads and writes
// through a small buffer: each tried when the one before cannot be used between these two files (another
// file system, an old kernel), never after it has copied a byte.
Copied copy_bytes(int in, int out, std::uint64_t size, int& error) {
  if (::ioctl(out, FICLONE, in) == 0) return Copied::All;
  const auto unusable = [](int e) { return e == EXDEV || e == EINVAL || e == ENOSYS || e == EOPNOTSUPP; };
  constexpr std::uint64_t kStep = std::uint64_t{1} << 30;
  std::uint64_t done = 0;
  while (done < size) {
    loff_t from = static_cast<loff_t>(done);
    loff_t to = from;
    const ssize_t n = ::copy_file_range(in, &from, out, &to, std::min(kStep, size - done), 0);
    if (n > 0) {
      done += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n == 0) return Copied::Ended;
    if (errno == EINTR) continue;
    if (done == 0 && unusable(errno)) break;
    error = errno;
    return Copied::Failed;
  }
  while (done < size) {
    off_t from = static_cast<off_t>(done);
    const ssize_t n = ::sendfile(out, in, &from, std::min(kStep, size - done));
    if (n > 0) {
      done += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n == 0) return Copied::Ended;
    if (errno == EINTR) continue;
    if (done == 0 && unusable(errno)) break;
    error = errno;
    return Copied::Failed;
  }
  std::vector<char> buffer(std::min<std::uint64_t>(size - done, std::uint64_t{1} << 20));
  while (done < size) {
    const ssize_t n = ::pread(in, buffer.data(), std::min<std::uint64_t>(buffer.size(), size - done),
                              static_cast<off_t>(done));
    if (n == 0) return Copied::Ended;
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return Copied::Failed;
    }
    if (!write_all(out, done, buffer.data(), static_cast<std::size_t>(n), error)) return Copied::Failed;
    done += static_cast<std::uint64_t>(n);
  }
  return Copied::All;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// A new file of the scratch folder named "{n}.{extension}", created exclusively and open for writing.
std::expected<std::pair<int, fs::path>, EngineError> new_scratch_file(std::string_view extension) {
  auto folder = scratch_folder().get();
  if (!folder) return std::unexpected(folder.error());
  static std::atomic<std::uint64_t> counter{0};
  for (;;) {
    fs::path path = *folder / fmt::format("{}.{}", counter.fetch_add(1) + 1, extension);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return std::pair{fd, std::move(path)};
    if (errno != EEXIST)
      return std::unexpected(EngineError::io(fmt::format("{}: {}", path.string(), std::strerror(errno))));
  }
}

// Closes a descriptor when the scope ends.
struct Closing {
  int fd;
  ~Closing() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::expected<fs::path, EngineError> keep_copy(const fs::path& original, std::string_view extension) {
  const auto failed = [&](const fs::path& path, int error) {
    return std::unexpected(EngineError::io(fmt::format("{}: {}", path.string(), std::strerror(error))));
  };
  const Closing in{::open(original.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return failed(original, errno);
  struct stat before {};
  if (::fstat(in.fd, &before) != 0) return failed(original, errno);
  if (!S_ISREG(before.st_mode))
    return std::unexpected(
        EngineError::io(fmt::format("{}: {}", original.string(), platform::not_regular_error().message)));
  auto made = new_scratch_file(extension);
  if (!made) return std::unexpected(made.error());
  auto& [fd, path] = *made;
  const Closing out{fd};
  int error = 0;
  const Copied copied = copy_bytes(in.fd, out.fd, static_cast<std::uint64_t>(before.st_size), error);
  struct stat after {};
  std::optional<EngineError> why;
  if (copied == Copied::Failed)
    why = EngineError::io(fmt::format("{}: {}", path.string(), std::strerror(error)));
  else if (::fstat(in.fd, &after) != 0)
    why = EngineError::io(fmt::format("{}: {}", original.string(), std::strerror(errno)));
  else if (copied == Copied::Ended || !same_file(before, after))
    why = EngineError::io(fmt::format("{}: {}", original.string(), platform::changed_error().message));
  if (why) {
    ::unlink(path.c_str());
    return std::unexpected(std::move(*why));
  }
  return std::move(path);
}

std::expected<ScratchWav, EngineError> ScratchWav::create(std::uint64_t channels, std::uint32_t sample_rate) {
  // The header's length does not depend on the frame count (the room for a 64-bit size is always kept),
  // so the samples can go in before it is known.
  std::optional<audio_io::WavRunWriter> writer;
  auto header = header_for(channels, sample_rate, 0, writer);
  if (!header) return std::unexpected(header.error());
  auto made = new_scratch_file("wav");
  if (!made) return std::unexpected(made.error());
  return ScratchWav(made->first, std::move(made->second), channels, sample_rate, header->size());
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
  // The descriptor written through closes; the file stays for the reads, until nothing holds its audio.
  ::close(fd_);
  fd_ = -1;
  return model::source::SourceAudio::owning(std::move(**pcm), path_.string());
}

}  // namespace halvorin::engine::io
