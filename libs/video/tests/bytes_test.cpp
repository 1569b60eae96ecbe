/*
 * Tests the byte-level layer: box headers, iteration over boxes, the reading cursor, the bit
 * reader, the output buffer, byte sources and error texts. Inputs are built by hand from small
 * byte helpers. Many failures are checked by their full message, so a change of wording breaks
 * these tests as much as a change of behaviour.
 */
#include <halvorin/video/bitstream.hpp>
#include <halvorin/video/bytes.hpp>
#include <halvorin/video/source.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include "test_util.hpp"

namespace halvorin::video::isobmff {
namespace {

using namespace video::test;
using bytes::Boxes;
using bytes::Cur;

// Gives "ok" on success, so a header that parses by mistake shows up as a text mismatch.
std::string header_error(const Bytes& b) {
  auto h = bytes::parse_box_header(view(b));
  return h ? "ok" : h.error().message();
}

TEST(BoxHeader, SizesAndErrors) {
  // A size field of 1 means that a 64-bit size follows the type: 4 + 4 + 8 = 16 header bytes. The
  // 2^33 bytes need not be there, as only the header is parsed.
  auto h = bytes::parse_box_header(view(cat({be32(1), str("mdat"), be64(1ull << 33)})));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->size, 1ull << 33);
  EXPECT_EQ(h->header_len, 16u);
  EXPECT_EQ(h->fourcc, FourCc("mdat"));

  // Size 0 leaves the size unset; Boxes lets such a box run to the end of its range.
  auto open = bytes::parse_box_header(view(cat({be32(0), str("mdat")})));
  ASSERT_TRUE(open);
  EXPECT_FALSE(open->size);

  Bytes uuid = cat({be32(40), str("uuid"), Bytes(16, 7), zeros(16)});
  auto u = bytes::parse_box_header(view(uuid));
  ASSERT_TRUE(u);
  EXPECT_EQ(u->header_len, 24u);
  EXPECT_EQ((*u->user_type)[0], 7);

