#pragma once
// The bytes the WAV and AIFF header readers look at: a file held in memory, or an open file read by
// position a block at a time, so that describing a long recording never reads its samples.

#include <halvorin/audio_io/audio_buffer.hpp>
#include <halvorin/platform/reading.hpp>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

namespace halvorin::audio_io::detail {

class HeaderBytes {
 public:
  explicit HeaderBytes(Bytes bytes) noexcept : bytes_(bytes), size_(bytes.size()) {}
  explicit HeaderBytes(const platform::ReadFile& file) noexcept : file_(&file), size_(file.size()) {}
  // The file, whose first bytes are known to be `head`: those are not read again.
  HeaderBytes(const platform::ReadFile& file, Bytes head) noexcept
      : bytes_(head.subspan(0, std::min<std::uint64_t>(head.size(), file.size()))),
        file_(&file),
        size_(file.size()) {}

  std::uint64_t size() const noexcept { return size_; }

  // Bytes [at, at + n), which must lie inside `size()`; the view lasts until the next call. Bytes a read
  // could not bring are zeros, and the first failure is kept for `failure`.
  Bytes get(std::uint64_t at, std::size_t n) {
    if (!file_ || (at <= bytes_.size() && n <= bytes_.size() - at)) return bytes_.subspan(at, n);
    if (at >= block_at_ && at - block_at_ <= block_.size() && n <= block_.size() - (at - block_at_))
      return Bytes(block_).subspan(static_cast<std::size_t>(at - block_at_), n);
    // A header's fields lie close together: one read of a block from here serves those that follow, where
    // a read of each would cost a call and a look at the file's status. Opening a session of thousands of
    // media reads thousands of headers.
    block_.resize(
        static_cast<std::size_t>(std::max<std::uint64_t>(n, std::min(kBlock, size_ > at ? size_ - at : 0))));
    if (file_->read(at, block_)) {
      block_at_ = at;
      return Bytes(block_).subspan(0, n);
    }
    // The block may reach bytes the file no longer has; the bytes asked for alone decide, as they are.
    block_.clear();
    held_.assign(n, 0);
    if (auto st = file_->read(at, held_); !st && !failure_) failure_ = st.error();
    return held_;
  }

  const std::optional<platform::IoError>& failure() const noexcept { return failure_; }

 private:
  Bytes bytes_;
  const platform::ReadFile* file_ = nullptr;
  std::uint64_t size_ = 0;
  static constexpr std::uint64_t kBlock = 4096;
  std::vector<std::uint8_t> block_;  // bytes [block_at_, block_at_ + block_.size()) of the file
  std::uint64_t block_at_ = 0;
  std::vector<std::uint8_t> held_;
  std::optional<platform::IoError> failure_;
};

}  // namespace halvorin::audio_io::detail

namespace halvorin::audio_io::wav {
Result<Parsed> parse_from(detail::HeaderBytes& in);
}
namespace halvorin::audio_io::aiff {
Result<Parsed> parse_from(detail::HeaderBytes& in);
}
