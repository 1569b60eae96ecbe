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
#include <linux/falloc.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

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

std::optional<std::uint64_t> stored_form(std::string_view file) {
  auto& stored = stored_forms();
  std::lock_guard lock(stored.mutex);
  const auto found = stored.files.find(std::string(file));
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
    if (::link(kept.c_str(), to.c_str()) == 0) return Placed::Linked;
    // Another file system, or one without hard links: the bytes are copied.
    if (errno != EXDEV && errno != EPERM && errno != EMLINK && errno != ENOTSUP && errno != EOPNOTSUPP)
      return std::unexpected(errno);
  }
  const Closing out{::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666)};
  if (out.fd < 0) return std::unexpected(errno);
  int error = 0;
  const Copied copied = copy_bytes(in.fd, out.fd, size, error);
  if (copied == Copied::Ended) error = EIO;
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

namespace {

// Frames appended in order are gathered into a buffer of this many bytes and written from it past the
// cache, in whole blocks at block-aligned offsets, as such writes must be; at most a block's part is left
// over from one write to the next, so a run of up to `kStageBytes` always fits after it. The buffer lies in
// huge pages where the system gives them: the kernel pins a write's pages for the device, one by one.
constexpr std::size_t kStageBlock = 4096;
constexpr std::size_t kStageCapacity = std::size_t{4} << 20;
constexpr std::size_t kStageBytes = kStageCapacity - kStageBlock;
constexpr std::size_t kHugePage = std::size_t{2} << 20;

// Staging buffers kept from file to file: a fresh one would fault in its pages for every file imported.
class StageBuffers {
 public:
  std::uint8_t* take() {
    {
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        std::uint8_t* buffer = free_.back();
        free_.pop_back();
        return buffer;
      }
    }
    void* buffer = std::aligned_alloc(kHugePage, kStageCapacity);
    if (buffer != nullptr) (void)::madvise(buffer, kStageCapacity, MADV_HUGEPAGE);
    return static_cast<std::uint8_t*>(buffer);
  }
  void give_back(std::uint8_t* buffer) {
    if (buffer == nullptr) return;
    std::lock_guard lock(mutex_);
    if (free_.size() < 4) {
      free_.push_back(buffer);
      return;
    }
    std::free(buffer);
  }

 private:
  std::mutex mutex_;
  std::vector<std::uint8_t*> free_;
};

StageBuffers& stage_buffers() {
  static auto& buffers = *new StageBuffers();
  return buffers;
}

}  // namespace

// The bytes appended and not yet written, from `start` on (a block boundary) in `buffer`, and a second
// descriptor of the file opened to write them past the system's cache. Such a write waits for the disk: it
// is made on a thread of the file's own from a second buffer, while the next frames fill the first, so the
// conversion and the disk work side by side as they do through the cache. The first block (the header) is
// held back and written through the cache at the end, where the header's final form then lands in the
// cached block rather than a block read back from the disk. Should a write past the cache fail (a file
// system that refuses some), the descriptor writes through the cache from then on.
struct ScratchWav::Staged {
  int fd = -1;
  std::uint8_t* buffer = nullptr;
  std::uint8_t* spare = nullptr;  // being written, or free
  std::uint64_t start = 0;
  std::size_t used = 0;
  std::array<std::uint8_t, kStageBlock> head{};
  bool head_held = false;
  std::vector<float> spill;  // room for more frames at once than the buffer takes
  std::mutex settling;       // settling from reads on several threads

  // The write in flight and its writer.
  struct Write {
    const std::uint8_t* bytes = nullptr;
    std::size_t n = 0;
    std::uint64_t at = 0;
  };
  std::thread writer;
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<Write> queued;
  bool writing = false;
  bool quit = false;
  int result = 0;
  bool direct = true;       // the descriptor still writes past the cache
  bool wrote_past = false;  // a write went past it
  bool fell_back = false;   // a write past it was refused

  ~Staged() {
    if (writer.joinable()) {
      {
        std::lock_guard lock(mutex);
        quit = true;
      }
      changed.notify_all();
      writer.join();
    }
    if (fd >= 0) ::close(fd);
    stage_buffers().give_back(buffer);
    stage_buffers().give_back(spare);
  }

