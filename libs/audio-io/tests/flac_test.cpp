#include "halvorin_test_data.hpp"

#include <halvorin/audio_io/audio_file.hpp>
#include <halvorin/audio_io/flac.hpp>
#include <halvorin/audio_io/wav.hpp>
#include <halvorin/platform/reading.hpp>

#include "flac_crc.hpp"
#include "flac_reader.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "test_util.hpp"

namespace halvorin::audio_io {
namespace {

using test::ByteVec;

// Reads bits most significant first, for checking what the writer produced.
class BitReader {
 public:
  BitReader(const ByteVec& b, std::size_t byte_pos) : b_(b), pos_(byte_pos * 8) {}
  std::uint64_t read(int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i, ++pos_) v = (v << 1) | ((b_[pos_ / 8] >> (7 - pos_ % 8)) & 1);
    return v;
  }

 private:
  const ByteVec& b_;
  std::size_t pos_;
};

AudioBuffer mono(std::vector<float> s, std::uint32_t rate = 48000) {
  return AudioBuffer{{std::move(s)}, rate};
}

TEST(FlacWriter, SilenceLayout) {
  auto out = flac::encode(mono(std::vector<float>(10000, 0.0f)), BitDepth::Int16, false);
  ASSERT_TRUE(out.has_value());
  const ByteVec& v = *out;
  EXPECT_EQ(test::str_at(v, 0), "fLaC");
  BitReader si(v, 4);
  EXPECT_EQ(si.read(1), 1u);    // last metadata block
  EXPECT_EQ(si.read(7), 0u);    // STREAMINFO
  EXPECT_EQ(si.read(24), 34u);  // length
  EXPECT_EQ(si.read(16), 4096u);
  EXPECT_EQ(si.read(16), 4096u);
  EXPECT_EQ(si.read(24), 0u);
  EXPECT_EQ(si.read(24), 0u);
  EXPECT_EQ(si.read(20), 48000u);
  EXPECT_EQ(si.read(3), 0u);   // one channel
  EXPECT_EQ(si.read(5), 15u);  // 16 bits
  EXPECT_EQ(si.read(36), 10000u);
  EXPECT_EQ(si.read(64), 0u);
  EXPECT_EQ(si.read(64), 0u);
  // Three frames of 4096, 4096 and 1808, each a header of 8 bytes, a CONSTANT subframe of 3 bytes and CRC-16.
  ASSERT_EQ(v.size(), 42u + 3u * 13u);
  const std::size_t starts[] = {42, 55, 68};
  const std::uint32_t sizes[] = {4096, 4096, 1808};
  for (int f = 0; f < 3; ++f) {
    BitReader r(v, starts[f]);
    EXPECT_EQ(r.read(16), 0xFFF8u);
    EXPECT_EQ(r.read(8), 0x7Au);
    EXPECT_EQ(r.read(8), 0x08u);
    EXPECT_EQ(r.read(8), static_cast<std::uint64_t>(f));
    EXPECT_EQ(r.read(16), sizes[f] - 1);
    r.read(8);                    // CRC-8
    EXPECT_EQ(r.read(8), 0x00u);  // CONSTANT
    EXPECT_EQ(r.read(16), 0u);
  }
}

TEST(FlacWriter, FrameHeaderExample) {
  auto out = flac::encode(test::sine_buffer(2, 5000, 44100), BitDepth::Int16, false);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(ByteVec(out->begin() + 42, out->begin() + 49),
            (ByteVec{0xFF, 0xF8, 0x79, 0x18, 0x00, 0x0F, 0xFF}));
}

TEST(FlacChecksums, CheckValuesAndEveryLengthAgainstTheBitwiseDefinition) {
  const std::string check = "123456789";
  const auto* c = reinterpret_cast<const std::uint8_t*>(check.data());
  EXPECT_EQ(detail::crc8(c, check.size()), 0xF4);
  EXPECT_EQ(detail::crc16(c, check.size()), 0xFEE8);
  // The CRC-16 takes eight bytes a step: every length up to a few steps, against one bit at a time.
  ByteVec data(70);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 37 + 11);
  for (std::size_t n = 0; n <= data.size(); ++n) {
    unsigned ref = 0;
    for (std::size_t i = 0; i < n; ++i) {
      ref ^= unsigned{data[i]} << 8;
      for (int k = 0; k < 8; ++k) ref = (ref & 0x8000) ? ((ref << 1) ^ 0x8005) & 0xFFFF : (ref << 1) & 0xFFFF;
    }
    EXPECT_EQ(detail::crc16(data.data(), n), ref) << n;
  }
}