  EXPECT_EQ(header_error(Bytes{0, 0, 0, 8, 'f', 'r', 'e'}), "truncated data while reading box header");
  EXPECT_EQ(header_error(cat({be32(1), str("free"), be32(0)})), "truncated data while reading box header");
  EXPECT_EQ(header_error(cat({be32(1), str("free"), be64(15)})),
            "invalid data: box 'free' size 15 smaller than its header");
  // All 16 user type bytes are there, so the size 8 is judged against the 24-byte header; in the
  // next case only 8 of them are, and truncation is reported first.
  EXPECT_EQ(header_error(cat({be32(8), str("uuid"), zeros(16)})),
            "invalid data: box 'uuid' size 8 smaller than its header");
  EXPECT_EQ(header_error(cat({be32(8), str("uuid"), zeros(8)})), "truncated data while reading box header");
  EXPECT_EQ(header_error(cat({be32(4), Bytes{0xA9, 'n', 'a', 'm'}})),
            "invalid data: box '\xC2\xA9nam' size 4 smaller than its header");
}

// Collects the types of the boxes of a range and the error that ended it, if any.
std::pair<std::string, std::string> walk(const Bytes& b) {
  Boxes it(view(b));
  std::string types, error;
  while (auto item = it.next()) {
    if (!*item) {
      error = item->error().message();
      EXPECT_FALSE(it.next()) << "nothing after an error";
      break;
    }
    types += (*item)->fourcc.to_string_lossy() + ":" + std::to_string((*item)->body.size()) + " ";
  }
  return {types, error};
}

TEST(Boxes, IterationCases) {
  const Bytes a = box("free", Bytes{1, 2});
  // Three zero bytes after the last box are accepted as padding, while three letters there are a
  // truncated header. In the size 100 case, 8 header bytes and 42 zeros make the 50 bytes left.
  struct Case {
    Bytes data;
    std::string types, error;
  } cases[] = {
      {{}, "", ""},
      {cat({a, a}), "free:2 free:2 ", ""},
      {cat({a, zeros(3)}), "free:2 ", ""},
      {cat({a, Bytes{0x61, 0x62, 0x63}}), "free:2 ", "truncated data while reading box header"},
      {cat({a, be32(0), str("mdat"), Bytes{9, 9, 9}}), "free:2 mdat:3 ", ""},
      {cat({be32(100), str("mdat"), zeros(42)}), "",
       "invalid data: box 'mdat' size 100 exceeds its container (50 bytes left)"},
      {cat({a, be32(1), str("free"), be64(15), zeros(8)}), "free:2 ",
       "invalid data: box 'free' size 15 smaller than its header"},
  };
  for (const auto& c : cases) {
    auto [types, error] = walk(c.data);
    EXPECT_EQ(types, c.types);
    EXPECT_EQ(error, c.error);
  }
  EXPECT_EQ(bytes::find(view(cat({a, box("moov", Bytes{5})})), FourCc("moov"))->size(), 1u);
  // The stray bytes shift the next header: its size reads as 0x01020300, far more than is left, so
  // find fails before it can reach moov.
  EXPECT_FALSE(bytes::find(view(cat({a, Bytes{1, 2, 3}, box("moov", Bytes{5})})), FourCc("moov")));
  EXPECT_FALSE(bytes::find(view(a), FourCc("moov")));
}

TEST(Cursor, ReadsAndTruncation) {
  const Bytes b = cat(
      {u8(0x81), be16(0xFFFE), Bytes{1, 2, 3}, be32(0xFFFFFFFF), be64(0x3FF0000000000000ull), str("abcd")});
  Cur c(view(b), "sample entry");
  EXPECT_EQ(*c.u8(), 0x81);
  EXPECT_EQ(*c.i16(), -2);
  EXPECT_EQ(*c.u24(), 0x010203u);
  EXPECT_EQ(*c.i32(), -1);
  EXPECT_EQ(*c.f64(), 1.0);
  EXPECT_EQ(*c.fourcc(), FourCc("abcd"));
  auto fail = c.u8();
  ASSERT_FALSE(fail);
  EXPECT_EQ(fail.error().message(), "truncated data while reading sample entry");

  // Version 1 in the first byte, flags 5 in the next three. The failed bytes(3) must not move the
  // cursor, or bytes(2) would fail too.
  const Bytes fb{1, 0, 0, 5, 0, 0};
  Cur f(view(fb), "tkhd");
  auto vf = f.full_header();
  EXPECT_EQ(vf->first, 1);
  EXPECT_EQ(vf->second, 5u);
  EXPECT_FALSE(f.bytes(3));
  EXPECT_EQ(f.bytes(2)->size(), 2u);

  // Counts are checked against the bytes after them before anything is allocated.
  const Bytes big_count = cat({be32(1u << 29), zeros(16)});
  const Bytes huge_count = cat({be32(0xFFFFFFFF), zeros(16)});
  const Bytes two = cat({be32(2), zeros(16)});
  Cur big(view(big_count), "stbl child");
  EXPECT_EQ(big.count(8).error().message(), "truncated data while reading stbl child");
  Cur huge(view(huge_count), "elst");
  EXPECT_FALSE(huge.count(UINT64_MAX / 2));
  Cur fits(view(two), "stts");
  EXPECT_EQ(*fits.count(8), 2u);
}

TEST(FourCcText, LossyForm) {
  EXPECT_EQ(FourCc(std::array<std::uint8_t, 4>{0xA9, 0x6E, 0x61, 0x6D}).to_string_lossy(), "\xC2\xA9nam");
  EXPECT_EQ(FourCc(std::array<std::uint8_t, 4>{0x00, 0x01, 0x61, 0x62}).to_string_lossy(), "??ab");
  std::ostringstream os;
  os << FourCc("qt  ");
  EXPECT_EQ(os.str(), "qt  ");
}

TEST(BoxBuf, AppendsBigEndian) {
  bytes::BoxBuf w;
  w.u8(1);
  w.u16(0x0203);
  const Bytes tail{4, 5};
  w.bytes(view(tail));
  EXPECT_EQ(w.take(), (Bytes{1, 2, 3, 4, 5}));
}

TEST(BitReader, ReadsAndPeeks) {
  // Bit 28 starts the low half of 0x78, so 36 bits give 8 and then 9ABCDEF0, ending at bit 64.
  // Reading 0 bits there still succeeds.
  const Bytes b{0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};
  bitstream::BitReader r(view(b), 28);
  auto v = r.read_bits_u64(36);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 0x89ABCDEF0ull);
  EXPECT_EQ(r.pos, 64u);
  EXPECT_FALSE(r.read_bits_u64(1));
  EXPECT_EQ(*r.read_bits_u64(0), 0u);

