#include <halvorin/audio_io/audio_file.hpp>
#include <halvorin/audio_io/pcm.hpp>

#include <gtest/gtest.h>

#include <random>

#include "test_util.hpp"

namespace halvorin::audio_io {
namespace {

using test::ByteVec;

// A WAV of `frames` frames of random sample bytes (every bit pattern: overs, NaN and infinity for the float
// codings), with a partial frame at the end that no reader may count.
ByteVec random_wav(std::uint16_t tag, std::uint16_t bits, std::uint16_t channels, std::uint32_t frames,
                   std::uint32_t seed) {
  const std::uint32_t block = channels * ((bits + 7u) / 8u);
  const std::uint32_t data = block * frames + (block > 1 ? 1 : 0);
  ByteVec v;
  test::add(v, "RIFF");
  test::add_le32(v, 36 + data + (data & 1));
  test::add(v, "WAVEfmt ");
  test::add_le32(v, 16);
  test::add_le16(v, tag);
  test::add_le16(v, channels);
  test::add_le32(v, 44100);
  test::add_le32(v, 44100 * block);
  test::add_le16(v, block);
  test::add_le16(v, bits);
  test::add(v, "data");
  test::add_le32(v, data);
  std::mt19937 rng(seed);
  for (std::uint32_t i = 0; i < data; ++i) v.push_back(static_cast<std::uint8_t>(rng()));
  if (data & 1) v.push_back(0);
  return v;
}

// The stored samples written straight to another file must give the very bytes that decoding them whole
// and encoding the buffer gives, for every coding the native readers handle, every writer and depth.
TEST(EncodeLayout, SameBytesAsDecodingWholeFirst) {
  struct Source {
    const char* name;
    std::uint16_t tag, bits;
  };
  const Source sources[] = {{"u8", 1, 8},   {"s16", 1, 16}, {"s24", 1, 24}, {"s32", 1, 32},
                            {"s12", 1, 12}, {"f32", 3, 32}, {"f64", 3, 64}};
  const FileFormat formats[] = {FileFormat::Wav, FileFormat::Aiff, FileFormat::Flac};
  const BitDepth depths[] = {BitDepth::Int16, BitDepth::Int24, BitDepth::Int32, BitDepth::Float32};
  std::uint32_t seed = 1;
  for (const auto& s : sources)
    for (std::uint16_t channels : {1, 2, 3}) {
      const ByteVec file = random_wav(s.tag, s.bits, channels, 30001, seed++);
      auto layout = pcm_layout(file, "wav");
      ASSERT_TRUE(layout) << s.name;
      auto whole = pcm::decode_layout(file, *layout);
      ASSERT_TRUE(whole) << s.name;
      ASSERT_EQ(whole->frames(), 30001u);
      for (FileFormat f : formats)
        for (BitDepth d : depths)
          for (bool dither : {false, true}) {
            if (f == FileFormat::Flac && d == BitDepth::Float32) continue;
            const EncodeOptions o{f, d, dither, std::nullopt};
            auto expected = encode(*whole, o);
            auto got = encode_layout(file, *layout, o);
            ASSERT_TRUE(expected && got) << s.name;
            EXPECT_TRUE(*got == *expected) << s.name << " " << channels << " ch to " << format_name(f) << " "
                                           << bit_depth_name(d) << (dither ? " dithered" : "");
          }
    }
}

// Frames are coded on several threads and a long stream in several rounds: the file must still hold every
// frame in order, read straight from the stored integers or quantised from the floats first.
TEST(EncodeLayout, LongFlacStreamsDecodeToTheirSamples) {
  const ByteVec file = random_wav(1, 24, 1, 540001, 11);
  auto layout = pcm_layout(file, "wav");
  ASSERT_TRUE(layout);
  auto whole = pcm::decode_layout(file, *layout);
  ASSERT_TRUE(whole);
  const EncodeOptions o{FileFormat::Flac, BitDepth::Int24, false, std::nullopt};
  auto from_layout = encode_layout(file, *layout, o);
  auto from_buffer = encode(*whole, o);
  ASSERT_TRUE(from_layout && from_buffer);
  EXPECT_TRUE(*from_layout == *from_buffer);
  auto back = decode(*from_layout, "flac");
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_TRUE(back->second.channels == whole->channels);
}

TEST(EncodeLayout, AiffSourcesAndWhatIsNotALayout) {
  AudioBuffer buffer{{std::vector<float>(5000), std::vector<float>(5000)}, 48000};
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-1.2f, 1.2f);
  for (auto& ch : buffer.channels)
    for (float& x : ch) x = u(rng);
  for (BitDepth d : {BitDepth::Int16, BitDepth::Int24, BitDepth::Float32}) {
    auto aiff = encode(buffer, EncodeOptions{FileFormat::Aiff, d, true, std::nullopt});
    ASSERT_TRUE(aiff);
    auto layout = pcm_layout(*aiff, "aiff");
    ASSERT_TRUE(layout);
    auto whole = pcm::decode_layout(*aiff, *layout);
    ASSERT_TRUE(whole);
    const EncodeOptions o{FileFormat::Wav, BitDepth::Int24, false, std::nullopt};
    EXPECT_EQ(encode_layout(*aiff, *layout, o), encode(*whole, o)) << bit_depth_name(d);
  }
  // Files the native readers do not take (or refuse) have no layout: the caller decodes them as usual.
  auto flac = encode(buffer, EncodeOptions{FileFormat::Flac, BitDepth::Int16, false, std::nullopt});
  ASSERT_TRUE(flac);
  EXPECT_FALSE(pcm_layout(*flac, "flac"));
  EXPECT_FALSE(pcm_layout(random_wav(6, 8, 1, 100, 3), "wav"));  // A-law goes to the decoding library
  EXPECT_FALSE(pcm_layout(ByteVec{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'}, "wav"));
}

}  // namespace
}  // namespace halvorin::audio_io
