/*
 * Exercises the helpers that keep settings in a session's edit state, where switches and texts
 * share one set of strings and numbers live in a separate map. A switch is on when its bare name
 * is in the set, while a text is stored there as a `key=value` entry, so the tests also check that
 * neither kind disturbs the other. Switches go through an `Engine`, whose revision counts the
 * toggles; texts and numbers are tested directly on an `EditState`.
 */
#include "test_support.hpp"

#include <halvorin/engine/settings_store.hpp>

#include <gtest/gtest.h>

namespace halvorin::engine::cmd::more_util {
namespace {

using json::Value;
using testing::parse;

TEST(SettingsStore, ToggleFlag) {
  Engine e;
  const auto rev = e.revision();
  EXPECT_EQ(*toggle_flag(e, Value(), "options.midi_thru"),
            parse(R"({"flag": "options.midi_thru", "value": true})"));
  EXPECT_TRUE(e.session().edit.flag("options.midi_thru"));
  EXPECT_EQ((*toggle_flag(e, Value::object(), "options.midi_thru"))["value"], false);
  EXPECT_FALSE(e.session().edit.flag("options.midi_thru"));
  // A boolean sets; anything else toggles.
  EXPECT_EQ((*toggle_flag(e, parse(R"({"value": true})"), "waveform.peak"))["value"], true);
  EXPECT_TRUE(e.session().edit.flag("waveform.peak"));
  // The string is not read as a boolean: the flag flips because it was on, and the number 1 below
  // flips it back.
  EXPECT_EQ((*toggle_flag(e, parse(R"({"value": "false"})"), "waveform.peak"))["value"], false);
  EXPECT_EQ((*toggle_flag(e, parse(R"({"value": 1})"), "waveform.peak"))["value"], true);
  EXPECT_EQ(e.revision(), rev + 5);  // every call counts as a write
}

TEST(SettingsStore, ExclusiveAndGroupFlags) {
  Engine e;
  constexpr std::string_view group[] = {"view.clip.time.current", "view.clip.time.original",
                                        "view.clip.time.user", "view.clip.time.none"};
  auto& flags = e.session_mut().edit.flags;
  flags.insert("view.clip.time.current");
  flags.insert("view.clip.time.user");
  // A text entry in the same set, which must survive both the group change and the bulk clearing
  // below.
  flags.insert("disk.root=/x");
  EXPECT_EQ(*exclusive_flag(e, "view.clip.time.none", group),
            parse(R"({"flag": "view.clip.time.none", "value": true})"));
  const auto& now = e.session().edit.flags;
  EXPECT_TRUE(now.contains("view.clip.time.none"));
  EXPECT_FALSE(now.contains("view.clip.time.current"));
  EXPECT_FALSE(now.contains("view.clip.time.user"));

  constexpr std::string_view names[] = {"z.b", "a.a"};
  // The reply keeps the caller's order, with `z.b` before `a.a`, rather than sorting the names.
  EXPECT_EQ(set_flags(e, names, true), parse(R"({"flags": ["z.b", "a.a"], "value": true})"));
  EXPECT_TRUE(e.session().edit.flag("z.b"));
  EXPECT_EQ(set_flags(e, names, false)["flags"], parse(R"(["z.b", "a.a"])"));
  EXPECT_FALSE(e.session().edit.flag("a.a"));
  EXPECT_TRUE(e.session().edit.flags.contains("disk.root=/x"));
}

TEST(SettingsStore, TextSettings) {
  model::session::EditState edit;
  set_text(edit, "disk.root", "  /media/x \t");
  EXPECT_EQ(text(edit, "disk.root"), "/media/x");
  EXPECT_FALSE(text(edit, "disk"));
  EXPECT_FALSE(text(edit, "disk.roo"));

  set_text(edit, "long", std::string(250, 'a'));
  EXPECT_EQ(text(edit, "long"), std::string(200, 'a'));
  std::string wide;
  for (int i = 0; i < 200; ++i) wide += "\xE2\x82\xAC";  // 200 euro signs of three bytes each
  // The limit counts characters, not bytes: 201 signs (603 bytes) are cut to 200 (600 bytes), so
  // no sign is split.
  set_text(edit, "wide", wide + "\xE2\x82\xAC");
  EXPECT_EQ(text(edit, "wide"), wide);

  for (std::optional<std::string_view> gone :
       {std::optional<std::string_view>{}, std::optional<std::string_view>{""},
        std::optional<std::string_view>{" \n "}}) {
    // Stored afresh on each pass, so the check proves that a missing or blank text removes an
    // existing entry.
    set_text(edit, "disk.root", "/y");
    set_text(edit, "disk.root", gone);
    EXPECT_FALSE(text(edit, "disk.root"));
  }

  // A key never matches a longer key that begins the same way; repeated entries all go on the next write.
  edit.flags.insert("a.bc=1");
  EXPECT_FALSE(text(edit, "a.b"));
  edit.flags.insert("k=2");
  edit.flags.insert("k=1");
  // The smaller entry is the one read, although it was inserted second.
  EXPECT_EQ(text(edit, "k"), "1");
  set_text(edit, "k", "3");
  EXPECT_EQ(std::ranges::count_if(edit.flags, [](const std::string& f) { return f.starts_with("k="); }), 1);
  // An entry with nothing after the equals sign reads as present but empty, unlike a missing key.
  edit.flags.insert("e=");
  EXPECT_EQ(text(edit, "e"), "");
}

TEST(SettingsStore, Values) {
  model::session::EditState edit;
  // Columns are parameters, low bound, high bound, whether a number is stored, and the result.
  // Numbers are clamped, so 200 becomes 127 and -3.5 becomes 1; a non-number or missing key stores
  // nothing.
  const std::tuple<const char*, double, double, bool, double> cases[] = {
      {R"({"v": 200})", 0, 127, true, 127}, {R"({"v": -3.5})", 1, 127, true, 1},
      {R"({"v": 64})", 1, 127, true, 64},   {R"({"v": null})", 0, 1, false, 0},
      {R"({"v": "5"})", 0, 10, false, 0},   {R"({})", 0, 1, false, 0},
      {R"([1])", 0, 1, false, 0},
  };
  for (const auto& [params, lo, hi, stored, expected] : cases) {
    edit.values.clear();
    EXPECT_EQ(store_value(edit, parse(params), "v", "n", lo, hi), stored) << params;
    if (stored)
      EXPECT_EQ(edit.values.at("n"), expected) << params;
    else
      EXPECT_TRUE(edit.values.empty()) << params;
  }
  // The prefix includes its dot, which keeps `clicks` out of the `click.` result; the prefix is
  // stripped from the returned keys.
  edit.values = {{"click.volume_db", -6}, {"clicks", 1}, {"rtp.12.velocity", 3}};
  EXPECT_EQ(values_with_prefix(edit, "click."), parse(R"({"volume_db": -6.0})"));
  EXPECT_EQ(values_with_prefix(edit, "rtp."), parse(R"({"12.velocity": 3.0})"));
  EXPECT_EQ(values_with_prefix(edit, "none."), Value::object());
  EXPECT_EQ(values_with_prefix(edit, "").size(), 3u);
  EXPECT_EQ(track_key("rtp", 12, "velocity"), "rtp.12.velocity");
}

}  // namespace
}  // namespace halvorin::engine::cmd::more_util
