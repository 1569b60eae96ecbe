/*
 * Covers sorting, duplicate removal, the end tick and the JSON form of a sequence of notes and
 * controller events. The editing tests change a Sequence in place and then check which element
 * stands at which index, so order counts as much as content. The JSON tests read back what was
 * written, both as text and as a parsed value, and then feed in malformed input.
 */
#include <halvorin/midi/sequence.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>
#include <map>

namespace halvorin::midi {
namespace {

Note note(std::int64_t start, std::uint8_t pitch, std::int64_t length, std::uint8_t channel = 0,
          std::uint8_t velocity = 100, std::uint8_t release = 64) {
  return {pitch, velocity, release, channel, start, length};
}

CtrlEvent ev(std::int64_t tick, CtrlKind kind, std::int32_t value, std::uint8_t channel = 0) {
  return {tick, channel, kind, value};
}

TEST(Sequence, SortIsStableOnFieldsOutsideTheKey) {
  Sequence s;
  s.notes = {note(0, 60, 10, 0, 100, 1), note(0, 60, 10, 0, 100, 2), note(0, 59, 10), note(-5, 70, 10)};
  s.ctrls = {ev(5, CtrlKind::cc(7), 1), ev(0, CtrlKind::cc(7), 2), ev(0, CtrlKind::cc(1), 3)};
  // Release velocity is outside the sort key, so two otherwise equal notes keep their list order.
  // Controller events compare by tick and not by number: at tick 0, controller 7 stays ahead of
  // controller 1.
  s.sort();
  EXPECT_EQ(s.notes[0].start, -5);
  EXPECT_EQ(s.notes[1].pitch, 59);
  EXPECT_EQ(s.notes[2].release_velocity, 1);
  EXPECT_EQ(s.notes[3].release_velocity, 2);
  EXPECT_EQ(s.ctrls[0].value, 2);
  EXPECT_EQ(s.ctrls[1].value, 3);
  EXPECT_EQ(s.ctrls[2].value, 1);
}

TEST(Sequence, RemoveDuplicateNotesKeepsLongestThenFirst) {
  Sequence s;
  s.notes = {note(0, 60, 480), note(0, 60, 960), note(0, 60, 480, 1)};
  // The return value counts the removed elements. Notes with equal start, pitch and channel are
  // duplicates, and the one of length 960 stays.
  EXPECT_EQ(s.remove_duplicates(), 1u);
  ASSERT_EQ(s.notes.size(), 2u);
  EXPECT_EQ(s.notes[0], note(0, 60, 960));
  EXPECT_EQ(s.notes[1].channel, 1);  // another channel is no duplicate

  Sequence t;
  t.notes = {note(0, 60, 480, 0, 90), note(0, 60, 480, 0, 100)};
  // With equal lengths the first in the list wins, even though the second has the higher velocity.
  EXPECT_EQ(t.remove_duplicates(), 1u);
  ASSERT_EQ(t.notes.size(), 1u);
  EXPECT_EQ(t.notes[0].velocity, 90);
}

TEST(Sequence, RemoveDuplicateEventsKeepsFirstPlaceAndLastValue) {
  Sequence s;
  s.ctrls = {ev(0, CtrlKind::cc(7), 10),          ev(0, CtrlKind::cc(10), 64),
             ev(0, CtrlKind::cc(7), 30),          ev(0, CtrlKind::pitch_bend(), 5, 0),
             ev(0, CtrlKind::pitch_bend(), 6, 1), ev(1, CtrlKind::cc(7), 40)};
  // Duplicates share tick, channel and kind. The last value, 30, is put in the place of the first,
  // which keeps its order relative to controller 10 at the same tick.
  EXPECT_EQ(s.remove_duplicates(), 1u);
  ASSERT_EQ(s.ctrls.size(), 5u);
  EXPECT_EQ(s.ctrls[0], ev(0, CtrlKind::cc(7), 30));
  EXPECT_EQ(s.ctrls[1], ev(0, CtrlKind::cc(10), 64));
  EXPECT_EQ(s.ctrls[2].channel, 0);
  EXPECT_EQ(s.ctrls[3].channel, 1);
  EXPECT_EQ(s.ctrls[4], ev(1, CtrlKind::cc(7), 40));
}

TEST(Sequence, KindsCompareByVariantAndNumber) {
  EXPECT_EQ(CtrlKind::cc(7), CtrlKind::cc(7));
  EXPECT_NE(CtrlKind::cc(7), CtrlKind::cc(10));
  EXPECT_NE(CtrlKind::cc(7), CtrlKind::poly_pressure(7));
  // Program has no number of its own, so the 9 must not affect the comparison.
  EXPECT_EQ(CtrlKind::program(), (CtrlKind{CtrlKind::Type::Program, 9}));
}

// The end is the latest note end or event tick. The 0 of an empty sequence is no lower bound, as
// the lone event at -5 shows, and a note end past the int64 range saturates.
TEST(Sequence, EndTick) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(Sequence{}.end_tick(), 0);
  EXPECT_EQ((Sequence{{}, {ev(-5, CtrlKind::program(), 0)}}.end_tick()), -5);
  EXPECT_EQ((Sequence{{note(10, 60, 20)}, {ev(100, CtrlKind::program(), 0)}}.end_tick()), 100);
  EXPECT_EQ((Sequence{{note(10, 60, 20)}, {}}.end_tick()), 30);
  EXPECT_EQ(note(kMax - 5, 60, 100).end(), kMax);
}

TEST(SequenceJson, WritesDeclarationOrderAsTextAndSortedKeysAsValue) {
  Sequence s{{note(0, 60, 480)}, {ev(3, CtrlKind::cc(7), 100), ev(4, CtrlKind::program(), 2)}};
  const std::string text = json::to_text(s);
  // The quotes belong to the search text, so "velocity" cannot match inside "release_velocity".
  EXPECT_LT(text.find("\"pitch\""), text.find("\"velocity\""));
  EXPECT_LT(text.find("\"release_velocity\""), text.find("\"channel\""));
  EXPECT_LT(text.find("\"notes\""), text.find("\"ctrls\""));
  EXPECT_NE(text.find("\"Program\""), std::string::npos);
  EXPECT_EQ(json::dump(json::to_value(s.notes[0])),
            R"({"channel":0,"length":480,"pitch":60,"release_velocity":64,"start":0,"velocity":100})");
  EXPECT_EQ(json::dump(json::to_value(s.ctrls[0])), R"({"channel":0,"kind":{"Cc":7},"tick":3,"value":100})");

  auto back = json::from_text<Sequence>(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, s);
  auto from_value = json::from_value<Sequence>(json::to_value(s));
  ASSERT_TRUE(from_value);
  EXPECT_EQ(*from_value, s);
}

// Kinds with a number are read from an object such as {"Cc":7}, the others from a plain string or
// an object holding null. std::nullopt marks text that must be refused, such as a missing number
// or one of 300.
TEST(SequenceJson, ReadsKindForms) {
  struct Case {
    const char* text;
    std::optional<CtrlKind> kind;
  };
  const Case cases[] = {
      {R"({"Cc":7})", CtrlKind::cc(7)},
      {R"({"PolyPressure":60})", CtrlKind::poly_pressure(60)},
      {R"("Program")", CtrlKind::program()},
      {R"({"Program":null})", CtrlKind::program()},
      {R"("PitchBend")", CtrlKind::pitch_bend()},
      {R"("ChannelPressure")", CtrlKind::channel_pressure()},
      {R"("Cc")", std::nullopt},
      {R"({"Cc":300})", std::nullopt},
      {R"("Aftertouch")", std::nullopt},
  };
  for (const auto& c : cases) {
    auto k = json::from_text<CtrlKind>(c.text);
    ASSERT_EQ(k.has_value(), c.kind.has_value()) << c.text;
    if (k) {
      EXPECT_EQ(*k, *c.kind) << c.text;
    }
  }
  auto bad = json::from_text<CtrlKind>(R"("Aftertouch")");
  EXPECT_NE(bad.error().message.find(
                "unknown variant `Aftertouch`, expected one of `Cc`, `PitchBend`, `ChannelPressure`, "
                "`PolyPressure`, `Program`"),
            std::string::npos)
      << bad.error().message;
}

// A record may be an object with named fields or an array with exactly one value per field, in
// member order. Expected messages need to match only a part of the actual one.
TEST(SequenceJson, RecordRules) {
  auto arr = json::from_text<Note>("[60, 100, 64, 0, 0, 480]");
  ASSERT_TRUE(arr);
  EXPECT_EQ(*arr, note(0, 60, 480));
  auto ev_arr = json::from_text<CtrlEvent>(R"([5, 1, "PitchBend", -8192])");
  ASSERT_TRUE(ev_arr);
  EXPECT_EQ(*ev_arr, ev(5, CtrlKind::pitch_bend(), -8192, 1));

  // The type is a template argument of from_text, so a table row can only name it by an enum that
  // the switch turns into a call.
  enum class Type { Note, CtrlEvent, Sequence };
  struct Case {
    Type type;
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {Type::Note, R"({"pitch":60,"velocity":100,"channel":0,"start":0,"length":1})",
       "missing field `release_velocity`"},
      {Type::Note, R"({"pitch":300,"velocity":100,"release_velocity":64,"channel":0,"start":0,"length":1})",
       "invalid value"},
      {Type::Note, R"({"pitch":60,"velocity":100,"release_velocity":64,"channel":-1,"start":0,"length":1})",
       "invalid value"},
      {Type::Note, R"({"pitch":60.5,"velocity":100,"release_velocity":64,"channel":0,"start":0,"length":1})",
       "invalid type"},
      {Type::Note, "[60, 100, 64]", "invalid length 3, expected struct Note with 6 elements"},
      {Type::Note, "7", "invalid type: integer `7`, expected struct Note"},
      {Type::CtrlEvent, "[1, 0]", "invalid length 2, expected struct CtrlEvent with 4 elements"},
      {Type::CtrlEvent, R"({"tick":0,"channel":0,"kind":"Program","value":2147483648})", "invalid value"},
      {Type::Sequence, "[[]]", "invalid length 1, expected struct Sequence with 2 elements"},
      {Type::Sequence, R"({"notes":[]})", "missing field `ctrls`"},
      {Type::Sequence, R"("x")", "expected struct Sequence"},
  };
  for (const auto& c : cases) {
    json::Error error;
    switch (c.type) {
      case Type::Note:
        error = json::from_text<Note>(c.text).error();
        break;
      case Type::CtrlEvent:
        error = json::from_text<CtrlEvent>(c.text).error();
        break;
      case Type::Sequence:
        error = json::from_text<Sequence>(c.text).error();
        break;
    }
    EXPECT_NE(error.message.find(c.message), std::string::npos) << c.text << " -> " << error.message;
  }
}

// Keys must be the plain decimal form of a uint64, without sign, space, leading zero or exponent;
// 18446744073709551616 is one above the largest value.
TEST(SequenceJson, MapByClipIdNeedsDecimalKeys) {
  using Map = std::map<std::uint64_t, Sequence>;
  const std::string seq = R"({"notes":[],"ctrls":[[0,0,{"Cc":7},5]]})";
  auto ok = json::from_text<Map>(R"({"12":)" + seq + R"(,"3":[[],[]]})");
  ASSERT_TRUE(ok) << ok.error().text();
  ASSERT_EQ(ok->size(), 2u);
  // The map sorts by number, so 3 comes before 12, although "12" sorts first as text.
  EXPECT_EQ(ok->begin()->first, 3u);
  EXPECT_EQ(ok->at(12).ctrls.at(0).kind, CtrlKind::cc(7));
  for (const char* key : {"x12", "012", "1.0", " 12", "12 ", "-1", "1e3", "18446744073709551616", ""}) {
    // Doubled braces are fmt's escape for single ones; the two {} take the key and the sequence.
    auto r = json::from_text<Map>(fmt::format(R"({{"{}":{}}})", key, seq));
    EXPECT_FALSE(r) << key;
    auto v = json::from_value<Map>(json::parse_value(fmt::format(R"({{"{}":{}}})", key, seq)).value());
    EXPECT_FALSE(v) << key;
  }
}

}  // namespace
}  // namespace halvorin::midi