  bitstream::BitReader last(view(b), 63);
  EXPECT_EQ(last.peek(3), 0u);  // bit 63 of 0xF0 is 0, the two after the end read as zero
  const Bytes single{0x01};
  bitstream::BitReader one(view(single), 7);
  EXPECT_EQ(one.peek(3), 0b100u);

  // A failed read does not move; a read above 32 bits may fail after its high part.
  bitstream::BitReader r2(view(b), 60);
  EXPECT_FALSE(r2.read_bits_u64(8));
  EXPECT_EQ(r2.pos, 60u);
  // The first 32 bits take the position from 20 to 52; the other 32 would end at bit 84 of 64, so
  // the read fails there.
  bitstream::BitReader r3(view(b), 20);
  EXPECT_FALSE(r3.read_bits_u64(64));
  EXPECT_EQ(r3.pos, 52u);
  bitstream::BitReader r4(view(b), 0);
  EXPECT_EQ(*r4.read_bits_u64(64), 0x123456789ABCDEF0ull);
}

TEST(ByteSources, ReadPastEnd) {
  auto shared = std::make_shared<const std::vector<std::uint8_t>>(Bytes{1, 2, 3, 4, 5});
  source::SharedBytes s(shared);
  source::BorrowedBytes borrowed(view(*shared));
  source::BorrowedSource forward(s);
  for (const source::ByteSource* src :
       {static_cast<const source::ByteSource*>(&s), static_cast<const source::ByteSource*>(&borrowed),
        static_cast<const source::ByteSource*>(&forward)}) {
    EXPECT_EQ(src->len(), 5u);
    EXPECT_FALSE(src->is_empty());
    std::uint8_t buf[4];
    auto bad = src->read_at(2, buf);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "read past end of byte source");
    // UINT64_MAX - 1 plus 4 wraps to 2, which a plain sum would accept. The empty read after it,
    // at offset 5, is in range.
    EXPECT_FALSE(src->read_at(UINT64_MAX - 1, buf));
    EXPECT_TRUE(src->read_at(5, std::span<std::uint8_t>(buf, 0)));
    ASSERT_TRUE(src->read_at(1, buf));
    EXPECT_EQ(buf[0], 2);
    EXPECT_EQ(buf[3], 5);
  }
  EXPECT_TRUE(source::BorrowedBytes({}).is_empty());
  EXPECT_EQ(Error::io(source::read_past_end()).message(), "I/O error: read past end of byte source");
}

TEST(Errors, Messages) {
  EXPECT_EQ(Error::unsupported("x").message(), "unsupported: x");
  EXPECT_EQ(Error::size_limit("sample count").message(), "size limit exceeded: sample count");
  EXPECT_EQ(Error::no_moov().message(), "no moov box found");
  EXPECT_EQ(Error::track_index(3).message(), "track index 3 out of range");
  EXPECT_EQ(Error::sample_index(9).message(), "sample index 9 out of range");
  EXPECT_EQ(Error::muxer("m").message(), "muxer: m");
  // error::invalid gives a failed result rather than an Error, hence the extra error() call.
  EXPECT_EQ(error::invalid("bad").error().message(), "invalid data: bad");
}

}  // namespace
}  // namespace halvorin::video::isobmff
