/*
 * Pins down how command-line text becomes values: time arguments, `ID=JSON` command specs, option
 * lookup and missing-media warnings. The first two tests walk tables of input and expected result,
 * comparing parsed values through their `json::dump` text; the last queries one argument list in
 * several ways. The tests share no state, so their order does not matter.
 */
#include "cli.hpp"

#include <halvorin/json/value.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvorin::cli {
namespace {

TEST(TimeArg, NumbersBecomeSecondsAndEverythingElseText) {
  struct Case {
    const char* text;
    const char* json;
  };
  // The whole text must read as a number, so " 12" and "1_000" stay text. 1e400 is too large for a
  // double and, like inf and NaN, dumps as null because JSON has no such number.
  const Case cases[] = {
      {"12", R"({"seconds":12.0})"},
      {"12.5", R"({"seconds":12.5})"},
      {"-0.25", R"({"seconds":-0.25})"},
      {"+3", R"({"seconds":3.0})"},
      {".5", R"({"seconds":0.5})"},
      {"5.", R"({"seconds":5.0})"},
      {"1e3", R"({"seconds":1000.0})"},
      {"2.5E-1", R"({"seconds":0.25})"},
      {"1e400", R"({"seconds":null})"},
      {"inf", R"({"seconds":null})"},
      {"-Infinity", R"({"seconds":null})"},
      {"NaN", R"({"seconds":null})"},
      {"1|1|000", R"("1|1|000")"},
      {" 12", R"(" 12")"},
      {"12 ", R"("12 ")"},
      {"0x10", R"("0x10")"},
      {"1_000", R"("1_000")"},
      {".", R"(".")"},
      {"1e", R"("1e")"},
      {"e5", R"("e5")"},
      {"", R"("")"},
      {"infinit", R"("infinit")"},
      {"0:12.500", R"("0:12.500")"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::dump(time_arg(c.text)), c.json) << c.text;
}

TEST(ParseCmdSpec, SplitsAtTheFirstEquals) {
  struct Case {
    const char* spec;
    const char* id;
    const char* params;  // null: an error
  };
  // Without an equals sign the params are `{}`, but `x=` is an error: its JSON text is empty.
  // `a=b=c` gives id `a` and the unparsable `b=c`.
  const Case cases[] = {
      {"track.new", "track.new", "{}"},
      {R"(track.new={"name":"Lead"})", "track.new", R"({"name":"Lead"})"},
      {"x= [1, 2] ", "x", "[1,2]"},
      {"x=5", "x", "5"},
      {"x=null", "x", "null"},
      {"=1", "", "1"},
      {"a=b=c", "a", nullptr},
      {R"(x={"a":)", "x", nullptr},
      {"x=", "x", nullptr},
      {"x={} {}", "x", nullptr},
  };
  for (const auto& c : cases) {
    const auto r = parse_cmd_spec(c.spec);
    if (!c.params) {
      ASSERT_FALSE(r) << c.spec;
      // Searching backwards from position 0 can match only at the start, so this is a prefix
      // check.
      EXPECT_EQ(r.error().rfind(std::string(c.id) + ": bad JSON: ", 0), 0u) << r.error();
      EXPECT_NE(r.error().find(" at line 1 column "), std::string::npos) << r.error();
      continue;
    }
    ASSERT_TRUE(r) << c.spec << ": " << r.error();
    EXPECT_EQ(r->first, c.id);
    EXPECT_EQ(json::dump(r->second), c.params);
  }
}

TEST(SharedRoutines, OptionValuesAndWarnings) {
  const std::vector<std::string> args = {"--in", "--demo", "--cmd", "a", "--in", "b", "--save"};
  // The first `--in` wins over the later one, and the argument after it is its value even when it
  // looks like a flag.
  EXPECT_EQ(arg_value(args, "--in"), "--demo");
  EXPECT_EQ(arg_value(args, "--cmd"), "a");
  EXPECT_EQ(arg_value(args, "--save"), std::nullopt);
  EXPECT_EQ(arg_value(args, "--bounce"), std::nullopt);
  EXPECT_TRUE(has_flag(args, "--demo"));
  EXPECT_FALSE(has_flag(args, "--dem"));
  EXPECT_EQ(missing_warnings({"a.wav", "b.wav: malformed audio: x"}),
            (std::vector<std::string>{"warning: missing media: a.wav",
                                      "warning: missing media: b.wav: malformed audio: x"}));
}

}  // namespace
}  // namespace halvorin::cli
