/*
 * Checks how mixer strips, inserts, sends, routes, buses and surround pans are built, repaired and
 * turned to and from JSON. Values are built in code or read from short JSON literals, then
 * compared whole with the struct expected. Two JSON paths are exercised side by side: text, which
 * keeps declaration order and reports repeated struct keys, and an in-memory value, whose keys
 * come out in byte order. Reading accepts out-of-range levels and pans as they are, and a separate
 * sanitize step brings them into range, so several tests read first and repair afterwards. Error
 * strings are compared exactly, so rewording a reader message means changing the tables here.
 */
#include "json_helpers.hpp"

#include <halvorin/model/mixer.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace halvorin::model;
using namespace halvorin::model::mixer;
using namespace halvorin::model::testing;
namespace json = halvorin::json;
using K = ChannelFormat::Kind;

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::nanf("");

// Sets three fields and leaves the rest of the slot at the defaults of SendSlot, so tests that use
// it also depend on those defaults when they compare whole slots.
SendSlot send(Route target, float level_db, float pan) {
  SendSlot s;
  s.target = std::move(target);
  s.level_db = level_db;
  s.pan = pan;
  return s;
}

// The keys of the outermost object of pretty text, in the order written.
std::vector<std::string> top_keys(const std::string& text) {
  std::vector<std::string> keys;
  std::size_t pos = 0;
  // Matches a newline, exactly two spaces and a quote, which is how pretty text indents keys of
  // the outermost object. Nested keys sit deeper and have more spaces before the quote, so they
  // are passed over.
  while ((pos = text.find("\n  \"", pos)) != std::string::npos) {
    // Steps over the four matched characters to the first letter of the key. In "{\n  \"id\": 7"
    // the match is at 1, so the key starts at 5 and runs to the next quote, giving id.
    pos += 4;
    keys.push_back(text.substr(pos, text.find('"', pos) - pos));
  }
  return keys;
}

std::vector<std::string> value_keys(const json::Value& v) {
  std::vector<std::string> keys;
  // The order is whatever the value iterates in, so comparing the result with a list checks the
  // order as well as the names.
  for (const auto& [k, e] : v.items()) keys.push_back(k);
  return keys;
}

// The order matters: this is the sequence in which text output writes the sixteen fields and in
// which the array form expects them. Tests that need byte order sort a copy.
const std::vector<std::string> kMixerKeys = {"volume_db",       "pan",        "mute",          "solo",
                                             "solo_safe",       "record_arm", "input_monitor", "phase_invert",
                                             "input",           "output",     "inserts",       "sends",
                                             "automation_mode", "trim_db",    "vca",           "surround"};

// A complete strip object with one key replaced or removed.
std::string mixer_json(const std::string& replace_key = "", const std::string& with = "") {
  // These nine are the fields a strip cannot be read without. The other seven, such as trim_db and
  // vca, are left out so that the reader's defaults show.
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"volume_db", "-6"}, {"pan", "[-1, 1]"},    {"mute", "false"},
      {"solo", "false"},   {"input", "\"None\""}, {"output", "\"Main\""},
      {"inserts", "[]"},   {"sends", "[]"},       {"automation_mode", "\"Read\""}};
  std::string out = "{";
  for (const auto& [k, v] : fields) {
    // An empty replacement means the key is dropped, which is how the missing-field case is made:
    // mixer_json("automation_mode") gives the other eight fields.
    if (k == replace_key && with.empty()) continue;
    // The text holds just the opening brace until a field is written, so a size above 1 means a
    // comma is due. This stays right even when the first field is the one dropped.
    if (out.size() > 1) out += ", ";
    out += "\"" + k + "\": " + (k == replace_key ? with : v);
  }
  // A key outside the nine is appended at the end instead, so mixer_json("vca", "3") closes with
  // the pair for vca. Such a key needs a non-empty value, or the text would not be valid JSON.
  if (!replace_key.empty() &&
      std::none_of(fields.begin(), fields.end(), [&](auto& f) { return f.first == replace_key; }))
    out += ", \"" + replace_key + "\": " + with;
  return out + "}";
}

}  // namespace

