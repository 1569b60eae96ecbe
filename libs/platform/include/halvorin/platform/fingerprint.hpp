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

// What tells one file from another that took its name, or from itself rewritten: the device and inode it
// lies at, its size and its modification time (in nanoseconds since 1970). Its mode, owner, links and
// change time are left out: they move with changes that leave every byte as it was.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified = 0;

  bool operator==(const FileStamp&) const = default;
};

// The fingerprint of a whole file, with the stamp of the file it was taken from: it speaks for that file
// only, and for nothing once the stamp differs.
struct Vouch {
  std::uint64_t fingerprint = 0;
  FileStamp file;

  bool operator==(const Vouch&) const = default;
};

// A vouch as it is kept in text: the fingerprint's 16 digits, then the size, modification time, device
// and inode in decimal, apart by a space. Programs that know only the fingerprint's text take it for none.
std::string vouch_text(const Vouch& vouch);
// The vouch of such a text; none for anything else (a fingerprint alone says nothing of the file).
std::optional<Vouch> parse_vouch(std::string_view text);

}  // namespace halvorin::platform
