/*
 * Checks which extension hint a path yields and how audio facts become a JSON report, once from a
 * WAV encoded in memory and probed, once from an AudioInfo filled by hand.
 */
#include <halvorin/audio_io/audio_file.hpp>
#include <halvorin/audio_io/info_report.hpp>

#include <gtest/gtest.h>

#include "test_util.hpp"

namespace halvorin::audio_io {
namespace {

TEST(ExtensionHint, PathRules) {
  struct Case {
    const char* path;
    std::optional<std::string_view> hint;
  };
  // Only the last path component counts, and a dot that opens it starts no extension, yet "..wav"
  // gives "wav". A trailing dot gives an empty hint, which differs from nullopt. Letter case is
  // kept.
  const Case cases[] = {
      {"take.WAV", "WAV"},
      {"dir.v2/take", std::nullopt},
      {"a/b/c.tar.flac", "flac"},
      {".wav", std::nullopt},
      {"x/.wav", std::nullopt},
      {"..", std::nullopt},
      {"name.", ""},
      {"noext", std::nullopt},
      {"..wav", "wav"},
      {"C:\\a.b\\c.aif", "aif"},
  };
  for (const auto& c : cases) EXPECT_EQ(extension_hint(c.path), c.hint) << c.path;
}

TEST(InfoReport, WavReport) {
  AudioBuffer b;
  b.sample_rate = 48000;
  // 96000 frames at 48000 Hz make the 2.0 seconds expected below.
  b.channels.assign(2, std::vector<float>(96000, 0.0f));
  auto bytes = encode(b, EncodeOptions{FileFormat::Wav, BitDepth::Int24, true, std::nullopt});
  auto info = probe(*bytes, "wav");
  ASSERT_TRUE(info.has_value());
  // Comparing the whole text also pins key order, indentation and the ".0" on whole seconds.
  EXPECT_EQ(json::dump_pretty(info_report(*info)),
            "{\n"
            "  \"bwf\": null,\n"
            "  \"channels\": 2,\n"
            "  \"format\": \"Wav\",\n"
            "  \"frames\": 96000,\n"
            "  \"sample_format\": \"Int24\",\n"
            "  \"sample_rate\": 48000,\n"
            "  \"seconds\": 2.0\n"
            "}");
}

TEST(InfoReport, BwfAndZeroRate) {
  AudioInfo info;
  info.format = FileFormat::Mp3;
  info.bwf = BwfInfo{"d", "o", "r", "2020-01-01", "10:00:00", 480000};
  const json::Value v = info_report(info);
  // No rate or frame count was set, and seconds must still be a plain 0.0.
  EXPECT_EQ(v["seconds"], 0.0);
  EXPECT_EQ(v["format"], "Mp3");
  EXPECT_EQ(v["sample_format"], "Compressed");
  EXPECT_EQ(v["bwf"]["time_reference"], 480000);
  EXPECT_EQ(v["bwf"]["origination_time"], "10:00:00");
  EXPECT_EQ(v["bwf"].size(), 6u);
}

}  // namespace
}  // namespace halvorin::audio_io
