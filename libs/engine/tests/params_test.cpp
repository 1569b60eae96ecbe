/*
 * Checks how command parameters are read out of JSON and how guards decide whether a command may
 * run. The plain readers look at a JSON value alone and answer a wrong kind with nullopt or the
 * caller's default. The position, range and track readers also take an Engine and report bad input
 * as an error that names the command and the parameter. Where a parameter is left out, the range,
 * track list and clip readers fall back to what is selected in the session, so those tests set up
 * the selection first.
 */
#include "test_support.hpp"

#include <halvorin/engine/params.hpp>

#include <gtest/gtest.h>

#include <limits>

namespace halvorin::engine::cmd {
namespace {

using namespace testing;
using json::Value;

TEST(Readers, NumbersFlagsAndTexts) {
  const auto p = parse(R"({"half": 2.5, "neg": -2.5, "huge": 1e300, "big": 18446744073709551615,
                           "text": "7", "one": 1, "yes": true, "name": "x", "f": 1e39, "int": 3})");
  // Halves round away from zero: 2.5 gives 3 and -2.5 gives -3, where truncation would give 2 and
  // -2.
  EXPECT_EQ(i64_or(p, "half", 0), 3);
  EXPECT_EQ(i64_or(p, "neg", 0), -3);
  // Values beyond the 64-bit range stop at its edge. The unsigned 18446744073709551615 must not
  // wrap round to -1.
  EXPECT_EQ(i64_or(p, "huge", 0), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(i64_or(p, "big", 0), std::numeric_limits<std::int64_t>::max());
  // A text that looks like a number is not converted, so the default comes back just as for a
  // missing key.
  EXPECT_EQ(i64_or(p, "text", 9), 9);
  EXPECT_EQ(i64_or(p, "missing", 9), 9);
  // 1e39 fits a double but is past the largest float, about 3.4e38, so narrowing gives infinity
  // and not the default.
  EXPECT_EQ(f32_or(p, "f", 0.0f), std::numeric_limits<float>::infinity());
  EXPECT_EQ(f64_or(p, "int", 0.0), 3.0);
  EXPECT_EQ(f64_or(p, "text", 1.5), 1.5);
  EXPECT_TRUE(bool_or(p, "yes", false));
  EXPECT_FALSE(bool_or(p, "one", false));
  EXPECT_EQ(str_param(p, "name"), "x");
  EXPECT_FALSE(str_param(p, "int"));
  EXPECT_EQ(i64_or(Value::array(), "half", 4), 4);
}

// Each optional reader against every kind of JSON value: only its own kind reads, and the edges of the
// number kinds (negatives, halves, values past the 64-bit and 32-bit ranges) read as stated.
TEST(Readers, OptionalValuesByKind) {
  const auto p = parse(R"({"t": true, "f": false, "i": 7, "neg": -2, "u": 18446744073709551615,
                           "half": 2.5, "nhalf": -2.5, "huge": 1e300, "f39": 1e39, "s": "7",
                           "n": null, "a": [1], "o": {"x": 1}})");
  // The result points into the parsed value itself, not at a copy, so it may be used only while
  // that value lives.
  EXPECT_EQ(raw_param(p, "s"), &p["s"]);
  EXPECT_EQ(raw_param(p, "missing"), nullptr);
  EXPECT_EQ(raw_param(Value::array(), "s"), nullptr);
  EXPECT_NE(raw_param(p, "n"), nullptr);  // present, even when null

  EXPECT_EQ(bool_param(p, "t"), true);
  EXPECT_EQ(bool_param(p, "f"), false);
  for (const char* key : {"i", "s", "n", "a", "o", "missing"})
    EXPECT_EQ(bool_param(p, key), std::nullopt) << key;

