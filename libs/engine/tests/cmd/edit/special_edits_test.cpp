// The special clipboard for automation and clip gain, through Engine::execute.

#include <halvorin/engine/clips.hpp>
#include <halvorin/engine/engine.hpp>
#include <halvorin/engine/io/import.hpp>
#include <halvorin/engine/params.hpp>
#include <halvorin/engine/registry.hpp>

#include <halvorin/model/auto_param.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "test_support.hpp"

namespace halvorin::engine {
namespace {

using namespace testing;
using cmd::more_util::clip_db;
using json::Value;
using model::automation::AutomationPoint;
using model::automation::AutoParam;

// Shared fixture: a 48 kHz session with three tracks. They get ids 1, 2 and 3 in the order they
// are added, which is why the JSON parameters below can name A, B and C by number. Each test sets
// up `s` first, then builds an Engine from it, sends commands by id and reads the result back
// through `e.session()` or `e.clipboard()`. Reordering the `add_track` calls would change the ids
// and break the literal requests.
struct EditMore : ::testing::Test {
  Session s = Session::make("t", 48000);
  TrackId a = add_track(s, "A");
  TrackId b = add_track(s, "B");
  TrackId c = add_track(s, "C");

  // Reduces points to their positions, so a test can compare where points lie exactly and check
  // their float values separately with a tolerance.
  static std::vector<std::int64_t> times(const std::vector<AutomationPoint>& points) {
    std::vector<std::int64_t> out;
    for (const auto& p : points) out.push_back(p.at);
    return out;
  }
};

// A copied range is half-open and stored relative to its start. Points are made at both edges from
// the interpolated curve, so the copied piece keeps its shape although no original point lies at
// 1000 or 1999.
TEST_F(EditMore, AutomationCopyAndCut) {
  auto& vol = s.track_mut(a)->lane_mut(AutoParam::volume());
  vol.set_point(500, 0.0f);
  vol.set_point(1500, 1.0f);
  vol.set_point(3000, 0.0f);
  auto& pan = s.track_mut(b)->lane_mut(AutoParam::pan(1));
  for (auto t : {999, 1000, 1999, 2000}) pan.set_point(t, 0.25f);
  s.track_mut(b)->lane_mut(AutoParam::send_pan(0)).set_point(1500, 0.5f);
  Engine e(s);

  EXPECT_EQ(run(e, "edit.copy_all_automation", R"({"tracks": [1], "start": 1000, "end": 2000})"),
            parse(R"({"lanes": 1, "length": 1000})"));
  // The first index is the copied track, the second the lane within it. Track 1 has just a volume
  // lane, so there is one lane to read.
  const auto& copied = e.clipboard().automation.at(0).at(0).points;
  // Of the three volume points only 1500 lies in 1000 to 2000 and becomes 500. The points at 0 and
  // 999 are the added edges, 999 being the last sample before the exclusive end.
  ASSERT_EQ(times(copied), (std::vector<std::int64_t>{0, 500, 999}));
  // Position 1000 is halfway between 500 (value 0) and 1500 (value 1), hence 0.5.
  EXPECT_FLOAT_EQ(copied[0].value, 0.5f);
  EXPECT_FLOAT_EQ(copied[1].value, 1.0f);
  // The last edge stands for sample 1999, which is 499 samples into the 1500-sample fall from 1 at
  // 1500 to 0 at 3000, about 0.667.
  EXPECT_NEAR(copied[2].value, 1.0f - 499.0f / 1500.0f, 1e-6);
}

// Pan commands act on the track's own pan lanes and leave send pan and volume alone. The test also
// checks that a copy which finds no pan lane still leaves a usable clipboard.
TEST_F(EditMore, PanCutKeepsTheEndPointAndFillsTheClipLanes) {
  auto& pan = s.track_mut(b)->lane_mut(AutoParam::pan(1));
  // The points sit on both sides of both range edges, so an off-by-one at either end of 1000 to
  // 2000 would show in the surviving times.
  for (auto t : {999, 1000, 1999, 2000}) pan.set_point(t, 0.25f);
  s.track_mut(b)->lane_mut(AutoParam::send_pan(0)).set_point(1500, 0.5f);
  s.track_mut(a)->lane_mut(AutoParam::volume()).set_point(1500, 0.5f);
  Engine e(s);
  EXPECT_EQ(error_text(e, "edit.copy_pan_automation", R"({"tracks": [1], "start": 5, "end": 5})"),
            "bad parameters for `edit.copy_pan_automation`: the selection is empty");
  // Track 1 has volume automation but no pan, so no lane is copied. The copy still succeeds, with
  // the length of the range.
  EXPECT_EQ(run(e, "edit.copy_pan_automation", R"({"tracks": [1], "start": 1000, "end": 2000})"),
            parse(R"({"lanes": 0, "length": 1000})"));
  // The clip part of the clipboard gets one entry for the copied track even when no lane was
  // found, and that is enough for `has_clipboard` to report content.
  EXPECT_EQ(e.clipboard().clips.size(), 1u);
  EXPECT_TRUE(cmd::has_clipboard(e).has_value());
  EXPECT_EQ(run(e, "edit.cut_pan_automation", R"({"tracks": [2], "start": 1000, "end": 2000})"),
            parse(R"({"lanes": 1, "length": 1000})"));
  // The cut removes 1000 and 1999 but keeps 2000, because the end is exclusive. No new edge points
  // are added around the gap.
  EXPECT_EQ(times(e.session().track(b)->lane(AutoParam::pan(1))->points),
            (std::vector<std::int64_t>{999, 2000}));
  EXPECT_EQ(e.session().track(b)->lane(AutoParam::send_pan(0))->points.size(), 1u);
  // The cut is the single undo entry: the refused copy and the successful copy before it left
  // nothing in the history.
  EXPECT_EQ(e.undo_history(), (std::vector<std::string>{"Pan Automation"}));
}

// Clip gain is copied as one list of points per source track, and pasting deals those lists out to
// the target tracks in turn, starting over when they run out.
TEST_F(EditMore, ClipGainCopyAndPaste) {
  // Adds a 1000-sample clip with the given gain and returns its id. The playlist is sorted after
  // each insertion so that its clips stay in time order.
  auto put = [&](TrackId t, std::int64_t start, float db) {
    const auto id = s.new_clip_id();
    auto& pl = *s.track_mut(t)->active_mut();
    pl.clips.mut().push_back(Clip::audio(id, "c", model::SourceId{1}, 0, start, 1000));
    pl.clips.mut().back().gain_db = db;
    pl.sort();
    return id;
  };
  put(a, 0, -6.0f);
  put(a, 1000, 0.0f);
  const auto on_b = put(b, 0, 0.0f);
  const auto on_c = put(c, 0, 0.0f);
  Engine e(s);
  EXPECT_EQ(error_text(e, "edit.paste_clip_gain", "{}"),
            "`edit.paste_clip_gain` is not available: no clip gain has been copied");
  // Track 1 gives four points, two for each of the clips that meet at 1000. Track 2's clip ends at
  // 1000, so it gives two, for a total of six.
  EXPECT_EQ(run(e, "edit.copy_clip_gain", R"({"tracks": [1, 2], "start": 500, "end": 1500})"),
            parse(R"({"length": 1000, "points": 6})"));
  const auto& first = e.clipboard().clip_gain.at(0);
  // Each clip contributes a point at the first and last sample it covers within the range. The
  // pair at 499 and 500 therefore keeps the jump from -6 to 0 dB as a step instead of a ramp.
  EXPECT_EQ(first, (std::vector<std::pair<std::int64_t, float>>{
                       {0, -6.0f}, {499, -6.0f}, {500, 0.0f}, {999, 0.0f}}));
  // Copied clip gain is held apart from the clips, so it does not make the ordinary clipboard
  // count as filled.
  EXPECT_FALSE(cmd::has_clipboard(e).has_value());

  // Three targets, two entries: B takes the first, C the second and then the first again.
  EXPECT_EQ(run(e, "edit.paste_clip_gain", R"({"tracks": [2, 3, 3], "at": 0})"), parse(R"({"clips": 3})"));
  // The second entry would leave C at 0 dB here. Reading -6 shows that the repeated target was
  // written again, with the first entry, and that the later write wins. The reported count of 3 is
  // likewise per target, not per distinct clip.
  EXPECT_FLOAT_EQ(clip_db(*e.session().find_clip(on_c)->second, 0), -6.0f);
  EXPECT_FLOAT_EQ(clip_db(*e.session().find_clip(on_c)->second, 900), 0.0f);
  EXPECT_FLOAT_EQ(clip_db(*e.session().find_clip(on_b)->second, 0), -6.0f);
}

// Pasting a lane into a different parameter maps the values linearly from the source parameter's
// range to the target's, while the spacing of the points is kept.
TEST_F(EditMore, PasteToCurrentAutomationRescales) {
  auto& vol = s.track_mut(a)->lane_mut(AutoParam::volume());
  // These values are the bottom, top and middle of the volume range: (-66 + 144) / 156 = 0.5. On a
  // pan lane running from -1 to 1 they must become -1, 1 and 0.
  vol.set_point(0, -144.0f);
  vol.set_point(10, 12.0f);
  vol.set_point(20, -66.0f);
  Engine e(s);
  EXPECT_EQ(error_text(e, "edit.paste_to_current_automation", "{}"),
            "`edit.paste_to_current_automation` is not available: no automation has been copied");
  // The end is 21 because the range excludes its end; with 20 the last point would fall outside
  // it.
  run(e, "edit.copy_all_automation", R"({"tracks": [1], "start": 0, "end": 21})");
  EXPECT_EQ(error_text(e, "edit.paste_to_current_automation", R"({"tracks": [2], "param": "loudness"})"),
            "bad parameters for `edit.paste_to_current_automation`: unknown automation param `loudness`");
  // The negative position is clamped to 0, so the points land at 0, 10 and 20 and not before the
  // start of the session.
  EXPECT_EQ(run(e, "edit.paste_to_current_automation", R"({"tracks": [2], "param": "pan", "at": -500})"),
            parse(R"({"points": 3})"));
  const auto* lane = e.session().track(b)->lane(*AutoParam::parse("pan"));
  ASSERT_NE(lane, nullptr);
  ASSERT_EQ(times(lane->points), (std::vector<std::int64_t>{0, 10, 20}));
  EXPECT_FLOAT_EQ(lane->points[0].value, -1.0f);
  EXPECT_FLOAT_EQ(lane->points[1].value, 1.0f);
  EXPECT_FLOAT_EQ(lane->points[2].value, 0.0f);
  // Without "param" the track's view decides; a clip view falls back to volume, values kept.
  run(e, "edit.paste_to_current_automation", R"({"tracks": [3], "at": 100})");
  EXPECT_EQ(e.session().track(c)->lane(AutoParam::volume())->points.front().value, -144.0f);
}

// Both commands take their range from the edit selection when the request gives none.
TEST_F(EditMore, PlayTimelineAndDuplicateExtend) {
  const auto id = s.new_clip_id();
  auto& pl = *s.track_mut(a)->active_mut();
  pl.clips.mut().push_back(Clip::audio(id, "c", model::SourceId{1}, 0, 1200, 300));
  s.edit.selection = time::Range{1000, 2000};
  Engine e(s);
  EXPECT_EQ(run(e, "edit.play_timeline", "{}"), parse(R"({"end": 2000, "start": 1000})"));
  // Playing is expressed as queued transport requests that the test can inspect, the first of
  // which carries the start of the selection.
  EXPECT_EQ(e.transport_requests().size(), 2u);
  EXPECT_EQ(e.transport_requests()[0].position, 1000);
  // The selection is 1000 samples long, so the clip at 1200 is repeated at 2200. The selection
  // then grows to cover original and copy, 1000 to 3000, and the timeline selection follows it.
  EXPECT_EQ(run(e, "edit.duplicate_extend", R"({"tracks": [1]})"),
            parse(R"({"clips": 1, "selection": {"start": 1000, "end": 3000}})"));
  EXPECT_EQ(e.session().track(a)->clips().back().start, 2200);
  EXPECT_EQ(e.session().edit.timeline_selection.end, 3000);
  EXPECT_EQ(error_text(e, "edit.duplicate_extend", R"({"tracks": [1], "start": 4, "end": 4})"),
            "bad parameters for `edit.duplicate_extend`: the selection is empty");
}

// Every command that works on tracks over a range refuses, leaving the session as it was, an unknown
// track first, then a position it cannot read, then an empty range.
TEST_F(EditMore, RangeCommandsRefuseTracksPositionsAndEmptyRangesInOrder) {
  s.track_mut(a)->lane_mut(AutoParam::volume()).set_point(5, 0.5f);
  Engine e(s);
  // The ids are `std::string` and not views because the expected messages are built with `+`.
  for (const std::string id :
       {"edit.cut_pan_automation", "edit.copy_plugin_automation", "edit.copy_clip_gain",
        "edit.duplicate_extend", "edit.copy_to_target_playlist", "edit.copy_to_duplicate_playlist",
        "edit.move_to_new_playlist", "edit.automation_glide_to_all", "edit.automation_glide_pan"}) {
    SCOPED_TRACE(id);
    // This request is wrong in two ways, an unknown track and an empty range, so the message
    // proves which check runs first.
    EXPECT_EQ(fail(e, id, R"({"tracks": [99], "start": 5, "end": 5})"),
              "bad parameters for `" + id + "`: unknown track 99");
    EXPECT_EQ(fail(e, id, R"({"tracks": [1], "start": "soon", "end": 5})"),
              "bad parameters for `" + id + "`: cannot parse position `soon`");
    EXPECT_EQ(fail(e, id, R"({"tracks": [1], "start": 5, "end": 5})"),
              "bad parameters for `" + id + "`: the selection is empty");
  }
}

// Covers two unrelated kinds of selection movement: along the folder hierarchy, and across the
// marker lanes.
TEST_F(EditMore, MembersAndMarkerLanes) {
  const auto top = add_track(s, "F", model::track::TrackKind::Folder);
  const auto sub = add_track(s, "G", model::track::TrackKind::Folder);
  // The tree is F holding A and G, and G holding B. C stays outside it and must not turn up in
  // either result.
  s.track_mut(sub)->folder = top;
  s.track_mut(a)->folder = top;
  s.track_mut(b)->folder = sub;
  s.edit.selected_tracks = {top};
  s.add_marker("one", model::markers::MarkerKind::Marker, 0, 0);
  s.add_marker("two", model::markers::MarkerKind::Marker, 0, 0);
  s.markers.back().ruler = 2;
  Engine e(s);
  // Going down is recursive: B is reached through G. The folder that was selected stays in the
  // result, which comes back in track id order.
  EXPECT_EQ(run(e, "edit.extend_down_to_members", "{}")["tracks"],
            json::to_value(std::vector<TrackId>{a, b, top, sub}));
  run(e, "edit.select", fmt::format(R"({{"tracks": [{}], "exact": true}})", b.value));
  // Going up takes one level at a time, so B adds its direct parent G but not F.
  EXPECT_EQ(run(e, "edit.extend_up_to_members", "{}")["tracks"],
            json::to_value(std::vector<TrackId>{b, sub}));

  // One starting lane selection and the lane pair expected after the command. A `top` of 0 means
  // that no selection is stored, in which case the commands start from lane 1.
  struct Case {
    std::string_view id;
    double top, bottom;
    std::string_view want;
  };
  // A move collapses the selection to a single lane just beyond its leading edge: 2 to 4 moves
  // down to 5 and up to 1. Lane 1 is the upper limit. In the last row the bottom (1) lies above
  // the top (3), and is treated as 3, so extending up gives 2 to 3; swapping the two would have
  // given 1 to 3.
  for (const auto& k : std::vector<Case>{{"edit.marker_lane_move_down", 0, 0, R"([2, 2])"},
                                         {"edit.marker_lane_extend_down", 0, 0, R"([1, 2])"},
                                         {"edit.marker_lane_move_up", 0, 0, R"([1, 1])"},
                                         {"edit.marker_lane_move_down", 2, 4, R"([5, 5])"},
                                         {"edit.marker_lane_move_up", 2, 4, R"([1, 1])"},
                                         {"edit.marker_lane_extend_up", 3, 1, R"([2, 3])"}}) {
    // Each case gets its own copy of the session, since a lane selection stored by one command
    // would otherwise become the starting point of the next case.
    Session copy = s;
    if (k.top > 0) {
      copy.edit.values["selection.marker_lane.top"] = k.top;
      copy.edit.values["selection.marker_lane.bottom"] = k.bottom;
    }
    Engine lanes(copy);
    auto r = run(lanes, k.id, "{}");
    EXPECT_EQ(r["lane"], parse(k.want)) << k.id << " " << k.top << " " << k.bottom;
  }
  // The markers on the covered lanes are reported too. The second marker was put on ruler 2, so it
  // is included once the selection reaches lane 2.
  EXPECT_EQ(run(e, "edit.marker_lane_extend_down", "{}"), parse(R"({"lane": [1, 2], "markers": [1, 2]})"));
}

// Spacing keeps the first clip in place and positions the rest from it; snapping pushes clips up
// against a neighbour.
TEST_F(EditMore, SpaceAndSnap) {
  std::vector<ClipId> ids;
  for (auto [start, length] :
       std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 100}, {500, 100}, {2000, 50}}) {
    ids.push_back(s.new_clip_id());
    s.track_mut(a)->active_mut()->clips.mut().push_back(
        Clip::audio(ids.back(), "c", model::SourceId{1}, 0, start, length));
  }
  Engine e(s);
  // Reads the session again on each call, so the positions compared are those left by the latest
  // command or undo.
  auto starts = [&] {
    std::vector<std::int64_t> out;
    for (const auto& c : e.session().track(a)->clips()) out.push_back(c.start);
    return out;
  };
  const auto all = fmt::format("[{}, {}, {}]", ids[0].value, ids[1].value, ids[2].value);
  EXPECT_EQ(run(e, "edit.space_clips", fmt::format(R"({{"clips": {}, "gap": 10}})", all)),
            parse(R"({"clips": 3, "gap": 10})"));
  // By default the gap runs from the end of one clip to the start of the next: 0 + 100 + 10 = 110,
  // then 110 + 100 + 10 = 220.
  EXPECT_EQ(starts(), (std::vector<std::int64_t>{0, 110, 220}));
  run(e, "edit.space_clips", fmt::format(R"({{"clips": {}, "gap": 300, "mode": "start_to_start"}})", all));
  // In this mode the clip lengths do not matter and the starts are simply 300 apart.
  EXPECT_EQ(starts(), (std::vector<std::int64_t>{0, 300, 600}));
  // The clip list is empty as well, so this shows that an unknown mode name is reported before the
  // number of clips is checked.
  EXPECT_EQ(error_text(e, "edit.space_clips", R"({"clips": [], "mode": "even"})"),
            "bad parameters for `edit.space_clips`: unknown mode `even`");
  EXPECT_EQ(error_text(e, "edit.space_clips", fmt::format(R"({{"clips": [{}], "mode": 3}})", ids[0].value)),
            "bad parameters for `edit.space_clips`: select two or more clips");

