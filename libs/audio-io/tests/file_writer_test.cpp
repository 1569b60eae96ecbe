#include <halvorin/audio_io/audio_file.hpp>
#include <halvorin/audio_io/file_writer.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace halvorin::audio_io {
namespace {

// White noise past full scale, with NaN and infinities among it.
AudioBuffer noise(std::size_t channels, std::size_t frames, unsigned seed) {
  AudioBuffer in{std::vector<std::vector<float>>(channels, std::vector<float>(frames)), 44100};
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> level(-1.1f, 1.1f);
  for (auto& ch : in.channels)
    for (auto& v : ch) v = level(rng);
  const float odd[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                       -std::numeric_limits<float>::infinity(), 1.0f, -1.0f};
  for (std::size_t i = 5; i < frames; i += 977) in.channels[i % channels][i] = odd[i % std::size(odd)];
  return in;
}

// Written in runs of uneven lengths, every format, depth and channel count gives the bytes of encoding the
// finished buffer, dithered or not: odd lengths (a padded data chunk), a file longer than a FLAC batch.
TEST(FileWriter, RunsGiveTheBytesOfEncodingTheWholeBuffer) {
  struct Case {
    FileFormat format;
    BitDepth depth;
    std::size_t channels;
    std::size_t frames;
  };
  const Case cases[] = {
      {FileFormat::Wav, BitDepth::Int16, 1, 20'011},   {FileFormat::Wav, BitDepth::Int24, 2, 20'011},
      {FileFormat::Wav, BitDepth::Int32, 6, 9'999},    {FileFormat::Wav, BitDepth::Float32, 2, 9'999},
      {FileFormat::Aiff, BitDepth::Int16, 2, 20'011},  {FileFormat::Aiff, BitDepth::Int24, 1, 20'011},
      {FileFormat::Aiff, BitDepth::Float32, 6, 9'999}, {FileFormat::Flac, BitDepth::Int16, 6, 20'011},
      {FileFormat::Flac, BitDepth::Int24, 2, 300'007}, {FileFormat::Flac, BitDepth::Int24, 1, 0},
      {FileFormat::Wav, BitDepth::Int24, 2, 0},
  };
  for (const auto& c : cases) {
    const auto in = noise(c.channels, c.frames, static_cast<unsigned>(c.frames + c.channels));
    for (bool dither : {false, true}) {
      SCOPED_TRACE(::testing::Message()
                   << format_name(c.format) << " " << bits_of(c.depth) << " bits, " << c.channels
                   << " channels, " << c.frames << " frames, dither " << dither);
      const EncodeOptions options{.format = c.format, .bit_depth = c.depth, .dither = dither, .bwf = {}};
      const auto mask = c.format == FileFormat::Wav ? std::optional<std::uint32_t>(0x60F) : std::nullopt;
      const auto want = mask ? encode_with_channel_mask(in, options, *mask) : encode(in, options);
      ASSERT_TRUE(want.has_value());
      auto writer = FileWriter::create(c.channels, in.sample_rate, c.frames, options, mask);
      ASSERT_TRUE(writer.has_value());
      std::vector<std::uint8_t> got;
      const FileWriter::Emit emit = [&](Bytes part) { got.insert(got.end(), part.begin(), part.end()); };
      std::mt19937 rng(7);
      for (std::size_t at = 0; at < c.frames;) {
        const std::size_t n = std::min<std::size_t>(c.frames - at, 1 + rng() % 70'000);
        std::vector<const float*> run;
        for (const auto& ch : in.channels) run.push_back(ch.data() + at);
        ASSERT_TRUE(writer->write(run, n, emit).has_value());
        at += n;
      }
      ASSERT_TRUE(writer->finish(emit).has_value());
      EXPECT_EQ(got.size(), want->size());
      EXPECT_TRUE(got == *want);
      if (writer->placed()) {
        EXPECT_EQ(writer->size(), want->size());
      }
    }
  }
}

// A writer refuses what the encoder refuses, before any sample, and a file cut short or run over.
TEST(FileWriter, RefusesShapesAndWrongLengths) {
  const EncodeOptions flac{
      .format = FileFormat::Flac, .bit_depth = BitDepth::Float32, .dither = false, .bwf = {}};
  EXPECT_FALSE(FileWriter::create(2, 48000, 10, flac).has_value());
  const EncodeOptions wav{
      .format = FileFormat::Wav, .bit_depth = BitDepth::Int24, .dither = false, .bwf = {}};
  EXPECT_FALSE(FileWriter::create(0, 48000, 10, wav).has_value());
  for (auto format : {FileFormat::Wav, FileFormat::Flac}) {
    auto writer = FileWriter::create(1, 48000, 10, {.format = format, .bit_depth = BitDepth::Int16, .dither = false, .bwf = std::nullopt});
    ASSERT_TRUE(writer.has_value());
    const std::vector<float> samples(11, 0.5f);
    const float* one = samples.data();
    const FileWriter::Emit none = [](Bytes) {};
    EXPECT_FALSE(writer->write(std::span(&one, 1), 11, none).has_value());
    ASSERT_TRUE(writer->write(std::span(&one, 1), 4, none).has_value());
    EXPECT_FALSE(writer->finish(none).has_value());
  }
}

}  // namespace
}  // namespace halvorin::audio_io
