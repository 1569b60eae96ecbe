#include <halvorin/platform/descriptors.hpp>

#include <cerrno>

#include <sys/types.h>
#include <unistd.h>

namespace halvorin::platform {

namespace {

// Calls `step(done, left, at)`, one read or write of the `left` bytes after the first `done` (at `at` when
// given), until `size` bytes have moved: 0, the system's error, or `none` where a call moved nothing.
template <class Step>
int whole(std::size_t size, std::optional<std::uint64_t> offset, int none, Step step) noexcept {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = step(done, size - done, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return none;
    done += static_cast<std::size_t>(n);
    if (offset) *offset += static_cast<std::uint64_t>(n);
  }
  return 0;
}

}  // namespace

int write_all(int fd, const void* data, std::size_t size, std::optional<std::uint64_t> offset) noexcept {
  const auto* p = static_cast<const char*>(data);
  return whole(size, offset, EIO, [&](std::size_t done, std::size_t left, std::optional<std::uint64_t> at) {
    return at ? ::pwrite(fd, p + done, left, static_cast<off_t>(*at)) : ::write(fd, p + done, left);
  });
}

int read_exactly(int fd, void* data, std::size_t size, std::optional<std::uint64_t> offset) noexcept {
  auto* p = static_cast<char*>(data);
  return whole(size, offset, ENODATA, [&](std::size_t done, std::size_t left, std::optional<std::uint64_t> at) {
    return at ? ::pread(fd, p + done, left, static_cast<off_t>(*at)) : ::read(fd, p + done, left);
  });
}

}  // namespace halvorin::platform
