/*
 * Tells audio formats apart by their leading bytes first and by the file extension when the bytes
 * match nothing, and checks which extensions name a format that can be written. Small builders
 * make just enough of a header for each probe, and one table pairs those bytes with the expected
 * format, or with none. The remaining tests cover buffer length, error texts and the JSON forms.
 */
#include <halvorin/audio_io/detect.hpp>
#include <halvorin/audio_io/json_forms.hpp>

#include <gtest/gtest.h>

#include "test_util.hpp"

namespace halvorin::audio_io {
namespace {

using test::ByteVec;

// Takes ints so that a list such as {0xFF, 0xFB} needs no cast per element; the low 8 bits are
// kept.
ByteVec bytes(std::initializer_list<int> v) {
  ByteVec out;
  for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}
// Padding only lengthens: text("OggS", 6) gives six bytes ending in two zeros, while a longer text
// is never cut.
ByteVec text(std::string_view s, std::size_t pad_to = 0) {
  ByteVec out(s.begin(), s.end());
  if (out.size() < pad_to) out.resize(pad_to, 0);
  return out;
}
// The size is stored in four groups of 7 bits, high group first, so 20 becomes 0, 0, 0, 20 and 200
// would become 0, 0, 1, 72. It does not count the 10 header bytes, so with a size of 20 `after`
// begins at offset 30.
ByteVec id3(std::uint32_t tag_size, const ByteVec& after) {
  ByteVec v = text("ID3");
  v.insert(v.end(), {4, 0, 0});
  v.push_back(static_cast<std::uint8_t>((tag_size >> 21) & 0x7F));
  v.push_back(static_cast<std::uint8_t>((tag_size >> 14) & 0x7F));
  v.push_back(static_cast<std::uint8_t>((tag_size >> 7) & 0x7F));
  v.push_back(static_cast<std::uint8_t>(tag_size & 0x7F));
  // An empty `after` leaves the tag cut short: its declared size runs past the end.
  v.resize(after.empty() ? 12 : 10 + tag_size, 0);
  v.insert(v.end(), after.begin(), after.end());
  return v;
}
// "stsd" lands at offset 40 and the entry's name at 56, after 12 zero bytes where version, entry
// count and entry size would stand. No parent boxes are written around it.
ByteVec mp4(std::string_view entry) {
  ByteVec v = bytes({0, 0, 0, 0x18});
  test::add(v, "ftypM4A ");
  v.resize(40, 0);
  test::add(v, "stsd");
  v.resize(v.size() + 12, 0);
  test::add(v, entry);
  return v;
}

TEST(Detect, ByMagic) {
  struct Case {
    const char* name;
    ByteVec data;
    std::optional<FileFormat> want;
  };
  // FileFormat::Other means a known container without a format of its own; nullopt means nothing
  // matched. The second sync byte decides three rows: 0xF1 has all sync bits and layer 00 (ADTS),
  // 0xFB has layer bits 01 (MPEG layer III), and 0xE1 has layer 00 but lacks the twelfth sync bit,
  // so it is neither.
  const Case cases[] = {
      {"riff wave", text("RIFF....WAVE"), FileFormat::Wav},
      {"rf64", text("RF64....WAVE"), FileFormat::Wav},
      {"bw64", text("BW64....WAVE"), FileFormat::Wav},
      {"riff avi", text("RIFF....AVI "), std::nullopt},
      {"aiff", text("FORM....AIFF"), FileFormat::Aiff},
      {"aifc", text("FORM....AIFC"), FileFormat::Aiff},
      {"form other", text("FORM....8SVX"), std::nullopt},
      {"flac", text("fLaC"), FileFormat::Flac},
      {"ogg", text("OggS", 6), FileFormat::Ogg},
      {"caf", text("caff"), FileFormat::Caf},
      {"matroska", bytes({0x1A, 0x45, 0xDF, 0xA3}), FileFormat::Other},
      {"adts", bytes({0xFF, 0xF1, 0x50, 0x80}), FileFormat::Aac},
      {"mpeg", bytes({0xFF, 0xFB, 0x90, 0x64}), FileFormat::Mp3},
      {"sync without layer", bytes({0xFF, 0xE1, 0, 0}), std::nullopt},
      {"too short", text("fLa"), std::nullopt},
      {"mp4 aac", mp4("mp4a"), FileFormat::Aac},
      {"mp4 alac", mp4("alac"), FileFormat::Alac},
      {"mp4 without stsd", text("....ftypM4A "), FileFormat::Aac},
      {"id3 then flac", id3(20, text("fLaC")), FileFormat::Flac},
      {"id3 then mpeg", id3(20, bytes({0xFF, 0xFB, 0x90, 0x64})), FileFormat::Mp3},
      {"id3 longer than file", id3(20, {}), FileFormat::Mp3},
      {"id3 then unknown", id3(4, text("zzzz")), FileFormat::Mp3},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_by_magic(c.data), c.want) << c.name;
}

TEST(Detect, ByExtension) {
  const ByteVec none = text("nothing here");
  // Leading dots are dropped and case is ignored.
  EXPECT_EQ(detect_format(none, "..WAV"), FileFormat::Wav);
  EXPECT_EQ(detect_format(none, "Aifc"), FileFormat::Aiff);
  EXPECT_EQ(detect_format(none, "m4a"), FileFormat::Aac);
  EXPECT_EQ(detect_format(none, "opus"), FileFormat::Other);
  EXPECT_EQ(detect_format(none, "mkv"), FileFormat::Other);
  // With no usable extension the answer is still a format, Other, unlike the empty result of
  // detect_by_magic.
  EXPECT_EQ(detect_format(none, "."), FileFormat::Other);
  EXPECT_EQ(detect_format(none, std::nullopt), FileFormat::Other);
  // Content wins over the extension.
  EXPECT_EQ(detect_format(text("fLaC"), "wav"), FileFormat::Flac);
}

TEST(Detect, EncodeFormatFor) {
  EXPECT_EQ(encode_format_for(".Flac"), FileFormat::Flac);
  EXPECT_EQ(encode_format_for("WAVE"), FileFormat::Wav);
  EXPECT_EQ(encode_format_for("bwf"), FileFormat::Wav);
  EXPECT_EQ(encode_format_for("aif"), FileFormat::Aiff);
  // Narrower than detection: this extension is accepted for reading as Aiff above, yet names
  // nothing to encode.
  EXPECT_EQ(encode_format_for("AIFC"), std::nullopt);
  EXPECT_EQ(encode_format_for("rf64"), std::nullopt);
  EXPECT_EQ(encode_format_for(""), std::nullopt);
  EXPECT_EQ(encode_format_for("mp3"), std::nullopt);
}

TEST(AudioBuffer, FramesAndDuration) {
  // The channels differ in length on purpose: the count must be the shorter 7, not 10, and 7
  // frames at 7 Hz last one second.
  AudioBuffer b{{std::vector<float>(10), std::vector<float>(7)}, 7};
  EXPECT_EQ(b.frames(), 7u);
  EXPECT_DOUBLE_EQ(b.duration_secs(), 1.0);
  // A rate of zero must give a duration of exactly 0, not the infinity that dividing by it would
  // give.
  b.sample_rate = 0;
  EXPECT_EQ(b.duration_secs(), 0.0);
  EXPECT_EQ(AudioBuffer{}.frames(), 0u);
}

TEST(AudioError, Messages) {
  EXPECT_EQ(AudioError::unsupported("x").message(), "unsupported audio: x");
  EXPECT_EQ(AudioError::malformed("x").message(), "malformed audio: x");
  EXPECT_EQ(AudioError::too_large("x").message(), "audio too large: x");
  EXPECT_EQ(AudioError::encode("x").message(), "audio encode failed: x");
}

TEST(JsonForms, FormatsAndBwf) {
  EXPECT_EQ(json::to_value(FileFormat::Caf), json::Value("Caf"));
  EXPECT_EQ(json::from_value<SampleFormat>(json::Value("Compressed")), SampleFormat::Compressed);
  BwfInfo b{"desc", "me", "ref", "2024-01-02", "03:04:05", 123};
  auto v = json::to_value(b);
  EXPECT_EQ(v["time_reference"], 123);
  EXPECT_EQ(json::from_value<BwfInfo>(v), b);
  // An unknown name gives an empty result rather than some default format.
  EXPECT_FALSE(json::from_value<FileFormat>(json::Value("Mp4")).has_value());
}

}  // namespace
}  // namespace halvorin::audio_io
