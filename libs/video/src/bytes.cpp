/*
 * Turns big-endian box data into checked values and views. The Cur readers go through take, which
 * holds the bounds check and moves the position, so a failed take leaves the cursor where it was.
 * Boxes walks sibling boxes by running parse_box_header at its position, then hands out bodies as
 * views into the input, which must outlive them. An error or the end sets done_, after which next
 * returns nothing more.
 */
#include <halvorin/video/bytes.hpp>

#include <fmt/format.h>

namespace halvorin::video::isobmff::bytes {

std::string FourCc::to_string_lossy() const {
  std::string s;
  for (std::uint8_t c : b) {
    if (c == 0xA9)
      s += "\xC2\xA9";
    else if (c >= 32 && c <= 126)
      s += static_cast<char>(c);
    else
      s += '?';
  }
  return s;
}

std::ostream& operator<<(std::ostream& os, const FourCc& f) {
  return os << f.to_string_lossy();
}

// ---- cursor ----------------------------------------------------------------------------------------

Result<ByteView> Cur::take(std::uint64_t n) {
  // Comparing n with the space left, rather than adding it to pos, keeps a huge 64-bit n from
  // wrapping round and passing.
  if (pos > data.size() || n > data.size() - pos) return std::unexpected(Error::truncated(what));
  ByteView v = data.subspan(pos, static_cast<std::size_t>(n));
  pos += static_cast<std::size_t>(n);
  return v;
}

namespace {
std::uint64_t be(ByteView v) {
  std::uint64_t x = 0;
  for (std::uint8_t c : v) x = (x << 8) | c;
  return x;
}
}  // namespace

Result<std::uint8_t> Cur::u8() {
  auto v = take(1);
  if (!v) return std::unexpected(v.error());
  return (*v)[0];
}
Result<std::uint16_t> Cur::u16() {
  auto v = take(2);
  if (!v) return std::unexpected(v.error());
  return static_cast<std::uint16_t>(be(*v));
}
Result<std::int16_t> Cur::i16() {
  auto v = u16();
  if (!v) return std::unexpected(v.error());
  return static_cast<std::int16_t>(*v);
}
Result<std::uint32_t> Cur::u24() {
  auto v = take(3);
  if (!v) return std::unexpected(v.error());
  return static_cast<std::uint32_t>(be(*v));
}
Result<std::uint32_t> Cur::u32() {
  auto v = take(4);
  if (!v) return std::unexpected(v.error());
  return static_cast<std::uint32_t>(be(*v));
}
Result<std::int32_t> Cur::i32() {
  auto v = u32();
  if (!v) return std::unexpected(v.error());
  return static_cast<std::int32_t>(*v);
}
Result<std::uint64_t> Cur::u64() {
  auto v = take(8);
  if (!v) return std::unexpected(v.error());
  return be(*v);
}
Result<std::int64_t> Cur::i64() {
  auto v = u64();
  if (!v) return std::unexpected(v.error());
  return static_cast<std::int64_t>(*v);
}
Result<double> Cur::f64() {
  auto v = u64();
  if (!v) return std::unexpected(v.error());
  double d;
  std::uint64_t bits = *v;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}
Result<FourCc> Cur::fourcc() {
  auto v = take(4);
  if (!v) return std::unexpected(v.error());
  return FourCc(std::array<std::uint8_t, 4>{(*v)[0], (*v)[1], (*v)[2], (*v)[3]});
}
// Splits four bytes into the version (first byte) and the 24-bit flags.
Result<std::pair<std::uint8_t, std::uint32_t>> Cur::full_header() {
  auto v = take(4);
  if (!v) return std::unexpected(v.error());
  return std::pair<std::uint8_t, std::uint32_t>{(*v)[0], static_cast<std::uint32_t>(be(v->subspan(1)))};
}
Result<ByteView> Cur::bytes(std::uint64_t n) {
  return take(n);
}
Status Cur::skip(std::uint64_t n) {
  auto v = take(n);
  if (!v) return std::unexpected(v.error());
  return {};
}
// Reads an element count and refuses one whose elements can't fit in the bytes left. With 100
// bytes left and 12-byte elements, 8 passes and 9 fails. Dividing avoids overflow in the product.
// Callers such as read_edts rely on this to reserve memory and to dereference later reads
// unchecked.
Result<std::uint32_t> Cur::count(std::uint64_t elem_size) {
  auto n = u32();
  if (!n) return n;
  if (elem_size != 0 && *n > remaining() / elem_size) return std::unexpected(Error::truncated(what));
  return n;
}

// ---- boxes -----------------------------------------------------------------------------------------

Result<BoxHeader> parse_box_header(ByteView bytes) {
  if (bytes.size() < 8) return std::unexpected(Error::truncated("box header"));
  BoxHeader h;
  const std::uint32_t size32 = static_cast<std::uint32_t>(be(bytes.subspan(0, 4)));
  h.fourcc = FourCc(std::array<std::uint8_t, 4>{bytes[4], bytes[5], bytes[6], bytes[7]});
  h.header_len = 8;
  // A 32-bit size of 1 means the real size follows the type as 64 bits. A size of 0 leaves h.size
  // empty, and the callers then let the box run to the end of its container.
  if (size32 == 1) {
    if (bytes.size() < 16) return std::unexpected(Error::truncated("box header"));
    h.size = be(bytes.subspan(8, 8));
    h.header_len = 16;
  } else if (size32 != 0) {
    h.size = size32;
  }
  if (h.fourcc == FourCc("uuid")) {
    if (bytes.size() < h.header_len + 16) return std::unexpected(Error::truncated("box header"));
    std::array<std::uint8_t, 16> u{};
    std::memcpy(u.data(), bytes.data() + h.header_len, 16);
    h.user_type = u;
    h.header_len += 16;
  }
  // Both walkers depend on this: it keeps extent minus header_len from going below zero and makes
  // each step move forward.
  if (h.size && *h.size < h.header_len)
    return std::unexpected(Error::invalid(
        fmt::format("box '{}' size {} smaller than its header", h.fourcc.to_string_lossy(), *h.size)));
  return h;
}

std::optional<Result<BoxRef>> Boxes::next() {
  if (done_) return std::nullopt;
  if (pos_ >= data_.size()) {
    done_ = true;
    return std::nullopt;
  }
  ByteView rest = data_.subspan(pos_);
  // Fewer than 8 bytes can't hold a header. Zeros are accepted as padding or a terminator,
  // anything else is a truncated box.
  if (rest.size() < 8) {
    done_ = true;
    for (std::uint8_t c : rest)
      if (c != 0) return Result<BoxRef>(std::unexpected(Error::truncated("box header")));
    return std::nullopt;
  }
  auto h = parse_box_header(rest);
  if (!h) {
    done_ = true;
    return Result<BoxRef>(std::unexpected(h.error()));
  }
  const std::uint64_t extent = h->size ? *h->size : rest.size();
  if (extent > rest.size()) {
    done_ = true;
    return Result<BoxRef>(
        std::unexpected(Error::invalid(fmt::format("box '{}' size {} exceeds its container ({} bytes left)",
                                                   h->fourcc.to_string_lossy(), extent, rest.size()))));
  }
  BoxRef r{h->fourcc, h->user_type,
           rest.subspan(static_cast<std::size_t>(h->header_len),
                        static_cast<std::size_t>(extent - h->header_len))};
  pos_ += static_cast<std::size_t>(extent);
  return Result<BoxRef>(r);
}

// Returns the body of the first match. A malformed box ahead of the match gives the same empty
// result as no match, while damage behind it goes unnoticed.
std::optional<ByteView> find(ByteView data, FourCc fourcc) {
  Boxes it(data);
  while (auto item = it.next()) {
    if (!*item) return std::nullopt;
    if ((*item)->fourcc == fourcc) return (*item)->body;
  }
  return std::nullopt;
}

}  // namespace halvorin::video::isobmff::bytes
