/*
 * Runs setup and options commands on an Engine by id, with JSON text as parameters, and checks the
 * returned JSON, the session state and the exact error text. Most tests run several commands on
 * one engine, so an expected value often rests on what earlier calls stored and the order of calls
 * matters. A command called without parameters often just reads back its current settings, which
 * the tests use to see what was kept. Plain preferences are checked to leave the undo history
 * empty, while I/O edits, the timecode position and DPE preparation each add a named undo entry.
 */
#include "test_support.hpp"

#include <halvorin/engine/registry.hpp>

#include <gtest/gtest.h>

namespace halvorin::engine {
namespace {

using namespace testing;
using json::Value;
using model::SourceId;
using model::mixer::Route;

TEST(SetupOptions, TogglesUseTheirFlagNames) {
  Engine e;
  // The answer names the stored flag, which can differ from the command id:
  // `options.keyboard_lock` writes `options.edit_tool_mode_keyboard_lock`.
  EXPECT_EQ(run(e, "options.keyboard_lock", R"({"value": true})"),
            Value::parse(R"({"flag": "options.edit_tool_mode_keyboard_lock", "value": true})"));
  // "yes" is not a boolean, so the command toggles instead: the flag was true after the call above
  // and becomes false.
  EXPECT_EQ(run(e, "options.keyboard_lock", R"({"value": "yes"})")["value"], false);
  EXPECT_EQ(run(e, "options.marker_target_follows_selection")["flag"],
            "options.marker_target_follows_first_selected_track");
  EXPECT_EQ(run(e, "options.midi_thru"), Value::parse(R"({"flag": "options.midi_thru", "value": true})"));
  EXPECT_TRUE(e.undo_history().empty());
  // All four calls are journaled even though none of them can be undone.
  EXPECT_EQ(e.journal().size(), 4u);
}

TEST(SetupOptions, EngineSettings) {
  struct Case {
    std::string_view size;
    double stored;
  };
  // Whole numbers go up to the next power of two and stay within 16 to 8192: 17 gives 32, 100
  // gives 128, 4097 gives 8192 and 9000 is held at 8192. A negative number, a fraction or a string
  // is ignored, which leaves the default of 1024.
  const Case cases[] = {{"0", 16},      {"16", 16},   {"17", 32},      {"100", 128},      {"4097", 8192},
                        {"9000", 8192}, {"-5", 1024}, {"256.5", 1024}, {R"("512")", 1024}};
  for (const auto& c : cases) {
    // A new engine for each case makes 1024 the untouched default and not a leftover of the case
    // before.
    Engine e;
    auto r = run(e, "setup.hardware", fmt::format(R"({{"buffer_size": {}}})", c.size));
    EXPECT_EQ(r["buffer_size"], c.stored) << c.size;
    // The size comes back as a floating-point number even when a whole number such as 16 was sent.
    EXPECT_TRUE(r["buffer_size"].is_number_float());
  }
  Engine e;
  EXPECT_EQ(run(e, "setup.playback_engine", R"({"delay_compensation": false})"),
            Value::parse(R"({"bit_depth": "Int24", "buffer_size": 1024.0, "delay_compensation": false,
                             "device": null, "sample_rate": 48000})"));
  EXPECT_FALSE(e.session().edit.delay_compensation);
  // `setup.hardware` takes the device and trims it but pays no heed to `delay_compensation`, which
  // stays false as `setup.playback_engine` left it.
  run(e, "setup.hardware", R"({"device": "  Interface 2  ", "delay_compensation": true})");
  EXPECT_FALSE(e.session().edit.delay_compensation);
  EXPECT_EQ(run(e, "setup.hardware")["device"], "Interface 2");
  // A blank device name clears the device, whereas leaving the key out, as in the call above,
  // keeps it.
  EXPECT_EQ(run(e, "setup.hardware", R"({"device": " "})")["device"], nullptr);
}

TEST(SetupOptions, DiskAllocation) {
  Session s;
  auto a = add_track(s, "A");
  add_track(s, "M", TrackKind::Midi);
  Engine e(std::move(s));
  // Only the audio track is listed; the MIDI track M has no row. Giving a track sets the path of
  // that track alone, so the root keeps its default.
  EXPECT_EQ(run(e, "setup.disk_allocation", R"({"path": "/rec", "track": "A"})"),
            Value::parse(fmt::format(
                R"({{"root": "Audio Files", "tracks": [{{"track": {}, "name": "A", "path": "/rec"}}]}})",
                a.get())));
  // Without `track` the path becomes the root for the whole session.
  run(e, "setup.disk_allocation", R"({"path": "/root"})");
  // A blank path removes the track's own folder, so A falls back to the root, which is `/root` by
  // now.
  EXPECT_EQ(run(e, "setup.disk_allocation", R"({"path": " ", "track": "A"})")["tracks"][0]["path"], "/root");
  // Taken after the successful calls, so the comparison below shows that the three failing ones
  // left the session as it was.
  const auto before = e.snapshot();
  EXPECT_EQ(error_text(e, "setup.disk_allocation", R"({"track": "Z"})"),
            "bad parameters for `setup.disk_allocation`: no track named `Z`");
  EXPECT_EQ(error_text(e, "setup.disk_allocation", R"({"track": 99})"),
            "bad parameters for `setup.disk_allocation`: no track with id 99");
  EXPECT_EQ(error_text(e, "setup.disk_allocation", R"({"track": true})"),
            "bad parameters for `setup.disk_allocation`: `track` must be a track id or name");
  EXPECT_EQ(e.snapshot(), before);
  // The root is kept as a single text flag of the form `disk.root=<path>`, and the failed calls
  // neither removed nor replaced it.
  EXPECT_EQ(e.session().edit.flags.count("disk.root=/root"), 1u);
}

TEST(SetupOptions, PeripheralsClickAndTranscription) {
  Engine e;
  // Six characters longer than the 64 that a setting name may keep.
  const std::string long_name(70, 'x');
  auto r = run(
      e, "setup.peripherals",
      fmt::format(R"({{"settings": {{"Sur face!": 3, "%%%": 1, "{}": true, "port": "usb 1", "n": null}}}})",
                  long_name));
  // Characters such as spaces and `!` are taken out of names, so "Sur face!" is stored as
  // `Surface`. "%%%" has nothing left after that and is dropped, as is the null setting. Numbers
  // land in `values` as floating-point.
  EXPECT_EQ(r["values"], Value::parse(R"({"Surface": 3.0})"));
  // A true setting becomes a bare flag and a text setting becomes `name=text`. The long name is
  // cut to 64 characters.
  EXPECT_EQ(r["flags"], Value::parse(fmt::format(R"(["peripherals.port=usb 1", "peripherals.{}"])",
                                                 std::string(64, 'x'))));

  // Values out of range are pulled to the nearest limit and not refused: 0 bars becomes 1, accent
  // velocity 0 becomes 1 and 40.5 dB becomes 12. Keys that were not sent show their defaults.
  EXPECT_EQ(
      run(e, "setup.click_countoff", R"({"countoff_bars": 0, "accent_velocity": 0, "volume_db": 40.5})"),
      Value::parse(R"({"accent_note": 84.0, "accent_velocity": 1.0, "countoff": false, "countoff_bars": 1,
                             "normal_note": 72.0, "normal_velocity": 100.0, "only_during_record": false,
                             "volume_db": 12.0})"));
  auto c =
      run(e, "setup.click_countoff", R"({"countoff_bars": 40, "countoff": true, "only_during_record": true,
                                              "normal_note": 60.5})");
  // The upper limit for the count-off is 16 bars, so 40 is cut, while the note 60.5 keeps its
  // fraction.
  EXPECT_EQ(c["countoff_bars"], 16);
  EXPECT_EQ(c["normal_note"], 60.5);
  EXPECT_TRUE(e.session().edit.countoff);
  // The count-off switch lives in a field of the edit state, but this one is stored as a named
  // flag.
  EXPECT_TRUE(e.session().edit.flag("click.only_during_record"));