TEST(FlacWriter, SampleRateCodes) {
  using flac::RateCode, flac::RateExtension;
  EXPECT_EQ(flac::sample_rate_code(44100), (RateCode{9, {}}));
  EXPECT_EQ(flac::sample_rate_code(8000), (RateCode{4, {}}));
  EXPECT_EQ(flac::sample_rate_code(192000), (RateCode{3, {}}));
  EXPECT_EQ(flac::sample_rate_code(64000), (RateCode{12, RateExtension{8, 64}}));
  EXPECT_EQ(flac::sample_rate_code(50000), (RateCode{12, RateExtension{8, 50}}));
  EXPECT_EQ(flac::sample_rate_code(44101), (RateCode{13, RateExtension{16, 44101}}));
  EXPECT_EQ(flac::sample_rate_code(100010), (RateCode{14, RateExtension{16, 10001}}));
  EXPECT_EQ(flac::sample_rate_code(100001), (RateCode{0, {}}));
}

TEST(FlacWriter, Zigzag) {
  EXPECT_EQ(flac::zigzag(0), 0u);
  EXPECT_EQ(flac::zigzag(-1), 1u);
  EXPECT_EQ(flac::zigzag(1), 2u);
  EXPECT_EQ(flac::zigzag(-2), 3u);
  EXPECT_EQ(flac::zigzag(2), 4u);
  flac::BitWriter w;
  w.write(0b101, 3);
  w.write(0xABCDEF012ULL, 36);
  EXPECT_EQ(std::move(w).into_bytes(), (ByteVec{0xB5, 0x79, 0xBD, 0xE0, 0x24}));
}

TEST(FlacWriter, SubframeChoice) {
  // A ramp of one step per sample: FIXED order 2 with zero residuals.
  std::vector<float> ramp(4096);
  for (int i = 0; i < 4096; ++i) ramp[i] = static_cast<float>(i - 2048) / 32768.0f;
  auto r = flac::encode(mono(ramp), BitDepth::Int16, false);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)[42 + 8], (0b001000 + 2) << 1);
  // Full-scale noise: nothing beats VERBATIM.
  std::vector<float> noise(4096);
  std::uint32_t s = 12345;
  for (auto& x : noise) {
    s = s * 1664525u + 1013904223u;
    x = static_cast<float>(static_cast<std::int32_t>(s)) / 2147483648.0f;
  }
  auto n = flac::encode(mono(noise), BitDepth::Int16, false);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ((*n)[42 + 8], 0x02);
  EXPECT_EQ(n->size(), 42u + 8u + 1u + 8192u + 2u);
}

TEST(FlacWriter, Errors) {
  AudioBuffer nine = test::sine_buffer(9, 10, 48000);
  EXPECT_EQ(flac::encode(nine, BitDepth::Int16, false).error().message(),
            "unsupported audio: FLAC supports at most 8 channels, got 9");
  EXPECT_EQ(flac::encode(mono({0.0f}, 655351), BitDepth::Int16, false).error().message(),
            "unsupported audio: FLAC sample rate 655351 exceeds 655350 Hz");
  EXPECT_EQ(flac::encode(mono({0.0f}), BitDepth::Float32, false).error().message(),
            "unsupported audio: FLAC cannot store 32-bit float samples");
  EXPECT_EQ(flac::encode(AudioBuffer{}, BitDepth::Int16, false).error().detail(), "buffer has no channels");
  EXPECT_TRUE(flac::encode(mono({0.0f}, 655350), BitDepth::Int16, false).has_value());
  // No frames: the marker and STREAMINFO only.
  EXPECT_EQ(flac::encode(mono({}), BitDepth::Int24, false)->size(), 42u);
}

