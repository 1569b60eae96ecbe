/*
 * Feeds hand-built byte strings to the parsers of codec configuration records and compares the
 * decoded fields, or the exact error text, with expected values. A typical test takes one
 * well-formed record apart field by field, then shortens or alters it to reach the error paths.
 * For avcC the way back through to_bytes is covered too. The tests share no state, so their order
 * does not matter.
 */
#include <halvorin/video/codec.hpp>

#include <gtest/gtest.h>

#include "test_util.hpp"

namespace halvorin::video::isobmff::codec {
namespace {

using namespace video::test;

// Reduces a result to one string, so an unexpected success shows up as "ok" in the failed
// comparison and error() is read only when there is an error.
template <class T>
std::string error_of(const Result<T>& r) {
  return r ? "ok" : r.error().message();
}

TEST(Avcc, ParsesParameterSets) {
  const Bytes body = avcc(100);
  auto a = AvcConfig::parse(view(body));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->profile, 100);
  EXPECT_EQ(a->level, 30);
  EXPECT_EQ(a->nal_length_size, 4);
  ASSERT_EQ(a->sps.size(), 1u);  // 0xE1: only the low five bits count
  EXPECT_EQ(a->sps[0], (Bytes{0x67, 100, 0, 30}));
  ASSERT_EQ(a->pps.size(), 1u);
  EXPECT_TRUE(a->ext.empty());
  // The round trip must be exact, so the writer has to set the reserved bits that parsing masks
  // off, as in 0xE1 for one set.
  EXPECT_EQ(a->to_bytes(), body);

  // Bytes behind the last picture set are kept raw in ext.
  const Bytes with_ext = cat({body, Bytes{0xFD, 0xF8, 0xF8, 0}});
  EXPECT_EQ(AvcConfig::parse(view(with_ext))->ext, (Bytes{0xFD, 0xF8, 0xF8, 0}));

  // 0xE0 carries a count of zero in its low five bits, and the last byte announces zero picture
  // sets. A record without parameter sets is valid.
  const Bytes empty_lists{1, 66, 0, 30, 0xFF, 0xE0, 0};
  auto e = AvcConfig::parse(view(empty_lists));
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->sps.empty() && e->pps.empty() && e->ext.empty());

  const Bytes short_body{1, 66, 0};
  EXPECT_EQ(error_of(AvcConfig::parse(view(short_body))), "truncated data while reading avcC");
  // The set claims 10 bytes and only 2 follow.
  const Bytes cut_set = cat({Bytes{1, 66, 0, 30, 0xFF, 0xE1}, be16(10), Bytes{1, 2}});
  EXPECT_EQ(error_of(AvcConfig::parse(view(cut_set))), "truncated data while reading avcC");
  // The picture set count uses all eight bits.
  const Bytes many_pps = cat({Bytes{1, 66, 0, 30, 0xFF, 0xE0, 0x21}});
  EXPECT_EQ(error_of(AvcConfig::parse(view(many_pps))), "truncated data while reading avcC");
}

TEST(Avcc, ToBytesLimits) {
  AvcConfig a;
  a.profile = 77;
  a.nal_length_size = 4;
  // One set more than the five-bit count can express. The writer stops at 31 sets, giving 0xE0 |
  // 31 = 0xFF. Masking 32 instead would give a count of 0 with sets still behind it. The size is 6
  // fixed bytes, 31 sets of 2 length bytes and 1 data byte, and the picture set count.
  a.sps.assign(32, Bytes{0x67});
  const Bytes out = a.to_bytes();
  EXPECT_EQ(out[4], 0xFF);
  EXPECT_EQ(out[5], 0xFF);
  EXPECT_EQ(out.size(), 6u + 31 * 3 + 1);
  // The field stores the length size minus one in two bits. Zero must give 0xFC, since letting 0 -
  // 1 wrap would store 3 and announce four-byte lengths. Size 2 stores 1, hence 0xFD.
  a.nal_length_size = 0;
  a.sps.clear();
  EXPECT_EQ(a.to_bytes()[4], 0xFC);
  a.nal_length_size = 2;
  EXPECT_EQ(a.to_bytes()[4], 0xFD);
}

