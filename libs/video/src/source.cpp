/*
 * Reads from bytes held in memory, with the bounds check shared in copy_range; a SharedBytes
 * without data acts as an empty source.
 */
#include <halvorin/video/source.hpp>

#include <cstring>

namespace halvorin::video::isobmff::source {

platform::IoError read_past_end() {
  return platform::IoError{0, "read past end of byte source"};
}

ReadStatus copy_range(std::span<const std::uint8_t> bytes, std::uint64_t offset,
                      std::span<std::uint8_t> buffer) {
  const std::uint64_t n = buffer.size();
  // The first test keeps offset + n from wrapping; an empty read at the very end passes.
  if (offset > UINT64_MAX - n || offset + n > bytes.size()) return std::unexpected(read_past_end());
  if (n > 0) std::memcpy(buffer.data(), bytes.data() + offset, n);
  return {};
}

ReadStatus SharedBytes::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
  if (!bytes_) return copy_range({}, offset, buffer);
  return copy_range(*bytes_, offset, buffer);
}

}  // namespace halvorin::video::isobmff::source