  EXPECT_EQ(run(e, "setup.transcription_settings"), Value::parse(R"({"enabled": false, "language": "en"})"));
  EXPECT_EQ(run(e, "setup.transcription_settings", R"({"enabled": true, "language": "de"})"),
            Value::parse(R"({"enabled": true, "language": "de"})"));
}

TEST(SetupOptions, KeyboardShortcuts) {
  Engine e;
  // The revision is kept to show at the end that looking up shortcuts changes nothing.
  const auto rev = e.revision();
  auto all = run(e, "setup.keyboard_shortcuts")["shortcuts"];
  auto upper = run(e, "setup.keyboard_shortcuts", R"({"filter": "ZOOM"})")["shortcuts"];
  auto lower = run(e, "setup.keyboard_shortcuts", R"({"filter": "zoom"})")["shortcuts"];
  // The filter ignores letter case.
  EXPECT_EQ(upper, lower);
  EXPECT_GE(all.size(), upper.size());
  EXPECT_EQ(upper[0],
            Value::parse(R"({"id": "view.zoom_in", "label": "Zoom In", "menu": "", "shortcut": "Cmd+]"})"));
  // "fill window" is only in a label, written there in capitals.
  auto fill = run(e, "setup.keyboard_shortcuts", R"({"filter": "fill window"})")["shortcuts"];
  ASSERT_EQ(fill.size(), 1u);
  EXPECT_EQ(fill[0]["id"], "view.zoom_fit");
  auto play_edit = run(e, "setup.keyboard_shortcuts", R"({"filter": "play_selection"})")["shortcuts"];
  ASSERT_EQ(play_edit.size(), 1u);
  // The menu path is given as text with its levels joined by " > "; for `view.zoom_in` above it is
  // empty.
  EXPECT_EQ(play_edit[0]["menu"], "Edit > Selection");
  EXPECT_EQ(e.revision(), rev);
  EXPECT_TRUE(e.journal().empty());
}

