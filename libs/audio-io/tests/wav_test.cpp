/*
 * Checks the WAV writer, the WAV reader and the reading of headers from files on disk, with float
 * output and file opening also tried on AIFF. The writer tests encode small buffers and compare
 * bytes at fixed offsets, then often decode the result to show that it survives the trip. The
 * reader tests go the other way: the helpers below assemble a file chunk by chunk, sizes that lie
 * included, and the parser's layout or exact error text is compared. The last test opens files by
 * path, counts the system's read calls and holds the outcome against parsing the same bytes in
 * memory. No state passes from one test to another; the one that replaces the process's log sink
 * puts the old one back.
 */
#include <halvorin/audio_io/aiff.hpp>
#include <halvorin/audio_io/audio_file.hpp>
#include <halvorin/audio_io/pcm_file.hpp>
#include <halvorin/audio_io/wav.hpp>

#include <halvorin/base/log.hpp>

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "test_util.hpp"

namespace halvorin::audio_io {
namespace {

using test::ByteVec;

// One chunk for `riff` to write. With `size` empty the size field tells the payload's true length;
// with a value, that value is written instead and the payload stays as it is.
struct Chunk {
  Chunk(std::string i, ByteVec p, std::optional<std::uint32_t> s = std::nullopt)
      : id(std::move(i)), payload(std::move(p)), size(s) {}
  std::string id;
  ByteVec payload;
  std::optional<std::uint32_t> size;  // the size field, when it should lie
};

// Joins the chunks into a file in the order given. The size field after the magic stays 0, so
// files built here parse only as long as the reader does not depend on it.
ByteVec riff(const std::vector<Chunk>& chunks, std::string_view magic = "RIFF") {
  ByteVec v;
  test::add(v, magic);
  test::add_le32(v, 0);
  test::add(v, "WAVE");
  for (const auto& c : chunks) {
    test::add(v, c.id);
    test::add_le32(v, c.size.value_or(static_cast<std::uint32_t>(c.payload.size())));
    v.insert(v.end(), c.payload.begin(), c.payload.end());
    // Chunks start at even offsets, so an odd payload gets a pad byte that its size field does not
    // count: 3 bytes take 8 + 3 + 1 = 12. A chunk with a false size gets none, which leaves its
    // payload as the exact bytes that follow the header.
    if (!c.size && (c.payload.size() & 1)) v.push_back(0);
  }
  return v;
}

// Builds the 16 bytes of a plain format chunk. Tests of the extensible form start from these and
// append the rest themselves.
ByteVec fmt_pcm(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                std::uint16_t block = 0) {
  ByteVec f;
  // A `block` of 0 means the true frame size, with bits rounded up to whole bytes: 2 channels of
  // 16 bits give 2 * 2 = 4. Passing another value makes a chunk that disagrees with itself, and
  // the byte rate follows it.
  if (block == 0) block = static_cast<std::uint16_t>(channels * ((bits + 7) / 8));
  test::add_le16(f, tag);
  test::add_le16(f, channels);
  test::add_le32(f, rate);
  test::add_le32(f, rate * block);
  test::add_le16(f, block);
  test::add_le16(f, bits);
  return f;
}

ByteVec s16(std::initializer_list<int> samples) {
  ByteVec v;
  // The cast keeps the low 16 bits, the two's complement form: -32768 becomes 0x8000 and is stored
  // as 00 80.
  for (int s : samples) test::add_le16(v, static_cast<std::uint16_t>(s));
  return v;
}

// Parses a file that should be good. A failed EXPECT does not end the test, so on an error an
// empty layout is returned rather than a result that holds no value being read; the caller's own
// checks then fail too.
PcmLayout layout_of(const ByteVec& file) {
  auto p = wav::parse(file);
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().message());
  if (!p || !std::holds_alternative<PcmLayout>(*p)) return {};
  return std::get<PcmLayout>(*p);
}

// Gives a text even when parsing succeeds, so a case that wrongly passes shows up as a mismatch in
// the comparison of messages.
std::string parse_error(const ByteVec& file) {
  auto p = wav::parse(file);
  return p ? "(no error)" : p.error().message();
}

// The values are exact in binary and touch both ends of the scale: at 16 bits -1.0 fits as -32768,
// while 1.0 would be 32768 and stops at 32767.
AudioBuffer stereo3() {
  return AudioBuffer{{{0.0f, 0.5f, -1.0f}, {1.0f, -0.5f, 0.25f}}, 44100};
}

TEST(WavWriter, SixteenBitStereoLayout) {
  auto out = wav::encode(stereo3(), BitDepth::Int16, false, std::nullopt, false, std::nullopt);
  ASSERT_TRUE(out.has_value());
  const ByteVec& b = *out;
  // 12 bytes of RIFF header, 8 + 28 of JUNK, 8 + 16 of format, 8 of data header and 3 frames * 4
  // bytes make 92. The RIFF size leaves out its own first 8 bytes, hence 84.
  ASSERT_EQ(b.size(), 92u);
  EXPECT_EQ(test::str_at(b, 0), "RIFF");
  EXPECT_EQ(test::le32_at(b, 4), 84u);
  EXPECT_EQ(test::str_at(b, 8), "WAVE");
  // The JUNK chunk keeps room for a ds64 chunk of the same 28 bytes, so the RF64 form of this
  // audio has the same length and the same offsets.
  EXPECT_EQ(test::str_at(b, 12), "JUNK");
  EXPECT_EQ(test::le32_at(b, 16), 28u);
  EXPECT_TRUE(std::all_of(b.begin() + 20, b.begin() + 48, [](auto x) { return x == 0; }));
  EXPECT_EQ(test::str_at(b, 48), "fmt ");
  EXPECT_EQ(test::le32_at(b, 52), 16u);
  const ByteVec fmt(b.begin() + 56, b.begin() + 72);
  EXPECT_EQ(fmt, fmt_pcm(1, 2, 44100, 16));
  EXPECT_EQ(test::str_at(b, 72), "data");
  EXPECT_EQ(test::le32_at(b, 76), 12u);
  // Frames are interleaved, left before right: 0.0 and 1.0 come first, as 0 and 32767.
  EXPECT_EQ(ByteVec(b.begin() + 80, b.end()), s16({0, 32767, 16384, -16384, -32768, 8192}));
}

TEST(WavWriter, ChannelMaskChoosesTheFormatChunk) {
  // 0x3 is the usual mask for two channels, so the plain 16-byte format chunk is enough and the
  // size stays that of a file with no mask. 0x4 says something the plain chunk cannot, and forces
  // the extensible form.
  auto plain = wav::encode(stereo3(), BitDepth::Int16, false, std::nullopt, false, 0x3);
  EXPECT_EQ(plain->size(), 92u);
  auto ext = wav::encode(stereo3(), BitDepth::Int16, false, std::nullopt, false, 0x4);
  // The format chunk grows from 16 to 40 bytes, which moves the samples from offset 80 to 104; 12
  // bytes of them follow.
  ASSERT_EQ(ext->size(), 104u + 12u);
  EXPECT_EQ(test::le32_at(*ext, 52), 40u);
  EXPECT_EQ((*ext)[56] | ((*ext)[57] << 8), 0xFFFE);
  EXPECT_EQ(test::le32_at(*ext, 56 + 20), 0x4u);  // mask
  EXPECT_EQ(test::le32_at(*ext, 56 + 24), 1u);    // sub-format PCM
  const ByteVec guid_tail{0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
  // The sub-format identifier starts 24 bytes into the chunk, at offset 80. Its first four bytes
  // hold the format number checked above, and this fixed tail fills 84 to 95.
  EXPECT_EQ(ByteVec(ext->begin() + 84, ext->begin() + 96), guid_tail);
  // Through the entry point, the mask travels the same way, and other formats ignore it.
  EncodeOptions o{FileFormat::Wav, BitDepth::Int16, false, std::nullopt};
  EXPECT_EQ(*encode_with_channel_mask(stereo3(), o, 0x4), *ext);
  EXPECT_EQ(*encode(stereo3(), o), *plain);
  // Six channels get the default 5.1 mask.
  auto six =
      wav::encode(test::sine_buffer(6, 4, 48000), BitDepth::Int16, false, std::nullopt, false, std::nullopt);
  EXPECT_EQ(test::le32_at(*six, 56 + 20), 0x3Fu);
}

TEST(WavWriter, OddDataIsPadded) {
  AudioBuffer mono{{{0.1f, 0.2f, 0.3f}}, 48000};
  auto out = wav::encode(mono, BitDepth::Int24, false, std::nullopt, false, std::nullopt);
  ASSERT_TRUE(out.has_value());
  // 3 frames of 3 bytes make 9, an odd length, so one pad byte follows. The RIFF size counts it
  // (106 of 114 bytes), the data size does not; if it did, the reader would be told of a byte that
  // is no sample.
  ASSERT_EQ(out->size(), 104u + 9u + 1u);
  EXPECT_EQ(test::le32_at(*out, 4), out->size() - 8);
  EXPECT_EQ(test::le32_at(*out, 100), 9u);
  EXPECT_EQ(out->back(), 0);
  auto back = decode(*out, "wav");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->first.frames, 3u);
  EXPECT_EQ(back->first.sample_format, SampleFormat::Int24);
}

TEST(WavWriter, FloatHasFactAndKeepsOvers) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  AudioBuffer b{{{nan, 2.0f, -0.75f}}, 48000};
  auto out = wav::encode(b, BitDepth::Float32, false, std::nullopt, false, std::nullopt);
  ASSERT_TRUE(out.has_value());
  // Beyond the 104 bytes of an extensible header, the fact chunk takes 8 + 4 and the samples 3 *
  // 4. The value at 104 is the number of frames.
  ASSERT_EQ(out->size(), 104u + 12u + 12u);
  EXPECT_EQ(test::str_at(*out, 96), "fact");
  EXPECT_EQ(test::le32_at(*out, 104), 3u);
  auto back = decode(*out, std::nullopt);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->first.sample_format, SampleFormat::Float32);
  EXPECT_EQ(back->second.channels[0], (std::vector<float>{0.0f, 2.0f, -0.75f}));
}

