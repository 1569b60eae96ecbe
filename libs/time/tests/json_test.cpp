/*
 * Checks how the time library's records become JSON text and parsed value trees, and how they are
 * read back from both. A document struct holding many of the records goes through its own codec,
 * and its text is compared with a stored file before it is read again. The other tests use short
 * literals on single records: first the accepted forms, then the refusals, where a shared helper
 * expects the same message from the text reader and the value reader. Inputs on which the two
 * readers differ are checked outside that helper.
 */
#include "halvorin_test_data.hpp"

#include <halvorin/time/time.hpp>

#include <halvorin/json/json.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

namespace halvorin::time {
namespace {

namespace json = halvorin::json;

// Every record of the library nested the way the session document nests them.
struct Doc {
  SampleRate sample_rate;
  FrameRate frame_rate = FrameRate::Fps29_97Drop;
  TempoMap tempo;
  // Both event lists are empty here, unlike a default TempoMap, which starts with one tempo and
  // one meter event, so empty lists make the round trip too.
  TempoMap bare{{}, {}};
  Range selection{-5, 96000};
  TimeFormat main_counter = TimeFormat::BarsBeats;
  std::optional<TimeFormat> sub_counter;
  // This member and the three below take one GridValue form each, because the payload differs by
  // form: a note writes an object of three fields, seconds a bare number.
  GridValue grid = GridValue::note(NoteValue::Sixteenth, false, true);
  GridValue nudge = GridValue::seconds(0.1);
  GridValue frames = GridValue::frames(2);
  GridValue samples = GridValue::samples(-1024);
};

}  // namespace
}  // namespace halvorin::time

// An explicit specialization must stand in a namespace that encloses the primary template, so the
// test namespace is closed above and reopened below. Doc can still be named through halvorin::time
// because its unnamed namespace belongs to this same source file.
template <>
struct halvorin::json::Codec<halvorin::time::Doc> {
  // Keys here must match those in read. A member added to Doc has to go into this function, read
  // and the stored text together; changing just one breaks the golden comparison or the reading
  // back.
  static void write(Out& o, const halvorin::time::Doc& d) {
    o.begin_object();
    o.field("sample_rate", d.sample_rate);
    o.field("frame_rate", d.frame_rate);
    o.field("tempo", d.tempo);
    o.field("bare", d.bare);
    o.field("selection", d.selection);
    o.field("main_counter", d.main_counter);
    o.field("sub_counter", d.sub_counter);
    o.field("grid", d.grid);
    o.field("nudge", d.nudge);
    o.field("frames", d.frames);
    o.field("samples", d.samples);
    o.end_object();
  }
  static Status read(const Node& n, halvorin::time::Doc& d) {
    return Record(n, "Doc")
        .req("sample_rate", d.sample_rate)
        .req("frame_rate", d.frame_rate)
        .req("tempo", d.tempo)
        .req("bare", d.bare)
        .req("selection", d.selection)
        .req("main_counter", d.main_counter)
        .req("sub_counter", d.sub_counter)
        .req("grid", d.grid)
        .req("nudge", d.nudge)
        .req("frames", d.frames)
        .req("samples", d.samples)
        .finish();
  }
};

namespace halvorin::time {
namespace {

// Binary mode keeps line endings untranslated, which the exact comparison with the golden text
// needs. A file that cannot be opened gives an empty string, so the problem shows up as a text
// mismatch in the test.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Doc sample_doc() {
  Doc d;
  // The default map already has events at tick 0, so each list now holds two. Tick 3840 is the
  // start of bar 2 in 4/4, and 97.5 has an exact binary value, so comparing it with == after the
  // trip is sound.
  d.tempo.tempos.push_back({3840, 97.5});
  d.tempo.meters.push_back({3840, 7, 8});
  return d;
}

TEST(TimeJson, GoldenTextLayoutAndRoundTrip) {
  const Doc d = sample_doc();
  const std::string text = json::to_text(d);
  // The whole text must match, layout included, so a change of indentation, key order or number
  // format fails here even if the result would still read back.
  EXPECT_EQ(text, read_file(std::string(HALVORIN_TEST_DATA) + "/time_records.json"));

  auto back = json::from_text<Doc>(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->tempo, d.tempo);
  EXPECT_EQ(back->bare, d.bare);
  EXPECT_EQ(back->selection, d.selection);
  EXPECT_EQ(back->frame_rate, d.frame_rate);
  EXPECT_EQ(back->sub_counter, std::nullopt);
  EXPECT_EQ(back->grid, d.grid);
  EXPECT_EQ(back->nudge, d.nudge);
  EXPECT_EQ(back->frames, d.frames);
  EXPECT_EQ(back->samples, d.samples);

  // The second route goes through a value tree and never forms text, so a reader or writer that
  // works just for text is caught here.
  auto again = json::from_value<Doc>(json::to_value(d));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->tempo, d.tempo);
  EXPECT_EQ(again->grid, d.grid);
}