// Track A goes to FX both by its output and by send 1, with sends to Verb on either side of it, so
// deleting FX must clear an output and a middle slot without touching the neighbours. Track B uses
// a hardware output, which is routed by name and not by id.
Engine io_engine() {
  Session s;
  auto a = add_track(s, "A");
  auto b = add_track(s, "B");
  const auto fx = s.add_bus("FX", model::mixer::ChannelFormat(model::mixer::ChannelFormat::Kind::Stereo));
  const auto verb = s.add_bus("Verb", model::mixer::ChannelFormat(model::mixer::ChannelFormat::Kind::Stereo));
  auto& ma = s.track_mut(a)->mixer;
  ma.output = Route::bus(fx);
  ma.sends[0] = send_to(Route::bus(verb));
  ma.sends[1] = send_to(Route::bus(fx));
  ma.sends[2] = send_to(Route::bus(verb));
  s.track_mut(b)->mixer.output = Route::hardware("Out 1-2");
  return Engine(std::move(s));
}

TEST(SetupIo, ListAndCreate) {
  auto e = io_engine();
  const auto rev = e.revision();
  auto listed = run(e, "setup.io");
  // Leaving out `action` means `list`, and listing does not raise the revision.
  EXPECT_EQ(run(e, "setup.io", R"({"action": "list"})"), listed);
  EXPECT_EQ(e.revision(), rev);
  EXPECT_EQ(listed["busses"].size(), 2u);
  EXPECT_EQ(listed["outputs"][0], json::to_value(model::mixer::OutputPath{}));

  struct Failure {
    std::string_view params;
    std::string_view message;
  };
  // The table also fixes the order of checks. A missing or blank name is reported before an
  // unknown action, and an unknown format is reported even for a delete. Names are compared
  // without regard to case, so renaming FX to `fx` collides with FX itself. Messages repeat the
  // name as it was typed.
  const Failure failures[] = {
      {R"({"action": "create_bus"})", "`name` required"},
      {R"({"action": "create_bus", "name": "  "})", "`name` required"},
      {R"({"action": "bogus"})", "`name` required"},
      {R"({"action": "bogus", "name": "x"})", "unknown action `bogus`"},
      {R"({"action": "create_bus", "name": "fx"})", "a bus named `fx` exists"},
      {R"({"action": "rename_bus", "name": "FX", "new_name": "fx"})", "a bus named `fx` exists"},
      {R"({"action": "rename_bus", "name": "FX"})", "`new_name` required"},
      {R"({"action": "rename_bus", "name": "Nope", "new_name": "Other"})", "no bus `Nope`"},
      {R"({"action": "delete_bus", "name": "FX", "format": "hexaphonic"})", "unknown format `hexaphonic`"},
      {R"({"action": "create_output", "name": "out 1-2"})", "an output named `out 1-2` exists"},
      {R"({"action": "rename_output", "name": "Nope", "new_name": "X"})", "no output `Nope`"},
      {R"({"action": "delete_output", "name": "Nope"})", "no output `Nope`"},
  };
  const auto before = e.snapshot();
  for (const auto& f : failures)
    EXPECT_EQ(error_text(e, "setup.io", f.params),
              fmt::format("bad parameters for `setup.io`: {}", f.message))
        << f.params;
  // Compares the contents of the session, so a failing command may not leave half of an edit
  // behind.
  EXPECT_EQ(e.session(), *before);
  EXPECT_TRUE(e.undo_history().empty());

  auto created = run(e, "setup.io", R"({"action": "create_bus", "name": " Drums ", "format": "mono"})");
  // The new bus is appended after FX and Verb, with the spaces around its name removed.
  EXPECT_EQ(created["busses"][2]["name"], "Drums");
  EXPECT_EQ(e.undo_history(), (std::vector<std::string>{"I/O..."}));
  // The first channel is held within 0 to 1023 and a fraction is rounded: -4 gives 0, 5000 gives
  // 1023 and 2.5 gives 3.
  run(e, "setup.io", R"({"action": "create_output", "name": "Low", "first_channel": -4})");
  run(e, "setup.io", R"({"action": "create_output", "name": "High", "first_channel": 5000})");
  run(e, "setup.io", R"({"action": "create_output", "name": "Mid", "first_channel": 2.5})");
  // Read after the last command, so it refers to the session that holds all three new outputs.
  // Index 0 is the default output, so they sit at 1 to 3.
  const auto& outs = e.session().outputs;
  ASSERT_EQ(outs.size(), 4u);
  EXPECT_EQ(outs[1].first_channel, 0);
  EXPECT_EQ(outs[2].first_channel, 1023);
  EXPECT_EQ(outs[3].first_channel, 3);
}

