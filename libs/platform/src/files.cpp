#include <halvorin/platform/file_times.hpp>
#include <halvorin/platform/files.hpp>
#include <halvorin/platform/fingerprint.hpp>
#include <halvorin/platform/huge_pages.hpp>
#include <halvorin/platform/reading.hpp>

#include <halvorin/platform/descriptors.hpp>

#include "fd.hpp"
#include "reader_descriptors.hpp"

#include <fmt/format.h>

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace halvorin::platform {

namespace faults {
namespace {
constexpr std::size_t kOps = static_cast<std::size_t>(Op::SyncDir) + 1;
struct Pending {
  int code = 0;
  int count = 0;
};
struct State {
  std::array<Pending, kOps> pending{};
  std::uint64_t calls = 0;
  std::uint64_t nth = 0;  // 0: none
  int nth_code = 0;
  bool nth_failed = false;
};
std::mutex g_mutex;
State g_state;
std::function<void(Op, int)> g_look;
}  // namespace
std::atomic<bool> g_whole_second_times{false};

void inject(Op op, int code, int count) {
  std::lock_guard lock(g_mutex);
  g_state.pending[static_cast<std::size_t>(op)] = {code, count};
}

void fail_nth(std::uint64_t n, int code) {
  std::lock_guard lock(g_mutex);
  g_state.nth = g_state.calls + n;
  g_state.nth_code = code;
  g_state.nth_failed = false;
}

void whole_second_times(bool on) {
  g_whole_second_times.store(on, std::memory_order_relaxed);
}

std::uint64_t calls() {
  std::lock_guard lock(g_mutex);
  return g_state.calls;
}

bool nth_failed() {
  std::lock_guard lock(g_mutex);
  return g_state.nth_failed;
}

void observe(std::function<void(Op op, int code)> look) {
  std::lock_guard lock(g_mutex);
  g_look = std::move(look);
}

void clear() {
  std::lock_guard lock(g_mutex);
  g_state = State{};
  g_look = nullptr;
  g_whole_second_times.store(false, std::memory_order_relaxed);
}

namespace {
int decide(Op op, std::function<void(Op, int)>& look) {
  std::lock_guard lock(g_mutex);
  if (g_look) look = g_look;
  const std::uint64_t call = ++g_state.calls;
  if (g_state.nth != 0 && call == g_state.nth) {
    g_state.nth_failed = true;
    return g_state.nth_code;
  }
  Pending& p = g_state.pending[static_cast<std::size_t>(op)];
  if (p.count <= 0) return 0;
  --p.count;
  return p.code;
}
}  // namespace

// The injected error for this call of `op`, or 0.
int take(Op op) {
  std::function<void(Op, int)> look;
  const int code = decide(op, look);
  if (look) look(op, code);
  return code;
}
}  // namespace faults

namespace {

using faults::Op;

std::unexpected<IoError> fail(int code) {
  return std::unexpected(os_error(code));
}
std::unexpected<IoError> fail(IoError e) {
  return std::unexpected(std::move(e));
}

// Closes now and reports the close's own failure (a network file system may report a lost write here).
int close_reporting(Fd& fd) {
  const int raw = fd.release();
  if (int code = faults::take(Op::Close)) {
    ::close(raw);
    return code;
  }
  return ::close(raw) == 0 ? 0 : errno;
}

// A path's text as the system takes it, from a path or from a name kept as text: a reader of each of a
// session's thousands of media keeps its file's name as text alone, not as a path taken apart into its
// components (several hundred bytes more a file, and an allocation more for each copy).
class PathText {
 public:
  PathText(const fs::path& path) noexcept : text_(path.native()) {}  // NOLINT(google-explicit-constructor)
  PathText(const std::string& text) noexcept : text_(text) {}        // NOLINT(google-explicit-constructor)
  const char* c_str() const noexcept { return text_.c_str(); }
  const std::string& native() const noexcept { return text_; }
  bool empty() const noexcept { return text_.empty(); }

 private:
  const std::string& text_;
};

int open_fd(PathText path, int flags, mode_t mode = 0666) {
  if (int code = faults::take(Op::Open)) {
    errno = code;
    return -1;
  }
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// `open_fd` of a name in the open folder `dir`.
int open_fd_at(int dir, const char* name, int flags, mode_t mode = 0666) {
  if (int code = faults::take(Op::Open)) {
    errno = code;
    return -1;
  }
  int fd;
  do {
    fd = ::openat(dir, name, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// stat or lstat through the seam; 0 or an errno.
int stat_path(PathText path, struct stat& st, bool follow) {
  if (int code = faults::take(Op::Stat)) return code;
  const int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  return rc == 0 ? 0 : errno;
}

// `write_all` through the seam: all bytes at `offset`, the file's own position untouched, or without one at
// the file's position.
int write_through_seam(int fd, std::string_view bytes, std::optional<std::uint64_t> offset = std::nullopt) {
  if (int code = faults::take(Op::Write)) return code;
  return write_all(fd, bytes, offset);
}

int flush_fd(int fd) {
  if (int code = faults::take(Op::Flush)) return code;
  return ::fsync(fd) == 0 ? 0 : errno;
}

// A read through the seam: bytes read, or -1 with errno set. Files are read by position; pipes, which have
// no positions, at the stream's own (no offset).
ssize_t read_some(int fd, void* buf, std::size_t size, std::optional<std::uint64_t> offset) {
  if (int code = faults::take(Op::Read)) {
    errno = code;
    return -1;
  }
  ssize_t n;
  do {
    n = offset ? ::pread(fd, buf, size, static_cast<off_t>(*offset)) : ::read(fd, buf, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

IoError too_large(std::uint64_t max_bytes) {
  return IoError{EFBIG, fmt::format("file is larger than {} bytes", max_bytes)};
}

// Refuses what is not a regular file, telling folders apart for a clearer message.
std::optional<IoError> not_a_file(mode_t mode) {
  if (S_ISREG(mode)) return std::nullopt;
  if (S_ISDIR(mode)) return os_error(EISDIR);
  return not_regular_error();
}

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kRandomLength = 12;

// A random part for temporary names: 12 letters and digits drawn from the kernel.
std::string random_part() {
  std::array<std::uint8_t, kRandomLength> raw{};
  if (::getrandom(raw.data(), raw.size(), 0) != static_cast<ssize_t>(raw.size())) {
    std::random_device device;
    for (auto& b : raw) b = static_cast<std::uint8_t>(device());
  }
  std::string out;
  for (std::uint8_t b : raw) out.push_back(kAlphabet[b % kAlphabet.size()]);
  return out;
}

fs::path folder_of(const fs::path& path) {
  return path.parent_path().empty() ? fs::path(".") : path.parent_path();
}

// The start of the temporary names of `target`: the given prefix or ".{target name}.tmp", cut to leave
// room for the random part within the usual 255-byte name limit.
std::string temp_prefix(const fs::path& target, const std::string& given) {
  std::string prefix = given.empty() ? fmt::format(".{}.tmp", target.filename().string()) : given;
  if (prefix.size() > 200) prefix.resize(200);
  return prefix;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The part of a temporary's name before its random part, when `name` has the shape of one.
std::optional<std::string_view> temp_name_prefix(std::string_view name) {
  if (name.size() < 1 + kRandomLength) return std::nullopt;
  const std::size_t at = name.size() - kRandomLength - 1;
  if (name[at] != '-' || name.substr(at + 1).find_first_not_of(kAlphabet) != std::string_view::npos)
    return std::nullopt;
  return name.substr(0, at);
}

bool is_temp_name(std::string_view name, std::string_view prefix) {
  return temp_name_prefix(name) == prefix;
}

// Hands every name of the open folder `dir` to `take`, in one listing; none when it cannot be listed.
template <class Take>
void list_folder(int dir, const Take& take) {
  DIR* listing = ::fdopendir(::dup(dir));
  if (listing == nullptr) return;
  while (const dirent* e = ::readdir(listing)) take(std::string_view(e->d_name));
  ::closedir(listing);
}

Fd open_folder(const fs::path& folder) {
  return Fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// Removes those of the temporaries `names` of the open folder `dir` that nobody writes: every writer holds
// a lock on its temporary until it is renamed or removed, so a temporary whose lock can be taken has
// nobody writing it. One of a live writer is never touched.
void remove_dead_temps(int dir, const std::vector<std::string>& names) {
  for (const auto& name : names) {
    constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int raw = ::openat(dir, name.c_str(), O_RDONLY | kFlags);
    // Write-only temporaries (a target of mode 0200) cannot be opened for reading.
    if (raw < 0) raw = ::openat(dir, name.c_str(), O_WRONLY | kFlags);
    Fd fd(raw);
    struct stat held {};
    struct stat named {};
    if (fd.get() < 0 || ::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode)) continue;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    if (::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(held, named))
      (void)::unlinkat(dir, name.c_str(), 0);
  }
}

// Removes the temporary files an earlier write of the same target left behind when its process died.
void sweep_dead_temps(const fs::path& folder, std::string_view prefix) {
  const Fd dir = open_folder(folder);
  if (dir.get() < 0) return;
  std::vector<std::string> names;
  list_folder(dir.get(), [&](std::string_view name) {
    if (is_temp_name(name, prefix)) names.emplace_back(name);
  });
  remove_dead_temps(dir.get(), names);
}

// A temporary file for `target`, created exclusively in its folder and never through a link, and locked
// for as long as `lock` is open (a second descriptor of the same open file, so that closing the written
// one reports its own failure without letting the lock go before the rename).
struct Temp {
  fs::path path;
  int fd = -1;
  std::optional<Fd> lock;
};
IoResult<Temp> create_temp(const fs::path& target, const std::string& prefix) {
  const fs::path folder = folder_of(target);
  sweep_dead_temps(folder, prefix);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path candidate = folder / fmt::format("{}-{}", prefix, random_part());
    Fd fd(open_fd(candidate, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW));
    if (fd.get() < 0) {
      if (errno != EEXIST) return fail(errno);
      continue;
    }
    // Another write's sweep may have taken the fresh file between its creation and the lock, and removes
    // it: the name is no longer ours, and another is drawn. (Where the file system has no locks, the
    // temporary goes unlocked; no sweep can take it either.)
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) continue;
    struct stat held {};
    struct stat named {};
    if (::fstat(fd.get(), &held) != 0 || ::lstat(candidate.c_str(), &named) != 0 || !same_file(held, named))
      continue;
    Fd lock(::dup(fd.get()));
    if (lock.get() < 0) {
      const int code = errno;
      (void)::unlink(candidate.c_str());
      return fail(code);
    }
    return Temp{candidate, fd.release(), std::move(lock)};
  }
  return fail(EEXIST);
}

// What a replaced file had that its successor keeps.
struct Kept {
  mode_t mode = 0;
  uid_t owner = 0;
  gid_t group = 0;
};

// Writes, flushes and closes the temporary file; 0 or an errno. The descriptor is closed either way.
int fill_temp(Temp& temp, std::string_view bytes) {
  Fd fd(std::exchange(temp.fd, -1));
  int code = write_through_seam(fd.get(), bytes);
  if (!code) code = flush_fd(fd.get());
  if (!code) code = close_reporting(fd);
  return code;
}

void discard(const fs::path& temp) {
  (void)::unlink(temp.c_str());
}

// Gives the complete temporary file its final name unless that name is taken (EEXIST then, even for a
// dangling link); 0 or an errno. `linked` tells that the temporary name still exists beside the new one.
int publish_new(const fs::path& temp, const fs::path& path, bool& linked) {
  if (int code = faults::take(Op::Rename)) return code;
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return 0;
  const int code = errno;
  // File systems without the no-replace rename still refuse a hard link over an existing name.
  if (code != EINVAL && code != ENOSYS && code != ENOTSUP) return code;
  if (::link(temp.c_str(), path.c_str()) != 0) return errno;
  linked = true;
  return 0;
}

// Where the new content of `target` goes and what it keeps of the file it replaces: with `Links::Follow`
// the file a chain of links finally names (created when the last link dangles), else the target entry
// itself.
struct Destination {
  fs::path path;
  std::optional<Kept> kept;  // of the file being replaced
};
IoResult<Destination> destination(const fs::path& target, Links links) {
  if (links == Links::Follow) {
    // Links the walk below cannot read as paths (/dev/stdout on a pipe names "pipe:[1234]") still lead
    // somewhere the system can tell: what is not a regular file is refused as such.
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0)
      if (auto refused = not_a_file(st.st_mode)) return fail(std::move(*refused));
  }
  fs::path p = target;
  for (int hops = 0;; ++hops) {
    struct stat st {};
    if (int code = stat_path(p, st, false)) {
      if (code == ENOENT) return Destination{p, std::nullopt};
      return fail(code);
    }
    if (S_ISLNK(st.st_mode)) {
      if (links == Links::Replace) return Destination{p, std::nullopt};
      if (hops >= 40) return fail(ELOOP);
      std::array<char, PATH_MAX> buf{};
      const ssize_t n = ::readlink(p.c_str(), buf.data(), buf.size() - 1);
      if (n < 0) return fail(errno);
      const fs::path link(std::string(buf.data(), static_cast<std::size_t>(n)));
      p = link.is_absolute() ? link : p.parent_path() / link;
      continue;
    }
    if (auto refused = not_a_file(st.st_mode)) return fail(std::move(*refused));
    // A file the user may not write is not replaced behind its back: the same refusal a plain write gets.
    if (::faccessat(AT_FDCWD, p.c_str(), W_OK, AT_EACCESS) != 0) return fail(errno);
    return Destination{p, Kept{st.st_mode & 07777, st.st_uid, st.st_gid}};
  }
}

// A path the system would read other than we do (a NUL ends the name it sees: "notes.txt\0.wav" would
// write notes.txt while every check of ours looked at ".wav"), or no path at all.
std::optional<IoError> unusable(PathText path) {
  if (path.empty()) return empty_path_error();
  if (path.native().find('\0') != std::string::npos) return nul_path_error();
  return std::nullopt;
}

}  // namespace

IoError os_error(int code) {
  return IoError{code, fmt::format("{} (os error {})", std::strerror(code), code)};
}

IoError not_regular_error() {
  return IoError{EINVAL, "not a regular file"};
}

IoError empty_path_error() {
  return IoError{ENOENT, "empty path"};
}

IoError nul_path_error() {
  return IoError{EINVAL, "path contains a NUL character"};
}

namespace {

// How an open makes sure of what it opened: by the name and through the descriptor as well (the name may
// have been given to another file between the look and the open), or by the name alone, for a caller that
// looks at the status of what it reads through the descriptor after every read anyway.
enum class Look { name_and_descriptor, name };

// Opens a file for reading only when it is a regular one (a link to one is followed): looked at before
// opening, since opening a FIFO waits for a writer and opening some devices acts on them; non-blocking, so
// that a FIFO swapped in since the look cannot make the open wait. `st` is the open file's status (its
// name's, looking by the name alone).
IoResult<Fd> open_regular(PathText path, struct stat& st, Look look = Look::name_and_descriptor) {
  if (auto bad = unusable(path)) return fail(std::move(*bad));
  if (int code = stat_path(path, st, true)) return fail(code);
  if (auto refused = not_a_file(st.st_mode)) return fail(std::move(*refused));
  Fd fd(open_fd(path, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return fail(errno);
  if (look == Look::name) return fd;
  if (::fstat(fd.get(), &st) != 0) return fail(errno);
  if (auto refused = not_a_file(st.st_mode)) return fail(std::move(*refused));
  return fd;
}

// Reads the whole open file into `out`, straight into its final storage: a regular file's size is known,
// so the container is sized once and read into without a staging buffer.
template <class Container>
IoStatus read_open(int fd, std::uint64_t size, Container& out, std::uint64_t max_bytes) {
  if (size > max_bytes) return fail(too_large(max_bytes));
  // A whole media file runs to hundreds of megabytes: its fresh memory is advised for huge pages before it
  // is first written, or filling it costs a fault every 4 KiB.
  out.reserve(static_cast<std::size_t>(size));
  prefer_huge_pages(out.data(), static_cast<std::size_t>(size));
  out.resize(static_cast<std::size_t>(size));
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = read_some(fd, reinterpret_cast<char*>(out.data()) + got, out.size() - got, got);
    if (n < 0) return fail(errno);
    // The file ended before the size it had when measured: another program is cutting it short, and
    // what was read is not the file.
    if (n == 0) return fail(shrank_error());
    got += static_cast<std::size_t>(n);
  }
  // The file may have grown since it was measured (or reports no size, as /proc files do): read on,
  // within the limit.
  std::array<char, 1 << 16> chunk{};
  while (true) {
    const ssize_t n = read_some(fd, chunk.data(), chunk.size(), out.size());
    if (n < 0) return fail(errno);
    if (n == 0) break;
    if (out.size() + static_cast<std::uint64_t>(n) > max_bytes) return fail(too_large(max_bytes));
    out.insert(out.end(), chunk.begin(), chunk.begin() + n);
  }
  return {};
}

template <class Container>
IoStatus read_whole(const fs::path& path, Container& out, std::uint64_t max_bytes) {
  struct stat st {};
  auto fd = open_regular(path, st);
  if (!fd) return std::unexpected(fd.error());
  return read_open(fd->get(), static_cast<std::uint64_t>(st.st_size), out, max_bytes);
}

}  // namespace

IoResult<Bytes> read_file(const fs::path& path, std::uint64_t max_bytes) {
  Bytes out;
  if (auto st = read_whole(path, out, max_bytes); !st) return std::unexpected(st.error());
  return out;
}

IoResult<std::string> read_text(const fs::path& path, std::uint64_t max_bytes) {
  std::string out;
  if (auto st = read_whole(path, out, max_bytes); !st) return std::unexpected(st.error());
  return out;
}

namespace {

// Reads a stream to its end, refusing it once it passes `max_bytes`.
IoResult<std::string> read_stream(int fd, std::uint64_t max_bytes) {
  std::string out;
  std::array<char, 1 << 16> chunk{};
  while (true) {
    const ssize_t n = read_some(fd, chunk.data(), chunk.size(), std::nullopt);
    if (n < 0) return fail(errno);
    if (n == 0) return out;
    if (out.size() + static_cast<std::uint64_t>(n) > max_bytes) return fail(too_large(max_bytes));
    out.append(chunk.data(), static_cast<std::size_t>(n));
  }
}

}  // namespace

IoResult<std::string> read_piped_text(const fs::path& path, std::uint64_t max_bytes) {
  if (path == "-") return read_stream(STDIN_FILENO, max_bytes);
  if (auto bad = unusable(path)) return fail(std::move(*bad));
  struct stat st {};
  if (int code = stat_path(path, st, true)) return fail(code);
  if (!S_ISFIFO(st.st_mode)) return read_text(path, max_bytes);
  // A pipe's writer is there already; a named FIFO waits for one, as the user who named it expects.
  Fd fd(open_fd(path, O_RDONLY | O_NOCTTY));
  if (fd.get() < 0) return fail(errno);
  if (::fstat(fd.get(), &st) != 0) return fail(errno);
  if (!S_ISFIFO(st.st_mode) && !S_ISREG(st.st_mode)) return fail(not_regular_error());
  return read_stream(fd.get(), max_bytes);
}

IoError shrank_error() {
  return IoError{0, "file shrank while it was being read"};
}

IoError changed_error() {
  return IoError{0, "file changed while it was being read"};
}

namespace {

// What tells one state of a file from another without reading it: a file written over in place keeps its
// inode but not its modification time, and one put in its place by a rename has another inode. The
// modification time can be put back (`touch -r`, `rsync -t`); the change time cannot, so it is compared too.
// But the change time also moves for what leaves every byte as it was: a change of mode, owner or extended
// attributes, a link added or removed, a rename away and back, access times put back by a backup. A state
// that differs from the one read only in its change time or its count of links is therefore decided by
// content (see `ReadFile::Open::confirm`).
struct Identity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};
  nlink_t links = 0;
};

Identity identity_of(const struct stat& st) noexcept {
  Identity id{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim, st.st_nlink};
  if (faults::g_whole_second_times.load(std::memory_order_relaxed))
    id.modified.tv_nsec = id.changed.tv_nsec = 0;
  return id;
}

std::int64_t nanos(const timespec& t) noexcept {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

FileStamp stamp_of_identity(const Identity& id) noexcept {
  return FileStamp{.device = static_cast<std::uint64_t>(id.device),
                   .inode = static_cast<std::uint64_t>(id.inode),
                   .size = static_cast<std::uint64_t>(id.size),
                   .modified = nanos(id.modified)};
}

bool same_time(const timespec& a, const timespec& b) noexcept {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool same_state(const Identity& a, const Identity& b) noexcept {
  return a.device == b.device && a.inode == b.inode && a.size == b.size &&
         same_time(a.modified, b.modified) && same_time(a.changed, b.changed) && a.links == b.links;
}

// Whether `now` may differ from `was` in nothing but what the status tells of the file (its mode, owner,
// attributes or links): the same file, size and modification time; its bytes decide.
bool status_only(const Identity& was, const Identity& now) noexcept {
  return now.device == was.device && now.inode == was.inode && now.size == was.size &&
         same_time(now.modified, was.modified);
}

// Nothing when the status is that of the file opened; else why its bytes no longer belong with it.
std::optional<IoError> departure(const Identity& opened, const struct stat& now) {
  const Identity n = identity_of(now);
  if (same_state(opened, n)) return std::nullopt;
  const bool same_file = n.device == opened.device && n.inode == opened.inode;
  return same_file && n.size < opened.size ? shrank_error() : changed_error();
}

// How long after its change time a file's stamps can no longer be given to another write: a file system
// that keeps whole seconds gives every write of one second the same stamps (two for those of even
// seconds only, like FAT's); one that keeps finer times stamps from the system's coarse clock.
timespec settled_after(const Identity& id) noexcept {
  timespec at = id.changed;
  if (id.changed.tv_nsec == 0 && id.modified.tv_nsec == 0) {
    at.tv_sec += id.changed.tv_sec % 2 == 0 ? 2 : 1;
  } else if (++at.tv_nsec == 1'000'000'000) {
    at.tv_nsec = 0;
    ++at.tv_sec;
  }
  return at;
}

// Waits out a state the clock has not yet moved past: a write within its stamps' resolution (the same
// second on a file system of whole seconds) could change the content and leave size and stamps as they
// are, and the reads would mix the two. Nothing is read before the state is settled, so every later change
// shows in the identity; a file that keeps changing all that while is refused as changed. A stamp far
// ahead of the clock (another machine's) is taken as it is.
template <class Restat>
IoStatus settle_by(const Restat& restat, struct stat& st) {
  constexpr int kRounds = 8;
  constexpr std::int64_t kFarAhead = 3'000'000'000;
  // The clock writes are stamped from: once it has passed the stamps, no write can be given them again.
  const auto now = [] {
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &t);
    return nanos(t);
  };
  for (int round = 0; round < kRounds; ++round) {
    const Identity id = identity_of(st);
    const std::int64_t until = nanos(settled_after(id));
    std::int64_t wait = until - now();
    if (wait <= 0 || wait > kFarAhead) return {};
    for (; wait > 0; wait = until - now())
      std::this_thread::sleep_for(std::chrono::nanoseconds(std::max<std::int64_t>(wait, 500'000)));
    struct stat again {};
    if (int code = restat(again)) return fail(code);
    if (!departure(id, again)) return {};
    st = again;
  }
  return fail(changed_error());
}

IoStatus settle(int fd, struct stat& st) {
  return settle_by([fd](struct stat& again) { return ::fstat(fd, &again) == 0 ? 0 : errno; }, st);
}

// Opens a file for reading as `open_regular` does; when the process has run out of descriptors, the
// readers' unused ones are let go and the open is tried once more.
IoResult<Fd> open_reader(PathText path, struct stat& st, Look look = Look::name_and_descriptor) {
  {
    auto fd = open_regular(path, st, look);
    if (fd || (fd.error().code != EMFILE && fd.error().code != ENFILE) || !detail::shed_reader_descriptors())
      return fd;
  }
  return open_regular(path, st, look);
}

// Reads exactly `out.size()` bytes from `offset`, or says why not.
IoStatus read_exactly(int fd, std::uint64_t offset, std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = read_some(fd, out.data() + got, out.size() - got, offset + got);
    if (n < 0) return fail(errno);
    if (n == 0) return fail(shrank_error());
    got += static_cast<std::size_t>(n);
  }
  return {};
}

// Reads past the system's cache of at least this many bytes, in aligned pieces of at most `kDirectPiece`
// through a buffer of the reading thread's: a smaller read costs the disk's round trip for little.
constexpr std::size_t kDirectMin = std::size_t{64} << 10;
constexpr std::size_t kDirectAlign = 4096;
constexpr std::size_t kDirectPiece = std::size_t{512} << 10;

// Bytes [offset, offset + out.size()) of the file open on `fd`, read through a descriptor of the same file
// that bypasses the cache: as many as it gave, in order from `offset` (fewer at the end of the file). `code`
// gets the system's error of a read that failed; `unsupported` is set, with nothing read, where the system
// or the file system does not read so (the caller then reads through the cache).
std::size_t read_past_cache(int fd, std::uint64_t offset, std::span<std::uint8_t> out, int& code,
                            bool& unsupported) {
  struct Piece {
    std::uint8_t* bytes = nullptr;
    ~Piece() { std::free(bytes); }
  };
  thread_local Piece piece;
  if (piece.bytes == nullptr) {
    piece.bytes = static_cast<std::uint8_t*>(std::aligned_alloc(kDirectAlign, kDirectPiece));
    if (piece.bytes == nullptr) {
      unsupported = true;
      return 0;
    }
  }
  // The open file itself, never another file given its name since.
  // (Not through the fault seam: this second descriptor is this reader's own business, and a fault meant
  // for an open the caller makes must not be spent on it.)
  const std::string self = fmt::format("/proc/self/fd/{}", fd);
  int opened;
  do {
    opened = ::open(self.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
  } while (opened < 0 && errno == EINTR);
  const Fd direct(opened);
  if (direct.get() < 0) {
    unsupported = true;
    return 0;
  }
  const std::uint64_t end = offset + out.size();
  std::size_t got = 0;
  while (offset + got < end) {
    const std::uint64_t from = offset + got;
    const std::uint64_t at = from / kDirectAlign * kDirectAlign;
    const std::uint64_t want = std::min<std::uint64_t>(end - at, kDirectPiece);
    const std::size_t length = static_cast<std::size_t>((want + kDirectAlign - 1) / kDirectAlign * kDirectAlign);
    const ssize_t n = read_some(direct.get(), piece.bytes, length, at);
    if (n < 0) {
      if (errno == EINVAL && got == 0) unsupported = true;
      else code = errno;
      return got;
    }
    const std::uint64_t until = std::min<std::uint64_t>(end, at + static_cast<std::uint64_t>(n));
    if (until <= from) return got;  // the end of the file
    std::memcpy(out.data() + got, piece.bytes + (from - at), static_cast<std::size_t>(until - from));
    got += static_cast<std::size_t>(until - from);
    if (static_cast<std::size_t>(n) < length) return got;
  }
  return got;
}

}  // namespace

namespace {

// A small file read whole through a descriptor the cache does not keep (the process has more files to
// read than descriptors: a session of tens of thousands of short media) keeps its bytes instead, so that
// reading it again (the next save or render) looks at its name once rather than opening, reading and
// closing it. Bounded per file and for the process: beyond these, files are opened again as before.
constexpr std::uint64_t kKeptMostFile = std::uint64_t{64} << 10;
constexpr std::uint64_t kKeptMostAll = std::uint64_t{64} << 20;
std::atomic<std::uint64_t> g_kept_bytes{0};

}  // namespace

// The open file, the state of it that the bytes read so far belong to, which bytes have been read and a
// fingerprint of them. A state that moved only in its change time or its links (a chmod, a link added or
// removed, a rename away and back) is taken as the file's when the bytes read so far read the same again,
// and, when there is a fingerprint of the whole file (this program wrote it, or it was read through
// before), the whole file reads as it. Without one, the bytes not read yet are taken as they are now and
// fingerprinted then: nothing was made of them, so no mixture can come of them. Anything else is a rewrite,
// and the file then stays changed. The bytes read are fingerprinted as they are read, each once whichever
// read brought it: nothing is read for it but what the callers read anyway, and the whole file once more
// only when the status moved.
struct ReadFile::Open {
  // How often a read or a check takes a moved status for the file's before it calls the file changed: a
  // file whose status keeps moving while its bytes are read again is being worked on.
  static constexpr int kRounds = 4;

  // Without a descriptor (-1), the file is opened by its name when first read.
  Open(std::string p, const struct stat& st, int fd)
      : path(std::move(p)), slot(fd), identity_(identity_of(st)) {}
  Open(const Open&) = delete;
  Open& operator=(const Open&) = delete;
  ~Open() { drop_kept(); }
  std::string path;
  detail::ReaderSlot slot;

  // The whole file's bytes in the state they were read in (see `kKeptMostFile`).
  struct Kept {
    Identity state;
    std::vector<std::uint8_t> bytes;
  };

  std::shared_ptr<const Kept> kept() const {
    std::lock_guard lock(mutex_);
    return kept_;
  }

  // Keeps `bytes`, the whole file read in state `was`, while the process's bound allows.
  void keep(const Identity& was, std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    if (kept_ || lost_ || !same_state(identity_, was)) return;
    if (g_kept_bytes.fetch_add(bytes.size(), std::memory_order_relaxed) + bytes.size() > kKeptMostAll) {
      g_kept_bytes.fetch_sub(bytes.size(), std::memory_order_relaxed);
      return;
    }
    try {
      kept_ = std::make_shared<const Kept>(Kept{was, std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
    } catch (const std::bad_alloc&) {
      g_kept_bytes.fetch_sub(bytes.size(), std::memory_order_relaxed);
    }
  }

  void drop_kept() noexcept {
    std::lock_guard lock(mutex_);
    if (!kept_) return;
    g_kept_bytes.fetch_sub(kept_->bytes.size(), std::memory_order_relaxed);
    kept_.reset();
  }

  // The state the bytes read belong to, or why there is none.
  IoResult<Identity> state() const {
    std::lock_guard lock(mutex_);
    if (lost_) return fail(changed_error());
    return identity_;
  }

  void written_as(std::uint64_t fingerprint) {
    std::lock_guard lock(mutex_);
    written_as_ = fingerprint;
    stored_ = false;
  }

  void read_once() {
    std::lock_guard lock(mutex_);
    once_ = true;
  }

  void grows() noexcept { grows_.store(true, std::memory_order_relaxed); }

  // Whether the bytes read in state `was` still belong to the file in state `now`: the same state, or, for
  // a file that grows, the same file only longer.
  bool holds(const Identity& was, const Identity& now) const noexcept {
    if (same_state(was, now)) return true;
    return grows_.load(std::memory_order_relaxed) && now.device == was.device && now.inode == was.inode &&
           now.size >= was.size;
  }

  // Whether the file lies in memory (a file system held there): there is nothing to read ahead.
  bool in_memory() const noexcept { return in_memory_.load(std::memory_order_relaxed); }
  void lies_in_memory() noexcept { in_memory_.store(true, std::memory_order_relaxed); }

  // Whether large reads bypass the cache: the file was written past it, and the system reads so.
  bool past_cache() const noexcept { return past_cache_.load(std::memory_order_relaxed); }
  void read_past_cache(bool on) noexcept { past_cache_.store(on, std::memory_order_relaxed); }

  // The same file under its name again, or why not.
  IoResult<int> reopen(Look look) const {
    auto was = state();
    if (!was) return std::unexpected(was.error());
    struct stat st {};
    auto fd = open_reader(path, st, look);
    if (!fd) return std::unexpected(fd.error());
    if (!holds(*was, identity_of(st)) && !status_only(*was, identity_of(st)))
      if (auto moved = departure(*was, st)) return std::unexpected(std::move(*moved));
    return fd->release();
  }

  // Takes in `bytes`, read at `offset` in state `was`: the ones not read before go into the fingerprint of
  // those read. False when the state is no longer `was` (the bytes are then read again).
  IoResult<bool> note(const Identity& was, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    if (lost_) return fail(changed_error());
    if (!same_state(identity_, was)) return false;
    // One read once is never told: nothing to note as it is read, only that something was. Any other is
    // told by the bytes read first, whatever fingerprint it came with.
    if (once_) {
      heard_once_ = heard_once_ || !bytes.empty();
      return true;
    }
    cover(offset, offset + bytes.size(), [&](std::uint64_t from, std::uint64_t to) {
      seen_.add(from,
                bytes.subspan(static_cast<std::size_t>(from - offset), static_cast<std::size_t>(to - from)));
    });
    // Every byte heard in the state opened: what was heard is the file, whatever a stored fingerprint said.
    const auto size = static_cast<std::uint64_t>(identity_.size);
    if (stored_ && read_.size() == 1 && read_.begin()->first == 0 && read_.begin()->second >= size) {
      written_as_ = seen_.value(size);
      stored_ = false;
    }
    return true;
  }

  // Takes the state the file has now (through `fd`) for the file's, when it differs from `was` only in its
  // status and its bytes say it is the same file; else the file is changed. Nothing when the caller is to
  // look again: the state taken, or one that moved meanwhile (which that look then tells).
  IoStatus confirm(int fd, const Identity& was) {
    std::lock_guard lock(mutex_);
    if (lost_) return fail(changed_error());
    if (!same_state(identity_, was)) return {};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(errno);
    // A write within the stamps' resolution of the state taken could go unseen after: waited out first.
    if (auto settled = settle(fd, st); !settled) return settled;
    const Identity now = identity_of(st);
    if (!status_only(was, now)) return {};
    const std::uint64_t size = static_cast<std::uint64_t>(was.size);
    // Bytes read once have no fingerprint to be told from a rewrite by.
    if (once_ && !written_as_) return lose();
    auto whole = read_through(fd, size);
    if (!whole) {
      if (whole.error().message != shrank_error().message) return std::unexpected(whole.error());
      return lose();
    }
    if (!whole->heard_same || (written_as_ && *written_as_ != whole->value)) return lose();
    struct stat after {};
    if (::fstat(fd, &after) != 0) return fail(errno);
    if (same_state(identity_of(after), now)) {
      identity_ = now;
      written_as_ = whole->value;
      stored_ = false;
    }
    return {};
  }

  // The fingerprint of the whole file in the state `was` (through `fd`): the one it was told or took, or
  // one taken now, the bytes read before reading the same. Nothing when the state is no longer `was` (the
  // caller then looks again).
  IoResult<std::optional<std::uint64_t>> whole_fingerprint(int fd, const Identity& was) {
    std::lock_guard lock(mutex_);
    if (lost_) return fail(changed_error());
    if (!same_state(identity_, was)) return std::optional<std::uint64_t>();
    if (auto known = known_fingerprint()) return known;
    if (once_) return fail(changed_error());
    auto whole = read_through(fd, static_cast<std::uint64_t>(was.size));
    if (!whole && whole.error().message != shrank_error().message) return std::unexpected(whole.error());
    if (!whole || !whole->heard_same) return std::unexpected(lose().error());
    struct stat after {};
    if (::fstat(fd, &after) != 0) return fail(errno);
    if (!same_state(identity_of(after), was)) return std::optional<std::uint64_t>();
    written_as_ = whole->value;
    stored_ = false;
    return written_as_;
  }

  // `whole_fingerprint` when it is known without reading: the file in the state opened, its fingerprint
  // taken (or stored and borne out) before.
  std::optional<std::uint64_t> known_whole(const Identity& was) {
    std::lock_guard lock(mutex_);
    if (lost_ || !same_state(identity_, was)) return std::nullopt;
    return known_fingerprint();
  }

  FileStamp stamp() const {
    std::lock_guard lock(mutex_);
    return stamp_of_identity(identity_);
  }

  // Whether `vouch` was taken from the file in the state opened; its fingerprint is then the file's.
  bool vouched(const Vouch& vouch) {
    std::lock_guard lock(mutex_);
    if (stamp_of_identity(identity_) != vouch.file) return false;
    written_as_ = vouch.fingerprint;
    stored_ = true;
    return true;
  }

  // A descriptor of the file for the length of one read.
  class Lease {
   public:
    explicit Lease(Open& file) : file_(file) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() {
      if (fd_ >= 0) file_.slot.release();
    }
    // The descriptor held, or the file opened anew by its name; looking by the name alone, the caller must
    // look at the status through the descriptor after reading, and `let_go` a descriptor that shows a
    // file departed from the one read.
    IoResult<int> take(Look look = Look::name_and_descriptor) {
      auto fd = file_.slot.acquire([this, look] { return file_.reopen(look); });
      if (fd) fd_ = *fd;
      return fd;
    }

    // The descriptor shows another file than the one read, or this one changed: no later read can use
    // it, and the next opens the file by its name again, which tells the same or finds the file back.
    // One opened by the name alone can be another file (given the name between the look and the open).
    // A descriptor another read is using is left to it, which sees the same.
    void let_go() noexcept { file_.slot.forget_if_alone(); }

   private:
    Open& file_;
    int fd_ = -1;
  };

 private:
  IoStatus lose() {
    lost_ = true;
    return fail(changed_error());
  }

  // The whole file's fingerprint when it holds without reading the file through: one it took or was told,
  // but a stored one only while nothing has been heard. Once some of the file has been, a stored one is
  // borne out by reading it through (the file is as it was opened, so what is read then is the file that
  // was heard); bytes heard by a reader that kept nothing of them bear out nothing, and the stored one may
  // speak for other bytes. Called with the lock held.
  std::optional<std::uint64_t> known_fingerprint() const {
    if (written_as_ && !(stored_ && (!read_.empty() || heard_once_))) return written_as_;
    return std::nullopt;
  }

  struct Whole {
    std::uint64_t value = 0;  // the fingerprint of every byte as read now
    bool heard_same = false;  // whether the bytes read before read the same
  };
  // Reads the file's `size` bytes through `fd`, a piece at a time. Called with the lock held.
  IoResult<Whole> read_through(int fd, std::uint64_t size) const {
    std::vector<std::uint8_t> buffer;
    Fingerprint again;
    Fingerprint rest;
    const auto reread = [&](std::uint64_t from, std::uint64_t to, Fingerprint& into) -> IoStatus {
      constexpr std::uint64_t kPiece = std::uint64_t{1} << 20;
      for (std::uint64_t at = from; at < to; at += kPiece) {
        buffer.resize(static_cast<std::size_t>(std::min(kPiece, to - at)));
        if (auto st_read = read_exactly(fd, at, buffer); !st_read) return st_read;
        into.add(at, buffer);
      }
      return {};
    };
    std::uint64_t at = 0;
    for (const auto& [from, to] : read_) {
      if (auto st = reread(at, std::min(from, size), rest); !st) return std::unexpected(st.error());
      if (auto st = reread(from, to, again); !st) return std::unexpected(st.error());
      at = std::max(at, to);
    }
    if (auto st = reread(at, size, rest); !st) return std::unexpected(st.error());
    const bool heard_same = again == seen_;
    rest.add(again);
    return Whole{.value = rest.value(size), .heard_same = heard_same};
  }

  // Marks [from, to) read, calling `fresh(a, b)` for each stretch of it not read before.
  template <class Fresh>
  void cover(std::uint64_t from, std::uint64_t to, const Fresh& fresh) {
    if (from >= to) return;
    auto it = read_.upper_bound(from);
    if (it != read_.begin() && std::prev(it)->second >= from) --it;
    std::uint64_t low = from;
    std::uint64_t high = to;
    std::uint64_t at = from;
    for (; it != read_.end() && it->first <= to; it = read_.erase(it)) {
      if (it->first > at) fresh(at, it->first);
      at = std::max(at, it->second);
      low = std::min(low, it->first);
      high = std::max(high, it->second);
    }
    if (at < to) fresh(at, to);
    read_.emplace(low, high);
  }

  mutable std::mutex mutex_;
  Identity identity_;
  bool lost_ = false;
  std::map<std::uint64_t, std::uint64_t> read_;  // the stretches read so far, [first, second), apart
  Fingerprint seen_;                             // of the bytes in `read_`
  std::optional<std::uint64_t> written_as_;      // the whole file's, as this program wrote it
  bool stored_ = false;  // `written_as_` is a stored one (`vouched`) that no byte heard has borne out yet
  bool once_ = false;                            // read once: `seen_` is not kept
  bool heard_once_ = false;                      // and some byte of it has been read
  std::atomic<bool> past_cache_{false};
  std::atomic<bool> grows_{false};
  std::atomic<bool> in_memory_{false};
  std::shared_ptr<const Kept> kept_;
};

IoResult<ReadFile> ReadFile::open(const fs::path& path, std::uint64_t max_bytes) {
  struct stat st {};
  auto fd = open_reader(path, st);
  if (!fd) return std::unexpected(fd.error());
  if (auto settled = settle(fd->get(), st); !settled) return std::unexpected(settled.error());
  return of(path, st, fd->release(), max_bytes);
}

IoResult<ReadFile> ReadFile::open_later(const fs::path& path, std::uint64_t max_bytes) {
  if (auto bad = unusable(path)) return fail(std::move(*bad));
  struct stat st {};
  if (int code = stat_path(path, st, true)) return fail(code);
  if (auto refused = not_a_file(st.st_mode)) return fail(std::move(*refused));
  const auto again = [&path](struct stat& now) { return stat_path(path, now, true); };
  if (auto settled = settle_by(again, st); !settled) return std::unexpected(settled.error());
  if (auto refused = not_a_file(st.st_mode)) return fail(std::move(*refused));
  return of(path, st, -1, max_bytes);
}

IoResult<ReadFile> ReadFile::of(const fs::path& path, const struct ::stat& st, int fd,
                                std::uint64_t max_bytes) {
  Fd held(fd);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > max_bytes) return fail(too_large(max_bytes));
  // Reopened later by this name: relative to the folder we are in now, whatever happens to it since.
  std::string named;
  if (path.is_absolute()) {
    named = path.native();
  } else {
    std::error_code ec;
    named = fs::absolute(path, ec).native();
    if (ec) named = path.native();
  }
  ReadFile file;
  file.file_ = std::make_shared<Open>(std::move(named), st, held.release());
  file.size_ = size;
  file.max_bytes_ = max_bytes;
  return file;
}

IoStatus ReadFile::read(std::uint64_t offset, std::span<std::uint8_t> out) const {
  bool named = false;
  return read_looking(offset, out, false, named);
}

IoStatus ReadFile::read_checked(std::uint64_t offset, std::span<std::uint8_t> out) const {
  bool named = false;
  if (auto st = read_looking(offset, out, true, named); !st) return st;
  return named ? IoStatus{} : check();
}

IoStatus ReadFile::read_looking(std::uint64_t offset, std::span<std::uint8_t> out, bool by_name,
                                bool& named) const {
  named = false;
  if (out.empty()) return {};
  if (!file_) return fail(shrank_error());
  // A part's bytes never reach past it: a read beyond its end is one beyond the end of a file.
  if (part_ && (offset > size_ || out.size() > size_ - offset)) return fail(shrank_error());
  offset += base_;
  // Bytes kept serve while the file's name gives the state they were read in, which every change since
  // would have moved (the state was settled before they were read); else the file is opened again as one
  // without them is, and that open tells what became of it.
  if (const auto kept = file_->kept()) {
    auto was = file_->state();
    if (!was) return std::unexpected(was.error());
    const std::uint64_t size = kept->bytes.size();
    if (same_state(kept->state, *was) && offset <= size && out.size() <= size - offset) {
      std::memcpy(out.data(), kept->bytes.data() + offset, out.size());
      struct stat st {};
      if (stat_path(file_->path, st, true) == 0 && same_state(*was, identity_of(st))) {
        auto noted = file_->note(*was, offset, out);
        if (!noted) return std::unexpected(noted.error());
        if (*noted) {
          named = true;
          return {};
        }
      }
    }
    file_->drop_kept();
  }
  Open::Lease lease(*file_);
  // Every read below is followed by a look at the status through the descriptor.
  auto fd = lease.take(Look::name);
  if (!fd) return std::unexpected(fd.error());
  for (int round = 0;; ++round) {
    auto was = file_->state();
    if (!was) return std::unexpected(was.error());
    std::size_t got = 0;
    int code = 0;
    if (out.size() >= kDirectMin && file_->past_cache()) {
      bool unsupported = false;
      got = read_past_cache(*fd, offset, out, code, unsupported);
      if (unsupported) file_->read_past_cache(false);
    }
    while (code == 0 && got < out.size()) {
      const ssize_t n = read_some(*fd, out.data() + got, out.size() - got, offset + got);
      if (n < 0) code = errno;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (code != 0) return fail(code);
    // Checked after the bytes are in: a write that came before any of them shows in the status by now. The
    // file's name giving the file opened as it was tells that of the descriptor's file as well.
    struct stat st {};
    bool looked_by_name = false;
    if (by_name && stat_path(file_->path, st, true) == 0 && file_->holds(*was, identity_of(st)))
      looked_by_name = true;
    else if (::fstat(*fd, &st) != 0)
      return fail(errno);
    const Identity now = identity_of(st);
    if (file_->holds(*was, now)) {
      if (got < out.size()) return fail(shrank_error());
      auto noted = file_->note(*was, offset, std::span<const std::uint8_t>(out.data(), got));
      if (!noted) return std::unexpected(noted.error());
      if (*noted) {
        // The whole of a small file, through a descriptor that closes after this read: kept.
        const auto whole = static_cast<std::uint64_t>(was->size);
        if (offset == 0 && got == whole && whole <= kKeptMostFile && file_->slot.passing())
          file_->keep(*was, std::span<const std::uint8_t>(out.data(), got));
        named = looked_by_name;
        return {};
      }
    } else if (status_only(*was, now)) {
      if (auto confirmed = file_->confirm(*fd, *was); !confirmed) return confirmed;
    } else {
      lease.let_go();
      return fail(*departure(*was, st));
    }
    if (round + 1 >= Open::kRounds) return fail(changed_error());
  }
}

namespace {

// Whether the byte at `offset` is in the system's cache: one byte read without waiting for the disk. A
// system or file system that cannot read so says no, and sets `unsupported`.
bool cached(int fd, std::uint64_t offset, bool& unsupported) noexcept {
  char byte;
  iovec into{&byte, 1};
  ssize_t n;
  do {
    n = ::preadv2(fd, &into, 1, static_cast<off_t>(offset), RWF_NOWAIT);
  } while (n < 0 && errno == EINTR);
  unsupported = n < 0 && errno == EOPNOTSUPP;
  return n == 1;
}

// Whether the file behind `fd` lies on a file system held in memory (tmpfs, ramfs), whose bytes are always
// at hand.
bool in_memory_file_system(int fd) noexcept {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return false;
  return fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC;
}

}  // namespace

void ReadFile::read_ahead(std::uint64_t offset, std::uint64_t length) const noexcept {
  // Bytes read past the cache are not to be brought into it.
  if (!file_ || length == 0 || offset >= size_ || file_->past_cache() || file_->in_memory()) return;
  // Nothing to bring in for a file whose bytes are kept (and no descriptor to open for it).
  if (file_->kept()) return;
  length = std::min(length, size_ - offset);
  offset += base_;
  try {
    Open::Lease lease(*file_);
    auto fd = lease.take();
    if (!fd) return;  // the next read reports why
    // Advice on bytes already in the cache would have the system look up each page of the stretch for
    // nothing: a stretch whose first page is there (a file read before, or being read) is left to the
    // system's own reading ahead.
    bool unsupported = false;
    if (cached(*fd, offset, unsupported)) return;
    // A file system that cannot tell may be one held in memory (tmpfs cannot): advice on such a file
    // would have the system look up each page of the stretch for nothing, at every step of the reads.
    if (unsupported && in_memory_file_system(*fd)) {
      file_->lies_in_memory();
      return;
    }
    (void)::posix_fadvise(*fd, static_cast<off_t>(offset), static_cast<off_t>(length), POSIX_FADV_WILLNEED);
  } catch (...) {  // no memory to reopen it: the advice is not given
  }
}

void ReadFile::written_as(std::uint64_t fingerprint) const {
  if (file_ && !part_) file_->written_as(fingerprint);
}

void ReadFile::grows() const {
  if (file_) file_->grows();
}

ReadFile ReadFile::part(std::uint64_t offset, std::uint64_t size) const {
  // Not held to the size opened: a file that grows has its parts past it. A part past the file's end
  // reads as a file cut short.
  ReadFile out = *this;
  out.base_ = base_ + offset;
  out.size_ = size;
  out.part_ = true;
  return out;
}

IoResult<FileStamp> file_stamp(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(errno);
  return stamp_of_identity(identity_of(st));
}

bool ReadFile::vouched(const Vouch& vouch) const {
  return file_ && !part_ && file_->vouched(vouch);
}

FileStamp ReadFile::stamp() const {
  return file_ ? file_->stamp() : FileStamp{};
}

IoResult<Vouch> ReadFile::fingerprint() const {
  if (!file_) return Vouch{.fingerprint = Fingerprint().value(0), .file = {}};
  // A file whose name still gives it as opened, its fingerprint known: nothing to open or read. A save
  // asks this of every medium of the session, whose descriptors may have been let go.
  if (!part_)
    if (auto was = file_->state()) {
      struct stat st {};
      if (stat_path(file_->path, st, true) == 0 && same_state(*was, identity_of(st)))
        if (const auto known = file_->known_whole(*was))
          return Vouch{.fingerprint = *known, .file = stamp_of_identity(*was)};
    }
  if (auto st = check(); !st) return std::unexpected(st.error());
  if (part_) {
    // A part's bytes are few and read as any read is, checks and all.
    Fingerprint bytes;
    std::vector<std::uint8_t> buffer;
    constexpr std::uint64_t kPiece = std::uint64_t{1} << 20;
    for (std::uint64_t at = 0; at < size_; at += kPiece) {
      buffer.resize(static_cast<std::size_t>(std::min(kPiece, size_ - at)));
      if (auto st = read(at, buffer); !st) return std::unexpected(st.error());
      bytes.add(at, buffer);
    }
    return Vouch{.fingerprint = bytes.value(size_), .file = file_->stamp()};
  }
  Open::Lease lease(*file_);
  auto fd = lease.take();
  if (!fd) return std::unexpected(fd.error());
  for (int round = 0; round < Open::kRounds; ++round) {
    auto was = file_->state();
    if (!was) return std::unexpected(was.error());
    struct stat st {};
    if (::fstat(*fd, &st) != 0) return fail(errno);
    const Identity now = identity_of(st);
    if (same_state(*was, now)) {
      auto whole = file_->whole_fingerprint(*fd, *was);
      if (!whole) return std::unexpected(whole.error());
      if (*whole) return Vouch{.fingerprint = **whole, .file = stamp_of_identity(*was)};
    } else if (status_only(*was, now)) {
      if (auto confirmed = file_->confirm(*fd, *was); !confirmed) return std::unexpected(confirmed.error());
    } else {
      lease.let_go();
      return fail(*departure(*was, st));
    }
  }
  return fail(changed_error());
}

void ReadFile::written_past_cache() const {
  if (file_) file_->read_past_cache(true);
}

void ReadFile::read_once() const {
  if (file_) file_->read_once();
}

IoStatus ReadFile::check() const {
  if (!file_) return {};
  for (int round = 0;; ++round) {
    auto was = file_->state();
    if (!was) return std::unexpected(was.error());
    struct stat st {};
    if (int code = stat_path(file_->path, st, true)) return fail(code);
    const Identity now = identity_of(st);
    if (file_->holds(*was, now)) return {};
    if (!status_only(*was, now)) return fail(*departure(*was, st));
    if (round + 1 >= Open::kRounds) return fail(changed_error());
    // The same file under its name, its status moved: its blocks read so far decide, through the
    // descriptor held (or one opened anew by the name, which the same look allows).
    Open::Lease lease(*file_);
    auto fd = lease.take();
    if (!fd) return std::unexpected(fd.error());
    if (auto confirmed = file_->confirm(*fd, *was); !confirmed) return confirmed;
  }
}

IoResult<Bytes> ReadFile::read_all() const {
  Bytes out;
  if (!file_) return out;
  if (part_) {
    if (size_ > max_bytes_) return fail(too_large(max_bytes_));
    out.resize(static_cast<std::size_t>(size_));
    if (auto st = read(0, out); !st) return std::unexpected(st.error());
    return out;
  }
  Open::Lease lease(*file_);
  auto fd = lease.take();
  if (!fd) return std::unexpected(fd.error());
  if (auto st = read_open(*fd, size_, out, max_bytes_); !st) return std::unexpected(st.error());
  return out;
}

IoStatus write_file(const fs::path& path, std::string_view bytes) {
  if (auto bad = unusable(path)) return fail(std::move(*bad));
  Fd fd(open_fd(path, O_WRONLY | O_CREAT | O_TRUNC, 0644));
  if (fd.get() < 0) return fail(errno);
  if (int code = write_through_seam(fd.get(), bytes)) return fail(code);
  if (int code = close_reporting(fd)) return fail(code);
  return {};
}

struct Replacement::State {
  State(Destination d, Temp t) : dest(std::move(d)), temp(std::move(t)), fd(std::exchange(temp.fd, -1)) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  Destination dest;
  Temp temp;
  Fd fd;                       // the temporary's written descriptor, until it is closed
  std::optional<Fd> replaced;  // the file being replaced, held open so that the rename does not free it
  std::atomic<int> code{0};    // the first failure, from whichever thread wrote
  bool committed = false;
  bool staged =
      false;  // a file of a batch's staging folder: closed by `commit`, flushed and named by the batch
  ~State() {
    if (!committed) discard(temp.path);
  }
};

Replacement::Replacement(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
Replacement::Replacement(Replacement&&) noexcept = default;
Replacement& Replacement::operator=(Replacement&&) noexcept = default;
Replacement::~Replacement() = default;

namespace {

// Closes descriptors beside their callers, on one thread that lives as long as the process. A thread per
// close would end while the caller goes on, and a thread ending frees its own memory: a process forked
// at that moment (a plug-in scan's child) could inherit the allocator's lock held and never get it.
// Nothing here allocates once the thread runs.
class Closer {
 public:
  // False when the descriptor must be closed by the caller: no thread, or a full queue.
  bool take(int fd) noexcept {
    std::lock_guard lock(mutex_);
    if (!started_) {
      started_ = true;
      try {
        std::thread([this] { run(); }).detach();
        running_ = true;
      } catch (...) {
      }
    }
    if (!running_ || count_ == fds_.size()) return false;
    fds_[(first_ + count_) % fds_.size()] = fd;
    ++count_;
    ready_.notify_one();
    return true;
  }

 private:
  [[noreturn]] void run() noexcept {
    for (;;) {
      int fd = -1;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return count_ > 0; });
        fd = fds_[first_];
        first_ = (first_ + 1) % fds_.size();
        --count_;
      }
      ::close(fd);
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::array<int, 64> fds_{};
  std::size_t first_ = 0;
  std::size_t count_ = 0;
  bool started_ = false;
  bool running_ = false;
};

// The replaced file's last descriptor is closed beside the caller: a large file's memory is given back
// there, a few milliseconds for a bounce over an earlier one, rather than inside the rename that made it
// unreachable. Where that cannot be done it is closed here.
void let_go(std::optional<Fd>& replaced) noexcept {
  if (!replaced || replaced->get() < 0) return;
  const int fd = replaced->release();
  // Never destroyed: its thread may still be closing while the process ends.
  static Closer* closer = new Closer();
  if (!closer->take(fd)) ::close(fd);
}

constexpr const char* kAccessAcl = "system.posix_acl_access";

// One extended attribute's value from the replaced file: through its descriptor when it could be opened,
// else by its path (a file of mode 0200 cannot be opened for reading). None when it has none or it cannot
// be read.
std::optional<std::string> attribute(int fd, const fs::path& path, const char* name) {
  for (int tries = 0; tries < 4; ++tries) {
    const ssize_t size =
        fd >= 0 ? ::fgetxattr(fd, name, nullptr, 0) : ::lgetxattr(path.c_str(), name, nullptr, 0);
    if (size < 0) return std::nullopt;
    std::string value(static_cast<std::size_t>(size), '\0');
    const ssize_t got = fd >= 0 ? ::fgetxattr(fd, name, value.data(), value.size())
                                : ::lgetxattr(path.c_str(), name, value.data(), value.size());
    if (got >= 0) {
      value.resize(static_cast<std::size_t>(got));
      return value;
    }
    if (errno != ERANGE) return std::nullopt;  // ERANGE: it grew in between; ask again
  }
  return std::nullopt;
}

// The names of the replaced file's extended attributes, NUL-separated.
std::string attribute_names(int fd, const fs::path& path) {
  for (int tries = 0; tries < 4; ++tries) {
    const ssize_t size = fd >= 0 ? ::flistxattr(fd, nullptr, 0) : ::llistxattr(path.c_str(), nullptr, 0);
    if (size <= 0) return {};
    std::string names(static_cast<std::size_t>(size), '\0');
    const ssize_t got = fd >= 0 ? ::flistxattr(fd, names.data(), names.size())
                                : ::llistxattr(path.c_str(), names.data(), names.size());
    if (got >= 0) {
      names.resize(static_cast<std::size_t>(got));
      return names;
    }
    if (errno != ERANGE) return {};
  }
  return {};
}

// The group class's permission bits an access ACL grants: its owning group's entry limited by its mask.
// (A file's mode shows the mask there, which may grant more than the owning group has.) None when the value
// is not an ACL we can read.
std::optional<mode_t> acl_group_bits(std::string_view acl) {
  constexpr std::uint32_t kVersion = 2;
  constexpr std::uint16_t kGroupObj = 0x04;
  constexpr std::uint16_t kMask = 0x10;
  auto u16 = [&](std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(acl[at]) |
                                      static_cast<unsigned char>(acl[at + 1]) << 8);
  };
  if (acl.size() < 4 || (acl.size() - 4) % 8 != 0 || (u16(0) | std::uint32_t{u16(2)} << 16) != kVersion)
    return std::nullopt;
  std::optional<mode_t> group;
  mode_t mask = 07;
  for (std::size_t at = 4; at < acl.size(); at += 8) {
    if (u16(at) == kGroupObj) group = u16(at + 2) & 07;
    if (u16(at) == kMask) mask = u16(at + 2) & 07;
  }
  if (!group) return std::nullopt;
  return static_cast<mode_t>((*group & mask) << 3);
}

// Gives the new file the replaced one's mode, and what it had beyond its bytes and mode: its access ACL and
// its user's extended attributes (tags, origins, notes other programs keep there). Without its ACL the file
// would show the ACL's mask as its group's permission, often write access the group never had; where the
// ACL cannot be set, the group keeps only what the ACL gave it. Other namespaces (security, trusted) belong
// to the system and are left to it. A folder's default ACL the temporary inherited gives way to what the
// replaced file had. The user's attributes go first, while the new file is still writable by its writer.
void keep_mode_and_attributes(int from, const fs::path& path, int to, mode_t mode) {
  const std::string names = attribute_names(from, path);
  std::optional<std::string> acl;
  for (std::size_t at = 0; at < names.size();) {
    const std::size_t end = std::min(names.find('\0', at), names.size());
    const std::string name = names.substr(at, end - at);
    at = end + 1;
    if (name == kAccessAcl) acl = attribute(from, path, kAccessAcl);
    if (!name.starts_with("user.")) continue;
    if (const auto value = attribute(from, path, name.c_str()))
      (void)::fsetxattr(to, name.c_str(), value->data(), value->size(), 0);
  }
  (void)::fchmod(to, mode);
  if (acl) {
    if (::fsetxattr(to, kAccessAcl, acl->data(), acl->size(), 0) == 0) return;
    if (const auto group = acl_group_bits(*acl)) (void)::fchmod(to, (mode & ~mode_t{070}) | *group);
  } else if (::fgetxattr(to, kAccessAcl, nullptr, 0) >= 0) {
    (void)::fremovexattr(to, kAccessAcl);
    (void)::fchmod(to, mode);
  }
}

}  // namespace

IoResult<Replacement> Replacement::begin(const fs::path& target, const ReplaceOptions& options) {
  if (auto bad = unusable(target)) return fail(std::move(*bad));
  auto dest = destination(target, options.links);
  if (!dest) return std::unexpected(dest.error());
  auto temp = create_temp(dest->path, temp_prefix(dest->path, options.temp_prefix));
  if (!temp) return std::unexpected(temp.error());
  auto state = std::make_unique<State>(std::move(*dest), std::move(*temp));
  if (const auto& kept = state->dest.kept) {
    state->replaced.emplace(::open(state->dest.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    // The owner and group stay where the system lets us keep them: anyone may keep a group they belong
    // to, only a privileged writer someone else's ownership. The mode is set after the owner, whose change
    // clears the set-id bits: a private session stays private, a read-only file read-only.
    if (::fchown(state->fd.get(), kept->owner, kept->group) != 0)
      (void)::fchown(state->fd.get(), static_cast<uid_t>(-1), kept->group);
    keep_mode_and_attributes(state->replaced->get(), state->dest.path, state->fd.get(), kept->mode);
  }
  return Replacement(std::move(state));
}

void Replacement::append(std::string_view bytes) noexcept {
  if (!state_->code) state_->code = write_through_seam(state_->fd.get(), bytes);
}

void Replacement::write_at(std::uint64_t offset, std::string_view bytes) noexcept {
  State& st = *state_;
  if (st.code.load(std::memory_order_relaxed)) return;
  if (int code = write_through_seam(st.fd.get(), bytes, offset)) {
    int none = 0;
    st.code.compare_exchange_strong(none, code, std::memory_order_relaxed);
  }
}

IoStatus Replacement::commit() {
  State& st = *state_;
  int code = st.code;
  if (!code && !st.staged) code = flush_fd(st.fd.get());
  if (!code) code = close_reporting(st.fd);
  if (!code && !st.staged) {
    if (auto renamed = rename_file(st.temp.path, st.dest.path); !renamed) code = renamed.error().code;
  }
  if (code) {
    st.code = code;
    return fail(code);
  }
  st.committed = true;
  if (!st.staged) (void)sync_dir(st.dest.path.parent_path());
  let_go(st.replaced);
  return {};
}

namespace {

// The staging folders of batches are named ".saving-" and a random part.
constexpr std::string_view kStagingPrefix = ".saving";

// Removes the staging folders among `names` (entries of the open folder `dir`) whose batch is gone: each
// batch holds a lock on its own for as long as it lives, so one whose lock can be taken is nobody's.
void remove_dead_staging(int dir, const fs::path& folder, const std::vector<std::string>& names) {
  for (const auto& name : names) {
    const Fd held(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    struct stat named {};
    if (held.get() < 0 || ::fstat(held.get(), &st) != 0 || st.st_uid != ::geteuid()) continue;
    if (::flock(held.get(), LOCK_EX | LOCK_NB) != 0) continue;
    if (::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(st, named)) continue;
    std::error_code ec;
    fs::remove_all(folder / name, ec);
  }
}

}  // namespace

// A batch of thousands of files would otherwise meet the write-back of all of them at its sync, the
// disk idle while it stages them: every so many files, a thread of the batch's own starts writing back
// what was staged so far (one sync of the file system), while the batch goes on staging; its sync then
// finds most of them on the disk already. Through a descriptor of its own, opened after the batch's: a
// failure to write back is told to every descriptor that had not heard of it, so the batch's sync still
// hears of one this thread met first. Its outcome is only a head start: the batch's sync decides.
struct FolderWrites::Flusher {
  static constexpr std::uint64_t kEvery = 1024;  // files staged between two write-backs

  explicit Flusher(int fd) : fd_(fd) { thread_ = std::thread([this] { run(); }); }
  Flusher(const Flusher&) = delete;
  Flusher& operator=(const Flusher&) = delete;
  // Waits for a write-back under way.
  ~Flusher() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  void ask() {
    {
      std::lock_guard lock(mutex_);
      asked_ = true;
    }
    wake_.notify_one();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return asked_ || stop_; });
      if (stop_) return;
      asked_ = false;
      lock.unlock();
      (void)::syncfs(fd_.get());
      lock.lock();
    }
  }

  Fd fd_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool asked_ = false;
  bool stop_ = false;
  std::thread thread_;
};

FolderWrites::FolderWrites(fs::path folder) : folder_(folder.empty() ? fs::path(".") : std::move(folder)) {}

FolderWrites::~FolderWrites() {
  flusher_.reset();
  if (staging_fd_ >= 0) {
    // Whatever was staged and not published goes with the folder; the lock goes last.
    std::error_code ec;
    fs::remove_all(staging_, ec);
    ::close(staging_fd_);
  }
  // A folder placed whole holds the files not published under the names they were staged under.
  if (whole_ == Whole::Placed)
    for (const auto& name : whole_names_) (void)::unlinkat(folder_fd_, name.c_str(), 0);
  if (folder_fd_ >= 0) ::close(folder_fd_);
  if (parent_fd_ >= 0) ::close(parent_fd_);
}

IoStatus FolderWrites::open_staging() {
  // Held from before the first file is written: a failure to write back any of them from then on is told
  // to this descriptor's sync, where one opened later would not hear of it.
  const fs::path parent = folder_.has_parent_path() ? folder_.parent_path() : fs::path(".");
  int raw = open_fd(folder_, O_RDONLY | O_DIRECTORY);
  bool whole = false;
  if (raw < 0) {
    const fs::path name = folder_.filename();
    if (errno != ENOENT || whole_ != Whole::No || name.empty() || name == "." || name == "..")
      return fail(errno);
    // Not there: the batch makes it whole, beside where it goes. The staging folder is made as the
    // folder would be, for it becomes the folder.
    raw = open_fd(parent, O_RDONLY | O_DIRECTORY);
    if (raw < 0) return fail(errno);
    whole = true;
  }
  Fd dir(raw);
  std::vector<std::string> dead;
  list_folder(dir.get(), [&](std::string_view name) {
    if (temp_name_prefix(name) == kStagingPrefix) dead.emplace_back(name);
  });
  const fs::path& in = whole ? parent : folder_;
  remove_dead_staging(dir.get(), in, dead);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = fmt::format("{}-{}", kStagingPrefix, random_part());
    if (int code = faults::take(Op::CreateDir)) return fail(code);
    if (::mkdirat(dir.get(), name.c_str(), whole ? 0777 : 0700) != 0) {
      if (errno == EEXIST) continue;
      return fail(errno);
    }
    // Another batch's look for dead ones may take the fresh folder between its making and the lock: it is
    // then no longer ours, and another name is drawn.
    Fd staging(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (staging.get() < 0) continue;
    if (::flock(staging.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) continue;
    struct stat held {};
    struct stat named {};
    if (::fstat(staging.get(), &held) != 0 ||
        ::fstatat(dir.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(held, named))
      continue;
    staging_ = in / name;
    staging_fd_ = staging.release();
    if (whole) {
      whole_ = Whole::Staged;
      whole_path_ = staging_;
      parent_fd_ = dir.release();
    } else if (folder_fd_ < 0) {
      folder_fd_ = dir.release();
    }
    return {};
  }
  return fail(EEXIST);
}

IoResult<std::string> FolderWrites::stage_name(std::string_view name) {
  if (staging_fd_ < 0)
    if (auto st = open_staging(); !st) return std::unexpected(st.error());
  synced_ = false;
  // The files staged before this one are written by now.
  if (++unflushed_ > Flusher::kEvery) {
    unflushed_ = 1;
    if (!flusher_) {
      const int fd = ::openat(staging_fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      // Without a descriptor or a thread the batch goes on without a head start.
      if (fd >= 0) {
        try {
          flusher_ = std::make_unique<Flusher>(fd);
        } catch (const std::system_error&) {
        }
      }
    }
    if (flusher_) flusher_->ask();
  }
  if (whole_ == Whole::Staged) {
    // Every file of the folder staged whole is noted, whatever its name: one not published by the time
    // the batch ends goes, wherever the folder then lies.
    const bool usable = !name.empty() && name != "." && name != ".." &&
                        name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
    if (usable && whole_names_.emplace(name).second) return in_staging(name);
    for (;;) {
      std::string number = fmt::format("{}", ++staged_);
      if (whole_names_.insert(number).second) return in_staging(number);
    }
  }
  return in_staging(fmt::format("{}", ++staged_));
}

std::string FolderWrites::in_staging(std::string_view name) const {
  std::string path;
  path.reserve(staging_.native().size() + 1 + name.size());
  path += staging_.native();
  path += '/';
  path += name;
  return path;
}

namespace {

// The name of `path` when it lies right in `folder` (as its paths are made: the folder's, a separator and
// the name); none otherwise. Asked for every file of a batch of thousands: no path is taken apart.
std::optional<std::string_view> name_in(const fs::path& folder, std::string_view p) {
  const std::string_view f = folder.native();
  if (f.empty() || p.size() <= f.size() + 1 || !p.starts_with(f) || p[f.size()] != '/') return std::nullopt;
  const std::string_view name = p.substr(f.size() + 1);
  if (name.find('/') != std::string_view::npos) return std::nullopt;
  return name;
}

}  // namespace

IoResult<Replacement> FolderWrites::stage(std::string_view staged_text) {
  const std::string staged(staged_text);
  if (auto bad = unusable(staged)) return fail(std::move(*bad));
  // A name of the staging folder is made through its descriptor: no walk down the whole path per file.
  const auto flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW;
  const auto name = staging_fd_ >= 0 ? name_in(staging_, staged) : std::nullopt;
  Fd fd(name ? open_fd_at(staging_fd_, std::string(*name).c_str(), flags) : open_fd(staged, flags));
  if (fd.get() < 0) return fail(errno);
  // The staging folder is locked as a whole: its files need no lock of their own.
  // Its only name is the staged one: the batch, not the replacement, names it in the folder.
  auto state = std::make_unique<Replacement::State>(Destination{fs::path(), std::nullopt},
                                                    Temp{fs::path(staged), fd.release(), std::nullopt});
  state->staged = true;
  return Replacement(std::move(state));
}

IoStatus FolderWrites::sync() {
  flusher_.reset();
  unflushed_ = 0;
  if (int code = faults::take(Op::Flush)) return fail(code);
  // The folder staged whole is on the file system the folder is to be on.
  if (whole_ == Whole::Staged) {
    if (::syncfs(staging_fd_) != 0) return fail(errno);
    synced_ = true;
    return {};
  }
  // Opened only now when nothing was staged: a descriptor that has not heard of a failure to write back is
  // still told of one nobody has heard of yet.
  if (folder_fd_ < 0) folder_fd_ = open_folder(folder_).release();
  if (folder_fd_ < 0) return fail(errno);
  if (::syncfs(folder_fd_) != 0) return fail(errno);
  synced_ = true;
  return {};
}

int FolderWrites::place_whole() {
  if (int code = faults::take(Op::Rename)) return code;
  const std::string from = staging_.filename().string();
  const std::string to = folder_.filename().string();
  if (::renameat2(parent_fd_, from.c_str(), parent_fd_, to.c_str(), RENAME_NOREPLACE) == 0) {
    // The staging folder is the folder now, still locked by this descriptor; files staged from now on go
    // into a staging folder inside it, as in any folder that exists.
    whole_ = Whole::Placed;
    folder_fd_ = staging_fd_;
    staging_fd_ = -1;
    staging_.clear();
    return 0;
  }
  const int code = errno;
  // Taken meanwhile (by a folder, a file or a link), or no no-replace rename here: the files go into
  // whatever holds the name now, one by one, as into any folder that exists.
  if (code != EEXIST && code != ENOTEMPTY && code != EINVAL && code != ENOSYS && code != ENOTSUP) return code;
  Fd dir(open_folder(folder_));
  if (dir.get() < 0) return errno;
  whole_ = Whole::Apart;
  folder_fd_ = dir.release();
  return 0;
}

int FolderWrites::publish(std::string_view staged, std::string_view name) {
  // Nothing staged since the last sync may be named: its bytes may not be on the disk.
  if (!synced_) return EINVAL;
  const auto in_whole_name = whole_ != Whole::No ? name_in(whole_path_, staged) : std::nullopt;
  const auto in_staging_name = in_whole_name ? std::nullopt : name_in(staging_, staged);
  if (!in_whole_name && !in_staging_name) return EINVAL;
  const std::string from(in_whole_name ? *in_whole_name : *in_staging_name);
  const std::string to(name);
  const bool in_whole = in_whole_name.has_value();
  if (in_whole && whole_ == Whole::Staged)
    if (int code = place_whole()) return code;
  int from_dir = staging_fd_;
  if (in_whole && whole_ == Whole::Placed) {
    if (from == to) {
      whole_names_.erase(from);
      return 0;
    }
    from_dir = folder_fd_;
  }
  if (int code = faults::take(Op::Rename)) return code;
  const auto done = [&] {
    if (in_whole) whole_names_.erase(from);
    return 0;
  };
  if (::renameat2(from_dir, from.c_str(), folder_fd_, to.c_str(), RENAME_NOREPLACE) == 0) return done();
  const int code = errno;
  // File systems without the no-replace rename still refuse a hard link over an existing name.
  if (code != EINVAL && code != ENOSYS && code != ENOTSUP) return code;
  if (::linkat(from_dir, from.c_str(), folder_fd_, to.c_str(), 0) != 0) return errno;
  (void)::unlinkat(from_dir, from.c_str(), 0);
  return done();
}

IoResult<FileStamp> FolderWrites::stamp(std::string_view name) const {
  if (folder_fd_ < 0) return file_stamp(folder_ / fs::path(name));
  struct stat st {};
  if (::fstatat(folder_fd_, std::string(name).c_str(), &st, 0) != 0) return fail(errno);
  return stamp_of_identity(identity_of(st));
}

IoResult<ReadFile> FolderWrites::reader(std::string_view name, const fs::path& path) const {
  if (folder_fd_ < 0) return ReadFile::open_later(path);
  if (auto bad = unusable(path)) return fail(std::move(*bad));
  const std::string entry(name);
  const auto look = [&](struct stat& now) {
    if (int code = faults::take(Op::Stat)) return code;
    return ::fstatat(folder_fd_, entry.c_str(), &now, 0) == 0 ? 0 : errno;
  };
  struct stat st {};
  if (int code = look(st)) return fail(code);
  if (auto refused = not_a_file(st.st_mode)) return fail(std::move(*refused));
  if (auto settled = settle_by(look, st); !settled) return std::unexpected(settled.error());
  if (auto refused = not_a_file(st.st_mode)) return fail(std::move(*refused));
  return ReadFile::of(path, st, -1, kMaxReadBytes);
}

bool FolderWrites::listed(std::string_view name) {
  if (!listing_) {
    listing_.emplace();
    Fd dir(open_folder(folder_));
    // A folder that cannot be listed may hold anything.
    if (dir.get() < 0) unlisted_ = errno != ENOENT;
    else list_folder(dir.get(), [&](std::string_view entry) { listing_->emplace(entry); });
  }
  return unlisted_ || listing_->contains(name);
}

IoStatus FolderWrites::seal() {
  if (folder_fd_ < 0) return sync_dir(folder_);
  if (int code = faults::take(Op::SyncDir)) return fail(code);
  if (::fsync(folder_fd_) != 0) return fail(errno);
  // A folder placed whole is named in the folder it was made in.
  if (whole_ == Whole::Placed && ::fsync(parent_fd_) != 0) return fail(errno);
  return {};
}

IoStatus replace_file(const fs::path& target, std::string_view bytes, const ReplaceOptions& options) {
  auto file = Replacement::begin(target, options);
  if (!file) return std::unexpected(file.error());
  file->append(bytes);
  return file->commit();
}

IoStatus replace_file(const fs::path& tmp, const fs::path& target, std::string_view bytes) {
  return replace_file(target, bytes,
                      ReplaceOptions{.links = Links::Follow, .temp_prefix = tmp.filename().string()});
}

IoStatus write_new_file(const fs::path& path, std::string_view bytes) {
  if (auto bad = unusable(path)) return fail(std::move(*bad));
  // Taken names are the common case when media are reused: answer without writing anything.
  struct stat st {};
  if (int code = stat_path(path, st, false); code != ENOENT) return fail(code == 0 ? EEXIST : code);
  auto temp = create_temp(path, temp_prefix(path, {}));
  if (!temp) return std::unexpected(temp.error());
  bool linked = false;
  int code = fill_temp(*temp, bytes);
  if (!code) code = publish_new(temp->path, path, linked);
  if (code || linked) discard(temp->path);
  if (code) return fail(code);
  return {};
}

IoStatus sync_dir(const fs::path& dir) {
  if (int code = faults::take(Op::SyncDir)) return fail(code);
  const fs::path d = dir.empty() ? fs::path(".") : dir;
  Fd fd(::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return fail(errno);
  if (::fsync(fd.get()) != 0) return fail(errno);
  return {};
}

IoStatus rename_file(const fs::path& from, const fs::path& to) {
  for (const fs::path* p : {&from, &to})
    if (auto bad = unusable(*p)) return fail(std::move(*bad));
  if (int code = faults::take(Op::Rename)) return fail(code);
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(errno);
  return {};
}

IoStatus create_dirs(const fs::path& dir) {
  if (dir.empty()) return {};
  if (auto bad = unusable(dir)) return fail(std::move(*bad));
  if (int code = faults::take(Op::CreateDir)) return fail(code);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(ec.value());
  if (!fs::is_directory(dir, ec)) return fail(ENOTDIR);
  return {};
}

IoStatus remove_file(const fs::path& path) {
  if (auto bad = unusable(path)) return fail(std::move(*bad));
  if (::unlink(path.c_str()) != 0) return fail(errno);
  return {};
}

IoStatus remove_entry(const fs::path& folder, const fs::path& name) {
  for (const fs::path* p : {&folder, &name})
    if (auto bad = unusable(*p)) return fail(std::move(*bad));
  if (name.has_parent_path()) return fail(EINVAL);
  Fd dir(open_fd(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
  if (dir.get() < 0) return fail(errno);
  if (::unlinkat(dir.get(), name.c_str(), 0) != 0) return fail(errno);
  return {};
}

bool exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

bool is_regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(path, ec));
}

bool is_directory(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

IoResult<fs::path> canonical(const fs::path& path) {
  std::error_code ec;
  auto p = fs::canonical(path.empty() ? fs::path(".") : path, ec);
  if (ec) return fail(ec.value());
  return p;
}

namespace {

fs::path temp_base() {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : base;
}

constexpr const char* kOwnerLock = ".owner";

// The folders under `base` named `prefix` and six more characters, of this user, whose owner lock is old
// enough to have been taken (a folder is locked straight after it is made) and is free: their process
// ended without removing them. A folder without a lock, or one that cannot be looked at, is left alone.
void remove_abandoned(const fs::path& base, std::string_view prefix) {
  DIR* dir = ::opendir(base.c_str());
  if (!dir) return;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name.size() == prefix.size() + 6 && name.starts_with(prefix)) names.emplace_back(name);
  }
  ::closedir(dir);
  const auto now = std::chrono::system_clock::now();
  for (const std::string& name : names) {
    const fs::path folder = base / name;
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    // Opened without waiting: a FIFO or a device put there under the lock's name would otherwise hold
    // every start of this program for as long as nobody opens its other end. Only a regular file is a lock.
    const Fd lock(::open((folder / kOwnerLock).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat ls {};
    const bool old = lock.get() >= 0 && ::fstat(lock.get(), &ls) == 0 && S_ISREG(ls.st_mode) &&
                     now - std::chrono::system_clock::from_time_t(ls.st_mtime) > std::chrono::seconds(60);
    if (old && ::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
      std::error_code ec;
      fs::remove_all(folder, ec);
    }
  }
}

}  // namespace

IoResult<fs::path> make_temp_dir(std::string_view prefix) {
  std::string templ = (temp_base() / (std::string(prefix) + "XXXXXX")).string();
  if (!::mkdtemp(templ.data())) return fail(errno);
  return fs::path(templ);
}

IoResult<TempFolder> TempFolder::make(std::string_view prefix) {
  remove_abandoned(temp_base(), prefix);
  auto made = make_temp_dir(prefix);
  if (!made) return std::unexpected(made.error());
  Fd lock(::open((*made / kOwnerLock).c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (lock.get() < 0 || ::flock(lock.get(), LOCK_EX) != 0) {
    const int code = errno;
    std::error_code ec;
    fs::remove_all(*made, ec);
    return fail(code);
  }
  return TempFolder(std::move(*made), lock.release(), ::getpid());
}

bool TempFolder::ours() const noexcept {
  return lock_ >= 0 && ::getpid() == owner_;
}

TempFolder::TempFolder(TempFolder&& other) noexcept
    : path_(std::move(other.path_)),
      lock_(std::exchange(other.lock_, -1)),
      owner_(std::exchange(other.owner_, 0)) {
  other.path_.clear();
}

TempFolder::~TempFolder() {
  if (ours()) {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  if (lock_ >= 0) ::close(lock_);
}

}  // namespace halvorin::platform
