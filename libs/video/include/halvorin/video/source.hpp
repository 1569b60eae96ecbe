#pragma once
// Random-access byte sources a movie is read from. Sources are read-only and may be read from several
// threads at once.

#include <halvorin/platform/files.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

namespace halvorin::video::isobmff::source {

using ReadStatus = std::expected<void, platform::IoError>;

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Total number of bytes.
  virtual std::uint64_t len() const = 0;
  // Fills the whole buffer with the bytes starting at `offset`.
  virtual ReadStatus read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const = 0;
  bool is_empty() const { return len() == 0; }
};

// The I/O error of a read that reaches past the end of a source (an "unexpected end of file").
platform::IoError read_past_end();

// Copies `buffer.size()` bytes of `bytes` from `offset`, or fails with `read_past_end`.
ReadStatus copy_range(std::span<const std::uint8_t> bytes, std::uint64_t offset,
                      std::span<std::uint8_t> buffer);

// A shared, immutable byte buffer: what the video import hands to the movie reader.
class SharedBytes final : public ByteSource {
 public:
  explicit SharedBytes(std::shared_ptr<const std::vector<std::uint8_t>> bytes) : bytes_(std::move(bytes)) {}
  std::uint64_t len() const override { return bytes_ ? bytes_->size() : 0; }
  ReadStatus read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const override;

 private:
  std::shared_ptr<const std::vector<std::uint8_t>> bytes_;
};

// A borrowed byte range; the bytes must outlive the source.
class BorrowedBytes final : public ByteSource {
 public:
  explicit BorrowedBytes(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::uint64_t len() const override { return bytes_.size(); }
  ReadStatus read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const override {
    return copy_range(bytes_, offset, buffer);
  }

 private:
  std::span<const std::uint8_t> bytes_;
};

// Forwards to another source it borrows.
class BorrowedSource final : public ByteSource {
 public:
  explicit BorrowedSource(const ByteSource& inner) : inner_(inner) {}
  std::uint64_t len() const override { return inner_.len(); }
  ReadStatus read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const override {
    return inner_.read_at(offset, buffer);
  }

 private:
  const ByteSource& inner_;
};

using SharedSource = std::shared_ptr<const ByteSource>;

}  // namespace halvorin::video::isobmff::source