TEST(Hvcc, FieldsArraysAndCountCheck) {
  // The 22 bytes before the array count. 0x62 splits into profile space 1, tier 1 and profile 2;
  // 0xFA holds depth minus 8 in its low three bits, so 10; the last byte 0x0F gives one temporal
  // layer, the nested flag and a length size of 3 + 1.
  Bytes fixed = {1, 0x22 | 0x40, 0x60, 0, 0,    0,    0x90, 0,    0, 0, 0,
                 0, 93,          0xF0, 0, 0xFC, 0xFD, 0xFA, 0xFA, 0, 0, 0x0F};
  const Bytes ok = cat({fixed, u8(1), u8(0x80 | 32), be16(1), be16(3), Bytes{0x40, 1, 2}});
  auto h = HevcConfig::parse(view(ok));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->general_profile_space, 1);
  EXPECT_TRUE(h->general_tier_flag);
  EXPECT_EQ(h->general_profile_idc, 2);
  EXPECT_EQ(h->general_profile_compatibility_flags, 0x60000000u);
  EXPECT_EQ(h->general_constraint_indicator_flags, 0x9000ull << 32);
  EXPECT_EQ(h->general_level_idc, 93);
  EXPECT_EQ(h->chroma_format_idc, 1);
  EXPECT_EQ(h->bit_depth_luma, 10);
  EXPECT_EQ(h->nal_length_size, 4);
  EXPECT_EQ(h->num_temporal_layers, 1);
  EXPECT_TRUE(h->temporal_id_nested);
  ASSERT_EQ(h->arrays.size(), 1u);
  EXPECT_TRUE(h->arrays[0].completeness);
  EXPECT_EQ(h->arrays[0].nal_unit_type, 32);
  EXPECT_EQ(h->arrays[0].nalus[0], (Bytes{0x40, 1, 2}));

  // A hundred units need at least 200 bytes for their two-byte lengths alone, but 150 follow.
  const Bytes lying = cat({fixed, u8(1), u8(32), be16(100), zeros(150)});
  EXPECT_EQ(error_of(HevcConfig::parse(view(lying))), "truncated data while reading hvcC");
  // One byte short, because the array count is byte 23.
  const Bytes short_fixed(22, 0);
  EXPECT_EQ(error_of(HevcConfig::parse(view(short_fixed))), "truncated data while reading hvcC");
}

TEST(Av1cAndVpcc, Layouts) {
  const Bytes marker_clear{0x01, 0, 0, 0};
  EXPECT_EQ(error_of(Av1Config::parse(view(marker_clear))), "invalid data: av1C marker bit not set");
  const Bytes short_av1{0x81, 0x00, 0x0C};
  EXPECT_EQ(error_of(Av1Config::parse(view(short_av1))), "truncated data while reading av1C");
  EXPECT_EQ(error_of(Av1Config::parse({})), "truncated data while reading av1C");
  // 0x48 is profile 2 and level 8. In 0x4C the high bit depth flag and both subsampling flags are
  // set. 0x1A has the delay flag in bit 4 and the value 10 below it. The bytes after the first
  // four are the OBUs.
  const Bytes av1{0x81, 0x48, 0x4C, 0x1A, 0x0A, 0x0B};
  auto a = Av1Config::parse(view(av1));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->seq_profile, 2);
  EXPECT_EQ(a->seq_level_idx_0, 8);
  EXPECT_TRUE(a->high_bitdepth);
  EXPECT_TRUE(a->chroma_subsampling_x && a->chroma_subsampling_y);
  EXPECT_FALSE(a->monochrome);
  EXPECT_TRUE(a->initial_presentation_delay_present);
  EXPECT_EQ(a->initial_presentation_delay_minus_one, 10);
  EXPECT_EQ(a->config_obus, (Bytes{0x0A, 0x0B}));

  // Version 0 packs differently: the high half of 0x80 is the bit depth 8, and 0x11 holds
  // subsampling 1 and, in its lowest bit, the full range flag.
  const Bytes v0{0, 0, 0, 0, 1, 31, 0x80, 0x11};
  auto v = VpcConfig::parse(view(v0));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->profile, 1);
  EXPECT_EQ(v->bit_depth, 8);
  EXPECT_EQ(v->chroma_subsampling, 1);
  EXPECT_TRUE(v->full_range);
  EXPECT_TRUE(v->codec_init_data.empty());
  // The same bytes under version 1 are too short, as that layout has three colour bytes and a
  // two-byte length for the init data.
  Bytes v1 = v0;
  v1[0] = 1;
  EXPECT_EQ(error_of(VpcConfig::parse(view(v1))), "truncated data while reading vpcC");
  // 0xA5 is depth 10, subsampling 2 and the full range flag.
  const Bytes v1_full = cat({Bytes{1, 0, 0, 0, 2, 41, 0xA5, 9, 16, 9}, be16(2), Bytes{7, 8}});
  auto w = VpcConfig::parse(view(v1_full));
  ASSERT_TRUE(w);
  EXPECT_EQ(w->bit_depth, 10);
  EXPECT_EQ(w->chroma_subsampling, 2);
  EXPECT_TRUE(w->full_range);
  EXPECT_EQ(w->transfer_characteristics, 16);
  EXPECT_EQ(w->codec_init_data, (Bytes{7, 8}));
}

