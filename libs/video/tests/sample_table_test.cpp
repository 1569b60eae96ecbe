/*
 * Checks how parse_stbl turns the child boxes of a sample table into a track's flat list of
 * samples. Each test joins hand-built boxes into one byte string, parses it and compares offsets,
 * times, sizes or the error text with values worked out by hand. Most go through read, which sets
 * the handler first, parses, and calls finish_indexes only when parsing succeeded. The tests
 * thereby pin down both the accepted layouts and the exact wording of the errors.
 */
#include <halvorin/video/demux.hpp>

#include <gtest/gtest.h>

#include "test_util.hpp"

namespace halvorin::video::isobmff::demux {
namespace {

using namespace video::test;

// The count written is the number of rows, not of words, so {{8, 100}} becomes 1, 8, 100. A table
// with one word per entry therefore needs one row per value, as in {{4}, {0}, {1}} for three stss
// entries.
Bytes table(std::string_view type, std::initializer_list<std::vector<std::uint32_t>> rows,
            std::uint8_t version = 0) {
  Bytes b = cat({full(version), be32(static_cast<std::uint32_t>(rows.size()))});
  for (const auto& r : rows)
    for (auto v : r) b = cat({b, be32(v)});
  return box(type, b);
}
// The zero word before the count is the common sample size; zero there says that a list of sizes
// follows.
Bytes stsz(std::vector<std::uint32_t> sizes) {
  Bytes b = cat({full(0), be32(0), be32(static_cast<std::uint32_t>(sizes.size()))});
  for (auto s : sizes) b = cat({b, be32(s)});
  return box("stsz", b);
}
// A non-zero common size needs no list, so a 20-byte box can claim any number of samples.
Bytes stsz_const(std::uint32_t size, std::uint32_t count) {
  return box("stsz", cat({full(0), be32(size), be32(count)}));
}
Bytes stco(std::vector<std::uint32_t> offsets) {
  Bytes b = cat({full(0), be32(static_cast<std::uint32_t>(offsets.size()))});
  for (auto o : offsets) b = cat({b, be32(o)});
  return box("stco", b);
}
Bytes video_stsd() {
  return box("stsd", cat({full(0), be32(1), box("avc1", visual_entry_body(64, 48))}));
}

// The handler must have at least four characters, since the first four are read by index. The
// source length takes part in parsing: SizeBoxes passes 1000 for it together with a far larger
// sample count.
Result<Track> read(const Bytes& children, std::uint64_t source_len = 1 << 20,
                   std::string_view handler = "vide") {
  Track t;
  t.handler = FourCc(std::array<std::uint8_t, 4>{
      static_cast<std::uint8_t>(handler[0]), static_cast<std::uint8_t>(handler[1]),
      static_cast<std::uint8_t>(handler[2]), static_cast<std::uint8_t>(handler[3])});
  auto st = parse_stbl(view(children), t, false, source_len);
  if (!st) return std::unexpected(st.error());
  t.finish_indexes();
  return t;
}

std::string error_of(const Result<Track>& r) {
  return r ? "ok" : r.error().message();
}

TEST(SampleTable, ChunksAndDescriptions) {
  // Chunks 1 and 2 hold three samples each, and chunk 3 holds two that use description 2: 3 + 3 +
  // 2 matches the eight sizes.
  const Bytes body = cat({video_stsd(), table("stts", {{8, 100}}), table("stsc", {{1, 3, 1}, {3, 2, 2}}),
                          stsz({10, 11, 12, 13, 14, 15, 16, 17}), stco({1000, 2000, 3000})});
  auto t = read(body);
  ASSERT_TRUE(t) << error_of(t);
  ASSERT_EQ(t->samples.size(), 8u);
  // Offsets add up sizes within a chunk and start again at the next one: 1000, 1000 + 10, 1010 +
  // 11, then 2000, 2000 + 13, 2013 + 14, then 3000 and 3000 + 16.
  const std::uint64_t offsets[] = {1000, 1010, 1021, 2000, 2013, 2027, 3000, 3016};
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(t->samples[i].offset, offsets[i]) << i;
    EXPECT_EQ(t->samples[i].dts, static_cast<std::int64_t>(100 * i));
    EXPECT_EQ(t->samples[i].description_index, i < 6 ? 1u : 2u);
    EXPECT_TRUE(t->samples[i].is_sync);
  }
  // Only one entry exists although the last two samples carry description index 2, so the index is
  // recorded without being checked against stsd.
  EXPECT_EQ(t->sample_entries.size(), 1u);
  // Without an stss box all eight samples count as sync samples.
  EXPECT_EQ(t->sync_samples.size(), 8u);
  EXPECT_FALSE(t->pcm_chunks);
}

TEST(SampleTable, StscRules) {
  const Bytes rest = cat({table("stts", {{4, 1}}), stsz({1, 1, 1, 1}), stco({10, 20, 30, 40})});
  // The first table starts at chunk 0 and the second repeats chunk 3, so an equal first_chunk is
  // refused just like a falling one.
  for (auto stsc : {table("stsc", {{0, 1, 1}}), table("stsc", {{1, 1, 1}, {3, 1, 1}, {3, 1, 1}})})
    EXPECT_EQ(error_of(read(cat({stsc, rest}))),
              "invalid data: stsc first_chunk values are not increasing from 1");
  // 2, 5: chunk 1 still uses the first entry.
  auto t = read(cat({table("stsc", {{2, 2, 1}, {5, 1, 2}}), rest}));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->samples.size(), 4u);
  // Two samples per chunk put samples 0 and 1 in the chunk at 10, hence 10 + 1. The entry for
  // chunk 5 is never reached, as there are four chunks.
  EXPECT_EQ(t->samples[1].offset, 11u);
  // samples_per_chunk 0 skips chunk 2, which still counts.
  auto s = read(cat({table("stsc", {{1, 1, 1}, {2, 0, 1}, {3, 3, 1}}), rest}));
  ASSERT_TRUE(s);
  ASSERT_EQ(s->samples.size(), 4u);
  EXPECT_EQ(s->samples[0].offset, 10u);
  // Chunk 3 follows directly after the one sample of chunk 1, and its three one-byte samples lie
  // at 30, 31 and 32.
  EXPECT_EQ(s->samples[1].offset, 30u);
  EXPECT_EQ(s->samples[3].offset, 32u);
  // Fewer chunks than samples keeps what was made.
  auto few =
      read(cat({table("stsc", {{1, 1, 1}}), table("stts", {{4, 1}}), stsz({1, 1, 1, 1}), stco({10, 20})}));
  EXPECT_EQ(few->samples.size(), 2u);
  // No stsc, no chunks or no samples: no samples and no error.
  EXPECT_TRUE(read(cat({table("stts", {{4, 1}}), stsz({1, 1, 1, 1}), stco({10})}))->samples.empty());
}