// The starting pan list depends on the format: one centred entry for mono, hard left and hard
// right for stereo, and an empty list for the surround and ambisonic formats. Everything else is
// the same for each format.
TEST(Mixer, NewStripForEachFormat) {
  struct Case {
    ChannelFormat f;
    std::vector<float> pan;
  } cases[] = {{K::Mono, {0.0f}},
               {K::Stereo, {-1.0f, 1.0f}},
               {K::Surround51, {}},
               {K::Atmos916, {}},
               {ChannelFormat::ambisonics(3), {}}};
  for (const auto& c : cases) {
    const Mixer m = Mixer::make(c.f);
    EXPECT_EQ(m.pan, c.pan) << c.f.label();
    // A new strip already holds ten empty slots in each list, so other tests can assign to a slot
    // by index without resizing first.
    EXPECT_EQ(m.inserts, std::vector<std::optional<Insert>>(10));
    EXPECT_EQ(m.sends, std::vector<std::optional<SendSlot>>(10));
    EXPECT_EQ(m.input, Route::none());
    EXPECT_EQ(m.output, Route::main());
    EXPECT_EQ(m.automation_mode, automation::AutomationMode::Read);
    EXPECT_EQ(m.volume_db, 0.0f);
    EXPECT_EQ(m.trim_db, 0.0f);
    EXPECT_FALSE(m.mute || m.solo || m.solo_safe || m.record_arm || m.input_monitor || m.phase_invert);
    EXPECT_FALSE(m.vca || m.surround);
  }
}

// Order is the point here. If clamping came first, an infinite volume would end at the upper limit
// of 12 dB; replaced first, it ends at 0 dB. Finite values are limited to -144..12 for volume and
// -144..24 for trim.
TEST(Mixer, SanitizeReplacesNonFiniteBeforeClamping) {
  struct Case {
    float volume, trim, volume_out, trim_out;
  } cases[] = {{kInf, kInf, 0, 0}, {-kInf, -kInf, 0, 0},     {kNaN, kNaN, 0, 0},
               {20, 30, 12, 24},   {-500, -500, -144, -144}, {-6.5f, 3, -6.5f, 3}};
  for (const auto& c : cases) {
    Mixer m = Mixer::make(K::Stereo);
    m.volume_db = c.volume;
    m.trim_db = c.trim;
    m.sanitize();
    EXPECT_EQ(m.volume_db, c.volume_out) << c.volume;
    EXPECT_EQ(m.trim_db, c.trim_out) << c.trim;
  }

  Mixer m = Mixer::make(K::Mono);
  // Pan entries are repaired one by one: 3 is clamped to 1, while NaN and minus infinity both
  // become 0, not -1. The length of the list is not fitted to the format.
  m.pan = {3.0f, kNaN, -kInf};  // a mono strip with three entries keeps three
  // Each surround field has its own range and its own replacement. The NaN in y becomes 1 rather
  // than 0, center 250 is cut to 100 and lfe_db 40 to 12.
  m.surround = SurroundPan{2.0f, kNaN, -1.0f, 0.5f, 250.0f, 40.0f};
  m.sanitize();
  EXPECT_EQ(m.pan, (std::vector<float>{1.0f, 0.0f, 0.0f}));
  EXPECT_EQ(m.surround, (SurroundPan{1.0f, 1.0f, 0.0f, 0.5f, 100.0f, 12.0f}));
}

// Both slot lists must come out with ten entries, whether they start too long or too short, and a
// kept slot must stay at its index.
TEST(Mixer, SanitizeFitsSlotListsAndRepairsSends) {
  Mixer m = Mixer::make(K::Stereo);
  m.inserts.assign(12, std::nullopt);
  m.inserts[0] = Insert::make("eq_7band");
  // Index 10 is the eleventh slot, so this insert is lost when the list of twelve is cut to ten,
  // while the one at index 0 survives.
  m.inserts[10] = Insert::make("compressor");
  // A send level that is not finite falls to -144, unlike the strip's own volume, which falls to 0
  // dB. A broken send therefore ends up silent and not at full level.
  SendSlot loud = send(Route::bus(BusId{4}), kNaN, -7.0f);
  SendSlot wide = send(Route::main(), 20.0f, kInf);
  // The surround pan inside a send is repaired too: the infinite x becomes 0 and the infinite
  // lfe_db becomes -144.
  wide.surround = SurroundPan{kInf, 1, 0, 0, 100, kInf};
  // Three entries are padded to ten with empty slots. The gap in the middle has to survive,
  // because a send is known by its position.
  m.sends = {loud, std::nullopt, wide};
  m.vca = TrackId{99};  // not checked against any session
  m.sanitize();

  // The size check has to stop the test on failure, since the lines after it index up to 9.
  ASSERT_EQ(m.inserts.size(), 10u);
  EXPECT_EQ(m.inserts[0]->plugin, "eq_7band");
  for (std::size_t k = 1; k < 10; ++k) EXPECT_FALSE(m.inserts[k]) << k;
  ASSERT_EQ(m.sends.size(), 10u);
  EXPECT_EQ(m.sends[0]->level_db, -144.0f);
  EXPECT_EQ(m.sends[0]->pan, -1.0f);
  EXPECT_EQ(m.sends[0]->target, Route::bus(BusId{4}));
  EXPECT_FALSE(m.sends[1]);
  EXPECT_EQ(m.sends[2]->level_db, 12.0f);
  EXPECT_EQ(m.sends[2]->pan, 0.0f);
  EXPECT_EQ(m.sends[2]->surround, (SurroundPan{0, 1, 0, 0, 100, -144}));
  for (std::size_t k = 3; k < 10; ++k) EXPECT_FALSE(m.sends[k]) << k;
  EXPECT_EQ(m.vca, TrackId{99});
}