// Float files hold the audio as it was in memory, overs included; only values no file should carry (NaN,
// infinities) become silence. Integer files still stop at full scale.
TEST(FloatWriters, KeepOversAndSilenceNonFiniteValues) {
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> in{std::numeric_limits<float>::quiet_NaN(), inf,  -inf,   2.0f,  -3.5f, 1e30f,
                              -std::numeric_limits<float>::max(),      1.0f, -0.75f, 1e-40f};
  const std::vector<float> want{0.0f, 0.0f,   0.0f,  2.0f, -3.5f, 1e30f, -std::numeric_limits<float>::max(),
                                1.0f, -0.75f, 1e-40f};
  for (auto format : {FileFormat::Wav, FileFormat::Aiff}) {
    // The second channel already holds the expected values, so it shows that finite samples pass
    // through untouched beside a channel that needs repair. Dither is asked for and must leave
    // float output alone.
    AudioBuffer b{{in, want}, 48000};
    auto out = encode(b, {.format = format, .bit_depth = BitDepth::Float32, .dither = true, .bwf = {}});
    ASSERT_TRUE(out.has_value());
    auto back = decode(*out, std::nullopt);
    ASSERT_TRUE(back.has_value());
    for (const auto& ch : back->second.channels) {
      ASSERT_EQ(ch.size(), want.size());
      // Bit patterns are compared because == would take -0.0 for 0.0: silence has to be the
      // positive zero, for -inf as well, and the tiny 1e-40 must not be flushed to zero.
      for (std::size_t i = 0; i < want.size(); ++i)
        EXPECT_EQ(std::bit_cast<std::uint32_t>(ch[i]), std::bit_cast<std::uint32_t>(want[i]))
            << static_cast<int>(format) << " sample " << i;
    }
  }
  AudioBuffer over{{{2.0f, -2.0f}}, 48000};
  auto ints =
      encode(over, {.format = FileFormat::Wav, .bit_depth = BitDepth::Int24, .dither = false, .bwf = {}});
  ASSERT_TRUE(ints.has_value());
  // At 24 bits the positive end is 8388607 / 8388608, one step below 1.0, while the negative end
  // is exactly -1.0.
  EXPECT_EQ(decode(*ints, "wav")->second.channels[0], (std::vector<float>{8388607.0f / 8388608.0f, -1.0f}));
}