  // Two undos bring back the starts 0, 500 and 2000. The refused commands in between must not have
  // added undo steps, or the third clip would not be at 2000 again below.
  run(e, "edit.undo", "{}");
  run(e, "edit.undo", "{}");
  const auto pair = fmt::format(R"({{"clips": [{}, {}]}})", ids[0].value, ids[1].value);
  EXPECT_EQ(run(e, "edit.snap_next", pair), parse(R"({"moved": 2})"));
  // The later clip goes first, ending at 2000 where the unselected clip begins, so it starts at
  // 1900. The earlier one then ends at 1900 and starts at 1800, which closes the gap between the
  // two.
  EXPECT_EQ(starts(), (std::vector<std::int64_t>{1800, 1900, 2000}));
  // Nothing precedes this clip, so there is nothing to snap to; that is a success with zero moved,
  // not an error.
  EXPECT_EQ(run(e, "edit.snap_previous", fmt::format(R"({{"clip": {}}})", ids[0].value)),
            parse(R"({"moved": 0})"));
}

TEST_F(EditMore, PlaylistCopiesAndMoves) {
  s.track_mut(a)->name = "Gtr";
  for (auto [start, length] : std::vector<std::pair<std::int64_t, std::int64_t>>{{1200, 300}, {3000, 100}}) {
    s.track_mut(a)->active_mut()->clips.mut().push_back(
        Clip::audio(s.new_clip_id(), "c", model::SourceId{1}, 0, start, length));
  }
  const auto aux = add_track(s, "X", model::track::TrackKind::Aux);
  // Shuffle mode makes removing a range close the gap, which the check on the remaining clip
  // depends on.
  s.edit.edit_mode = model::session::EditMode::Shuffle;
  Engine e(s);
  EXPECT_EQ(error_text(e, "edit.copy_to_target_playlist", R"({"tracks": [1], "start": 1000, "end": 2000})"),
            "bad parameters for `edit.copy_to_target_playlist`: designate a target playlist first (Track › "
            "Designate as Target Playlist)");
  // The aux track is passed over without an error and is missing from the result. The reported
  // playlist number is a zero-based index, so 1 is the track's second playlist.
  EXPECT_EQ(run(e, "edit.move_to_new_playlist",
                fmt::format(R"({{"tracks": [1, {}], "start": 1000, "end": 2000}})", aux.value)),
            parse(R"({"tracks": [{"playlist": 1, "track": 1}]})"));
  const auto* t = e.session().track(a);
  ASSERT_EQ(t->playlists.size(), 2u);
  EXPECT_EQ(t->playlists[1].name, "Gtr.02");
  // The clips go to the new playlist, but the original stays the active one.
  EXPECT_EQ(t->active_playlist, 0u);
  ASSERT_EQ(t->playlists[1].clips->size(), 1u);
  // The moved clip keeps its timeline position on the new playlist.
  EXPECT_EQ(t->playlists[1].clips->front().start, 1200);
  ASSERT_EQ(t->clips().size(), 1u);
  // This clip was at 3000; taking out the 1000 samples from 1000 to 2000 pulls it back to 2000.
  EXPECT_EQ(t->clips().front().start, 2000);

  run(e, "edit.copy_to_duplicate_playlist", R"({"tracks": [1], "start": 0, "end": 100})");
  // The range 0 to 100 holds no clip, so the one clip found here comes from duplicating the active
  // playlist itself.
  EXPECT_EQ(e.session().track(a)->playlists[2].clips->size(), 1u);
}

