#include <halvorin/platform/files.hpp>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <random>
#include <utility>

namespace halvorin::platform {

namespace faults {
namespace {
struct Pending {
  int code = 0;
  int count = 0;
};
std::mutex g_mutex;
Pending g_pending[5];
}  // namespace

void inject(Op op, int code, int count) {
  std::lock_guard lock(g_mutex);
  g_pending[static_cast<int>(op)] = {code, count};
}

void clear() {
  std::lock_guard lock(g_mutex);
  for (auto& p : g_pending) p = {};
}

// The injected error for this call of `op`, or 0.
int take(Op op) {
  std::lock_guard lock(g_mutex);
  Pending& p = g_pending[static_cast<int>(op)];
  if (p.count <= 0) return 0;
  --p.count;
  return p.code;
}
}  // namespace faults

namespace {

using faults::Op;

std::unexpected<IoError> fail(int code) { return std::unexpected(os_error(code)); }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release_close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

int open_fd(const fs::path& path, int flags, mode_t mode = 0644) {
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

int write_all(int fd, std::string_view bytes) {
  if (int code = faults::take(Op::Write)) return code;
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return 0;
}

int flush_fd(int fd) {
  if (int code = faults::take(Op::Flush)) return code;
  return ::fsync(fd) == 0 ? 0 : errno;
}

}  // namespace

IoError os_error(int code) { return IoError{code, fmt::format("{} (os error {})", std::strerror(code), code)}; }

namespace {

// Reads the whole file into `out`, straight into its final storage: a regular file's size is known, so the
// container is sized once and read into without a staging buffer; anything else grows as it reads.
template <class Container>
IoStatus read_whole(const fs::path& path, Container& out) {
  Fd fd(open_fd(path, O_RDONLY));
  if (fd.get() < 0) return fail(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(errno);
  if (S_ISDIR(st.st_mode)) return fail(EISDIR);
  // A file that grows while read keeps being read; one that does not costs a single read of nothing, into
  // a scratch that keeps the filled container from growing just to learn the end.
  std::size_t used = 0;
  out.resize(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0);
  while (true) {
    char probe[4096];
    const bool full = used == out.size();
    char* at = full ? probe : reinterpret_cast<char*>(out.data()) + used;
    const ssize_t n = ::read(fd.get(), at, full ? sizeof probe : out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (n == 0) break;
    if (full) {
      out.resize(used + std::max<std::size_t>(used / 2, std::size_t{1} << 16));
      std::memcpy(out.data() + used, probe, static_cast<std::size_t>(n));
    }
    used += static_cast<std::size_t>(n);
  }
  out.resize(used);
  return {};
}

}  // namespace

IoResult<Bytes> read_file(const fs::path& path) {
  Bytes out;
  if (auto st = read_whole(path, out); !st) return std::unexpected(st.error());
  return out;
}

IoResult<MappedFile> MappedFile::open(const fs::path& path) {
  MappedFile file;
  {
    Fd fd(open_fd(path, O_RDONLY));
    if (fd.get() < 0) return fail(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(errno);
    if (S_ISREG(st.st_mode) && st.st_size > 0) {
      void* map = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd.get(), 0);
      if (map != MAP_FAILED) {
        ::madvise(map, static_cast<std::size_t>(st.st_size), MADV_SEQUENTIAL);
        file.map_ = map;
        file.size_ = static_cast<std::size_t>(st.st_size);
        return file;
      }
    }
  }
  auto bytes = read_file(path);
  if (!bytes) return std::unexpected(bytes.error());
  file.copy_ = std::move(*bytes);
  return file;
}

IoResult<MappedFile> map_file(const fs::path& path, bool whole) {
  Fd fd(open_fd(path, O_RDONLY | O_NONBLOCK));
  if (fd.get() < 0) return fail(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(errno);
  if (!S_ISREG(st.st_mode)) return fail(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  MappedFile file;
  if (st.st_size > 0) {
    const auto size = static_cast<std::size_t>(st.st_size);
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | (whole ? MAP_POPULATE : 0), fd.get(), 0);
    if (map == MAP_FAILED) return fail(errno);
    file.map_ = map;
    file.size_ = size;
  }
  return file;
}

MappedFile::MappedFile(MappedFile&& other) noexcept {
  *this = std::move(other);
}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this == &other) return *this;
  if (map_ != nullptr) ::munmap(map_, size_);
  map_ = std::exchange(other.map_, nullptr);
  size_ = std::exchange(other.size_, 0);
  copy_ = std::move(other.copy_);
  pending_begin_ = std::exchange(other.pending_begin_, nullptr);
  pending_end_ = std::exchange(other.pending_end_, nullptr);
  return *this;
}

MappedFile::~MappedFile() {
  if (map_ != nullptr) ::munmap(map_, size_);
}

std::span<const std::uint8_t> MappedFile::bytes() const noexcept {
  if (map_ != nullptr) return {static_cast<const std::uint8_t*>(map_), size_};
  return copy_;
}

void MappedFile::done_with(std::span<const std::uint8_t> part) noexcept {
  if (map_ == nullptr || part.empty()) return;
  const auto* base = static_cast<const std::uint8_t*>(map_);
  if (part.data() < base || part.data() + part.size() > base + size_) return;
  if (part.data() != pending_end_) {
    give_back();
    pending_begin_ = part.data();
  }
  pending_end_ = part.data() + part.size();
  constexpr std::size_t kGather = std::size_t{4} << 20;
  if (static_cast<std::size_t>(pending_end_ - pending_begin_) >= kGather) give_back();
}

// Only whole pages inside the gathered part go: their neighbours may still be in use.
void MappedFile::give_back() noexcept {
  if (pending_begin_ == nullptr) return;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(pending_begin_);
  const auto end = reinterpret_cast<std::uintptr_t>(pending_end_);
  const std::uintptr_t first = (begin + page - 1) & ~(page - 1);
  const std::uintptr_t last = end & ~(page - 1);
  // Dropped pages of a private, unwritten file mapping read back from the file if touched again.
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
  pending_begin_ = nullptr;
  pending_end_ = nullptr;
}

IoResult<std::string> read_text(const fs::path& path) {
  std::string out;
  if (auto st = read_whole(path, out); !st) return std::unexpected(st.error());
  return out;
}

IoStatus write_file(const fs::path& path, std::string_view bytes) {
  Fd fd(open_fd(path, O_WRONLY | O_CREAT | O_TRUNC));
  if (fd.get() < 0) return fail(errno);
  if (int code = write_all(fd.get(), bytes)) return fail(code);
  if (int code = fd.release_close()) return fail(code);
  return {};
}

IoStatus write_new_file(const fs::path& path, std::string_view bytes) {
  Fd fd(open_fd(path, O_WRONLY | O_CREAT | O_EXCL));
  if (fd.get() < 0) return fail(errno);
  int code = write_all(fd.get(), bytes);
  if (!code) code = flush_fd(fd.get());
  if (!code) code = fd.release_close();
  if (code) {
    std::error_code ignored;
    fs::remove(path, ignored);
    return fail(code);
  }
  return {};
}

IoStatus sync_dir(const fs::path& dir) {
  const fs::path d = dir.empty() ? fs::path(".") : dir;
  Fd fd(open_fd(d, O_RDONLY | O_DIRECTORY));
  if (fd.get() < 0) return fail(errno);
  if (::fsync(fd.get()) != 0) return fail(errno);
  return {};
}

IoStatus rename_file(const fs::path& from, const fs::path& to) {
  if (int code = faults::take(Op::Rename)) return fail(code);
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(errno);
  return {};
}

IoStatus replace_file(const fs::path& tmp, const fs::path& target, std::string_view bytes) {
  int code = 0;
  {
    Fd fd(open_fd(tmp, O_WRONLY | O_CREAT | O_TRUNC));
    if (fd.get() < 0) return fail(errno);  // nothing was created
    code = write_all(fd.get(), bytes);
    if (!code) code = flush_fd(fd.get());
    if (!code) code = fd.release_close();
  }
  if (!code) {
    if (auto st = rename_file(tmp, target); !st) code = st.error().code;
  }
  if (code) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return fail(code);
  }
  (void)sync_dir(target.parent_path());
  return {};
}

IoStatus create_dirs(const fs::path& dir) {
  if (dir.empty()) return {};
  if (int code = faults::take(Op::CreateDir)) return fail(code);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(ec.value());
  if (!fs::is_directory(dir, ec)) return fail(ENOTDIR);
  return {};
}

IoStatus remove_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) return fail(errno);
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

IoResult<fs::path> make_temp_dir(std::string_view prefix) {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string templ = (base / (std::string(prefix) + "XXXXXX")).string();
  if (!::mkdtemp(templ.data())) return fail(errno);
  return fs::path(templ);
}

}  // namespace halvorin::platform
