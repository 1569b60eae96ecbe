/*
 * Checks the JSON library from number and string formatting through parsing and its error texts to
 * records, containers and node trees. Two sample records with their codecs serve the record tests.
 * Their tables of inputs and expected errors run through value_error, which parses to a Value
 * first, or text_error, which reads straight from the text. The two paths treat repeated keys and
 * key order differently, and of the two only text_error gives positions.
 */
#include <halvorin/json/json.hpp>

#include <halvorin/test_support/fade_read_cases.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace hj = halvorin::json;

// A small record and enumerations in the shapes the documents use.
enum class Shape { Linear, EqualPower, SCurve, Exponential, Logarithmic };
struct Fade {
  std::int64_t len = 0;
  Shape shape = Shape::EqualPower;
};
struct Clipish {
  std::uint64_t id = 0;
  std::string name;
  std::uint8_t rating = 0;
  float gain_db = 0.0f;
  double stretch = 1.0;
  std::optional<std::array<std::uint8_t, 3>> color;
  Fade fade;
};

// The names stand in enumerator order and must be kept in step with Shape; the unknown-variant
// error lists them in this order.
template <>
struct hj::EnumNames<Shape> {
  static constexpr std::array<std::string_view, 5> names{"Linear", "EqualPower", "SCurve", "Exponential",
                                                         "Logarithmic"};
};
template <>
struct hj::Codec<Fade> {
  static void write(Out& o, const Fade& f) {
    o.begin_object();
    o.field("len", f.len);
    o.field("shape", f.shape);
    o.end_object();
  }
  // Both fields are required. The order of the calls is also the order of the array form, so [10,
  // "Linear"] reads as len, then shape.
  static Status read(const Node& n, Fade& f) { return Record(n, "Fade").req("len", f.len).req("shape", f.shape).finish(); }
};
template <>
struct hj::Codec<Clipish> {
  static void write(Out& o, const Clipish& c) {
    o.begin_object();
    o.field("id", c.id);
    o.field("name", c.name);
    o.field("rating", c.rating);
    o.field("gain_db", c.gain_db);
    o.field("stretch", c.stretch);
    o.field("color", c.color);
    o.field("fade", c.fade);
    o.end_object();
  }
  // req fails when the key is absent, opt then keeps the member's default but still rejects null,
  // and maybe accepts null as well. The order of the chain sets the positions in the array form,
  // so moving a call changes which arrays can be read.
  static Status read(const Node& n, Clipish& c) {
    return Record(n, "Clip")
        .req("id", c.id)
        .req("name", c.name)
        .opt("rating", c.rating)
        .opt("gain_db", c.gain_db)
        .opt("stretch", c.stretch)
        .maybe("color", c.color)
        .opt("fade", c.fade)
        .finish();
  }
};

// A row of the reading tables: the input and the error it gives ("ok" when it reads).
using TextAndError = halvorin::test_support::ReadCase;

// Returns "ok" or the error of turning the parsed value into a T. The text itself must be valid
// JSON, because the result is dereferenced for the conversion.
template <class T>
std::string value_error(std::string_view text) {
  auto v = hj::parse_value(text);
  EXPECT_TRUE(v.has_value()) << text;
  auto r = hj::from_value<T>(*v);
  return r ? std::string("ok") : r.error().text();
}

template <class T>
std::string text_error(std::string_view text) {
  auto r = hj::from_text<T>(text);
  return r ? std::string("ok") : r.error().text();
}