// Each refusal has to come before any stretched audio is made, so the number of sources must stay
// the same.
TEST_F(EditMore, TceRefusals) {
  const auto id = s.new_clip_id();
  s.track_mut(a)->active_mut()->clips.mut().push_back(Clip::audio(id, "c", model::SourceId{1}, 0, 0, 48000));
  s.track_mut(a)->active_mut()->clips.mut().back().edit_locked = true;
  s.edit.timeline_selection = time::Range{0, 96000};
  Engine e(s);
  const auto sources = e.session().sources.size();
  EXPECT_EQ(error_text(e, "edit.tce_to_timeline", fmt::format(R"({{"clip": {}, "start": 5}})", id.value)),
            "bad parameters for `edit.tce_to_timeline`: the clip is locked");
  EXPECT_EQ(e.session().sources.size(), sources);
  // The clip id is unknown too, but the empty explicit range is reported first. The next request
  // gives no range, falls back to the stored timeline selection, and so gets as far as the clip
  // check.
  EXPECT_EQ(error_text(e, "edit.tce_to_timeline", R"({"clip": 999, "start": 5, "end": 5})"),
            "bad parameters for `edit.tce_to_timeline`: make a timeline selection first");
  EXPECT_EQ(error_text(e, "edit.tce_to_timeline", R"({"clip": 999})"),
            "bad parameters for `edit.tce_to_timeline`: select an audio clip");
}

