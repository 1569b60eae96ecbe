/*
 * Checks how automation parameters and modes are parsed, labelled, ordered and turned into JSON,
 * and how a lane's point list answers time queries and edits. Cases mostly sit in small tables
 * that a loop runs through, and the failing row is streamed into the message. Each test builds its
 * own lanes, so the tests share only the constants and the two small helpers below and can run in
 * any sequence. JSON reads go through read_ok, value_error and text_error, which turn a result
 * into a value or an error message. Float results are compared with EXPECT_EQ, without tolerance,
 * so a change in rounding or in the order of the arithmetic can fail a test.
 */
#include "json_helpers.hpp"

#include <halvorin/model/automation.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

using namespace halvorin::model::automation;
using namespace halvorin::model::testing;
namespace json = halvorin::json;

namespace {

// The two ends of the time type, used where adding to a time or subtracting two times would
// overflow plain 64-bit arithmetic.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Leaves the enabled flag at its default, which no test using this helper looks at; the JSON test
// sets the flag itself.
AutomationLane lane(AutoParam p, std::vector<AutomationPoint> pts) {
  return AutomationLane{std::move(p), std::move(pts)};
}

// Drops the values, so that a check can look at order and count of the points alone.
std::vector<std::int64_t> times(const AutomationLane& l) {
  std::vector<std::int64_t> t;
  for (const auto& p : l.points) t.push_back(p.at);
  return t;
}

}  // namespace

