#pragma once
// Byte-level reading of ISO base media and QuickTime boxes: four-character codes, a big-endian cursor
// whose short reads name the structure being read, box headers, iteration over consecutive boxes, and a
// small writer for rebuilding boxes. Nothing here copies a box body.

#include <halvorin/video/error.hpp>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvorin::video::isobmff::bytes {

using ByteView = std::span<const std::uint8_t>;
using ByteVec = std::vector<std::uint8_t>;

// A box type or code, its four bytes exactly as stored.
struct FourCc {
  std::array<std::uint8_t, 4> b{};

  constexpr FourCc() = default;
  constexpr explicit FourCc(std::array<std::uint8_t, 4> bytes) : b(bytes) {}
  // From a four-character literal: FourCc("moov").
  constexpr FourCc(const char (&s)[5])
      : b{static_cast<std::uint8_t>(s[0]), static_cast<std::uint8_t>(s[1]), static_cast<std::uint8_t>(s[2]),
          static_cast<std::uint8_t>(s[3])} {}

  // 0xA9 becomes "©", bytes 32..126 themselves, every other byte "?".
  std::string to_string_lossy() const;
  // The four bytes as a big-endian number.
  constexpr std::uint32_t as_u32() const {
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
  }
  constexpr bool operator==(const FourCc&) const = default;
  constexpr auto operator<=>(const FourCc&) const = default;
};

std::ostream& operator<<(std::ostream& os, const FourCc& f);

// A big-endian read cursor over one byte slice; every short read is `Truncated` with `what`.
struct Cur {
  ByteView data;
  std::string_view what;
  std::size_t pos = 0;

  Cur(ByteView d, std::string_view w, std::size_t p = 0) : data(d), what(w), pos(p) {}

  std::size_t remaining() const { return pos < data.size() ? data.size() - pos : 0; }

  Result<std::uint8_t> u8();
  Result<std::int16_t> i16();
  Result<std::uint16_t> u16();
  Result<std::uint32_t> u24();
  Result<std::int32_t> i32();
  Result<std::uint32_t> u32();
  Result<std::uint64_t> u64();
  Result<std::int64_t> i64();
  Result<double> f64();
  Result<FourCc> fourcc();
  // (version, flags) of an ISO full box.
  Result<std::pair<std::uint8_t, std::uint32_t>> full_header();
  Result<ByteView> bytes(std::uint64_t n);
  Status skip(std::uint64_t n);
  // Reads a 32-bit count and succeeds only if count × elem_size bytes follow it.
  Result<std::uint32_t> count(std::uint64_t elem_size);

 private:
  Result<ByteView> take(std::uint64_t n);
};

struct BoxHeader {
  std::optional<std::uint64_t> size;  // absent: the box runs to the end of its container
  std::uint64_t header_len = 8;
  FourCc fourcc;
  std::optional<std::array<std::uint8_t, 16>> user_type;
};

Result<BoxHeader> parse_box_header(ByteView bytes);

struct BoxRef {
  FourCc fourcc;
  std::optional<std::array<std::uint8_t, 16>> user_type;
  ByteView body;
};

// The boxes that follow each other in one byte range. An error is always the last item.
class Boxes {
 public:
  explicit Boxes(ByteView data) : data_(data) {}
  // Nothing at the end, a box, or an error.
  std::optional<Result<BoxRef>> next();

 private:
  ByteView data_;
  std::size_t pos_ = 0;
  bool done_ = false;
};

// The body of the first box of that type, or nothing (also when iteration fails before it).
std::optional<ByteView> find(ByteView data, FourCc fourcc);

// An owned byte buffer for writing boxes.
class BoxBuf {
 public:
  void u8(std::uint8_t v) { buf_.push_back(v); }
  void u16(std::uint16_t v) {
    buf_.push_back(static_cast<std::uint8_t>(v >> 8));
    buf_.push_back(static_cast<std::uint8_t>(v));
  }
  void bytes(ByteView b) { buf_.insert(buf_.end(), b.begin(), b.end()); }
  const ByteVec& view() const { return buf_; }
  ByteVec take() { return std::move(buf_); }

 private:
  ByteVec buf_;
};

}  // namespace halvorin::video::isobmff::bytes

template <>
struct std::hash<halvorin::video::isobmff::bytes::FourCc> {
  std::size_t operator()(const halvorin::video::isobmff::bytes::FourCc& f) const noexcept {
    return std::hash<std::uint32_t>{}(f.as_u32());
  }
};

namespace halvorin::video::isobmff {
using bytes::ByteVec;
using bytes::ByteView;
using bytes::FourCc;
}  // namespace halvorin::video::isobmff
