/*
 * Builds files from the inside out: event bytes are joined into track data, each track is wrapped
 * in a chunk, and a header goes in front. Nothing is validated, so tests can build malformed files
 * too.
 */
#pragma once
// Small builders for Standard MIDI File bytes in tests.

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace halvorin::midi::test {

using Bytes = std::vector<std::uint8_t>;

inline void append(Bytes& out, const Bytes& more) {
  out.insert(out.end(), more.begin(), more.end());
}

// Seven bits per byte, highest group first, with the high bit set on all but the last. 480 is 3 *
// 128 + 96 and gives 0x83 0x60; the do loop gives 0 one byte.
inline Bytes vlq(std::uint32_t v) {
  Bytes groups;
  do {
    groups.insert(groups.begin(), static_cast<std::uint8_t>(v & 0x7F));
    v >>= 7;
  } while (v != 0);
  for (std::size_t k = 0; k + 1 < groups.size(); ++k) groups[k] |= 0x80;
  return groups;
}

inline Bytes be32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

inline Bytes chunk(std::string_view tag, const Bytes& data) {
  Bytes out(tag.begin(), tag.end());
  // The length counts the data alone, without the 8 bytes of tag and length.
  append(out, be32(static_cast<std::uint32_t>(data.size())));
  append(out, data);
  return out;
}

inline Bytes header(std::uint16_t format, std::uint16_t tracks, std::uint16_t division) {
  return chunk("MThd", {static_cast<std::uint8_t>(format >> 8), static_cast<std::uint8_t>(format),
                        static_cast<std::uint8_t>(tracks >> 8), static_cast<std::uint8_t>(tracks),
                        static_cast<std::uint8_t>(division >> 8), static_cast<std::uint8_t>(division)});
}

// Delta time 0, then meta type 0x2F with length 0.
inline const Bytes kEndOfTrack{0x00, 0xFF, 0x2F, 0x00};

// A file of the given header and track chunks (each given as the raw chunk data).
inline Bytes file(std::uint16_t format, std::uint16_t division, std::initializer_list<Bytes> tracks) {
  Bytes out = header(format, static_cast<std::uint16_t>(tracks.size()), division);
  for (const auto& t : tracks) append(out, chunk("MTrk", t));
  return out;
}

// Concatenates event byte groups.
inline Bytes events(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) append(out, p);
  return out;
}

}  // namespace halvorin::midi::test