TEST(SampleTable, TimesAndSync) {
  const Bytes layout = cat({table("stsc", {{1, 5, 1}}), stsz({1, 1, 1, 1, 1}), stco({0})});
  // The empty run {0, 7} adds no time. The run {2, 10} covers samples 0 and 1, which gives decode
  // times 0, 10 and 20, and 20 for the rest.
  auto t = read(cat({layout, table("stts", {{0, 7}, {2, 10}}), table("ctts", {{1, 20}, {1, 0xFFFFFFFF}}),
                     table("stss", {{4}, {0}, {1}})}));
  ASSERT_TRUE(t);
  const auto& s = t->samples;
  EXPECT_EQ(s[1].dts, 10);
  EXPECT_EQ(s[2].dts, 20);
  EXPECT_EQ(s[2].duration, 0u);
  EXPECT_EQ(s[4].dts, 20);  // after the last run the durations are 0
  EXPECT_EQ(s[0].pts, 20);
  EXPECT_EQ(s[1].pts, 9);  // 0xFFFFFFFF is -1 whatever the version
  EXPECT_EQ(s[2].pts, s[2].dts);
  EXPECT_EQ(t->sync_samples, (std::vector<std::uint32_t>{0, 3}));  // unsorted, and 0 marks nothing
  // The presentation times are 20, 9, 20, 20, 20: sample 1 comes first, and the ties stay in
  // decode order.
  EXPECT_EQ(t->presentation_order, (std::vector<std::uint32_t>{1, 0, 2, 3, 4}));

  // An stss box that is present but empty means no sync samples, the opposite of leaving the box
  // out.
  auto none = read(cat({layout, table("stts", {{5, 1}}), table("stss", {})}));
  EXPECT_TRUE(none->sync_samples.empty());
  auto equal = read(cat({layout, table("stts", {{5, 0}})}));
  EXPECT_EQ(equal->presentation_order, (std::vector<std::uint32_t>{0, 1, 2, 3, 4}));
}