TEST(WavWriter, BextRoundTrip) {
  BwfInfo bwf;
  // The description field holds 256 bytes: 255 letters and the first byte of the two-byte
  // character. That lone byte is not valid UTF-8, so it reads back as the replacement character EF
  // BF BD, and "tail" is gone.
  bwf.description = std::string(255, 'a') + "\xC3\xA9" + "tail";  // a two-byte character cut in half
  bwf.originator = "Halvorin";
  bwf.originator_reference = "ref-1";
  bwf.origination_date = "2024-05-06";
  bwf.origination_time = "07:08:09";
  // Needs more than 32 bits, so both halves of the stored number have to be right.
  bwf.time_reference = 0x123456789ULL;
  auto out = wav::encode(stereo3(), BitDepth::Int16, false, bwf, false, std::nullopt);
  ASSERT_TRUE(out.has_value());
  // The bext chunk adds 8 bytes of header and 602 of payload. The version sits behind text fields
  // of 256, 32, 32, 10 and 8 bytes and the 8 bytes of the time reference, at 346.
  EXPECT_EQ(out->size(), 92u + 610u);
  EXPECT_EQ(test::str_at(*out, 48), "bext");
  EXPECT_EQ((*out)[56 + 346], 1);  // version
  auto info = probe(*out, "wav");
  ASSERT_TRUE(info.has_value());
  ASSERT_TRUE(info->bwf.has_value());
  EXPECT_EQ(info->bwf->description, std::string(255, 'a') + "\xEF\xBF\xBD");
  EXPECT_EQ(info->bwf->originator, "Halvorin");
  EXPECT_EQ(info->bwf->originator_reference, "ref-1");
  EXPECT_EQ(info->bwf->origination_date, "2024-05-06");
  EXPECT_EQ(info->bwf->origination_time, "07:08:09");
  EXPECT_EQ(info->bwf->time_reference, 0x123456789ULL);
}

