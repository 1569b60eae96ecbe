#include "io/scratch_media.hpp"

#include <halvorin/audio_io/pcm_file.hpp>
#include <halvorin/audio_io/wav_writer.hpp>
#include <halvorin/base/text.hpp>
#include <halvorin/platform/descriptors.hpp>
#include <halvorin/platform/files.hpp>
#include <halvorin/platform/fingerprint.hpp>
#include <halvorin/platform/reading.hpp>

#include <fmt/format.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <map>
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

// The scratch files whose bytes are exactly those a save writes, with their fingerprints, by path. A path
// is never given twice in a process, so one whose file has gone since can stay.
struct StoredForm {
  std::mutex mutex;
  std::map<std::string, std::uint64_t> files;
};

StoredForm& stored_forms() {
  static auto& stored = *new StoredForm();
  return stored;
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
    // The folder is the process's alone; its files get the mode of any file the user makes, which a save
    // that links one into a session's folder keeps.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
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

namespace {

// Whether a file made in `folder` would get the owner, group and permissions the file `st` has: a folder
// that hands its group or a default access list to what is made in it (a shared project folder) would not
// give them to a second name of a file made elsewhere.
bool made_alike(const fs::path& folder, const struct stat& st) {
  struct stat there {};
  if (::stat(folder.c_str(), &there) != 0) return false;
  const gid_t group = (there.st_mode & S_ISGID) != 0 ? there.st_gid : ::getegid();
  if (st.st_uid != ::geteuid() || st.st_gid != group) return false;
  return ::getxattr(folder.c_str(), "system.posix_acl_default", nullptr, 0) < 0 && errno != ERANGE;
}

}  // namespace

std::optional<std::uint64_t> stored_form(const fs::path& file) {
  auto& stored = stored_forms();
  std::lock_guard lock(stored.mutex);
  const auto found = stored.files.find(file.string());
  if (found == stored.files.end()) return std::nullopt;
  return found->second;
}

std::expected<Placed, int> place_kept(const fs::path& kept, std::uint64_t size, const fs::path& to,
                                      bool link) {
  const Closing in{::open(kept.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return std::unexpected(errno);
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) return std::unexpected(errno);
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != size) return std::unexpected(EIO);
  if (link && made_alike(to.parent_path(), st)) {
    if (::link(kept.c_str(), to.c_str()) == 0) {
      if (::fsync(in.fd) == 0) return Placed::Linked;
      const int error = errno;
      ::unlink(to.c_str());
      return std::unexpected(error);
    }
    // Another file system, or one without hard links: the bytes are copied.
    if (errno != EXDEV && errno != EPERM && errno != EMLINK && errno != ENOTSUP && errno != EOPNOTSUPP)
      return std::unexpected(errno);
  }
  const Closing out{::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666)};
  if (out.fd < 0) return std::unexpected(errno);
  int error = 0;
  const Copied copied = copy_bytes(in.fd, out.fd, size, error);
  if (copied == Copied::Ended) error = EIO;
  if (copied == Copied::All && ::fsync(out.fd) != 0) error = errno;
  if (error == 0) return Placed::Copied;
  ::unlink(to.c_str());
  return std::unexpected(error);
}

void drop_scratch_name(const fs::path& kept) {
  auto& stored = stored_forms();
  {
    std::lock_guard lock(stored.mutex);
    stored.files.erase(kept.string());
  }
  ::unlink(kept.c_str());
}

// What has gone into a scratch file so far: the fingerprint of the frames written, the stretches of
// frames written, whether one was written twice and whether every sample was finite.
struct ScratchWav::Written {
  std::mutex mutex;
  platform::Fingerprint frames;
  std::map<std::uint64_t, std::uint64_t> stretches;  // [first, second), apart and not touching
  bool overlapped = false;
  bool finite = true;
};

std::expected<ScratchWav, EngineError> ScratchWav::create(std::uint64_t channels, std::uint32_t sample_rate) {
  const auto header = audio_io::WavRunWriter::create(channels, sample_rate, 0, audio_io::BitDepth::Float32,
                                                     false, std::nullopt, false);
  if (!header) return std::unexpected(EngineError::io(header.error().message()));
  auto made = new_scratch_file("wav");
  if (!made) return std::unexpected(made.error());
  auto file = audio_io::FloatWavFile::adopt(made->first, made->second.string(), channels, sample_rate);
  if (!file) {
    ::unlink(made->second.c_str());
    return std::unexpected(EngineError::io(file.error().message()));
  }
  return ScratchWav(std::move(*file), sample_rate, header->bytes().size());
}

ScratchWav::ScratchWav(audio_io::FloatWavFile file, std::uint32_t sample_rate, std::uint64_t header_bytes)
    : file_(std::move(file)),
      sample_rate_(sample_rate),
      header_bytes_(header_bytes),
      written_(std::make_unique<Written>()) {}

