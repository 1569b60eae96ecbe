/*
 * Builds AIFF and AIFF-C files byte by byte and checks the encoder, the parser and the decoder
 * against them. The helpers nest: a rate goes into a COMM payload, samples into an SSND payload,
 * and form() wraps named payloads into chunks behind the FORM header. The writer tests compare
 * encoded bytes at fixed offsets and read files back; the reader tests feed hand-made files with
 * various codings, short data or bad fields. The helpers keep no state between calls, so the tests
 * can run in any order.
 */
#include <halvorin/audio_io/aiff.hpp>
#include <halvorin/audio_io/audio_file.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "test_util.hpp"

namespace halvorin::audio_io {
namespace {

using test::ByteVec;

// An 80-bit extended float of a rate given as mantissa and exponent.
void add_ext(ByteVec& v, std::uint16_t sign_exp, std::uint64_t mantissa) {
  // Ten bytes, big-endian: sign and exponent first, then the 64-bit mantissa as two words, high
  // word first.
  test::add_be16(v, sign_exp);
  test::add_be32(v, static_cast<std::uint32_t>(mantissa >> 32));
  test::add_be32(v, static_cast<std::uint32_t>(mantissa));
}
// Shifts the rate until its top bit is the mantissa's top bit, and lowers the exponent to match.
// 48000 has 16 leading zeros, so the exponent is 16398 (0x400E) and the mantissa starts 0xBB80.
// The rate must not be 0, which would make the shift 64.
void add_rate(ByteVec& v, std::uint32_t rate) {
  const int lz = std::countl_zero(rate);
  add_ext(v, static_cast<std::uint16_t>(16414 - lz), std::uint64_t{rate} << (32 + lz));
}

// A COMM payload of 18 bytes, or 24 with a four-letter compression type. A negative channel count
// wraps to its 16-bit two's complement pattern.
ByteVec comm(int channels, std::uint32_t frames, int bits, std::uint32_t rate,
             std::string_view compression = "") {
  ByteVec c;
  test::add_be16(c, static_cast<std::uint16_t>(channels));
  test::add_be32(c, frames);
  test::add_be16(c, static_cast<std::uint16_t>(bits));
  add_rate(c, rate);
  if (!compression.empty()) {
    // The two zero bytes after the type are an empty compression name: its length byte and the pad
    // that keeps the payload even.
    test::add(c, compression);
    c.push_back(0);
    c.push_back(0);
  }
  return c;
}

// The offset is only written into the field; no filler bytes are put before the samples to match
// it.
ByteVec ssnd(const ByteVec& samples, std::uint32_t offset = 0) {
  ByteVec s;
  test::add_be32(s, offset);
  test::add_be32(s, 0);
  s.insert(s.end(), samples.begin(), samples.end());
  return s;
}

// Joins the chunks in the order given. The FORM size stays 0, so these tests do not exercise that
// field.
ByteVec form(std::string_view type, const std::vector<std::pair<std::string, ByteVec>>& chunks) {
  ByteVec v;
  test::add(v, "FORM");
  test::add_be32(v, 0);
  test::add(v, type);
  for (const auto& [id, payload] : chunks) {
    test::add(v, id);
    test::add_be32(v, static_cast<std::uint32_t>(payload.size()));
    v.insert(v.end(), payload.begin(), payload.end());
    // The pad byte is not counted in the chunk's size field, but the next chunk starts after it.
    if (payload.size() & 1) v.push_back(0);
  }
  return v;
}

// Gives a fixed text when parsing succeeds, so a missing error shows up as an ordinary string
// mismatch.
std::string error_of(const ByteVec& file) {
  auto p = aiff::parse(file);
  return p ? "(no error)" : p.error().message();
}

TEST(AiffWriter, SixteenBitStereoLayout) {
  AudioBuffer b{{{0.5f, -1.0f}, {1.0f, 0.0f}}, 48000};
  auto out = aiff::encode(b, BitDepth::Int16, false);
  ASSERT_TRUE(out.has_value());
  const ByteVec& v = *out;
  // 12 bytes of FORM header, 26 of COMM, 16 of SSND header with offset and block size, then 8 of
  // samples.
  ASSERT_EQ(v.size(), 62u);
  EXPECT_EQ(test::str_at(v, 0), "FORM");
  EXPECT_EQ(test::be32_at(v, 4), 54u);
  EXPECT_EQ(test::str_at(v, 8), "AIFF");
  EXPECT_EQ(test::str_at(v, 12), "COMM");
  EXPECT_EQ(test::be32_at(v, 16), 18u);
  const ByteVec rate(v.begin() + 28, v.begin() + 38);
  EXPECT_EQ(rate, (ByteVec{0x40, 0x0E, 0xBB, 0x80, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(test::str_at(v, 38), "SSND");
  EXPECT_EQ(test::be32_at(v, 42), 16u);
  EXPECT_EQ(test::be32_at(v, 46), 0u);
  EXPECT_EQ(test::be32_at(v, 50), 0u);
  // Frames are interleaved: 0.5 then 1.0, -1.0 then 0.0. Full scale positive does not fit in 16
  // bits and is held at 0x7FFF.
  EXPECT_EQ(ByteVec(v.begin() + 54, v.end()), (ByteVec{0x40, 0x00, 0x7F, 0xFF, 0x80, 0x00, 0x00, 0x00}));
}

TEST(AiffWriter, FloatIsAifc) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  AudioBuffer b{{{2.0f, nan, -0.5f}}, 44100};
  auto out = aiff::encode(b, BitDepth::Float32, false);
  ASSERT_TRUE(out.has_value());
  // Before the 12 sample bytes come FORM 12, FVER 12, COMM 8 + 36 and SSND 16, which makes 84.
  ASSERT_EQ(out->size(), 84u + 12u);
  EXPECT_EQ(test::str_at(*out, 8), "AIFC");
  EXPECT_EQ(test::str_at(*out, 12), "FVER");
  EXPECT_EQ(test::be32_at(*out, 20), 0xA2805140u);
  EXPECT_EQ(test::be32_at(*out, 28), 36u);
  EXPECT_EQ(test::str_at(*out, 24 + 8 + 18), "fl32");
  EXPECT_EQ((*out)[24 + 8 + 22], 12);
  EXPECT_EQ(test::str_at(*out, 24 + 8 + 23, 12), "32-bit float");
  auto back = decode(*out, "aifc");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->first.format, FileFormat::Aiff);
  EXPECT_EQ(back->first.sample_format, SampleFormat::Float32);
  // Float data is not clipped, so 2.0 survives, while NaN comes back as 0.
  EXPECT_EQ(back->second.channels[0], (std::vector<float>{2.0f, 0.0f, -0.5f}));
  EXPECT_EQ(back->second.sample_rate, 44100u);
}

TEST(AiffWriter, OddDataAndRoundTrip) {
  AudioBuffer b{{{0.25f, -0.25f, 0.125f}}, 22050};
  auto out = aiff::encode(b, BitDepth::Int24, false);
  ASSERT_TRUE(out.has_value());
  // Three 24-bit samples take 9 bytes, so one pad byte follows, and the FORM size checked next
  // counts it.
  EXPECT_EQ(out->size(), 54u + 9u + 1u);
  EXPECT_EQ(test::be32_at(*out, 4), out->size() - 8);
  auto back = decode(*out, std::nullopt);
  ASSERT_TRUE(back.has_value());
  // The sample values are exact in 24 bits, so the buffers can be compared for equality.
  EXPECT_EQ(back->second, b);
  EXPECT_EQ(back->first.sample_format, SampleFormat::Int24);
  EXPECT_EQ(aiff::encode(AudioBuffer{{{}}, 0}, BitDepth::Int16, false).error().detail(), "sample rate is 0");
  AudioBuffer wide;
  wide.sample_rate = 8000;
  // One more than 32767, the largest count the signed 16-bit channel field can hold.
  wide.channels.assign(32768, {});
  EXPECT_EQ(aiff::encode(wide, BitDepth::Int16, false).error().message(),
            "audio encode failed: too many channels for AIFF");
}

TEST(AiffReader, Codings) {
  // "sowt" is little-endian, "twos" big-endian.
  const ByteVec le{0x00, 0x40}, be{0x40, 0x00};
  auto sowt =
      decode(form("AIFC", {{"COMM", comm(1, 1, 16, 8000, "sowt")}, {"SSND", ssnd(le)}}), std::nullopt);
  auto twos =
      decode(form("AIFC", {{"COMM", comm(1, 1, 16, 8000, "twos")}, {"SSND", ssnd(be)}}), std::nullopt);
  ASSERT_TRUE(sowt && twos);
  EXPECT_EQ(sowt->second.channels[0][0], 0.5f);
  EXPECT_EQ(twos->second.channels[0][0], 0.5f);
  ByteVec d(8, 0);
  double x = -0.375;
  std::uint64_t u;
  std::memcpy(&u, &x, 8);
  // Stores the double big-endian: k = 0 takes the top byte with a shift of 56, k = 7 the lowest
  // with a shift of 0.
  for (int k = 0; k < 8; ++k) d[k] = static_cast<std::uint8_t>(u >> (56 - 8 * k));
  // COMM states a sample size of 0 here, yet the file decodes: the coding fixes the width.
  auto fl64 = decode(form("AIFC", {{"COMM", comm(1, 1, 0, 8000, "FL64")}, {"SSND", ssnd(d)}}), std::nullopt);
  ASSERT_TRUE(fl64.has_value());
  EXPECT_EQ(fl64->second.channels[0][0], -0.375f);
  EXPECT_EQ(fl64->first.sample_format, SampleFormat::Float64);
  // An unknown compression type is declined, not failed.
  auto ulaw = aiff::parse(form("AIFC", {{"COMM", comm(1, 1, 8, 8000, "ulaw")}, {"SSND", ssnd({1})}}));
  ASSERT_TRUE(ulaw.has_value());
  EXPECT_TRUE(std::holds_alternative<Declined>(*ulaw));
}

TEST(AiffReader, FramesAndData) {
  // COMM says 1000 frames, SSND holds 400.
  auto f = aiff::parse(form("AIFF", {{"COMM", comm(2, 1000, 16, 44100)}, {"SSND", ssnd(ByteVec(1600, 1))}}));
  // 1600 bytes at 4 bytes a frame: the data present wins over the larger count in COMM.
  EXPECT_EQ(std::get<PcmLayout>(*f).info.frames, 400u);
  EXPECT_EQ(std::get<PcmLayout>(*f).info.sample_rate, 44100u);
  // An SSND offset beyond its payload: no data.
  auto off = aiff::parse(form("AIFF", {{"COMM", comm(1, 10, 16, 8000)}, {"SSND", ssnd(ByteVec(4, 1), 100)}}));
  EXPECT_EQ(std::get<PcmLayout>(*off).info.frames, 0u);
  // No SSND at all: no data, no error.
  auto none = aiff::parse(form("AIFF", {{"COMM", comm(1, 10, 16, 8000)}}));
  EXPECT_EQ(std::get<PcmLayout>(*none).info.frames, 0u);
  // A truncated SSND still gives what is present.
  auto file = form("AIFF", {{"COMM", comm(1, 100, 16, 8000)}, {"SSND", ssnd(ByteVec(200, 0))}});
  // Leaves 100 of the 200 sample bytes, which is 50 mono 16-bit frames, while the chunk's size
  // field still claims them all.
  file.resize(file.size() - 100);
  auto cut = decode(file, "aiff");
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->first.frames, 50u);
}

TEST(AiffReader, Errors) {
  ByteVec half;
  test::add_be16(half, 1);
  test::add_be32(half, 1);
  test::add_be16(half, 16);
  // The top mantissa bit stands for 1.0 at exponent 16383, so 16382 halves it.
  add_ext(half, 16382, 1ULL << 63);  // 0.5
  ByteVec inf;
  test::add_be16(inf, 1);
  test::add_be32(inf, 1);
  test::add_be16(inf, 16);
  // The largest exponent with only the top mantissa bit set is the format's infinity.
  add_ext(inf, 0x7FFF, 1ULL << 63);
  struct Case {
    const char* name;
    ByteVec file;
    const char* message;
  };
  // 17 bytes is one short of a plain COMM. The 18 that suffice for AIFF are too few for AIFC,
  // which also needs a compression type.
  const Case cases[] = {
      {"not aiff", form("AIFX", {}), "malformed audio: not an AIFF/AIFF-C file"},
      {"short comm", form("AIFF", {{"COMM", ByteVec(17, 0)}}), "malformed audio: COMM chunk too short"},
      {"short aifc comm", form("AIFC", {{"COMM", comm(1, 1, 16, 8000)}}),
       "malformed audio: COMM chunk too short"},
      {"no comm", form("AIFF", {{"SSND", ssnd({})}}), "malformed audio: AIFF has no COMM chunk"},
      {"zero channels", form("AIFF", {{"COMM", comm(0, 1, 16, 8000)}}),
       "malformed audio: AIFF declares zero or negative channels"},
      {"negative channels", form("AIFF", {{"COMM", comm(-2, 1, 16, 8000)}}),
       "malformed audio: AIFF declares zero or negative channels"},
      {"half hertz", form("AIFF", {{"COMM", half}}), "malformed audio: AIFF sample rate 0.5 out of range"},
      {"too fast", form("AIFF", {{"COMM", comm(1, 1, 16, 20000000)}}),
       "malformed audio: AIFF sample rate 20000000 out of range"},
      {"infinite rate", form("AIFF", {{"COMM", inf}}), "malformed audio: invalid sample rate"},
      {"size 0", form("AIFF", {{"COMM", comm(1, 1, 0, 8000)}}), "unsupported audio: AIFF sample size 0"},
      {"size 33", form("AIFF", {{"COMM", comm(1, 1, 33, 8000)}}), "unsupported audio: AIFF sample size 33"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.file), c.message) << c.name;
}

TEST(AiffReader, HostileBytesNeverCrash) {
  // The results are thrown away: damaged input may decode or fail, and the test only asks that the
  // call returns.
  auto good = *aiff::encode(test::sine_buffer(2, 40, 48000), BitDepth::Float32, true);
  test::read_hostile_variants(good, 3, 100, {0x00, 0x80, 0xFF},
                              [](const ByteVec& b) { (void)decode(b, "aif"); });
  SUCCEED();
}

}  // namespace
}  // namespace halvorin::audio_io