  // Bytes written at `at`, past the cache when it takes them, else through it.
  int write(const std::uint8_t* bytes, std::size_t n, std::uint64_t at) {
    if (n == 0) return 0;
    if (const int error = platform::write_all(fd, bytes, n, at); error == 0) {
      if (direct) wrote_past = true;
      return 0;
    }
    fell_back = direct;
    if (const int error = through_cache()) return error;
    return platform::write_all(fd, bytes, n, at);
  }

  // The descriptor writing through the cache from now on.
  int through_cache() {
    direct = false;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ((flags & O_DIRECT) != 0 && ::fcntl(fd, F_SETFL, flags & ~O_DIRECT) != 0)) return errno;
    return 0;
  }

  // Whether the file's bytes went past the cache: some were written so, and none had to be written through
  // it instead (all but its first block and the part of its last).
  bool past_cache() const { return wrote_past && !fell_back; }

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return queued || quit; });
      if (!queued) return;
      const Write w = *queued;
      queued.reset();
      lock.unlock();
      const int error = write(w.bytes, w.n, w.at);
      lock.lock();
      if (result == 0) result = error;
      writing = false;
      changed.notify_all();
    }
  }

  // The write in flight done: its error, or 0.
  int wait() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return !writing; });
    return std::exchange(result, 0);
  }

  // The whole blocks gathered handed to the writer; what is left of the last one goes to the start of the
  // other buffer, which the next frames then fill.
  int write_blocks() {
    const std::size_t whole = used / kStageBlock * kStageBlock;
    std::size_t from = 0;
    if (start == 0 && whole > 0) {
      std::memcpy(head.data(), buffer, kStageBlock);
      head_held = true;
      from = kStageBlock;
    }
    if (const int error = wait()) return error;
    if (spare == nullptr) spare = stage_buffers().take();
    if (spare != nullptr && !writer.joinable()) {
      try {
        writer = std::thread([this] { run(); });
      } catch (const std::system_error&) {  // no thread to be had (a cap on them, or on memory)
      }
    }
    if (!writer.joinable()) {
      // No second buffer or no writer: written here and now.
      if (const int error = write(buffer + from, whole - from, start + from)) return error;
      std::memmove(buffer, buffer + whole, used - whole);
    } else {
      {
        std::lock_guard lock(mutex);
        queued = Write{buffer + from, whole - from, start + from};
        writing = true;
      }
      changed.notify_all();
      std::memcpy(spare, buffer + whole, used - whole);
      std::swap(buffer, spare);
    }
    start += whole;
    used -= whole;
    return 0;
  }

  // Everything gathered written, through the cache, the first block last.
  int write_rest() {
    if (const int error = wait()) return error;
    if (const int error = through_cache()) return error;
    if (const int error = write(buffer, used, start)) return error;
    start += used;
    used = 0;
    if (head_held) {
      if (const int error = platform::write_all(fd, head.data(), head.size(), 0)) return error;
      head_held = false;
    }
    return 0;
  }
};

// What has gone into a scratch file so far: the fingerprint of the frames written, the stretches of
// frames written, whether one was written twice and whether every sample was finite.
struct ScratchWav::Written {
  std::mutex mutex;
  platform::Fingerprint frames;
  std::map<std::uint64_t, std::uint64_t> stretches;  // [first, second), apart and not touching
  bool overlapped = false;
  bool finite = true;
  int failed = 0;            // the system's error of a write of staged frames
  std::vector<float> spill;  // room for frames appended when they are not staged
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
  // Appends are staged for writing past the cache when the file opens that way; else (a file system
  // without such writes) they are written as they come.
  std::unique_ptr<Staged> staged;
  const std::uint64_t header_bytes = header->bytes().size();
  if (header_bytes % sizeof(float) == 0 && header_bytes < kStageBlock) {
    const int fd = ::open(made->second.c_str(), O_WRONLY | O_DIRECT | O_CLOEXEC);
    if (fd >= 0) {
      staged = std::make_unique<Staged>();
      staged->fd = fd;
      staged->buffer = stage_buffers().take();
      if (staged->buffer == nullptr) {
        staged.reset();
      } else {
        // The header's place, written at the end.
        std::memset(staged->buffer, 0, header_bytes);
        staged->used = header_bytes;
      }
    }
  }
  return ScratchWav(std::move(*file), sample_rate, header_bytes, std::move(staged));
}