  EXPECT_EQ(number_param(p, "i"), 7.0);
  EXPECT_EQ(number_param(p, "neg"), -2.0);
  // 2^64 - 1 has no exact double. Both sides round to 2^64, which is why plain equality holds.
  EXPECT_EQ(number_param(p, "u"), 18446744073709551615.0);
  EXPECT_EQ(number_param(p, "half"), 2.5);
  EXPECT_EQ(f32_param(p, "half"), 2.5f);
  EXPECT_EQ(f32_param(p, "f39"), std::numeric_limits<float>::infinity());
  EXPECT_EQ(finite_param(p, "huge"), 1e300);
  for (const char* key : {"t", "s", "n", "a", "o", "missing"}) {
    EXPECT_EQ(number_param(p, key), std::nullopt) << key;
    EXPECT_EQ(f32_param(p, key), std::nullopt) << key;
    EXPECT_EQ(finite_param(p, key), std::nullopt) << key;
  }
  Value built = Value::object();
  // JSON text cannot spell infinity, so this value is built in code. An infinite double counts as
  // unreadable here, unlike the finite 1e39 above, which becomes infinite only when narrowed to
  // float.
  built["inf"] = std::numeric_limits<double>::infinity();
  EXPECT_EQ(finite_param(built, "inf"), std::nullopt);
  EXPECT_EQ(whole_param(built, "inf"), std::nullopt);
  EXPECT_EQ(f64_or(built, "inf", 1.5), 1.5);
  EXPECT_EQ(f32_or(built, "inf", 1.5f), 1.5f);