// Moves level between the fader and clip gain in both directions, then writes current control
// values into lanes over a range.
TEST_F(EditMore, CoalesceTrimAndGlide) {
  s.track_mut(a)->mixer.volume_db = -6.0f;
  const auto id = s.new_clip_id();
  s.track_mut(a)->active_mut()->clips.mut().push_back(Clip::audio(id, "c", model::SourceId{1}, 0, 0, 1000));
  auto& vol = s.track_mut(b)->lane_mut(AutoParam::volume());
  vol.set_point(0, -10.0f);
  vol.set_point(5000, -10.0f);
  s.track_mut(b)->mixer.volume_db = -4.0f;
  s.track_mut(b)->lane_mut(AutoParam::mute()).set_point(0, 1.0f);
  Engine e(s);

  // The clip still has a gain of 0 dB, so there is nothing to move and no clip is counted.
  EXPECT_EQ(run(e, "edit.automation_coalesce_clip_gain_to_volume", R"({"tracks": [1]})"),
            parse(R"({"clips": 0})"));
  EXPECT_EQ(run(e, "edit.automation_coalesce_volume_to_clip_gain", R"({"tracks": [1]})"),
            parse(R"({"clips": 1})"));
  EXPECT_FLOAT_EQ(e.session().find_clip(id)->second->gain_db, -6.0f);
  // The fader returns to 0 dB once its -6 dB is in the clip; leaving it would apply the
  // attenuation twice.
  EXPECT_EQ(e.session().track(a)->mixer.volume_db, 0.0f);
  EXPECT_EQ(run(e, "edit.automation_coalesce_clip_gain_to_volume", R"({"tracks": [1]})"),
            parse(R"({"clips": 1})"));
  EXPECT_FLOAT_EQ(e.session().track(a)->lane(AutoParam::volume())->value_at(500, 0.0f), -6.0f);
  EXPECT_EQ(e.session().find_clip(id)->second->gain_db, 0.0f);

  // The fader's -4 dB replaces the lane's -10 dB inside the range; it is not added to it. The mute
  // lane is left alone, hence one lane in the result.
  EXPECT_EQ(run(e, "edit.automation_trim_to_all", R"({"tracks": [2], "start": 1000, "end": 2000})"),
            parse(R"({"lanes": 1})"));
  const auto* lane = e.session().track(b)->lane(AutoParam::volume());
  // Samples on both sides of each edge show that the change is a step confined to 1000 up to but
  // not including 2000.
  for (auto [at, want] :
       std::vector<std::pair<std::int64_t, float>>{{999, -10}, {1000, -4}, {1999, -4}, {2000, -10}})
    EXPECT_FLOAT_EQ(lane->value_at(at, 0.0f), want) << at;
  EXPECT_EQ(e.session().track(b)->lane(AutoParam::mute())->points.size(), 1u);

  // Track C has no pan automation yet, so the command creates both pan lanes.
  EXPECT_EQ(run(e, "edit.automation_glide_pan", R"({"tracks": [3], "start": 100, "end": 200})"),
            parse(R"({"lanes": 2})"));
  const auto* right = e.session().track(c)->lane(AutoParam::pan(1));
  ASSERT_NE(right, nullptr);
  // The outer points, one sample before and after the range, hold the value there so that the
  // glide does not bend the curve outside 100 to 200.
  EXPECT_EQ(times(right->points), (std::vector<std::int64_t>{99, 100, 200, 201}));
  EXPECT_FLOAT_EQ(right->points.front().value, 1.0f);
  EXPECT_EQ(error_text(e, "edit.automation_glide_to_all", R"({"tracks": [3], "start": 100, "end": 100})"),
            "bad parameters for `edit.automation_glide_to_all`: the selection is empty");
}

