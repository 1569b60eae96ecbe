// The Edit table: history, selection, clipboard, duplicate and repeat, separation and trims, moves, fades
// and silence, all through Engine::execute.

#include <halvorin/engine/io/import.hpp>
#include <halvorin/engine/registry.hpp>

#include <halvorin/model/auto_param.hpp>

#include <gtest/gtest.h>

#include <tuple>

#include "cmd/modules.hpp"
#include "test_support.hpp"

namespace halvorin::engine {
namespace {

using namespace testing;
using json::Value;
using model::SourceId;
using model::automation::AutomationLane;
using model::automation::AutoParam;
using model::session::EditMode;

using Span = std::pair<std::int64_t, std::int64_t>;
using Layout = std::vector<std::tuple<std::int64_t, std::int64_t, std::uint64_t>>;

// Two audio tracks A and B and a third, C; clips are placed by the tests. Source 1 is a 480,000-frame file.
struct EditCmd : ::testing::Test {
  // Members are built in declaration order, so the session has to come before the three tracks
  // added to it. The tests then name A, B and C in their parameters as 1, 2 and 3, so adding a
  // track before them would break those numbers.
  Session s = [] {
    auto s = Session::make("t", 48000);
    model::source::Source f;
    // The source is only a record with an id and a frame count, with no samples added. That is
    // enough for commands that work on clip positions. Tests that need to read audio add a source
    // through burst_source instead.
    f.id = SourceId{1};
    f.frames = 480000;
    s.sources.push_back(f);
    return s;
  }();
  TrackId a = add_track(s, "A");
  TrackId b = add_track(s, "B");
  TrackId c = add_track(s, "C");

  // Places a clip in the fixture's own session, not in an engine. An Engine built from s does not
  // see clips added later, so a test that calls this after building one has to pass s to
  // replace_session again.
  ClipId put(TrackId t, std::int64_t start, std::int64_t length, std::int64_t offset = 0) {
    const auto id = s.new_clip_id();
    auto& pl = *s.track_mut(t)->active_mut();
    pl.clips.mut().push_back(Clip::audio(id, "c", SourceId{1}, offset, start, length));
    // The clip is appended whatever its start, so the playlist is sorted again to keep timeline
    // order. The helpers below list clips in stored order, and the expected values rely on it.
    pl.sort();
    return id;
  }