  EXPECT_EQ(whole_param(p, "i"), 7);
  EXPECT_EQ(whole_param(p, "neg"), -2);
  // Fractions are rounded here, and huge values clamped, while index_param and integer_value below
  // refuse both halves and other floating-point numbers.
  EXPECT_EQ(whole_param(p, "half"), 3);
  EXPECT_EQ(whole_param(p, "nhalf"), -3);
  EXPECT_EQ(whole_param(p, "u"), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(whole_param(p, "huge"), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(whole_param(p, "s"), std::nullopt);

  // Indices are unsigned, so the full 64-bit value reads unchanged where the signed readers clamp
  // it.
  EXPECT_EQ(index_param(p, "i"), 7u);
  EXPECT_EQ(index_param(p, "u"), std::numeric_limits<std::uint64_t>::max());
  for (const char* key : {"neg", "half", "t", "s", "n", "missing"})
    EXPECT_EQ(index_param(p, key), std::nullopt) << key;
  EXPECT_EQ(index_value(Value(std::int64_t{5})), 5u);
  EXPECT_EQ(index_value(Value(std::int64_t{-5})), std::nullopt);
  // The stored kind decides, not the value: 0.0 is a whole number but is held as floating point,
  // so it is no index.
  EXPECT_EQ(index_value(Value(0.0)), std::nullopt);

  // integer_value takes the pointer from raw_param directly and accepts null, so a missing key
  // needs no check in between.
  EXPECT_EQ(integer_value(raw_param(p, "i")), 7);
  EXPECT_EQ(integer_value(raw_param(p, "neg")), -2);
  EXPECT_EQ(integer_value(raw_param(p, "u")), std::numeric_limits<std::int64_t>::max());
  for (const char* key : {"half", "huge", "t", "s", "n", "a", "missing"})
    EXPECT_EQ(integer_value(raw_param(p, key)), std::nullopt) << key;
}

// There are three outcomes: a position, success with nullopt when the parameter is absent, and an
// error. For an error, expected is not looked at.
struct PositionCase {
  const char* params;
  std::optional<std::int64_t> expected;
  const char* error;  // empty when it succeeds
};

TEST(Readers, Positions) {
  Engine e;  // 48000 Hz, main counter Min:Secs
  // Seconds are scaled by the session rate, so 1.5 s is 1.5 * 48000 = 72000. Results are held
  // within plus or minus 2^40 = 1099511627776 samples, also after scaling. An explicit null is an
  // error, unlike a missing key.
  const PositionCase cases[] = {
      {R"({"at": 48000})", 48000, ""},
      {R"({"at": 1.5})", 2, ""},
      {R"({"at": -2.5})", -3, ""},
      {R"({"at": {"seconds": 1.5, "other": true}})", 72000, ""},
      {R"({"at": 1e20})", 1099511627776, ""},
      {R"({"at": -1e20})", -1099511627776, ""},
      {R"({"at": {"seconds": 1e300}})", 1099511627776, ""},
      {R"({"at": "samples:96000"})", 96000, ""},
      {R"({"at": "Samples:96000"})", 96000, ""},
      {R"({})", std::nullopt, ""},
      {R"({"at": null})", std::nullopt,
       "bad parameters for `x.y`: `at` must be samples, {seconds}, or a time string"},
      {R"({"at": {"secs": 1}})", std::nullopt,
       "bad parameters for `x.y`: `at` must be samples, {seconds}, or a time string"},
      {R"({"at": {"seconds": "1"}})", std::nullopt,
       "bad parameters for `x.y`: `at` must be samples, {seconds}, or a time string"},
      {R"({"at": "not a time"})", std::nullopt,
       "bad parameters for `x.y`: cannot parse position `not a time`"},
      {R"({"at": "samples:abc"})", std::nullopt,
       "bad parameters for `x.y`: cannot parse position `samples:abc`"},
  };
  for (const auto& c : cases) {
    auto r = position_param(e, "x.y", parse(c.params), "at");
    if (*c.error) {
      ASSERT_FALSE(r) << c.params;
      EXPECT_EQ(r.error().text(), c.error);
    } else {
      ASSERT_TRUE(r) << c.params << ": " << r.error().text();
      // The reader returns an optional inside its result, so this compares nullopt with nullopt
      // for the absent parameter.
      EXPECT_EQ(*r, c.expected) << c.params;
    }
  }
  // With no prefix the text is read in the main counter, Min:Secs, so two seconds give 2 * 48000 =
  // 96000.
  EXPECT_EQ(*position_param(e, "x.y", parse(R"({"at": "0:02.000"})"), "at"), 96000);
}

TEST(Readers, Ranges) {
  Session s;
  s.edit.selection = {5, 9};
  Engine e(std::move(s));
  // Ends are put in order, so a length of -30 from 100 gives 70 to 100. Without a start the edit
  // selection is used, even if an end is given; a start alone gives an empty range. The limit
  // holds for each value read and not for their sum, so the last end reaches 2^41.
  const std::pair<const char*, time::Range> cases[] = {
      {R"({"start": 100, "end": 50})", {50, 100}},
      {R"({"start": 100, "length": -30})", {70, 100}},
      {R"({"start": 100, "length": 30})", {100, 130}},
      {R"({"end": 50})", {5, 9}},
      {R"({"start": 10})", {10, 10}},
      {R"({"start": 1099511627776, "length": 1099511627776})", {1099511627776, 2199023255552}},
  };
  for (const auto& [params, expected] : cases) {
    auto r = range_param(e, "x.y", parse(params));
    ASSERT_TRUE(r) << params;
    EXPECT_EQ(*r, expected) << params;
  }
  // A bad length is reported even though there is no start for it to apply to.
  auto bad_length = range_param(e, "x.y", parse(R"({"length": true})"));
  ASSERT_FALSE(bad_length);
  EXPECT_EQ(bad_length.error().text(),
            "bad parameters for `x.y`: `length` must be samples, {seconds}, or a time string");
}

TEST(Readers, Tracks) {
  Session s;
  auto bass = add_track(s, "Bass");
  auto drums = add_track(s, "drums");
  s.edit.selected_tracks = {drums};
  Engine e(std::move(s));

  // Names match without regard to case.
  EXPECT_EQ(*track_param(e, "x.y", parse(R"({"track": "bass"})"), "track"), bass);
  EXPECT_EQ(*track_param(e, "x.y", Value{{"track", drums.get()}}, "track"), drums);
  // A missing track is not an error, and the selected track is not put in its place; tracks_param
  // below does use the selection.
  EXPECT_EQ(*track_param(e, "x.y", parse("{}"), "track"), std::nullopt);
  const std::pair<Value, const char*> errors[] = {
      {parse(R"({"track": 3.0})"), "bad parameters for `x.y`: `track` must be a track id or name"},
      {parse(R"({"track": -1})"), "bad parameters for `x.y`: `track` must be a track id or name"},
      {parse(R"({"track": 99})"), "bad parameters for `x.y`: no track with id 99"},
      {parse(R"({"track": "Keys"})"), "bad parameters for `x.y`: no track named `Keys`"},
  };
  for (const auto& [params, text] : errors) {
    auto r = track_param(e, "x.y", params, "track");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), text);
  }

  using Ids = std::vector<model::TrackId>;
  // Duplicates are kept in the order given, so a caller that must handle a track once has to
  // remove them itself.
  EXPECT_EQ(*tracks_param(e, "x.y", Value{{"tracks", {bass.get(), bass.get()}}}), (Ids{bass, bass}));
  // An explicit empty list means no tracks and does not fall back to the selection. A value that
  // is not a list is passed over in favour of `track`.
  EXPECT_EQ(*tracks_param(e, "x.y", parse(R"({"tracks": []})")), Ids{});
  EXPECT_EQ(*tracks_param(e, "x.y", parse(R"({"tracks": "x", "track": "Bass"})")), Ids{bass});
  EXPECT_EQ(*tracks_param(e, "x.y", parse("{}")), Ids{drums});
  auto unknown = tracks_param(e, "x.y", parse(R"({"tracks": ["Bass", "Keys"]})"));
  // The offending element is printed as JSON, which is why the name is in double quotes and not
  // backticks.
  EXPECT_EQ(unknown.error().text(), R"(bad parameters for `x.y`: unknown track "Keys")");
  EXPECT_EQ(tracks_param(e, "x.y", parse(R"({"tracks": [1.5]})")).error().text(),
            "bad parameters for `x.y`: unknown track 1.5");

