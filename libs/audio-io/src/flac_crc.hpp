#pragma once
// The two checksums of a FLAC frame, shared by the writer and the reader: CRC-8 (polynomial 0x07) over
// the frame header and CRC-16 (polynomial 0x8005) over the whole frame, both most significant bit first
// with a zero start. The CRC-16 runs over every byte of the output, so it takes eight bytes a step.

#include <array>
#include <cstddef>
#include <cstdint>

namespace halvorin::audio_io::detail {

constexpr std::array<std::uint8_t, 256> make_crc8_table() {
  std::array<std::uint8_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned c = i;
    for (int k = 0; k < 8; ++k) c = (c & 0x80) ? ((c << 1) ^ 0x07) : (c << 1);
    t[i] = static_cast<std::uint8_t>(c);
  }
  return t;
}

// Table k gives the effect of a byte followed by k zero bytes.
constexpr std::array<std::array<std::uint16_t, 256>, 8> make_crc16_tables() {
  std::array<std::array<std::uint16_t, 256>, 8> t{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned c = i << 8;
    for (int k = 0; k < 8; ++k) c = (c & 0x8000) ? ((c << 1) ^ 0x8005) : (c << 1);
    t[0][i] = static_cast<std::uint16_t>(c);
  }
  for (std::size_t k = 1; k < 8; ++k)
    for (unsigned i = 0; i < 256; ++i)
      t[k][i] = static_cast<std::uint16_t>((t[k - 1][i] << 8) ^ t[0][t[k - 1][i] >> 8]);
  return t;
}

inline constexpr auto kCrc8Table = make_crc8_table();
inline constexpr auto kCrc16Tables = make_crc16_tables();

inline std::uint8_t crc8(const std::uint8_t* p, std::size_t n) noexcept {
  std::uint8_t c = 0;
  for (std::size_t i = 0; i < n; ++i) c = kCrc8Table[c ^ p[i]];
  return c;
}

inline std::uint16_t crc16(const std::uint8_t* p, std::size_t n) noexcept {
  const auto& t = kCrc16Tables;
  unsigned c = 0;
  for (; n >= 8; n -= 8, p += 8)
    c = t[7][p[0] ^ (c >> 8)] ^ t[6][p[1] ^ (c & 0xFF)] ^ t[5][p[2]] ^ t[4][p[3]] ^ t[3][p[4]] ^ t[2][p[5]] ^
        t[1][p[6]] ^ t[0][p[7]];
  for (; n > 0; --n, ++p) c = ((c << 8) & 0xFFFF) ^ t[0][(c >> 8) ^ *p];
  return static_cast<std::uint16_t>(c);
}

}  // namespace halvorin::audio_io::detail
