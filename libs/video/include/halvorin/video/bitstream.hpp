#pragma once
// A most-significant-bit-first bit reader over a byte slice.

#include <cstdint>
#include <expected>
#include <span>

namespace halvorin::video::bitstream {

enum class BitError : std::uint8_t { EndOfData };

struct BitReader {
  std::span<const std::uint8_t> data;
  std::uint64_t pos = 0;  // in bits from the start

  explicit BitReader(std::span<const std::uint8_t> d, std::uint64_t p = 0) : data(d), pos(p) {}

  std::uint64_t bits_left() const;
  // The next n bits (1..32) without moving; bytes past the end read as zero.
  std::uint32_t peek(unsigned n) const;
  // The next n bits (0..64). A failed read leaves the position alone, except that a read of more than 32
  // bits is done in two parts: when only the high part fits, the position stays after it.
  std::expected<std::uint64_t, BitError> read_bits_u64(unsigned n);
};

}  // namespace halvorin::video::bitstream