// The cases sit on both sides of the switch to exponent form: 1e15 is still plain for a double and
// 1e16 is not. A float switches earlier, with at most 13 digits before the point, so 1e14f, which
// needs 15, gets an exponent.
TEST(JsonFloat, ShortestRoundTripForms) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {{0.1, "0.1"},           {1.0, "1.0"},      {-2.0, "-2.0"},   {1e20, "1e20"},
               {1e16, "1e16"},         {1e15, "1000000000000000.0"},       {0.0001, "0.0001"},
               {1e-7, "1e-7"},         {1.5e-7, "1.5e-7"}, {123.456, "123.456"}, {0.0, "0.0"},
               {-0.0, "-0.0"},         {static_cast<double>(0.1f), "0.10000000149011612"},
               {std::nan(""), "null"}, {std::numeric_limits<double>::infinity(), "null"}};
  for (const auto& c : cases) EXPECT_EQ(hj::format_f64(c.v), c.text) << c.text;
  EXPECT_EQ(hj::format_f32(0.1f), "0.1");
  EXPECT_EQ(hj::format_f32(16777216.0f), "16777216.0");
  EXPECT_EQ(hj::format_f32(1e14f), "1e14");
  EXPECT_EQ(hj::format_f64_plain(1e20), "100000000000000000000.0");
  EXPECT_EQ(hj::format_f64_plain(1e-7), "0.0000001");
}

TEST(JsonValue, NumbersKeepTheirKindsAndKeysSort) {
  // 18446744073709551616 is 2^64, one more than a 64-bit unsigned integer holds, so it turns into
  // a floating-point number. The second "a" replaces the first.
  auto v = hj::parse_value(R"({"b": 1, "a": -1, "c": 1.0, "d": 18446744073709551616, "a": 2})");
  ASSERT_TRUE(v);
  EXPECT_EQ(hj::dump(*v), R"({"a":2,"b":1,"c":1.0,"d":1.8446744073709552e19})");
  EXPECT_TRUE((*v)["b"].is_number_unsigned());
  EXPECT_EQ(hj::dump_pretty(hj::Value::parse(R"({"x":[],"y":{},"z":[1,{"k":null}]})")),
            "{\n  \"x\": [],\n  \"y\": {},\n  \"z\": [\n    1,\n    {\n      \"k\": null\n    }\n  ]\n}");
}

// Escapes anywhere in a text, alone or in runs, with plain bytes (UTF-8 and DEL included) left as they are.
TEST(JsonValue, TextEscapes) {
  // The control-byte case gives its length of 4 because a view made from the bare literal would
  // stop at the leading zero byte.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"\"quoted\"", R"("\"quoted\"")"},
      {"a\\b\\", R"("a\\b\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string_view("\x00\x01x\x1f", 4), R"("\u0000\u0001x\u001f")"},
      {"caf\xc3\xa9 \x7f", "\"caf\xc3\xa9 \x7f\""},
      {"{\n  \"k\": \"v\"\n}", R"("{\n  \"k\": \"v\"\n}")"},
  };
  for (const auto& [text, written] : cases) {
    EXPECT_EQ(hj::quote(text), written) << text;
    EXPECT_EQ(hj::dump(hj::Value(std::string(text))), written) << text;
  }
}

