/*
 * Checks that ids are plain unsigned 64-bit integers in JSON and usable in sets, lists and hashed
 * containers, and that the base64 coder is exact on output and tolerant in a few set ways on
 * input. The base64 part goes from fixed pairs to malformed text, then to the size limit, and last
 * to a comparison with the system's base64 command. That last test needs a shell with the command
 * and a writable temporary directory.
 */
#include "json_helpers.hpp"

#include <halvorin/model/base64.hpp>
#include <halvorin/model/ids.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

using namespace halvorin::model;
using namespace halvorin::model::testing;
namespace fs = std::filesystem;

namespace {

// A failed decode stays nullopt, so it cannot be mistaken for a successful decode to nothing.
std::optional<std::string> decode_text(std::string_view text) {
  auto r = b64::decode(text);
  if (!r) return std::nullopt;
  return std::string(r->begin(), r->end());
}

// Returns everything the command prints, byte for byte, zeros included, because each block is
// appended by length. A non-zero exit is recorded as a failure but the output is still returned.
// If the command cannot be started the result is empty, which the callers' comparisons catch.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n = 0;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << command;
  return out;
}

}  // namespace

TEST(Ids, ReadOnlyPlainUnsignedIntegers) {
  // This is 2^64 - 1, the largest id; the list below holds the next number, which must be refused
  // and not wrap to 0.
  EXPECT_EQ(read_ok<TrackId>("18446744073709551615"), TrackId{18446744073709551615ull});
  EXPECT_EQ(read_ok<ClipId>("0"), ClipId{0});
  // The spelling counts as well as the value: 7.0 and 7e0 are whole numbers but still refused, by
  // both readers.
  for (const char* bad : {"7.0", "7e0", "\"7\"", "-1", "18446744073709551616", "true", "null", "[7]", "{}"}) {
    EXPECT_NE(value_error<TrackId>(bad), "ok") << bad;
    EXPECT_NE(text_error<TrackId>(bad), "ok") << bad;
  }
  EXPECT_EQ(value_error<TrackId>("-1"), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(value_error<TrackId>("7.0"), "invalid type: floating point `7.0`, expected u64");
}

TEST(Ids, WriteAsPlainIntegersAndDisplayAsDecimal) {
  EXPECT_EQ(halvorin::json::to_text(SourceId{42}), "42");
  // Read back as unsigned because the number is above the signed range and would lose digits as a
  // double.
  EXPECT_EQ(halvorin::json::to_value(ClipId{18446744073709551615ull}).get<std::uint64_t>(),
            18446744073709551615ull);
  EXPECT_EQ(to_string(ClipId{42}), "42");
  EXPECT_EQ(fmt::format("{}", SourceId{7}), "7");
}

TEST(Ids, ListsKeepOrderSetsCollapseOptionalsTakeNull) {
  EXPECT_EQ(read_ok<std::vector<ClipId>>("[5, 3, 5]"),
            (std::vector<ClipId>{ClipId{5}, ClipId{3}, ClipId{5}}));
  EXPECT_EQ(read_ok<std::set<ClipId>>("[5, 3, 5]"), (std::set<ClipId>{ClipId{3}, ClipId{5}}));
  // One bad element fails the whole list.
  EXPECT_NE(value_error<std::vector<ClipId>>("[1, -2]"), "ok");
  EXPECT_NE(value_error<std::vector<ClipId>>("{\"a\": 1}"), "ok");
  EXPECT_EQ(read_ok<std::optional<TrackId>>("null"), std::nullopt);
  EXPECT_EQ(read_ok<std::optional<TrackId>>("9"), TrackId{9});
  std::unordered_set<SourceId> hashed{SourceId{1}, SourceId{1}, SourceId{2}};
  EXPECT_EQ(hashed.size(), 2u);
}

TEST(Base64, EncodesWithPadding) {
  // The last row needs an explicit length, since its zero byte would end a plain literal. Its bits
  // ff fe 00 split into 63, 63, 56, 0, which are "//4A", so it also covers the slash of the
  // standard alphabet.
  struct Case {
    std::string in, out;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"},
               {std::string("\xff\xfe\x00", 3), "//4A"}};
  for (const auto& c : cases) {
    EXPECT_EQ(b64::encode(c.in), c.out) << c.in;
    EXPECT_EQ(decode_text(c.out), c.in) << c.out;
  }
}

TEST(Base64, DecoderToleratesWhiteSpaceAndMissingPaddingOnly) {
  // Padding is either left out or complete. In "Zh==" the digits are 25 and 33, bits 011001
  // 100001: the first eight are 0x66, "f", and the leftover 0001 is ignored, so several texts
  // decode to the same bytes.
  struct Case {
    const char* text;
    std::optional<std::string> bytes;
  } cases[] = {
      {"", ""},
      {" \t\r\n\f ", ""},
      {"=", std::nullopt},
      {"==", std::nullopt},
      {"Zg", "f"},          // 4k+2 without padding
      {"Zm8", "fo"},        // 4k+3 without padding
      {"Zh==", "f"},        // leftover low bits need not be zero
      {"Z g =\r\n=", "f"},  // white space inside the padding
      {"Zg=", std::nullopt},
      {"Zm8==", std::nullopt},
      {"Zm9vY", std::nullopt},   // 4k+1
      {"Zm9vY=", std::nullopt},  // 4k+1 with padding
      {"Zm9vYg===", std::nullopt},
      {"Zm=9v", std::nullopt},
      {"Zm9v\v", std::nullopt},  // vertical tab is not white space
      {"Zm9*", std::nullopt},
      {"Zm9\xc3\xa9", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_text(c.text), c.bytes) << '"' << c.text << '"';
}

TEST(Base64, SizeLimitHoldsAtItsExactBoundary) {
  std::string body(b64::kMaxBody, 'A');
  auto r = b64::decode(body);
  // Stops the test on failure, as the next line reads through the result.
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->size(), 67'108'865u);
  body += 'A';  // one more: 4k+3, otherwise fine
  EXPECT_FALSE(b64::decode(body).has_value());
}

// Random data against coreutils: our encoding matches theirs, their 76-column wrapped output (also with
// CR LF) decodes to the data, and they decode what we write.
TEST(Base64, AgreesWithCoreutils) {
  // The process id in the name keeps test runs going on at the same time out of each other's
  // files.
  const fs::path dir = fs::temp_directory_path() / ("halvorin_b64_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 rng(1234);
  // 1, 2 and 3 cover each padding length. 57 bytes fill exactly one 76-character line and 58 spill
  // onto a second. 4099 is more than the 4096-byte buffer in run().
  for (std::size_t len : {1u, 2u, 3u, 57u, 58u, 1000u, 4099u}) {
    std::vector<std::uint8_t> data(len);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    const fs::path bin = dir / "data.bin";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the command reads it.
    std::ofstream(bin, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());

    const std::string ours = b64::encode(data);
    // "-w 0" turns off line wrapping, which encode does not do.
    EXPECT_EQ(run("base64 -w 0 " + bin.string()), ours) << len;

    std::string wrapped = run("base64 " + bin.string());
    EXPECT_EQ(b64::decode(wrapped), data) << len;
    std::string crlf;
    for (char c : wrapped) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_EQ(b64::decode(crlf), data) << len;

    const fs::path txt = dir / "data.txt";
    std::ofstream(txt, std::ios::binary) << ours;
    const std::string back = run("base64 -d " + txt.string());
    EXPECT_EQ(std::vector<std::uint8_t>(back.begin(), back.end()), data) << len;
  }
  // The checks above record a mismatch and carry on, so the directory is removed even then.
  fs::remove_all(dir);
}