// Builds an esds body from the inside out, since a descriptor's size must be known before it is
// written. With two specific bytes the decoder config is 13 + 4 = 17 bytes and the ES_Descriptor
// 25. The sizes are written in seven usable bits, so the contents must stay below 128 bytes. An
// empty specific leaves out tag 5 altogether.
Bytes esds(std::uint8_t oti, const Bytes& specific, std::uint8_t first_tag = 3) {
  Bytes dcd = cat({u8(oti), u8(0x15), Bytes{0, 0x10, 0}, be32(128000), be32(96000)});
  if (!specific.empty()) dcd = cat({dcd, u8(5), u8(static_cast<std::uint8_t>(specific.size())), specific});
  const Bytes es =
      cat({be16(1), u8(0), u8(4), u8(static_cast<std::uint8_t>(dcd.size())), dcd, u8(6), u8(1), u8(2)});
  // The ES_Descriptor's size in the four-byte form some muxers write.
  return cat({full(0), u8(first_tag), Bytes{0x80, 0x80, 0x80, static_cast<std::uint8_t>(es.size())}, es});
}

TEST(Esds, AacMp3AndErrors) {
  const Bytes aac = esds(0x40, Bytes{0x12, 0x10});
  auto c = parse_esds(view(aac));
  ASSERT_TRUE(c);
  const auto* a = c->get<AacConfig>();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->object_type, 2);
  EXPECT_EQ(a->sample_rate, 44100u);
  EXPECT_EQ(a->channel_config, 2);
  EXPECT_EQ(a->buffer_size_db, 0x1000u);
  EXPECT_EQ(a->max_bitrate, 128000u);
  EXPECT_EQ(a->avg_bitrate, 96000u);
  EXPECT_EQ(a->asc, (Bytes{0x12, 0x10}));

  // The object type alone selects MP3, even with AAC-like specific bytes present.
  const Bytes mp3 = esds(0x6B, Bytes{0x12, 0x10});
  EXPECT_EQ(parse_esds(view(mp3))->kind(), CodecKind::Mp3);
  // Without tag 5 the codec is still AAC, but the rate is unknown and stays 0.
  const Bytes bare = esds(0x40, {});
  auto b = parse_esds(view(bare));
  ASSERT_TRUE(b && b->get<AacConfig>());
  EXPECT_TRUE(b->get<AacConfig>()->asc.empty());
  EXPECT_EQ(b->get<AacConfig>()->sample_rate, 0u);

  const Bytes wrong_tag = esds(0x40, {}, 4);
  EXPECT_EQ(error_of(parse_esds(view(wrong_tag))), "invalid data: esds: expected ES_Descriptor, got tag 4");
  const Bytes no_dcd = cat({full(0), u8(3), u8(3), be16(1), u8(0)});
  EXPECT_EQ(error_of(parse_esds(view(no_dcd))), "invalid data: esds without DecoderConfigDescriptor");
  // The high bit of 0x80 promises another size byte, and none comes.
  const Bytes cut_size = cat({full(0), u8(3), u8(0x80)});
  EXPECT_EQ(error_of(parse_esds(view(cut_size))), "truncated data while reading esds");
  // Two bytes cannot hold the id and the flags, so the error names the descriptor and not the box.
  const Bytes short_es = cat({full(0), u8(3), u8(2), u8(0x80), u8(0)});
  EXPECT_EQ(error_of(parse_esds(view(short_es))), "truncated data while reading ES_Descriptor");
  const Bytes short_dcd = cat({full(0), u8(3), u8(7), be16(1), u8(0), u8(4), u8(2), u8(0x40), u8(0x15)});
  EXPECT_EQ(error_of(parse_esds(view(short_dcd))), "truncated data while reading DecoderConfigDescriptor");
  // Flags announce a dependency id, a URL and an OCR id, all skipped.
  const Bytes dcd = cat({u8(0x40), u8(0x15), Bytes{0, 0, 0}, be32(0), be32(0)});
  // 0xE0 sets all three flags. The size adds 3 bytes of id and flags, 2 of dependency id, 3 of URL
  // with its length, 2 of OCR id and 2 of descriptor header to the 13 of dcd. Skipping one field
  // wrongly would miss tag 4.
  const Bytes flagged =
      cat({full(0), u8(3), u8(static_cast<std::uint8_t>(3 + 2 + 3 + 2 + 2 + dcd.size())), be16(1), u8(0xE0),
           be16(9), u8(2), str("ab"), be16(3), u8(4), u8(static_cast<std::uint8_t>(dcd.size())), dcd});
  EXPECT_TRUE(parse_esds(view(flagged)));
}

