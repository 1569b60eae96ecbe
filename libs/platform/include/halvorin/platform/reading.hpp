#pragma once
// Reading a file in pieces at chosen offsets. Media are never mapped into memory: a mapped file that
// another program shortens kills the reader with a signal, while a read past the new end is only a short
// read, reported here as an error value.

#include <halvorin/platform/files.hpp>

#include <cstdint>
#include <memory>
#include <span>

namespace halvorin::platform {

// "file shrank while it was being read": the file ended before bytes it had when it was opened.
IoError shrank_error();

// An open regular file, read by position; copies share the open file. Reads from several threads at once
// are safe: each names its own offset.
class ReadFile {
 public:
  // Anything but a regular file is refused as `read_file` refuses it, and so is a file larger than
  // `max_bytes`.
  static IoResult<ReadFile> open(const fs::path& path, std::uint64_t max_bytes = kMaxReadBytes);

  ReadFile() = default;  // no file: size 0, every read of a byte fails

  // The size when the file was opened.
  std::uint64_t size() const noexcept { return size_; }

  // Fills `out` with the bytes from `offset` on: all of them, or the system's error, or `shrank_error`
  // when the file now ends sooner.
  IoStatus read(std::uint64_t offset, std::span<std::uint8_t> out) const;

  // The whole file as it is now, read to its end within the size limit it was opened with.
  IoResult<Bytes> read_all() const;

 private:
  struct Open;
  std::shared_ptr<const Open> file_;
  std::uint64_t size_ = 0;
  std::uint64_t max_bytes_ = 0;
};

}  // namespace halvorin::platform
