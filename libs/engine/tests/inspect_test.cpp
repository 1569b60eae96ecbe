/*
 * Checks the JSON reports and the text listing that the inspect functions build from an engine's
 * session. The reports are compared by member name and value, first for an untouched session and
 * then for one filled with inserts, automation, clips and playlists. A flag on the session report
 * selects between summary and detail, and one test shows exactly where the two differ. The text
 * listing is compared literally, including its tabs and blank lines, so a change in layout shows
 * up here.
 */
#include "test_support.hpp"

#include <halvorin/engine/inspect.hpp>

#include <halvorin/model/auto_param.hpp>

#include <gtest/gtest.h>

#include <limits>

namespace halvorin::engine::inspect {
namespace {

using namespace testing;
using json::Value;
using model::mixer::Insert;

// Lists the member names in iteration order. The expected list is alphabetical and complete, so a
// member that is added, dropped or renamed fails the comparison.
std::vector<std::string> keys(const Value& v) {
  std::vector<std::string> out;
  for (const auto& [k, _] : v.items()) out.push_back(k);
  return out;
}

TEST(InspectSession, DefaultSessionReport) {
  Engine e;
  const auto r = session(e, false);
  EXPECT_EQ(keys(r), (std::vector<std::string>{
                         "bit_depth", "busses",         "dirty",       "edit_mode",   "frame_rate", "grid",
                         "groups",    "length_samples", "main_format", "markers",     "meter",      "name",
                         "nudge",     "path",           "redo",        "sample_rate", "selection",  "sources",
                         "tempo",     "tool",           "tracks",      "transport",   "undo",       "zoom"}));
  EXPECT_EQ(r["name"], "Untitled");
  EXPECT_EQ(r["sample_rate"], 48000);
  EXPECT_EQ(r["bit_depth"], "Int24");
  EXPECT_EQ(r["frame_rate"], "30");
  EXPECT_EQ(r["main_format"], "Stereo");
  EXPECT_EQ(r["length_samples"], 0);
  EXPECT_EQ(r["dirty"], false);
  // These members are present with a null value rather than left out, as the list of names above
  // has shown.
  for (auto k : {"path", "undo", "redo"}) EXPECT_TRUE(r[k].is_null()) << k;
  for (auto k : {"tracks", "busses", "markers", "groups", "sources"}) EXPECT_EQ(r[k], Value::array()) << k;
  EXPECT_EQ(r["tempo"], Value::parse(R"([{"bpm": 120.0, "tick": 0}])"));
  EXPECT_EQ(r["meter"], Value::parse(R"([{"denominator": 4, "numerator": 4, "tick": 0}])"));
  EXPECT_EQ(r["transport"], Value::parse(R"({"playing": false, "position": 0, "recording": false})"));
  EXPECT_EQ(r["selection"], Value::parse(R"({"clips": [], "end": 0, "start": 0, "tracks": []})"));
  EXPECT_EQ(r["zoom"], Value::parse(R"({"samples_per_px": 1024.0, "scroll": 0})"));
  EXPECT_EQ(r["tool"], "Smart");
  EXPECT_EQ(r["edit_mode"], "Slip");
}

// Builds a session with one value for each special case of the report and hands back the ids of
// its track and clip through the two references.
Session rich_session(TrackId& audio, ClipId& far_clip) {
  Session s;
  audio = add_track(s, "Vox");
  auto& t = *s.track_mut(audio);
  t.mixer.inserts[4] = Insert::make("eq_7band");
  // 0.1f has no exact binary form. Widened to double it is 0.10000000149011612, and that is the
  // number the report is expected to carry.
  t.mixer.inserts[4]->params["gain"] = 0.1f;
  t.mixer.volume_db = 0.1f;
  // Calling lane_mut again for the same parameter gives the same lane, so the three points end up
  // in one lane.
  t.lane_mut(model::automation::AutoParam::volume()).set_point(0, -3.0f);
  t.lane_mut(model::automation::AutoParam::volume()).set_point(10, -2.0f);
  t.lane_mut(model::automation::AutoParam::volume()).set_point(20, -1.0f);
  t.lane_mut(model::automation::AutoParam::mute());  // no points: left out
  // The start is 5 below the largest 64-bit value and the length is 100, so a plain sum for the
  // end would overflow.
  far_clip = add_clip(s, audio, "far", std::numeric_limits<std::int64_t>::max() - 5, 100);
  auto* c = s.find_clip_mut(far_clip);
  c->time_locked = true;
  c->gain_env = {{0, -6.0f}};
  return s;
}

TEST(InspectSession, DetailChangesOnlyInsertParamsAndLanePoints) {
  TrackId audio;
  ClipId far_clip;
  Engine e(rich_session(audio, far_clip));
  auto summary = session(e, false);
  auto full = session(e, true);
  // These are references into the two reports, so the members erased further down disappear from
  // `st` and `ft` as well. The checks that need them have to come first.
  const auto& st = summary["tracks"][0];
  const auto& ft = full["tracks"][0];
  EXPECT_FALSE(st.contains("comments"));
  EXPECT_FALSE(st.contains("instrument"));
  EXPECT_EQ(st["volume_db"].get<double>(), static_cast<double>(0.1f));
  // Empty slots are left out, so the list has one element and its `slot` member tells that it sits
  // at index 4.
  ASSERT_EQ(st["inserts"].size(), 1u);
  EXPECT_EQ(st["inserts"][0]["slot"], 4);
  EXPECT_TRUE(st["inserts"][0]["params"].is_null());
  EXPECT_EQ(ft["inserts"][0]["params"]["gain"].get<double>(), 0.10000000149011612);
  ASSERT_EQ(st["automation"].size(), 1u);
  // The summary gives the number of points where the detailed report gives the points themselves.
  // The mute lane has none and does not appear.
  EXPECT_EQ(st["automation"][0], Value::parse(R"({"param": "volume", "points": 3})"));
  EXPECT_EQ(ft["automation"][0]["points"].size(), 3u);
  EXPECT_EQ(ft["automation"][0]["points"][1], Value::parse(R"({"at": 10, "value": -2.0})"));

  // Takes out the two members that are allowed to differ; the equality that follows then shows
  // that the rest of both reports is the same.
  summary["tracks"][0]["inserts"][0].erase("params");
  full["tracks"][0]["inserts"][0].erase("params");
  summary["tracks"][0]["automation"][0].erase("points");
  full["tracks"][0]["automation"][0].erase("points");
  EXPECT_EQ(summary, full);

  const auto& clip = st["clips"][0];
  // The end is held at the largest 64-bit value instead of wrapping to a negative number, and the
  // session length follows it.
  EXPECT_EQ(clip["end"], std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(clip["locked"], true);
  EXPECT_EQ(clip["gain_envelope"], Value::parse("[[0, -6.0]]"));
  EXPECT_EQ(clip["source"], 0);
  EXPECT_FALSE(clip.contains("notes"));
  EXPECT_EQ(summary["length_samples"], std::numeric_limits<std::int64_t>::max());
}

TEST(InspectTrack, PlaylistsCommentsInstrumentAndMidi) {
  Session s;
  auto t = add_track(s, "Keys", TrackKind::Instrument);
  auto& track = *s.track_mut(t);
  track.comments = "warm";
  track.instrument = Insert::make("sampler");
  // The copy is made while the first playlist has no clips, so each playlist holds just the clip
  // added to it below.
  track.playlists.push_back(track.playlists.front());
  track.playlists[1].name = "Keys.1";
  const auto hidden = s.new_clip_id();
  track.playlists[1].clips.mut().push_back(
      model::clip::Clip::audio(hidden, "alt", model::SourceId{1}, 0, 0, 10));
  midi::Sequence seq;
  seq.notes.push_back(midi::Note{60, 100, 64, 0, 0, 480});
  const auto m = s.new_clip_id();
  s.track_mut(t)->active_mut()->clips.mut().push_back(model::clip::Clip::midi(m, "notes", 0, 48000, seq));
  Engine e(std::move(s));

  // The qualified name is needed because the local variable `track` hides the function of that
  // name.
  auto report = *inspect::track(e, t);
  EXPECT_EQ(report["comments"], "warm");
  EXPECT_EQ(report["instrument"], "sampler");
  EXPECT_EQ(report["kind"], "instrument");
  EXPECT_EQ(report["playlists"], 2);
  EXPECT_EQ(report["height"], "medium");
  ASSERT_EQ(report["clips"].size(), 1u);
  // In a clip within a track report `notes` is a count; the report for a single clip below has the
  // notes themselves in `note_list`.
  EXPECT_EQ(report["clips"][0]["notes"], 1);
  for (auto k : {"source", "offset", "video"}) EXPECT_FALSE(report["clips"][0].contains(k)) << k;

  auto c = *clip(e, m);
  EXPECT_EQ(c["track"], t.get());
  EXPECT_EQ(c["note_list"].size(), 1u);
  EXPECT_EQ(c["start_time"], "0:00.000");
  EXPECT_FALSE(clip(e, hidden));  // only on an inactive playlist
  EXPECT_FALSE(inspect::track(e, TrackId{999}));

  // There are two playlists, so index 7 points at none. The report must cope with that by giving
  // no clips and a null playlist, while still counting both.
  e.session_mut().track_mut(t)->active_playlist = 7;
  report = *inspect::track(e, t);
  EXPECT_EQ(report["clips"], Value::array());
  EXPECT_TRUE(report["playlist"].is_null());
  EXPECT_EQ(report["playlists"], 2);
}

TEST(InspectSession, UndoAndRedoLabels) {
  Engine e;
  auto rename = [](Engine& en, const Value& p) -> CmdResult {
    en.session_mut().name = p["name"].get<std::string>();
    return Value();
  };
  ASSERT_TRUE(e.execute_spec(test_row("t.a", rename), Value{{"name", "a"}}));
  ASSERT_TRUE(e.execute_spec(test_row("t.b", rename), Value{{"name", "b"}}));
  // Moves `t.b` from the undo side to the redo side, which leaves `t.a` as the next undo. The
  // session is still dirty because its name is `a` rather than the saved `Untitled`.
  ASSERT_TRUE(e.undo());
  auto r = session(e, false);
  EXPECT_EQ(r["undo"], "t.a");
  EXPECT_EQ(r["redo"], "t.b");
  EXPECT_EQ(r["dirty"], true);
}

TEST(SessionText, EmptySessionIsExact) {
  Engine e;
  EXPECT_EQ(session_text(e),
            "SESSION NAME:\tUntitled\n"
            "SAMPLE RATE:\t48000\n"
            "BIT DEPTH:\tInt24\n"
            "TIMECODE FORMAT:\t30\n"
            "# OF AUDIO TRACKS:\t0\n"
            "# OF AUDIO CLIPS:\t0\n"
            "# OF AUDIO FILES:\t0\n"
            "\n"
            "F I L E S  I N  S E S S I O N\n"
            "Filename\tLocation\n"
            "\n"
            "T R A C K  L I S T I N G\n"
            "M A R K E R S  L I S T I N G\n"
            "#\tLOCATION\tNAME\n");
}

TEST(SessionText, TracksClipsAndMarkers) {
  Session s;
  auto a = add_track(s, "Gtr");
  auto m = add_track(s, "Seq", TrackKind::Midi);
  add_track(s, "Empty");
  add_clip(s, a, "one", 96000, 48000);
  // 200000 / 48000 is 4.1666 s and the end at 200010 is 4.1668 s. Times are cut to milliseconds,
  // not rounded, so both read 0:04.166 and the duration of 10 samples reads 0:00.000.
  auto quiet = add_clip(s, a, "two", 200000, 10);
  s.find_clip_mut(quiet)->muted = true;
  add_clip(s, m, "m1", 0, 10);
  add_clip(s, m, "m2", 20, 10);
  auto& gtr = *s.track_mut(a);
  gtr.inactive = true;
  gtr.mixer.mute = true;
  gtr.mixer.solo = true;
  s.track_mut(m)->mixer.solo = true;
  s.add_marker("Verse", model::markers::MarkerKind::Marker, 48000, 48000);
  Engine e(std::move(s));
  const auto text = session_text(e);
  // The MIDI track is not among the two audio tracks, but its two clips are included in the clip
  // count of four.
  EXPECT_NE(text.find("# OF AUDIO TRACKS:\t2\n# OF AUDIO CLIPS:\t4\n"), std::string::npos) << text;
  EXPECT_NE(text.find("TRACK NAME:\tGtr\nCOMMENTS:\t\nSTATE:\tInactive Muted Solo\n"
                      "CHANNEL\tEVENT\tCLIP NAME\tSTART TIME\tEND TIME\tDURATION\tSTATE\n"
                      "1\t1\tone\t0:02.000\t0:03.000\t0:01.000\tUnmuted\n"
                      "1\t2\ttwo\t0:04.166\t0:04.166\t0:00.000\tMuted\n\n"),
            std::string::npos)
      << text;
  // The MIDI track has neither of the other two states set, so `Solo` stands alone without leading
  // blanks.
  EXPECT_NE(
      text.find("STATE:\tSolo\nCHANNEL\tEVENT\tCLIP NAME\tSTART TIME\tEND TIME\tDURATION\tSTATE\n1\t1\tm1\t"),
      std::string::npos);
  // A track without clips still gets its column headings, followed directly by the blank line that
  // closes the track.
  EXPECT_NE(text.find("TRACK NAME:\tEmpty\nCOMMENTS:\t\nSTATE:\t\n"
                      "CHANNEL\tEVENT\tCLIP NAME\tSTART TIME\tEND TIME\tDURATION\tSTATE\n\n"),
            std::string::npos);
  EXPECT_TRUE(text.ends_with("M A R K E R S  L I S T I N G\n#\tLOCATION\tNAME\n1\t0:01.000\tVerse\n"))
      << text;
}

}  // namespace
}  // namespace halvorin::engine::inspect
