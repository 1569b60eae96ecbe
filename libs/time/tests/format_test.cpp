/*
 * Tests reading and writing a position as text in each time format, and looking formats up by
 * name. Session holds the settings that parse_position and format_position need, and the tables
 * feed it texts or samples. At its defaults a tick is 25 samples, a beat 24000, a bar 96000 and a
 * frame 2000, from which the expected numbers follow. Edge cases cover empty, malformed and
 * overflowing text, a zero sample rate and the ends of the 64-bit range.
 */
#include <halvorin/time/format.hpp>

#include <gtest/gtest.h>

#include <limits>

namespace halvorin::time {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Default map, 48 kHz, 24 fps, timecode start 0 unless a case says otherwise.
struct Session {
  TempoMap tempo;
  std::uint32_t rate = 48000;
  FrameRate fps = FrameRate::Fps24;
  // In samples. The timecode cases expect it to be added when writing and subtracted when reading.
  std::int64_t start = 0;

  TimeResult<std::int64_t> parse(std::string_view text, TimeFormat f) const {
    return parse_position(text, f, rate, tempo, fps, start);
  }
  std::string format(std::int64_t s, TimeFormat f) const {
    return format_position(s, f, rate, tempo, fps, start);
  }
};

// One row type serves both directions: text to samples when parsing, samples to text when
// formatting.
struct Good {
  TimeFormat format;
  const char* text;
  std::int64_t samples;
};

TEST(ParsePosition, ReadsEveryFormat) {
  const Good cases[] = {
      {TimeFormat::BarsBeats, "1|1|0", 0},
      {TimeFormat::BarsBeats, "2", 96000},
      {TimeFormat::BarsBeats, "1 3 480", 60000},
      {TimeFormat::BarsBeats, "0", -96000},
      {TimeFormat::BarsBeats, "1.2.3.4", 24075},
      {TimeFormat::BarsBeats, "1|0|-5", 0},
      {TimeFormat::BarsBeats, "1| 2| 480", 36000},
      {TimeFormat::BarsBeats, "1||2||480", 36000},
      {TimeFormat::BarsBeats, " +3|-1 ", 192000},
      {TimeFormat::MinSecs, "1:30", 4320000},
      {TimeFormat::MinSecs, "90", 4320000},
      {TimeFormat::MinSecs, "1:30.5", 4344000},
      {TimeFormat::MinSecs, "-0.5", -24000},
      {TimeFormat::MinSecs, "-1:30", -4320000},
      {TimeFormat::MinSecs, "1e1", 480000},
      {TimeFormat::MinSecs, " 1 : 2 ", 2976000},
      {TimeFormat::MinSecs, ".5", 24000},
      {TimeFormat::MinSecs, "2.", 96000},
      {TimeFormat::MinSecs, "-0:-0", 0},
      {TimeFormat::MinSecs, "1e-999", 0},
      {TimeFormat::MinSecs,
       "0.0000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "000000000000000000000000000000000000000000000000000000000000000000000000001e5",
       0},
      {TimeFormat::MinSecs, "1e300", kMax},
      {TimeFormat::MinSecs, "-1e300", -kMax},
      {TimeFormat::Timecode, "01:00:00:00", 172800000},
      {TimeFormat::Timecode, "-00:00:00:01", -2000},
      {TimeFormat::FeetFrames, "1+08", 48000},
      {TimeFormat::FeetFrames, "0+20", 40000},
      {TimeFormat::FeetFrames, "-1+15", -2000},
      {TimeFormat::FeetFrames, "1++2", 36000},
      {TimeFormat::FeetFrames, " 1 + 2 ", 36000},
      {TimeFormat::FeetFrames, "9223372036854775807+1", 0},  // beyond 64-bit samples
      {TimeFormat::Samples, "1,000,000", 1000000},
      {TimeFormat::Samples, "1_000", 1000},
      {TimeFormat::Samples, "-48_000", -48000},
      {TimeFormat::Samples, "+5", 5},
      {TimeFormat::Samples, "-9223372036854775808", kMin},
      {TimeFormat::Samples, "\t42\n", 42},
  };
  const Session s;
  for (const auto& c : cases) {
    auto r = s.parse(c.text, c.format);
    // A failed result holds no value, so the test must stop here before r is dereferenced.
    ASSERT_TRUE(r) << c.text << ": " << r.error().message();
    EXPECT_EQ(*r, c.samples) << c.text;
  }
}

TEST(ParsePosition, FailuresCarryTheTrimmedTextAndKind) {
  struct Bad {
    TimeFormat format;
    const char* text;
    const char* message;
  };
  // In Min:Secs a minus is accepted at the front, but not before the seconds of a pair and not
  // with a space after it. 1e999 is beyond a double and fails, whereas 1e300 in the table of good
  // texts is finite and clamps. Feet+Frames needs a number on both sides of the plus, and a lone
  // grouping mark is not a Samples value.
  const Bad cases[] = {
      {TimeFormat::BarsBeats, "", "cannot parse `` as a Bars|Beats value"},
      {TimeFormat::BarsBeats, " | ", "cannot parse `|` as a Bars|Beats value"},
      {TimeFormat::BarsBeats, "1|x", "cannot parse `1|x` as a Bars|Beats value"},
      {TimeFormat::BarsBeats, "1\t2", "cannot parse `1\t2` as a Bars|Beats value"},
      {TimeFormat::BarsBeats, "99999999999999999999",
       "cannot parse `99999999999999999999` as a Bars|Beats value"},
      {TimeFormat::MinSecs, "1:2:3", "cannot parse `1:2:3` as a Min:Secs value"},
      {TimeFormat::MinSecs, "1:-5", "cannot parse `1:-5` as a Min:Secs value"},
      {TimeFormat::MinSecs, "-1:-5", "cannot parse `-1:-5` as a Min:Secs value"},
      {TimeFormat::MinSecs, "inf", "cannot parse `inf` as a Min:Secs value"},
      {TimeFormat::MinSecs, "NaN", "cannot parse `NaN` as a Min:Secs value"},
      {TimeFormat::MinSecs, "1e999", "cannot parse `1e999` as a Min:Secs value"},
      {TimeFormat::MinSecs, "- 5", "cannot parse `- 5` as a Min:Secs value"},
      {TimeFormat::MinSecs, "1:", "cannot parse `1:` as a Min:Secs value"},
      {TimeFormat::MinSecs, ".", "cannot parse `.` as a Min:Secs value"},
      {TimeFormat::MinSecs, "1e", "cannot parse `1e` as a Min:Secs value"},
      {TimeFormat::MinSecs, "0x10", "cannot parse `0x10` as a Min:Secs value"},
      {TimeFormat::Timecode, " 1::2 ", "cannot parse `1::2` as a timecode value"},
      {TimeFormat::FeetFrames, "12", "cannot parse `12` as a Feet+Frames value"},
      {TimeFormat::FeetFrames, "+5", "cannot parse `+5` as a Feet+Frames value"},
      {TimeFormat::FeetFrames, "5+", "cannot parse `5+` as a Feet+Frames value"},
      {TimeFormat::Samples, ",", "cannot parse `,` as a Samples value"},
      {TimeFormat::Samples, "_", "cannot parse `_` as a Samples value"},
      {TimeFormat::Samples, "1 000", "cannot parse `1 000` as a Samples value"},
      {TimeFormat::Samples, "-", "cannot parse `-` as a Samples value"},
      {TimeFormat::Samples, "9223372036854775808", "cannot parse `9223372036854775808` as a Samples value"},
  };
  const Session s;
  for (const auto& c : cases) {
    auto r = s.parse(c.text, c.format);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(ParsePosition, TimecodeCountsFromTheSessionStart) {
  Session s;
  s.start = 172800000;  // 01:00:00:00 at 24 fps
  EXPECT_EQ(s.parse("01:00:00:00", TimeFormat::Timecode), 0);
  // One frame before the start, hence minus 2000 samples.
  EXPECT_EQ(s.parse("00:59:59:23", TimeFormat::Timecode), -2000);
  EXPECT_EQ(s.format(0, TimeFormat::Timecode), "01:00:00:00");
  EXPECT_EQ(s.format(-2000, TimeFormat::Timecode), "00:59:59:23");
  // Feet and frames ignore the timecode start.
  EXPECT_EQ(s.parse("1+08", TimeFormat::FeetFrames), 48000);
  EXPECT_EQ(s.format(48000, TimeFormat::FeetFrames), "1+08");
  // Subtracting a start of kMin would overflow, so the result stops at kMax.
  s.start = kMin;
  EXPECT_EQ(s.parse("1", TimeFormat::Timecode), kMax);
  // Start plus position would overflow as well and stops at kMax, so the label equals that of kMax
  // itself.
  s.start = kMax;
  EXPECT_EQ(s.format(kMax, TimeFormat::Timecode), Timecode::from_samples(kMax, s.fps, s.rate).format(s.fps));
}

TEST(FormatPosition, WritesEveryFormat) {
  // Bars|Beats rounds to the nearest tick: -13 / 25 = -0.52 becomes tick -1, shown as bar 0, beat
  // 4, tick 959, while sample -1 becomes tick 0. Min:Secs cuts to whole milliseconds, so 47
  // samples (0.98 ms) show as .000 and 47999 as .999, and minutes do not roll over into hours.
  // Timecode floors, so sample -1 is already in frame -1.
  const Good cases[] = {
      {TimeFormat::BarsBeats, "1| 1| 000", 0},
      {TimeFormat::BarsBeats, "1| 2| 000", 24000},
      {TimeFormat::BarsBeats, "1| 1| 000", -1},
      {TimeFormat::BarsBeats, "0| 4| 959", -13},
      {TimeFormat::BarsBeats, "3| 1| 000", 192012},
      {TimeFormat::BarsBeats, "12| 3| 480", 11 * 96000 + 2 * 24000 + 12000},
      {TimeFormat::MinSecs, "1:30.500", 4344000},
      {TimeFormat::MinSecs, "-0:00.500", -24000},
      {TimeFormat::MinSecs, "0:00.000", 47},
      {TimeFormat::MinSecs, "60:00.000", 172800000},
      {TimeFormat::MinSecs, "0:02.000", 96000},
      {TimeFormat::MinSecs, "0:00.999", 47999},
      {TimeFormat::MinSecs, "-3202559735019:01.152", kMin},
      {TimeFormat::Timecode, "01:00:00:00", 172800000},
      {TimeFormat::Timecode, "-00:00:00:01", -1},
      {TimeFormat::FeetFrames, "1+08", 48000},
      {TimeFormat::FeetFrames, "-1+15", -2000},
      {TimeFormat::FeetFrames, "12+08", (12 * 16 + 8) * 2000},
      {TimeFormat::Samples, "-42", -42},
      {TimeFormat::Samples, "9223372036854775807", kMax},
  };
  const Session s;
  for (const auto& c : cases) EXPECT_EQ(s.format(c.samples, c.format), c.text) << c.samples;

  Session drop;
  drop.fps = FrameRate::Fps29_97Drop;
  // 2882880 samples are 1800 frames; two labels are skipped at the first minute, and the semicolon
  // marks drop-frame.
  EXPECT_EQ(drop.format(2882880, TimeFormat::Timecode), "00:01:00;02");
  Session silent;
  silent.rate = 0;
  EXPECT_EQ(silent.format(0, TimeFormat::MinSecs), "0:00.000");
  // Without a rate, a negative position runs to the limit: the digits are kMax milliseconds, or
  // 9223372036854775.807 seconds.
  EXPECT_EQ(silent.format(-5, TimeFormat::MinSecs), "-153722867280912:55.807");
}

TEST(TimeFormat, NamesAndIds) {
  EXPECT_EQ(time_format_id(TimeFormat::FeetFrames), "feet_frames");
  EXPECT_EQ(time_format_label(TimeFormat::BarsBeats), "Bars|Beats");
  EXPECT_EQ(time_format_kind(TimeFormat::Timecode), "timecode");
  struct Case {
    const char* text;
    std::optional<TimeFormat> format;
  };
  // Labels match in any letter case, but ids with an underscore match just as written, so MIN:SECS
  // is found and Min_Secs is not. Surrounding spaces are not trimmed.
  const Case cases[] = {
      {"samples", TimeFormat::Samples},
      {"Samples", TimeFormat::Samples},
      {"SAMPLES", TimeFormat::Samples},
      {"min_secs", TimeFormat::MinSecs},
      {"min:secs", TimeFormat::MinSecs},
      {"MIN:SECS", TimeFormat::MinSecs},
      {"feet+frames", TimeFormat::FeetFrames},
      {"bars|beats", TimeFormat::BarsBeats},
      {"TimeCode", TimeFormat::Timecode},
      {"Min_Secs", std::nullopt},
      {"FEET_FRAMES", std::nullopt},
      {"Bars_Beats", std::nullopt},
      {"", std::nullopt},
      {" samples", std::nullopt},
      {"sample", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(time_format_from_id(c.text), c.format) << c.text;
}

}  // namespace
}  // namespace halvorin::time
