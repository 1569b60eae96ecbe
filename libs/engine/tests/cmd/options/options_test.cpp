/*
 * Runs the option and setup commands by id against a real engine and compares three things: the
 * returned JSON, the edit state or session fields behind it, and what reaches the journal and undo
 * history. Option commands change the edit state without leaving undo steps, while `setup.session`
 * changes the session itself and does leave them. Within a test the commands share one engine, so
 * each expectation builds on the state left by the calls before it and the order matters. Rejected
 * parameters are followed by a look at the field, to show that the earlier value survived.
 */
#include "test_support.hpp"

#include <halvorin/engine/registry.hpp>

#include <gtest/gtest.h>

namespace halvorin::engine {
namespace {

using namespace testing;
using json::Value;

TEST(OptionsCommands, SwitchesSetOrFlipTheirField) {
  using E = model::session::EditState;
  const std::pair<std::string_view, bool E::*> cases[] = {
      {"options.loop_record", &E::loop_record},
      {"options.link_timeline_edit", &E::link_timeline_edit},
      {"options.click", &E::click},
      {"options.countoff", &E::countoff},
      {"options.delay_compensation", &E::delay_compensation},
      {"options.loop_playback", &E::loop_playback},
  };
  for (const auto& [id, field] : cases) {
    // A fresh engine per switch keeps the journal count below at exactly the four runs of this
    // case.
    Engine e;
    const bool start = e.session().edit.*field;
    // Without a value the switch flips. The string "true" is not a boolean, so it flips too:
    // starting from false, the results are true, false, true, true.
    EXPECT_EQ(run(e, id)["value"], !start) << id;
    EXPECT_EQ(run(e, id, R"({"value": "true"})")["value"], start) << id;
    EXPECT_EQ(run(e, id, R"({"value": true})")["value"], true) << id;
    EXPECT_EQ(run(e, id, R"({"value": true})")["value"], true) << id;
    EXPECT_EQ(e.session().edit.*field, true);
    // All four runs are journaled, including the last, which sets true over true. None of them
    // becomes an undo step.
    EXPECT_EQ(e.journal().size(), 4u);
    EXPECT_TRUE(e.undo_history().empty());
  }
}

TEST(OptionsCommands, RecordScrollingSoloAndFocusModes) {
  Engine e;
  EXPECT_EQ(run(e, "options.destructive_record"), Value::parse(R"({"record_mode": "destructive"})"));
  // Running the active mode again falls back to normal, so lanepunch replaces destructive and then
  // switches itself off. An explicit boolean sets or clears the mode instead of flipping it.
  EXPECT_EQ(run(e, "options.lanepunch")["record_mode"], "lanepunch");
  EXPECT_EQ(run(e, "options.lanepunch")["record_mode"], "normal");
  EXPECT_EQ(run(e, "options.destructive_record", R"({"value": false})")["record_mode"], "normal");
  EXPECT_EQ(run(e, "options.lanepunch", R"({"value": true})")["record_mode"], "lanepunch");

  EXPECT_EQ(run(e, "options.scrolling", R"({"mode": "center"})"), Value::parse(R"({"mode": "center"})"));
  // Mode names are case sensitive, and the rejected "Page" leaves "center" in place.
  EXPECT_EQ(error_text(e, "options.scrolling", R"({"mode": "Page"})"),
            "bad parameters for `options.scrolling`: unknown mode");
  EXPECT_EQ(e.session().edit.scrolling, "center");

  // The xor flag shows up as a suffix on the mode. It does not stick: the next call without
  // parameters returns plain "sip".
  EXPECT_EQ(run(e, "options.solo_mode", R"({"mode": "pfl", "xor": true})")["mode"], "pfl+xor");
  EXPECT_EQ(run(e, "options.solo_mode")["mode"], "sip");
  EXPECT_EQ(run(e, "options.solo_mode", R"({"mode": "odd"})")["mode"], "odd");

  EXPECT_EQ(run(e, "options.keyboard_focus"), Value::parse(R"({"focus": "none"})"));
  EXPECT_EQ(run(e, "options.keyboard_focus")["focus"], "commands");
  run(e, "options.keyboard_focus", R"({"focus": "clips"})");
  // Without a focus the command toggles: "none" and "clips" both lead to "commands", so the
  // earlier "clips" is not remembered.
  EXPECT_EQ(run(e, "options.keyboard_focus")["focus"], "commands");
  const auto rev = e.revision();
  EXPECT_EQ(error_text(e, "options.keyboard_focus", R"({"focus": "Clips"})"),
            "bad parameters for `options.keyboard_focus`: unknown focus `Clips`");
  EXPECT_EQ(e.session().edit.keyboard_focus, "commands");
  EXPECT_FALSE(e.undo_history().size());
  (void)rev;
}

TEST(OptionsCommands, PreAndPostRoll) {
  Engine e;
  // Negative lengths clamp to 0.
  EXPECT_EQ(run(e, "options.pre_roll", R"({"length": -5})"), Value::parse(R"({"pre_roll": 0})"));
  run(e, "options.pre_roll", R"({"length": 10})");
  // Leaving out the length means 0, not the 10 set just before.
  EXPECT_EQ(run(e, "options.pre_roll"), Value::parse(R"({"pre_roll": 0})"));
  // Seconds are converted at the session rate: 0.5 × 48000 = 24000 samples.
  EXPECT_EQ(run(e, "options.post_roll", R"({"length": {"seconds": 0.5}})"),
            Value::parse(R"({"post_roll": 24000})"));
  EXPECT_EQ(error_text(e, "options.post_roll", R"({"length": [1]})"),
            "bad parameters for `options.post_roll`: `length` must be samples, {seconds}, or a time string");
  EXPECT_EQ(e.session().edit.post_roll, 24000);
}

TEST(OptionsCommands, SessionSetup) {
  Engine e;
  // Frame rate names match without regard to case and come back in canonical spelling. An empty
  // name is accepted as a value.
  EXPECT_EQ(run(e, "setup.session", R"({"frame_rate": "29.97 drop", "name": ""})"),
            Value::parse(R"({"bit_depth": "Int24", "frame_rate": "29.97 Drop", "sample_rate": 48000})"));
  EXPECT_EQ(e.session().name, "");
  EXPECT_EQ(e.undo_history(), (std::vector<std::string>{"Session"}));

  struct Case {
    std::string_view bit_depth;
    std::optional<std::string_view> name;
  };
  // The JSON type matters as well as the number: 16 as a string passes, but the float 16.0 fails.
  // An explicit null is rejected, not treated as absent.
  const Case cases[] = {
      {"24", "Int24"},           {R"("16")", "Int16"},   {R"("32f")", "Float32"},      {"32", "Float32"},
      {R"("32bit")", "Float32"}, {"16.0", std::nullopt}, {R"("24bit")", std::nullopt}, {"8", std::nullopt},
      {"null", std::nullopt}};
  for (const auto& c : cases) {
    // The doubled braces are literal ones for the formatter. The value goes in raw, so quotes
    // inside a case decide whether it is a JSON string or a number.
    const auto params = fmt::format(R"({{"bit_depth": {}}})", c.bit_depth);
    auto r = e.execute("setup.session", Value::parse(params));
    if (c.name) {
      ASSERT_TRUE(r) << params;
      EXPECT_EQ((*r)["bit_depth"], *c.name) << params;
    } else {
      ASSERT_FALSE(r) << params;
      EXPECT_EQ(r.error().text(), "bad parameters for `setup.session`: bit_depth must be 16, 24 or 32f");
    }
  }
  EXPECT_EQ(error_text(e, "setup.session", R"({"frame_rate": "250"})"),
            "bad parameters for `setup.session`: unknown frame rate");
  // The bad bit depth stops the whole request, so the frame rate sent with it is not applied
  // either.
  EXPECT_EQ(error_text(e, "setup.session", R"({"frame_rate": "48", "bit_depth": 8})"),
            "bad parameters for `setup.session`: bit_depth must be 16, 24 or 32f");
  EXPECT_EQ(e.session().frame_rate, time::FrameRate::Fps29_97Drop);
  run(e, "setup.session", R"({"timecode_start": 4800, "frame_rate": 3})");
  EXPECT_EQ(e.session().timecode_start, 4800);

  const auto steps = e.undo_history().size();
  // Even a call without parameters records an undo step. Undoing that empty step therefore leaves
  // timecode_start at 4800.
  run(e, "setup.session");
  EXPECT_EQ(e.undo_history().size(), steps + 1);
  ASSERT_TRUE(e.undo());
  EXPECT_EQ(e.session().timecode_start, 4800);
}

TEST(OptionsCommands, PreferencesAndReset) {
  Session s = Session::make("S", 44100);
  auto t = add_track(s, "A");
  s.edit.selected_tracks = {t};
  s.edit.selected_clips = {model::ClipId{7}};
  s.edit.selection = {100, 200};
  s.edit.pre_roll = 5;
  s.edit.click = true;
  s.edit.flags.insert("options.midi_thru");
  Engine e(std::move(s));
  const auto rev = e.revision();
  auto prefs = run(e, "setup.preferences");
  EXPECT_EQ(prefs["edit"], json::to_value(e.session().edit));
  EXPECT_EQ(prefs["edit"]["click"], true);
  // Reading the preferences must not advance the revision.
  EXPECT_EQ(e.revision(), rev);

  EXPECT_EQ(run(e, "setup.reset_edit_state"), Value::object());
  const auto& edit = e.session().edit;
  // Reset keeps the track selection and the time range but drops selected clips, switches and
  // flags. Pre-roll returns to its default of 96000 samples, not to 0, even though this session
  // runs at 44100.
  EXPECT_EQ(edit.selected_tracks, (std::vector<model::TrackId>{t}));
  EXPECT_EQ(edit.selection, (time::Range{100, 200}));
  EXPECT_TRUE(edit.selected_clips.empty());
  EXPECT_EQ(edit.pre_roll, 96000);
  EXPECT_FALSE(edit.click);
  EXPECT_FALSE(edit.flag("options.midi_thru"));
  EXPECT_TRUE(e.undo_history().empty());
}

}  // namespace
}  // namespace halvorin::engine