TEST(SetupIo, RenameAndDeleteFollowRoutes) {
  auto e = io_engine();
  const auto a = e.session().tracks[0]->id;
  const auto b = e.session().tracks[1]->id;
  // The id is noted before the rename to show that the bus keeps its identity and only its name
  // changes.
  const auto verb = e.session().bus_by_name("Verb")->id;
  run(e, "setup.io", R"({"action": "rename_bus", "name": "verb", "new_name": "Hall"})");
  EXPECT_EQ(e.session().bus(verb)->name, "Hall");
  run(e, "setup.io", R"({"action": "delete_bus", "name": "FX"})");
  const auto& m = e.session().track(a)->mixer;
  // Deleting a bus clears the routes that pointed at it. The output becomes none and send 1
  // becomes empty, while sends 0 and 2 keep their slots and do not move up.
  EXPECT_TRUE(m.output.is_none());
  EXPECT_TRUE(m.sends[0].has_value());
  EXPECT_FALSE(m.sends[1].has_value());
  EXPECT_TRUE(m.sends[2].has_value());
  EXPECT_EQ(e.session().busses.size(), 1u);

  run(e, "setup.io", R"({"action": "rename_output", "name": "OUT 1-2", "new_name": "Main L-R"})");
  EXPECT_EQ(e.session().outputs[0].name, "Main L-R");
  // Hardware routes hold the name of the output, so a rename has to rewrite them on the tracks.
  EXPECT_EQ(e.session().track(b)->mixer.output, Route::hardware("Main L-R"));
  run(e, "setup.io", R"({"action": "delete_output", "name": "main l-r"})");
  EXPECT_TRUE(e.session().outputs.empty());
  // Unlike a deleted bus, a deleted output leaves the track's route in place, still carrying the
  // name.
  EXPECT_EQ(e.session().track(b)->mixer.output, Route::hardware("Main L-R"));
  EXPECT_EQ(e.undo_history().size(), 4u);
  // Three steps back take away the output deletion, the output rename and the bus deletion, in
  // that order. The rename of Verb to Hall stays done.
  ASSERT_TRUE(e.undo());
  ASSERT_TRUE(e.undo());
  ASSERT_TRUE(e.undo());
  // FX is looked up again by name, and the restored send must point at the id of the restored bus.
  EXPECT_EQ(e.session().track(a)->mixer.sends[1]->target, Route::bus(e.session().bus_by_name("FX")->id));
}