// A signal that exercises every predictor: a sine with a little noise, a silent stretch, a ramp and a
// burst that overflows the higher orders at 32 bits.
AudioBuffer mixed_signal(std::size_t channels, std::size_t frames, std::uint32_t rate) {
  AudioBuffer b = test::sine_buffer(channels, frames, rate, 0.7f);
  std::uint32_t s = 99;
  for (std::size_t c = 0; c < channels; ++c)
    for (std::size_t i = 0; i < frames; ++i) {
      s = s * 1664525u + 1013904223u;
      float& x = b.channels[c][i];
      if (i % 9000 < 500)
        x = 0.0f;
      else if (i % 9000 < 700)
        x = (i % 2) ? 1.0f : -1.0f;
      else
        x += static_cast<float>(static_cast<std::int32_t>(s) >> 8) * 1e-9f;
    }
  return b;
}

TEST(FlacPeer, ReferenceDecoderGivesBackTheQuantisedInput) {
  if (!test::have_tool("flac")) GTEST_SKIP() << "flac not installed";
  test::TempDir dir;
  const AudioBuffer in = mixed_signal(2, 20000, 44101);
  for (auto depth : {BitDepth::Int16, BitDepth::Int24, BitDepth::Int32}) {
    auto encoded = flac::encode(in, depth, true);
    ASSERT_TRUE(encoded.has_value());
    const std::string path = dir.file("x.flac");
    test::write_file(path, *encoded);
    ASSERT_TRUE(test::run("flac -s -t '" + path + "'")) << bit_depth_name(depth);
    const std::string back = dir.file("x.wav");
    ASSERT_TRUE(test::run("flac -s -f -d -o '" + back + "' '" + path + "'"));
    auto theirs = decode(test::read_file(back), "wav");
    auto ours = decode(*wav::encode(in, depth, true, std::nullopt, false, std::nullopt), "wav");
    ASSERT_TRUE(theirs.has_value() && ours.has_value());
    EXPECT_EQ(theirs->second, ours->second) << bit_depth_name(depth);
  }
}

TEST(FlacPeer, DecodesThroughTheLibrary) {
  const AudioBuffer in = mixed_signal(1, 9000, 48000);
  auto encoded = flac::encode(in, BitDepth::Int24, false);
  auto back = decode(*encoded, "flac");
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->first.format, FileFormat::Flac);
  EXPECT_EQ(back->first.sample_format, SampleFormat::Int24);
  auto ref = decode(*wav::encode(in, BitDepth::Int24, false, std::nullopt, false, std::nullopt), "wav");
  EXPECT_EQ(back->second, ref->second);
  auto info = probe(*encoded, "flac");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->frames, 9000u);
  EXPECT_EQ(info->channels, 1u);
}

// Files whose FLAC frames hold bytes that look like a frame header with a valid CRC-8 (found by writing
// and reading back): a parser that searches for sync codes split such a frame or read past it. Written
// from the buffer and as `convert` writes them, every one reads back as the samples that went in.
TEST(FlacReader, FramesHoldingFalseSyncCodesReadBackExactly) {
  for (const char* name : {"flac-false-sync.wav", "flac-overread.wav"}) {
    SCOPED_TRACE(name);
    const ByteVec wav_bytes = test::read_file(std::string(HALVORIN_TEST_DATA) + "/" + name);
    auto source = decode(wav_bytes, "wav");
    ASSERT_TRUE(source.has_value()) << source.error().message();
    const auto& [info, samples] = *source;
    const BitDepth depth = info.sample_format == SampleFormat::Int16   ? BitDepth::Int16
                           : info.sample_format == SampleFormat::Int24 ? BitDepth::Int24
                                                                       : BitDepth::Int32;
    const EncodeOptions o{.format = FileFormat::Flac, .bit_depth = depth, .dither = false, .bwf = std::nullopt};
    auto from_buffer = encode(samples, o);
    auto from_file = encode_layout(wav_bytes, *pcm_layout(wav_bytes, "wav"), o);
    ASSERT_TRUE(from_buffer.has_value() && from_file.has_value());
    EXPECT_EQ(*from_buffer, *from_file);
    auto back = decode(*from_file, "flac");
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(back->first.channels, info.channels);
    EXPECT_EQ(back->first.frames, info.frames);
    EXPECT_EQ(back->second, samples);
    auto probed = probe(*from_file, "flac");
    ASSERT_TRUE(probed.has_value());
    EXPECT_EQ(probed->channels, info.channels);
    EXPECT_EQ(probed->frames, info.frames);
    // Some taggers put an ID3 tag before the stream; it is read the same way.
    ByteVec tagged{'I', 'D', '3', 4, 0, 0, 0, 0, 0, 6, 'T', 'I', 'T', '2', 0, 0};
    tagged.insert(tagged.end(), from_file->begin(), from_file->end());
    auto through_tag = decode(tagged, "flac");
    ASSERT_TRUE(through_tag.has_value()) << through_tag.error().message();
    EXPECT_EQ(through_tag->second, samples);
  }
}

