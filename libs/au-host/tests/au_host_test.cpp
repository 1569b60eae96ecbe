/*
 * Checks id parsing, the error texts and creation through the public functions alone. The parsing
 * tests compare whole ids and then single fields, where the leftover text is visible too. The
 * creation test swaps the log sink for one that collects lines, because the log is the only thing
 * that tells a well-formed id from a refused one.
 */
#include <gtest/gtest.h>

#include <halvorin/au_host/au_host.hpp>
#include <halvorin/base/log.hpp>

#include <mutex>
#include <vector>

using namespace halvorin;
using au_host::AuError;
using au_host::parse_id;

TEST(AuIds, ParseIdReadsThreeCodesByLength) {
  using Codes = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>;
  struct Case {
    std::string_view id;
    std::optional<Codes> want;
  };
  // In "ab:c" the colon is part of the code, giving the byte 0x3A. The literal with `\x01` is
  // split because the following "d" would otherwise be read as another hexadecimal digit of the
  // escape.
  const Case cases[] = {
      {"au:aufx:abcd:efgh", Codes{0x61756678, 0x61626364, 0x65666768}},
      {"au:aufx:#0000000A:efgh", Codes{0x61756678, 10, 0x65666768}},
      {"au:aufx:ab:c:efgh", Codes{0x61756678, 0x61623A63, 0x65666768}},
      {"au:#61756D75:abcd:efgh", Codes{0x61756D75, 0x61626364, 0x65666768}},
      {"au:aumf:a b :#FFFFFFFF", Codes{0x61756D66, 0x61206220, 0xFFFFFFFF}},
      {"au:aufx:abcd:efgh:", std::nullopt},
      {"au:aufx:abc:efgh", std::nullopt},
      {"au:aufy:abcd:efgh", std::nullopt},
      {"au:aufx:#12345678X:efgh", std::nullopt},
      {"AU:aufx:abcd:efgh", std::nullopt},
      {"au:aufx:ab\x01"
       "d:efgh",
       std::nullopt},
      {"au:aufx:abcd:ef\xc3\xa9", std::nullopt},
      {"au:bad", std::nullopt},
      {"au:", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_id(c.id), c.want) << c.id;
}

TEST(AuIds, FieldFallsBackFromHashToFourCharacters) {
  // The tenth character is neither ":" nor the end, so "#123" becomes the code 0x23313233. The
  // expected pair stands in parentheses because the macro would split its arguments at the commas
  // inside the braces.
  EXPECT_EQ(au_host::parse_field("#12345678X"),
            (std::pair<std::uint32_t, std::string_view>{0x23313233, "45678X"}));
  EXPECT_EQ(au_host::parse_field("#1234567g"),
            (std::pair<std::uint32_t, std::string_view>{0x23313233, "4567g"}));
  EXPECT_EQ(au_host::parse_field("#00000001:x"), (std::pair<std::uint32_t, std::string_view>{1, ":x"}));
  EXPECT_EQ(au_host::parse_field(""), std::nullopt);
  EXPECT_EQ(au_host::parse_field("abc"), std::nullopt);
}

TEST(AuHost, ErrorTexts) {
  EXPECT_EQ(AuError{AuError::NotFound{"au:x"}}.message(), "no Audio Unit `au:x`");
  EXPECT_EQ((AuError{AuError::Create{"au:x", "why"}}.message()), "cannot create Audio Unit `au:x`: why");
  EXPECT_EQ(AuError{AuError::Process{"m"}}.message(), "Audio Unit processing: m");
  EXPECT_EQ(AuError{AuError::Unsupported{}}.message(), "Audio Units are not supported on this platform");
}

TEST(AuHost, CreateLogsWellFormedIdsAndNeverCreates) {
  std::mutex m;
  std::vector<std::pair<std::string, std::string>> lines;
  const auto previous =
      base::log::set_sink([&](base::log::Level level, std::string_view target, std::string_view msg) {
        // Guards `lines` should the sink be called from more than one thread.
        std::lock_guard lock(m);
        EXPECT_EQ(level, base::log::Level::Warn);
        lines.emplace_back(target, msg);
      });
  EXPECT_EQ(au_host::create("au:aufx:abcd:efgh"), nullptr);
  EXPECT_EQ(au_host::create("au:aufx:abcd:efgh"), nullptr);
  EXPECT_EQ(au_host::create("au:bad"), nullptr);
  EXPECT_EQ(au_host::create("clap:x"), nullptr);
  // The sink holds references to `m` and `lines`, so it must be replaced before they go out of
  // scope. The checks above are `EXPECT`, which carry on after a failure and so still reach this
  // line.
  base::log::set_sink(previous);
  using Line = std::pair<std::string, std::string>;
  const Line warn{"halvorin_au_host", "Audio Units are not supported on this platform"};
  // Two equal entries: a repeated id is logged again, while "au:bad" and "clap:x" add nothing.
  EXPECT_EQ(lines, (std::vector<Line>{warn, warn}));
}