TEST(SampleTable, SizeBoxes) {
  const Bytes layout = cat({table("stsc", {{1, 1000, 1}}), stco({0})});
  // The box claims a billion one-byte samples, but the source has 1000 bytes and the only chunk
  // holds 1000 samples. The result is a shorter list, not an error.
  auto capped = read(cat({layout, stsz_const(1, 1000000000)}), 1000);
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->samples.size(), 1000u);
  EXPECT_EQ(capped->samples[999].offset, 999u);

  // With 4-bit fields each byte holds two sizes, the high half first: 0x12, 0x34 reads as 1, 2, 3,
  // 4.
  auto packed = read(cat({layout, box("stz2", cat({full(0), zeros(3), u8(4), be32(4), Bytes{0x12, 0x34}}))}));
  ASSERT_TRUE(packed);
  ASSERT_EQ(packed->samples.size(), 4u);
  for (std::uint32_t i = 0; i < 4; ++i) EXPECT_EQ(packed->samples[i].size, i + 1);
  auto sixteen = read(cat({layout, box("stz2", cat({full(0), zeros(3), u8(16), be32(1), be16(300)}))}));
  EXPECT_EQ(sixteen->samples[0].size, 300u);
  EXPECT_EQ(error_of(read(cat({layout, box("stz2", cat({full(0), zeros(3), u8(12), be32(1), zeros(2)}))}))),
            "invalid data: stz2 field size 12");
  EXPECT_EQ(error_of(read(cat({layout, box("stz2", cat({full(0), zeros(3), u8(8), be32(3), zeros(2)}))}))),
            "truncated data while reading stz2");

  // The later of stco and co64 wins.
  const Bytes co64 = box("co64", cat({full(0), be32(1), be64(1ull << 40)}));
  EXPECT_EQ(read(cat({table("stsc", {{1, 1, 1}}), stsz({5}), stco({7}), co64}))->samples[0].offset,
            1ull << 40);
  EXPECT_EQ(read(cat({table("stsc", {{1, 1, 1}}), stsz({5}), co64, stco({7})}))->samples[0].offset, 7u);

  // Over the sample limit.
  EXPECT_EQ(error_of(read(cat({layout, stsz_const(1, 0x4000001)}), 1ull << 40)),
            "size limit exceeded: sample count");
}

TEST(SampleTable, TruncatedTables) {
  // The size field of each box is right; it is the content that ends too early. The stco count is
  // chosen for overflow: 0x40000000 entries of 4 bytes are 2^32 bytes, which wraps to 0 in 32-bit
  // arithmetic.
  const Bytes cases[] = {
      box("stts", cat({full(0), be32(2), zeros(8)})),
      box("ctts", cat({full(0), be32(1)})),
      box("stsc", cat({full(0), be32(1), zeros(8)})),
      box("stsz", cat({full(0), be32(0), be32(3), zeros(8)})),
      box("stco", cat({full(0), be32(0x40000000)})),
      box("co64", cat({full(0), be32(1), zeros(4)})),
      box("stss", cat({full(0), be32(1)})),
      box("sbgp", cat({full(0), str("roll"), be32(1)})),
      box("sgpd", cat({full(1), str("roll"), be32(4), be32(1), zeros(3)})),
      box("stsd", cat({full(0), be32(2), zeros(8)})),
      box("stts", Bytes{0, 0}),
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(read(c)), "truncated data while reading stbl child");
  // Three bytes after a complete box cannot hold an 8-byte header, so the error names the header
  // and not a child.
  EXPECT_EQ(error_of(read(cat({table("stts", {}), Bytes{1, 2, 3}}))),
            "truncated data while reading box header");
  // A sample entry's own error fails the table.
  EXPECT_EQ(error_of(read(box("stsd", cat({full(0), be32(1), box("avc1", zeros(9))})))),
            "truncated data while reading sample entry");
}