// The FLAC frame reader of our own, as a library of its own, to test it on every stream the peers write.
class NativeFlac final : public decoder::Library {
 public:
  decoder::LibResult<std::unique_ptr<decoder::FormatReader>> open(Bytes bytes,
                                                                  std::optional<std::string_view>) override {
    return decoder::open_native_flac(bytes);
  }
};

AudioBuffer wav_samples(const AudioBuffer& in, BitDepth depth, bool dither) {
  return decode(*wav::encode(in, depth, dither, std::nullopt, false, std::nullopt), "wav")->second;
}

TEST(FlacReader, ThirtyTwoBitStreamsDecode) {
  // This FFmpeg gives nothing for 32-bit FLAC; such streams must decode all the same.
  const AudioBuffer in = mixed_signal(2, 10000, 48000);
  auto encoded = flac::encode(in, BitDepth::Int32, true);
  auto back = decode(*encoded, "flac");
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->first.sample_format, SampleFormat::Int32);
  EXPECT_EQ(back->first.frames, 10000u);
  EXPECT_EQ(back->second, wav_samples(in, BitDepth::Int32, true));
  auto info = probe(*encoded, "flac");
  EXPECT_EQ(info->frames, 10000u);
}

TEST(FlacReader, ReadsTheReferenceEncoder) {
  if (!test::have_tool("flac")) GTEST_SKIP() << "flac not installed";
  test::TempDir dir;
  const AudioBuffer in = mixed_signal(2, 30000, 44100);
  NativeFlac native;
  for (auto depth : {BitDepth::Int16, BitDepth::Int24, BitDepth::Int32}) {
    SCOPED_TRACE(bit_depth_name(depth));
    const std::string src = dir.file("in.wav");
    const std::string out = dir.file("in.flac");
    test::write_file(src, *wav::encode(in, depth, true, std::nullopt, false, std::nullopt));
    // Stereo decorrelation, LPC and wide partitions: everything the reference encoder chooses.
    ASSERT_TRUE(test::run("flac -s -f -8 '" + src + "' -o '" + out + "'"));
    const auto bytes = test::read_file(out);
    auto d = decoder::decode(native, bytes, "flac", FileFormat::Flac);
    ASSERT_TRUE(d.has_value()) << d.error().message();
    EXPECT_EQ(d->buffer, wav_samples(in, depth, true));
    EXPECT_EQ(d->info.frames, 30000u);
    auto through_entry = decode(bytes, "flac");
    ASSERT_TRUE(through_entry.has_value());
    EXPECT_EQ(through_entry->second, d->buffer);
  }
  // Wasted bits: 16-bit samples whose low byte is always zero.
  AudioBuffer coarse = in;
  for (auto& c : coarse.channels)
    for (auto& x : c) x = std::round(x * 127.0f) / 128.0f;
  const std::string src = dir.file("coarse.wav");
  test::write_file(src, *wav::encode(coarse, BitDepth::Int16, false, std::nullopt, false, std::nullopt));
  ASSERT_TRUE(test::run("flac -s -f '" + src + "' -o '" + dir.file("coarse.flac") + "'"));
  auto d = decoder::decode(native, test::read_file(dir.file("coarse.flac")), "flac", FileFormat::Flac);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->buffer, wav_samples(coarse, BitDepth::Int16, false));
}

