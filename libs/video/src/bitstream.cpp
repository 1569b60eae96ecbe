/*
 * Reads bit fields from a byte span, most significant bit first, through a position counted in
 * bits. peek looks ahead without moving, and read_bits_u64 checks bits_left before it peeks and
 * advances.
 */
#include <halvorin/video/bitstream.hpp>

namespace halvorin::video::bitstream {

std::uint64_t BitReader::bits_left() const {
  const std::uint64_t total = static_cast<std::uint64_t>(data.size()) * 8;
  return pos < total ? total - pos : 0;
}

std::uint32_t BitReader::peek(unsigned n) const {
  if (n == 0) return 0;
  if (n > 32) n = 32;
  const std::uint64_t first = pos / 8;
  std::uint64_t window = 0;
  // Five bytes are needed because a 32-bit field can start 7 bits into a byte and so span 39 bits.
  // Bytes past the end read as zero, so peek alone can't report a short input.
  for (std::uint64_t k = 0; k < 5; ++k) {
    const std::uint64_t i = first + k;
    window = (window << 8) | (i < data.size() ? data[static_cast<std::size_t>(i)] : 0);
  }
  const unsigned skip = static_cast<unsigned>(pos % 8);
  // 40 bits in the window: drop `skip` leading bits and keep the next n.
  return static_cast<std::uint32_t>((window >> (40 - skip - n)) & ((std::uint64_t{1} << n) - 1));
}

std::expected<std::uint64_t, BitError> BitReader::read_bits_u64(unsigned n) {
  if (n > 64) return std::unexpected(BitError::EndOfData);
  if (n <= 32) {
    if (bits_left() < n) return std::unexpected(BitError::EndOfData);
    if (n == 0) return 0;
    const std::uint64_t v = peek(n);
    pos += n;
    return v;
  }
  const unsigned high_bits = n - 32;
  if (bits_left() < high_bits) return std::unexpected(BitError::EndOfData);
  const std::uint64_t high = peek(high_bits);
  pos += high_bits;
  if (bits_left() < 32) return std::unexpected(BitError::EndOfData);
  const std::uint64_t low = peek(32);
  pos += 32;
  return (high << 32) | low;
}

}  // namespace halvorin::video::bitstream
