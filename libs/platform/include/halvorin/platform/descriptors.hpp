#pragma once
// Whole transfers on a descriptor. The system may move fewer bytes than asked (a pipe's capacity, a
// signal) or none for a moment (EINTR); these go on until every byte has moved, the descriptor ends, or
// the system refuses.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace halvorin::platform {

// Writes the `size` bytes at `data` to `fd`, at `offset` when given (the descriptor's own position is then
// neither used nor moved): 0 once all are written, else the system's error (EIO for a write that took
// nothing). A pipe whose reader is gone gives EPIPE, where SIGPIPE is ignored.
int write_all(int fd, const void* data, std::size_t size,
              std::optional<std::uint64_t> offset = std::nullopt) noexcept;
inline int write_all(int fd, std::string_view bytes, std::optional<std::uint64_t> offset = std::nullopt) noexcept {
  return write_all(fd, bytes.data(), bytes.size(), offset);
}

// Reads exactly `size` bytes into `data` from `fd`, at `offset` when given: 0 once all are read, else the
// system's error, or ENODATA where the file or stream ends first. A descriptor that does not block and has
// nothing yet gives EAGAIN.
int read_exactly(int fd, void* data, std::size_t size, std::optional<std::uint64_t> offset = std::nullopt) noexcept;

}  // namespace halvorin::platform
