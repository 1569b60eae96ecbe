/*
 * Fields are read and written a byte at a time by shifts, so the results depend on neither the
 * host's byte order nor alignment. The readers take a bare pointer and check no length: the caller
 * must have made sure that 2, 4 or 8 bytes are there. The writers append to the end of the vector.
 */
#pragma once
// Little- and big-endian field access for the file readers and writers.

#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

namespace halvorin::audio_io::detail {

inline std::uint16_t le16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t le32(const std::uint8_t* p) {
  // Each byte is widened to unsigned before its shift: as a plain int, a top byte of 0x80 or more
  // would be shifted into the sign bit.
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}
inline std::uint64_t le64(const std::uint8_t* p) {
  return le32(p) | (std::uint64_t{le32(p + 4)} << 32);
}
inline std::uint16_t be16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}
inline std::uint64_t be64(const std::uint8_t* p) {
  return (std::uint64_t{be32(p)} << 32) | be32(p + 4);
}

inline bool id_is(const std::uint8_t* p, std::string_view id) {
  // Compares four bytes whatever the length of `id`, so `id` must have at least four characters.
  return std::memcmp(p, id.data(), 4) == 0;
}

inline void put_id(std::vector<std::uint8_t>& o, std::string_view id) {
  // Appends `id` at its own length, neither padded nor cut to four.
  o.insert(o.end(), id.begin(), id.end());
}
inline void put_le16(std::vector<std::uint8_t>& o, std::uint16_t v) {
  o.push_back(static_cast<std::uint8_t>(v));
  o.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void put_le32(std::vector<std::uint8_t>& o, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) o.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
}
inline void put_le64(std::vector<std::uint8_t>& o, std::uint64_t v) {
  for (int k = 0; k < 8; ++k) o.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
}
inline void put_be16(std::vector<std::uint8_t>& o, std::uint16_t v) {
  o.push_back(static_cast<std::uint8_t>(v >> 8));
  o.push_back(static_cast<std::uint8_t>(v));
}
inline void put_be32(std::vector<std::uint8_t>& o, std::uint32_t v) {
  for (int k = 3; k >= 0; --k) o.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
}

}  // namespace halvorin::audio_io::detail