// Clip effects are stored as session values whose keys contain the clip id, with bypass kept as
// separate flags. Copying takes the settings of the first clip listed, while removing applies to
// all the listed clips.
TEST_F(EditMore, ClipEffectSettings) {
  auto& v = s.edit.values;
  v["clip_fx.7.gain"] = 3.0;
  v["clip_fx.7.eq"] = 1.0;
  v["clip_fx.9.gain"] = 2.0;
  v["clip_fx.12.gain"] = 5.0;
  // The id 123 begins with 12, so cutting clip 12 must match the whole id in the key, including
  // the dot after it, or this setting would be lost as well.
  v["clip_fx.123.gain"] = 6.0;
  s.edit.set_flag("clip_fx.bypass.9", true);
  s.edit.set_flag("clip_fx.bypass.4", true);
  Engine e(s);
  // The 2 under `copied` counts settings, not clips: clip 7 has gain and eq, and clip 9's gain is
  // not taken.
  EXPECT_EQ(run(e, "edit.copy_clip_effects", R"({"clips": [7, 9]})"),
            parse(R"({"clips": 2, "copied": 2, "removed": 0})"));
  EXPECT_EQ(error_text(e, "edit.copy_clip_effects", R"({"clips": [1]})"),
            "bad parameters for `edit.copy_clip_effects`: the clip has no clip effects");
  EXPECT_EQ(error_text(e, "edit.cut_clip_effects", R"({"clips": []})"),
            "bad parameters for `edit.cut_clip_effects`: select a clip");
  // Clearing leaves the clipboard as it was, so `copied` still reports the two settings held. Clip
  // 4 had just a bypass flag, which is cleared without counting as a removed setting.
  EXPECT_EQ(run(e, "edit.clear_clip_effects", R"({"clips": [4]})"),
            parse(R"({"clips": 1, "copied": 2, "removed": 0})"));
  EXPECT_FALSE(e.session().edit.flag("clip_fx.bypass.4"));
  // Clip 9 comes first, so its single setting is copied, while the gains of both 9 and 12 are
  // removed.
  EXPECT_EQ(run(e, "edit.cut_clip_effects", R"({"clips": [9, 12]})"),
            parse(R"({"clips": 2, "copied": 1, "removed": 2})"));
  EXPECT_FALSE(e.session().edit.flag("clip_fx.bypass.9"));
  EXPECT_EQ(e.session().edit.values.count("clip_fx.123.gain"), 1u);
  // The clipboard now holds clip 9's one setting; clip 7 keeps just that one.
  run(e, "edit.paste_clip_effects", R"({"clips": [7]})");
  // Pasting replaces the target's settings instead of merging into them, so the eq that the
  // clipboard lacks disappears.
  EXPECT_EQ(e.session().edit.values.count("clip_fx.7.eq"), 0u);
  EXPECT_EQ(e.session().edit.values.at("clip_fx.7.gain"), 2.0);
}