ScratchWav::ScratchWav(ScratchWav&& other) noexcept
    : file_(std::move(other.file_)),
      sample_rate_(other.sample_rate_),
      header_bytes_(other.header_bytes_),
      written_(std::move(other.written_)),
      appended_(other.appended_),
      kept_(std::exchange(other.kept_, true)) {}

ScratchWav::~ScratchWav() {
  if (!kept_) ::unlink(file_.path().c_str());
}

void ScratchWav::note(std::uint64_t first, const float* interleaved, std::uint64_t frames) const {
  if (frames == 0) return;
  const std::uint64_t n = frames * channels();
  // A float whose exponent bits are all set is an infinity or a NaN: the save's writer stores 0 for it.
  // Its exponent plus one carries into the top bit, which no other exponent reaches.
  constexpr std::uint32_t kExponent = 0x7f800000u;
  constexpr std::uint32_t kOne = 0x00800000u;
  std::uint32_t carried = 0;
  for (std::uint64_t k = 0; k < n; ++k)
    carried |= (std::bit_cast<std::uint32_t>(interleaved[k]) & kExponent) + kOne;
  const bool finite = (carried & 0x80000000u) == 0;
  platform::Fingerprint part;
  part.add(header_bytes_ + first * channels() * sizeof(float),
           std::span(reinterpret_cast<const std::uint8_t*>(interleaved), n * sizeof(float)));
  Written& w = *written_;
  std::lock_guard lock(w.mutex);
  w.finite = w.finite && finite;
  w.frames.add(part);
  const std::uint64_t end = first + frames;
  auto next = w.stretches.lower_bound(first);
  const bool after_one = next != w.stretches.begin();
  if ((after_one && std::prev(next)->second > first) || (next != w.stretches.end() && next->first < end)) {
    w.overlapped = true;
    return;
  }
  std::uint64_t from = first;
  std::uint64_t to = end;
  if (after_one && std::prev(next)->second == first) {
    from = std::prev(next)->first;
    w.stretches.erase(std::prev(next));
  }
  if (next != w.stretches.end() && next->first == end) {
    to = next->second;
    w.stretches.erase(next);
  }
  w.stretches.emplace(from, to);
}

std::expected<void, EngineError> ScratchWav::append(const float* interleaved, std::uint64_t frames) {
  auto st = file_.append(interleaved, frames);
  if (!st) return std::unexpected(EngineError::io(st.error().message()));
  note(appended_, interleaved, frames);
  appended_ += frames;
  return {};
}

std::expected<void, EngineError> ScratchWav::write_at(std::uint64_t first, const float* interleaved,
                                                      std::uint64_t frames) const {
  auto st = file_.write_at(first, interleaved, frames);
  if (!st) return std::unexpected(EngineError::io(st.error().message()));
  note(first, interleaved, frames);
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
  // A save flushes it to the disk, where it is to stay: the writing starts now, beside the work that
  // follows, rather than when the save waits for it.
  if (const Closing written{::open(file_.path().c_str(), O_RDONLY | O_CLOEXEC)}; written.fd >= 0)
    (void)::sync_file_range(written.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  // Its fingerprint is known when every frame it holds was written once and nothing past them.
  const Written& w = *written_;
  const bool whole = frames == 0 ? w.stretches.empty()
                                 : w.stretches.size() == 1 && w.stretches.begin()->first == 0 &&
                                       w.stretches.begin()->second == frames;
  auto header = audio_io::WavRunWriter::create(channels(), sample_rate_, frames, audio_io::BitDepth::Float32,
                                               false, std::nullopt, false);
  if (whole && !w.overlapped && header && header->bytes().size() == header_bytes_) {
    platform::Fingerprint bytes = w.frames;
    const auto head = header->bytes();
    bytes.add(0, std::span<const std::uint8_t>(head.data(), head.size()));
    const std::uint64_t fingerprint = bytes.value(header_bytes_ + frames * channels() * sizeof(float));
    // Read from a reader told the fingerprint: a move of the file's status alone (a save's link given and
    // taken back) is then told by its bytes, and its reads need not fingerprint them. Only such a copy is
    // linked by a save: one read otherwise would take the link taken back for a rewrite.
    bool told = false;
    if (auto file = platform::ReadFile::open(file_.path())) {
      file->written_as(fingerprint);
      if (auto reader = audio_io::PcmFile::open(std::move(*file)); reader && *reader) {
        pcm = std::move(**reader);
        told = true;
      }
    }
    if (told && w.finite) {
      auto& stored = stored_forms();
      std::lock_guard lock(stored.mutex);
      stored.files.emplace(file_.path(), fingerprint);
    }
  }
  return model::source::SourceAudio::owning(std::move(*pcm), file_.path());
}

}  // namespace halvorin::engine::io
