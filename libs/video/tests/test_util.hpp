/*
 * Builds ISO media files in memory from the inside out. Small functions return byte vectors, cat
 * joins them, and box puts the size in front once the body is complete, so no length has to be
 * patched later. On top of these, a TrackSpec is turned into a trak box with its nested tables,
 * and movie_file places the tracks in one moov after ftyp. The builders do not check that fields
 * agree with each other, which lets a test make inconsistent input. No media data is written, so
 * chunk_offset is just the number the test supplies.
 */
#pragma once
// Helpers of the video tests: building boxes byte by byte and a small movie builder; the temporary
// folders and peer tool runs shared with the other libraries' tests.

#include <halvorin/test_support/files_and_tools.hpp>
#include <halvorin/video/bytes.hpp>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace halvorin::video::test {

using Bytes = std::vector<std::uint8_t>;

// Growing a table with b = cat({b, ...}) copies all earlier bytes at each step. That is fine for
// the short tables of the tests but slow for very long ones.
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Adds neither a length nor a terminator; hdlr, which needs a closing zero, appends it itself.
inline Bytes str(std::string_view s) {
  return Bytes(s.begin(), s.end());
}
inline Bytes u8(std::uint8_t v) {
  return {v};
}
// Takes 32 bits so that callers need no cast, and keeps only the low 16: 0x12345 is written as 23
// 45.
inline Bytes be16(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}
inline Bytes be32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}
inline Bytes be64(std::uint64_t v) {
  return cat({be32(static_cast<std::uint32_t>(v >> 32)), be32(static_cast<std::uint32_t>(v))});
}
inline Bytes zeros(std::size_t n) {
  return Bytes(n, 0);
}
// Version and flags of a full box.
inline Bytes full(std::uint8_t version, std::uint32_t flags = 0) {
  // Flags fill three bytes, so full(0, 3) gives 00 00 00 03 and bits above the 24th are dropped.
  return cat({u8(version), Bytes{static_cast<std::uint8_t>(flags >> 16),
                                 static_cast<std::uint8_t>(flags >> 8), static_cast<std::uint8_t>(flags)}});
}
// The size includes the 8 header bytes, so an empty body gives size 8. The type must have exactly
// four characters, or the header is not 8 bytes long and the size is wrong.
inline Bytes box(std::string_view type, const Bytes& body) {
  return cat({be32(static_cast<std::uint32_t>(body.size() + 8)), str(type), body});
}
// Made from a bare pointer and length, so keep the vector alive and unchanged while the view is in
// use.
inline isobmff::ByteView view(const Bytes& b) {
  return isobmff::ByteView(b.data(), b.size());
}

// ---- sample entries --------------------------------------------------------------------------------

// A visual sample entry body: the 78 fixed bytes and the child boxes.
inline Bytes visual_entry_body(std::uint16_t width, std::uint16_t height, const Bytes& children = {},
                               std::string_view compressor = "") {
  // The compressor name is a 32-byte field whose first byte is the length, which leaves room for
  // at most 31 characters.
  Bytes name(32, 0);
  name[0] = static_cast<std::uint8_t>(compressor.size());
  std::copy(compressor.begin(), compressor.end(), name.begin() + 1);
  // Readers find the child boxes by position, so the parts before them must stay at 78 bytes in
  // total. The value 0x00480000 is 72 in 16.16 fixed point, the resolution in both directions.
  return cat({zeros(6), be16(1), zeros(2 + 2), str("appl"), be32(0), be32(512), be16(width), be16(height),
              be32(0x00480000), be32(0x00480000), be32(0), be16(1), name, be16(24), be16(0xFFFF), children});
}
// An audio sample entry body (version 0 layout) and its child boxes.
inline Bytes audio_entry_body(std::uint16_t channels, std::uint16_t bits, std::uint32_t rate,
                              const Bytes& children = {}, std::uint16_t version = 0,
                              const Bytes& extension = {}) {
  // The rate is 16.16 fixed point, so 48000 becomes 0xBB800000 and a rate above 65535 does not
  // fit. The extension stands between the 28 fixed bytes and the child boxes, and its content has
  // to suit the version passed.
  return cat({zeros(6), be16(1), be16(version), zeros(6), be16(channels), be16(bits), be16(0), be16(0),
              be32(rate << 16), extension, children});
}
// Returns the body only, so the caller wraps it in a box. It holds one sequence parameter set of 4
// bytes and one picture parameter set of 2. The low five bits of 0xE1 give the first count, and
// the profile is repeated inside the set so that both places agree.
inline Bytes avcc(std::uint8_t profile) {
  return cat({u8(1), u8(profile), u8(0), u8(30), u8(0xFF), u8(0xE1), be16(4), Bytes{0x67, profile, 0, 30},
              u8(1), be16(2), Bytes{0x68, 0xCE}});
}

// ---- a movie builder -------------------------------------------------------------------------------

struct TrackSpec {
  std::string handler = "vide";
  std::uint32_t track_id = 1;
  std::uint32_t flags = 3;  // enabled, in movie
  std::uint32_t timescale = 1000;
  // Whole pixels; tkhd shifts them into 16.16 fixed point, so 64 is stored as 0x00400000.
  std::uint32_t tkhd_width = 0, tkhd_height = 0;
  // Left empty, stsd is still written, with a count of 0.
  Bytes entry;                                                // one whole sample entry box
  std::vector<std::pair<std::uint32_t, std::uint32_t>> stts;  // (count, delta)
  std::vector<std::pair<std::uint32_t, std::int32_t>> ctts;   // (count, offset)
  std::vector<std::uint32_t> sizes;                           // per sample
  // Sample numbers start at 1.
  std::vector<std::uint32_t> stss;                            // empty: no stss box
  Bytes edts;                                                 // a whole edts box, or nothing
  std::uint64_t chunk_offset = 0;                             // one chunk holding every sample
};