TEST(TimeJson, ValuesSortTheirKeys) {
  // Keys come out in alphabetical order, whereas the array form of the same record counts its
  // elements as tick, numerator, denominator.
  EXPECT_EQ(json::dump(json::to_value(MeterEvent{0, 3, 4})), R"({"denominator":4,"numerator":3,"tick":0})");
  EXPECT_EQ(json::dump(json::to_value(TempoEvent{960, 120.0})), R"({"bpm":120.0,"tick":960})");
  EXPECT_EQ(json::dump(json::to_value(Range{1, 2})), R"({"end":2,"start":1})");
  EXPECT_EQ(json::dump(json::to_value(GridValue::note(NoteValue::Quarter, false, true))),
            R"({"Note":{"dotted":false,"triplet":true,"value":"Quarter"}})");
  EXPECT_EQ(json::dump(json::to_value(GridValue::seconds(0.5))), R"({"Seconds":0.5})");
  // JSON has no infinity, so it is dumped as null. That is one-way: reading null back as Seconds
  // is refused in EnumerationErrors.
  EXPECT_EQ(json::dump(json::to_value(GridValue::seconds(INFINITY))), R"({"Seconds":null})");
  EXPECT_EQ(json::dump(json::to_value(SampleRate{44100})), "44100");
  EXPECT_EQ(json::dump(json::to_value(TimeFormat::FeetFrames)), R"("FeetFrames")");
}

TEST(TimeJson, ArrayFormsAndLenientContents) {
  // Readers check only JSON types: unsorted ticks, a zero tempo and a 5/3 meter read as given.
  auto m = json::from_text<TempoMap>(R"([[[960, 0], {"tick": 0, "bpm": 90.5}], [[0, 5, 3]]])");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->tempos, (std::vector<TempoEvent>{{960, 0.0}, {0, 90.5}}));
  EXPECT_EQ(m->meters, (std::vector<MeterEvent>{{0, 5, 3}}));
  EXPECT_EQ(json::from_text<Range>("[3, 4]"), (Range{3, 4}));
  EXPECT_EQ(json::from_text<SampleRate>("7"), (SampleRate{7}));
  // Array elements follow the order value, dotted, triplet. The expected note passes no triplet
  // argument and still equals one read with false.
  EXPECT_EQ(json::from_text<GridValue>(R"({"Note": ["Bar", true, false]})"),
            GridValue::note(NoteValue::Bar, true));
  EXPECT_EQ(json::from_text<GridValue>(R"({"Seconds": 2})"), GridValue::seconds(2.0));
  EXPECT_EQ(json::from_text<TimeFormat>(R"({"Samples": null})"), TimeFormat::Samples);
  // Unknown keys are skipped; from a value the last of a repeated key wins.
  EXPECT_EQ(json::from_text<Range>(R"({"start": 1, "end": 2, "length": [1]})"), (Range{1, 2}));
  // Parsing into a value accepts the repeated key, so the later 5 replaces 1. The text reader
  // refuses such input, as the end of RecordErrors shows.
  auto v = json::parse_value(R"({"start": 1, "start": 5, "end": 9})");
  ASSERT_TRUE(v);
  EXPECT_EQ(json::from_value<Range>(*v), (Range{5, 9}));
}

struct Bad {
  const char* text;
  const char* message;
};

// T appears in no parameter, so callers must name it. A failed ASSERT returns from this helper
// alone: the remaining cases of the list are skipped, but the calling test carries on with its
// next list.
template <class T>
void expect_errors(std::initializer_list<Bad> cases) {
  for (const auto& c : cases) {
    // The same refusal from text (with a position) and from a parsed value (without).
    auto t = json::from_text<T>(c.text);
    ASSERT_FALSE(t) << c.text;
    EXPECT_EQ(t.error().message, c.message) << c.text;
    EXPECT_NE(t.error().pos.line, 0u) << c.text;
    // Each case must be well-formed JSON, since it has to parse into a value before the record
    // reader can refuse it. Syntax errors therefore do not belong in these lists.
    auto v = json::parse_value(c.text);
    ASSERT_TRUE(v) << c.text;
    auto r = json::from_value<T>(*v);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
  }
}