// Merging pastes add notes to a clip already on the track, or markers to those already in the
// session, in place of overwriting them.
TEST_F(EditMore, MergingPastes) {
  midi::Sequence host_notes;
  host_notes.notes.push_back(midi::Note{.pitch = 60, .start = 0, .length = 480});
  midi::Sequence copied;
  copied.notes.push_back(midi::Note{.pitch = 64, .start = 0, .length = 480});
  auto& pl = *s.track_mut(a)->active_mut();
  const auto host = s.new_clip_id();
  pl.clips.mut().push_back(Clip::midi(host, "h", 0, 48000, host_notes));
  pl.clips.mut().push_back(Clip::audio(s.new_clip_id(), "x", model::SourceId{1}, 0, 60000, 1000));
  s.add_marker("m", model::markers::MarkerKind::Marker, 100, 100);
  Engine e(s);
  // Fills the clipboard directly with one MIDI clip, so the note position and the clip length are
  // known exactly.
  e.clipboard().clips = {{Clip::midi(ClipId{500}, "c", 0, 24000, copied)}};
  e.clipboard().length = 24000;
  // 24,000 samples is one beat at 120 bpm: the note lands at tick 960.
  EXPECT_EQ(run(e, "edit.paste_merge_midi", R"({"tracks": [1, 2], "at": 36000})"),
            parse(R"({"merged": 1, "placed": 1})"));
  const auto* merged = e.session().find_clip(host)->second;
  ASSERT_EQ(merged->content.midi()->sequence->notes.size(), 2u);
  // 36000 samples is one and a half beats at 24000 samples a beat, and 1.5 x 960 = 1440 ticks from
  // the start of the host clip.
  EXPECT_EQ(merged->content.midi()->sequence->notes.back().start, 1440);
  EXPECT_EQ(merged->end(), 60000);  // extended up to the next clip only
  EXPECT_EQ(e.session().track(b)->clips().size(), 1u);

  EXPECT_EQ(error_text(e, "edit.paste_merge_markers", R"({"at": 0})"),
            "bad parameters for `edit.paste_merge_markers`: no markers on the clipboard (copy a range that "
            "contains "
            "markers)");
  // The range starts at 50, so the marker at 100 is stored with an offset of 50.
  run(e, "edit.copy", R"({"tracks": [1], "start": 50, "end": 1000})");
  // The position is clamped to 0, which puts the marker at 0 + 50 = 50, ahead of the original at
  // 100.
  EXPECT_EQ(run(e, "edit.paste_merge_markers", R"({"at": -100})"), parse(R"({"added": 1})"));
  EXPECT_EQ(e.session().markers.front().start, 50);
  // The same paste would put an identical marker at 50, so it is skipped and none is added.
  EXPECT_EQ(run(e, "edit.paste_merge_markers", R"({"at": 0})"), parse(R"({"added": 0})"));
}