  Engine empty;
  // tracks_required turns an empty outcome into an error, for commands that cannot work without a
  // track.
  auto none = tracks_required(empty, "x.y", parse("{}"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(),
            "bad parameters for `x.y`: no tracks: pass `track`/`tracks` or select tracks");
}

TEST(Readers, ClipIds) {
  Session s;
  auto a = add_track(s, "A");
  auto b = add_track(s, "B");
  auto c1 = add_clip(s, a, "c1", 0, 100);
  auto c2 = add_clip(s, a, "c2", 100, 100);
  auto c3 = add_clip(s, b, "c3", 50, 100);
  s.edit.selected_tracks = {a};
  s.edit.selection = {50, 150};
  Engine e(std::move(s));
  using Ids = std::vector<model::ClipId>;
  // Elements that are not unsigned whole numbers are dropped without an error, including 2.0,
  // which is stored as floating point.
  EXPECT_EQ(clip_ids_param(e, parse(R"({"clips": [5, "x", -1, 7, 2.0]})")),
            (Ids{model::ClipId{5}, model::ClipId{7}}));
  EXPECT_EQ(clip_ids_param(e, parse(R"({"clips": []})")), Ids{});
  EXPECT_EQ(clip_ids_param(e, parse(R"({"clip": 9})")), Ids{model::ClipId{9}});
  // The selection covers 50 to 150 on track A only. It overlaps c1 (0 to 100) and c2 (100 to 200);
  // c3 lies in the range too, but on the unselected track B.
  EXPECT_EQ(clip_ids_param(e, parse(R"({"clip": "9"})")), (Ids{c1, c2}));  // falls back to the selection

  // An empty edit selection takes the clips that span its position.
  auto& edit = e.session_mut().edit;
  // A clip's end is exclusive: at position 100, c1 has just ended, c2 is starting and c3 (50 to
  // 150) is in the middle.
  edit.selection = {100, 100};
  edit.selected_tracks = {a, b};
  EXPECT_EQ(clip_ids_param(e, parse("{}")), (Ids{c2, c3}));
  e.session_mut().edit.selected_clips = {c3};
  // Selected clips take precedence over the edit selection, which would still give c2 and c3.
  EXPECT_EQ(clip_ids_param(e, parse("{}")), Ids{c3});
}

TEST(Guards, ReasonsAndSelections) {
  Engine e;
  EXPECT_TRUE(always(e));
  // A guard that refuses carries its reason as text.
  EXPECT_EQ(has_tracks(e).error(), "the session has no tracks");
  EXPECT_EQ(has_selection(e).error(), "nothing is selected");
  EXPECT_EQ(has_range(e).error(), "make an edit selection first");
  EXPECT_EQ(has_clipboard(e).error(), "the clipboard is empty");
  EXPECT_EQ(can_undo(e).error(), "nothing to undo");
  EXPECT_EQ(can_redo(e).error(), "nothing to redo");

  auto& s = e.session_mut();
  auto t = add_track(s, "A");
  // No clip was added to this session; the guards below go by the list of selected ids and do not
  // look the clip up.
  s.edit.selected_clips = {model::ClipId{3}};
  EXPECT_TRUE(has_tracks(e));
  EXPECT_TRUE(has_selection(e));
  EXPECT_TRUE(has_range(e));  // clips selected, empty edit selection
  auto& edit = e.session_mut().edit;
  edit.selected_clips.clear();
  edit.selected_tracks = {t};
  // A selected track alone is not a range; it takes selected clips or an edit selection that is
  // not empty.
  EXPECT_FALSE(has_range(e));
  e.session_mut().edit.selection = {0, 10};
  EXPECT_TRUE(has_range(e));
  // One default-built entry is enough, since the guard does not ask what the clipboard's clip
  // contains.
  e.clipboard().clips.push_back({});
  EXPECT_TRUE(has_clipboard(e));
}

}  // namespace
}  // namespace halvorin::engine::cmd
