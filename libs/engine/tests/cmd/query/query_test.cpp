/*
 * Checks the command registry and the commands that only report on the session. Lookups and
 * descriptions are tested directly on the registry rows; the query commands go through the engine,
 * with JSON parameters in and a JSON report or an error text out. Much of the coverage is of odd
 * parameters: some are ignored in favour of a default, others are rejected with a message. Undo
 * entries for the history report come from small test rows that change the session name.
 */
#include "test_support.hpp"

#include <halvorin/engine/registry.hpp>

#include <halvorin/model/auto_param.hpp>

#include <gtest/gtest.h>

#include <set>

namespace halvorin::engine {
namespace {

using namespace testing;
using json::Value;

TEST(Registry, QueryRowsAndLookups) {
  const auto* row = find_command("engine.history");
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->label, "Undo History");
  EXPECT_EQ(row->menu, (std::vector<std::string_view>{"Window"}));
  // Ids match exactly, including case, unlike the command filter and track names.
  EXPECT_EQ(find_command("Engine.History"), nullptr);
  std::set<std::string_view> ids;
  for (const auto& r : command_specs()) {
    // insert reports false in `second` for an id that is already present, so this catches
    // duplicates.
    EXPECT_TRUE(ids.insert(r.id).second) << r.id;
    EXPECT_TRUE(r.run != nullptr && r.enabled != nullptr) << r.id;
    // Undoable commands must also be journaled, and view-only commands may be neither.
    EXPECT_FALSE(r.undoable && !r.journaled) << r.id;
    EXPECT_FALSE(r.view_only && (r.journaled || r.undoable)) << r.id;
  }
}

TEST(Registry, DescriptionTextAndValueForms) {
  Engine e;
  // Availability is worked out against the given engine. This one has no tracks, so the row is
  // disabled and carries the reason.
  const auto info = find_command("track.inspect")->info(e);
  EXPECT_FALSE(info.enabled);
  EXPECT_EQ(info.disabled_reason, "the session has no tracks");
  EXPECT_EQ(json::to_text(info),
            "{\n  \"id\": \"track.inspect\",\n  \"label\": \"Inspect Track\",\n  \"menu\": [],\n  "
            "\"shortcut\": null,\n"
            "  \"params\": \"{track}\",\n  \"enabled\": false,\n  \"disabled_reason\": \"the session has no "
            "tracks\"\n}");
  EXPECT_EQ(
      json::to_value(find_command("engine.history")->info(e)),
      parse(R"({"disabled_reason": null, "enabled": true, "id": "engine.history", "label": "Undo History",
                      "menu": ["Window"], "params": "{}", "shortcut": null})"));
}

TEST(QueryCommands, InspectSession) {
  Session s;
  add_track(s, "A");
  s.track_mut(s.tracks[0]->id)->lane_mut(model::automation::AutoParam::volume()).set_point(0, 1.0f);
  Engine e(std::move(s));
  // Only the exact string "full" expands the automation points. Another case, another type or
  // parameters that are not an object all give the plain count, here 1 for the single point set
  // above.
  for (const char* p : {R"({})", R"({"detail": "Full"})", R"({"detail": 1})", R"([])"})
    EXPECT_EQ((*e.execute("session.inspect", parse(p)))["tracks"][0]["automation"][0]["points"], 1) << p;
  EXPECT_TRUE(
      (*e.execute("session.inspect", parse(R"({"detail": "full"})")))["tracks"][0]["automation"][0]["points"]
          .is_array());
  EXPECT_TRUE(e.undo_stack().empty());
  EXPECT_TRUE(e.journal().empty());
}

TEST(QueryCommands, InspectTrackAndClip) {
  Engine empty;
  EXPECT_EQ(error_text(empty, "track.inspect", parse("{}")),
            "`track.inspect` is not available: the session has no tracks");
  // An explicit track id gets the more precise parameter error, even though the session has no
  // tracks at all.
  EXPECT_EQ(error_text(empty, "track.inspect", parse(R"({"track": 3})")),
            "bad parameters for `track.inspect`: no track with id 3");

  Session s;
  auto a = add_track(s, "Bass");
  auto c = add_clip(s, a, "c", 0, 10);
  auto& t = *s.track_mut(a);
  t.playlists.push_back({"alt", {}});
  // This clip sits in the second, inactive playlist. Its id is kept by value because the session
  // is moved into the engine before the lookup.
  const auto hidden = s.new_clip_id();
  t.playlists[1].clips.mut().push_back(model::clip::Clip::audio(hidden, "h", model::SourceId{0}, 0, 0, 10));
  Engine e(std::move(s));
  // With a track present the command is available, so the missing parameter is what gets reported.
  // Names are then matched without regard to case.
  EXPECT_EQ(error_text(e, "track.inspect", parse("{}")),
            "bad parameters for `track.inspect`: `track` required");
  EXPECT_EQ((*e.execute("track.inspect", parse(R"({"track": "bass"})")))["name"], "Bass");
  EXPECT_EQ(error_text(e, "track.inspect", parse(R"({"track": true})")),
            "bad parameters for `track.inspect`: `track` must be a track id or name");

  // Clip ids must be non-negative integers. The float 3.0, the string "3" and parameters that are
  // not an object get the same message as a missing id.
  for (const char* p : {R"({})", R"({"clip": -1})", R"({"clip": 3.0})", R"({"clip": "3"})", R"(7)"})
    EXPECT_EQ(error_text(e, "clip.inspect", parse(p)),
              "bad parameters for `clip.inspect`: `clip` id required")
        << p;
  // The clip exists, but the lookup covers only active playlists.
  EXPECT_EQ(error_text(e, "clip.inspect", Value{{"clip", hidden.get()}}),
            "bad parameters for `clip.inspect`: no such clip");
  auto report = *e.execute("clip.inspect", Value{{"clip", c.get()}});
  EXPECT_EQ(report["track"], a.get());
  EXPECT_EQ(report["name"], "c");
}

TEST(QueryCommands, ListCommandsWithFilterAndAvailability) {
  Engine e;
  auto all = *e.execute("engine.commands", Value::object());
  EXPECT_EQ(all.size(), command_specs().size());
  // A filter that is not a string, or is empty, lists everything.
  EXPECT_EQ(*e.execute("engine.commands", parse(R"({"filter": 5})")), all);
  EXPECT_EQ(*e.execute("engine.commands", parse(R"({"filter": ""})")), all);
  auto undo = *e.execute("engine.commands", parse(R"({"filter": "UNDO"})"));
  std::vector<std::string> ids;
  for (const auto& d : undo) ids.push_back(d["id"]);
  EXPECT_NE(std::ranges::find(ids, "engine.history"), ids.end());  // matched by its label
  for (const auto& d : all)
    if (d["id"] == "track.inspect") {
      EXPECT_EQ(d["enabled"], false);
      EXPECT_EQ(d["disabled_reason"], "the session has no tracks");
    }
}

TEST(QueryCommands, HistoryParityAndFormatTime) {
  Engine e;
  EXPECT_EQ(*e.execute("engine.history", Value::object()), parse(R"({"can_redo": false, "undo": []})"));
  // The row has to change the session, so that each run leaves something to undo. Undoing the
  // second run leaves only "t.one" in the list and makes redo possible.
  auto rename = [](Engine& en, const Value&) -> CmdResult {
    en.session_mut().name += "!";
    return Value();
  };
  ASSERT_TRUE(e.execute_spec(test_row("t.one", rename), Value::object()));
  ASSERT_TRUE(e.execute_spec(test_row("t.two", rename), Value::object()));
  ASSERT_TRUE(e.undo());
  EXPECT_EQ(*e.execute("engine.history", Value::object()), parse(R"({"can_redo": true, "undo": ["t.one"]})"));

  auto plugins = *e.execute("engine.plugins", Value::object());
  ASSERT_EQ(plugins.size(), 27u);
  EXPECT_EQ(plugins.front()["id"], "eq_1band");
  EXPECT_EQ(plugins.back()["id"], "sampler");
  for (const auto& p : plugins) {
    if (p["id"] == "invert") {
      // A plugin without parameters reports an empty array, not null.
      EXPECT_EQ(p["params"], Value::array());
    }
  }
  EXPECT_EQ(plugins.front()["category"], "Eq");

  auto parity = *e.execute("engine.parity", Value::object());
  EXPECT_EQ(parity["total"], 512);

  // A missing time counts as 0.
  EXPECT_EQ(*e.execute("session.format_time", parse("{}")), parse(R"({"text": "0:00.000"})"));
  EXPECT_EQ(*e.execute("session.format_time", parse(R"({"at": 48000, "format": "samples"})")),
            parse(R"({"text": "48000"})"));
  // 90.5 seconds is 1:30.500. An unknown format falls back to minutes and seconds instead of
  // failing.
  EXPECT_EQ(*e.execute("session.format_time", parse(R"({"at": {"seconds": 90.5}, "format": "nonsense"})")),
            parse(R"({"text": "1:30.500"})"));
  EXPECT_EQ(error_text(e, "session.format_time", parse(R"({"at": []})")),
            "bad parameters for `session.format_time`: `at` must be samples, {seconds}, or a time string");
}

}  // namespace
}  // namespace halvorin::engine
