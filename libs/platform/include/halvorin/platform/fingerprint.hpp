#pragma once
// A fingerprint of a file's bytes that can be taken in parts: in any order, by several hands, each part
// adding the bytes it holds at their offsets. The parts together give what one pass over the whole gives,
// so a file can be fingerprinted by whoever writes or reads it, as its bytes go by, with no read of its own.
//
// It tells a rewrite from the bytes before, by accident; it is no defence against content made to collide.
// Its values are kept in session files: they never change from one version of the program to the next.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace halvorin::platform {

class Fingerprint {
 public:
  // Adds the bytes found at `offset` of the file. Every byte of the file is to be added once at most.
  void add(std::uint64_t offset, std::span<const std::uint8_t> bytes) noexcept;
  void add(std::uint64_t offset, std::string_view bytes) noexcept {
    add(offset, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }
  // Adds what another part took (of other bytes of the same file).
  void add(const Fingerprint& other) noexcept;

  // The fingerprint of a file of `size` bytes, every one of which has been added.
  std::uint64_t value(std::uint64_t size) const noexcept;

  // Whether both took the same bytes at the same offsets (by accident otherwise, as for the value).
  bool operator==(const Fingerprint& other) const noexcept;

 private:
  std::uint64_t sum_ = 0;
};

// A fingerprint as it is kept in text: 16 lowercase hexadecimal digits.
std::string fingerprint_text(std::uint64_t value);
// The value of such a text; none for anything else.
std::optional<std::uint64_t> parse_fingerprint(std::string_view text);

}  // namespace halvorin::platform
