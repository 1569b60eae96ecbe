/*
 * Maps a regular file read-only and gives the mapping to an object that unmaps it when destroyed
 * or assigned over. The descriptor is closed before returning, as a mapping outlives it.
 */
#include <halvorin/platform/mapped_file.hpp>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

namespace halvorin::platform {

MappedFile& MappedFile::operator=(MappedFile&& o) noexcept {
  if (this != &o) {
    if (data_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
    data_ = o.data_;
    size_ = o.size_;
    // Left set, the source's destructor would unmap the pages now held here.
    o.data_ = nullptr;
    o.size_ = 0;
  }
  return *this;
}

MappedFile::~MappedFile() {
  if (data_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
}

IoResult<MappedFile> map_file(const fs::path& path, bool whole) {
  int fd;
  do {
    // Without O_NONBLOCK, opening a FIFO that has no writer would wait here, before the
    // regular-file check could refuse it.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(os_error(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int code = errno;
    ::close(fd);
    return std::unexpected(os_error(code));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(os_error(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
  }
  MappedFile m;
  // mmap refuses a length of zero, so an empty file succeeds with no mapping made.
  if (st.st_size > 0) {
    const auto size = static_cast<std::size_t>(st.st_size);
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | (whole ? MAP_POPULATE : 0), fd, 0);
    if (p == MAP_FAILED) {
      const int code = errno;
      ::close(fd);
      return std::unexpected(os_error(code));
    }
    m.data_ = static_cast<const std::uint8_t*>(p);
    m.size_ = size;
  }
  ::close(fd);
  return m;
}

}  // namespace halvorin::platform