TEST(SetupSync, TimecodeAndFeetFrames) {
  Session s;
  s.frame_rate = time::FrameRate::Fps25;
  Engine e(s);
  // One hour is 3600 s × 48,000 = 172,800,000 samples, and with the selection at 0 that is the
  // session start itself.
  EXPECT_EQ(run(e, "setup.current_timecode", R"({"timecode": "01:00:00:00"})"),
            Value::parse(R"({"timecode_start": 172800000, "at": 0})"));
  EXPECT_EQ(e.undo_history(), (std::vector<std::string>{"Current Timecode Position..."}));
  // The timecode belongs to the selection start and not to sample 0, so the session start is
  // earlier by that much: 172,800,000 - 48,000 = 172,752,000.
  s.edit.selection = {48'000, 48'000};
  Engine at(s);
  EXPECT_EQ(run(at, "setup.current_timecode", R"({"timecode": "01:00:00:00"})")["timecode_start"],
            172'752'000);
  // A selection that starts before the session counts as position 0.
  s.edit.selection = {-500, 0};
  Engine neg(s);
  EXPECT_EQ(run(neg, "setup.current_timecode", R"({"timecode": "00:00:01:00"})")["at"], 0);
  EXPECT_EQ(error_text(e, "setup.current_timecode", "{}"),
            "bad parameters for `setup.current_timecode`: `timecode` required (HH:MM:SS:FF)");
  EXPECT_EQ(error_text(e, "setup.current_timecode", R"({"timecode": "xx"})"),
            "bad parameters for `setup.current_timecode`: cannot parse `xx` as a timecode value");

  Session f;
  f.frame_rate = time::FrameRate::Fps24;
  f.edit.selection = {96'000, 96'000};
  Engine ff(f);
  // A foot has 16 frames, so 10+4 is 164 frames. The selection at 96,000 samples is 2 s, or 48
  // frames at 24 fps, which leaves 164 - 48 = 116 for the start. Spaces around the parts are
  // allowed.
  EXPECT_EQ(run(ff, "setup.current_feet_frames", R"({"feet_frames": " 10 + 4 "})"),
            Value::parse(R"({"feet_frames_start": 116})"));
  EXPECT_EQ(ff.session().edit.value("feet_frames.start", 0), 116.0);
  // Text that is no number, such as an empty part or a lone minus, gives "bad feet" or "bad
  // frames". "3+16" and "-1+0" do parse and fail only at the range check.
  const std::pair<std::string_view, std::string_view> failures[] = {
      {"{}", "`feet_frames` required (F+FF)"},
      {R"({"feet_frames": "12"})", "use F+FF, e.g. 12+08"},
      {R"({"feet_frames": "-+3"})", "bad feet"},
      {R"({"feet_frames": "+3"})", "bad feet"},
      {R"({"feet_frames": "3+"})", "bad frames"},
      {R"({"feet_frames": "3+16"})", "feet must be 0.. and frames 0..15"},
      {R"({"feet_frames": "-1+0"})", "feet must be 0.. and frames 0..15"},
  };
  for (const auto& [params, message] : failures)
    EXPECT_EQ(error_text(ff, "setup.current_feet_frames", params),
              fmt::format("bad parameters for `setup.current_feet_frames`: {}", message))
        << params;
}