ScratchWav::ScratchWav(audio_io::FloatWavFile file, std::uint32_t sample_rate, std::uint64_t header_bytes,
                       std::unique_ptr<Staged> staged)
    : file_(std::move(file)),
      sample_rate_(sample_rate),
      header_bytes_(header_bytes),
      written_(std::make_unique<Written>()),
      staged_(std::move(staged)) {}

ScratchWav::ScratchWav(ScratchWav&& other) noexcept
    : file_(std::move(other.file_)),
      sample_rate_(other.sample_rate_),
      header_bytes_(other.header_bytes_),
      written_(std::move(other.written_)),
      staged_(std::move(other.staged_)),
      appended_(other.appended_),
      kept_(std::exchange(other.kept_, true)) {}

ScratchWav::~ScratchWav() {
  if (!kept_) ::unlink(file_.path().c_str());
}

void ScratchWav::note(std::uint64_t first, const float* interleaved, std::uint64_t frames, bool finite) const {
  if (frames == 0) return;
  const std::uint64_t n = frames * channels();
  if (!finite) {
    // A float whose exponent bits are all set is an infinity or a NaN: the save's writer stores 0 for it.
    // Its exponent plus one carries into the top bit, which no other exponent reaches.
    constexpr std::uint32_t kExponent = 0x7f800000u;
    constexpr std::uint32_t kOne = 0x00800000u;
    std::uint32_t carried = 0;
    for (std::uint64_t k = 0; k < n; ++k)
      carried |= (std::bit_cast<std::uint32_t>(interleaved[k]) & kExponent) + kOne;
    finite = (carried & 0x80000000u) == 0;
  }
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

float* ScratchWav::room_for(std::uint64_t frames) {
  const std::uint64_t bytes = frames * channels() * sizeof(float);
  Staged* staged = staged_.get();
  if (staged == nullptr || bytes > kStageBytes) {
    std::vector<float>& spill = staged != nullptr ? staged->spill : written_->spill;
    if (spill.size() < frames * channels()) spill.resize(frames * channels());
    return spill.data();
  }
  if (staged->used + bytes > kStageCapacity) {
    if (const int error = staged->write_blocks()) {
      // The failure is told when the frames are appended; until then they go to the spill buffer.
      written_->failed = error;
      if (staged->spill.size() < frames * channels()) staged->spill.resize(frames * channels());
      return staged->spill.data();
    }
  }
  return reinterpret_cast<float*>(staged->buffer + staged->used);
}

std::expected<void, EngineError> ScratchWav::appended(const float* interleaved, std::uint64_t frames, bool finite) {
  const auto failed = [&](int error) {
    return std::unexpected(EngineError::io(fmt::format("{}: {}", file_.path(), std::strerror(error))));
  };
  if (written_->failed != 0) return failed(written_->failed);
  const std::uint64_t bytes = frames * channels() * sizeof(float);
  Staged* staged = staged_.get();
  if (staged == nullptr) {
    auto st = file_.write_at(appended_, interleaved, frames);
    if (!st) return std::unexpected(EngineError::io(st.error().message()));
  } else if (reinterpret_cast<const std::uint8_t*>(interleaved) == staged->buffer + staged->used) {
    staged->used += bytes;
  } else {
    // Frames from elsewhere are gathered a buffer's worth at a time.
    const auto* from = reinterpret_cast<const std::uint8_t*>(interleaved);
    for (std::uint64_t left = bytes; left > 0;) {
      if (staged->used == kStageCapacity)
        if (const int error = staged->write_blocks()) return failed(error);
      const std::size_t n = std::min<std::uint64_t>(left, kStageCapacity - staged->used);
      std::memcpy(staged->buffer + staged->used, from, n);
      staged->used += n;
      from += n;
      left -= n;
    }
  }
  note(appended_, interleaved, frames, finite);
  appended_ += frames;
  return {};
}

std::expected<void, EngineError> ScratchWav::append(const float* interleaved, std::uint64_t frames) {
  return appended(interleaved, frames, false);
}

std::expected<void, EngineError> ScratchWav::append_planar(std::span<const float* const> planes,
                                                           std::uint64_t frames) {
  const std::uint64_t c = channels();
  // Runs that fit the staging buffer whole, so they are interleaved straight where they are written from.
  const std::uint64_t run = std::max<std::uint64_t>(kStageBytes / 2 / (c * sizeof(float)), 1);
  for (std::uint64_t at = 0; at < frames; at += run) {
    const std::uint64_t n = std::min(run, frames - at);
    const auto interleave = [&](float* to) {
      for (std::uint64_t ch = 0; ch < c; ++ch) {
        const float* from = planes[ch] + at;
        for (std::uint64_t f = 0; f < n; ++f) to[f * c + ch] = from[f];
      }
    };
    if (auto st = append_filled(n, false, interleave); !st) return st;
  }
  return {};
}

std::expected<void, EngineError> ScratchWav::settle() const {
  Staged* staged = staged_.get();
  if (staged == nullptr) return {};
  std::lock_guard lock(staged->settling);
  int error = written_->failed;
  if (error == 0 && (staged->used > 0 || staged->head_held)) error = staged->write_rest();
  if (error == 0) return {};
  written_->failed = error;
  return std::unexpected(EngineError::io(fmt::format("{}: {}", file_.path(), std::strerror(error))));
}

std::expected<void, EngineError> ScratchWav::write_at(std::uint64_t first, const float* interleaved,
                                                      std::uint64_t frames) const {
  if (auto st = settle(); !st) return st;
  auto st = file_.write_at(first, interleaved, frames);
  if (!st) return std::unexpected(EngineError::io(st.error().message()));
  note(first, interleaved, frames);
  return {};
}

std::expected<void, EngineError> ScratchWav::read(std::uint64_t first, std::uint64_t n, float* const* out,
                                                  std::vector<float>& interleaved) const {
  if (auto st = settle(); !st) return st;
  auto st = file_.read(first, n, out, interleaved);
  if (!st) return std::unexpected(EngineError::io(st.error().message()));
  return {};
}

std::expected<model::source::SourcePool::Entry, EngineError> ScratchWav::finish(std::uint64_t frames) {
  if (auto st = settle(); !st) return std::unexpected(st.error());
  const bool past_cache = staged_ != nullptr && staged_->past_cache();
  staged_.reset();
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
    // taken back) is then told by its bytes without reading it through first. Only such a copy is
    // linked by a save: one read otherwise would take the link taken back for a rewrite.
    bool told = false;
    if (auto file = platform::ReadFile::open(file_.path())) {
      file->written_as(fingerprint);
      // Read back past the cache as it was written: a render right after an import would otherwise fill
      // as many fresh pages of the cache as the copy has bytes, which costs more than the import did.
      if (past_cache) file->written_past_cache();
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

namespace {

// Short renders, several to a file of the keeping: a file of its own for each costs more than the render
// (its creation, the opens that fingerprint and check it, and a wait for the clock to pass its stamps),
// which a command over thousands of short clips would pay thousands of times, and holding them in memory
// has the memory grow with their number. Each render is written whole at the end of the current pack, in
// the very bytes of a float WAV file of its own, and read as such a file through a part of the pack's one
// reader; a pack takes renders until it holds `kPackBytes`.
constexpr std::uint64_t kPackBytes = std::uint64_t{64} << 20;

// A pack: removed by the process that made it once it takes no more renders and nothing reads one in it.
struct PackFile {
  std::string path;
  int fd = -1;  // written through, and holes punched through
  pid_t owner = 0;
  PackFile(std::string p, int f) : path(std::move(p)), fd(f), owner(::getpid()) {}
  PackFile(const PackFile&) = delete;
  PackFile& operator=(const PackFile&) = delete;
  ~PackFile() {
    ::close(fd);
    if (owner == ::getpid()) ::unlink(path.c_str());
  }
};

// A render in a pack: once nothing reads it, the whole blocks that hold its bytes alone are given back to
// the file system, so that a pack whose other renders live on holds no more than they do.
struct PackedRender {
  std::shared_ptr<PackFile> pack;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  PackedRender(std::shared_ptr<PackFile> p, std::uint64_t at, std::uint64_t n)
      : pack(std::move(p)), offset(at), size(n) {}
  PackedRender(const PackedRender&) = delete;
  PackedRender& operator=(const PackedRender&) = delete;
  ~PackedRender() {
    constexpr std::uint64_t kBlock = 4096;
    const std::uint64_t from = (offset + kBlock - 1) / kBlock * kBlock;
    const std::uint64_t to = (offset + size) / kBlock * kBlock;
    if (to > from && pack->owner == ::getpid())
      (void)::fallocate(pack->fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from),
                        static_cast<off_t>(to - from));
  }
};

class RenderPacks {
 public:
  // The audio of `image`, the bytes of a float WAV file of `frames` frames in `channels` channels at
  // `sample_rate`, written into the current pack.
  std::expected<model::source::SourcePool::Entry, EngineError> add(std::span<const std::uint8_t> image,
                                                                   std::uint64_t channels,
                                                                   std::uint32_t sample_rate,
                                                                   std::uint64_t frames) {
    std::shared_ptr<PackFile> pack;
    platform::ReadFile part;
    std::uint64_t offset = 0;
    {
      std::lock_guard lock(mutex_);
      pack = pack_.lock();
      if (!pack || pack->owner != ::getpid() || used_ + image.size() > kPackBytes) {
        auto started = start();
        if (!started) return std::unexpected(started.error());
        pack = std::move(*started);
      }
      offset = used_;
      if (const int error = platform::write_all(pack->fd, image.data(), image.size(), offset))
        return std::unexpected(EngineError::io(fmt::format("{}: {}", pack->path, std::strerror(error))));
      used_ += image.size();
      part = reader_.part(offset, image.size());
    }
    const auto failed = [&](std::string why) {
      return std::unexpected(EngineError::io(fmt::format("{}: {}", pack->path, why)));
    };
    auto pcm = audio_io::PcmFile::open(std::move(part));
    if (!pcm) return failed(pcm.error().message());
    if (!*pcm || (*pcm)->frames() != frames || (*pcm)->channels() != channels ||
        (*pcm)->sample_rate() != sample_rate)
      return failed(platform::changed_error().message);
    auto keeper = std::make_shared<const PackedRender>(pack, offset, image.size());
    return model::source::SourceAudio::within(std::move(**pcm), pack->path, std::move(keeper));
  }

 private:
  // A new pack in place of the current one, which goes with the last render read from it. The current
  // pack is not held here: once no render in it is read any more it goes, though it could take more.
  std::expected<std::shared_ptr<PackFile>, EngineError> start() {
    auto made = new_scratch_file("pack");
    if (!made) return std::unexpected(made.error());
    auto pack = std::make_shared<PackFile>(made->second.string(), made->first);
    auto reader = platform::ReadFile::open(made->second);
    if (!reader)
      return std::unexpected(EngineError::io(fmt::format("{}: {}", pack->path, reader.error().message)));
    reader->grows();
    pack_ = pack;
    reader_ = std::move(*reader);
    used_ = 0;
    return pack;
  }

  std::mutex mutex_;
  std::weak_ptr<PackFile> pack_;
  platform::ReadFile reader_;  // of the whole pack, which grows
  std::uint64_t used_ = 0;
};

RenderPacks& render_packs() {
  static auto& packs = *new RenderPacks();
  return packs;
}

// A render of `frames` frames held a channel at a time, written into a pack.
std::expected<model::source::SourcePool::Entry, EngineError> pack_render(
    const std::vector<std::vector<float>>& held, std::uint64_t frames, std::uint32_t sample_rate) {
  const std::uint64_t channels = held.size();
  auto header = audio_io::WavRunWriter::create(channels, sample_rate, frames, audio_io::BitDepth::Float32,
                                               false, std::nullopt, false);
  if (!header) return std::unexpected(EngineError::io(header.error().message()));
  const auto head = header->bytes();
  std::vector<std::uint8_t> image(head.size() + frames * channels * sizeof(float));
  std::memcpy(image.data(), head.data(), head.size());
  std::uint8_t* samples = image.data() + head.size();
  for (std::uint64_t c = 0; c < channels; ++c)
    for (std::uint64_t f = 0; f < frames; ++f)
      std::memcpy(samples + (f * channels + c) * sizeof(float), &held[c][f], sizeof(float));
  return render_packs().add(image, channels, sample_rate, frames);
}

}  // namespace

std::expected<model::source::SourcePool::Entry, EngineError> render_kept(
    std::uint64_t channels, std::uint32_t sample_rate,
    const std::function<std::expected<void, EngineError>(const KeptSink&)>& render) {
  // A short render is gathered in memory and written whole into a pack, shared with other short renders
  // (`pack_render`). A longer one gets a file of its own, made once the render outgrows
  // `kRenderHeldBytes`, in the first stretch's channels: a render's channel count is the renderer's to tell.
  std::vector<std::vector<float>> held;
  std::uint64_t held_bytes = 0;
  std::optional<ScratchWav> out;
  std::optional<EngineError> failure;
  std::uint64_t frames = 0;
  const auto spill = [&]() {
    auto file = ScratchWav::create(std::max<std::uint64_t>(held.size(), 1), sample_rate);
    if (!file) {
      failure = file.error();
      return false;
    }
    out.emplace(std::move(*file));
    std::vector<const float*> planes;
    for (const auto& ch : held) planes.push_back(ch.data());
    if (auto st = out->append_planar(planes, frames); !st) {
      failure = st.error();
      return false;
    }
    held = {};
    return true;
  };
  const KeptSink sink = [&](std::span<const float* const> planes, std::uint64_t n) {
    if (failure) return false;
    if (!out && held.empty() && frames == 0) held.resize(planes.size());
    if (planes.size() != (out ? out->channels() : held.size())) {
      failure = EngineError::failed("render: the channel count changed while rendering");
      return false;
    }
    if (!out) {
      held_bytes += n * planes.size() * sizeof(float);
      if (held_bytes <= kRenderHeldBytes) {
        for (std::size_t c = 0; c < planes.size(); ++c) held[c].insert(held[c].end(), planes[c], planes[c] + n);
        frames += n;
        return true;
      }
      if (!spill()) return false;
    }
    if (auto st = out->append_planar(planes, n); !st) {
      failure = st.error();
      return false;
    }
    frames += n;
    return true;
  };
  if (auto st = render(sink); !st) return std::unexpected(st.error());
  if (failure) return std::unexpected(*failure);
  if (!out) {
    if (held.empty() && frames == 0) held.resize(channels);
    // Audio of no channels has no file to be.
    if (held.empty()) return model::source::SourceAudio::shared(audio_io::AudioBuffer{{}, sample_rate});
    return pack_render(held, frames, sample_rate);
  }
  return out->finish(frames);
}

std::expected<model::source::SourcePool::Entry, EngineError> keep_rendered(
    std::span<const std::vector<float>> channels, std::uint32_t sample_rate) {
  // Audio of no channels has no file to be.
  if (channels.empty()) return model::source::SourceAudio::shared(audio_io::AudioBuffer{{}, sample_rate});
  const auto render = [&](const KeptSink& sink) -> std::expected<void, EngineError> {
    std::vector<const float*> planes;
    std::size_t frames = channels.front().size();
    for (const auto& ch : channels) {
      planes.push_back(ch.data());
      frames = std::min(frames, ch.size());  // the audio's frames are those of its shortest channel
    }
    (void)sink(planes, frames);
    return {};
  };
  return render_kept(channels.size(), sample_rate, render);
}

}  // namespace halvorin::engine::io
