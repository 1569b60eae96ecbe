// The file table's import commands and the clip and track exports through `Engine::execute`.

#include "io_support.hpp"
#include "test_support.hpp"

#include <halvorin/engine/io/import.hpp>

#include <halvorin/audio_io/audio_file.hpp>

#include <gtest/gtest.h>

namespace halvorin::engine::testing {
namespace {

using json::Value;

// The three files hold the same 480 frames, 10 ms at 48000 Hz, so only their names and number can
// tell them apart. The folder belongs to the struct, which must therefore outlive the imports.
struct Files {
  TempDir dir;
  std::string a, b, c;
  Files() {
    a = (dir / "a.wav").string();
    b = (dir / "b.wav").string();
    c = (dir / "c.wav").string();
    for (const auto& p : {a, b, c}) write_bytes(p, wav_bytes(sine(1, 480, 48000)));
  }
};

TEST(CmdFileImport, AudioFilesTargetsAndFailures) {
  Files f;
  Engine e(Session::make("S", 48000));
  // A list without a single string counts as no list at all, so both calls get the same message.
  for (const Value& params : {Value::object(), Value{{"paths", {1, true}}}})
    EXPECT_EQ(fail(e, "file.import_audio", params),
              "bad parameters for `file.import_audio`: `path` or `paths` required");

  // `paths` and `path` are combined and the number 5 is dropped, which leaves three files, each on
  // a new track. The negative `at` is held to 0, so no clip starts before the session does.
  auto r = run(e, "file.import_audio", {{"paths", {f.a, 5, f.b}}, {"path", f.c}, {"at", -1000}});
  ASSERT_EQ(r["imported"].size(), 3u);
  ASSERT_EQ(e.session().tracks.size(), 3u);
  std::vector<std::string> names;
  for (const auto& t : e.session().tracks) {
    names.push_back(t->name);
    EXPECT_EQ(t->active()->clips->front().start, 0);
  }
  EXPECT_EQ(r["imported"][2]["frames"], 480);
  EXPECT_EQ(e.undo_history().back(), "Audio...");
  // The whole call is one undo step, so a single undo removes all three tracks.
  e.undo();
  EXPECT_TRUE(e.session().tracks.empty());

  // One missing file: nothing of the call stays.
  const auto gone = (f.dir / "gone.wav").string();
  // The missing file stands between two good ones, so a partial import would show up as a leftover
  // track. The message comes from reading the file and has no "bad parameters" prefix.
  EXPECT_EQ(fail(e, "file.import_audio", {{"paths", {f.a, gone, f.c}}}),
            gone + ": No such file or directory (os error 2)");
  EXPECT_TRUE(e.session().tracks.empty());

  // new_tracks: false goes onto the first selected audio track.
  Session s = Session::make("S", 48000);
  auto midi = add_track(s, "Keys", TrackKind::Midi);
  auto audio = add_track(s, "Vox");
  // A MIDI track alone is no valid target for audio, so this selection must give the same error as
  // an empty one.
  s.edit.selected_tracks = {midi};
  Engine sel(std::move(s));
  EXPECT_EQ(
      fail(sel, "file.import_audio", {{"path", f.a}, {"new_tracks", false}}),
      "bad parameters for `file.import_audio`: `new_tracks: false` needs `track` or a selected audio track");
  // The MIDI track comes first in the selection and has to be passed over in favour of the audio
  // track behind it.
  sel.session_mut().edit.selected_tracks = {midi, audio};
  auto onto = run(sel, "file.import_audio", {{"path", f.a}, {"new_tracks", false}, {"at", 100}});
  EXPECT_EQ(onto["imported"][0]["track"], audio.get());
  // "no" is not a boolean, so the default of making new tracks applies. The two tracks plus this
  // one make three, which also shows that the import before added none.
  run(sel, "file.import_audio", {{"path", f.b}, {"new_tracks", "no"}});
  EXPECT_EQ(sel.session().tracks.size(), 3u);
}

TEST(CmdFileImport, MidiAndVideoParameters) {
  TempDir dir;
  Engine e(Session::make("S", 48000));
  for (const auto* id : {"file.import_midi", "file.import_video", "file.import_clip_groups"})
    EXPECT_EQ(fail(e, id, Value::object()), fmt::format("bad parameters for `{}`: `path` required", id));
  // The script needs Python with mido. It writes a type 1 file with a tempo track at 90 bpm and
  // two note tracks, the second without a name. The raw string stops inside the `f.save('` call so
  // that the path can be spliced in.
  python(std::string(R"(
import mido
f = mido.MidiFile(type=1, ticks_per_beat=480)
meta = mido.MidiTrack(); f.tracks.append(meta)
meta.append(mido.MetaMessage('set_tempo', tempo=mido.bpm2tempo(90), time=0))
for name in ['Piano', None]:
    t = mido.MidiTrack(); f.tracks.append(t)
    if name: t.append(mido.MetaMessage('track_name', name=name, time=0))
    t.append(mido.Message('note_on', note=60, velocity=90, time=0))
    t.append(mido.Message('note_off', note=60, time=480))
f.save(')") + (dir / "in.mid").string() +
             "')\n",
         dir.path);
  const double tempo_before = e.session().tempo.tempo_at_tick(0);
  auto r = run(e, "file.import_midi", {{"path", (dir / "in.mid").string()}, {"tempo_map", false}});
  // The file has three tracks, but the first carries only the tempo and does not become a session
  // track.
  ASSERT_EQ(r["tracks"].size(), 2u);
  EXPECT_EQ(r["tracks"][0], e.session().tracks[0]->id.get());
  EXPECT_EQ(e.session().tracks[0]->name, "Piano");
  EXPECT_EQ(e.session().tempo.tempo_at_tick(0), tempo_before);
  // The number 0 is not false, so the tempo map is imported as by default. MIDI stores whole
  // microseconds per beat: 90 bpm is written as 666667 and reads back as about 89.99996, hence the
  // tolerance.
  run(e, "file.import_midi", {{"path", (dir / "in.mid").string()}, {"tempo_map", 0}});
  EXPECT_NEAR(e.session().tempo.tempo_at_tick(0), 90.0, 1e-3);

  // These four bytes are not a MIDI header, so the reader has to reject the file.
  write_bytes(dir / "junk.mid", {'n', 'o', 'p', 'e'});
  EXPECT_FALSE(fail(e, "file.import_midi", {{"path", (dir / "junk.mid").string()}}).empty());
}

TEST(CmdFileImport, ExportClipsAndSelectedTracks) {
  TempDir dir;
  Session s = Session::make("S", 48000);
  auto vox = add_track(s, "Vox");
  auto drums = add_track(s, "Drums");
  // The master is never selected; it is here to show below that the track export takes it along
  // anyway.
  s.add_track(TrackKind::Master, ChannelFormat(ChannelFormat::Kind::Stereo));
  auto source = io::add_source(s, "tone", sine(2, 4800, 48000), std::nullopt, audio_io::FileFormat::Wav);
  auto c1 = s.new_clip_id();
  // Both clips share one source and the name "take/1", which holds a slash and occurs twice, so
  // the export has to make two usable and distinct file names from it.
  s.track_mut(vox)->active_mut()->clips.mut().push_back(Clip::audio(c1, "take/1", source, 0, 0, 4800));
  auto c2 = s.new_clip_id();
  s.track_mut(drums)->active_mut()->clips.mut().push_back(Clip::audio(c2, "take/1", source, 0, 0, 2400));
  s.edit.selected_tracks = {vox};
  Engine e(std::move(s));

  EXPECT_EQ(fail(e, "file.export_clips", {{"clips", {c1.get()}}}),
            "bad parameters for `file.export_clips`: `dir` required");
  const auto out = (dir / "clips").string();
  // An empty list is refused and not read as a request for every clip.
  EXPECT_EQ(fail(e, "file.export_clips", {{"dir", out}, {"clips", Value::array()}}),
            "bad parameters for `file.export_clips`: no clips selected");
  // The unknown id 999 is skipped without an error and not counted.
  auto r = run(e, "file.export_clips", {{"dir", out}, {"clips", {c1.get(), 999, c2.get()}}});
  EXPECT_EQ(r, (Value{{"dir", out}, {"written", 2}}));
  // The slash becomes an underscore and the second clip of the same name gets "-2". Its 2400
  // frames show that the clip's own range is written, not the full 4800 frames of the source.
  auto second = audio_io::decode(read_bytes(dir / "clips" / "take_1-2.wav"), "wav");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->first.frames, 2400u);
  EXPECT_EQ(second->first.sample_format, audio_io::SampleFormat::Int24);

  const auto path = (dir / "vox").string();
  EXPECT_EQ(run(e, "file.export_selected_tracks_as_session", {{"path", path}}), (Value{{"path", path}}));
  // The path is given without an extension, so the check for an existing file has to look at the
  // name with .brakel added.
  EXPECT_EQ(
      fail(e, "file.export_selected_tracks_as_session", {{"path", path}}),
      fmt::format("bad parameters for `file.export_selected_tracks_as_session`: {}.brakel already exists: "
                  "pass `replace: true` to replace it",
                  path));
  Engine opened;
  run(opened, "session.open", {{"path", path + ".brakel"}});
  // Vox was selected and the master came along, while Drums stayed out.
  ASSERT_EQ(opened.session().tracks.size(), 2u);
  EXPECT_EQ(opened.session().tracks[0]->name, "Vox");
  EXPECT_EQ(opened.session().tracks[1]->kind, TrackKind::Master);
  // The export works beside the open session: the engine gets no path from it and keeps its three
  // tracks.
  EXPECT_FALSE(e.path().has_value());
  EXPECT_EQ(e.session().tracks.size(), 3u);
}

TEST(CmdFileImport, ClipGroupsRoundTrip) {
  TempDir dir;
  Session s = Session::make("S", 48000);
  auto vox = add_track(s, "Vox");
  auto source = io::add_source(s, "tone", sine(1, 4800, 48000), std::nullopt, audio_io::FileFormat::Wav);
  auto c1 = s.new_clip_id();
  s.track_mut(vox)->active_mut()->clips.mut().push_back(Clip::audio(c1, "one", source, 0, 0, 4800));
  Engine e(std::move(s));
  const auto path = (dir / "group").string();
  EXPECT_EQ(fail(e, "file.export_clip_groups", {{"path", path}, {"clips", Value::array()}}),
            "bad parameters for `file.export_clip_groups`: no clips to export");
  EXPECT_EQ(run(e, "file.export_clip_groups", {{"path", path}, {"clips", {c1.get()}}}),
            (Value{{"clips", 1}, {"path", path}}));

  // Imported groups land at the start of the selection, so the clip exported from 0 must come back
  // at 48000.
  e.session_mut().edit.selection = {48000, 96000};
  auto r = run(e, "file.import_clip_groups", {{"path", path + ".bfgrp"}});
  ASSERT_EQ(r["clips"].size(), 1u);
  const model::ClipId placed{r["clips"][0].get<std::uint64_t>()};
  // The placed clip becomes the selection, ready for the next command.
  EXPECT_EQ(e.session().edit.selected_clips, std::vector<model::ClipId>{placed});
  EXPECT_EQ(e.session().find_clip(placed)->second->start, 48000);
  EXPECT_EQ(e.undo_history().back(), "Clip Groups...");
}

}  // namespace
}  // namespace halvorin::engine::testing

namespace halvorin::engine::testing {
namespace {

TEST(CmdFileScore, ScoresAndSetup) {
  TempDir dir;
  Engine e(Session::make("S", 48000));
  EXPECT_EQ(fail(e, "file.print_score", {{"path", (dir / "s.svg").string()}}),
            "bad parameters for `file.print_score`: no MIDI or instrument tracks to notate");
  Session s = Session::make("S", 48000);
  add_midi_clip(
      s, add_track(s, "Keys", TrackKind::Midi), 0, 96000,
      {{.pitch = 60, .velocity = 100, .release_velocity = 64, .channel = 0, .start = 0, .length = 480}});
  // The failure above needed a session without MIDI tracks; the rest of the test needs this one,
  // with a single note to notate.
  e.replace_session(std::move(s));

  // The fraction is cut off, not rounded, so 2.9 gives 2. Values that are too large are held to
  // 16, as the 40 below shows.
  auto setup = run(e, "file.score_setup", {{"title", "Night"}, {"bars_per_system", 2.9}, {"composer", 5}});
  EXPECT_EQ(setup["title"], "Night");
  EXPECT_EQ(setup["bars_per_system"], 2);
  EXPECT_EQ(e.undo_history().back(), "Score Setup...");
  EXPECT_EQ(run(e, "file.score_setup", {{"bars_per_system", 40}})["bars_per_system"], 16);

  auto xml = run(e, "file.export_quillon", {{"path", (dir / "s.musicxml").string()}});
  EXPECT_EQ(xml["parts"], 1);
  EXPECT_GE(xml["measures"].get<int>(), 1);
  EXPECT_NE(read_string(dir / "s.musicxml").find("score-partwise"), std::string::npos);
  run(e, "file.print_score", {{"path", (dir / "s.svg").string()}});
  EXPECT_NE(read_string(dir / "s.svg").find("<svg"), std::string::npos);
  auto temp = run(e, "file.send_to_quillon", Value::object());
  // The file is named after the score title set above and not after the session "S", so this step
  // depends on the setup having run.
  EXPECT_EQ(temp["path"], (fs::temp_directory_path() / "Night.musicxml").string());
  // The file lies in the system's temporary folder, outside the test's own, so it has to be
  // removed by hand.
  fs::remove(temp["path"].get<std::string>());
}

}  // namespace
}  // namespace halvorin::engine::testing