// Changes are made two levels down, in the params map of an insert and in a send, because a copy
// that shared either would pass a check of top-level fields alone.
TEST(Mixer, CopyIsDeep) {
  Mixer a = Mixer::make(K::Stereo);
  a.inserts[0] = Insert::make("compressor");
  a.inserts[0]->params["ratio"] = 4.0f;
  a.sends[0] = send(Route::hardware("Out 3-4"), -3.0f, 0.0f);
  Mixer b = a;
  b.inserts[0]->params["ratio"] = 8.0f;
  b.sends[0]->level_db = 0.0f;
  EXPECT_EQ(a.inserts[0]->params.at("ratio"), 4.0f);
  EXPECT_EQ(a.sends[0]->level_db, -3.0f);
  EXPECT_NE(a, b);
}

// Covers one strip in both forms, since they differ in key order and in how a float is spelled,
// yet both must read back to an equal strip.
TEST(Mixer, TextFormInDeclarationOrderValueFormInByteOrder) {
  Mixer m = Mixer::make(K::Mono);
  // 0.1 has no exact float, so it shows the difference: text writes the short form 0.1, while the
  // value holds the float widened to double, 0.10000000149011612.
  m.volume_db = 0.1f;
  m.inserts[1] = Insert::make("gate");
  m.sends[2] = send(Route::bus(BusId{7}), -6.0f, 0.25f);
  const std::string text = json::to_text(m);
  EXPECT_EQ(top_keys(text), kMixerKeys);
  EXPECT_NE(text.find("\"volume_db\": 0.1,"), std::string::npos) << text;
  // Unset vca and surround are written as null and not left out, and surround is the last key
  // before the closing brace.
  EXPECT_NE(text.find("\"vca\": null,\n  \"surround\": null\n}"), std::string::npos) << text;
  // Empty slots are written as null, so the insert at index 1 keeps its place when the list is
  // read back.
  EXPECT_NE(text.find("\"inserts\": [\n    null,\n    {\n      \"plugin\": \"gate\""), std::string::npos)
      << text;

  const json::Value v = json::to_value(m);
  std::vector<std::string> sorted = kMixerKeys;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(value_keys(v), sorted);
  EXPECT_EQ(sorted.front(), "automation_mode");
  EXPECT_EQ(v["volume_db"].get<double>(), 0.10000000149011612);
  EXPECT_NE(json::dump(v).find("\"volume_db\":0.10000000149011612"), std::string::npos);
  EXPECT_TRUE(v["vca"].is_null());
  EXPECT_EQ(v["inserts"].size(), 10u);
  EXPECT_TRUE(v["inserts"][0].is_null());

  EXPECT_EQ(json::from_text<Mixer>(text), m);
  EXPECT_EQ(json::from_value<Mixer>(v), m);
  // The round trip above had both optionals unset, so they are filled here to take the other
  // branch of writing and reading.
  m.vca = TrackId{5};
  m.surround = SurroundPan::from_stereo(0.5f);
  EXPECT_EQ(json::from_text<Mixer>(json::to_text(m)), m);
}

