/*
 * Holds the incremental file writer to one rule: however the samples reach it, the file is byte
 * for byte what encoding the finished buffer gives. Noise is encoded whole as the reference, then
 * fed again in runs of random length, through a callback the writer pulls from, to a writer not
 * told the length, or stretch by stretch into a prefilled file. Emitted parts are joined in the
 * order they come; only the unsized file needs its head laid over the start after finish. The last
 * test covers what must be refused.
 */
#include <halvorin/audio_io/audio_file.hpp>
#include <halvorin/audio_io/file_writer.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace halvorin::audio_io {
namespace {

// White noise past full scale, with NaN and infinities among it.
AudioBuffer noise(std::size_t channels, std::size_t frames, unsigned seed) {
  AudioBuffer in{std::vector<std::vector<float>>(channels, std::vector<float>(frames)), 44100};
  // A fixed seed makes a failure repeatable. The values may differ between standard libraries,
  // which does no harm because the reference is encoded from this same buffer.
  std::mt19937 rng(seed);
  // About one sample in eleven lies beyond ±1.0, so clipping is exercised all through the file.
  std::uniform_real_distribution<float> level(-1.1f, 1.1f);
  for (auto& ch : in.channels)
    for (auto& v : ch) v = level(rng);
  const float odd[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                       -std::numeric_limits<float>::infinity(), 1.0f, -1.0f};
  // Steps of 977 move through both the channels and the odd values: frame 5 takes NaN, 982 minus
  // infinity, 1959 -1.0, 2936 infinity and 3913 1.0. With no frames the loop does not run.
  for (std::size_t i = 5; i < frames; i += 977) in.channels[i % channels][i] = odd[i % std::size(odd)];
  return in;
}

// A file the cases of a table write.
struct FileShape {
  FileFormat format;
  BitDepth depth;
  std::size_t channels;
  std::size_t frames;
};

// Written in runs of uneven lengths, every format, depth and channel count gives the bytes of encoding the
// finished buffer, dithered or not: odd lengths (a padded data chunk), a file longer than a FLAC batch.
TEST(FileWriter, RunsGiveTheBytesOfEncodingTheWholeBuffer) {
  // The mono 24-bit AIFF row has 20,011 * 3 = 60,033 sample bytes, an odd count that needs the pad
  // byte. Rows with zero frames check a file without audio.
  const FileShape cases[] = {
      {FileFormat::Wav, BitDepth::Int16, 1, 20'011},   {FileFormat::Wav, BitDepth::Int24, 2, 20'011},
      {FileFormat::Wav, BitDepth::Int32, 6, 9'999},    {FileFormat::Wav, BitDepth::Float32, 2, 9'999},
      {FileFormat::Aiff, BitDepth::Int16, 2, 20'011},  {FileFormat::Aiff, BitDepth::Int24, 1, 20'011},
      {FileFormat::Aiff, BitDepth::Float32, 6, 9'999}, {FileFormat::Flac, BitDepth::Int16, 6, 20'011},
      {FileFormat::Flac, BitDepth::Int24, 2, 300'007}, {FileFormat::Flac, BitDepth::Int24, 1, 0},
      {FileFormat::Wav, BitDepth::Int24, 2, 0},
  };
  for (const auto& c : cases) {
    const auto in = noise(c.channels, c.frames, static_cast<unsigned>(c.frames + c.channels));
    // With dither on, equal bytes also require that the dither a sample gets does not depend on
    // where the runs are cut.
    for (bool dither : {false, true}) {
      SCOPED_TRACE(::testing::Message()
                   << format_name(c.format) << " " << bits_of(c.depth) << " bits, " << c.channels
                   << " channels, " << c.frames << " frames, dither " << dither);
      const EncodeOptions options{.format = c.format, .bit_depth = c.depth, .dither = dither, .bwf = {}};
      // The mask changes the WAV header, so the reference has to come from the encoder that takes
      // one. The same value goes to every WAV row, whatever its channel count.
      const auto mask = c.format == FileFormat::Wav ? std::optional<std::uint32_t>(0x60F) : std::nullopt;
      const auto want = mask ? encode_with_channel_mask(in, options, *mask) : encode(in, options);
      ASSERT_TRUE(want.has_value());
      auto writer = FileWriter::create(c.channels, in.sample_rate, c.frames, options, mask);
      ASSERT_TRUE(writer.has_value());
      std::vector<std::uint8_t> got;
      // Parts are only appended, never written over, so a writer told its length must emit a
      // header that is already final.
      const FileWriter::Emit emit = [&](Bytes part) { got.insert(got.end(), part.begin(), part.end()); };
      std::mt19937 rng(7);
      for (std::size_t at = 0; at < c.frames;) {
        // Runs hold 1 to 70,000 frames, capped at what is left so that the total comes to exactly
        // the promised length.
        const std::size_t n = std::min<std::size_t>(c.frames - at, 1 + rng() % 70'000);
        // One pointer per channel, each moved on to frame `at`; the samples themselves stay in
        // `in`.
        std::vector<const float*> run;
        for (const auto& ch : in.channels) run.push_back(ch.data() + at);
        ASSERT_TRUE(writer->write(run, n, emit).has_value());
        at += n;
      }
      // For a row with zero frames write is never called, so the whole file has to come out of
      // this call.
      ASSERT_TRUE(writer->finish(emit).has_value());
      EXPECT_EQ(got.size(), want->size());
      EXPECT_TRUE(got == *want);
      // The size is compared only for a placed file; a compressed length depends on the samples.
      if (writer->placed()) {
        EXPECT_EQ(writer->size(), want->size());
      }
    }
  }
}

// The other ways in give the same bytes: frames asked for in order (`write_all`), a WAV or AIFF file whose
// length is told only at its end (the real header over the stand-in), and placed files stored a channel at
// a time in stretches out of order, each channel's words turned alone for AIFF.
TEST(FileWriter, PulledUnsizedAndChannelStoredFilesGiveTheSameBytes) {
  // Three channels of 24 bits give an odd byte count again: 20,011 * 9 = 180,099, so these rows
  // also cover the pad byte.
  const FileShape cases[] = {
      {FileFormat::Wav, BitDepth::Int16, 1, 70'001},  {FileFormat::Wav, BitDepth::Int24, 3, 20'011},
      {FileFormat::Wav, BitDepth::Float32, 2, 9'999}, {FileFormat::Aiff, BitDepth::Int16, 2, 20'011},
      {FileFormat::Aiff, BitDepth::Int24, 3, 70'001}, {FileFormat::Aiff, BitDepth::Float32, 2, 9'999},
      {FileFormat::Aiff, BitDepth::Int32, 1, 0},      {FileFormat::Flac, BitDepth::Int24, 2, 300'007},
  };
  for (const auto& c : cases) {
    const auto in = noise(c.channels, c.frames, static_cast<unsigned>(c.frames * 3 + c.channels));
    for (bool dither : {false, true}) {
      SCOPED_TRACE(::testing::Message()
                   << format_name(c.format) << " " << bits_of(c.depth) << " bits, " << c.channels
                   << " channels, " << c.frames << " frames, dither " << dither);
      const EncodeOptions options{.format = c.format, .bit_depth = c.depth, .dither = dither, .bwf = {}};
      const auto want = encode(in, options);
      ASSERT_TRUE(want.has_value());
      std::vector<std::uint8_t> got;
      const FileWriter::Emit emit = [&](Bytes part) { got.insert(got.end(), part.begin(), part.end()); };

      auto pulled = FileWriter::create(c.channels, in.sample_rate, c.frames, options);
      ASSERT_TRUE(pulled.has_value());
      std::uint64_t next = 0;
      const FileWriter::Fill fill = [&](std::uint64_t start, std::uint64_t n, float* const* to) -> Status {
        // Each request must begin where the last one ended, without gaps or repeats. EXPECT is
        // used because ASSERT returns without a value and cannot stand in a lambda that returns a
        // Status.
        EXPECT_EQ(start, next);
        next = start + n;
        for (std::size_t ch = 0; ch < c.channels; ++ch)
          std::copy_n(in.channels[ch].data() + start, n, to[ch]);
        return {};
      };
      ASSERT_TRUE(pulled->write_all(fill, emit).has_value());
      // write_all does not close the file; finish is still needed after it.
      ASSERT_TRUE(pulled->finish(emit).has_value());
      // Shows that the requests reached the end; a row without frames leaves this at 0.
      EXPECT_EQ(next, c.frames);
      EXPECT_TRUE(got == *want) << "asked for in order";
      // FLAC cannot be created without a length, and its rows end here, before the two ways below.
      if (c.format == FileFormat::Flac) {
        EXPECT_FALSE(FileWriter::create_unsized(c.channels, in.sample_rate, options).has_value());
        continue;
      }

      // The emit lambda appends to this same vector, so the pulled file has to go first.
      got.clear();
      auto unsized = FileWriter::create_unsized(c.channels, in.sample_rate, options);
      ASSERT_TRUE(unsized.has_value());
      std::mt19937 rng(11);
      for (std::size_t at = 0; at < c.frames;) {
        // Shorter runs than above, so even the 9,999-frame rows take at least two writes.
        const std::size_t n = std::min<std::size_t>(c.frames - at, 1 + rng() % 5'000);
        std::vector<const float*> run;
        for (const auto& ch : in.channels) run.push_back(ch.data() + at);
        ASSERT_TRUE(unsized->write(run, n, emit).has_value());
        at += n;
      }
      ASSERT_TRUE(unsized->finish(emit).has_value());
      // Stops the test before the copy below could run past a file that came out too short.
      ASSERT_EQ(got.size(), want->size());
      ASSERT_EQ(unsized->size(), want->size());
      std::copy(unsized->head().begin(), unsized->head().end(), got.begin());
      EXPECT_TRUE(got == *want) << "length told at the end";

      auto placed = FileWriter::create(c.channels, in.sample_rate, c.frames, options);
      ASSERT_TRUE(placed.has_value());
      // Filled with 0xAA rather than zero, so that a byte nobody stores shows up instead of
      // passing for silence or padding.
      std::vector<std::uint8_t> file(placed->size(), 0xAA);
      std::copy(placed->head().begin(), placed->head().end(), file.begin());
      // The tail is the pad byte after an odd number of sample bytes, and belongs at the very end
      // of the file.
      if (!placed->tail().empty()) file.back() = placed->tail()[0];
      constexpr std::size_t kStretch = 4'099;
      std::vector<std::size_t> order;
      for (std::size_t s = 0; s * kStretch < c.frames; ++s) order.push_back(s);
      // Out of order, a stretch cannot lean on the one before it: its bytes, dither included, must
      // follow from its position alone.
      std::shuffle(order.begin(), order.end(), rng);
      for (std::size_t s : order) {
        const std::size_t start = s * kStretch;
        // The last stretch is shorter: 9,999 frames split into 4,099, 4,099 and 1,801.
        const std::size_t n = std::min(kStretch, c.frames - start);
        std::vector<std::uint8_t> bytes(n * placed->frame_bytes());
        // Runs from the last channel down to 0, testing before it subtracts so the unsigned index
        // never wraps. Each call must fill its own channel's slots and leave the others as they
        // are.
        for (std::size_t ch = c.channels; ch-- > 0;)
          placed->store_channel(ch, in.channels[ch].data() + start, start, n, bytes.data(), start);
        // place gives the byte offset in the file of the stretch's first frame, so the finished
        // block drops in whole.
        std::copy(bytes.begin(), bytes.end(),
                  file.begin() + static_cast<std::ptrdiff_t>(placed->place(start)));
      }
      EXPECT_TRUE(file == *want) << "stored a channel at a time";
    }
  }
}

// A writer refuses what the encoder refuses, before any sample, and a file cut short or run over.
TEST(FileWriter, RefusesShapesAndWrongLengths) {
  // Two channels at 48000 Hz are fine for FLAC, which leaves the float depth as the reason for
  // refusal.
  const EncodeOptions flac{
      .format = FileFormat::Flac, .bit_depth = BitDepth::Float32, .dither = false, .bwf = {}};
  EXPECT_FALSE(FileWriter::create(2, 48000, 10, flac).has_value());
  const EncodeOptions wav{
      .format = FileFormat::Wav, .bit_depth = BitDepth::Int24, .dither = false, .bwf = {}};
  EXPECT_FALSE(FileWriter::create(0, 48000, 10, wav).has_value());
  for (auto format : {FileFormat::Wav, FileFormat::Flac}) {
    auto writer = FileWriter::create(
        1, 48000, 10, {.format = format, .bit_depth = BitDepth::Int16, .dither = false, .bwf = std::nullopt});
    ASSERT_TRUE(writer.has_value());
    // One sample more than the 10 frames promised to the writer.
    const std::vector<float> samples(11, 0.5f);
    const float* one = samples.data();
    const FileWriter::Emit none = [](Bytes) {};
    EXPECT_FALSE(writer->write(std::span(&one, 1), 11, none).has_value());
    // The refused run must leave no trace: the same writer still takes 4 frames, then finish fails
    // because 6 of the 10 are absent.
    ASSERT_TRUE(writer->write(std::span(&one, 1), 4, none).has_value());
    EXPECT_FALSE(writer->finish(none).has_value());
  }
}

}  // namespace
}  // namespace halvorin::audio_io
