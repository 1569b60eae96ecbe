// Codec configuration records: avcC, hvcC, av1C, vpcC, esds (with the AudioSpecificConfig), dOps, dfLa.

#include <halvorin/video/bitstream.hpp>
#include <halvorin/video/codec.hpp>

#include <fmt/format.h>

#include <algorithm>

#include "try.hpp"

namespace halvorin::video::isobmff::codec {

using bytes::Cur;

namespace {

ByteVec copy(ByteView v) {
  return ByteVec(v.begin(), v.end());
}

// A 16-bit length and that many bytes.
Result<ByteVec> counted16(Cur& c) {
  TRY_ASSIGN(n, c.u16());
  TRY_ASSIGN(b, c.bytes(n));
  return copy(b);
}

}  // namespace

// ---- avcC ------------------------------------------------------------------------------------------

Result<AvcConfig> AvcConfig::parse(ByteView body) {
  if (body.size() < 4) return std::unexpected(Error::truncated("avcC"));
  AvcConfig a;
  a.profile = body[1];
  a.compatibility = body[2];
  a.level = body[3];
  Cur c(body, "avcC", 4);
  TRY_ASSIGN(b4, c.u8());
  // The two low bits store the length size minus one, so 3 means 4-byte NAL lengths.
  a.nal_length_size = static_cast<std::uint8_t>((b4 & 3) + 1);
  TRY_ASSIGN(b5, c.u8());
  // The SPS count has only five bits, while the PPS count below uses its whole byte.
  const unsigned nsps = b5 & 0x1F;
  for (unsigned i = 0; i < nsps; ++i) {
    TRY_ASSIGN(s, counted16(c));
    a.sps.push_back(std::move(s));
  }
  TRY_ASSIGN(npps, c.u8());
  for (unsigned i = 0; i < npps; ++i) {
    TRY_ASSIGN(s, counted16(c));
    a.pps.push_back(std::move(s));
  }
  // Whatever follows the parameter sets is kept uninterpreted, so that to_bytes can write it back
  // unchanged.
  a.ext = copy(body.subspan(c.pos));
  return a;
}

// Writes the fields in the order parse reads them. Parameter sets beyond what the count fields can
// express, 31 SPS and 255 PPS, are left out, which keeps the written counts in step with the sets
// that follow.
ByteVec AvcConfig::to_bytes() const {
  bytes::BoxBuf w;
  w.u8(1);
  w.u8(profile);
  w.u8(compatibility);
  w.u8(level);
  // The six upper bits are written as ones. Zero needs its own case: 0 - 1 would set all bits and
  // announce 4-byte lengths instead of 1-byte ones.
  w.u8(nal_length_size == 0   ? 0xFC
       : nal_length_size >= 4 ? 0xFF
                              : static_cast<std::uint8_t>(0xFC | (nal_length_size - 1)));
  const std::size_t nsps = std::min<std::size_t>(sps.size(), 31);
  w.u8(static_cast<std::uint8_t>(0xE0 | nsps));
  auto put = [&w](const ByteVec& s) {
    w.u16(static_cast<std::uint16_t>(s.size()));
    w.bytes(s);
  };
  for (std::size_t i = 0; i < nsps; ++i) put(sps[i]);
  const std::size_t npps = std::min<std::size_t>(pps.size(), 255);
  w.u8(static_cast<std::uint8_t>(npps));
  for (std::size_t i = 0; i < npps; ++i) put(pps[i]);
  w.bytes(ext);
  return w.take();
}

// ---- hvcC ------------------------------------------------------------------------------------------

Result<HevcConfig> HevcConfig::parse(ByteView body) {
  // 22 fixed bytes plus the array count. This one check covers all the direct indexing below.
  if (body.size() < 23) return std::unexpected(Error::truncated("hvcC"));
  HevcConfig h;
  const auto be = [&body](std::size_t at, std::size_t n) {
    std::uint64_t x = 0;
    for (std::size_t k = 0; k < n; ++k) x = (x << 8) | body[at + k];
    return x;
  };
  h.general_profile_space = body[1] >> 6;
  h.general_tier_flag = (body[1] & 0x20) != 0;
  h.general_profile_idc = body[1] & 0x1F;
  h.general_profile_compatibility_flags = static_cast<std::uint32_t>(be(2, 4));
  // The constraint flags are 48 bits wide, in bytes 6 to 11: the first two go above bit 32 and the
  // other four below.
  h.general_constraint_indicator_flags = (be(6, 2) << 32) | be(8, 4);
  h.general_level_idc = body[12];
  h.min_spatial_segmentation_idc = static_cast<std::uint16_t>(be(13, 2) & 0x0FFF);
  h.parallelism_type = body[15] & 3;
  h.chroma_format_idc = body[16] & 3;
  // Depths are stored minus 8, so a field value of 2 gives 10 bits.
  h.bit_depth_luma = static_cast<std::uint8_t>(8 + (body[17] & 7));
  h.bit_depth_chroma = static_cast<std::uint8_t>(8 + (body[18] & 7));
  h.avg_frame_rate = static_cast<std::uint16_t>(be(19, 2));
  h.constant_frame_rate = body[21] >> 6;
  h.num_temporal_layers = (body[21] >> 3) & 7;
  h.temporal_id_nested = (body[21] & 4) != 0;
  h.nal_length_size = static_cast<std::uint8_t>((body[21] & 3) + 1);
  // The cursor takes over at the array count, the first byte after the fixed fields.
  Cur c(body, "hvcC", 22);
  TRY_ASSIGN(narrays, c.u8());
  for (unsigned i = 0; i < narrays; ++i) {
    HevcNalArray arr;
    TRY_ASSIGN(head, c.u8());
    arr.completeness = (head & 0x80) != 0;
    arr.nal_unit_type = head & 0x3F;
    TRY_ASSIGN(n, c.u16());
    // Each unit needs at least its own 2-byte length, so a count that can't fit is refused before
    // memory is reserved for it.
    if (c.remaining() < std::size_t{2} * n) return std::unexpected(Error::truncated("hvcC"));
    arr.nalus.reserve(n);
    for (unsigned k = 0; k < n; ++k) {
      TRY_ASSIGN(u, counted16(c));
      arr.nalus.push_back(std::move(u));
    }
    h.arrays.push_back(std::move(arr));
  }
  return h;
}

// ---- av1C ------------------------------------------------------------------------------------------

Result<Av1Config> Av1Config::parse(ByteView body) {
  if (body.empty()) return std::unexpected(Error::truncated("av1C"));
  // Tested ahead of the full length check, so a short body without the marker is reported as
  // invalid rather than truncated.
  if ((body[0] & 0x80) == 0) return invalid("av1C marker bit not set");
  if (body.size() < 4) return std::unexpected(Error::truncated("av1C"));
  Av1Config a;
  a.seq_profile = body[1] >> 5;
  a.seq_level_idx_0 = body[1] & 0x1F;
  a.seq_tier_0 = (body[2] & 0x80) != 0;
  a.high_bitdepth = (body[2] & 0x40) != 0;
  a.twelve_bit = (body[2] & 0x20) != 0;
  a.monochrome = (body[2] & 0x10) != 0;
  a.chroma_subsampling_x = (body[2] & 0x08) != 0;
  a.chroma_subsampling_y = (body[2] & 0x04) != 0;
  a.chroma_sample_position = body[2] & 3;
  a.initial_presentation_delay_present = (body[3] & 0x10) != 0;
  a.initial_presentation_delay_minus_one = body[3] & 0x0F;
  // The bytes after the four fixed ones are kept as they are, and may be empty.
  a.config_obus = copy(body.subspan(4));
  return a;
}

// ---- vpcC ------------------------------------------------------------------------------------------

Result<VpcConfig> VpcConfig::parse(ByteView body) {
  if (body.size() < 4) return std::unexpected(Error::truncated("vpcC"));
  VpcConfig v;
  // Skips the version byte and the three flag bytes. Only the version is used, to choose the
  // layout below.
  Cur c(body, "vpcC", 4);
  TRY_ASSIGN(profile, c.u8());
  TRY_ASSIGN(level, c.u8());
  v.profile = profile;
  v.level = level;
  // Profile and level are common to both layouts, the rest differs. Here one byte packs depth,
  // subsampling and range: 0x82 gives depth 8, subsampling 1 and limited range. Colour codes and
  // counted init data follow.
  if (body[0] != 0) {
    TRY_ASSIGN(b6, c.u8());
    v.bit_depth = b6 >> 4;
    v.chroma_subsampling = (b6 >> 1) & 7;
    v.full_range = (b6 & 1) != 0;
    TRY_ASSIGN(prim, c.u8());
    TRY_ASSIGN(trans, c.u8());
    TRY_ASSIGN(mat, c.u8());
    v.colour_primaries = prim;
    v.transfer_characteristics = trans;
    v.matrix_coefficients = mat;
    TRY_ASSIGN(init, counted16(c));
    v.codec_init_data = std::move(init);
  } else {
    // In version 0 the subsampling sits in the upper half of the second byte, and the colour
    // fields and init data keep their defaults.
    TRY_ASSIGN(b6, c.u8());
    TRY_ASSIGN(b7, c.u8());
    v.bit_depth = b6 >> 4;
    v.chroma_subsampling = b7 >> 4;
    v.full_range = (b7 & 1) != 0;
  }
  return v;
}

// ---- dOps ------------------------------------------------------------------------------------------

Result<OpusConfig> OpusConfig::parse(ByteView body) {
  if (body.size() < 11) return std::unexpected(Error::truncated("dOps"));
  OpusConfig o;
  o.output_channel_count = body[1];
  o.pre_skip = static_cast<std::uint16_t>((body[2] << 8) | body[3]);
  o.input_sample_rate = (std::uint32_t{body[4]} << 24) | (std::uint32_t{body[5]} << 16) |
                        (std::uint32_t{body[6]} << 8) | body[7];
  // The cast makes the gain signed: bytes FF 00 give -256.
  o.output_gain = static_cast<std::int16_t>((body[8] << 8) | body[9]);
  o.channel_mapping_family = body[10];
  // Holds everything after the mapping family unparsed, and is empty when the body is exactly 11
  // bytes.
  o.mapping = copy(body.subspan(11));
  return o;
}

// ---- dfLa ------------------------------------------------------------------------------------------

Result<FlacConfig> FlacConfig::parse(ByteView body) {
  if (body.size() < 4) return std::unexpected(Error::truncated("dfLa"));
  FlacConfig f;
  ByteView blocks = body.subspan(4);
  // The raw metadata blocks are stored first, so the early returns below still deliver them, with
  // the stream fields left at their defaults.
  f.blocks = copy(blocks);
  if (body.size() < 8) return std::unexpected(Error::truncated("dfLa"));
  // The low seven bits are the block type, where 0 is STREAMINFO. The top bit only marks the last
  // block and is masked off.
  if ((blocks[0] & 0x7F) != 0) return f;
  const std::uint32_t len = (std::uint32_t{blocks[1]} << 16) | (std::uint32_t{blocks[2]} << 8) | blocks[3];
  // STREAMINFO has 34 bytes behind a 4-byte block header, so a block announcing more than that is
  // only required to have 38 bytes present.
  if (blocks.size() < std::min<std::uint32_t>(len, 34) + 4) return std::unexpected(Error::truncated("dfLa"));
  // The fields below need 18 bytes: 10 that are skipped and 8 that hold 20 + 3 + 5 + 36 = 64 bits.
  // A shorter block is not an error.
  if (len < 18) return f;
  // STREAMINFO: after the 4-byte block header come min/max block size and min/max frame size (10 bytes).
  bitstream::BitReader br(blocks.subspan(14, std::min<std::size_t>(8, blocks.size() - 14)));
  f.sample_rate = static_cast<std::uint32_t>(br.read_bits_u64(20).value_or(0));
  // Channel count and sample depth are stored minus one.
  f.channels = static_cast<std::uint8_t>(br.read_bits_u64(3).value_or(0) + 1);
  f.bits_per_sample = static_cast<std::uint8_t>(br.read_bits_u64(5).value_or(0) + 1);
  f.total_samples = br.read_bits_u64(36).value_or(0);
  return f;
}

// ---- esds ------------------------------------------------------------------------------------------

Result<std::pair<std::uint8_t, std::uint32_t>> descriptor(Cur& c) {
  // Reads a tag and a size of up to four bytes, each giving seven bits, with the top bit saying
  // that another follows. Bytes 81 05 give 1 * 128 + 5 = 133. The cursor ends at the descriptor
  // body, which descriptor_body must then consume.
  TRY_ASSIGN(tag, c.u8());
  std::uint32_t size = 0;
  for (int k = 0; k < 4; ++k) {
    TRY_ASSIGN(b, c.u8());
    size = (size << 7) | (b & 0x7F);
    if ((b & 0x80) == 0) break;
  }
  return std::pair<std::uint8_t, std::uint32_t>{tag, size};
}

namespace {
// The body of a descriptor of `size` bytes, cut at the end of the data.
ByteView descriptor_body(Cur& c, std::uint32_t size) {
  // Clamping means an overstated size yields a shorter body instead of an error. Reads inside that
  // body then report what is missing.
  const std::size_t n = std::min<std::size_t>(size, c.remaining());
  ByteView b = c.data.subspan(c.pos, n);
  c.pos += n;
  return b;
}
}  // namespace

Result<CodecConfig> parse_esds(ByteView body) {
  Cur c(body, "esds");
  TRY(c.full_header());
  TRY_ASSIGN(es, descriptor(c));
  if (es.first != 3) return invalid(fmt::format("esds: expected ES_Descriptor, got tag {}", es.first));
  Cur e(descriptor_body(c, es.second), "ES_Descriptor");
  TRY(e.u16());
  TRY_ASSIGN(flags, e.u8());
  // Three flag bits announce optional fields, which must be stepped over in this order to reach
  // the nested descriptors.
  if (flags & 0x80) TRY(e.u16());
  if (flags & 0x40) {
    TRY_ASSIGN(url_len, e.u8());
    TRY(e.skip(url_len));
  }
  if (flags & 0x20) TRY(e.u16());
  std::optional<ByteView> dcd;
  // Descriptors with other tags are passed over. Since descriptor consumes at least two bytes, the
  // loop always ends.
  while (e.remaining() > 0) {
    TRY_ASSIGN(d, descriptor(e));
    ByteView b = descriptor_body(e, d.second);
    if (d.first == 4) {
      dcd = b;
      break;
    }
  }
  if (!dcd) return invalid("esds without DecoderConfigDescriptor");
  Cur dc(*dcd, "DecoderConfigDescriptor");
  TRY_ASSIGN(oti, dc.u8());
  TRY(dc.u8());
  TRY_ASSIGN(buffer_size, dc.u24());
  TRY_ASSIGN(max_bitrate, dc.u32());
  TRY_ASSIGN(avg_bitrate, dc.u32());
  ByteView specific;
  // A missing decoder-specific descriptor is accepted: specific stays empty, and from_asc then
  // returns a config without parsed values.
  while (dc.remaining() > 0) {
    TRY_ASSIGN(d, descriptor(dc));
    ByteView b = descriptor_body(dc, d.second);
    if (d.first == 5) {
      specific = b;
      break;
    }
  }
  // These object types are MP3, which has no AudioSpecificConfig to parse. The buffer size and
  // bitrates read above are dropped for them.
  if (oti == 0x69 || oti == 0x6B) return CodecConfig{Mp3{}};
  AacConfig a = AacConfig::from_asc(specific);
  a.buffer_size_db = buffer_size;
  a.max_bitrate = max_bitrate;
  a.avg_bitrate = avg_bitrate;
  return CodecConfig{std::move(a)};
}

// Decodes only the leading fields. Bytes 12 10 are the bits 00010 0100 0010 and then padding:
// object type 2, rate index 4 for 44100 Hz, channel configuration 2. Input that ends early gives
// no result at all, not a partial one.
std::optional<AscInfo> parse_asc(ByteView asc) {
  static constexpr std::uint32_t rates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                              22050, 16000, 12000, 11025, 8000,  7350};
  if (asc.empty()) return std::nullopt;
  bitstream::BitReader br(asc);
  AscInfo info;
  auto aot = br.read_bits_u64(5);
  if (!aot) return std::nullopt;
  std::uint64_t type = *aot;
  // 31 is an escape: six more bits count on from 32, so the largest type is 95 and still fits in a
  // byte.
  if (type == 31) {
    auto ext = br.read_bits_u64(6);
    if (!ext) return std::nullopt;
    type = 32 + *ext;
  }
  info.object_type = static_cast<std::uint8_t>(type);
  // Having checked the length here, the read below can be dereferenced directly.
  if (br.bits_left() < 4) return std::nullopt;
  const std::uint64_t index = *br.read_bits_u64(4);
  if (index <= 12) {
    info.sample_rate = rates[index];
  } else if (index == 15) {
    // Index 15 means the rate itself follows in 24 bits. Indexes 13 and 14 have no rate and end
    // the parse.
    auto r = br.read_bits_u64(24);
    if (!r) return std::nullopt;
    info.sample_rate = static_cast<std::uint32_t>(*r);
  } else {
    return std::nullopt;
  }
  if (br.bits_left() < 4) return std::nullopt;
  info.channel_config = static_cast<std::uint8_t>(*br.read_bits_u64(4));
  return info;
}

// Keeps the raw bytes even when they can't be parsed. The decoded fields then stay at their
// defaults.
AacConfig AacConfig::from_asc(ByteView asc) {
  AacConfig a;
  a.asc = copy(asc);
  if (auto info = parse_asc(asc)) {
    a.sample_rate = info->sample_rate;
    a.object_type = info->object_type;
    a.channel_config = info->channel_config;
  }
  return a;
}

}  // namespace halvorin::video::isobmff::codec