TEST(WavWriter, Rf64WhenForced) {
  auto out = wav::encode(stereo3(), BitDepth::Int16, false, std::nullopt, true, std::nullopt);
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->size(), 92u);
  EXPECT_EQ(test::str_at(*out, 0), "RF64");
  // RF64 puts 0xFFFFFFFF into the 32-bit size fields, here and in the data chunk at 76, and keeps
  // the real sizes as 64-bit numbers in ds64. The payload of that chunk starts at 20, with one
  // number every 8 bytes.
  EXPECT_EQ(test::le32_at(*out, 4), 0xFFFFFFFFu);
  EXPECT_EQ(test::str_at(*out, 12), "ds64");
  EXPECT_EQ(test::le32_at(*out, 20), 84u);  // RIFF size, low half
  EXPECT_EQ(test::le32_at(*out, 28), 12u);  // data size
  EXPECT_EQ(test::le32_at(*out, 36), 3u);   // frames
  EXPECT_EQ(test::le32_at(*out, 76), 0xFFFFFFFFu);
  auto back = decode(*out, std::nullopt);
  ASSERT_TRUE(back.has_value());
  auto plain = wav::encode(stereo3(), BitDepth::Int16, false, std::nullopt, false, std::nullopt);
  // The comparison is with the decoded plain file, not with `stereo3`, since 1.0 comes back from
  // 16 bits as 32767 / 32768 in both.
  EXPECT_EQ(back->second, decode(*plain, std::nullopt)->second);
}

TEST(WavWriter, RoundTripsEveryDepthExactly) {
  // Values on the grid of each depth come back unchanged.
  for (auto [depth, bits] : {std::pair{BitDepth::Int16, 16}, {BitDepth::Int24, 24}, {BitDepth::Int32, 32}}) {
    AudioBuffer b{{{}, {}}, 96000};
    for (int i = 0; i < 100; ++i) {
      // Multiples of 2^-15 lie on the grid of 16 bits and so on the finer ones too. The numerators
      // run from -16000 to 17363, well inside full scale, where +1.0 could not come back exact.
      b.channels[0].push_back(std::ldexp(static_cast<float>(i * 337 - 16000), -15));
      b.channels[1].push_back(-b.channels[0].back());
    }
    for (auto& c : b.channels)
      for (auto& x : c) x = std::clamp(x, -1.0f, 1.0f);
    auto out = wav::encode(b, depth, false, std::nullopt, false, std::nullopt);
    ASSERT_TRUE(out.has_value());
    auto back = decode(*out, "wav");
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->second.sample_rate, b.sample_rate);
    ASSERT_EQ(back->second.channels.size(), 2u);
    for (int c = 0; c < 2; ++c)
      for (std::size_t i = 0; i < 100; ++i)
        ASSERT_EQ(back->second.channels[c][i], b.channels[c][i]) << bits << " " << i;
  }
}