  // Each entry is start, length, id. Comparing ids as well shows whether an edit kept a clip or
  // put a new one in its place.
  static Layout layout(const Engine& e, TrackId t) {
    Layout out;
    for (const auto& c : e.session().track(t)->clips()) out.emplace_back(c.start, c.length, c.id.value);
    return out;
  }
  static std::vector<std::int64_t> starts(const Engine& e, TrackId t) {
    std::vector<std::int64_t> out;
    for (const auto& c : e.session().track(t)->clips()) out.push_back(c.start);
    return out;
  }
};

TEST(EditTable, RowsInOrderWithFlags) {
  std::vector<const CommandSpec*> rows;
  // The pointer comparison keeps a row only if looking up its id returns that very row, so a
  // second row with an id already taken is left out. It works because both sides point into the
  // same table.
  for (const auto& r : command_specs())
    if (r.id.starts_with("edit.") && find_command(r.id) == &r) rows.push_back(&r);
  // The selection commands, in their order: none of them is an undo step.
  const std::vector<std::string_view> selection{"edit.select_all",
                                                "edit.select",
                                                "edit.select_none",
                                                "edit.selection_to_timeline",
                                                "edit.timeline_to_selection",
                                                "edit.move_selection_left",
                                                "edit.move_selection_right",
                                                "edit.halve_selection",
                                                "edit.double_selection",
                                                "edit.extend_selection_up",
                                                "edit.extend_selection_down",
                                                "edit.remove_selection_top",
                                                "edit.remove_selection_bottom"};
  std::vector<std::string_view> order{"edit.undo",
                                      "edit.redo",
                                      "edit.restore_last_selection",
                                      "edit.cut",
                                      "edit.copy",
                                      "edit.paste",
                                      "edit.clear",
                                      "edit.cut_clip_gain",
                                      "edit.clear_clip_gain",
                                      "edit.cut_all_automation",
                                      "edit.clear_all_automation",
                                      "edit.clear_pan_automation",
                                      "edit.clear_plugin_automation",
                                      "edit.paste_repeat_to_fill"};
  // The table is 14 rows, then the 13 selection rows, then 25 more: 52 in all, the size expected
  // of cmd::edit::specs() below. A command added to that table needs its place here and a new
  // count there.
  order.insert(order.end(), selection.begin(), selection.end());
  order.insert(order.end(), {"edit.duplicate",
                             "edit.repeat",
                             "edit.shift",
                             "edit.insert_silence",
                             "edit.separate",
                             "edit.separate_on_grid",
                             "edit.separate_at_transients",
                             "edit.heal",
                             "edit.trim_to_selection",
                             "edit.trim_start_to_insertion",
                             "edit.trim_end_to_insertion",
                             "edit.trim_to_file_boundaries",
                             "edit.trim_to_fill_selection",
                             "edit.mute_clips",
                             "edit.copy_to_new_playlist",
                             "edit.strip_silence",
                             "edit.fades_create",
                             "edit.fades_delete",
                             "edit.fade_to_start",
                             "edit.fade_to_end",
                             "edit.nudge",
                             "edit.mode",
                             "edit.tool",
                             "edit.move_clips",
                             "edit.consolidate"});
  // Stops the test before the loop could index past the end of rows. More rows than listed are
  // accepted, since edit commands from other modules may follow, so only the leading rows have a
  // fixed order.
  ASSERT_GE(rows.size(), order.size());
  for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(rows[i]->id, order[i]) << i;
  EXPECT_EQ(cmd::edit::specs().size(), 52u);
  EXPECT_EQ(cmd::edit_more::specs().size(), 36u);
  EXPECT_EQ(rows.front()->id, "edit.undo");
  std::set<std::string_view> not_undoable(selection.begin(), selection.end());
  // Besides the selection commands, these five add no undo step of their own: undo and redo walk
  // the history, copy fills the clipboard, and mode and tool change settings. The set is checked
  // one way only, so an id missing from it is not required to be undoable.
  not_undoable.insert({"edit.undo", "edit.redo", "edit.copy", "edit.mode", "edit.tool"});
  for (const auto* r : rows) {
    if (!r->id.starts_with("edit.")) continue;
    EXPECT_TRUE(r->journaled) << r->id;
    EXPECT_FALSE(r->view_only) << r->id;
  }
  for (auto id : not_undoable) {
    const auto* r = find_command(id);
    ASSERT_NE(r, nullptr) << id;
    EXPECT_FALSE(r->undoable) << id;
  }
  // One row is checked in full, as a sample of the parameter text, the menu path and the undoable
  // flag.
  const auto* sep = find_command("edit.separate");
  ASSERT_NE(sep, nullptr);
  EXPECT_EQ(sep->params, "{tracks?, at?|start/end}");
  EXPECT_EQ(sep->menu, (std::vector<std::string_view>{"Edit", "Separate"}));
  EXPECT_TRUE(sep->undoable);
}

TEST_F(EditCmd, UndoRedoModeAndTool) {
  Engine e(s);
  // The same empty history gives two outcomes: without parameters the call is refused as not
  // available, while the next call, which passes a parameter object, runs and reports that nothing
  // was undone.
  EXPECT_EQ(error_text(e, "edit.undo"), "`edit.undo` is not available: nothing to undo");
  EXPECT_EQ(run(e, "edit.undo", R"({"track": 1})"), parse(R"({"undone": false})"));
  put(a, 0, 1000);
  // The clip went into s after the engine was built, so the session is handed over again;
  // otherwise the separate below would find no clip on A.
  e.replace_session(s);
  run(e, "edit.separate", R"({"track": "A", "at": 500})");
  const auto after = e.snapshot();
  EXPECT_EQ(run(e, "edit.undo"), parse(R"({"undone": true})"));
  EXPECT_EQ(error_text(e, "edit.undo"), "`edit.undo` is not available: nothing to undo");
  EXPECT_EQ(run(e, "edit.redo"), parse(R"({"redone": true})"));
  // Redo has to bring back the whole session as it was right after the separate, not just the clip
  // positions, so snapshots are compared.
  EXPECT_EQ(e.snapshot(), after);
  EXPECT_EQ(e.undo_history(), (std::vector<std::string>{"At Selection"}));

  const auto rev = e.revision();
  // A refused mode must leave the revision alone. The word "relative" by itself is not accepted,
  // although a longer spelling is.
  EXPECT_EQ(error_text(e, "edit.mode", R"({"mode": "relative"})"),
            "bad parameters for `edit.mode`: mode must be shuffle|slip|spot|grid|relative_grid");
  EXPECT_EQ(e.revision(), rev);
  // The mode is matched without regard to case, and the reply gives the engine's own spelling,
  // whichever one was sent.
  EXPECT_EQ(run(e, "edit.mode", R"({"mode": "GRID_RELATIVE"})"), parse(R"({"mode": "GridRelative"})"));
  EXPECT_EQ(e.session().edit.edit_mode, EditMode::GridRelative);
  // Still the one step from the separate: changing the mode took effect without adding to the
  // history.
  EXPECT_EQ(e.undo_history().size(), 1u);
  EXPECT_EQ(run(e, "edit.tool", R"({"tool": "Pencil"})"), parse(R"({"tool": "Pencil"})"));
  EXPECT_EQ(error_text(e, "edit.tool", R"({"tool": 3})"), "bad parameters for `edit.tool`: unknown tool");
}

TEST_F(EditCmd, SelectionCommands) {
  const auto clip = put(b, 1000, 2000);
  // A second source with id 7 lets the selection of sources below tell a known id from the unknown
  // 8.
  s.sources.push_back(s.sources.front());
  s.sources.back().id = SourceId{7};
  // An active edit group of A and C, leaving out B. Selecting A by itself should therefore bring
  // in C, while selecting a clip on B adds no other track.
  s.groups.push_back(model::markers::Group{});
  s.groups.back().active = true;
  s.groups.back().edit = true;
  s.groups.back().members = {a.value, c.value};
  Engine e(s);
  auto sel = [&] { return std::pair{e.session().edit.selection.start, e.session().edit.selection.end}; };

  // A range given backwards is put in order: 48000..0 becomes 0..48000.
  run(e, "edit.select", R"({"start": 48000, "end": 0})");
  EXPECT_EQ(sel(), Span(0, 48000));
  EXPECT_EQ(e.session().edit.timeline_selection.end, 48000);  // linked by default
  // An end without a start does not change the range, so 0..48000 stays and 500 is ignored.
  run(e, "edit.select", R"({"end": 500})");
  EXPECT_EQ(sel(), Span(0, 48000));
  const auto rev = e.revision();
  // Selecting what is already selected must not raise the revision, even when the range is given
  // backwards again.
  run(e, "edit.select", R"({"start": 48000, "end": 0})");
  EXPECT_EQ(e.revision(), rev);
  run(e, "edit.restore_last_selection");
  EXPECT_EQ(e.revision(), rev);

  // With exact the list is stored as given, C before A. Without it, as in the next call, the group
  // is applied and the tracks come out in session order.
  run(e, "edit.select", R"({"tracks": [3, 1], "exact": true})");
  EXPECT_EQ(e.session().edit.selected_tracks, (std::vector<TrackId>{c, a}));
  run(e, "edit.select", R"({"tracks": ["A"]})");  // the group adds C; session order
  EXPECT_EQ(e.session().edit.selected_tracks, (std::vector<TrackId>{a, c}));
  EXPECT_EQ(error_text(e, "edit.select", R"({"tracks": [99]})"),
            "bad parameters for `edit.select`: unknown track 99");

  // Selecting a clip takes over its extent, 1000 to 1000 + 2000, and its track. Of the sources 7,
  // 7 and 8, the repeat is dropped and so is the unknown 8, which leaves one.
  auto out = run(e, "edit.select", fmt::format(R"({{"clips": [{}], "sources": [7, 7, 8]}})", clip.value));
  EXPECT_EQ(sel(), Span(1000, 3000));
  EXPECT_EQ(out["tracks"], parse(fmt::format("[{}]", b.value)));
  EXPECT_EQ(out["sources"], parse("[7]"));
  // An unknown clip id is not an error: the range stays where it was, but the sources selected
  // before are cleared.
  run(e, "edit.select", R"({"clips": [999999]})");
  EXPECT_TRUE(e.session().edit.selected_sources.empty());
  EXPECT_EQ(sel(), Span(1000, 3000));

  struct Case {
    std::string_view id;
    std::int64_t from, to, want_start, want_end;
  };
  // Moves keep the length and stop at 0, so 10..110 moved left becomes 0..100. An empty selection
  // at 100 still moves right, by one sample. Halving rounds up, so a length of 5 becomes 3.
  // Doubling 10..20 gives 10..30, and an empty range stays empty.
  for (const auto& k : std::vector<Case>{{"edit.move_selection_left", 1000, 5000, 0, 4000},
                                         {"edit.move_selection_left", 10, 110, 0, 100},
                                         {"edit.move_selection_left", 0, 0, 0, 0},
                                         {"edit.move_selection_right", 100, 100, 101, 101},
                                         {"edit.halve_selection", 0, 5, 0, 3},
                                         {"edit.double_selection", 1000, 1000, 1000, 1000},
                                         {"edit.double_selection", 10, 20, 10, 30}}) {
    run(e, "edit.select", fmt::format(R"({{"start": {}, "end": {}}})", k.from, k.to));
    auto r = run(e, k.id);
    EXPECT_EQ(sel(), Span(k.want_start, k.want_end)) << k.id << " " << k.from << ".." << k.to;
    EXPECT_EQ(r["selection"]["end"], k.want_end);
  }

  // Exact with an empty list clears the track selection. Extending up from nothing takes A, and
  // extending up again at the top changes nothing. The group is not applied here, or C would have
  // joined A.
  run(e, "edit.select", R"({"tracks": [], "exact": true, "start": 1000, "end": 5000})");
  EXPECT_EQ(run(e, "edit.extend_selection_up"), parse(fmt::format(R"({{"tracks": [{}]}})", a.value)));
  run(e, "edit.extend_selection_up");
  EXPECT_EQ(e.session().edit.selected_tracks, (std::vector<TrackId>{a}));
  run(e, "edit.extend_selection_down");
  run(e, "edit.extend_selection_down");
  EXPECT_EQ(e.session().edit.selected_tracks, (std::vector<TrackId>{a, b, c}));
  // Removing the top and then the bottom of A, B, C leaves B.
  run(e, "edit.remove_selection_top");
  run(e, "edit.remove_selection_bottom");
  EXPECT_EQ(e.session().edit.selected_tracks, (std::vector<TrackId>{b}));
  run(e, "edit.selection_to_timeline");
  // Selecting none collapses the edit selection to its start and drops the tracks but leaves the
  // timeline selection at 1000..5000. That is what lets the last command of this group bring the
  // range back.
  run(e, "edit.select_none");
  EXPECT_EQ(sel(), Span(1000, 1000));
  EXPECT_EQ(e.session().edit.timeline_selection.end, 5000);
  EXPECT_TRUE(e.session().edit.selected_tracks.empty());
  run(e, "edit.timeline_to_selection");
  EXPECT_EQ(sel(), Span(1000, 5000));

  auto all = run(e, "edit.select_all");
  EXPECT_EQ(all, parse(R"({"end": 3000, "tracks": 3})"));
  // None of the selection calls above may have left an undo step.
  EXPECT_TRUE(e.undo_history().empty());
}

TEST_F(EditCmd, CutCopyPasteDealsLanes) {
  const auto ca = put(a, 0, 1000);
  put(b, 0, 1000);
  s.track_mut(a)->lane_mut(AutoParam::volume()).set_point(500, -6.0f);
  s.add_marker("m", model::markers::MarkerKind::Marker, 0, 0);
  // Both markers lie inside the range copied below, but just one of them is expected on the
  // clipboard.
  s.add_marker("sel", model::markers::MarkerKind::Selection, 100, 200);
  Engine e(s);
  const auto rev = e.revision();
  // Copying changes the clipboard and not the session, so the revision is compared before and
  // after.
  EXPECT_EQ(run(e, "edit.copy", R"({"tracks": [1, 2], "start": 0, "end": 1000})"),
            parse(R"({"clips": 2, "length": 1000})"));
  EXPECT_EQ(e.revision(), rev);
  EXPECT_EQ(e.clipboard().markers.size(), 1u);
  EXPECT_EQ(e.clipboard().automation[0][0].points.size(), 1u);
  EXPECT_EQ(error_text(e, "edit.copy", R"({"tracks": [1], "start": 5, "end": 5})"),
            "bad parameters for `edit.copy`: selection is empty");

  // Two lanes on three tracks: A gets lane 0, B lane 1, C lane 0 again.
  EXPECT_EQ(run(e, "edit.paste", R"({"tracks": [1, 2, 3], "at": 5000})"), parse(R"({"pasted": 3})"));
  EXPECT_EQ(starts(e, c), (std::vector<std::int64_t>{5000}));
  EXPECT_EQ(e.session().edit.selection.start, 5000);
  EXPECT_EQ(e.session().edit.selection.end, 6000);
  // C had no volume points of its own. The copied point lay 500 samples into the range, so pasting
  // at 5000 puts it at 5500.
  EXPECT_EQ(e.session().track(c)->lane(AutoParam::volume())->points.front().at, 5500);

  // Cut in Shuffle mode closes the gap in clips and automation.
  run(e, "edit.mode", R"({"mode": "shuffle"})");
  // A holds clips at 0 and 5000 and volume points at 500 and 5500. Cutting the first 1000 samples
  // removes the first of each and pulls the later ones back by 1000, to 4000 and 4500.
  run(e, "edit.cut", R"({"tracks": [1], "start": 0, "end": 1000})");
  EXPECT_EQ(starts(e, a), (std::vector<std::int64_t>{4000}));
  EXPECT_EQ(e.session().track(a)->lane(AutoParam::volume())->points.front().at, 4500);
  EXPECT_EQ(e.session().edit.selection.end, 0);

  // Undo leaves the clipboard alone.
  const auto board = e.clipboard();
  // A single undo reverts the cut, because the change to Shuffle mode before it is not an undo
  // step.
  run(e, "edit.undo");
  EXPECT_EQ(e.clipboard(), board);
  EXPECT_EQ(starts(e, a), (std::vector<std::int64_t>{0, 5000}));

  // Clear by clips with an empty range removes them wherever they are.
  run(e, "edit.select", fmt::format(R"({{"clips": [{}]}})", ca.value));
  // The selected clip is on A while the call names track 2 and an empty range. The clip is removed
  // all the same, so the clip selection decides here, and it is emptied afterwards.
  EXPECT_EQ(run(e, "edit.clear", R"({"tracks": [2], "start": 0, "end": 0})"), parse(R"({"removed": 1})"));
  EXPECT_EQ(starts(e, a), (std::vector<std::int64_t>{5000}));
  EXPECT_TRUE(e.session().edit.selected_clips.empty());
  EXPECT_EQ(error_text(e, "edit.paste", R"({"tracks": []})"),
            "bad parameters for `edit.paste`: no tracks: pass `track`/`tracks` or select tracks");
}

// A copied clip names its source by id alone. Once the source has left the session a paste would place a
// silent clip whose source id may by now name a track, so both pastes are refused and change nothing.
TEST_F(EditCmd, PastesRefuseClipsWhoseSourceLeftTheSession) {
  put(a, 0, 1000);
  Engine e(s);
  run(e, "edit.copy", R"({"tracks": [1], "start": 0, "end": 1000})");
  Session without = s;
  without.sources.clear();
  // A's clip goes along with its source, so the session holds no clip that points at a missing
  // source, and both tracks can be checked for being empty.
  without.track_mut(a)->active_mut()->clips.mut().clear();
  e.replace_session(without);
  const auto rev = e.revision();
  const std::pair<std::string_view, std::string_view> pastes[] = {
      {"edit.paste", R"({"tracks": [2], "at": 5000})"},
      {"edit.paste_repeat_to_fill", R"({"tracks": [1, 2], "start": 0, "end": 5000})"},
      {"edit.paste_merge_midi", R"({"tracks": [2], "at": 5000})"},
  };
  for (const auto& [id, params] : pastes) {
    EXPECT_EQ(
        error_text(e, id, params),
        fmt::format("bad parameters for `{}`: the copied clip's source is no longer in the session", id));
    EXPECT_EQ(e.revision(), rev);
    EXPECT_TRUE(layout(e, a).empty() && layout(e, b).empty()) << id;
    // The refusal has to come before a clip id is handed out; an unchanged revision and empty
    // tracks alone would not show an id used up.
    EXPECT_EQ(e.session().next_id, without.next_id) << id;
  }
  // Replacing the session leaves the clipboard as it was, so once the source is back the same
  // copied clip can be pasted.
  e.replace_session(s);
  EXPECT_EQ(run(e, "edit.paste", R"({"tracks": [2], "at": 5000})"), parse(R"({"pasted": 1})"));
}

TEST_F(EditCmd, RepeatToFillAndClipGainAndAutomationClears) {
  const auto x = put(a, 0, 144000);
  s.find_clip_mut(x)->gain_db = -3.0f;
  auto* t = s.track_mut(a);
  t->lane_mut(AutoParam::pan(1)).set_point(10, 0.5f);
  t->lane_mut(AutoParam::pan(2)).set_point(10, 0.5f);
  t->lane_mut(AutoParam::volume()).set_point(10, -1.0f);
  Engine e(s);
  run(e, "edit.copy", R"({"tracks": [1], "start": 0, "end": 144000})");
  // The copied range is 144000 long and the target 480000, so three copies fit whole. The fourth
  // starts at 3 * 144000 = 432000 and is cut to the 48000 samples left.
  EXPECT_EQ(run(e, "edit.paste_repeat_to_fill", R"({"tracks": [2], "start": 0, "end": 480000})"),
            parse(R"({"repeats": 4})"));
  EXPECT_EQ(layout(e, b).size(), 4u);
  EXPECT_EQ(std::get<0>(layout(e, b).back()), 432000);
  EXPECT_EQ(std::get<1>(layout(e, b).back()), 48000);

  const auto board = e.clipboard();
  // The reply counts the ids passed in, so the unknown 999999 makes it 2 although one clip exists.
  // Despite its name the command leaves the clipboard alone.
  EXPECT_EQ(run(e, "edit.cut_clip_gain", fmt::format(R"({{"clips": [{}, 999999]}})", x.value)),
            parse(R"({"clips": 2})"));
  EXPECT_EQ(e.session().find_clip(x)->second->gain_db, 0.0f);
  EXPECT_EQ(e.clipboard(), board);

  // One point goes from each of the two pan lanes. The emptied lanes stay on the track, which
  // therefore still has three.
  EXPECT_EQ(run(e, "edit.clear_pan_automation", R"({"tracks": [1], "start": 0, "end": 100})"),
            parse(R"({"points_removed": 2})"));
  EXPECT_EQ(e.session().track(a)->automation.size(), 3u);
  EXPECT_EQ(run(e, "edit.cut_all_automation", R"({"tracks": [1], "start": 0, "end": 100})"),
            parse(R"({"lanes": 1, "length": 100})"));
  EXPECT_TRUE(e.session().track(a)->lane(AutoParam::volume())->points.empty());
  EXPECT_EQ(e.clipboard().clips.size(), 1u);
  EXPECT_EQ(error_text(e, "edit.cut_all_automation", R"({"tracks": [1], "start": 0, "end": 0})"),
            "bad parameters for `edit.cut_all_automation`: the selection is empty");
}

TEST_F(EditCmd, DuplicateRepeatAndNewPlaylist) {
  put(a, 48000, 48000);
  s.track_mut(a)->lane_mut(AutoParam::volume()).set_point(50000, -2.0f);
  Engine e(s);
  // The copy lands directly after the range, at 96000, and the selection moves onto it. The volume
  // point is copied too, which gives the second point checked below.
  EXPECT_EQ(run(e, "edit.duplicate", R"({"tracks": [1], "start": 48000, "end": 96000})"),
            parse(R"({"clips": 1})"));
  EXPECT_EQ(starts(e, a), (std::vector<std::int64_t>{48000, 96000}));
  EXPECT_EQ(e.session().edit.selection.start, 96000);
  EXPECT_EQ(e.session().track(a)->lane(AutoParam::volume())->points.size(), 2u);
  run(e, "edit.undo");

  // The counts are pasted into the JSON as they stand, so 2.5 arrives as a fraction and becomes 3,
  // while 0 and -4 are raised to 1. The original stays, so the track holds one clip more than the
  // repeats; undoing resets it for the next case.
  for (auto [count, want] : std::vector<std::pair<std::string_view, int>>{{"0", 1}, {"-4", 1}, {"2.5", 3}}) {
    auto r = run(e, "edit.repeat",
                 fmt::format(R"({{"tracks": [1], "start": 48000, "end": 96000, "count": {}}})", count));
    EXPECT_EQ(r["repeats"], want);
    EXPECT_EQ(starts(e, a).size(), static_cast<std::size_t>(want + 1));
    run(e, "edit.undo");
  }
  // The clamp, on an empty track so the copies cost nothing.
  EXPECT_EQ(run(e, "edit.repeat", R"({"tracks": [3], "start": 0, "end": 10, "count": 5000})"),
            parse(R"({"repeats": 999})"));
  EXPECT_EQ(error_text(e, "edit.repeat", R"({"tracks": [1], "start": 5, "end": 5})"),
            "bad parameters for `edit.repeat`: selection is empty");

  // The next free id is read first, because the clip in the new playlist is expected to take
  // exactly that one. Undo must give the id back as well as remove the playlist.
  const auto next = e.session().next_id;
  run(e, "edit.copy_to_new_playlist", R"({"tracks": [1], "start": 50000, "end": 60000})");
  const auto* t = e.session().track(a);
  ASSERT_EQ(t->playlists.size(), 2u);
  EXPECT_EQ(t->playlists[1].name, "A.02");
  EXPECT_EQ(t->active_playlist, 1u);
  // The clip ran from 48000 to 96000; only the selected part, 50000 to 60000, is copied.
  EXPECT_EQ(layout(e, a), (Layout{{50000, 10000, next}}));
  run(e, "edit.undo");
  EXPECT_EQ(e.session().next_id, next);
}

TEST_F(EditCmd, SeparateHealAndTrims) {
  const auto x = put(a, 0, 48000);
  Engine e(s);
  // Both edges of the range fall inside the clip, so there are two cuts and three pieces. Cutting
  // again at 1000 does nothing, because a clip boundary is already there.
  EXPECT_EQ(run(e, "edit.separate", R"({"tracks": [1], "start": 1000, "end": 2000})"),
            parse(R"({"separated": 2})"));
  EXPECT_EQ(starts(e, a), (std::vector<std::int64_t>{0, 1000, 2000}));
  EXPECT_EQ(run(e, "edit.separate", R"({"tracks": [1], "at": 1000})"), parse(R"({"separated": 0})"));
  // An empty range is enough to heal the boundary it sits on. The wide range after it finds only
  // the one left at 2000. The healed clip has its first id again.
  EXPECT_EQ(run(e, "edit.heal", R"({"tracks": [1], "start": 1000, "end": 1000})"), parse(R"({"healed": 1})"));
  EXPECT_EQ(run(e, "edit.heal", R"({"tracks": [1], "start": 0, "end": 48000})"), parse(R"({"healed": 1})"));
  EXPECT_EQ(layout(e, a), (Layout{{0, 48000, x.value}}));

  run(e, "edit.select", R"({"tracks": [1], "start": 10000, "end": 60000})");
  // The selection runs past the clip's end at 48000. Trimming only shortens, so the clip becomes
  // 10000..48000, a length of 38000.
  EXPECT_EQ(run(e, "edit.trim_to_selection"), parse(R"({"trimmed": 1})"));
  EXPECT_EQ(layout(e, a), (Layout{{10000, 38000, x.value}}));
  // The insertion point is the clip's own start, so trimming the end there would leave no length;
  // the clip is left alone. The trims at 40000 and 20000 then leave 20000..40000.
  EXPECT_EQ(run(e, "edit.trim_end_to_insertion", R"({"at": 10000})"), parse(R"({"trimmed": 0})"));
  EXPECT_EQ(run(e, "edit.trim_end_to_insertion", R"({"at": 40000})"), parse(R"({"trimmed": 1})"));
  EXPECT_EQ(run(e, "edit.trim_start_to_insertion", R"({"at": 20000})"), parse(R"({"trimmed": 1})"));
  EXPECT_EQ(layout(e, a), (Layout{{20000, 20000, x.value}}));
  EXPECT_EQ(error_text(e, "edit.trim_start_to_insertion", R"({"tracks": []})"),
            "bad parameters for `edit.trim`: no tracks: pass `track`/`tracks` or select tracks");

  // The clip plays the file from 20,000: the file spans 0..480,000 on the timeline.
  EXPECT_EQ(run(e, "edit.trim_to_fill_selection",
                fmt::format(R"({{"clips": [{}], "start": 5000, "end": 30000}})", x.value)),
            parse(R"({"trimmed": 1})"));
  EXPECT_EQ(layout(e, a), (Layout{{5000, 25000, x.value}}));
  EXPECT_EQ(run(e, "edit.trim_to_file_boundaries", fmt::format(R"({{"clips": [{}]}})", x.value)),
            parse(R"({"trimmed": 1})"));
  EXPECT_EQ(layout(e, a), (Layout{{0, 480000, x.value}}));
}

TEST_F(EditCmd, TrimToFileBoundariesMovesTheStartToTheFileStart) {
  // The clip plays from frame 48000 of the file, so the file's first frame belongs at 100000 -
  // 48000 = 52000. The clip must start there, with offset 0 and the full file length.
  const auto x = put(a, 100000, 1000, 48000);
  Engine e(s);
  run(e, "edit.trim_to_file_boundaries", fmt::format(R"({{"clip": {}}})", x.value));
  const auto* clip = e.session().find_clip(x)->second;
  EXPECT_EQ(clip->start, 52000);
  EXPECT_EQ(clip->content.audio()->offset, 0);
  EXPECT_EQ(clip->length, 480000);
}

TEST_F(EditCmd, MovesNudgeShiftAndMute) {
  const auto x = put(a, 48000, 10000);
  const auto y = put(a, 96000, 10000);
  Engine e(s);
  // A fragment without its outer braces, so that each call can add its own fields. In the format
  // strings, a doubled brace stands for one literal brace.
  const auto both = fmt::format(R"("clips": [{}, {}])", x.value, y.value);
  // The target position applies to the earliest clip, and the others keep their distance: 48000
  // goes to 0, and 96000 to 48000.
  EXPECT_EQ(run(e, "edit.move_clips", fmt::format("{{{}, \"to\": 0}}", both)),
            parse(R"({"by": -48000, "moved": 2})"));
  EXPECT_EQ(starts(e, a), (std::vector<std::int64_t>{0, 48000}));
  run(e, "edit.undo");
  // Moved by -96000, x would lie wholly before 0 while y lands exactly on it. Only y is left on
  // the track, yet the reply still counts both.
  EXPECT_EQ(run(e, "edit.move_clips", fmt::format("{{{}, \"by\": -96000}}", both)),
            parse(R"({"by": -96000, "moved": 2})"));
  EXPECT_EQ(layout(e, a), (Layout{{0, 10000, y.value}}));
  run(e, "edit.undo");
  EXPECT_EQ(error_text(e, "edit.move_clips", R"({"clips": []})"),
            "bad parameters for `edit.move_clips`: no clips");

  run(e, "edit.select", fmt::format(R"({{"clips": [{}]}})", x.value));
  // A count of 0 still nudges by one step, here 48000 samples. The selection follows the clip from
  // 48000..58000 to 0..10000.
  EXPECT_EQ(run(e, "edit.nudge", R"({"direction": -1, "count": 0})"), parse(R"({"by": -48000, "moved": 1})"));
  EXPECT_EQ(e.session().edit.selection.start, 0);
  EXPECT_EQ(e.session().edit.selection.end, 10000);
  EXPECT_EQ(starts(e, a), (std::vector<std::int64_t>{0, 96000}));

  // The missing distance is reported before the empty clip list is looked at.
  EXPECT_EQ(error_text(e, "edit.shift", R"({"clips": []})"),
            "bad parameters for `edit.shift`: `by` is required");
  // Setting later to false reverses the sign of the distance, so -1000 moves the clip from 0 to
  // 1000.
  run(e, "edit.shift", fmt::format(R"({{"clip": {}, "by": -1000, "later": false}})", x.value));
  EXPECT_EQ(starts(e, a), (std::vector<std::int64_t>{1000, 96000}));

  s.find_clip_mut(x)->muted = true;
  e.replace_session(s);
  // With x muted and y not, the first call mutes both. Once all are muted, the next call unmutes
  // them. An empty list is accepted and reports false.
  EXPECT_EQ(run(e, "edit.mute_clips", fmt::format("{{{}}}", both)), parse(R"({"clips": 2, "muted": true})"));
  EXPECT_EQ(run(e, "edit.mute_clips", fmt::format("{{{}}}", both)), parse(R"({"clips": 2, "muted": false})"));
  EXPECT_EQ(run(e, "edit.mute_clips", R"({"clips": []})"), parse(R"({"clips": 0, "muted": false})"));
}

TEST_F(EditCmd, FadesAndInsertSilence) {
  put(a, 0, 48000, 0);
  put(a, 48000, 48000, 48000);
  Engine e(s);
  // The range covers the boundary at 48000, which counts as one fade when made and as two when
  // deleted. The clips must then start at 0 and 48000 again.
  EXPECT_EQ(
      run(e, "edit.fades_create", R"({"tracks": [1], "start": 40000, "end": 56000, "shape": "linear"})"),
      parse(R"({"fades": 1})"));
  EXPECT_EQ(
      error_text(e, "edit.fades_create", R"({"tracks": [1], "start": 10000, "end": 20000})"),
      "bad parameters for `edit.fades_create`: the selection must cover a clip start, end or the boundary "
      "between two clips");
  // This range does cover a clip start, so the shape is the only thing left to refuse.
  EXPECT_EQ(
      error_text(e, "edit.fades_create", R"({"tracks": [1], "start": 0, "end": 20000, "shape": "cosine"})"),
      "bad parameters for `edit.fades_create`: unknown fade shape");
  EXPECT_EQ(run(e, "edit.fades_delete", R"({"tracks": [1], "start": 40000, "end": 56000})"),
            parse(R"({"deleted": 2})"));
  EXPECT_EQ(starts(e, a), (std::vector<std::int64_t>{0, 48000}));

  // A start alone sets the insertion point, and the fade runs from the clip's start at 0 to there,
  // 20000 samples. At 48000, the boundary between the clips, there is nothing to fade.
  run(e, "edit.select", R"({"tracks": [1], "start": 20000})");
  EXPECT_EQ(run(e, "edit.fade_to_start"), parse(R"({"fades": 1})"));
  EXPECT_EQ(e.session().track(a)->clips()[0].fade_in.len, 20000);
  run(e, "edit.select", R"({"tracks": [1], "start": 48000})");
  EXPECT_EQ(run(e, "edit.fade_to_end"), parse(R"({"fades": 0})"));

  auto* lane = &s.track_mut(b)->lane_mut(AutoParam::volume());
  // The later point is set first on purpose; the check at the end expects the last stored point to
  // be the latest in time.
  lane->set_point(100000, -3.0f);
  lane->set_point(50000, -1.0f);
  put(b, 90000, 20000);
  put(b, 200000, 1000);
  e.replace_session(s);
  // The clip at 90000 spans the insertion point, so it is split: its first part stays and the rest
  // moves to 148000. The clip at 200000 moves to 248000, and the point exactly at 100000 moves
  // too.
  EXPECT_EQ(run(e, "edit.insert_silence", R"({"tracks": [2], "start": 100000, "end": 148000})"),
            parse(R"({"inserted": 48000})"));
  EXPECT_EQ(starts(e, b), (std::vector<std::int64_t>{90000, 148000, 248000}));
  EXPECT_EQ(e.session().track(b)->lane(AutoParam::volume())->points.back().at, 148000);
}

// A mono source of `silence` quiet frames, `loud` frames at half scale, then `silence` quiet frames again.
model::SourceId burst_source(Session& s, std::int64_t silence, std::int64_t loud) {
  std::vector<float> samples(static_cast<std::size_t>(2 * silence + loud), 0.0f);
  // The sign flips on each frame, so the burst is loud from its first frame to its last, with a
  // hard edge on both sides.
  for (std::int64_t i = silence; i < silence + loud; ++i)
    samples[static_cast<std::size_t>(i)] = (i % 2) ? 0.5f : -0.5f;
  return io::add_source(s, "burst", audio_io::AudioBuffer{{samples}, s.sample_rate}, std::nullopt,
                        audio_io::FileFormat::Wav);
}

TEST_F(EditCmd, RenderedConsolidateStripAndTransients) {
  // 48000 + 24000 + 48000 makes 120000 frames, the length of the clips below. A and B get one
  // each, so consolidating A leaves B's clip whole for the commands after it.
  const auto source = burst_source(s, 48000, 24000);
  for (auto t : {a, b}) {
    auto& pl = *s.track_mut(t)->active_mut();
    pl.clips.mut().push_back(Clip::audio(s.new_clip_id(), "x", source, 0, 0, 120000));
  }
  const auto midi = add_track(s, "M", TrackKind::Midi);
  Engine e(s);
  EXPECT_EQ(error_text(e, "edit.consolidate", R"({"tracks": [1], "start": 5, "end": 5})"),
            "bad parameters for `edit.consolidate`: selection is empty");
  // The start is raised to 0 and the far end is cut back to 168000, which is 48000 past the clip's
  // end at 120000. The MIDI track is passed over without an error, so one track is counted.
  EXPECT_EQ(run(e, "edit.consolidate",
                fmt::format(R"({{"tracks": [1, {}], "start": -100, "end": 100000000}})", midi.value)),
            parse(R"({"consolidated": 1})"));
  ASSERT_EQ(e.session().track(a)->clips().size(), 1u);
  const auto& made = e.session().track(a)->clips().front();
  EXPECT_EQ(made.name, "A_consolidated");
  EXPECT_EQ(std::pair(made.start, made.length), Span(0, 168000));
  EXPECT_EQ(e.session().source(made.content.audio()->source)->frames, 168000u);

  // Default settings: 5 ms before and 20 ms after the burst stay, the silent pieces go.
  EXPECT_EQ(run(e, "edit.strip_silence", R"({"tracks": [2], "start": 0, "end": 120000})"),
            parse(R"({"clips": 1})"));
  ASSERT_EQ(layout(e, b).size(), 1u);
  // At 48 kHz, 5 ms is 240 frames and 20 ms is 960, so the clip left runs from 47760 for 25200
  // frames.
  EXPECT_EQ(std::get<0>(layout(e, b)[0]), 48000 - 240);
  EXPECT_EQ(std::get<1>(layout(e, b)[0]), 24000 + 240 + 960);
  // Puts the whole clip back, silence included, so that the burst's start lies inside a clip for
  // the transient search.
  run(e, "edit.undo");
  // A sensitivity that is not a number does not make the command fail. Only a lower bound is
  // checked on the number of cuts, so the test does not depend on exactly how many transients are
  // found.
  auto r = run(e, "edit.separate_at_transients",
               R"({"tracks": [2], "start": 0, "end": 120000, "sensitivity": "x"})");
  EXPECT_GE(r["separated"].get<int>(), 1);
}

}  // namespace
}  // namespace halvorin::engine