// Reading fills in absent optional fields but repairs nothing. The table then fixes which inputs
// are refused and with what words.
TEST(Mixer, ObjectFormDefaultsAndMissingFields) {
  const Mixer m = read_ok<Mixer>(mixer_json());
  EXPECT_EQ(m.volume_db, -6.0f);
  EXPECT_FALSE(m.solo_safe || m.record_arm || m.input_monitor || m.phase_invert);
  EXPECT_EQ(m.trim_db, 0.0f);
  EXPECT_FALSE(m.vca);
  EXPECT_FALSE(m.surround);
  EXPECT_TRUE(m.inserts.empty());  // ten empty slots only after repair
  EXPECT_EQ(read_ok<Mixer>(mixer_json("vca", "null")).vca, std::nullopt);
  EXPECT_EQ(read_ok<Mixer>(mixer_json("vca", "3")).vca, TrackId{3});

  // 1e39 is above the largest float, about 3.4e38, so it reads as infinity without an error. Only
  // the later sanitize turns it into 0 and fills the slot lists.
  Mixer repaired = read_ok<Mixer>(mixer_json("volume_db", "1e39"));
  EXPECT_EQ(repaired.volume_db, kInf);
  repaired.sanitize();
  EXPECT_EQ(repaired.volume_db, 0.0f);
  EXPECT_EQ(repaired.inserts.size(), 10u);

  // When several fields are missing the earliest in declaration order is named: the second case
  // lacks both pan and input and reports pan. A null or a quoted number is a type error, also for
  // trim_db, which may be absent altogether.
  struct Case {
    std::string json, error;
  } cases[] = {
      {mixer_json("automation_mode"), "missing field `automation_mode`"},
      {R"({"volume_db": 0, "mute": false, "solo": false, "output": "Main", "inserts": [], "sends": [],
           "automation_mode": "Read"})",
       "missing field `pan`"},
      {mixer_json("volume_db", "null"), "invalid type: null, expected f32"},
      {mixer_json("pan", "[0, null]"), "invalid type: null, expected f32"},
      {mixer_json("mute", "0"), "invalid type: integer `0`, expected a boolean"},
      {mixer_json("trim_db", "\"0\""), "invalid type: string \"0\", expected f32"},
      {mixer_json("inserts", "{}"), "invalid type: map, expected a sequence"},
      {mixer_json("sends", "[null, 5]"), "invalid type: integer `5`, expected struct SendSlot"},
      {mixer_json("automation_mode", "\"read\""),
       "unknown variant `read`, expected one of `Off`, `Read`, `Touch`, `Latch`, `TouchLatch`, `Write`, "
       "`Trim`"},
      {mixer_json("vca", "-1"), "invalid value: integer `-1`, expected u64"},
      {"true", "invalid type: boolean `true`, expected struct Mixer"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_error<Mixer>(c.json), c.error) << c.json;
  // The repeat is reported although most required fields are missing as well, so it is noticed
  // while keys are being read, before the check for absent ones.
  EXPECT_EQ(text_error<Mixer>(R"({"volume_db": 0, "volume_db": 1})"), "duplicate field `volume_db`");
}

// The array form has no names, so position alone decides the field. Entries follow the order of
// kMixerKeys, and changing that order changes what such an array means.
TEST(Mixer, ArrayForm) {
  const std::vector<std::string> entries = {
      "-3",       "[0]",          "true", "false",  "true",      "true", "true", "true",
      "\"Main\"", "{\"Bus\": 2}", "[]",   "[null]", "\"Touch\"", "2",    "4",    "{}"};
  auto array_of = [&](std::size_t n) {
    std::string out = "[";
    // Positions past the sixteen entries are filled with null, which lets array_of(17) build an
    // array that is one element too long.
    for (std::size_t k = 0; k < n; ++k) out += (k ? ", " : "") + (k < entries.size() ? entries[k] : "null");
    return out + "]";
  };
  const Mixer full = read_ok<Mixer>(array_of(16));
  EXPECT_EQ(full.output, Route::bus(BusId{2}));
  EXPECT_EQ(full.automation_mode, automation::AutomationMode::Touch);
  EXPECT_EQ(full.vca, TrackId{4});
  EXPECT_EQ(full.surround, SurroundPan{});
  // Thirteen is the shortest length accepted: it ends at automation_mode, the last required field,
  // and trim_db, vca and surround take their defaults.
  const Mixer shortest = read_ok<Mixer>(array_of(13));
  EXPECT_TRUE(shortest.phase_invert);
  EXPECT_EQ(shortest.trim_db, 0.0f);
  EXPECT_FALSE(shortest.vca || shortest.surround);

  // The length reported is the position of the first missing required field.
  const std::pair<std::size_t, std::size_t> short_cases[] = {{0, 0}, {3, 3}, {4, 8},  {6, 8},
                                                             {8, 8}, {9, 9}, {12, 12}};
  // Length 4 ends after solo. Positions 4 to 7 are flags with defaults, so the first required
  // field lacking is input at position 8, and 8 is reported instead of 4.
  for (auto [len, reported] : short_cases)
    EXPECT_EQ(value_error<Mixer>(array_of(len)),
              "invalid length " + std::to_string(reported) + ", expected struct Mixer with 16 elements")
        << len;
  EXPECT_EQ(value_error<Mixer>(array_of(17)), "invalid length 17, expected fewer elements in array");
  // The helpers return "ok" when reading succeeds, so this asks just that the text path refuses
  // the long array too, without fixing its wording.
  EXPECT_NE(text_error<Mixer>(array_of(17)), "ok");
}