TEST(JsonParse, SyntaxErrorsCarryLineAndColumn) {
  // Lines and columns count from 1, and the column is that of the offending character: the second
  // line of "[1,\n 2,]" is " 2,]", where the bracket is the fourth. When the input ends too soon,
  // it is the last character read.
  const TextAndError cases[] = {
      {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
      {"[1,\n 2,]", "trailing comma at line 2 column 4"},
      {"x", "expected value at line 1 column 1"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1] 2", "trailing characters at line 1 column 5"},
      {"01", "invalid number at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 5"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xFF\"", "invalid unicode code point at line 1 column 2"},
  };
  for (const auto& c : cases) {
    auto r = hj::parse_text(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.error) << c.text;
  }
  // The nesting limit has to stop the parser before it reaches the end of the 200 brackets, or the
  // error would be about the missing rest.
  std::string deep(200, '[');
  EXPECT_NE(hj::parse_text(deep).error().text().find("recursion limit exceeded"), std::string::npos);
  // A number too small for a double becomes zero, whereas one too large, like 1e400 above, is an
  // error.
  auto tiny = hj::parse_value("1e-400");
  ASSERT_TRUE(tiny);
  EXPECT_EQ(tiny->get<double>(), 0.0);
  EXPECT_EQ(hj::parse_value(R"("\ud83c\udfb5")")->get<std::string>(), "\U0001F3B5");
}

TEST(JsonRecord, ObjectAndArrayForms) {
  for (const auto& c : halvorin::test_support::kFadeReadCases)
    EXPECT_EQ(value_error<Fade>(c.text), c.error) << c.text;
  const TextAndError cases[] = {
      {R"({"len": 1, "shape": {}})", "invalid value: map, expected map with a single key"},
      {R"("fade")", "invalid type: string \"fade\", expected struct Fade"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_error<Fade>(c.text), c.error) << c.text;
  // The parsed value holds only the last of the repeated keys, so the record reader has no
  // duplicate to report; read from text, the same input is an error.
  auto f = hj::from_value<Fade>(*hj::parse_value(R"({"len": 10, "len": 20, "shape": "Linear"})"));
  EXPECT_EQ(f->len, 20);
}

TEST(JsonRecord, FieldRulesOfLargerRecords) {
  // With both fade and name wrong, the fade error comes out because a value's keys are visited in
  // byte order. In array form five elements end before color and fail, although color may be null;
  // six leave out only fade, which has a default.
  const TextAndError cases[] = {
      {R"({"id": 1, "name": "a", "rating": 300})", "invalid value: integer `300`, expected u8"},
      {R"({"id": -1, "name": "a"})", "invalid value: integer `-1`, expected u64"},
      {R"({"id": 1, "name": "a", "gain_db": null})", "invalid type: null, expected f32"},
      {R"({"id": 1, "name": "a", "stretch": null})", "invalid type: null, expected f64"},
      {R"({"id": 1})", "missing field `name`"},
      {R"({"fade": 3, "name": 4})", "invalid type: integer `3`, expected struct Fade"},
      {R"({"id": 1, "name": "a", "color": [255, 0]})", "invalid length 2, expected an array of length 3"},
      {R"({"id": 1, "name": "a", "color": null, "gain_db": 3})", "ok"},
      {R"([1, "a", 2, 1.5, 2.0])", "invalid length 5, expected struct Clip with 7 elements"},
      {R"([1, "a", 2, 1.5, 2.0, null])", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_error<Clipish>(c.text), c.error) << c.text;
  auto c = hj::from_value<Clipish>(*hj::parse_value(R"({"id": 1, "name": "a", "gain_db": 3})"));
  EXPECT_EQ(c->gain_db, 3.0f);
  EXPECT_EQ(c->stretch, 1.0);
}

TEST(JsonRecord, TextReaderSeesDuplicatesOrderAndPositions) {
  // The duplicate is reported at the closing quote of the second key, since {"len": 10, "len" is
  // 17 characters long. A missing field is known only at the closing brace, here the 19th
  // character.
  const TextAndError cases[] = {
      {R"({"len": 10, "len": 20, "shape": "Linear"})", "duplicate field `len` at line 1 column 17"},
      {R"({"shape": "Linear"})", "missing field `len` at line 1 column 19"},
      {"[10,\n \"Linear\",\n 0]", "trailing characters at line 3 column 2"},
      {R"({"len": 1, "shape": "x"})", "unknown variant `x`, expected one of `Linear`, `EqualPower`, `SCurve`, "
                                      "`Exponential`, `Logarithmic` at line 1 column 23"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_error<Fade>(c.text), c.error) << c.text;
  // From text the keys are visited in text order, from a value in byte order.
  const char* two_bad = R"({"name": 4, "fade": 3})";
  EXPECT_EQ(text_error<Clipish>(two_bad), "invalid type: integer `4`, expected a string at line 1 column 10");
  EXPECT_EQ(value_error<Clipish>(two_bad), "invalid type: integer `3`, expected struct Fade");
}

TEST(JsonRecord, BothWrittenFormsFromOneWriter) {
  // The text keeps the writer's field order and prints the float as 0.1. The value sorts its keys
  // and holds the float widened to double, which shows the extra digits. Infinity becomes null in
  // both.
  Clipish c;
  c.id = 7;
  c.name = "Vox";
  c.gain_db = 0.1f;
  c.stretch = std::numeric_limits<double>::infinity();
  EXPECT_EQ(hj::to_text(c),
            "{\n  \"id\": 7,\n  \"name\": \"Vox\",\n  \"rating\": 0,\n  \"gain_db\": 0.1,\n  \"stretch\": null,\n"
            "  \"color\": null,\n  \"fade\": {\n    \"len\": 0,\n    \"shape\": \"EqualPower\"\n  }\n}");
  EXPECT_EQ(hj::dump(hj::to_value(c)),
            R"({"color":null,"fade":{"len":0,"shape":"EqualPower"},"gain_db":0.10000000149011612,"id":7,)"
            R"("name":"Vox","rating":0,"stretch":null})");
  // stretch rejects null, so the infinity has to go before the text can be read back.
  c.stretch = 2.0;
  auto back = hj::from_text<Clipish>(hj::to_text(c));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->gain_db, 0.1f);
  EXPECT_EQ(hj::to_text(std::vector<int>{}), "[]");
}

// Text handed on in parts as it is made reads, put together, as the text made whole; each part but the
// last is at least as long as asked, and ends where an object or array does.
TEST(JsonRecord, TextHandedOnInPartsIsTheWholeText) {
  std::vector<Clipish> clips(40);
  for (std::size_t i = 0; i < clips.size(); ++i) clips[i].name = std::string(i, 'x');
  const std::string whole = hj::to_text(clips);
  // With 1 the limit is reached at the first container that closes; with twice the whole length it
  // never is, so the text arrives in one part from flush.
  for (const std::size_t every : {std::size_t{1}, std::size_t{64}, std::size_t{700}, whole.size() * 2}) {
    std::vector<std::string> parts;
    hj::TextOut out;
    out.pass_to([&](std::string_view part) { parts.emplace_back(part); }, every);
    hj::write(out, clips);
    out.flush();
    // The second flush finds nothing left and must not send an empty part, which would break the
    // part count below.
    out.flush();
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i + 1 < parts.size()) {
        EXPECT_GE(parts[i].size(), every) << every;
        EXPECT_TRUE(parts[i].ends_with('}') || parts[i].ends_with(']')) << every;
      }
      joined += parts[i];
    }
    EXPECT_EQ(joined, whole) << every;
    EXPECT_EQ(parts.size() > 1, every < whole.size()) << every;
    EXPECT_TRUE(out.text().empty());
  }
}

TEST(JsonContainers, IntegerKeysSetsAndCharacters) {
  using Map = std::map<std::uint64_t, std::int32_t>;
  EXPECT_EQ(value_error<Map>(R"({"12": 1})"), "ok");
  // A key must be spelled exactly as a number is written, so a leading zero or space is refused.
  // "-1" does pass as a number and fails only on the range of u64.
  for (const char* bad : {R"({"x12": 1})", R"({"12x": 1})", R"({"": 1})", R"({"012": 1})", R"({" 1": 1})"})
    EXPECT_EQ(value_error<Map>(bad), "invalid value: expected key to be a number in quotes") << bad;
  EXPECT_EQ(value_error<Map>(R"({"-1": 1})"), "invalid value: integer `-1`, expected u64");
  auto set = hj::from_value<std::set<std::string>>(*hj::parse_value(R"(["b", "a", "b"])"));
  EXPECT_EQ(hj::dump(hj::to_value(*set)), R"(["a","b"])");
  EXPECT_EQ(value_error<hj::Char>(R"("ab")"), "invalid value: string \"ab\", expected a character");
  EXPECT_EQ(value_error<hj::Char>(R"("\u00e9")"), "ok");
  EXPECT_EQ((value_error<std::pair<int, int>>("[1]")), "invalid length 1, expected a tuple of size 2");
}

namespace {

// Every field a reader can look at, nested members and items included.
void expect_same_tree(const hj::Node& a, const hj::Node& b, const std::string& where) {
  ASSERT_EQ(a.kind(), b.kind()) << where;
  EXPECT_EQ(a.from_text(), b.from_text()) << where;
  switch (a.kind()) {
    case hj::Kind::Bool:
      EXPECT_EQ(a.b(), b.b()) << where;
      break;
    case hj::Kind::U64:
      EXPECT_EQ(a.u(), b.u()) << where;
      break;
    case hj::Kind::I64:
      EXPECT_EQ(a.i(), b.i()) << where;
      break;
    case hj::Kind::F64:
      // 0.0 and -0.0 compare equal, so the sign needs its own check.
      EXPECT_EQ(std::signbit(a.f()), std::signbit(b.f())) << where;
      EXPECT_EQ(a.f(), b.f()) << where;
      break;
    default:
      break;
  }
  EXPECT_EQ(a.str(), b.str()) << where;
  EXPECT_EQ(a.start().line, b.start().line) << where;
  EXPECT_EQ(a.end().column, b.end().column) << where;
  ASSERT_EQ(a.items().size(), b.items().size()) << where;
  for (std::size_t k = 0; k < a.items().size(); ++k)
    expect_same_tree(a.items()[k], b.items()[k], where + "/" + std::to_string(k));
  ASSERT_EQ(a.members().size(), b.members().size()) << where;
  for (std::size_t k = 0; k < a.members().size(); ++k) {
    const auto& ma = a.members()[k];
    const auto& mb = b.members()[k];
    EXPECT_EQ(ma.key(), mb.key()) << where;
    EXPECT_EQ(ma.key_end().line, mb.key_end().line) << where;
    expect_same_tree(ma.value(), mb.value(), where + "/" + std::string(ma.key()));
  }
}

}  // namespace

TEST(JsonParse, ValueTreeIsTheTreeOfTheParsedValue) {
  // The tree built straight from text must match the one made by way of a Value, so repeated and
  // unsorted keys, at several depths, are what these inputs stress.
  const char* texts[] = {
      "null",
      "true",
      "-0",
      "18446744073709551615",
      "-9223372036854775808",
      "1e-400",
      R"("\u00e9\n")",
      R"({"b": 1, "a": -1, "c": 1.0, "a": 2, "a": {"z": [], "y": [3, {"k": null, "k": false}]}})",
      R"({"\u00ff": 1, "z": 2, "Z": 3, "": 4, "zz": [{"x": 1, "x": 2}, {}]})",
      R"([{"a": 1, "b": 2}, {"b": 1, "a": 2, "b": 3}, [[{"q": "r", "p": "s"}]]])",
  };
  // Escaped keys meeting their plain spelling, keys too long to be shared, an escaped value right after an
  // escaped key, and an object large enough to be ordered another way than a record's handful of keys.
  std::vector<std::string> all(std::begin(texts), std::end(texts));
  all.push_back(R"({"a": 1, "\u0061": 2, "k\n": "v\t", "k\n": "w"})");
  const std::string long_key(100, 'k');
  all.push_back("{\"" + long_key + "\": 1, \"" + long_key + "b\": 2, \"" + long_key + "\": 3}");
  std::string many = "{";
  // k runs from 60 down to 1 and is taken modulo 45, so m1 to m15 occur twice, for example m15
  // with 60 and later with 15. m0 comes at 45 and again after the loop, which makes 61 members
  // with 45 different keys.
  for (int k = 60; k > 0; --k) many += "\"m" + std::to_string(k % 45) + "\": " + std::to_string(k) + ", ";
  many += "\"m0\": \"last\"}";
  all.push_back(many);
  for (const auto& text : all) {
    auto direct = hj::parse_value_tree(text);
    auto value = hj::parse_value(text);
    ASSERT_TRUE(direct) << text;
    ASSERT_TRUE(value) << text;
    // The document that from_value returns is a temporary that lives until this whole call is
    // over, so its root can be walked inside it.
    expect_same_tree(direct->root(), hj::from_value(*value).root(), text);
  }
  // Syntax errors keep their positions.
  EXPECT_EQ(hj::parse_value_tree("[1,\n 2,]").error().text(), "trailing comma at line 2 column 4");
}