TEST(SetupSync, Offsets) {
  Session s;
  s.frame_rate = time::FrameRate::Fps25;
  Engine e(s);
  // One frame at 25 fps is 48,000 / 25 = 1920 samples.
  EXPECT_EQ(run(e, "setup.video_sync_offset", R"({"frames": 1})"),
            Value::parse(R"({"samples": 1920.0, "frames": 1.0})"));
  // `frames` wins over `samples` when both are given. 20,000 frames would be 38,400,000 samples,
  // and the result is held at 19,200,000.
  EXPECT_EQ(run(e, "setup.video_sync_offset", R"({"frames": 20000, "samples": 5})")["samples"], 19'200'000.0);
  // This offset has a wider limit of one hour either way, 172,800,000 samples.
  EXPECT_EQ(run(e, "setup.external_timecode_offset", R"({"samples": -1e12})")["samples"], -172'800'000.0);
  // A number sent as text is ignored, so the offset keeps its last value. In frames that is
  // 172,800,000 / 1920 = 90,000.
  EXPECT_EQ(run(e, "setup.external_timecode_offset", R"({"samples": "7"})")["samples"], -172'800'000.0);
  EXPECT_EQ(run(e, "setup.external_timecode_offset")["frames"], -90'000.0);
  EXPECT_TRUE(e.undo_history().empty());
}

TEST(SetupSync, MidiSetup) {
  Engine e;
  EXPECT_EQ(run(e, "setup.midi_studio"), Value::parse(R"({"devices": []})"));
  // Entries that are not text are dropped, but an empty name is kept as an entry.
  EXPECT_EQ(run(e, "setup.midi_studio", R"({"devices": ["Keys", 3, "", "Pads"]})")["devices"],
            Value::parse(R"(["Keys", "", "Pads"])"));
  const std::string name(150, 'n');
  auto cut =
      run(e, "setup.midi_studio", fmt::format(R"({{"devices": ["{}", "{}"]}})", name, name))["devices"];
  ASSERT_EQ(cut.size(), 2u);
  // Equal names are both kept, and the second comes back with only 49 of its 150 characters.
  EXPECT_EQ(cut[1].get<std::string>().size(), 49u);
  // An empty list clears the devices, whereas leaving `devices` out only reads them.
  EXPECT_EQ(run(e, "setup.midi_studio", R"({"devices": []})")["devices"], Value::array());

  EXPECT_EQ(run(e, "setup.midi_beat_clock"),
            Value::parse(R"({"enabled": false, "offset": 0.0, "destination": null})"));
  // The offset is held at -10,000,000.
  EXPECT_EQ(run(e, "setup.midi_beat_clock", R"({"enabled": true, "offset": -2e7, "destination": "Port 1"})"),
            Value::parse(R"({"enabled": true, "offset": -10000000.0, "destination": "Port 1"})"));

  // Filter names must match in case, so "Notes" is ignored along with the number. `cc` is both
  // filtered and allowed, and allowing it wins.
  EXPECT_EQ(run(e, "setup.midi_input_filter", R"({"filter": ["sysex", "Notes", "cc", 4], "allow": ["cc"]})"),
            Value::parse(R"({"filtered": ["sysex"]})"));
  // New filters are added to those already set, so `sysex` is still there.
  EXPECT_EQ(run(e, "setup.midi_input_filter", R"({"filter": ["notes"]})"),
            Value::parse(R"({"filtered": ["notes", "sysex"]})"));

  // Names are trimmed and lose `=` and control characters, and one that ends up blank is skipped.
  // `Gone` is in both lists and ends up disabled.
  EXPECT_EQ(run(e, "setup.midi_input_devices", R"({"enable": ["  Key=board  ", " ", "Pad\u0007s", "Gone"],
                                                   "disable": ["Gone"]})"),
            Value::parse(R"({"enabled": ["Keyboard", "Pads"]})"));
  EXPECT_TRUE(e.undo_history().empty());
}

}  // namespace
}  // namespace halvorin::engine