TEST(SampleTable, SampleGroups) {
  // Version 0 carries no entry lengths, so the whole rest of the box is kept as one description of
  // four bytes, although the count says 2.
  const Bytes sgpd_v0 = box("sgpd", cat({full(0), str("roll"), be32(2), be16(0xFFFF), be16(1)}));
  // A default length of 0 means each entry has its own: 2 bytes, then 1, and the last length of 0
  // takes what remains, 1, 2, 3.
  const Bytes sgpd_v1 = box("sgpd", cat({full(1), str("seig"), be32(0), be32(3), be32(2), be16(7), be32(1),
                                         u8(9), be32(0), Bytes{1, 2, 3}}));
  const Bytes sbgp = box("sbgp", cat({full(0), str("roll"), be32(1), be32(10), be32(1)}));
  const Bytes sbgp_v1 =
      box("sbgp", cat({full(1), str("seig"), be32(5), be32(2), be32(3), be32(1), be32(4), be32(2)}));
  auto t = read(cat({sgpd_v0, sgpd_v1, sbgp, sbgp_v1, sbgp,
                     box("sgpd", cat({full(2), str("none"), be32(1), be32(1), be32(0)}))}));
  ASSERT_TRUE(t) << error_of(t);
  // Groups come from the three sbgp boxes. The sgpd of type "none" has no sbgp to go with and adds
  // no group.
  ASSERT_EQ(t->sample_groups.size(), 3u);
  EXPECT_EQ(t->sample_groups[0].grouping_type, FourCc("roll"));
  EXPECT_EQ(t->sample_groups[0].entries, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{10, 1}}));
  EXPECT_EQ(t->sample_groups[0].descriptions, (std::vector<Bytes>{cat({be16(0xFFFF), be16(1)})}));
  EXPECT_EQ(t->sample_groups[1].entries.size(), 2u);
  EXPECT_EQ(t->sample_groups[1].descriptions, (std::vector<Bytes>{be16(7), u8(9), Bytes{1, 2, 3}}));
  EXPECT_TRUE(t->sample_groups[2].descriptions.empty());  // the second roll table gets nothing
}

TEST(SampleTable, PcmChunks) {
  const Bytes stsd = box("stsd", cat({full(0), be32(1), box("sowt", audio_entry_body(2, 16, 48000))}));
  // Two channels of 16 bits make 4 bytes per frame, so a chunk of 1024 frames becomes one sample
  // of 4096 bytes. The size of 1 in stsz does not set the byte size here.
  const Bytes body = cat({stsd, table("stts", {{3000, 1}}), table("stsc", {{1, 1024, 1}}),
                          stsz_const(1, 3000), stco({100, 5000, 9000})});
  auto t = read(body, 1 << 20, "soun");
  ASSERT_TRUE(t) << error_of(t);
  EXPECT_TRUE(t->pcm_chunks);
  ASSERT_EQ(t->samples.size(), 3u);
  EXPECT_EQ(t->samples[0].size, 4096u);
  EXPECT_EQ(t->samples[0].duration, 1024u);
  EXPECT_EQ(t->samples[1].dts, 1024);
  EXPECT_EQ(t->samples[2].dts, 2048);
  EXPECT_EQ(t->samples[2].size, (3000u - 2048u) * 4u);  // the last chunk holds what is left
  EXPECT_EQ(t->samples[2].duration, 952u);
  EXPECT_TRUE(t->samples[1].is_sync);

  // QuickTime version 1 packet sizing: bytes per frame for every samples-per-packet frames.
  const Bytes v1 = audio_entry_body(2, 16, 48000, {}, 1, cat({be32(1), be32(2), be32(4), be32(2)}));
  // Calls parse_stbl directly because read passes false for the third argument. finish_indexes is
  // not run, so only the samples themselves are checked.
  Track q;
  q.handler = FourCc("soun");
  const Bytes qbody = cat({box("stsd", cat({full(0), be32(1), box("twos", v1)})), table("stts", {{2048, 1}}),
                           table("stsc", {{1, 1024, 1}}), stsz_const(1, 2048), stco({0, 4096})});
  ASSERT_TRUE(parse_stbl(view(qbody), q, true, 1 << 20));
  EXPECT_EQ(q.samples[0].size, 4096u);
  EXPECT_EQ(q.samples.size(), 2u);
}

}  // namespace
}  // namespace halvorin::video::isobmff::demux