// A successful stretch needs real audio to work on, so a one-second tone is registered as a source
// instead of using a bare source id.
TEST_F(EditMore, TceStretchesToTheTimelineSelection) {
  std::vector<float> tone(48000);
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.25f * static_cast<float>(std::sin(0.05 * i));
  const auto source = io::add_source(s, "tone", audio_io::AudioBuffer{{tone}, 48000}, std::nullopt,
                                     audio_io::FileFormat::Wav);
  const auto id = s.new_clip_id();
  auto clip = Clip::audio(id, "c", source, 0, 1000, 48000);
  clip.fade_in.len = 100;
  s.track_mut(a)->active_mut()->clips.mut().push_back(clip);
  s.edit.timeline_selection = time::Range{0, 96000};
  Engine e(s);
  // A start without an end does not form a range of its own; the stored timeline selection, 0 to
  // 96000, is used.
  auto r = run(e, "edit.tce_to_timeline", fmt::format(R"({{"clip": {}, "start": 5}})", id.value));
  // 96000 samples of selection divided by 48000 of clip gives 2. The fade length is scaled by the
  // same factor, from 100 to 200.
  EXPECT_EQ(r["ratio"], 2.0);
  const auto* stretched = e.session().find_clip(id)->second;
  EXPECT_EQ(stretched->start, 0);
  EXPECT_EQ(stretched->length, 96000);
  EXPECT_EQ(stretched->fade_in.len, 200);
  // The stretched audio is a new source, and the clip is pointed to it while keeping its id.
  EXPECT_EQ(stretched->content.audio()->source.value, r["source"].get<std::uint64_t>());
  EXPECT_EQ(e.session().edit.selected_clips, (std::vector<ClipId>{id}));
}