TEST(WavWriter, Errors) {
  AudioBuffer wide;
  wide.sample_rate = 48000;
  // 16384 channels of 4 bytes make a frame of 65536 bytes, one more than the 16-bit block size
  // field can hold, although the channel count itself would fit.
  wide.channels.assign(16384, std::vector<float>(1));
  EXPECT_EQ(wav::encode(wide, BitDepth::Int32, false, std::nullopt, false, std::nullopt).error().message(),
            "audio encode failed: too many channels for WAV");
  EXPECT_EQ(
      wav::encode(AudioBuffer{}, BitDepth::Int16, false, std::nullopt, false, std::nullopt).error().detail(),
      "buffer has no channels");
  // `header` takes a frame count and needs no samples, so sizes no test could allocate can be
  // tried. Half of the 64-bit range times 4 bytes a frame overflows.
  EXPECT_EQ(
      wav::header(2, 48000, 16, false, std::nullopt, std::nullopt, UINT64_MAX / 2, false).error().message(),
      "audio too large: data size overflow");
  // Past 4 GiB the header switches to RF64 by itself.
  auto big = wav::header(2, 48000, 16, false, std::nullopt, std::nullopt, 1ULL << 31, false);
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(test::str_at(*big, 0), "RF64");
}

TEST(WavReader, Errors) {
  const auto fmt = fmt_pcm(1, 1, 8000, 16);
  const auto data = s16({1, 2});
  struct Case {
    const char* name;
    ByteVec file;
    const char* message;
  };
  // Tagged as extensible but only 24 bytes long, where the full form has 40: enough for a plain
  // format chunk, too short to hold the whole sub-format.
  ByteVec ext24 = fmt_pcm(0xFFFE, 1, 8000, 16);
  ext24.resize(24, 0);
  const Case cases[] = {
      {"not riff", ByteVec{'R', 'I', 'F', 'X', 0, 0, 0, 0, 'W', 'A', 'V', 'E'},
       "malformed audio: not a RIFF/RF64 WAVE file"},
      {"short", ByteVec{'R', 'I', 'F', 'F'}, "malformed audio: not a RIFF/RF64 WAVE file"},
      {"fmt short", riff({{"fmt ", ByteVec(13, 1)}, {"data", data}}), "malformed audio: fmt chunk too short"},
      {"ext short", riff({{"fmt ", ext24}, {"data", data}}),
       "malformed audio: WAVE_FORMAT_EXTENSIBLE fmt chunk too short"},
      {"no fmt", riff({{"data", data}}), "malformed audio: WAV has no fmt chunk"},
      {"zero channels", riff({{"fmt ", fmt_pcm(1, 0, 8000, 16)}, {"data", data}}),
       "malformed audio: WAV declares zero channels"},
      {"zero rate", riff({{"fmt ", fmt_pcm(1, 1, 0, 16)}, {"data", data}}),
       "malformed audio: WAV declares a zero sample rate"},
      {"no data", riff({{"fmt ", fmt}}), "malformed audio: WAV has no data chunk"},
      {"pcm 40 bits", riff({{"fmt ", fmt_pcm(1, 1, 8000, 40)}, {"data", data}}),
       "unsupported audio: WAV format 1 with 40 bits per sample"},
      {"pcm 0 bits", riff({{"fmt ", fmt_pcm(1, 1, 8000, 0)}, {"data", data}}),
       "unsupported audio: WAV format 1 with 0 bits per sample"},
      {"float 16 bits", riff({{"fmt ", fmt_pcm(3, 1, 8000, 16)}, {"data", data}}),
       "unsupported audio: WAV format 3 with 16 bits per sample"},
  };
  // The name in each message tells which case failed, as the loop goes on after a mismatch.
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.file), c.message) << c.name;
}