namespace halvorin::engine {
namespace {

// Two audio tracks with two clips each on one source of a second of audio, and a MIDI track.
Engine dpe_engine(bool armed) {
  Session s;
  audio_io::AudioBuffer audio;
  audio.sample_rate = s.sample_rate;
  audio.channels.assign(2, std::vector<float>(48'000, 0.25f));
  // The record in the source list and the audio in the pool share this id, which is how a clip
  // finds its samples.
  const SourceId source{s.alloc()};
  model::source::Source record;
  record.id = source;
  record.name = "tone";
  record.channels = 2;
  record.frames = 48'000;
  record.sample_rate = s.sample_rate;
  s.sources.push_back(record);
  s.pool.insert(source, model::source::SourceAudio::shared(std::move(audio)));
  for (auto name : {"A", "B"}) {
    auto t = add_track(s, name);
    auto& clips = s.track_mut(t)->active_mut()->clips.mut();
    // The clips cover 1000 to 3000 and 5000 to 6000, so there is silence before and between them.
    clips.push_back(Clip::audio(s.new_clip_id(), "x", source, 0, 1000, 2000));
    clips.push_back(Clip::audio(s.new_clip_id(), "y", source, 0, 5000, 1000));
    s.track_mut(t)->mixer.record_arm = armed && std::string_view(name) == "A";
  }
  add_track(s, "M", TrackKind::Midi);
  return Engine(std::move(s));
}

TEST(PrepareDpe, ConsolidatesChosenAudioTracks) {
  auto e = dpe_engine(true);
  // With no tracks named, the record-armed ones are taken, which here is A alone.
  EXPECT_EQ(run(e, "options.prepare_dpe_tracks"), Value::parse(R"({"prepared": 1})"));
  const auto* a = e.session().track_by_name("A");
  ASSERT_EQ(a->clips().size(), 1u);
  // The new clip runs from the session start to the end of the last clip, 5000 + 1000 = 6000, and
  // so takes in the gaps.
  EXPECT_EQ(a->clips()[0].start, 0);
  EXPECT_EQ(a->clips()[0].length, 6000);
  EXPECT_EQ(a->clips()[0].name, "A_consolidated");
  EXPECT_EQ(e.session().track_by_name("B")->clips().size(), 2u);
  EXPECT_TRUE(e.session().edit.flag("options.dpe_prepared"));
  EXPECT_EQ(e.undo_history(), (std::vector<std::string>{"Prepare DPE Tracks"}));
  // One undo brings back both the clips and the flag.
  ASSERT_TRUE(e.undo());
  EXPECT_EQ(e.session().track_by_name("A")->clips().size(), 2u);
  EXPECT_FALSE(e.session().edit.flag("options.dpe_prepared"));

  // Named tracks replace the armed ones. The MIDI track is left out, and B is counted once for
  // each time it is listed, hence 2.
  EXPECT_EQ(run(e, "options.prepare_dpe_tracks", R"({"tracks": ["M", "B", "B"]})")["prepared"], 2);
  EXPECT_EQ(e.session().track_by_name("B")->clips().size(), 1u);
}

TEST(PrepareDpe, Failures) {
  auto e = dpe_engine(false);
  const auto before = e.snapshot();
  EXPECT_EQ(
      error_text(e, "options.prepare_dpe_tracks", "{}"),
      "bad parameters for `options.prepare_dpe_tracks`: record-enable (or pass) the audio tracks to prepare");
  // Naming only a MIDI track leaves no audio track, so the message is the same as for no choice at
  // all.
  EXPECT_EQ(
      error_text(e, "options.prepare_dpe_tracks", R"({"track": "M"})"),
      "bad parameters for `options.prepare_dpe_tracks`: record-enable (or pass) the audio tracks to prepare");
  EXPECT_EQ(error_text(e, "options.prepare_dpe_tracks", R"({"tracks": ["Nope"]})"),
            "bad parameters for `options.prepare_dpe_tracks`: unknown track \"Nope\"");
  EXPECT_EQ(e.snapshot(), before);

  Session empty;
  auto t = add_track(empty, "A");
  model::track::Playlist alt;
  alt.name = "alt";
  empty.track_mut(t)->playlists.push_back(alt);
  // The only clip is on the second playlist while the first one is active, and audio outside the
  // active playlist does not count.
  empty.track_mut(t)->playlists[1].clips.mut().push_back(
      Clip::audio(empty.new_clip_id(), "c", SourceId{0}, 0, 0, 10));
  Engine inactive(std::move(empty));
  EXPECT_EQ(error_text(inactive, "options.prepare_dpe_tracks", R"({"track": "A"})"),
            "bad parameters for `options.prepare_dpe_tracks`: there is no audio to prepare");
  // The flag marks a finished preparation, so a failed run must not set it.
  EXPECT_FALSE(inactive.session().edit.flag("options.dpe_prepared"));
}

}  // namespace
}  // namespace halvorin::engine
