/*
 * Checks the number, text, logging and copy-on-write helpers, mainly at their edges: limits, NaN,
 * malformed UTF-8 and shared handles. The cases are independent except that logging uses a
 * process-wide sink, which its test expects to find empty and empties again.
 */
#include <halvorin/base/log.hpp>
#include <halvorin/base/numbers.hpp>
#include <halvorin/base/text.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using namespace halvorin::base;

TEST(Numbers, FloatToIntegerRoundsHalvesAwayAndSaturates) {
  const double inf = std::numeric_limits<double>::infinity();
  const auto max = std::numeric_limits<std::int64_t>::max();
  const auto min = std::numeric_limits<std::int64_t>::min();
  struct Case {
    double in;
    std::int64_t out;
  } cases[] = {{0.5, 1},      {-0.5, -1},  {1.49, 1},   {2.5, 3},    {-2.5, -3}, {std::nan(""), 0},
               {inf, max},    {-inf, min}, {1e300, max}, {-1e300, min}, {9223372036854775807.0, max}};
  // The last literal in the table can't be held exactly and becomes 2^63, so it tests the
  // saturating branch, not the cast.
  for (const auto& c : cases) EXPECT_EQ(f64_to_i64(c.in), c.out) << c.in;
  EXPECT_EQ(f64_to_u64(-3.0), 0u);
  EXPECT_EQ(f64_to_u32(5e9), 4294967295u);
}

TEST(Numbers, SaturatingArithmetic) {
  const auto max = std::numeric_limits<std::int64_t>::max();
  const auto min = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(sat_add(max, 1), max);
  EXPECT_EQ(sat_add(min, -1), min);
  EXPECT_EQ(sat_sub(min, 1), min);
  EXPECT_EQ(sat_sub(max, -1), max);
  EXPECT_EQ(sat_sub(5, 7), -2);
  EXPECT_EQ(sat_mul(max, -2), min);
}

TEST(Numbers, NarrowingToF32NeverOverflowsUndefined) {
  EXPECT_EQ(narrow_f32(1e39), std::numeric_limits<float>::infinity());
  EXPECT_EQ(narrow_f32(-1e39), -std::numeric_limits<float>::infinity());
  EXPECT_EQ(narrow_f32(0.1), 0.1f);
  // The largest float is itself in range and must not turn into infinity.
  EXPECT_EQ(narrow_f32(static_cast<double>(std::numeric_limits<float>::max())),
            std::numeric_limits<float>::max());
  EXPECT_TRUE(std::isnan(narrow_f32(std::nan(""))));
}

TEST(Text, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(trim("  a b \t\n"), "a b");
  EXPECT_EQ(trim("\u3000\u00A0x\u2003"), "x");
  EXPECT_EQ(trim("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");  // zero-width space is not white space
  // The spaces go from both ends, but the invalid byte between them stays.
  EXPECT_EQ(trim(" \xFF "), "\xFF");
  EXPECT_EQ(trim(""), "");
}

TEST(Text, CaseFoldingIsAsciiOnly) {
  EXPECT_TRUE(eq_ignore_ascii_case("Bus A", "bUS a"));
  // Both letters take two bytes and differ in the second one, so the answer comes from comparing
  // bytes, not lengths.
  EXPECT_FALSE(eq_ignore_ascii_case("\u00C9", "\u00E9"));
  EXPECT_EQ(to_ascii_lower("ÀBC"), "Àbc");
}

TEST(Text, LossyUtf8ReplacesInvalidRuns) {
  EXPECT_EQ(utf8_lossy("ok"), "ok");
  EXPECT_EQ(utf8_lossy("a\xFF" "b"), "a\uFFFD" "b");
  EXPECT_EQ(utf8_lossy("\xE2\x82"), "\uFFFD");      // truncated sequence: one replacement
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\uFFFD\uFFFD\uFFFD");  // surrogates are invalid
  // An overlong form of NUL, refused at its lead byte.
  EXPECT_FALSE(is_valid_utf8("\xC0\x80"));
  // A bad or a good sequence at every place in and around the runs of ASCII read a word at a time.
  for (std::size_t at = 0; at < 20; ++at) {
    const std::string ascii(24, 'a');
    EXPECT_FALSE(is_valid_utf8(ascii.substr(0, at) + "\xFF" + ascii.substr(at))) << at;
    EXPECT_FALSE(is_valid_utf8(ascii.substr(0, at) + "\xE2\x82")) << at;
    EXPECT_TRUE(is_valid_utf8(ascii.substr(0, at) + "\u2026" + ascii.substr(at))) << at;
  }
  EXPECT_EQ(utf8_length("h\u00E9\u2026"), 3u);
}

TEST(Log, NoSinkByDefaultAndCapturedWhenInstalled) {
  // Holds only while no earlier test in the same process has left a sink installed.
  EXPECT_FALSE(log::enabled());
  std::vector<std::string> seen;
  log::set_sink([&](log::Level l, std::string_view t, std::string_view m) {
    seen.push_back(std::string(log::level_name(l)) + " " + std::string(t) + ": " + std::string(m));
  });
  log::warn("halvorin_time", "value {}", 3);
  // The sink refers to the local vector, so it has to be removed before the test returns.
  log::set_sink({});
  log::warn("halvorin_time", "dropped");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], "warn halvorin_time: value 3");
}

#include <halvorin/base/cow.hpp>

TEST(Cow, CopiesShareUntilWritten) {
  Cow<std::vector<int>> a(std::vector<int>{1, 2, 3});
  Cow<std::vector<int>> b = a;
  EXPECT_TRUE(a.same(b));
  // Two handles share the vector here, so mut() clones it first and a keeps its three elements.
  b.mut().push_back(4);
  EXPECT_FALSE(a.same(b));
  EXPECT_EQ(a->size(), 3u);
  EXPECT_EQ(b->size(), 4u);
  Cow<std::vector<int>> c = b;
  c.mut()[0] = 1;  // same contents after the write: equal but not shared
  // The pointers differ now, so the comparison falls through to the contents.
  EXPECT_EQ(b, c);
  Cow<std::vector<int>> solo(std::vector<int>{5});
  const int* before = solo->data();
  solo.mut().front() = 6;  // sole owner: no clone
  // An unchanged data pointer shows that the write happened in place.
  EXPECT_EQ(solo->data(), before);
}