TEST(WavReader, ChunkWalkEdgeCases) {
  const auto fmt = fmt_pcm(1, 2, 8000, 16);
  // fmt after data, an odd unknown chunk with its pad byte before them.
  auto late = riff({{"LIST", ByteVec(3, 'x')}, {"data", s16({1, 2, 3, 4})}, {"fmt ", fmt}});
  auto l = layout_of(late);
  EXPECT_EQ(l.info.frames, 2u);
  // The RIFF header takes 12 bytes, the LIST chunk 8 + 3 + 1 with its pad, and the data header 8.
  // A walk that missed the pad byte would look for the next chunk one byte early.
  EXPECT_EQ(l.data_offset, 12u + 12u + 8u);
  // The data chunk claims more than the file holds: what is there plays.
  auto cut = riff({{"fmt ", fmt}, {"data", s16({1, 2, 3, 4, 5}), 400}});
  // 10 bytes are present where 400 are claimed. Frames are 4 bytes, so two are whole and the last
  // 2 bytes are dropped.
  EXPECT_EQ(layout_of(cut).info.frames, 2u);
  auto d = decode(cut, "wav");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->first.frames, 2u);
  EXPECT_EQ(d->second.frames(), 2u);
  // 8-bit samples are unsigned.
  auto u8 = riff({{"fmt ", fmt_pcm(1, 1, 8000, 8)}, {"data", ByteVec{0x80, 0x00, 0xFF}}});
  auto d8 = decode(u8, std::nullopt);
  ASSERT_TRUE(d8.has_value());
  // The middle is 0x80 and a step is 1/128, so 0xFF gives (255 - 128) / 128.
  EXPECT_EQ(d8->second.channels[0], (std::vector<float>{0.0f, -1.0f, 127.0f / 128.0f}));
  EXPECT_EQ(d8->first.sample_format, SampleFormat::Int8);
  // The valid bits of an extensible chunk decide the reported format.
  ByteVec ext = fmt_pcm(0xFFFE, 1, 8000, 32);
  // The extension: its length of 22, 20 valid bits, the mask, then the format number at the head
  // of the sub-format. Samples of 20 bits stored in 32 are reported as Int24, not by the size of
  // their container.
  test::add_le16(ext, 22);
  test::add_le16(ext, 20);
  test::add_le32(ext, 4);
  test::add_le16(ext, 1);
  ext.resize(40, 0);
  EXPECT_EQ(layout_of(riff({{"fmt ", ext}, {"data", ByteVec(8, 0)}})).info.sample_format,
            SampleFormat::Int24);
}

TEST(WavReader, Rf64UsesDs64) {
  ByteVec ds64;
  test::add_le64(ds64, 0);
  // Only the data size is filled in; the frame number stays 0. The 500 frames expected below
  // therefore come from 1000 bytes / 2, not from the frame field, and the 2000 bytes present do
  // not stretch them.
  test::add_le64(ds64, 1000);
  test::add_le64(ds64, 0);
  test::add_le32(ds64, 0);
  const auto fmt = fmt_pcm(1, 1, 8000, 16);
  auto file = riff({{"ds64", ds64}, {"fmt ", fmt}, {"data", ByteVec(2000, 0), 0xFFFFFFFF}}, "RF64");
  // Without the size override the chunk above would not have its size field written right; the helper
  // wrote 0xFFFFFFFF and the 2000 bytes that follow.
  auto l = layout_of(file);
  EXPECT_EQ(l.data_len, 1000u);
  EXPECT_EQ(l.info.frames, 500u);
  // 500 bytes of the 2000 are left, fewer than the 1000 that ds64 declares, so the end of the file
  // now sets the length: 250 frames.
  file.resize(file.size() - 1500);  // now only 500 bytes of data are present
  EXPECT_EQ(layout_of(file).info.frames, 250u);
  // Without a ds64 chunk the data runs to the end.
  auto bare = riff({{"fmt ", fmt}, {"data", ByteVec(64, 0), 0xFFFFFFFF}}, "BW64");
  EXPECT_EQ(layout_of(bare).info.frames, 32u);
}