TEST(TimeJson, RecordErrors) {
  // With several fields absent, the first in record order is named: an empty object reports tick,
  // not bpm. The last case is 2^63, one above the largest i64, and is an invalid value rather than
  // an invalid type because it is still an integer.
  expect_errors<TempoEvent>({
      {R"({"tick": 0})", "missing field `bpm`"},
      {R"({})", "missing field `tick`"},
      {"[0]", "invalid length 1, expected struct TempoEvent with 2 elements"},
      {R"("x")", R"(invalid type: string "x", expected struct TempoEvent)"},
      {R"({"tick": 1.5, "bpm": 1})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"tick": 0, "bpm": null})", "invalid type: null, expected f64"},
      {R"({"tick": 9223372036854775808, "bpm": 1})",
       "invalid value: integer `9223372036854775808`, expected i64"},
  });
  expect_errors<MeterEvent>({
      {R"({"tick": 0, "numerator": -1, "denominator": 4})", "invalid value: integer `-1`, expected u32"},
      {R"({"tick": 0, "numerator": 4, "denominator": 4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {"[0, 4]", "invalid length 2, expected struct MeterEvent with 3 elements"},
      {R"({"tick": 0, "denominator": 4})", "missing field `numerator`"},
  });
  expect_errors<TempoMap>({
      {R"({"tempos": []})", "missing field `meters`"},
      {R"({"tempos": {}, "meters": []})", "invalid type: map, expected a sequence"},
      {"[[]]", "invalid length 1, expected struct TempoMap with 2 elements"},
      {"null", "invalid type: null, expected struct TempoMap"},
  });
  expect_errors<Range>({
      {R"({"end": 5})", "missing field `start`"},
      {"true", "invalid type: boolean `true`, expected struct Range"},
      {"[]", "invalid length 0, expected struct Range with 2 elements"},
  });
  // A number written with a fraction counts as floating point even when it is whole, so 48000.0 is
  // refused while 48000 would fit.
  expect_errors<SampleRate>({
      {"-1", "invalid value: integer `-1`, expected u32"},
      {R"("48000")", R"(invalid type: string "48000", expected u32)"},
      {"48000.0", "invalid type: floating point `48000.0`, expected u32"},
  });
  // An array longer than the record: from a value the whole length is named.
  auto v = json::parse_value("[0, 1, 2]");
  ASSERT_TRUE(v);
  EXPECT_EQ(json::from_value<Range>(*v).error().message,
            "invalid length 3, expected fewer elements in array");
  // Just the refusal is checked here, because the message above is the value reader's.
  EXPECT_FALSE(json::from_text<Range>("[0, 1, 2]"));
  // Only the text reader sees a repeated key.
  auto dup = json::from_text<TempoEvent>(R"({"tick": 0, "tick": 1, "bpm": 120})");
  ASSERT_FALSE(dup);
  // Column 18 is the closing quote of the second key: the brace is column 1, the first key fills 2
  // to 7 and the second 13 to 18.
  EXPECT_EQ(dup.error().text(), "duplicate field `tick` at line 1 column 18");
}

TEST(TimeJson, EnumerationErrors) {
  expect_errors<FrameRate>({
      {R"("fps24")",
       "unknown variant `fps24`, expected one of `Fps23_976`, `Fps24`, `Fps25`, `Fps29_97`, "
       "`Fps29_97Drop`, `Fps30`, `Fps47_952`, `Fps48`, `Fps50`, `Fps59_94`, `Fps59_94Drop`, "
       "`Fps60`, `Fps100`, `Fps119_88`, `Fps120`"},
      {"24", "invalid type: integer `24`, expected string or map"},
  });
  expect_errors<TimeFormat>({
      {R"("samples")",
       "unknown variant `samples`, expected one of `BarsBeats`, `MinSecs`, `Timecode`, `FeetFrames`, "
       "`Samples`"},
      {R"({"Samples": 1})", "invalid type: integer `1`, expected unit"},
  });
  expect_errors<NoteValue>({
      {R"("quarter")",
       "unknown variant `quarter`, expected one of `Bar`, `Half`, `Quarter`, `Eighth`, "
       "`Sixteenth`, `ThirtySecond`, `SixtyFourth`"},
  });
  // A GridValue is an object with exactly one key, the variant name, so both no key and two keys
  // are refused. A bare string names a variant without data, which none of these forms accept.
  expect_errors<GridValue>({
      {R"("Note")", "invalid type: unit variant, expected struct variant"},
      {R"("Seconds")", "invalid type: unit variant, expected newtype variant"},
      {R"({"Bogus": 1})", "unknown variant `Bogus`, expected one of `Note`, `Seconds`, `Frames`, `Samples`"},
      {"{}", "invalid value: map, expected map with a single key"},
      {R"({"Frames": 1, "Samples": 2})", "invalid value: map, expected map with a single key"},
      {"5", "invalid type: integer `5`, expected string or map"},
      {R"({"Frames": 1.5})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"Seconds": null})", "invalid type: null, expected f64"},
      {R"({"Note": {"value": "Quarter"}})", "missing field `dotted`"},
      {R"({"Note": {"value": "quarter", "dotted": false, "triplet": false}})",
       "unknown variant `quarter`, expected one of `Bar`, `Half`, `Quarter`, `Eighth`, `Sixteenth`, "
       "`ThirtySecond`, `SixtyFourth`"},
      {R"({"Note": 3})", "invalid type: integer `3`, expected struct variant"},
  });
  // The fields of a variant as an array: the text reader takes them, a parsed value does not.
  auto t = json::from_text<GridValue>(R"({"Note": ["Quarter", false]})");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message, "invalid length 2, expected struct variant GridValue::Note with 3 elements");
  // This array has the full three elements, so its length cannot be the cause: the value reader
  // refuses the array form itself.
  auto v = json::parse_value(R"({"Note": ["Quarter", false, true]})");
  ASSERT_TRUE(v);
  EXPECT_EQ(json::from_value<GridValue>(*v).error().message,
            "invalid type: sequence, expected struct variant");
}

}  // namespace
}  // namespace halvorin::time
