/*
 * Runs track commands for switches, names, looks, routing, committing and playlists on an engine
 * and checks the answers and the tracks they leave behind. Each test first shapes the fixture's
 * session and then passes it to an Engine, after which the fixture serves only for its ids and the
 * engine holds the live state. Commands find their targets through `track` or `tracks`, by id or
 * by name. Steps within a test build on each other, so moving one can change the values expected
 * later.
 */
#include "cmd/track/track_test_support.hpp"

#include <halvorin/engine/io/import.hpp>

#include <halvorin/model/insert.hpp>
#include <halvorin/model/send_slot.hpp>

#include <gtest/gtest.h>

namespace halvorin::engine {
namespace {

using namespace testing;
using namespace testing::track_cmd;
using json::Value;
using model::mixer::Route;

// The session is open to the tests so that they can prepare it before building the engine. Changes
// made to it after that do not reach the engine.
struct Fixture {
  Session s;
  TrackId a, b, c;
  Fixture() {
    a = add_track(s, "A");
    b = add_track(s, "B");
    c = add_track(s, "C");
  }
};

TEST(TrackSwitches, ToggleAndSharedKeys) {
  Fixture f;
  f.s.track_mut(f.a)->hidden = true;
  Engine e(f.s);
  const Value both{{"tracks", {f.a.get(), f.b.get()}}};
  // A mixed group is switched on as a whole: A is hidden and B is not, so both end up hidden. Only
  // when all of them are on does the next toggle switch them off.
  EXPECT_EQ(run(e, "track.hide", both)["value"], true);
  EXPECT_TRUE(track(e, f.a).hidden && track(e, f.b).hidden);
  EXPECT_EQ(run(e, "track.hide", both)["value"], false);
  EXPECT_FALSE(track(e, f.a).hidden || track(e, f.b).hidden);

  run(e, "track.pin", {{"track", f.a.get()}, {"value", true}});
  EXPECT_TRUE(track(e, f.a).pinned);
  // `hidden` is not the pin command's own key, yet it still sets the pin and does not touch
  // whether the track is hidden.
  run(e, "track.pin", {{"track", f.a.get()}, {"hidden", false}});  // the switch keys are shared
  EXPECT_FALSE(track(e, f.a).pinned);
  // Once `inactive` is present, the `value: false` next to it has no effect, and the active track
  // becomes inactive.
  run(e, "track.make_inactive", {{"track", f.a.get()}, {"inactive", 1}, {"value", false}});  // 1 toggles
  EXPECT_TRUE(track(e, f.a).inactive);
  run(e, "track.timebase", {{"track", f.a.get()}, {"ticks", true}});
  EXPECT_TRUE(track(e, f.a).ticks_timebase);
  run(e, "track.timebase", {{"track", f.a.get()}, {"value", false}});
  EXPECT_FALSE(track(e, f.a).ticks_timebase);
  EXPECT_EQ(run(e, "track.freeze", {{"tracks", {f.c.get()}}}),
            (Value{{"tracks", {f.c.get()}}, {"value", true}}));
  // Without `track` or `tracks` the command turns to the selection, and here that is empty.
  EXPECT_EQ(fail(e, "track.freeze", Value::object()), "`track.freeze` is not available: nothing is selected");
}

TEST(TrackRename, TrimsCutsAndRefusesTakenNames) {
  Fixture f;
  Engine e(f.s);
  // The track is found by name without regard to case, and the new name loses its outer spaces.
  EXPECT_EQ(run(e, "track.rename", {{"track", "a"}, {"name", "  Lead  "}}), (Value{{"name", "Lead"}}));
  EXPECT_EQ(track(e, f.a).name, "Lead");
  // The check for taken names must leave out the track itself, or this call would fail.
  run(e, "track.rename", {{"track", f.a.get()}, {"name", "Lead"}});  // its own name again
  const std::string long_name(40, 'x');
  const std::string eighty = long_name + std::string(40, 'y');
  // The answer repeats the full name of 80 characters, while the track stores only the first 64.
  // Read the session and not the answer to learn the stored name.
  EXPECT_EQ(run(e, "track.rename", {{"track", f.a.get()}, {"name", eighty}})["name"], eighty);
  EXPECT_EQ(track(e, f.a).name, eighty.substr(0, 64));
  // The two-byte character starts after 70 bytes, beyond the cut, so none of it may remain.
  run(e, "track.rename", {{"track", f.a.get()}, {"name", std::string(70, 'x') + "\xc3\xa9"}});
  EXPECT_EQ(track(e, f.a).name, std::string(64, 'x'));

  EXPECT_EQ(fail(e, "track.rename", {{"track", f.a.get()}, {"name", "B"}}),
            "bad parameters for `track.rename`: a track named `B` already exists");
  EXPECT_EQ(fail(e, "track.rename", {{"track", f.a.get()}, {"name", "   "}}),
            "bad parameters for `track.rename`: `name` required");
  EXPECT_EQ(fail(e, "track.rename", {{"name", "x"}}), "bad parameters for `track.rename`: `track` required");
  EXPECT_EQ(fail(e, "track.rename", {{"track", 99}, {"name", "x"}}),
            "bad parameters for `track.rename`: no track with id 99");

  // Comments are stored exactly as sent, with their spaces. Leaving the text out empties them.
  run(e, "track.comments", {{"track", f.b.get()}, {"comments", " as is "}});
  EXPECT_EQ(track(e, f.b).comments, " as is ");
  run(e, "track.comments", {{"track", f.b.get()}});
  EXPECT_EQ(track(e, f.b).comments, "");
}

TEST(TrackLooks, ColorHeightView) {
  Fixture f;
  Engine e(f.s);
  const auto a = f.a.get();
  struct Case {
    Value color;
    Value expected;
  };
  // A whole number picks a palette color. In a list, each part is held within 0 to 255 and a
  // fraction counts as 0, so 300, -1 and 12.5 give 255, 0 and 0.
  for (const auto& c : {Case{3, {0x68, 0xba, 0x62}}, Case{17, {0x5e, 0xaa, 0xd6}},
                        Case{Value::array({300, -1, 12.5}), {255, 0, 0}}})
    EXPECT_EQ(run(e, "track.color", {{"track", a}, {"color", c.color}})["color"], c.expected)
        << c.color.dump();
  EXPECT_EQ(track(e, f.a).color, (model::Rgb{255, 0, 0}));
  // A list needs three parts, and an index must be a whole number that is not negative.
  for (const Value& bad : {Value::array({1, 2}), Value(-1), Value(1.5), Value("red"), Value()})
    EXPECT_EQ(fail(e, "track.color", {{"track", a}, {"color", bad}}),
              "bad parameters for `track.color`: `color` must be [r,g,b] or a palette index");

  // Heights are matched without regard to case and come back in their proper spelling.
  EXPECT_EQ(run(e, "track.height", {{"track", a}, {"height", "JUMBO"}}), (Value{{"height", "Jumbo"}}));
  for (const Value& bad : {Value("fit"), Value()})
    EXPECT_EQ(fail(e, "track.height", {{"track", a}, {"height", bad}}),
              "bad parameters for `track.height`: unknown height");

  EXPECT_EQ(run(e, "track.view", {{"track", a}, {"view", "Volume"}}), (Value{{"view", "Volume"}}));
  EXPECT_EQ(track(e, f.a).view, "Volume");
  run(e, "track.view", {{"track", a}, {"view", "clip_gain"}});
  EXPECT_EQ(fail(e, "track.view", {{"track", a}, {"view", "Waveform"}}),
            "bad parameters for `track.view`: unknown view `Waveform`");
  EXPECT_EQ(fail(e, "track.view", {{"track", a}}), "bad parameters for `track.view`: `view` required");
}

TEST(TrackMenuCommands, ScrollInputOnlyAndNoOps) {
  Fixture f;
  f.s.edit.selected_tracks = {f.a, f.b, f.c};
  f.s.track_mut(f.b)->mixer.record_arm = true;
  Engine e(f.s);
  EXPECT_EQ(run(e, "track.scroll_to", {{"track", "B"}}), (Value{{"track", f.b.get()}}));
  // Scrolling to a track also makes it the only selected one, replacing the three selected before.
  EXPECT_EQ(e.session().edit.selected_tracks, std::vector<TrackId>{f.b});
  // The change of selection is journaled but adds no undo step.
  EXPECT_TRUE(e.undo_history().empty());
  EXPECT_EQ(e.journal().size(), 1u);

  // B is the only track armed for recording, so the count is 1 and A is not switched to input
  // monitoring.
  EXPECT_EQ(run(e, "track.set_record_to_input_only"), (Value{{"tracks", 1}}));
  EXPECT_TRUE(track(e, f.b).mixer.input_monitor);
  EXPECT_FALSE(track(e, f.a).mixer.input_monitor);
  // The two commands that follow answer without changing the session, so the revision must stay
  // the same.
  const auto rev = e.revision();
  EXPECT_EQ(run(e, "track.clear_clip_indicators"), (Value{{"cleared", true}}));
  EXPECT_EQ(run(e, "track.clear_trim_automation"), Value::object());
  EXPECT_EQ(e.revision(), rev);

  Engine empty;
  // A session without tracks gives a count of 0 and not an error.
  EXPECT_EQ(run(empty, "track.set_record_to_input_only"), (Value{{"tracks", 0}}));
}

TEST(TrackRouting, RouteTexts) {
  Fixture f;
  // C becomes a 5.1 aux track so that a bus created for it can be told from a stereo one.
  f.s.track_mut(f.c)->kind = TrackKind::Aux;
  f.s.track_mut(f.c)->format = ChannelFormat::Kind::Surround51;
  Engine e(f.s);
  const auto a = f.a.get();
  struct Case {
    const char* key;
    const char* text;
    Value route;
  };
  // "main", "master" and the name of the default output all mean the main route, and an empty text
  // or "none" means no route. An input name that matches no special word becomes a hardware route
  // with its letter case kept.
  for (const auto& c :
       {Case{"output", "main", "Main"}, Case{"output", "MASTER", "Main"}, Case{"output", "Out 1-2", "Main"},
        Case{"output", "", "None"}, Case{"output", "none", "None"}, Case{"input", "No Input", "None"},
        Case{"input", "In 1-2", {{"Hardware", "In 1-2"}}},
        Case{"input", "in 1-2", {{"Hardware", "in 1-2"}}}}) {
    const std::string id = std::string("track.") + c.key;
    EXPECT_EQ(run(e, id, {{"track", a}, {c.key, c.text}}), (Value{{c.key, c.route}})) << c.text;
  }
  // None of the texts above may create a bus as a side effect.
  EXPECT_TRUE(e.session().busses.empty());

  // A name that matches nothing creates a bus of that name and routes the track to it.
  const auto fx = run(e, "track.output", {{"track", a}, {"output", "FX Bus"}})["output"];
  ASSERT_EQ(e.session().busses.size(), 1u);
  EXPECT_EQ(e.session().busses[0].name, "FX Bus");
  EXPECT_EQ(e.session().busses[0].format, ChannelFormat::Kind::Stereo);
  EXPECT_EQ(fx, (Value{{"Bus", e.session().busses[0].id.get()}}));
  // The existing bus is found without regard to case, so B shares it and no second one appears.
  EXPECT_EQ(run(e, "track.output", {{"track", f.b.get()}, {"output", "fx bus"}})["output"], fx);
  EXPECT_EQ(track(e, f.b).mixer.output, track(e, f.a).mixer.output);
  // With `create_bus` off, an unknown name becomes a hardware route instead.
  EXPECT_EQ(run(e, "track.output", {{"track", a}, {"output", "Desk"}, {"create_bus", false}})["output"],
            (Value{{"Hardware", "Desk"}}));
  // The 5.1 track C is listed first, and the new bus takes its format even though A is routed
  // there too.
  run(e, "track.output", {{"tracks", {f.c.get(), a}}, {"output", "Surr"}});
  EXPECT_EQ(e.session().busses.back().format, ChannelFormat::Kind::Surround51);
  // The input and output commands both report their errors under the name `track.route`.
  EXPECT_EQ(fail(e, "track.input", {{"track", a}}), "bad parameters for `track.route`: `input` required");
  EXPECT_EQ(fail(e, "track.output", {{"track", a}, {"output", 3}}),
            "bad parameters for `track.route`: `output` required");
}

TEST(TrackRouting, VcaElasticInsertsSends) {
  Fixture f;
  const auto v = f.s.add_track(TrackKind::Vca, ChannelFormat::Kind::Mono, "V");
  auto& m = f.s.track_mut(f.a)->mixer;
  m.inserts[0] = model::mixer::Insert::make("compressor");
  m.inserts[4] = model::mixer::Insert::make("eq_7band");
  // Both inserts start bypassed, so the first toggle below has to switch bypass off.
  m.inserts[0]->bypass = true;
  m.inserts[4]->bypass = true;
  m.sends[1] = model::mixer::SendSlot{};
  Engine e(f.s);
  const auto a = f.a.get();
  EXPECT_EQ(run(e, "track.vca", {{"track", a}, {"vca", "V"}}), (Value{{"vca", v.get()}}));
  EXPECT_EQ(track(e, f.a).mixer.vca, v);
  EXPECT_EQ(fail(e, "track.vca", {{"track", a}, {"vca", "B"}}),
            "bad parameters for `track.vca`: `vca` must be a VCA Master track");
  // An explicit null is an error, whereas leaving `vca` out, as further down, takes the track off
  // its VCA.
  EXPECT_EQ(fail(e, "track.vca", {{"track", a}, {"vca", nullptr}}),
            "bad parameters for `track.vca`: `vca` must be a track id or name");
  EXPECT_EQ(run(e, "track.vca", {{"track", a}}), (Value{{"vca", nullptr}}));
  EXPECT_FALSE(track(e, f.a).mixer.vca);

  EXPECT_EQ(run(e, "track.elastic", {{"track", a}, {"algorithm", "Polyphonic"}}),
            (Value{{"algorithm", "Polyphonic"}}));
  EXPECT_EQ(track(e, f.a).elastic, "Polyphonic");
  // "none" switches elastic audio off and comes back as null.
  EXPECT_EQ(run(e, "track.elastic", {{"track", a}, {"algorithm", "none"}}), (Value{{"algorithm", nullptr}}));
  EXPECT_FALSE(track(e, f.a).elastic);

  EXPECT_EQ(run(e, "track.bypass_inserts", {{"track", a}}), (Value{{"bypass", false}}));
  EXPECT_FALSE(track(e, f.a).mixer.inserts[0]->bypass || track(e, f.a).mixer.inserts[4]->bypass);
  EXPECT_EQ(run(e, "track.bypass_inserts", {{"track", a}}), (Value{{"bypass", true}}));
  EXPECT_TRUE(track(e, f.a).mixer.inserts[4]->bypass);
  // B has no inserts, so nothing is left to bypass and the answer is false.
  EXPECT_EQ(run(e, "track.bypass_inserts", {{"track", f.b.get()}}), (Value{{"bypass", false}}));
  // Run twice to show that muting is set and not toggled: the second call gives true again.
  for (int k = 0; k < 2; ++k) EXPECT_EQ(run(e, "track.mute_sends", {{"track", a}}), (Value{{"mute", true}}));
  EXPECT_TRUE(track(e, f.a).mixer.sends[1]->mute);
  // Muting passes over empty slots and does not fill them.
  EXPECT_FALSE(track(e, f.a).mixer.sends[0]);
}

TEST(TrackCommit, PrintsAudioTracksOnly) {
  Fixture f;
  // The channels have different levels so that a swap or a mix of the two would show in the
  // printed samples.
  audio_io::AudioBuffer tone{{std::vector<float>(4800, 0.5f), std::vector<float>(4800, -0.25f)}, 48000};
  const auto source = io::add_source(f.s, "tone", std::move(tone), std::nullopt, audio_io::FileFormat::Wav);
  f.s.track_mut(f.a)->active_mut()->clips.mut().push_back(
      Clip::audio(f.s.new_clip_id(), "take", source, 0, 0, 4800));
  f.s.track_mut(f.a)->mixer.volume_db = -3.0f;
  f.s.track_mut(f.a)->mixer.output = Route::hardware("Out 5");
  const auto midi = f.s.add_track(TrackKind::Midi, ChannelFormat::Kind::Mono, "M");
  Engine e(f.s);
  const auto r = run(e, "track.bounce", {{"tracks", {f.a.get(), midi.get(), f.b.get()}}});
  // Only A is printed: M is a MIDI track and B has no clips. Neither causes an error.
  ASSERT_EQ(r["tracks"].size(), 1u);
  const auto made = r["tracks"][0].get<std::uint64_t>();
  // The new track goes directly after its source and takes the source's name with ".cm" added.
  EXPECT_EQ(names(e)[1], "A.cm");
  const auto& t = track(e, made);
  // The fader setting moves to the new track and is not printed into the audio, since otherwise it
  // would count twice.
  EXPECT_EQ(t.mixer.volume_db, -3.0f);
  ASSERT_EQ(t.clips().size(), 1u);
  // The print runs on for 96,000 samples past the clip, a tail of two seconds at 48 kHz.
  EXPECT_EQ(t.clips()[0].length, 4800 + 96000);
  EXPECT_EQ(t.mixer.output, Route::hardware("Out 5"));
  EXPECT_EQ(t.format, ChannelFormat::Kind::Stereo);
  // Printed before the fader: the clip's samples as they are, then the silent tail.
  const auto* printed = t.clips()[0].content.audio();
  ASSERT_NE(printed, nullptr);
  const auto audio = e.session().pool.get(printed->source);
  ASSERT_TRUE(audio);
  ASSERT_EQ(audio->load().value()->channels.size(), 2u);
  EXPECT_FLOAT_EQ(audio->load().value()->channels[0][100], 0.5f);
  EXPECT_FLOAT_EQ(audio->load().value()->channels[1][100], -0.25f);
  EXPECT_EQ(audio->load().value()->channels[0][4800 + 1000], 0.0f);
  // The source track is kept but hidden and made inactive, so it does not sound along with its
  // print.
  EXPECT_TRUE(track(e, f.a).hidden && track(e, f.a).inactive);
  EXPECT_EQ(e.undo_history(), std::vector<std::string>{"Bounce..."});
  ASSERT_TRUE(e.undo());
  // One undo removes the print and leaves A, B, C and M.
  EXPECT_EQ(e.session().tracks.size(), 4u);
  // With nothing to print, the command succeeds with an empty list.
  EXPECT_EQ(run(e, "track.commit", {{"track", f.b.get()}}), (Value{{"tracks", Value::array()}}));
}

TEST(TrackPlaylists, NewDuplicateSelectDelete) {
  Fixture f;
  f.s.track_mut(f.a)->name = "Gtr";
  f.s.track_mut(f.a)->playlists[0].name = "Gtr";
  for (int k = 0; k < 3; ++k) add_clip(f.s, f.a, "c", k * 10, 5);
  Engine e(f.s);
  const auto a = f.a.get();
  EXPECT_EQ(run(e, "track.playlist_new", {{"track", a}}), (Value{{"tracks", {a}}}));
  // Without a name, the playlist gets the track's name and a two-digit number. It becomes active
  // and empty, while the old one keeps its three clips.
  EXPECT_EQ(track(e, a).playlists[1].name, "Gtr.02");
  EXPECT_EQ(track(e, a).active_playlist, 1u);
  EXPECT_TRUE(track(e, a).clips().empty());
  EXPECT_EQ(track(e, a).playlists[0].clips->size(), 3u);

  run(e, "track.playlist_select", {{"track", a}, {"index", 0}});
  const auto next = e.session().next_id;
  run(e, "track.playlist_duplicate", {{"track", a}});
  // Every copied clip gets an id of its own, so three clips use up three ids.
  EXPECT_EQ(e.session().next_id, next + 3);
  EXPECT_EQ(track(e, a).playlists[2].name, "Gtr.03");
  EXPECT_EQ(track(e, a).clips()[2].start, 20);
  run(e, "track.playlist_new", {{"tracks", {a, f.b.get()}}, {"name", "Take"}});
  EXPECT_EQ(track(e, f.b).playlists.back().name, "Take");

  EXPECT_EQ(fail(e, "track.playlist_select", {{"track", a}, {"index", 5}}),
            "bad parameters for `track.playlist_select`: no such playlist");
  // 1.0 is not a whole-number type, so it does not count as an index even though playlist 1
  // exists.
  EXPECT_EQ(fail(e, "track.playlist_select", {{"track", a}, {"index", 1.0}}),
            "bad parameters for `track.playlist_select`: no such playlist");
  // With no usable index, the name decides.
  run(e, "track.playlist_select", {{"track", a}, {"index", 1.0}, {"name", "Gtr.02"}});
  EXPECT_EQ(track(e, a).active_playlist, 1u);
  // Every named track must have the playlist. B has no "Gtr", so the call fails, and A must stay
  // on "Gtr.02", as the deletion below confirms.
  EXPECT_EQ(fail(e, "track.playlist_select", {{"tracks", {f.b.get(), a}}, {"name", "Gtr"}}),
            "bad parameters for `track.playlist_select`: no such playlist");

  // A has four playlists and B has two, and each keeps its active one: 3 + 1 = 4 deleted.
  EXPECT_EQ(run(e, "track.playlist_delete_unused", {{"tracks", {a, f.b.get()}}}), (Value{{"deleted", 4}}));
  EXPECT_EQ(track(e, a).playlists.size(), 1u);
  EXPECT_EQ(track(e, a).playlists[0].name, "Gtr.02");
  // The active playlist moves from index 1 to 0 when those around it go, so the index has to be
  // adjusted.
  EXPECT_EQ(track(e, a).active_playlist, 0u);
}

TEST(TrackPlaylists, Promote) {
  Fixture f;
  const auto a = f.a.get();
  add_clip(f.s, f.a, "main", 0, 1000);
  auto& t = *f.s.track_mut(f.a);
  // The other playlist has one clip from 200 to 300, inside the main clip's span of 0 to 1000.
  t.playlists.push_back(
      {"alt", std::vector<Clip>{Clip::audio(ClipId{500}, "alt", model::SourceId{0}, 0, 200, 100)}});
  Engine e(f.s);
  EXPECT_EQ(fail(e, "track.playlist_promote", {{"track", a}, {"playlist", 0}, {"start", 0}, {"end", 10}}),
            "bad parameters for `track.playlist_promote`: that playlist is already active");
  EXPECT_EQ(fail(e, "track.playlist_promote", {{"track", a}, {"playlist", 1}, {"start", 5}, {"end", 5}}),
            "bad parameters for `track.playlist_promote`: give `start` and `end`");
  EXPECT_EQ(fail(e, "track.playlist_promote", {{"track", a}, {"playlist", 4}, {"start", 0}, {"end", 5}}),
            "bad parameters for `track.playlist_promote`: no such playlist");
  EXPECT_EQ(fail(e, "track.playlist_promote", {{"track", a}, {"start", 0}, {"end", 5}}),
            "bad parameters for `track.playlist_promote`: `playlist` index required");
  // Nothing on the other playlist lies within 500 to 900, so the main clip is not cut and the list
  // comes back empty.
  EXPECT_EQ(run(e, "track.playlist_promote", {{"track", a}, {"playlist", 1}, {"start", 500}, {"end", 900}}),
            (Value{{"clips", Value::array()}}));
  EXPECT_EQ(track(e, a).clips().size(), 1u);
  const auto r =
      run(e, "track.playlist_promote", {{"track", a}, {"playlist", 1}, {"start", 250}, {"end", 900}});
  ASSERT_EQ(r["clips"].size(), 1u);
  const auto& clips = track(e, a).clips();
  // Only 250 to 300 of the other clip is in the range, so the main clip is split around that: 0 to
  // 250, the promoted 50 samples, then 300 to 1000. The rest of the range up to 900 keeps the main
  // audio.
  ASSERT_EQ(clips.size(), 3u);
  EXPECT_EQ(clips[1].start, 250);
  EXPECT_EQ(clips[1].length, 50);
  EXPECT_EQ(clips[2].start, 300);
  // Promoting copies into the active playlist and does not switch to the other one.
  EXPECT_EQ(track(e, a).active_playlist, 0u);
}

}  // namespace
}  // namespace halvorin::engine