TEST(AudioSpecificConfig, Table) {
  // Five bits of object type, four of rate index and four of channels are read across byte
  // borders: 0x12 0x10 is 00010 0100 0010, so type 2, index 4 (44100 Hz) and 2 channels. Index 15
  // is followed by a 24-bit rate, type 31 by six more bits added to 32. AscInfo lists rate, type,
  // channels.
  struct Case {
    Bytes bytes;
    std::optional<AscInfo> want;
  } cases[] = {
      {{0x12, 0x10}, AscInfo{44100, 2, 2}},
      {{0x11, 0x90}, AscInfo{48000, 2, 2}},
      {{0xF8}, std::nullopt},
      {{}, std::nullopt},
      {{0x16, 0x80}, std::nullopt},                           // index 13
      {{0x17, 0x80, 0x01, 0xF4, 0x10}, AscInfo{1000, 2, 2}},  // explicit 24-bit rate
      {{0x17, 0x80}, std::nullopt},
      {{0xF8, 0x08, 0x20}, AscInfo{44100, 32, 1}},  // escaped object type 32
      {{0x12}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_asc(view(c.bytes)), c.want) << testing::PrintToString(c.bytes);
  // from_asc has no error to return; unreadable bytes leave the rate at 0.
  EXPECT_EQ(AacConfig::from_asc(view(Bytes{0xF8})).sample_rate, 0u);
}

TEST(DopsAndDfla, Records) {
  // One byte less than the fixed part, which is 11 bytes up to the mapping family.
  const Bytes ten(10, 0);
  EXPECT_EQ(error_of(OpusConfig::parse(view(ten))), "truncated data while reading dOps");
  const Bytes dops = cat({u8(0), u8(2), be16(312), be32(48000), be16(0xFFFE), u8(0)});
  auto o = OpusConfig::parse(view(dops));
  ASSERT_TRUE(o);
  EXPECT_EQ(o->output_channel_count, 2);
  EXPECT_EQ(o->pre_skip, 312);
  EXPECT_EQ(o->input_sample_rate, 48000u);
  // The gain is signed: 0xFFFE reads as -2.
  EXPECT_EQ(o->output_gain, -2);
  EXPECT_TRUE(o->mapping.empty());

  // STREAMINFO of 44100 Hz, 2 channels, 16 bits, 88200 samples.
  Bytes info = cat({be16(4096), be16(4096), Bytes{0, 0, 0}, Bytes{0, 0, 0},
                    Bytes{0x0A, 0xC4, 0x42, 0xF0, 0x00, 0x01, 0x58, 0x88}, zeros(16)});
  // 0x80 marks the last block and leaves type 0, STREAMINFO. In it the rate takes 20 bits
  // (0x0AC44), channels minus one 3 bits, depth minus one 5 bits and the sample count 36 bits
  // (0x15888).
  const Bytes dfla = cat({full(0), u8(0x80), Bytes{0, 0, 34}, info});
  auto f = FlacConfig::parse(view(dfla));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->sample_rate, 44100u);
  EXPECT_EQ(f->channels, 2);
  EXPECT_EQ(f->bits_per_sample, 16);
  EXPECT_EQ(f->total_samples, 88200u);
  // The blocks keep their four-byte headers: 4 + 34.
  EXPECT_EQ(f->blocks.size(), 38u);

  const Bytes four(4, 0);
  EXPECT_EQ(error_of(FlacConfig::parse(view(four))), "truncated data while reading dfLa");
  // Type 4 in first place is accepted and kept, only the stream fields stay 0.
  const Bytes not_streaminfo = cat({full(0), u8(0x84), Bytes{0, 0, 2}, Bytes{1, 2}});
  auto n = FlacConfig::parse(view(not_streaminfo));
  ASSERT_TRUE(n);
  EXPECT_EQ(n->blocks.size(), 6u);
  EXPECT_EQ(n->sample_rate, 0u);
  // The sample count ends at byte 18, so 17 bytes are too few to read the fields. The block itself
  // is complete, hence no error, unlike the cut one below.
  const Bytes short17 = cat({full(0), u8(0), Bytes{0, 0, 17}, zeros(17)});
  EXPECT_EQ(FlacConfig::parse(view(short17))->sample_rate, 0u);
  const Bytes cut = cat({full(0), u8(0), Bytes{0, 0, 34}, zeros(20)});
  EXPECT_EQ(error_of(FlacConfig::parse(view(cut))), "truncated data while reading dfLa");
}

}  // namespace
}  // namespace halvorin::video::isobmff::codec