// The nine words before the width are the identity matrix, with 1.0 as 0x10000 in the first two
// diagonal places and as 0x40000000 in the last, which has 30 fraction bits. The duration is
// written as 0.
inline Bytes tkhd(const TrackSpec& t) {
  return box("tkhd", cat({full(0, t.flags),
                          be32(0),
                          be32(0),
                          be32(t.track_id),
                          be32(0),
                          be32(0),
                          zeros(8),
                          be16(0),
                          be16(0),
                          be16(0),
                          be16(0),
                          be32(0x10000),
                          be32(0),
                          be32(0),
                          be32(0),
                          be32(0x10000),
                          be32(0),
                          be32(0),
                          be32(0),
                          be32(0x40000000),
                          be32(t.tkhd_width << 16),
                          be32(t.tkhd_height << 16)}));
}
// The default language is "und", packed as three 5-bit letters counted from a = 1: 21, 14 and 4
// give 0x55C4.
inline Bytes mdhd(std::uint32_t timescale, std::uint32_t duration, std::uint16_t language = 0x55C4) {
  return box("mdhd",
             cat({full(0), be32(0), be32(0), be32(timescale), be32(duration), be16(language), be16(0)}));
}
inline Bytes hdlr(std::string_view handler, std::string_view name = "Handler") {
  return box("hdlr", cat({full(0), be32(0), str(handler), zeros(12), str(name), u8(0)}));
}
inline Bytes stbl(const TrackSpec& t) {
  Bytes stts_body = cat({full(0), be32(static_cast<std::uint32_t>(t.stts.size()))});
  for (auto [c, d] : t.stts) stts_body = cat({stts_body, be32(c), be32(d)});
  Bytes sizes = cat({full(0), be32(0), be32(static_cast<std::uint32_t>(t.sizes.size()))});
  for (auto s : t.sizes) sizes = cat({sizes, be32(s)});
  Bytes out =
      cat({box("stsd", cat({full(0), be32(t.entry.empty() ? 0 : 1), t.entry})), box("stts", stts_body)});
  if (!t.ctts.empty()) {
    Bytes b = cat({full(0), be32(static_cast<std::uint32_t>(t.ctts.size()))});
    // A negative offset keeps its two's complement bits: -1 is written as 0xFFFFFFFF, in a version
    // 0 box.
    for (auto [c, o] : t.ctts) b = cat({b, be32(c), be32(static_cast<std::uint32_t>(o))});
    out = cat({out, box("ctts", b)});
  }
  if (!t.stss.empty()) {
    Bytes b = cat({full(0), be32(static_cast<std::uint32_t>(t.stss.size()))});
    for (auto n : t.stss) b = cat({b, be32(n)});
    out = cat({out, box("stss", b)});
  }
  // One stsc entry puts every sample in chunk 1 with description 1. The sample count comes from
  // sizes and not from stts, so a valid track needs run counts that add up to the same number.
  // Only the low 32 bits of chunk_offset are stored.
  out = cat({out,
             box("stsc",
                 cat({full(0), be32(1), be32(1), be32(static_cast<std::uint32_t>(t.sizes.size())), be32(1)})),
             box("stsz", sizes),
             box("stco", cat({full(0), be32(1), be32(static_cast<std::uint32_t>(t.chunk_offset))}))});
  return box("stbl", out);
}
// The media duration is the sum of count times delta, so runs {3, 100} and {1, 50} give 350. It is
// added in 64 bits and then cut to the 32 bits of a version 0 mdhd. An empty edts adds no bytes.
inline Bytes trak(const TrackSpec& t) {
  std::uint64_t total = 0;
  for (auto [c, d] : t.stts) total += std::uint64_t{c} * d;
  return box("trak", cat({tkhd(t), t.edts,
                          box("mdia", cat({mdhd(t.timescale, static_cast<std::uint32_t>(total)),
                                           hdlr(t.handler), box("minf", stbl(t))}))}));
}
// The 80 zero bytes bring the body to the 100 bytes of version 0, so the rate, volume, matrix and
// next track id are all zero.
inline Bytes mvhd(std::uint32_t timescale, std::uint32_t duration) {
  return box("mvhd", cat({full(0), be32(0), be32(0), be32(timescale), be32(duration), zeros(80)}));
}
inline Bytes ftyp(std::string_view major = "isom") {
  return box("ftyp", cat({str(major), be32(512), str("isom"), str("mp41")}));
}
inline Bytes movie_file(const std::vector<TrackSpec>& tracks, std::string_view major = "isom",
                        std::uint32_t movie_timescale = 1000) {
  Bytes moov = mvhd(movie_timescale, 0);
  for (const auto& t : tracks) moov = cat({moov, trak(t)});
  return cat({ftyp(major), box("moov", moov)});
}
// A video track of n samples of equal duration.
inline TrackSpec video_track(std::uint32_t n, std::uint32_t delta, Bytes entry) {
  // Each sample has 100 bytes, and no ctts or stss is written. With the default timescale of 1000,
  // delta is in milliseconds.
  TrackSpec t;
  t.entry = std::move(entry);
  t.stts = {{n, delta}};
  t.sizes.assign(n, 100);
  return t;
}

// ---- files and tools (shared with the other libraries' tests) ----------------------------------------

using test_support::have_tool;
using test_support::read_file;
using test_support::read_text;
using test_support::run;
using test_support::TempDir;

}  // namespace halvorin::video::test