TEST(WavReader, StreamedDataOfSizeZeroRunsToTheEnd) {
  // Sample bytes that look like a chunk header must not be read as one: here they would make a
  // too-short "fmt " chunk.
  ByteVec samples;
  // 4 + 4 + 2 + 2 = 12 bytes, which are 6 mono frames of 16 bits when taken as samples.
  test::add(samples, "fmt ");
  test::add_le32(samples, 2);
  test::add_le16(samples, 7);
  test::add_le16(samples, 9);
  auto file = riff({{"fmt ", fmt_pcm(1, 1, 8000, 16)}, {"data", samples, 0}});
  auto l = layout_of(file);
  EXPECT_EQ(l.data_len, 12u);
  EXPECT_EQ(l.info.frames, 6u);
  auto d = decode(file, "wav");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->second.frames(), 6u);
}

TEST(WavReader, ChunkLimit) {
  std::vector<Chunk> chunks{{"fmt ", fmt_pcm(1, 1, 8000, 16)}};
  // With the format chunk first and these 99998 after it, the data chunk of `at_limit` is number
  // 100000 and is still found. One more filler makes it number 100001, where the walk has stopped,
  // so the file counts as having no data.
  for (int i = 0; i < 99998; ++i) chunks.push_back({"pad ", {}});
  auto at_limit = chunks;
  at_limit.push_back({"data", s16({1})});
  EXPECT_EQ(layout_of(riff(at_limit)).info.frames, 1u);
  chunks.push_back({"pad ", {}});
  chunks.push_back({"data", s16({1})});
  EXPECT_EQ(parse_error(riff(chunks)), "malformed audio: WAV has no data chunk");
}

TEST(WavReader, BlockAlignMismatchOnlyLogs) {
  std::vector<std::string> notes;
  auto old = base::log::set_sink([&](base::log::Level, std::string_view target, std::string_view m) {
    notes.push_back(std::string(target) + ": " + std::string(m));
  });
  auto l = layout_of(riff({{"fmt ", fmt_pcm(1, 2, 8000, 16, 3)}, {"data", s16({1, 2})}}));
  // The sink refers to the local `notes`, so the old one must be back before this test can return.
  // A failing ASSERT returns at once, which is why this comes before the checks.
  base::log::set_sink(old);
  EXPECT_EQ(l.info.frames, 1u);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0], "halvorin_audio_io::wav: WAV block_align 3 disagrees with computed 4; using computed");
}

TEST(WavReader, FixedStr) {
  // The length is given because the text holds a zero byte, at which a plain C string would end: 6
  // + 1 + 4 = 11. The result stops at that zero and then loses its trailing spaces.
  const std::string raw("name  \0junk", 11);
  EXPECT_EQ(wav::fixed_str(Bytes(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size())), "name");
  // No zero byte ends this one, so the field is used to its last byte, and the invalid 0xFF
  // becomes the replacement character.
  const std::string full("abc\xFF", 4);
  EXPECT_EQ(wav::fixed_str(Bytes(reinterpret_cast<const std::uint8_t*>(full.data()), full.size())),
            "abc\xEF\xBF\xBD");
}

TEST(WavReader, HostileHeadersNeverCrash) {
  // Every prefix and a sweep of corrupted bytes of a real file: errors or layouts, never a fault.
  BwfInfo bwf{"d", "o", "r", "2020-01-01", "00:00:00", 5};
  auto good = *wav::encode(test::sine_buffer(2, 64, 48000), BitDepth::Int24, true, bwf, false, std::nullopt);
  // The RIFF header, JUNK and bext take 12 + 36 + 610 = 658 bytes, so a limit of 700 carries the
  // sweep on into the format chunk. Results are thrown away: only a fault can fail this test.
  test::read_hostile_variants(good, 7, 700, {0x00, 0x7F, 0xFF},
                              [](const ByteVec& b) { (void)decode(b, "wav"); });
  SUCCEED();
}

// The read calls `work` makes, counted by the system (less those of counting).
template <class Work>
std::uint64_t reads_made(Work work) {
  // Reads the process-wide counter, so reads by other threads during `work` would be counted too.
  // If the line is absent each count is 0 and so is the result.
  const auto count = [] {
    const std::string io = test_support::read_text("/proc/self/io");
    const auto at = io.find("syscr: ");
    return at == std::string::npos ? std::uint64_t{0} : std::stoull(io.substr(at + 7));
  };
  const auto before = count();
  // What one count adds to the next. Two such costs lie between `before` and the final count: with
  // 100 before, 3 for counting and 2 reads of work, the final count is 108, and 108 - 100 - 2 * 3
  // = 2.
  const auto counting = count() - before;
  work();
  return count() - before - 2 * counting;
}