TEST(Insert, ObjectFormDefaultsAndOmittedKeys) {
  const Insert bare = read_ok<Insert>(R"({"plugin": "gate"})");
  EXPECT_EQ(bare, (Insert{"gate", {}, false, true, "", std::nullopt, std::nullopt}));
  // An unset state or sample is left out of the output entirely, unlike vca in a strip, which is
  // written as null.
  EXPECT_EQ(top_keys(json::to_text(bare)),
            (std::vector<std::string>{"plugin", "params", "bypass", "active", "preset"}));

  // An insert made in code names its preset "<factory default>", which a bare JSON object does not
  // get, so the two ways of making one are not interchangeable.
  const Insert fresh = Insert::make("compressor");
  EXPECT_EQ(fresh.preset, "<factory default>");
  EXPECT_TRUE(fresh.active);
  EXPECT_EQ(json::from_text<Insert>(json::to_text(fresh)), fresh);

  const Insert with_state = read_ok<Insert>(R"({"plugin": "x", "state": "", "sample": 7})");
  EXPECT_EQ(with_state.state, "");
  EXPECT_EQ(with_state.state_bytes(), b64::Bytes{});
  EXPECT_EQ(with_state.sample, SourceId{7});
  EXPECT_EQ(top_keys(json::to_text(with_state)),
            (std::vector<std::string>{"plugin", "params", "bypass", "active", "preset", "state", "sample"}));
  // Null is accepted as unset when read, but writing leaves the key out, so a null does not
  // survive a round trip as text.
  const Insert null_state = read_ok<Insert>(R"({"plugin": "x", "state": null, "sample": null})");
  EXPECT_FALSE(null_state.state || null_state.sample);
  EXPECT_EQ(json::to_text(null_state).find("state"), std::string::npos);
  EXPECT_FALSE(json::to_value(null_state).contains("sample"));
}

// A parameter that is null or overflows float is dropped and the rest of the insert is still read.
// A value of the wrong type, such as a string, still fails the whole read.
TEST(Insert, ParamsKeepOnlyFiniteNumbers) {
  const Insert ins =
      read_ok<Insert>(R"({"plugin": "x", "params": {"a": 2, "b": null, "c": 1e39, "d": -0.5}})");
  EXPECT_EQ(ins.params, (std::map<std::string, float>{{"a", 2.0f}, {"d", -0.5f}}));
  // 3.4e38 lies just under the largest float, about 3.4028e38, and is kept; -1e39 lies beyond the
  // range on the negative side and is dropped.
  EXPECT_EQ(read_ok<Insert>(R"({"plugin": "x", "params": {"a": -1e39, "b": 3.4e38}})").params,
            (std::map<std::string, float>{{"b", 3.4e38f}}));
  // Repeated parameter names are allowed, unlike repeated struct keys. The later entry decides,
  // and since it is null it also removes the 1 read before it.
  EXPECT_EQ(text_error<Insert>(R"({"plugin": "x", "params": {"a": 1, "a": null}})"), "ok");
  EXPECT_TRUE(json::from_text<Insert>(R"({"plugin": "x", "params": {"a": 1, "a": null}})")->params.empty());

  EXPECT_EQ(value_error<Insert>(R"({"plugin": "x", "params": {"a": "1"}})"),
            "invalid type: string \"1\", expected f64");
  EXPECT_EQ(value_error<Insert>(R"({"plugin": "x", "params": [1]})"),
            "invalid type: sequence, expected a map");

  Insert order = Insert::make("x");
  order.params = {{"b", 1.0f}, {"a", 2.0f}, {"B", 3.0f}};
  // Capitals come before small letters in byte order, so B precedes a. Text output has the same
  // order here, because params are a sorted map and not declared fields.
  EXPECT_EQ(value_keys(json::to_value(order)["params"]), (std::vector<std::string>{"B", "a", "b"}));
  const std::string text = json::to_text(order);
  EXPECT_LT(text.find("\"B\""), text.find("\"a\""));
  EXPECT_LT(text.find("\"a\""), text.find("\"b\""));
}

