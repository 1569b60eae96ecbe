#pragma once
// A regular file mapped read-only into memory: a report of a long recording touches only the pages its
// header sits on, and a whole decode reads the pages without a second copy in a growing vector.

#include <halvorin/platform/files.hpp>

#include <cstdint>
#include <span>

namespace halvorin::platform {

class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  MappedFile(MappedFile&& o) noexcept : data_(o.data_), size_(o.size_) { o.data_ = nullptr, o.size_ = 0; }
  MappedFile& operator=(MappedFile&& o) noexcept;
  ~MappedFile();

  std::span<const std::uint8_t> bytes() const noexcept { return {data_, size_}; }

 private:
  friend IoResult<MappedFile> map_file(const fs::path& path, bool whole);
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// Maps a regular file (an empty one gives no bytes). `whole` asks the system to read every page up front,
// for callers that will go through all of it. Anything but a regular file (a folder, a FIFO, a device) is
// refused with EINVAL; such callers read it with `read_file` instead.
IoResult<MappedFile> map_file(const fs::path& path, bool whole);

}  // namespace halvorin::platform