// A WAV or AIFF file opened by its path is what its bytes say: the same description and samples, or the
// same error, whichever reads brought the header. A header within the file's first 4 KiB is one read, and
// a chunk beyond that one more: a session of thousands of media reads thousands of headers as it opens.
TEST(FileHeaders, AFileReadByPositionIsWhatItsBytesSayInOneReadABlock) {
  const auto fmt = fmt_pcm(1, 2, 8000, 16);
  // 8,000 bytes push whatever follows the samples beyond the first 4 KiB, so a chunk behind them
  // costs the second read.
  const auto data = ByteVec(8'000, 0x35);
  const BwfInfo bwf{"d", "o", "r", "2020-01-01", "00:00:00", 5};
  const auto tone = test::sine_buffer(2, 1'500, 48'000);
  const auto plain = riff({{"fmt ", fmt}, {"data", data}});
  const auto aiff_of = [&](BitDepth depth) {
    return *encode(tone,
                   {.format = FileFormat::Aiff, .bit_depth = depth, .dither = false, .bwf = std::nullopt});
  };
  ByteVec ds64;
  test::add_le64(ds64, 0);
  test::add_le64(ds64, 1'000);
  test::add_le64(ds64, 0);
  test::add_le32(ds64, 0);
  struct Case {
    const char* name;
    ByteVec file;
    std::uint64_t reads;
  };
  const Case cases[] = {
      {"16-bit", plain, 1},
      {"broadcast WAV", *wav::encode(tone, BitDepth::Int24, false, bwf, false, std::nullopt), 1},
      {"float", *wav::encode(tone, BitDepth::Float32, false, std::nullopt, false, std::nullopt), 1},
      {"RF64", riff({{"ds64", ds64}, {"fmt ", fmt}, {"data", ByteVec(2'000, 0), 0xFFFFFFFF}}, "RF64"), 1},
      {"a chunk after the data", riff({{"fmt ", fmt}, {"data", data}, {"LIST", ByteVec(9, 'x')}}), 2},
      {"a chunk of 6,000 bytes before the format",
       riff({{"JUNK", ByteVec(6'000, 0)}, {"fmt ", fmt}, {"data", data}}), 2},
      {"cut short in its format", ByteVec(plain.begin(), plain.begin() + 30), 1},
      {"no data chunk", riff({{"fmt ", fmt}, {"LIST", ByteVec(5'000, 'x')}}), 1},
      {"AIFF", aiff_of(BitDepth::Int16), 1},
      {"AIFF-C float", aiff_of(BitDepth::Float32), 1},
  };
  test_support::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same bare name serves every case, so the name says nothing about the format, and each
    // case overwrites the file of the one before.
    const std::string path = dir.file("f");
    test::write_file(path, c.file);
    const bool is_wav = wav::is_wav(c.file);
    const auto parsed = is_wav ? wav::parse(c.file) : aiff::parse(c.file);
    auto file = platform::ReadFile::open(path);
    ASSERT_TRUE(file);
    // Two layers: an error, or an optional that is empty when the file is declined. Both are
    // checked before the file is used.
    Result<std::optional<PcmFile>> opened = std::nullopt;
    EXPECT_EQ(reads_made([&] { opened = PcmFile::open(*file); }), c.reads);
    if (!parsed) {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().message(), parsed.error().message());
      // With an error there is no layout to compare; that both ways give the same text is the
      // whole check.
      continue;
    }
    const auto& layout = std::get<PcmLayout>(*parsed);
    ASSERT_TRUE(opened && *opened) << (opened ? "declined" : opened.error().message());
    EXPECT_EQ((*opened)->info(), layout.info);
    // The samples too must agree between the file read by position and the bytes decoded from
    // memory, not just the description.
    const auto whole = is_wav ? wav::decode(c.file, layout) : aiff::decode(c.file, layout);
    const auto read = (*opened)->decode();
    ASSERT_TRUE(whole && read);
    EXPECT_EQ(read->channels, whole->channels);
  }
}

}  // namespace
}  // namespace halvorin::audio_io