// Guards how these commands are registered: their relative order and their flags. A command added
// to the group needs a place in `order`, and in `copies` as well if it is not undoable.
TEST(EditMoreTable, RowsInOrder) {
  const std::vector<std::string_view> order{"edit.cut_pan_automation",
                                            "edit.cut_plugin_automation",
                                            "edit.copy_all_automation",
                                            "edit.copy_pan_automation",
                                            "edit.copy_plugin_automation",
                                            "edit.copy_clip_gain",
                                            "edit.paste_clip_gain",
                                            "edit.copy_clip_effects",
                                            "edit.cut_clip_effects",
                                            "edit.clear_clip_effects",
                                            "edit.paste_clip_effects",
                                            "edit.paste_merge_midi",
                                            "edit.paste_merge_markers",
                                            "edit.paste_to_current_automation",
                                            "edit.play_timeline",
                                            "edit.duplicate_extend",
                                            "edit.extend_up_to_members",
                                            "edit.extend_down_to_members",
                                            "edit.marker_lane_move_up",
                                            "edit.marker_lane_move_down",
                                            "edit.marker_lane_extend_up",
                                            "edit.marker_lane_extend_down",
                                            "edit.space_clips",
                                            "edit.snap_next",
                                            "edit.snap_previous",
                                            "edit.copy_to_target_playlist",
                                            "edit.copy_to_duplicate_playlist",
                                            "edit.move_to_target_playlist",
                                            "edit.move_to_new_playlist",
                                            "edit.move_to_duplicate_playlist",
                                            "edit.tce_to_timeline",
                                            "edit.automation_coalesce_volume_to_clip_gain",
                                            "edit.automation_coalesce_clip_gain_to_volume",
                                            "edit.automation_trim_to_all",
                                            "edit.automation_glide_to_all",
                                            "edit.automation_glide_pan"};
  // Commands that must not be undoable. Besides the copies, these are the ones that start playback
  // or change the track or marker lane selection.
  const std::set<std::string_view> copies{
      "edit.copy_all_automation",   "edit.copy_pan_automation",    "edit.copy_plugin_automation",
      "edit.copy_clip_gain",        "edit.copy_clip_effects",      "edit.play_timeline",
      "edit.extend_up_to_members",  "edit.extend_down_to_members", "edit.marker_lane_move_up",
      "edit.marker_lane_move_down", "edit.marker_lane_extend_up",  "edit.marker_lane_extend_down"};
  std::vector<std::string_view> ids;
  for (const auto& r : command_specs()) {
    // Other commands in the registry are skipped, so they may stand between these rows. A listed
    // command that is missing, repeated or out of order still fails the final comparison.
    if (std::ranges::find(order, r.id) == order.end()) continue;
    ids.push_back(r.id);
    EXPECT_TRUE(r.journaled && !r.view_only && !r.shortcut) << r.id;
    EXPECT_EQ(r.undoable, !copies.contains(r.id)) << r.id;
  }
  EXPECT_EQ(ids, order);
}

}  // namespace
}  // namespace halvorin::engine