// The state is kept as base64 text and decoded on request. Setting no bytes clears it, so both the
// text and the decoded bytes then report nothing.
TEST(Insert, StateBytes) {
  Insert ins = Insert::make("x");
  ins.set_state_bytes({});
  EXPECT_FALSE(ins.state);
  EXPECT_FALSE(ins.state_bytes());
  // The 24 bits of 00 FF 10 split into the six-bit groups 0, 15, 60 and 16, which base64 spells A,
  // P, 8 and Q. Three bytes fill four characters, so no padding is needed.
  const std::vector<std::uint8_t> bytes = {0x00, 0xFF, 0x10};
  ins.set_state_bytes(bytes);
  EXPECT_EQ(ins.state, "AP8Q");
  EXPECT_EQ(ins.state_bytes(), bytes);
  ins.set_state_bytes({});
  EXPECT_FALSE(ins.state);

  // Reading does not check the encoding. One base64 character carries six bits, too few for a
  // byte, so the text is kept as it was and decoding yields nothing.
  const Insert bad = read_ok<Insert>(R"({"plugin": "x", "state": "A"})");
  EXPECT_EQ(bad.state, "A");
  EXPECT_FALSE(bad.state_bytes());
}

// Only plugin is required, so an array of one element is accepted and an empty one is not. Seven
// positions is the limit.
TEST(Insert, ReadingRefusals) {
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"params": {}})", "missing field `plugin`"},
      {R"({"plugin": "x", "sample": -1})", "invalid value: integer `-1`, expected u64"},
      {R"({"plugin": "x", "sample": 2.5})", "invalid type: floating point `2.5`, expected u64"},
      {R"({"plugin": "x", "preset": 1})", "invalid type: integer `1`, expected a string"},
      {R"({"plugin": "x", "state": 1})", "invalid type: integer `1`, expected a string"},
      {"[]", "invalid length 0, expected struct Insert with 7 elements"},
      {R"(["x", {}, false, true, "", null, null, 1])", "invalid length 8, expected fewer elements in array"},
      {"\"x\"", "invalid type: string \"x\", expected struct Insert"},
      {R"(["x"])", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_error<Insert>(c.json), c.error) << c.json;
  EXPECT_TRUE(read_ok<Insert>(R"(["x", {}, true])").bypass);
  EXPECT_EQ(text_error<Insert>(R"({"plugin": "x", "plugin": "y"})"), "duplicate field `plugin`");
}

TEST(SendSlot, ObjectForm) {
  // Level 20 and pan -3 are outside the ranges of a send but are read unchanged, and
  // follow_main_pan, which is absent here, becomes true.
  const SendSlot s = read_ok<SendSlot>(R"({"target": "Main", "level_db": 20, "pan": -3, "mute": false,
                                           "pre_fader": true})");
  EXPECT_EQ(s, (SendSlot{Route::main(), 20.0f, -3.0f, false, true, true, std::nullopt}));
  EXPECT_EQ(top_keys(json::to_text(s)),
            (std::vector<std::string>{"target", "level_db", "pan", "mute", "pre_fader", "follow_main_pan",
                                      "surround"}));
  EXPECT_TRUE(json::to_value(s)["surround"].is_null());
  // The limits apply once the slot sits in a strip and the strip is sanitized: 20 becomes 12 and
  // -3 becomes -1.
  Mixer m = Mixer::make(K::Stereo);
  m.sends[0] = s;
  m.sanitize();
  EXPECT_EQ(m.sends[0]->level_db, 12.0f);
  EXPECT_EQ(m.sends[0]->pan, -1.0f);

  // The first five fields are required, so an array of four fails and one of five is accepted.
  // Null for level_db is a wrong type, not a missing field.
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"target": "Main", "mute": false, "pre_fader": true})", "missing field `level_db`"},
      {R"({"target": "Main", "level_db": null, "pan": 0, "mute": false, "pre_fader": true})",
       "invalid type: null, expected f32"},
      {R"(["None", -6, 0, false, false])", "ok"},
      {R"(["None", -6, 0, false, false, false, null])", "ok"},
      {R"([{"Bus": 4}, -6, 0, false])", "invalid length 4, expected struct SendSlot with 7 elements"},
      {R"(["None", -6, 0, false, false, false, null, 1])",
       "invalid length 8, expected fewer elements in array"},
      {"5", "invalid type: integer `5`, expected struct SendSlot"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_error<SendSlot>(c.json), c.error) << c.json;
  EXPECT_EQ(text_error<SendSlot>(R"({"target": "Main", "level_db": 0, "pan": 0, "pan": 1, "mute": false,
                                     "pre_fader": true})"),
            "duplicate field `pan`");
  // The sixth element sets follow_main_pan to false explicitly. With five elements the same field
  // falls back to true, so a short array and one padded with false differ.
  const SendSlot six = read_ok<SendSlot>(R"(["None", -6, 0, false, false, false])");
  EXPECT_FALSE(six.follow_main_pan);
  EXPECT_FALSE(six.surround);
  EXPECT_TRUE(read_ok<SendSlot>(R"(["None", -6, 0, false, false])").follow_main_pan);
}