// FLAC is lossless and checks every frame: damage anywhere in the audio is an error naming the sample
// where the damaged frame begins, never a shorter stream whose later audio moves earlier. Bytes after the
// stated length (a tag) are no audio and are let be.
TEST(FlacReader, DamagedFramesAreErrorsNamingTheirPosition) {
  NativeFlac native;
  const AudioBuffer in = mixed_signal(1, 3 * 4096, 48000);
  auto good = *flac::encode(in, BitDepth::Int32, false);
  // Where frame `n` (of 4096 samples each) begins: its sync code, the first frame's two header bytes, and
  // its number.
  auto frame_at = [&](std::uint8_t n) {
    std::size_t at = 42;
    while (!(good[at] == 0xFF && good[at + 1] == 0xF8 && good[at + 4] == n)) ++at;
    return at;
  };
  const std::size_t first = frame_at(0);
  const std::size_t second = frame_at(1);
  ASSERT_LT(first, second);
  struct Case {
    const char* what;
    std::size_t at;
    std::string error;  // how it begins: what went wrong depends on what the damaged byte held
  };
  const Case cases[] = {
      {"a body byte of the second frame", second + 200, "malformed audio: damaged FLAC frame at sample 4096: "},
      {"a body byte of the first frame", first + 50, "malformed audio: damaged FLAC frame at sample 0: "},
      {"the last byte (the last frame's CRC)", good.size() - 1,
       "malformed audio: damaged FLAC frame at sample 8192: FLAC frame CRC mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto damaged = good;
    damaged[c.at] ^= 0x10;
    auto d = decoder::decode(native, damaged, "flac", FileFormat::Flac);
    ASSERT_FALSE(d.has_value()) << d->info.frames;
    EXPECT_TRUE(d.error().message().starts_with(c.error)) << d.error().message();
    auto through_entry = decode(damaged, "flac");
    ASSERT_FALSE(through_entry.has_value());
    EXPECT_EQ(through_entry.error().message(), d.error().message());
  }
  auto d = decoder::decode(native, good, "flac", FileFormat::Flac);
  ASSERT_TRUE(d.has_value());
  // A frame whose sync code is damaged is missing where the previous one ended.
  auto unsynced = good;
  unsynced[second] = 0x00;
  auto lost = decoder::decode(native, unsynced, "flac", FileFormat::Flac);
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(
      lost.error().message(),
      "malformed audio: damaged FLAC frame at sample 4096: no frame header where the frame should begin");
  // Cut short at a frame's end, or in the middle of one.
  auto cut = decoder::decode(native, ByteVec(good.begin(), good.begin() + static_cast<long>(second)), "flac",
                             FileFormat::Flac);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(
      cut.error().message(),
      "malformed audio: damaged FLAC frame at sample 4096: the stream ends before its stated 12288 samples");
  auto half = decoder::decode(native, ByteVec(good.begin(), good.begin() + static_cast<long>(second + 300)),
                              "flac", FileFormat::Flac);
  ASSERT_FALSE(half.has_value());
  EXPECT_TRUE(half.error().message().starts_with("malformed audio: damaged FLAC frame at sample 4096: "))
      << half.error().message();
  // A tag after the last frame is not audio.
  auto tagged = good;
  const std::string tag = "TAG\xff\xf8 trailing tag";
  tagged.insert(tagged.end(), tag.begin(), tag.end());
  auto with_tag = decoder::decode(native, tagged, "flac", FileFormat::Flac);
  ASSERT_TRUE(with_tag.has_value()) << with_tag.error().message();
  EXPECT_EQ(with_tag->buffer, d->buffer);
  // Every prefix and sprinkled damage: errors or audio, never a fault.
  for (std::size_t n = 0; n < good.size(); n += good.size() / 37 + 1)
    (void)decoder::decode(native, ByteVec(good.begin(), good.begin() + static_cast<long>(n)), "flac",
                          FileFormat::Flac);
  for (std::size_t at = 42; at < good.size(); at += 61) {
    auto bad = good;
    bad[at] = static_cast<std::uint8_t>(bad[at] * 7 + 1);
    (void)decoder::decode(native, bad, "flac", FileFormat::Flac);
  }
  EXPECT_FALSE(decoder::open_native_flac(ByteVec{'f', 'L', 'a', 'C'}).has_value());
}

// A FLAC file read a window at a time gives the stretches and info (or the error) of the stream read whole:
// across many windows, after an ID3 tag, and damaged or cut short beyond the first window.
TEST(FlacReader, FileReadByWindowsGivesWhatTheWholeStreamGives) {
  if (!test::have_tool("flac") || !test::have_tool("sox")) GTEST_SKIP() << "flac or sox not installed";
  test::TempDir dir;
  const std::string wav = dir.file("noise.wav"), flac_path = dir.file("noise.flac");
  ASSERT_TRUE(test::run("sox -R -n -r 44100 -c 2 -b 24 '" + wav + "' synth 30 whitenoise"));
  ASSERT_TRUE(test::run("flac -s -f -0 '" + wav + "' -o '" + flac_path + "'"));
  const ByteVec good = test::read_file(flac_path);
  ASSERT_GT(good.size(), std::size_t{6} << 20);  // more than one window
  struct Run {
    std::vector<float> samples;
    std::string outcome;
  };
  auto collect = [](Run& run) {
    return [&run](const decoder::Stretch& st) -> Status {
      run.samples.insert(run.samples.end(), st.interleaved, st.interleaved + st.frames * st.channels);
      return {};
    };
  };
  auto outcome = [](const Result<AudioInfo>& info) {
    return info ? fmt::format("{} frames, {} ch, {} Hz", info->frames, info->channels, info->sample_rate)
                : info.error().message();
  };
  ByteVec tagged = {'I', 'D', '3', 4, 0, 0, 0, 0, 0, 20};
  tagged.resize(30, 0);
  tagged.insert(tagged.end(), good.begin(), good.end());
  ByteVec damaged = good;
  damaged[damaged.size() - 1000] ^= 0x10;
  const ByteVec cut(good.begin(), good.begin() + static_cast<long>(good.size() - 5000));
  struct Case {
    const char* what;
    ByteVec bytes;
    bool ok;
  };
  // Metadata that goes past the first look at the head: padded by 100,000 bytes.
  ByteVec padded(good.begin(), good.begin() + 42);
  const std::uint8_t streaminfo_last = padded[4] & 0x80;
  padded[4] &= 0x7F;
  padded.insert(padded.end(), {std::uint8_t(streaminfo_last | 1), 0x01, 0x86, 0xA0});
  padded.resize(padded.size() + 100000, 0);
  padded.insert(padded.end(), good.begin() + 42, good.end());
  const Case cases[] = {{"whole", good, true},
                        {"after an ID3 tag", tagged, true},
                        {"with long metadata", padded, true},
                        {"damaged near the end", damaged, false},
                        {"cut short", cut, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.file("case.flac");
    test::write_file(path, c.bytes);
    Run whole, windows;
    const std::string expected = outcome(decode_stream(c.bytes, "flac", collect(whole)));
    auto file = platform::ReadFile::open(path);
    ASSERT_TRUE(file);
    auto got = decode_flac_file(*file, "flac", collect(windows));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(outcome(*got), expected);
    EXPECT_EQ(got->has_value(), c.ok) << expected;
    EXPECT_TRUE(windows.samples == whole.samples);
  }
  // Another kind of file is left to be read whole.
  auto file = platform::ReadFile::open(wav);
  ASSERT_TRUE(file);
  Run none;
  EXPECT_FALSE(decode_flac_file(*file, "wav", collect(none)).has_value());
  EXPECT_TRUE(none.samples.empty());
}

}  // namespace
}  // namespace halvorin::audio_io