// Outer white space and letter case do not matter, and the whole text must match. Pan numbers in
// text start at 1 while the parameter counts from 0, so "PAN2" is pan(1) and "pan0" is refused.
// Send and insert slots are a letter (b is 1) or a decimal number taken as it is (10 is 10). Only
// the first two colons split a plugin text: "plugin:b:x:y" names "x:y". The name is folded to
// lower case and may be empty, but its colon must be there.
TEST(AutoParam, Parse) {
  struct Case {
    const char* text;
    std::optional<AutoParam> param;
  } cases[] = {
      {"  Volume\t", AutoParam::volume()},
      {"vol", AutoParam::volume()},
      {"pan", AutoParam::pan(0)},
      {"Pan1", AutoParam::pan(0)},
      {"PAN2", AutoParam::pan(1)},
      {"pan3", std::nullopt},
      {"pan0", std::nullopt},
      {"MUTE", AutoParam::mute()},
      {"send_B_Level", AutoParam::send_level(1)},
      {"send_10_pan", AutoParam::send_pan(10)},
      {"send_z_mute", AutoParam::send_mute(25)},
      {"send_300_mute", std::nullopt},
      {"send_a_level_x", std::nullopt},
      {"send_a", std::nullopt},
      {"send__level", std::nullopt},
      {"plugin:A:Cutoff", AutoParam::plugin(0, "cutoff")},
      {"plugin:b:", AutoParam::plugin(1, "")},
      {"plugin:b:x:y", AutoParam::plugin(1, "x:y")},
      {"plugin:+12:Gain", AutoParam::plugin(12, "gain")},
      {"plugin:b", std::nullopt},
      {"plugin:ab:x", std::nullopt},
      {"volume2", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(AutoParam::parse(c.text), c.param) << '"' << c.text << '"';
}

// The limit applies to the value and not to the number of digits: a long run of zeros before 1
// still gives 1, 255 is the last slot and 256 is refused. The twenty nines exceed even 64 bits and
// must be refused, not wrapped into range. One leading plus is allowed, but a sign needs digits
// after it, and a letter must stand alone.
TEST(AutoParam, LetterSlot) {
  struct Case {
    const char* text;
    std::optional<std::uint8_t> slot;
  } cases[] = {{"a", 0},
               {"Z", 25},
               {"z", 25},
               {"7", 7},
               {"+7", 7},
               {"007", 7},
               {"255", 255},
               {"+255", 255},
               {"256", std::nullopt},
               {"-1", std::nullopt},
               {"+", std::nullopt},
               {"-", std::nullopt},
               {"", std::nullopt},
               {"ab", std::nullopt},
               {"1a", std::nullopt},
               {"++1", std::nullopt},
               {"00000000000000000000001", 1},
               {"99999999999999999999", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(letter_slot(c.text), c.slot) << '"' << c.text << '"';
}

// Labels count from 1 or from A where the parameter counts from 0: pan(1) is "pan 2" and
// send_pan(24) is "send Y pan". The first pan carries no number. Slots past 25 have no letter
// left, so slot 30 shows as Z, and such labels do not identify a slot. Plugin parameters span the
// whole finite float range.
TEST(AutoParam, LabelsRangesAndOrder) {
  struct Case {
    AutoParam p;
    const char* label;
    float min, max;
    bool stepped;
  } cases[] = {
      {AutoParam::volume(), "volume", -144, 12, false},
      {AutoParam::pan(0), "pan", -1, 1, false},
      {AutoParam::pan(1), "pan 2", -1, 1, false},
      {AutoParam::mute(), "mute", 0, 1, true},
      {AutoParam::send_level(1), "send B level", -144, 12, false},
      {AutoParam::send_pan(24), "send Y pan", -1, 1, false},
      {AutoParam::send_mute(30), "send Z mute", 0, 1, true},
      {AutoParam::plugin(2, "gain"), "insert C gain", -3.4028235e38f, 3.4028235e38f, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.p.label(), c.label);
    EXPECT_EQ(c.p.min(), c.min) << c.label;
    EXPECT_EQ(c.p.max(), c.max) << c.label;
    EXPECT_EQ(c.p.stepped(), c.stepped) << c.label;
  }
  // The list starts out of order, so sorting has to do the work. Kind decides first, then the
  // index (pan 0 before pan 1), and for plugins in one slot the name, compared as text: "a", "ab",
  // "b".
  std::vector<AutoParam> v = {AutoParam::plugin(0, "b"), AutoParam::mute(), AutoParam::plugin(0, "a"),
                              AutoParam::volume(),       AutoParam::pan(1), AutoParam::plugin(0, "ab"),
                              AutoParam::send_level(0),  AutoParam::pan(0)};
  std::sort(v.begin(), v.end());
  EXPECT_EQ(v, (std::vector<AutoParam>{AutoParam::volume(), AutoParam::pan(0), AutoParam::pan(1),
                                       AutoParam::mute(), AutoParam::send_level(0), AutoParam::plugin(0, "a"),
                                       AutoParam::plugin(0, "ab"), AutoParam::plugin(0, "b")}));
}

TEST(AutoParam, Json) {
  struct Case {
    AutoParam p;
    const char* compact;
  } cases[] = {
      {AutoParam::volume(), R"("Volume")"},
      {AutoParam::mute(), R"("Mute")"},
      {AutoParam::pan(1), R"({"Pan":1})"},
      {AutoParam::send_level(2), R"({"SendLevel":2})"},
      {AutoParam::send_pan(3), R"({"SendPan":3})"},
      {AutoParam::send_mute(255), R"({"SendMute":255})"},
      {AutoParam::plugin(1, "Cut:Off"), R"({"Plugin":{"param":"Cut:Off","slot":1}})"},
  };
  // Dumping a parsed value puts object keys in alphabetical order, so "param" comes before "slot"
  // here; the direct text form checked after the loop keeps "slot" first. Unlike parse, JSON keeps
  // the case of a plugin name, as "Cut:Off" shows.
  for (const auto& c : cases) {
    EXPECT_EQ(json::dump(json::to_value(c.p)), c.compact);
    EXPECT_EQ(json::from_text<AutoParam>(json::to_text(c.p)), c.p) << c.compact;
    EXPECT_EQ(read_ok<AutoParam>(c.compact), c.p);
  }
  EXPECT_EQ(json::to_text(AutoParam::plugin(0, "g")),
            "{\n  \"Plugin\": {\n    \"slot\": 0,\n    \"param\": \"g\"\n  }\n}");
  // A variant without data may also be written as an object holding null, and unknown fields of a
  // plugin object are skipped.
  EXPECT_EQ(read_ok<AutoParam>(R"({"Volume": null})"), AutoParam::volume());
  EXPECT_EQ(read_ok<AutoParam>(R"({"Plugin": {"param": "x", "slot": 2, "other": 1}})"),
            AutoParam::plugin(2, "x"));

  // Both readers must give the same wording. Variant names are case-sensitive here, so "volume"
  // fails although parse accepts it, and a plugin's fields cannot be given as an array, although
  // lanes and points can.
  struct Bad {
    const char* json;
    const char* error;
  } bad[] = {
      {R"({"Plugin": [0, "cutoff"]})", "invalid type: sequence, expected struct variant"},
      {R"({"Plugin": {"slot": 0}})", "missing field `param`"},
      {R"({"Pan": 256})", "invalid value: integer `256`, expected u8"},
      {R"("Pan")", "invalid type: unit variant, expected newtype variant"},
      {R"("volume")",
       "unknown variant `volume`, expected one of `Volume`, `Pan`, `Mute`, `SendLevel`, `SendPan`, "
       "`SendMute`, "
       "`Plugin`"},
  };
  for (const auto& b : bad) {
    EXPECT_EQ(value_error<AutoParam>(b.json), b.error) << b.json;
    EXPECT_EQ(text_error<AutoParam>(b.json), b.error) << b.json;
  }
}

// Ids ignore case and allow a slash, an underscore or nothing between the two words, but not a
// space, and they are not trimmed. JSON takes only the exact variant name, so the label
// "touch/latch" works as an id and fails as JSON.
TEST(AutomationMode, IdsLabelsAndJson) {
  struct Case {
    const char* text;
    std::optional<AutomationMode> mode;
  } cases[] = {{"Touch/Latch", AutomationMode::TouchLatch},
               {"TOUCH_LATCH", AutomationMode::TouchLatch},
               {"TouchLatch", AutomationMode::TouchLatch},
               {"read", AutomationMode::Read},
               {"OFF", AutomationMode::Off},
               {"trim", AutomationMode::Trim},
               {" read", std::nullopt},
               {"touch latch", std::nullopt},
               {"", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(mode_from_id(c.text), c.mode) << '"' << c.text << '"';
  EXPECT_EQ(label(AutomationMode::TouchLatch), "touch/latch");
  EXPECT_EQ(label(AutomationMode::Write), "write");
  EXPECT_EQ(json::to_text(AutomationMode::TouchLatch), "\"TouchLatch\"");
  EXPECT_EQ(read_ok<AutomationMode>(R"({"Latch": null})"), AutomationMode::Latch);
  EXPECT_NE(value_error<AutomationMode>(R"("touch/latch")"), "ok");
  EXPECT_NE(value_error<AutomationMode>(R"("read")"), "ok");
}

TEST(AutomationLane, ValueAt) {
  // The second argument is the fallback, returned only when the lane has no points. A single point
  // holds for all times, before and after it.
  const AutomationLane empty = lane(AutoParam::volume(), {});
  EXPECT_EQ(empty.value_at(5, -3.0f), -3.0f);
  const AutomationLane one = lane(AutoParam::volume(), {{100, -6.0f}});
  for (std::int64_t t : {kMin, std::int64_t{0}, std::int64_t{100}, kMax})
    EXPECT_EQ(one.value_at(t, 0.0f), -6.0f);

  // Before the first point and after the last, the end values hold. Between points the value is
  // linear: at 50 it is -10 + 0.5 * 10 = -5, and at 150 it is 0 - 0.5 * 20 = -10.
  const AutomationLane ramp = lane(AutoParam::volume(), {{0, -10.0f}, {100, 0.0f}, {200, -20.0f}});
  EXPECT_EQ(ramp.value_at(-5, 1.0f), -10.0f);
  EXPECT_EQ(ramp.value_at(50, 1.0f), -5.0f);
  EXPECT_EQ(ramp.value_at(100, 1.0f), 0.0f);
  EXPECT_EQ(ramp.value_at(150, 1.0f), -10.0f);
  EXPECT_EQ(ramp.value_at(kMax, 1.0f), -20.0f);

  // Stepped parameters hold the earlier value right up to the next point: 99 still gives 0 and 100
  // gives 1, with nothing in between.
  const AutomationLane mute = lane(AutoParam::mute(), {{0, 0.0f}, {100, 1.0f}});
  EXPECT_EQ(mute.value_at(99, 0.5f), 0.0f);
  EXPECT_EQ(mute.value_at(100, 0.5f), 1.0f);
  const AutomationLane send_mute = lane(AutoParam::send_mute(0), {{0, 1.0f}, {10, 0.0f}});
  EXPECT_EQ(send_mute.value_at(9, 0.5f), 1.0f);

  // Interpolation is 32-bit throughout: the fraction 1/3 is a float, not a double.
  const AutomationLane third = lane(AutoParam::pan(0), {{0, 0.0f}, {3, 1.0f}});
  EXPECT_EQ(third.value_at(1, 0.0f), 1.0f / 3.0f);
  // Both time differences narrow to 16777216 as floats, so the fraction is exactly 1 (64-bit arithmetic
  // would land one below the end value).
  const AutomationLane fine = lane(AutoParam::plugin(0, "f"), {{0, 0.0f}, {16777217, 16777216.0f}});
  EXPECT_EQ(fine.value_at(16777216, 0.0f), 16777216.0f);

  // Two points at one time (possible in a lane read from a file): the last of them counts, no division by 0.
  const AutomationLane twice = lane(AutoParam::volume(), {{0, 0.0f}, {10, -1.0f}, {10, -3.0f}, {20, -5.0f}});
  // Leaving time 10, the ramp starts from the later twin: halfway from -3 to -5 is -4.
  EXPECT_EQ(twice.value_at(10, 0.0f), -3.0f);
  EXPECT_EQ(twice.value_at(15, 0.0f), -4.0f);
  const AutomationLane twice_last = lane(AutoParam::volume(), {{0, 0.0f}, {10, -1.0f}, {10, -3.0f}});
  EXPECT_EQ(twice_last.value_at(10, 0.0f), -3.0f);
  EXPECT_EQ(twice_last.value_at(11, 0.0f), -3.0f);
  // Extreme times do not overflow the time differences.
  const AutomationLane wide = lane(AutoParam::volume(), {{kMin, -10.0f}, {kMax, 10.0f}});
  // The span between the two points is 2^64 - 1, more than a signed 64-bit difference can hold.
  // Only a finite result is asked for, not an exact midpoint.
  EXPECT_TRUE(std::isfinite(wide.value_at(0, 0.0f)));
}

// Values are made fit before they are stored: NaN becomes 0, and the rest is clamped to the
// parameter's range, so infinity on a plugin becomes the largest finite float. Stepped parameters
// are clamped but not rounded, so 0.5 on a mute stays 0.5.
TEST(AutomationLane, SetPoint) {
  struct Case {
    AutoParam p;
    float in, stored;
  } cases[] = {
      {AutoParam::volume(), std::nanf(""), 0.0f},
      {AutoParam::volume(), 20.0f, 12.0f},
      {AutoParam::volume(), -200.0f, -144.0f},
      {AutoParam::pan(0), -std::numeric_limits<float>::infinity(), -1.0f},
      {AutoParam::mute(), 0.5f, 0.5f},
      {AutoParam::send_mute(0), 2.0f, 1.0f},
      {AutoParam::plugin(0, "x"), std::numeric_limits<float>::infinity(), 3.4028235e38f},
      {AutoParam::plugin(0, "x"), std::nanf(""), 0.0f},
  };
  for (const auto& c : cases) {
    AutomationLane l = lane(c.p, {});
    l.set_point(5, c.in);
    ASSERT_EQ(l.points.size(), 1u);
    EXPECT_EQ(l.points[0].value, c.stored) << c.p.label() << " " << c.in;
  }
  AutomationLane l = lane(AutoParam::volume(), {});
  // Points are added out of time order and must end up sorted. Setting time 30 again replaces its
  // value -3 with -1 instead of adding a fifth point.
  for (std::int64_t t : {50, 10, 30, 70}) l.set_point(t, static_cast<float>(-t / 10));
  EXPECT_EQ(times(l), (std::vector<std::int64_t>{10, 30, 50, 70}));
  l.set_point(30, -1.0f);
  EXPECT_EQ(l.points.size(), 4u);
  EXPECT_EQ(l.points[1], (AutomationPoint{30, -1.0f}));
}

// The range includes its start and excludes its end, so 10 and 19 go while 20 stays. Empty and
// reversed ranges are tried first, on the full lane, where a wrong removal would also upset the
// later count of 2.
TEST(AutomationLane, ClearRange) {
  AutomationLane l = lane(AutoParam::volume(), {{5, 0}, {10, 0}, {19, 0}, {20, 0}});
  EXPECT_EQ(l.clear_range(20, 10), 0u);
  EXPECT_EQ(l.clear_range(10, 10), 0u);
  EXPECT_EQ(l.clear_range(10, 20), 2u);
  EXPECT_EQ(times(l), (std::vector<std::int64_t>{5, 20}));
}

TEST(AutomationLane, WriteRange) {
  // A written range becomes two points at its ends plus a guard point one tick outside each, which
  // keeps the new value from ramping into its surroundings. On an empty lane the guards take the
  // fallback, here -1.
  AutomationLane l = lane(AutoParam::volume(), {});
  l.write_range(100, 200, -6.0f, -1.0f);
  EXPECT_EQ(l.points, (std::vector<AutomationPoint>{{99, -1.0f}, {100, -6.0f}, {200, -6.0f}, {201, -1.0f}}));

  // A range starting at 0 gets no guard in front, as that would lie at time -1.
  AutomationLane from_zero = lane(AutoParam::volume(), {});
  from_zero.write_range(0, 200, -6.0f, 40.0f);  // the fallback is clamped too
  EXPECT_EQ(from_zero.points, (std::vector<AutomationPoint>{{0, -6.0f}, {200, -6.0f}, {201, 12.0f}}));

  // Equal or reversed ends write nothing, not even guard points.
  AutomationLane same = lane(AutoParam::volume(), {{0, 1.0f}});
  same.write_range(50, 50, -6.0f, 0.0f);
  same.write_range(60, 50, -6.0f, 0.0f);
  EXPECT_EQ(same.points, (std::vector<AutomationPoint>{{0, 1.0f}}));

  // Over the middle of a rising ramp: the guard points sit on the old ramp.
  AutomationLane ramp = lane(AutoParam::volume(), {{0, -100.0f}, {50, -70.0f}, {150, -30.0f}, {1000, 0.0f}});
  // The copy is needed because the write removes the point at 150 that shaped the old ramp. The
  // left guard holds the old value at 99, -70 + 0.49 * 40 = -50.4. The right guard sits at 201 but
  // holds the old value at 200, the end of the range.
  const AutomationLane old = ramp;
  ramp.write_range(100, 200, -50.0f, 0.0f);
  EXPECT_EQ(ramp.points, (std::vector<AutomationPoint>{{0, -100.0f},
                                                       {50, -70.0f},
                                                       {99, old.value_at(99, 0.0f)},
                                                       {100, -50.0f},
                                                       {200, -50.0f},
                                                       {201, old.value_at(200, 0.0f)},
                                                       {1000, 0.0f}}));

  // With the end at kMax there is no later tick for the right guard. It lands on kMax itself and
  // takes the place of the range's end point, so three points remain and the last one holds the
  // fallback 0.
  AutomationLane edge = lane(AutoParam::volume(), {});
  edge.write_range(kMax - 1, kMax, -6.0f, 0.0f);
  EXPECT_EQ(times(edge), (std::vector<std::int64_t>{kMax - 2, kMax - 1, kMax}));
  EXPECT_EQ(edge.points.back().value, 0.0f);
}

TEST(AutomationLane, Thin) {
  // A point exactly on the line between its neighbours goes even at tolerance 0, so the comparison
  // includes equality. The first and last points stay whatever the tolerance, as the second call
  // shows with 100.
  AutomationLane line = lane(AutoParam::volume(), {{0, 0.0f}, {10, 1.0f}, {20, 2.0f}});
  EXPECT_EQ(line.thin(0.0f), 1u);
  EXPECT_EQ(times(line), (std::vector<std::int64_t>{0, 20}));
  EXPECT_EQ(line.thin(100.0f), 0u);

  // A NaN or negative tolerance removes nothing, even from a perfectly straight line.
  for (float tol : {std::nanf(""), -1.0f}) {
    AutomationLane l = lane(AutoParam::volume(), {{0, 0.0f}, {10, 1.0f}, {20, 2.0f}});
    EXPECT_EQ(l.thin(tol), 0u);
    EXPECT_EQ(l.points.size(), 3u);
  }

  // The anchor moves to each point that stays; the line always runs to the next original point.
  AutomationLane zig = lane(AutoParam::volume(), {{0, 0.0f}, {10, 5.0f}, {20, 0.0f}, {30, 0.1f}, {40, 0.0f}});
  EXPECT_EQ(zig.thin(0.5f), 1u);
  EXPECT_EQ(times(zig), (std::vector<std::int64_t>{0, 10, 20, 40}));

  // Stepped lanes are thinned along straight lines too; points sharing a time never divide by zero.
  AutomationLane stepped = lane(AutoParam::mute(), {{0, 0.0f}, {0, 1.0f}, {5, 1.0f}, {10, 1.0f}});
  EXPECT_EQ(stepped.thin(0.0f), 1u);
  EXPECT_EQ(times(stepped), (std::vector<std::int64_t>{0, 0, 10}));
}

// Points at or after the start time move, are held between 0 and kMax, and the list is sorted
// again. When two points meet at one time, the one that was earlier before the shift survives: 100
// moved onto 50 is dropped in the second case, and in the third both reach 0 and value 1 remains.
TEST(AutomationLane, ShiftFrom) {
  struct Case {
    std::vector<AutomationPoint> in;
    std::int64_t from, delta;
    std::vector<AutomationPoint> out;
  } cases[] = {
      {{{60, 1}, {100, 2}, {150, 3}}, 100, -50, {{50, 2}, {60, 1}, {100, 3}}},
      {{{50, 1}, {100, 2}}, 100, -50, {{50, 1}}},
      {{{10, 1}, {20, 2}}, 0, -1000, {{0, 1}}},
      {{{10, 1}, {20, 2}}, 15, 100, {{10, 1}, {120, 2}}},
      {{{10, 1}, {kMax - 5, 2}}, 15, 100, {{10, 1}, {kMax, 2}}},
      {{{5, 1}}, 0, kMin, {{0, 1}}},
      {{}, 0, 5, {}},
  };
  for (const auto& c : cases) {
    AutomationLane l = lane(AutoParam::volume(), c.in);
    l.shift_from(c.from, c.delta);
    EXPECT_EQ(l.points, c.out) << c.from << " " << c.delta;
  }
}

TEST(AutomationLane, Json) {
  // The points are out of order and one time is negative, so a writer or reader that sorted or
  // clamped them would break the comparison.
  const AutomationLane l{AutoParam::send_level(2), {{0, 0.1f}, {-5, -144.0f}}, true};
  const std::string text = json::to_text(l);
  EXPECT_EQ(
      text,
      "{\n  \"param\": {\n    \"SendLevel\": 2\n  },\n  \"points\": [\n    {\n      \"at\": 0,\n      "
      "\"value\": "
      "0.1\n    },\n    {\n      \"at\": -5,\n      \"value\": -144.0\n    }\n  ],\n  \"enabled\": true\n}");
  // The same float looks different on the two routes: direct text writes the short form 0.1, while
  // a parsed value holds it widened to double.
  EXPECT_EQ(json::dump(json::to_value(l)),
            R"({"enabled":true,"param":{"SendLevel":2},"points":[{"at":0,"value":0.10000000149011612},)"
            R"({"at":-5,"value":-144.0}]})");
  EXPECT_EQ(json::from_text<AutomationLane>(text), l);

  // Read as they stand: unsorted, repeated and out-of-range points are kept.
  const AutomationLane raw =
      read_ok<AutomationLane>(R"({"param": "Mute", "points": [[10, 5], [3, 1e39], [3, 0]]})");
  // A missing "enabled" reads as false, in the object form and in the array form alike.
  EXPECT_FALSE(raw.enabled);
  EXPECT_EQ(raw.points.size(), 3u);
  // 1e39 is beyond the float range and reads as infinity instead of failing; set_point would have
  // clamped it.
  EXPECT_EQ(raw.points[1].value, std::numeric_limits<float>::infinity());
  EXPECT_TRUE(read_ok<AutomationLane>(R"(["Volume", [], true])").enabled);
  EXPECT_FALSE(read_ok<AutomationLane>(R"(["Volume", []])").enabled);

  // Times must be written as integers, so 1.0 is refused, while a value may be an integer.
  // 9223372036854775808 is 2^63, one past the largest time. The array form of a lane may leave out
  // only its last element, yet the message still speaks of 3.
  struct Bad {
    const char* json;
    const char* error;
  } bad[] = {
      {R"(["Volume"])", "invalid length 1, expected struct AutomationLane with 3 elements"},
      {R"({"param": "Volume"})", "missing field `points`"},
      {R"({"param": "Volume", "points": [{"at": 1.0, "value": 0}]})",
       "invalid type: floating point `1.0`, expected i64"},
      {R"({"param": "Volume", "points": [{"at": 1, "value": null}]})", "invalid type: null, expected f32"},
      {R"({"param": "Volume", "points": [{"at": 9223372036854775808, "value": 0}]})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"param": "Volume", "points": [[1]]})",
       "invalid length 1, expected struct AutomationPoint with 2 elements"},
  };
  for (const auto& b : bad) EXPECT_EQ(value_error<AutomationLane>(b.json), b.error) << b.json;
}