TEST(SendSlot, SlotListsAndEquality) {
  // The lambda runs at once, so the strip can be read and repaired and still be const afterwards.
  // Its third send is in array form, which shows that both forms may appear inside a slot list.
  const Mixer m = [] {
    Mixer r = read_ok<Mixer>(mixer_json("sends", R"([null, null, ["Main", 0, 0, false, false]])"));
    r.sanitize();
    return r;
  }();
  ASSERT_EQ(m.sends.size(), 10u);
  for (std::size_t k = 0; k < 10; ++k) EXPECT_EQ(m.sends[k].has_value(), k == 2) << k;

  // Equality compares the floats by value. NaN differs from itself, so even an exact copy is
  // unequal, while -0 and +0 count as equal.
  SendSlot a = send(Route::main(), kNaN, 0.0f);
  SendSlot b = a;
  EXPECT_NE(a, b);
  a.level_db = b.level_db = -0.0f;
  b.level_db = 0.0f;
  EXPECT_EQ(a, b);
}

// Hardware names are compared with case, and routes of different kinds differ. The JSON form
// depends on whether the kind carries data.
TEST(Route, EqualityAndJson) {
  EXPECT_NE(Route::hardware("Out 1-2"), Route::hardware("out 1-2"));
  EXPECT_EQ(Route::bus(BusId{3}), Route::bus(BusId{3}));
  EXPECT_NE(Route::bus(BusId{3}), Route::bus(BusId{4}));
  EXPECT_NE(Route::bus(BusId{3}), Route::main());

  const Route routes[] = {Route::none(), Route::main(), Route::bus(BusId{12}), Route::hardware("Out 1-2")};
  // Paired by index with the routes above. Kinds without data are plain strings and the others are
  // objects with a single key; a new pair also needs the loop bound of 4 raised.
  const char* texts[] = {"\"None\"", "\"Main\"", "{\n  \"Bus\": 12\n}", "{\n  \"Hardware\": \"Out 1-2\"\n}"};
  for (std::size_t k = 0; k < 4; ++k) {
    EXPECT_EQ(json::to_text(routes[k]), texts[k]);
    EXPECT_EQ(json::from_text<Route>(texts[k]), routes[k]);
    EXPECT_EQ(json::from_value<Route>(json::to_value(routes[k])), routes[k]);
  }
  // A kind without data is also accepted as an object whose value is null. Other values under that
  // key are refused, as the first case below shows.
  EXPECT_EQ(read_ok<Route>(R"({"Main": null})"), Route::main());
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"Main": 1})", "invalid type: integer `1`, expected unit"},
      {R"("Bus")", "invalid type: unit variant, expected newtype variant"},
      {R"({"Bus": -1})", "invalid value: integer `-1`, expected u64"},
      {R"({"Bus": 1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"Hardware": 3})", "invalid type: integer `3`, expected a string"},
      {R"("main")", "unknown variant `main`, expected one of `None`, `Main`, `Bus`, `Hardware`"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_error<Route>(c.json), c.error) << c.json;
}

TEST(Route, BussesAndOutputPaths) {
  const Bus bus{BusId{7}, "FX", K::Surround51};
  EXPECT_EQ(json::to_text(bus), "{\n  \"id\": 7,\n  \"name\": \"FX\",\n  \"format\": \"Surround51\"\n}");
  EXPECT_EQ(json::from_text<Bus>(json::to_text(bus)), bus);
  EXPECT_EQ(read_ok<Bus>(R"([7, "FX", "Surround51"])"), bus);

  const OutputPath def;
  EXPECT_EQ(def, (OutputPath{"Out 1-2", 0, K::Stereo}));
  const OutputPath amb{"Amb", 4, ChannelFormat::ambisonics(2)};
  // A value is written with its keys in byte order, so name comes last here although it is the
  // first field of the struct.
  EXPECT_EQ(json::dump(json::to_value(amb)), R"({"first_channel":4,"format":{"Ambisonics":2},"name":"Amb"})");
  // 65535 is the largest value of the 16-bit channel field, and the unknown key extra is ignored.
  // The table below shows 70000 being refused instead of wrapped.
  EXPECT_EQ(read_ok<OutputPath>(R"({"name": "A", "first_channel": 65535, "format": "Mono", "extra": 1})"),
            (OutputPath{"A", 65535, K::Mono}));

  // The cases use different types, so each holds the error already obtained instead of its JSON,
  // and reading happens while the table is being built.
  struct Case {
    std::string error;
    std::string got;
  } cases[] = {
      {"missing field `name`", value_error<Bus>(R"({"id": 1, "format": "Mono"})")},
      {"invalid length 2, expected struct Bus with 3 elements", value_error<Bus>(R"([1, "a"])")},
      {"invalid length 4, expected fewer elements in array", value_error<Bus>(R"([1, "a", "Mono", 0])")},
      {"invalid type: string \"a\", expected struct Bus", value_error<Bus>(R"("a")")},
      {"invalid value: integer `70000`, expected u16",
       value_error<OutputPath>(R"({"name": "A", "first_channel": 70000, "format": "Mono"})")},
      {"invalid type: floating point `1.5`, expected u16",
       value_error<OutputPath>(R"({"name": "A", "first_channel": 1.5, "format": "Mono"})")},
      {"missing field `format`", value_error<OutputPath>(R"({"name": "A", "first_channel": 0})")},
      {"invalid length 1, expected struct OutputPath with 3 elements", value_error<OutputPath>(R"(["A"])")},
      {"invalid type: null, expected struct OutputPath", value_error<OutputPath>("null")},
      {"invalid type: map, expected a sequence", value_error<std::vector<Bus>>("{}")},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.error);
}

