/*
 * Checks the registry rows of the track commands, then runs the commands through an engine and
 * compares the returned JSON, the error texts and the session left behind. A test usually builds a
 * `Session`, edits it through `track_mut` and hands it to an `Engine`; from there `run` gives a
 * result, `fail` gives an error message, and `track` and `names` read the state back. Tracks,
 * clips, groups and busses take ids from one session counter, so literal ids and expected sums
 * depend on creation order. Tests share no state, but the calls inside one build on each other and
 * cannot be reordered freely.
 */
#include "cmd/track/track_test_support.hpp"

#include <halvorin/engine/engine.hpp>
#include <halvorin/engine/registry.hpp>

#include <halvorin/midi/sequence.hpp>
#include <halvorin/model/insert.hpp>

#include <gtest/gtest.h>

namespace halvorin::engine {
namespace {

using namespace testing;
using namespace testing::track_cmd;
using json::Value;
using model::mixer::Route;

TEST(TrackTable, RowsInOrderWithFlags) {
  std::vector<std::string_view> ids;
  // Only the first 39 `track.` rows are collected. Later rows with the same prefix are outside
  // this check, so adding commands after them does not disturb it, but inserting one among them
  // does.
  for (const auto& row : command_specs())
    if (row.id.starts_with("track.") && ids.size() < 39) ids.push_back(row.id);
  ASSERT_GE(ids.size(), 39u);
  EXPECT_EQ(ids.front(), "track.new");
  EXPECT_EQ(ids[38], "track.elastic");
  for (auto id : ids) {
    const auto* row = find_command(id);
    ASSERT_NE(row, nullptr);
    EXPECT_TRUE(row->journaled);
    EXPECT_FALSE(row->view_only);
    // Scrolling to a track and opening or closing a folder are journaled like the others but make
    // no undo step.
    EXPECT_EQ(row->undoable, id != "track.scroll_to" && id != "track.folder_toggle") << id;
  }
  EXPECT_EQ(find_command("track.new")->params,
            "{count?: 1, format?: mono|stereo|5.1…, kind?: audio|aux|master|midi|instrument|vca|folder, "
            "name?, timebase?: samples|ticks, instrument?: plugin id}");
}

TEST(TrackNew, DefaultsCountsAndSelection) {
  Engine e;
  EXPECT_EQ(run(e, "track.new", {{"count", 2}}), (Value{{"tracks", {1, 2}}}));
  EXPECT_EQ(names(e), (std::vector<std::string>{"Audio 1", "Audio 2"}));
  EXPECT_EQ(track(e, 1).color, model::session::kTrackPalette[0]);
  EXPECT_EQ(track(e, 2).color, model::session::kTrackPalette[1]);
  EXPECT_EQ(track(e, 2).format, ChannelFormat::Kind::Mono);
  // The new tracks replace the selection, in creation order. Making both is a single undo step.
  EXPECT_EQ(e.session().edit.selected_tracks, (std::vector<TrackId>{TrackId{1}, TrackId{2}}));
  EXPECT_EQ(e.undo_history().size(), 1u);

  struct Case {
    Value count;
    std::size_t made;
  };
  // Counts of 0 and -5 are raised to 1, the string "3" is not read as a number and falls back to
  // 1, 2.5 rounds up to 3, and 1000 is cut to 128.
  for (const auto& c : {Case{0, 1}, Case{-5, 1}, Case{"3", 1}, Case{2.5, 3}, Case{1000, 128}}) {
    Engine f;
    EXPECT_EQ(run(f, "track.new", {{"count", c.count}})["tracks"].size(), c.made) << c.count.dump();
  }
}

TEST(TrackNew, KindsFormatsNamesAndTimebase) {
  struct Case {
    Value params;
    TrackKind kind;
    ChannelFormat format;
  };
  // Kinds match without regard to case and also by the label "Aux Input". Without a format, aux
  // and instrument tracks come out stereo and the others here mono. A MIDI track stays mono even
  // when stereo is asked for.
  const Case cases[] = {
      {{{"kind", "AUDIO"}}, TrackKind::Audio, ChannelFormat::Kind::Mono},
      {{{"kind", "Aux Input"}}, TrackKind::Aux, ChannelFormat::Kind::Stereo},
      {{{"kind", "aux"}, {"format", "5.1"}}, TrackKind::Aux, ChannelFormat::Kind::Surround51},
      {{{"kind", "midi"}, {"format", "stereo"}}, TrackKind::Midi, ChannelFormat::Kind::Mono},
      {{{"kind", "video"}}, TrackKind::Video, ChannelFormat::Kind::Mono},
      {{{"kind", "instrument"}}, TrackKind::Instrument, ChannelFormat::Kind::Stereo},
  };
  for (const auto& c : cases) {
    Engine e;
    const auto id = run(e, "track.new", c.params)["tracks"][0].get<std::uint64_t>();
    EXPECT_EQ(track(e, id).kind, c.kind) << c.params.dump();
    EXPECT_EQ(track(e, id).format, c.format) << c.params.dump();
  }

  Engine e;
  EXPECT_EQ(fail(e, "track.new", {{"kind", "drums"}}),
            "bad parameters for `track.new`: unknown kind `drums`");
  EXPECT_EQ(fail(e, "track.new", {{"format", "9.9"}}),
            "bad parameters for `track.new`: unknown format `9.9`");
  run(e, "track.new", {{"name", "Gtr"}, {"count", 3}, {"timebase", "Ticks"}});
  // The first track takes the given name as it is, and the rest are numbered from 1.
  EXPECT_EQ(names(e), (std::vector<std::string>{"Gtr", "Gtr 1", "Gtr 2"}));
  // Unlike kinds, the timebase is case-sensitive: "Ticks" is not recognised and the track stays on
  // samples.
  EXPECT_FALSE(track(e, 1).ticks_timebase);
  run(e, "track.new", {{"kind", "master"}});
  run(e, "track.new", {{"kind", "master"}});
  run(e, "track.new", {{"kind", "instrument"}, {"timebase", "ticks"}});
  // The instrument track was made last but sits above the masters, which stay at the bottom. That
  // puts it at index 3 and the masters at 4 and 5.
  EXPECT_EQ(names(e), (std::vector<std::string>{"Gtr", "Gtr 1", "Gtr 2", "Inst 1", "Master 1", "Master 2"}));
  EXPECT_EQ(e.session().tracks[4]->color, model::session::kMasterColor);
  const auto& inst = *e.session().tracks[3];
  ASSERT_TRUE(inst.instrument);
  // An instrument track made without an `instrument` parameter gets this synth by default.
  EXPECT_EQ(inst.instrument->plugin, "subtractive_synth");
  EXPECT_TRUE(inst.ticks_timebase);
}

TEST(TrackDuplicate, CopiesTrackWithFreshIds) {
  Session s;
  const auto a = add_track(s, "Bass");
  add_track(s, "Keys");
  for (int k = 0; k < 3; ++k) add_clip(s, a, "c", k * 100, 50);
  auto& t = *s.track_mut(a);
  // Copies the first playlist with its clips, giving six clips in all for the id count below.
  t.playlists.push_back(t.playlists[0]);
  t.mixer.inserts[2] = model::mixer::Insert::make("compressor");
  t.automation.push_back({});
  Engine e(s);
  const auto next = e.session().next_id;
  const auto copy = run(e, "track.duplicate", {{"tracks", {a.get(), a.get()}}})["tracks"];
  ASSERT_EQ(copy.size(), 2u);
  // Listing the track twice makes two copies. Each needs one track id and six clip ids, three
  // clips in each of two playlists, so 2 * 7 = 14.
  EXPECT_EQ(e.session().next_id, next + 14);
  // Each copy goes directly below its source, so the later one pushes the earlier one down and
  // "Bass.dup 1" comes before "Bass.dup".
  EXPECT_EQ(names(e), (std::vector<std::string>{"Bass", "Bass.dup 1", "Bass.dup", "Keys"}));
  const auto& d = track(e, copy[0].get<std::uint64_t>());
  EXPECT_EQ(d.playlists.size(), 2u);
  // Clips in inactive playlists must get new ids too, not just those in the active one.
  EXPECT_NE(d.playlists[1].clips.get()[0].id, track(e, a.get()).playlists[1].clips.get()[0].id);
  EXPECT_EQ(e.session().edit.selected_tracks.size(), 2u);

  // Switching parts off empties them but keeps their shape: both playlists remain without clips,
  // and the insert list still has its ten slots.
  const auto bare =
      run(e, "track.duplicate",
          {{"track", a.get()}, {"playlists", false}, {"automation", false}, {"inserts", false}})["tracks"];
  const auto& b = track(e, bare[0].get<std::uint64_t>());
  EXPECT_EQ(b.playlists.size(), 2u);
  EXPECT_TRUE(b.playlists[0].clips->empty() && b.playlists[1].clips->empty());
  EXPECT_TRUE(b.automation.empty());
  EXPECT_FALSE(b.mixer.inserts[2]);
  EXPECT_EQ(b.mixer.inserts.size(), 10u);
}

TEST(TrackSplitIntoMono, OneMonoTrackPerChannel) {
  Session s;
  const auto drums = s.add_track(TrackKind::Audio, ChannelFormat::Kind::Surround51, "Drums");
  add_clip(s, drums, "kit", 0, 10);
  const auto pno = add_track(s, "Pno");
  const auto mono = s.add_track(TrackKind::Audio, ChannelFormat::Kind::Mono, "Vox");
  const auto midi = add_track(s, "Seq", TrackKind::Midi);
  Engine e(s);
  const auto made =
      run(e, "track.split_into_mono", {{"tracks", {drums.get(), pno.get(), mono.get(), midi.get()}}});
  // Six tracks from the 5.1 source and two from the stereo one. The mono and MIDI tracks add
  // nothing and raise no error.
  ASSERT_EQ(made["tracks"].size(), 8u);
  const auto& d1 = track(e, made["tracks"][0].get<std::uint64_t>());
  const auto& d6 = track(e, made["tracks"][5].get<std::uint64_t>());
  EXPECT_EQ(d1.name, "Drums.1");
  EXPECT_EQ(d6.name, "Drums.6");
  // The first channel goes hard left and the last hard right.
  EXPECT_EQ(d1.mixer.pan, std::vector<float>{-1.0f});
  EXPECT_EQ(d6.mixer.pan, std::vector<float>{1.0f});
  // The stored channel counts from 0 while names count from 1, so "Drums.6" holds channel 5. Clip
  // names take the same suffix as the track.
  EXPECT_EQ(d6.comments, "source_channel=5");
  ASSERT_EQ(d6.clips().size(), 1u);
  EXPECT_EQ(d6.clips()[0].name, "kit.6");
  // Stereo sources use L and R as suffixes instead of numbers.
  EXPECT_EQ(track(e, made["tracks"][6].get<std::uint64_t>()).name, "Pno.L");
  EXPECT_EQ(track(e, made["tracks"][7].get<std::uint64_t>()).name, "Pno.R");
  // The source track stays in the session with its width unchanged.
  EXPECT_EQ(track(e, drums.get()).format, ChannelFormat::Kind::Surround51);
}

TEST(TrackChangeWidthDeleteClick, Basics) {
  Session s;
  const auto a = add_track(s, "A");
  const auto f = add_track(s, "F", TrackKind::Folder);
  const auto b = add_track(s, "B");
  s.track_mut(b)->folder = f;
  model::markers::Group g;
  g.id = model::GroupId{90};
  // The folder is a group member, a parent and part of the selection, so deleting it has to clean
  // up all three references.
  g.members = {f.get(), b.get()};
  s.groups.push_back(g);
  s.edit.selected_tracks = {a, f};
  Engine e(s);
  // A format that cannot be recognised gets the same message as one that is required but absent.
  EXPECT_EQ(fail(e, "track.change_width", {{"track", a.get()}, {"format", "wide"}}),
            "bad parameters for `track.change_width`: `format` required");
  EXPECT_EQ(run(e, "track.change_width", {{"track", a.get()}, {"format", "mono"}}),
            (Value{{"format", "Mono"}}));
  // The pan list follows the width: mono gets one centred value and 5.1 gets an empty list.
  EXPECT_EQ(track(e, a.get()).mixer.pan, std::vector<float>{0.0f});
  run(e, "track.change_width", {{"track", a.get()}, {"format", "5.1"}});
  EXPECT_TRUE(track(e, a.get()).mixer.pan.empty());

  // The count follows the list as given, so one folder named twice reports 2 although a single
  // track goes.
  EXPECT_EQ(run(e, "track.delete", {{"tracks", {f.get(), f.get()}}}), (Value{{"deleted", 2}}));
  EXPECT_EQ(names(e), (std::vector<std::string>{"A", "B"}));
  // Deleting a folder keeps its tracks. B stays and only loses its link to the parent.
  EXPECT_FALSE(track(e, b.get()).folder);
  EXPECT_EQ(e.session().groups[0].members, std::vector<std::uint64_t>{b.get()});
  EXPECT_EQ(e.session().edit.selected_tracks, std::vector<TrackId>{a});
  EXPECT_EQ(fail(e, "track.delete", {{"tracks", {77}}}),
            "bad parameters for `track.delete`: unknown track 77");

  run(e, "track.create_click");
  run(e, "track.create_click");
  EXPECT_EQ(names(e), (std::vector<std::string>{"A", "B", "Click", "Click 1"}));
  EXPECT_EQ(e.session().tracks[3]->comments, "click");
  EXPECT_TRUE(e.session().edit.click);
  // The first undo returns to the state after the first click track, where the click was already
  // on. Only the second undo turns it off.
  ASSERT_TRUE(e.undo());
  ASSERT_TRUE(e.undo());
  EXPECT_FALSE(e.session().edit.click);
}

TEST(TrackGroups, LettersNamesAndLookup) {
  Session s;
  const auto a = add_track(s, "A");
  Engine e(s);
  // The group gets id 2 because the track already took 1 from the same counter. A track listed
  // twice stays twice in the members.
  EXPECT_EQ(run(e, "track.group", {{"tracks", {a.get(), a.get()}}}), (Value{{"group", 2}}));
  const auto& g = e.session().groups[0];
  EXPECT_EQ(g.name, "Group 1");
  EXPECT_EQ(g.letter, "a");
  EXPECT_EQ(g.members, (std::vector<std::uint64_t>{1, 1}));
  EXPECT_EQ(g.color, model::session::kTrackPalette[1]);
  EXPECT_EQ(g.attributes, (std::vector<std::string>{"volume", "mute", "solo", "record"}));
  run(e, "track.group", {{"track", a.get()}, {"name", "b"}});
  run(e, "track.group", {{"track", a.get()}});  // letter c
  // A group can be addressed by letter as well as by id or name. The call flips its active state,
  // which starts as true.
  EXPECT_EQ(run(e, "track.group_toggle", {{"group", "c"}}), (Value{{"active", false}}));
  EXPECT_TRUE(e.session().groups[2].active == false);
  run(e, "track.group_toggle", {{"group", "b"}});  // the group named b comes first
  EXPECT_FALSE(e.session().groups[1].active);
  // The existing ids are 2, 3 and 4, so 7 matches nothing either as an integer or as a float. A
  // boolean is no reference, and "B" fails because names and letters are case-sensitive.
  for (const Value& g2 : {Value(7), Value(7.0), Value(true), Value("B")})
    EXPECT_EQ(fail(e, "track.ungroup", {{"group", g2}}),
              "bad parameters for `track.ungroup`: unknown `group`");
  run(e, "track.ungroup", {{"group", 2}});
  run(e, "track.group", {{"track", a.get()}});
  // Removing group 2 freed the letter a, and the next group takes the first free letter instead of
  // going on to d. Its number is 3 because two groups were left.
  EXPECT_EQ(e.session().groups.back().letter, "a");
  EXPECT_EQ(e.session().groups.back().name, "Group 3");
  // Three groups exist at this point, so 26 more make 29, beyond the alphabet. Once the letters
  // run out, further groups get z.
  for (int k = 0; k < 26; ++k) run(e, "track.group", {{"track", a.get()}});
  EXPECT_EQ(e.session().groups.back().letter, "z");
}

TEST(TrackFolders, MoveToNewFolderAndToggle) {
  Session s;
  std::vector<TrackId> t;
  for (auto n : {"T0", "T1", "T2", "T3"}) t.push_back(add_track(s, n));
  // An output chosen by hand before the move, to be told apart from the default output of the
  // other tracks.
  s.track_mut(t[3])->mixer.output = Route::hardware("Out 7");
  Engine e(s);
  const auto r = run(e, "track.move_to_new_folder", {{"tracks", {t[3].get(), t[1].get()}}});
  const TrackId folder{r["folder"].get<std::uint64_t>()};
  // The folder goes above the topmost moved track in session order, T1, although T3 is listed
  // first. The moved tracks keep their places and T2 is not pulled in.
  EXPECT_EQ(names(e), (std::vector<std::string>{"T0", "Folder 1", "T1", "T2", "T3"}));
  ASSERT_EQ(e.session().busses.size(), 1u);
  EXPECT_EQ(e.session().busses[0].name, "Folder 1 Bus");
  EXPECT_EQ(r["bus"], e.session().busses[0].id.get());
  // The folder listens to a new bus of its own. T1 is sent to that bus, while T3 keeps its
  // hardware output yet still becomes a member.
  EXPECT_EQ(track(e, folder.get()).mixer.input, Route::bus(e.session().busses[0].id));
  EXPECT_EQ(track(e, t[1].get()).mixer.output, Route::bus(e.session().busses[0].id));
  EXPECT_EQ(track(e, t[3].get()).mixer.output, Route::hardware("Out 7"));
  EXPECT_EQ(track(e, t[3].get()).folder, folder);
  run(e, "track.move_to_new_folder", {{"track", t[0].get()}});
  EXPECT_EQ(e.session().busses[1].name, "Folder 2 Bus");

  const auto undo = e.undo_history().size();
  // A new folder starts open, so a call without `open` closes it. An explicit `open` sets the
  // state, and repeating it changes nothing.
  EXPECT_EQ(run(e, "track.folder_toggle", {{"track", folder.get()}}), (Value{{"open", false}}));
  EXPECT_EQ(run(e, "track.folder_toggle", {{"track", folder.get()}, {"open", true}}),
            (Value{{"open", true}}));
  EXPECT_EQ(run(e, "track.folder_toggle", {{"track", folder.get()}, {"open", true}}),
            (Value{{"open", true}}));
  // None of the three toggles may add to the undo history.
  EXPECT_EQ(e.undo_history().size(), undo);
  EXPECT_EQ(fail(e, "track.folder_toggle", Value::object()),
            "bad parameters for `track.folder_toggle`: `track` required");
}

TEST(TrackMove, ClampsIndex) {
  Session s;
  for (auto n : {"A", "B", "C", "D"}) add_track(s, n);
  Engine e(s);
  // A position below 0 is raised to the top, and one past the end below is lowered to the last
  // place.
  run(e, "track.move", {{"track", "C"}, {"to", -4}});
  EXPECT_EQ(names(e), (std::vector<std::string>{"C", "A", "B", "D"}));
  run(e, "track.move", {{"track", "C"}, {"to", 99}});
  EXPECT_EQ(names(e), (std::vector<std::string>{"A", "B", "D", "C"}));
  // 1.5 rounds to 2, and the position counts in the list after the track is taken out. Without A
  // the list is B, D, C, so place 2 falls between D and C.
  run(e, "track.move", {{"track", "A"}, {"to", 1.5}});
  EXPECT_EQ(names(e), (std::vector<std::string>{"B", "D", "A", "C"}));
  EXPECT_EQ(fail(e, "track.move", {{"to", 1}}), "bad parameters for `track.move`: `track` required");
}

}  // namespace
}  // namespace halvorin::engine
