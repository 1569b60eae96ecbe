/*
 * Checks the view commands in three places: their rows in the command table, the replies they give
 * and the edit state they leave in the session. Zoom steps mark the session modified but bypass
 * revision, journal and undo, while ruler, grid, counter and flag changes are journaled and still
 * cannot be undone. A switch called without a value flips, and with a value it is set. Calls
 * within a test build on one another, so their order matters, above all for rulers, whose sequence
 * depends on the command that last showed one.
 */
#include "test_support.hpp"

#include <halvorin/engine/registry.hpp>

#include <gtest/gtest.h>

namespace halvorin::engine {
namespace {

using namespace testing;
using json::Value;

TEST(ViewCommands, RowsAndFlags) {
  struct Case {
    std::string_view id;
    std::string_view label;
    std::optional<std::string_view> shortcut;
    bool view_only;
  };
  // The shortcut is display text, so one entry may stand for several keys, as in "Cmd+Ctrl+1-5".
  const Case cases[] = {{"view.zoom_in", "Zoom In", "Cmd+]", true},
                        {"view.zoom_preset", "Zoom Preset", "Cmd+Ctrl+1-5", true},
                        {"view.waveform_zoom", "Waveform Zoom", "Cmd+Alt+[ / ]", true},
                        {"view.ruler", "Rulers", std::nullopt, false},
                        {"view.nudge", "Nudge Value", std::nullopt, false},
                        {"view.flags", "View Flags", std::nullopt, false}};
  for (const auto& c : cases) {
    const auto* row = find_command(c.id);
    // Stops the test here, since the lines below dereference the row.
    ASSERT_NE(row, nullptr) << c.id;
    EXPECT_EQ(row->label, c.label);
    EXPECT_EQ(row->shortcut, c.shortcut);
    EXPECT_EQ(row->view_only, c.view_only);
    // Commands that are not view-only are journaled, except view.flags, which just lists and has
    // nothing to replay.
    EXPECT_EQ(row->journaled, !c.view_only && c.id != "view.flags") << c.id;
    EXPECT_FALSE(row->undoable);
  }
  EXPECT_EQ(find_command("view.ruler_tempo_editor")->menu,
            (std::vector<std::string_view>{"View", "Rulers", "Tempo"}));
}

TEST(ViewCommands, ZoomStepsHoldTheAnchor) {
  // Insertion point 1000 px right of the edge at 1024 spp: it stays at pixel 1000.
  auto e = with_selection(1'024'000, 1'024'000);
  const auto rev = e.revision();
  // The anchor sits at pixel 1024000 / 1024 = 1000. At 512 samples per pixel those 1000 pixels
  // span 512000 samples, so the left edge moves to 1024000 - 512000 = 512000.
  EXPECT_EQ(run(e, "view.zoom_in"), Value::parse(R"({"samples_per_px": 512.0, "scroll": 512000})"));
  EXPECT_EQ(e.revision(), rev);
  EXPECT_TRUE(e.undo_history().empty());
  EXPECT_TRUE(e.journal().empty());
  // The zoom is kept in the session's edit state, so the session counts as modified although no
  // revision was made.
  EXPECT_TRUE(e.modified());
  // Off screen (5000 px away): only the zoom changes.
  auto far = with_selection(5000 * 1024, 5000 * 1024);
  EXPECT_EQ(run(far, "view.zoom_out"), Value::parse(R"({"samples_per_px": 2048.0, "scroll": 0})"));
  // Limits hold, scroll unchanged.
  auto z = with_selection(0, 0);
  run(z, "view.zoom_set", R"({"samples_per_px": 0})");
  // Zero is raised to the lower limit of 0.25, and zooming in from there stays put.
  EXPECT_EQ(z.session().edit.zoom.samples_per_px, 0.25);
  EXPECT_EQ(run(z, "view.zoom_in")["samples_per_px"], 0.25);
  // Without a value the command goes back to 1024, the zoom the session started with.
  run(z, "view.zoom_set", "{}");
  EXPECT_EQ(z.session().edit.zoom.samples_per_px, 1024.0);
  // A factor above 1 zooms in: 1024 / 4 = 256. Pixel 0 is the anchor, so the left edge stays where
  // it is.
  EXPECT_EQ(run(z, "view.zoom_by", R"({"factor": 4, "x": 0})"),
            Value::parse(R"({"samples_per_px": 256.0, "scroll": 0})"));
  EXPECT_EQ(error_text(z, "view.zoom_by", R"({"factor": -1})"),
            "bad parameters for `view.zoom_by`: factor must be a positive number");
  // The refused factor left the zoom alone.
  EXPECT_EQ(z.session().edit.zoom.samples_per_px, 256.0);
  // A text "x" is no anchor: the insertion point holds instead.
  auto t = with_selection(1'024'000, 1'024'000);
  // Had the text been taken as pixel 10, the anchor would be sample 10240 and the scroll 10240 -
  // 10 * 512 = 5120.
  EXPECT_EQ(run(t, "view.zoom_by", R"({"factor": 2, "x": "10"})")["scroll"], 512000);
}

TEST(ViewCommands, PresetsFitAndSelection) {
  auto e = with_selection(0, 120'000);
  // A number past the last preset is held to the last one, which is 16384.
  EXPECT_EQ(run(e, "view.zoom_preset", R"({"preset": 9})")["samples_per_px"], 16384.0);
  // With "store" the current zoom goes into the slot instead of being replaced by it. Presets are
  // numbered from 1, so preset 2 is index 1.
  EXPECT_EQ(run(e, "view.zoom_preset", R"({"preset": 2, "store": true})")["samples_per_px"], 16384.0);
  EXPECT_EQ(e.session().edit.zoom.presets[1], 16384.0);
  // A text is not a true flag, so preset 1 is recalled and not overwritten.
  run(e, "view.zoom_preset", R"({"preset": 1, "store": "yes"})");
  EXPECT_EQ(e.session().edit.zoom.samples_per_px, 64.0);
  EXPECT_EQ(run(e, "view.zoom_to_selection", R"({"width_px": 50})"), Value::object());
  // The width of 50 is raised to 100 pixels: 120000 / 100 = 1200, where 50 would have given 2400.
  EXPECT_EQ(e.session().edit.zoom.samples_per_px, 1200.0);
  EXPECT_EQ(e.session().edit.zoom.scroll, 0);
  auto empty = with_selection(10, 10);
  run(empty, "view.zoom_to_selection");
  // An empty selection has no length to fit, so the command succeeds without touching the zoom.
  EXPECT_FALSE(empty.modified());
  run(empty, "view.zoom_fit");
  EXPECT_EQ(empty.session().edit.zoom.samples_per_px, 1260.0);
}

TEST(ViewCommands, ScrollAndWaveformZoom) {
  Engine e;
  // Scrolling left of the start is held at 0.
  EXPECT_EQ(run(e, "view.scroll", R"({"by_px": -50})")["scroll"], 0);
  // An absolute "to" wins, and "by_px" is then ignored.
  EXPECT_EQ(run(e, "view.scroll", R"({"to": 96000, "by_px": 10})")["scroll"], 96000);
  // Pixels are turned into samples at the current zoom: 2 * 1024 = 2048.
  EXPECT_EQ(run(e, "view.scroll", R"({"by_px": 2})")["scroll"], 96000 + 2048);
  EXPECT_EQ(error_text(e, "view.scroll", R"({"to": "nonsense"})"),
            "bad parameters for `view.scroll`: cannot parse position `nonsense`");
  EXPECT_EQ(e.session().edit.zoom.scroll, 96000 + 2048);
  // Without parameters the height doubles from 1. The seventh call repeats 64, the upper limit.
  for (float expect : {2.0f, 4.0f, 8.0f, 16.0f, 32.0f, 64.0f, 64.0f})
    EXPECT_EQ(run(e, "view.waveform_zoom")["waveform_zoom"], expect);
  // The lower limit is 0.25, so 0 cannot flatten the waveform.
  EXPECT_EQ(run(e, "view.waveform_zoom", R"({"value": 0})")["waveform_zoom"], 0.25);
  run(e, "view.waveform_zoom", R"({"value": 1})");
  // A factor multiplies the current height, which is why it was first set to 1.
  EXPECT_EQ(run(e, "view.waveform_zoom", R"({"factor": 0.5})")["waveform_zoom"], 0.5);
}

TEST(ViewCommands, CountersGridAndNudge) {
  Engine e;
  EXPECT_EQ(run(e, "view.main_counter", R"({"format": "Min:Secs"})")["format"], "MinSecs");
  EXPECT_EQ(error_text(e, "view.main_counter", R"({"format": "frames"})"),
            "bad parameters for `view.main_counter`: unknown format");
  // Unlike the main counter, the sub counter may be absent, so an unknown format clears it and is
  // no error.
  EXPECT_EQ(run(e, "view.sub_counter", R"({"format": "nope"})"), Value::parse(R"({"format": null})"));
  EXPECT_FALSE(e.session().edit.sub_counter.has_value());
  // The refused format was not journaled, leaving the one good main counter call and the sub
  // counter call.
  EXPECT_EQ(e.journal().size(), 2u);

  // The value is raw JSON, quotes included, and an empty grid means the command must refuse it.
  struct Case {
    std::string_view value;
    std::optional<time::GridValue> grid;
  };
  using time::GridValue;
  using time::NoteValue;
  // Outer spaces and letter case do not matter, and a triplet or dot may be a short suffix or a
  // word, but "1/4 dotted" with a space is refused. Numbers too small or too large are held to the
  // limits, so 10000000000 samples become 4294967295, while a fraction of a frame is refused.
  // Seconds win over frames unless they are not a number.
  const Case cases[] = {
      {R"("1/16")", GridValue::note(NoteValue::Sixteenth)},
      {R"(" 1/8T ")", GridValue::note(NoteValue::Eighth, false, true)},
      {R"("1/4.")", GridValue::note(NoteValue::Quarter, true, false)},
      {R"("1 BAR")", GridValue::note(NoteValue::Bar)},
      {R"("1/8 triplet")", GridValue::note(NoteValue::Eighth, false, true)},
      {R"("1/4-dotted")", GridValue::note(NoteValue::Quarter, true, false)},
      {R"("1/4 dotted")", std::nullopt},
      {R"("1/3")", std::nullopt},
      {R"({"seconds": 0})", GridValue::seconds(0.00001)},
      {R"({"frames": 0})", GridValue::frames(1)},
      {R"({"frames": 2.5})", std::nullopt},
      {R"({"samples": 10000000000})", GridValue::samples(4'294'967'295)},
      {R"({"seconds": 0.5, "frames": 2})", GridValue::seconds(0.5)},
      {R"({"seconds": "x", "frames": 3})", GridValue::frames(3)},
      {"12", std::nullopt},
  };
  for (const auto& c : cases) {
    // Doubled braces are literal ones in a fmt string; the single pair takes the value.
    const std::string params = fmt::format(R"({{"value": {}}})", c.value);
    // Calls execute directly because both outcomes are expected here.
    auto r = e.execute("view.grid", Value::parse(params));
    if (c.grid) {
      ASSERT_TRUE(r) << params;
      EXPECT_EQ(e.session().edit.grid, *c.grid) << params;
      EXPECT_EQ((*r)["grid"], c.grid->label());
    } else {
      ASSERT_FALSE(r) << params;
      EXPECT_EQ(r.error().text(), "bad parameters for `view.grid`: unknown grid value");
    }
  }
  EXPECT_TRUE(e.session().edit.grid_lines);
  // "lines" must be a real boolean: the text "no" is ignored and the grid lines stay on.
  run(e, "view.grid", R"({"value": "1/8", "lines": "no"})");
  EXPECT_TRUE(e.session().edit.grid_lines);
  run(e, "view.grid", R"({"value": "1/8", "lines": false})");
  EXPECT_FALSE(e.session().edit.grid_lines);
  EXPECT_EQ(run(e, "view.grid_lines"), Value::parse(R"({"value": true})"));
  EXPECT_EQ(run(e, "view.nudge", R"({"value": {"frames": 1}})"), Value::parse(R"({"nudge": "1 frame"})"));
  EXPECT_EQ(error_text(e, "view.nudge", R"({"value": "x"})"),
            "bad parameters for `view.nudge`: unknown nudge value");
  EXPECT_TRUE(e.undo_history().empty());
}

std::vector<std::string> rulers(const Engine& e) {
  return e.session().edit.rulers;
}

using Names = std::vector<std::string>;

TEST(ViewRulers, ViewOrderAndFullOrder) {
  Engine e;
  EXPECT_EQ(run(e, "view.ruler", R"({"ruler": "tempo"})"),
            Value::parse(R"({"ruler": "tempo", "visible": false})"));
  // Hiding removes the entry and leaves the order of the rest alone.
  EXPECT_EQ(rulers(e), (Names{"bars_beats", "min_secs", "meter", "markers"}));
  run(e, "view.ruler", R"({"ruler": "tempo"})");
  // Shown again, tempo returns to its place in the view order and is not put at the end.
  EXPECT_EQ(rulers(e), (Names{"bars_beats", "min_secs", "tempo", "meter", "markers"}));
  for (auto bad_name : {R"({"ruler": "Tempo"})", R"({"ruler": "timecode2"})", "{}"})
    EXPECT_EQ(error_text(e, "view.ruler", bad_name), "bad parameters for `view.ruler`: unknown ruler");

  run(e, "view.ruler", R"({"ruler": "key", "visible": true})");
  // In the order used by view.ruler, key comes after markers.
  EXPECT_EQ(rulers(e), (Names{"bars_beats", "min_secs", "tempo", "meter", "markers", "key"}));
  EXPECT_EQ(run(e, "view.ruler_markers2", R"({"visible": true})"),
            Value::parse(R"({"ruler": "markers2", "visible": true})"));
  // The commands named after one ruler sort by the full order instead, where key comes before the
  // marker rulers, so key moves as well.
  EXPECT_EQ(rulers(e), (Names{"bars_beats", "min_secs", "tempo", "meter", "key", "markers", "markers2"}));

  Engine f;
  run(f, "view.ruler_timecode2");
  EXPECT_EQ(rulers(f), (Names{"bars_beats", "min_secs", "timecode2", "tempo", "meter", "markers"}));
  run(f, "view.ruler", R"({"ruler": "samples", "visible": true})");
  // timecode2 has no place in the view order, so this call moves it to the front.
  EXPECT_EQ(rulers(f),
            (Names{"timecode2", "bars_beats", "min_secs", "samples", "tempo", "meter", "markers"}));

  Engine g;
  EXPECT_EQ(run(g, "view.ruler_timecode2", R"({"visible": false})")["visible"], false);
  // Hiding a ruler that is not shown changes nothing.
  EXPECT_EQ(rulers(g), (Names{"bars_beats", "min_secs", "tempo", "meter", "markers"}));
}

TEST(ViewRulers, LoadedListsAndGroups) {
  Session s;
  // A loaded list may hold repeats and unknown names, and they are kept until a command changes
  // the list.
  s.edit.rulers = {"tempo", "odd", "tempo", "markers", "markers3"};
  Engine e(s);
  run(e, "view.ruler", R"({"ruler": "tempo", "visible": false})");
  // Both copies of tempo go, and the rest is not sorted: markers3 still follows markers.
  EXPECT_EQ(rulers(e), (Names{"odd", "markers", "markers3"}));
  run(e, "view.ruler", R"({"ruler": "meter", "visible": true})");
  // "markers3" is unknown to the view order, so it joins "odd" in front.
  EXPECT_EQ(rulers(e), (Names{"odd", "markers3", "meter", "markers"}));
  run(e, "view.ruler_markers2", R"({"visible": true})");
  // The full order knows markers3 and sorts it after markers2. An unknown name goes last here,
  // whereas the view order puts it first.
  EXPECT_EQ(rulers(e), (Names{"meter", "markers", "markers2", "markers3", "odd"}));

  Session m;
  m.edit.rulers = {"markers", "markers3"};
  Engine am(m);
  // As long as one ruler of the group is hidden, the call shows all five. Once they are all
  // visible, the next call hides them.
  EXPECT_EQ(run(am, "view.ruler_all_markers")["rulers"],
            Value::parse(R"(["markers", "markers2", "markers3", "markers4", "markers5"])"));
  EXPECT_EQ(run(am, "view.ruler_all_markers")["rulers"], Value::array());

  EXPECT_EQ(run(am, "view.ruler_all")["rulers"].size(), 15u);
  run(am, "view.main_counter", R"({"format": "timecode"})");
  // The minimal set is the ruler matching the main counter plus markers, which is why the counter
  // was set to timecode first.
  EXPECT_EQ(run(am, "view.ruler_minimal"), Value::parse(R"({"rulers": ["timecode", "markers"]})"));
  EXPECT_EQ(run(am, "view.ruler_tempo_editor"),
            Value::parse(R"({"flag": "view.ruler.tempo_editor", "value": true})"));
  // The tempo editor is a flag and not an entry in the ruler list, so the list stays the same.
  EXPECT_EQ(rulers(am), (Names{"timecode", "markers"}));
}

TEST(ViewFlags, SwitchesChoicesGroupsAndListing) {
  Engine e;
  EXPECT_EQ(run(e, "view.clip_name"), Value::parse(R"({"flag": "view.clip.name", "value": false})"));
  EXPECT_EQ(run(e, "view.clip_name", R"({"value": true})")["value"], true);
  EXPECT_EQ(run(e, "view.clip_name", R"({"value": true})")["value"], true);
  EXPECT_TRUE(e.session().edit.flag("view.clip.name"));

  // Power and peak are alternatives: choosing one clears the other, and "value": false still
  // chooses it.
  run(e, "view.waveform_power", R"({"value": false})");
  EXPECT_TRUE(e.session().edit.flag("waveform.power"));
  EXPECT_FALSE(e.session().edit.flag("waveform.peak"));
  EXPECT_EQ(run(e, "view.waveform_peak"), Value::parse(R"({"flag": "waveform.peak", "value": true})"));
  EXPECT_FALSE(e.session().edit.flag("waveform.power"));

  run(e, "view.clip_time_current");
  run(e, "view.clip_time_user");
  // The listing names flags that are set, so the current-time flag is gone once user time was
  // chosen.
  EXPECT_EQ(run(e, "view.flags", R"({"prefix": "view.clip.time."})")["flags"],
            Value::parse(R"(["view.clip.time.user"])"));

  run(e, "view.track_number", R"({"value": true})");
  auto minimal = run(e, "view.edit_minimal");
  EXPECT_EQ(minimal["value"], false);
  // The reply lists the flags of the group in order, including track_number, which was switched on
  // just before and is now off.
  ASSERT_EQ(minimal["flags"].size(), 14u);
  EXPECT_EQ(minimal["flags"][0], "edit_view.comments");
  EXPECT_EQ(minimal["flags"][13], "edit_view.track_number");
  EXPECT_FALSE(e.session().edit.flag("edit_view.track_number"));
  run(e, "view.edit_all");
  EXPECT_TRUE(e.session().edit.flag("edit_view.pinned_tracks"));
  // Showing all edit view columns does not reach flags outside that group.
  EXPECT_TRUE(e.session().edit.flag("view.clip.name"));

  run(e, "view.expanded_send_c", R"({"value": true})");
  run(e, "view.expanded_sends_none");
  EXPECT_FALSE(e.session().edit.flag("expanded_send.c"));
  // Twelve of the thirteen calls are journaled, among them the repeated clip_name that changed
  // nothing; the view.flags listing is the exception.
  EXPECT_EQ(e.journal().size(), 12u);

  Engine fresh;
  const auto rev = fresh.revision();
  EXPECT_EQ(run(fresh, "view.flags", R"({"prefix": "view.clip."})"),
            Value::parse(R"({"flags": ["view.clip.gain_line", "view.clip.name", "view.clip.overlap_shadows"],
                             "rulers": ["bars_beats", "min_secs", "tempo", "meter", "markers"]})"));
  // A prefix that is not text filters nothing, so this lists the flags that are on by default.
  EXPECT_EQ(run(fresh, "view.flags", R"({"prefix": 3})")["flags"],
            Value::parse(R"(["view.clip.gain_line", "view.clip.name", "view.clip.overlap_shadows",
                             "view.marker.ruler_lines", "waveform.peak"])"));
  EXPECT_EQ(fresh.revision(), rev);
  EXPECT_TRUE(fresh.journal().empty());
}

// Counts the rows from view.edit_comments to view.flags, both included, in table order. Moving a
// row into or out of that stretch changes the count, even if its command still works.
TEST(ViewFlags, TableShape) {
  std::size_t count = 0;
  bool inside = false;
  for (const auto& row : command_specs()) {
    if (row.id == "view.edit_comments") inside = true;
    if (!inside) continue;
    ++count;
    // The rows of the stretch share the enabled rule of its first row.
    EXPECT_EQ(row.enabled, find_command("view.edit_comments")->enabled);
    EXPECT_FALSE(row.shortcut.has_value()) << row.id;
    if (row.id == "view.flags") break;
  }
  EXPECT_EQ(count, 80u);
}

}  // namespace
}  // namespace halvorin::engine