// The stereo position goes to x and the other fields take their defaults. Finite input is clamped,
// so 3 becomes 1, but infinite input becomes 0 and not the nearest edge.
TEST(SurroundPan, FromStereoAndSanitize) {
  EXPECT_EQ(SurroundPan::from_stereo(-0.25f), (SurroundPan{-0.25f, 1, 0, 0, 100, -144}));
  EXPECT_EQ(SurroundPan::from_stereo(3.0f).x, 1.0f);
  EXPECT_EQ(SurroundPan::from_stereo(kNaN).x, 0.0f);
  EXPECT_EQ(SurroundPan::from_stereo(-kInf).x, 0.0f);

  // The second row gives the replacement for each field when it is not finite: 0, 1, 0, 0, 100 and
  // -144. The third row is finite, so its values stop at the edges instead.
  struct Case {
    SurroundPan in, out;
  } cases[] = {
      {{2, kNaN, -1, 0.5f, 250, 40}, {1, 1, 0, 0.5f, 100, 12}},
      {{kInf, -kInf, kInf, kNaN, -kInf, kInf}, {0, 1, 0, 0, 100, -144}},
      {{-3, -3, 3, 3, -3, -300}, {-1, -1, 1, 1, 0, -144}},
  };
  for (const auto& c : cases) {
    SurroundPan p = c.in;
    p.sanitize();
    EXPECT_EQ(p, c.out);
  }
  const SurroundPan nan{kNaN, 1, 0, 0, 100, -144};
  EXPECT_NE(nan, nan);
  EXPECT_EQ((SurroundPan{-0.0f}), (SurroundPan{0.0f}));
}

// Each field may be absent, so an empty object and an empty array both read as the default pan.
// Null is still refused, since it is a value of the wrong type.
TEST(SurroundPan, Json) {
  EXPECT_EQ(read_ok<SurroundPan>("{}"), SurroundPan{});
  EXPECT_EQ(read_ok<SurroundPan>("[]"), SurroundPan{});
  EXPECT_EQ(read_ok<SurroundPan>(R"({"x": 1})"), (SurroundPan{1}));
  EXPECT_EQ(read_ok<SurroundPan>(R"([0.5, 0])"), (SurroundPan{0.5f, 0}));
  // Reading keeps 500 although sanitize would limit center to 100.
  EXPECT_EQ(read_ok<SurroundPan>(R"({"center": 500})").center, 500.0f);
  EXPECT_EQ(value_error<SurroundPan>(R"({"x": null})"), "invalid type: null, expected f32");
  EXPECT_EQ(value_error<SurroundPan>("[0, 1, 0, 0, 100, -144, 0]"),
            "invalid length 7, expected fewer elements in array");
  EXPECT_EQ(value_error<SurroundPan>("1"), "invalid type: integer `1`, expected struct SurroundPan");
  const SurroundPan p{0.1f, -1, 0.5f, 0.25f, 50, -12};
  EXPECT_EQ(top_keys(json::to_text(p)),
            (std::vector<std::string>{"x", "y", "z", "divergence", "center", "lfe_db"}));
  EXPECT_EQ(json::dump(json::to_value(p)),
            R"({"center":50.0,"divergence":0.25,"lfe_db":-12.0,"x":0.10000000149011612,"y":-1.0,"z":0.5})");
  EXPECT_EQ(json::from_text<SurroundPan>(json::to_text(p)), p);
}
