#include "io/scratch_media.hpp"

#include <halvorin/audio_io/pcm_file.hpp>
#include <halvorin/base/text.hpp>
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
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>

namespace halvorin::engine::io {

namespace {

namespace fs = std::filesystem;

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

  // The folder when it has been made, without making it.
  std::optional<fs::path> made() {
    std::lock_guard lock(mutex_);
    if (folder_ && folder_->ours()) return folder_->path();
    return std::nullopt;
  }

 private:
  std::mutex mutex_;
  std::optional<platform::TempFolder> folder_;
};

ScratchFolder& scratch_folder() {
  static ScratchFolder folder;
  return folder;
}

bool write_all(int fd, std::uint64_t offset, const void* data, std::size_t size, int& error) {
  error = platform::write_all(fd, data, size, offset);
  return error == 0;
}

// Where a copy stands: every byte there, a system error, or the original ended before its size.
enum class Copied { All, Failed, Ended };

// Bytes [done, size) moved by one of the kernel's copies, `copy(at, most)` telling how many it moved (or -1
// with errno), `done` kept up to date. None when the call cannot be used between these two files (another
// file system, an old kernel: it failed before moving a byte), so the next way may be tried.
template <class Copy>
std::optional<Copied> kernel_copy(std::uint64_t& done, std::uint64_t size, int& error, const Copy& copy) {
  const auto unusable = [](int e) { return e == EXDEV || e == EINVAL || e == ENOSYS || e == EOPNOTSUPP; };
  constexpr std::uint64_t kStep = std::uint64_t{1} << 30;
  while (done < size) {
    const ssize_t n = copy(done, std::min(kStep, size - done));
    if (n > 0) {
      done += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n == 0) return Copied::Ended;
    if (errno == EINTR) continue;
    if (done == 0 && unusable(errno)) return std::nullopt;
    error = errno;
    return Copied::Failed;
  }
  return Copied::All;
}

// Bytes [0, size) of `in` into `out`, both at their starts. A clone when the file system shares blocks;
// else the kernel's copy between files, then its copy to a file from any other, then reads and writes
// through a small buffer: each tried when the one before cannot be used between these two files, never
// after it has copied a byte.
Copied copy_bytes(int in, int out, std::uint64_t size, int& error) {
  if (::ioctl(out, FICLONE, in) == 0) return Copied::All;
  std::uint64_t done = 0;
  const auto between_files = [&](std::uint64_t at, std::uint64_t most) {
    loff_t from = static_cast<loff_t>(at);
    loff_t to = from;
    return ::copy_file_range(in, &from, out, &to, most, 0);
  };
  if (auto copied = kernel_copy(done, size, error, between_files)) return *copied;
  const auto to_file = [&](std::uint64_t at, std::uint64_t most) {
    off_t from = static_cast<off_t>(at);
    return ::sendfile(out, in, &from, most);
  };
  if (auto copied = kernel_copy(done, size, error, to_file)) return *copied;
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

bool in_keeping(const fs::path& file) {
  const auto folder = scratch_folder().made();
  return folder && file.parent_path() == *folder;
}

std::expected<model::source::SourcePool::Entry, EngineError> keep_audio(
    const model::source::SourceAudio& audio) {
  const auto failed = [](const audio_io::AudioError& e) {
    return std::unexpected(EngineError::io(e.message()));
  };
  const fs::path original(audio.file_path());
  if (original.empty()) return std::unexpected(EngineError::io("audio held in memory has no file to keep"));
  // The name has to give the file opened before and after the copy: a file renamed over it meanwhile
  // shows only by name.
  if (auto st = audio.check(); !st) return failed(st.error());
  std::string extension = "wav";
  if (auto ext = original.extension().string(); ext.size() > 1 && base::is_valid_utf8(ext))
    extension = ext.substr(1);
  auto kept = keep_copy(original, extension);
  if (!kept) return std::unexpected(kept.error());
  const auto drop = [&](EngineError why) {
    ::unlink(kept->c_str());
    return std::unexpected(std::move(why));
  };
  if (auto st = audio.check(); !st) return drop(EngineError::io(st.error().message()));
  auto opened = platform::ReadFile::open(*kept);
  if (!opened) return drop(EngineError::io(fmt::format("{}: {}", kept->string(), opened.error().message)));
  auto pcm = audio_io::PcmFile::open(std::move(*opened));
  if (!pcm || !*pcm || (*pcm)->frames() != audio.frames() || (*pcm)->channels() != audio.channel_count() ||
      (*pcm)->sample_rate() != audio.sample_rate())
    return drop(EngineError::io(fmt::format("{}: {}", original.string(), platform::changed_error().message)));
  return model::source::SourceAudio::owning(std::move(**pcm), kept->string());
}

std::expected<ScratchWav, EngineError> ScratchWav::create(std::uint64_t channels, std::uint32_t sample_rate) {
  auto made = new_scratch_file("wav");
  if (!made) return std::unexpected(made.error());
  auto file = audio_io::FloatWavFile::adopt(made->first, made->second.string(), channels, sample_rate);
  if (!file) {
    ::unlink(made->second.c_str());
    return std::unexpected(EngineError::io(file.error().message()));
  }
  return ScratchWav(std::move(*file));
}

ScratchWav::ScratchWav(ScratchWav&& other) noexcept
    : file_(std::move(other.file_)), kept_(std::exchange(other.kept_, true)) {}

ScratchWav::~ScratchWav() {
  if (!kept_) ::unlink(file_.path().c_str());
}

std::expected<void, EngineError> ScratchWav::append(const float* interleaved, std::uint64_t frames) {
  auto st = file_.append(interleaved, frames);
  if (!st) return std::unexpected(EngineError::io(st.error().message()));
  return {};
}

std::expected<void, EngineError> ScratchWav::write_at(std::uint64_t first, const float* interleaved,
                                                      std::uint64_t frames) const {
  auto st = file_.write_at(first, interleaved, frames);
  if (!st) return std::unexpected(EngineError::io(st.error().message()));
  return {};
}

std::expected<void, EngineError> ScratchWav::read(std::uint64_t first, std::uint64_t n, float* const* out,
                                                  std::vector<float>& interleaved) const {
  auto st = file_.read(first, n, out, interleaved);
  if (!st) return std::unexpected(EngineError::io(st.error().message()));
  return {};
}

std::expected<model::source::SourcePool::Entry, EngineError> ScratchWav::finish(std::uint64_t frames) {
  auto pcm = file_.finish(frames);
  if (!pcm) return std::unexpected(EngineError::io(pcm.error().message()));
  // The file stays for the reads, until nothing holds its audio.
  kept_ = true;
  return model::source::SourceAudio::owning(std::move(*pcm), file_.path());
}

}  // namespace halvorin::engine::io
