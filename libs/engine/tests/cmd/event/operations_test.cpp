// The Event menu's operations table: tempo curves and time operations, MIDI note operations, MIDI
// settings, chord extraction and retrospective record.

#include "test_support.hpp"

#include <halvorin/engine/io/import.hpp>

#include <gtest/gtest.h>

namespace halvorin::engine {
namespace {

using namespace testing;
using json::Value;
using midi::Note;

// Exercises the tempo, note, recording, chord and beat commands through a real engine, comparing
// JSON replies with the session they leave behind. Tests prepare a session, pass it to an engine
// that works on its own copy, and then feed ids from the session or from earlier replies into
// later commands. Several tests depend on call order, because step input advances the selection,
// input quantize settings affect later recordings, and restoring a performance needs the notes
// stored earlier. The arithmetic assumes 48000 Hz, 960 ticks to a quarter note and a 4/4 bar of
// 3840 ticks or 96000 samples at 120 bpm.
std::vector<std::int64_t> tempo_ticks(const Engine& e) {
  std::vector<std::int64_t> out;
  for (const auto& t : e.session().tempo.tempos) out.push_back(t.tick);
  return out;
}

// At 120 bpm and 48000 Hz a tick lasts 25 samples.
constexpr std::int64_t kTick = 25;

TEST(EventMoreTempo, LinearRampAndRestore) {
  Engine e;
  const auto r = run(e, "event.tempo_linear", R"({"start": 0, "end": 25000, "end_bpm": 200})");
  // The range is 1000 ticks and the default step is 480, so the ramp has events at 0, 480 and 960.
  // The one at 1000 restores the old tempo and is not counted.
  EXPECT_EQ(r, parse(R"({"events": 3, "start_tick": 0, "end_tick": 1000})"));
  EXPECT_EQ(tempo_ticks(e), (std::vector<std::int64_t>{0, 480, 960, 1000}));
  // Tick 480 is 0.48 of the way along, so the tempo is 120 + 38.4 = 158.4. The end value of 200 is
  // approached but not written, because 1000 is not on the step grid.
  EXPECT_EQ(e.session().tempo.tempos[1].bpm, 120.0 + 80.0 * 0.48);
  EXPECT_EQ(e.session().tempo.tempos[3].bpm, 120.0);
  // Samples 5 and 6 are a valid range but land on the same tick, so a curve has no length there.
  // The parabolic row also lacks `end_bpm`, yet reports the event count, which shows that the
  // count is checked first.
  const struct {
    const char* id;
    const char* params;
    const char* message;
  } failures[] = {
      {"event.tempo_linear", R"({"start": 0, "end": 25000})", "`end_bpm` required"},
      {"event.tempo_linear", R"({"start": 0, "end": 25000, "end_bpm": 100, "start_bpm": 2})",
       "invalid tempo 2"},
      {"event.tempo_s_curve", R"({"start": 5, "end": 5, "end_bpm": 100})", "select a range on the timeline"},
      {"event.tempo_s_curve", R"({"start": 5, "end": 6, "end_bpm": 100})", "the selection is too short"},
      {"event.tempo_parabolic", R"({"start": 0, "end": 250000000, "resolution": 0})",
       "too many tempo events: use a coarser resolution"},
      {"event.tempo_stretch", R"({"start": 0, "end": 24000, "factor": 30})",
       "give `factor` (0.05..20) or a new `length`"},
      {"event.identify_beat", R"({"start": 0, "end": 24000, "bars": -1})",
       "`bars`/`beats` must describe a positive length"},
      {"event.move_song_start", "{}", "`to` required"},
  };
  // Compared after the loop, so a refused command that wrote part of its curve before failing
  // would be caught.
  const auto before = e.snapshot();
  for (const auto& f : failures)
    EXPECT_EQ(error_text(e, f.id, f.params), fmt::format("bad parameters for `{}`: {}", f.id, f.message))
        << f.params;
  EXPECT_EQ(e.session(), *before);
}

TEST(EventMoreTempo, CurvesReplaceInsideEventsAndKeepTheEnd) {
  Session s;
  ASSERT_TRUE(s.tempo.set_tempo(500, 120.0));  // inside: replaced by the curve
  // Sits exactly at the end of the range, so it stays in force there and no restoring event is
  // needed.
  ASSERT_TRUE(s.tempo.set_tempo(1000, 150.0));
  Engine e(s);
  // Curvature 5 acts as 1 (exponent 4); a resolution outside the table falls back to 480 ticks.
  run(e, "event.tempo_parabolic",
      R"({"start": 0, "end": 25000, "end_bpm": 200, "curvature": 5, "resolution": "1/3"})");
  EXPECT_EQ(tempo_ticks(e), (std::vector<std::int64_t>{0, 480, 960, 1000}));
  // 0.96 to the fourth power is about 0.849, so the tempo at tick 960 is about 187.9 bpm.
  EXPECT_EQ(e.session().tempo.tempos[2].bpm, 120.0 + 80.0 * std::pow(0.96, 4.0));
  EXPECT_EQ(e.session().tempo.tempos[3].bpm, 150.0);
}

TEST(EventMoreTempo, StretchAndIdentifyBeat) {
  // Both forms ask for the same change: a new length of 96000 over the old 48000 is a factor of 2.
  for (const char* params :
       {R"({"start": 0, "end": 48000, "factor": 2})", R"({"start": 0, "end": 48000, "length": 96000})"}) {
    Session s;
    ASSERT_TRUE(s.tempo.set_tempo(960, 100.0));
    Engine e(s);
    // The two events are those inside the range, halved from 120 and 100. The restoring event at
    // the end is not counted.
    EXPECT_EQ(run(e, "event.tempo_stretch", params), parse(R"({"factor": 2.0, "events": 2})"));
    const auto& t = e.session().tempo.tempos;
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t[0].bpm, 60.0);
    EXPECT_EQ(t[1].bpm, 50.0);
    // A tick lasts 25 samples at 120 bpm and 30 at 100 bpm, so the two halves give 960 + 800
    // ticks.
    EXPECT_EQ(t[2].tick, 1760);  // 24000 samples at 120 bpm, then 24000 at 100 bpm
    EXPECT_EQ(t[2].bpm, 100.0);
  }
  Engine e;
  // 192000 samples are 4 seconds. Two 4/4 bars hold 8 beats, giving 120 bpm, and the event goes to
  // tick 48000 / 25 = 1920.
  EXPECT_EQ(run(e, "event.identify_beat", R"({"start": 48000, "end": 240000, "bars": 2})"),
            parse(R"({"bpm": 120.0, "tick": 1920})"));
  // Four beats in the same 4 seconds give 60 bpm. The tick is unchanged because the tempo before
  // the range was not touched.
  EXPECT_EQ(run(e, "event.identify_beat", R"({"start": 48000, "end": 240000, "bars": 0, "beats": 4})"),
            parse(R"({"bpm": 60.0, "tick": 1920})"));
}

TEST(EventMoreTempo, MoveSongStart) {
  Session s;
  ASSERT_TRUE(s.tempo.set_tempo(100, 90.0));
  ASSERT_TRUE(s.tempo.set_meter(3840, 3, 4));
  const auto ticks = add_track(s, "Ticks", TrackKind::Midi);
  // Clips on a track with this flag follow the song start; the other track keeps its clips at
  // fixed sample positions.
  s.track_mut(ticks)->ticks_timebase = true;
  const auto samples = add_track(s, "Samples");
  const auto moving = add_midi_clip(s, ticks, 1000, 100, {});
  const auto fixed = add_clip(s, samples, "a", 1000, 100);
  Engine e(s);
  // The song already starts at 0, so there is no distance to move and no clip is counted.
  EXPECT_EQ(run(e, "event.move_song_start", R"({"to": 0})"), parse(R"({"song_start": 0, "moved": 0})"));
  EXPECT_EQ(run(e, "event.move_song_start", R"({"to": 24000})"),
            parse(R"({"song_start": 24000, "moved": 1})"));
  // The shift is 24000 samples at the opening 120 bpm, or 960 ticks, so the event at 100 goes to
  // 1060. The first tempo stays at tick 0.
  EXPECT_EQ(tempo_ticks(e), (std::vector<std::int64_t>{0, 1060}));
  ASSERT_EQ(e.session().tempo.meters.size(), 2u);
  EXPECT_EQ(e.session().tempo.meters[1].tick, 3840);  // 4800 lies in bar 2, which starts at 3840
  // Moved by the full 24000 samples, from 1000 to 25000, and it is the one clip that `moved`
  // reports.
  EXPECT_EQ(e.session().find_clip(moving)->second->start, 25000);
  EXPECT_EQ(e.session().find_clip(fixed)->second->start, 1000);
  EXPECT_EQ(e.session().edit.values.at("song.start"), 24000.0);
  // Moving back further than the event's distance lands it at tick 1.
  run(e, "event.move_song_start", R"({"to": 0})");
  // Moving back takes off the same 960 ticks: 1060 - 960 = 100.
  EXPECT_EQ(tempo_ticks(e), (std::vector<std::int64_t>{0, 100}));
  EXPECT_EQ(run(e, "event.time_ops_window", "{}")["song_start"], 0.0);
}

TEST(EventMoreTempo, WindowState) {
  // An untouched engine shows the defaults that the tempo tests rely on: one 120 bpm tempo and one
  // 4/4 meter, both at tick 0.
  Engine e;
  EXPECT_EQ(run(e, "event.tempo_ops_window", "{}"),
            parse(R"({"meters": [{"tick": 0, "numerator": 4, "denominator": 4}], "sample_rate": 48000,
                      "selection": {"start": 0, "end": 0}, "song_start": 0.0,
                      "tempos": [{"tick": 0, "bpm": 120.0}]})"));
}

// Spreads pitches 50, 64 and 80 so that a range around 64 matches one note in each MIDI clip and
// leaves two behind in the first. The audio clip has no notes and tests that mixed clip sets are
// accepted.
struct NotesFixture {
  Session s;
  TrackId keys, gtr;
  ClipId a, b, audio;
  NotesFixture() {
    keys = add_track(s, "Keys", TrackKind::Midi);
    gtr = add_track(s, "Gtr");
    Note low{.pitch = 50, .start = 0, .length = 100};
    Note mid{.pitch = 64, .start = 10, .length = 100};
    Note high{.pitch = 80, .start = 20, .length = 100};
    a = add_midi_clip(s, keys, 0, 1000, {low, mid, high});
    b = add_midi_clip(s, keys, 2000, 1000, {mid});
    audio = add_clip(s, gtr, "g", 0, 1000);
  }
};

TEST(EventMoreNotes, SelectAndSplit) {
  NotesFixture f;
  Engine e(f.s);
  const auto clips = fmt::format(R"("clips": [{}, {}, {}])", f.a.get(), f.b.get(), f.audio.get());
  // The pitch limits are given in reverse and still act as 60 to 72, matching the two notes at 64.
  // With no `action` the command only reports.
  EXPECT_EQ(
      run(e, "event.select_split_notes", fmt::format(R"({{{}, "pitch_from": 72, "pitch_to": 60}})", clips)),
      parse(R"({"matched": 2, "split": false, "tracks": []})"));
  EXPECT_EQ(e.session(), f.s);
  // Actions are case-sensitive, so `Split` is unknown although `split` works below.
  EXPECT_EQ(error_text(e, "event.select_split_notes", fmt::format(R"({{{}, "action": "Split"}})", clips)),
            "bad parameters for `event.select_split_notes`: unknown action `Split`");
  // An audio clip is passed over when MIDI clips are listed beside it, but a set holding nothing
  // else is refused.
  EXPECT_EQ(error_text(e, "event.select_split_notes", fmt::format(R"({{"clips": [{}]}})", f.audio.get())),
            "bad parameters for `event.select_split_notes`: select MIDI clips");
  const auto r = run(e, "event.select_split_notes",
                     fmt::format(R"({{{}, "pitch_from": 60, "pitch_to": 72, "action": "split"}})", clips));
  EXPECT_EQ(r["matched"], 2);
  // Both source clips lie on the same track, so they share a single new track instead of getting
  // one each.
  ASSERT_EQ(r["tracks"].size(), 1u);
  const auto* made = e.session().track(model::TrackId{r["tracks"][0].get<std::uint64_t>()});
  // Must stop the test when the track is missing, because the checks below dereference the
  // pointer.
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->name, "Keys Split");
  ASSERT_EQ(made->clips().size(), 2u);
  // The new clips keep the timeline positions of their sources, so the moved notes sound at the
  // same time as before.
  EXPECT_EQ(made->clips()[1].start, 2000);
  EXPECT_EQ(made->clips()[1].content.midi()->sequence->notes.size(), 1u);
  EXPECT_EQ(notes_of(e, f.a).size(), 2u);
  // Splitting takes the notes out of the source. This clip loses its only note but remains on the
  // track as an empty clip.
  EXPECT_TRUE(notes_of(e, f.b).empty());
}

TEST(EventMoreNotes, StepInputCreatesExtendsAndStopsAtTheNextClip) {
  Session s;
  const auto keys = add_track(s, "Keys", TrackKind::Instrument);
  add_track(s, "Gtr");
  s.edit.selected_tracks = {keys};
  s.edit.selection = {0, 0};
  Engine e(s);
  auto r = run(e, "event.step_input", R"({"pitches": [60, 64, 67]})");
  EXPECT_EQ(r["notes"], 3);
  // The default step is 480 ticks, or 480 * 25 = 12000 samples. All three pitches share that step,
  // and the new clip is made just long enough for it.
  EXPECT_EQ(r["next"], 12000);
  const ClipId clip{r["clip"].get<std::uint64_t>()};
  EXPECT_EQ(e.session().find_clip(clip)->second->length, 12000);
  EXPECT_EQ(e.session().edit.selection, (time::Range{12000, 12000}));
  r = run(e, "event.step_input", R"({"pitch": 72, "duration": "1/4"})");
  EXPECT_EQ(r["clip"], clip.get());
  // Starts are relative to the clip, so the second step begins at tick 480. A quarter note adds
  // 24000 samples to the clip: 12000 + 24000 = 36000.
  EXPECT_EQ(notes_of(e, clip).back(), (Note{.pitch = 72, .start = 480, .length = 960}));
  EXPECT_EQ(e.session().find_clip(clip)->second->length, 36000);
  r = run(e, "event.step_input", R"({"rest": true, "advance": false})");
  EXPECT_EQ(r["notes"], 0);
  // `next` reports the end of the step, 36000 + 12000, even when `advance` is off and the
  // selection stays. A rest lengthens the clip too.
  EXPECT_EQ(r["next"], 48000);
  EXPECT_EQ(e.session().edit.selection.start, 36000);
  EXPECT_EQ(e.session().find_clip(clip)->second->length, 48000);
  // A clip just ahead caps the growth.
  add_midi_clip(e.session_mut(), keys, 50000, 1000, {});
  e.session_mut().edit.selection = {48000, 48000};
  run(e, "event.step_input", "{}");
  // The step would end at 60000, but the clip stops growing at 50000 so that it does not overlap
  // the next one.
  EXPECT_EQ(e.session().find_clip(clip)->second->length, 50000);
  EXPECT_EQ(error_text(e, "event.step_input", R"({"track": "Gtr"})"),
            "bad parameters for `event.step_input`: `track` is not a MIDI or instrument track");
  // With neither a named track nor a selected one, there is no target to fall back on.
  e.session_mut().edit.selected_tracks.clear();
  EXPECT_EQ(error_text(e, "event.step_input", "{}"),
            "bad parameters for `event.step_input`: select a MIDI or instrument track");
}

TEST(EventMoreNotes, FlattenAndRestore) {
  NotesFixture f;
  Engine e(f.s);
  const auto clips = fmt::format(R"({{"clips": [{}, {}]}})", f.a.get(), f.audio.get());
  // Nothing has been stored yet, so there is nothing to bring back.
  EXPECT_EQ(run(e, "event.restore_performance", clips), parse(R"({"clips": 0})"));
  // Stores the current notes as the performance for the MIDI clip; the audio clip is not counted.
  EXPECT_EQ(run(e, "event.flatten_performance", clips), parse(R"({"clips": 1})"));
  // The stored notes equal the current ones, so nothing changes and the count is 0.
  EXPECT_EQ(run(e, "event.restore_performance", clips), parse(R"({"clips": 0})"));
  run(e, "event.transpose", clips);
  run(e, "event.transpose", fmt::format(R"({{"clips": [{}], "semitones": 5}})", f.a.get()));
  EXPECT_EQ(run(e, "event.restore_performance", clips), parse(R"({"clips": 1})"));
  // The fixture's own session was not edited, so a second engine built from it supplies the
  // original notes.
  EXPECT_EQ(notes_of(e, f.a), notes_of(Engine(f.s), f.a));
  // The stored performance is kept after being restored, so the clip can be restored again after
  // later edits.
  EXPECT_EQ(run(e, "event.midi_ops_window", "{}")["performances"], 1);
}

TEST(EventMoreRecord, PlacesTheTakeFromTheBarOfTheFirstNote) {
  Session s;
  const auto keys = add_track(s, "Keys", TrackKind::Midi);
  Engine e(s);
  EXPECT_EQ(run(e, "event.retrospective_record", R"({"notes": []})"), parse(R"({"recorded": 0})"));
  // The first note listed starts later than the second, and their starts use different units: 5000
  // ticks, and 100000 samples, which are 4000 ticks. The rest of the first note's fields are out
  // of range to show the clamping.
  const auto r = run(e, "event.retrospective_record",
                     R"({"track": "Keys", "notes": [{"start_ticks": 5000, "pitch": 200, "velocity": 0,
                        "channel": 20, "length_ticks": 0}, {"start": 100000}]})");
  EXPECT_EQ(r["recorded"], 2);
  EXPECT_EQ(r["quantized"], false);
  const ClipId clip{r["clip"].get<std::uint64_t>()};
  const auto* c = e.session().find_clip(clip)->second;
  // The earliest note, at tick 4000, lies in the bar from 3840 to 7680, so the clip starts at 3840
  // * 25 = 96000.
  EXPECT_EQ(c->start, 96000);  // bar 2 = tick 3840
  EXPECT_EQ(c->name, "Keys");
  // Notes are sorted and measured from the clip start: 4000 - 3840 = 160. Fields left out give
  // pitch 60 and a length of 240.
  EXPECT_EQ(notes_of(e, clip)[0], (Note{.pitch = 60, .start = 160, .length = 240}));
  // 5000 - 3840 = 1160. Pitch 200 becomes 127, velocity 0 becomes 1, channel 20 becomes 15 and
  // length 0 becomes 1.
  EXPECT_EQ(notes_of(e, clip)[1],
            (Note{.pitch = 127, .velocity = 1, .channel = 15, .start = 1160, .length = 1}));
  // The take is stored as the clip's original when it is recorded, so it can be restored later
  // without flattening first.
  EXPECT_EQ(e.session().midi_originals.at(clip)->notes, notes_of(e, clip));
  // The lenient reading does not extend to the start: 960.0 is refused because it is not an
  // integer, and an entry that is not an object has no start at all.
  for (const char* bad : {R"([{"start_ticks": 960.0}])", R"([5])"})
    EXPECT_EQ(error_text(e, "event.retrospective_record",
                         fmt::format(R"({{"track": {}, "notes": {}}})", keys.get(), bad)),
              "bad parameters for `event.retrospective_record`: each note needs `start` or `start_ticks`");
  // Note fields read leniently: floats round halves away from zero, other kinds give the default.
  const auto lenient =
      run(e, "event.retrospective_record",
          R"({"track": "Keys", "notes": [{"start_ticks": 0, "pitch": 61.5, "velocity": "loud",
                              "channel": 2.4, "length_ticks": 1e300}]})");
  // The huge length is held to 983040 ticks, which is 256 bars of 4/4.
  EXPECT_EQ(notes_of(e, ClipId{lenient["clip"].get<std::uint64_t>()})[0],
            (Note{.pitch = 62, .velocity = 100, .channel = 2, .start = 0, .length = 983040}));
}

TEST(EventMoreRecord, InputQuantizeAppliesAndRestoreBringsBackTheTake) {
  Session s;
  const auto keys = add_track(s, "Keys", TrackKind::Midi);
  s.edit.selected_tracks = {keys};
  Engine e(s);
  // This setting must come before the recording, which reads it. A strength of 150 is clamped to
  // 100, so notes go all the way to the grid.
  EXPECT_EQ(run(e, "event.input_quantize", R"({"enabled": true, "grid": 480, "strength": 150})"),
            parse(R"({"enabled": true, "grid_ticks": 480.0, "strength": 100.0, "swing": 0.0})"));
  const auto r = run(e, "event.retrospective_record", R"({"notes": [{"start_ticks": 500}]})");
  EXPECT_EQ(r["quantized"], true);
  const ClipId clip{r["clip"].get<std::uint64_t>()};
  // 500 is nearer to 480 than to 960. The length keeps its default of 240, since only the start is
  // quantized.
  EXPECT_EQ(notes_of(e, clip)[0].start, 480);
  EXPECT_EQ(notes_of(e, clip)[0].length, 240);
  run(e, "event.restore_performance", fmt::format(R"({{"clips": [{}]}})", clip.get()));
  // The stored original is the take before quantizing, so restoring brings back 500, not 480.
  EXPECT_EQ(notes_of(e, clip)[0].start, 500);
}

TEST(EventMoreSettings, InputQuantizeOffsetsAndRtp) {
  Session s;
  const auto keys = add_track(s, "Keys", TrackKind::Midi);
  const auto gtr = add_track(s, "Gtr");
  Engine e(s);
  const Value fresh = parse(R"({"enabled": false, "grid_ticks": 240.0, "strength": 100.0, "swing": 0.0})");
  EXPECT_EQ(run(e, "event.input_quantize", "{}"), fresh);
  // A triplet eighth is two thirds of 480 ticks, which is 320.
  EXPECT_EQ(run(e, "event.input_quantize", R"({"grid": "1/8t", "enabled": "yes"})")["grid_ticks"], 320.0);
  // A grid of 0 becomes 1 tick, which avoids dividing by zero when notes are snapped.
  EXPECT_EQ(run(e, "event.input_quantize", R"({"grid": 0})")["grid_ticks"], 1.0);
  EXPECT_TRUE(e.undo_history().empty());  // journaled, not undoable

  // 20 seconds would be 960000 samples; the offset is held to 480000, which is 10 seconds.
  const auto offsets = run(e, "event.midi_track_offsets",
                           fmt::format(R"({{"track": {}, "offset": {{"seconds": 20}}}})", keys.get()));
  EXPECT_EQ(offsets,
            parse(fmt::format(R"({{"offsets": [{{"track": {}, "name": "Keys", "offset": 480000.0}}]}})",
                              keys.get())));
  run(e, "event.midi_track_offsets", fmt::format(R"({{"track": {}, "offset": -1}})", gtr.get()));
  // The offset given for the audio track was not kept, so the list still holds just the MIDI
  // track.
  EXPECT_EQ(run(e, "event.midi_track_offsets", "{}")["offsets"].size(), 1u);

  const auto k = std::to_string(keys.get());
  // Settings are stored under the track id followed by the field name. Duration 0 is raised to 1
  // and velocity 300 lowered to 127.
  EXPECT_EQ(run(e, "event.midi_rtp", fmt::format(R"({{"tracks": [{}], "duration": 0, "velocity": 300}})", k)),
            parse(fmt::format(R"({{"rtp": {{"{0}.duration": 1.0, "{0}.velocity": 127.0}}}})", k)));
  EXPECT_EQ(run(e, "event.midi_rtp", "{}")["rtp"].size(), 2u);
  // `clear` wins over values in the same call: the velocity of 10 is not stored.
  EXPECT_EQ(run(e, "event.midi_rtp", fmt::format(R"({{"tracks": [{}], "clear": true, "velocity": 10}})", k)),
            parse(R"({"rtp": {}})"));
}

TEST(EventMoreChords, NamesBarsAndMarksChanges) {
  Session s;
  const auto keys = add_track(s, "Keys", TrackKind::Midi);
  // Fills one whole bar with the given pitches, so each bar analysed holds exactly one chord.
  auto chord = [](std::int64_t bar, std::vector<std::uint8_t> pitches) {
    std::vector<Note> out;
    for (auto p : pitches) out.push_back(Note{.pitch = p, .start = bar * 3840, .length = 3840});
    return out;
  };
  std::vector<Note> notes;
  // The second and fourth bars have the third of the chord lowest, which must give a slash name.
  // The sixth has only a root and a fifth, so it gets no name.
  const std::vector<std::vector<std::uint8_t>> bars{
      {60, 64, 67}, {64, 67, 72}, {57, 60, 64}, {60, 64, 69}, {60, 64, 67, 71}, {60, 67}, {60, 64, 67}};
  for (std::size_t i = 0; i < bars.size(); ++i)
    for (const auto& n : chord(static_cast<std::int64_t>(i), bars[i])) notes.push_back(n);
  add_midi_clip(s, keys, 0, 7 * 96000, notes);
  Engine e(s);
  const auto r = run(e, "event.extract_chords", R"({"start": 0, "end": 672000})");
  std::vector<std::string> names;
  for (const auto& c : r["chords"]) names.push_back(c["chord"].get<std::string>());
  EXPECT_EQ(names, (std::vector<std::string>{"C", "C/E", "Am", "Am/C", "Cmaj7", "C"}));
  // Seven bars give six names. The last is index 5 but bar 7, because the unnamed bar is skipped
  // without shifting the bar numbers.
  EXPECT_EQ(r["chords"][5]["bar"], 7);
  EXPECT_EQ(r["markers"], 6);
  EXPECT_EQ(e.session().markers[1].ruler, 2);
  // The second chord's marker sits at the start of bar 2, one bar of 96000 samples in.
  EXPECT_EQ(e.session().markers[1].start, 96000);
  // A selection starting mid-bar names that bar from the selection start.
  Engine f(s);
  const auto mid = run(f, "event.extract_chords", R"({"start": 48000, "end": 96000})");
  EXPECT_EQ(mid["chords"], parse(R"([{"bar": 1, "chord": "C", "at": 48000}])"));
  // A power chord names nothing; far-apart bars are still found across a long empty stretch.
  Session far;
  const auto k = add_track(far, "Keys", TrackKind::Midi);
  std::vector<Note> spread;
  // A root and a fifth without a third, so bar 1 adds nothing to the result.
  for (std::uint8_t p : {60, 67}) spread.push_back(Note{.pitch = p, .start = 0, .length = 3840});
  for (std::uint8_t p : {65, 69, 72})
    spread.push_back(Note{.pitch = p, .start = 3840 * 100000, .length = 3840});
  // The length is about 9.6 billion samples, which does not fit in 32 bits, so the product has to
  // be computed in 64 bits.
  add_midi_clip(far, k, 0, std::int64_t{96000} * 100001, spread);
  Engine g(far);
  const auto r2 = run(g, "event.extract_chords", R"({"start": 0, "end": 1099511627776})");
  // Bar 100001 follows 100000 full bars, so it starts at 100000 * 96000 = 9600000000 samples.
  EXPECT_EQ(r2["chords"], parse(R"([{"bar": 100001, "chord": "F", "at": 9600000000}])"));
  (void)kTick;
}

// Short bursts every `every` samples over `seconds`, as one mono source.
model::SourceId clicks(Session& s, std::int64_t every, std::int64_t seconds) {
  std::vector<float> samples(static_cast<std::size_t>(seconds * s.sample_rate), 0.0f);
  for (std::size_t at = static_cast<std::size_t>(every / 2); at + 480 < samples.size();
       at += static_cast<std::size_t>(every))
    for (std::size_t i = 0; i < 480; ++i) samples[at + i] = (i % 2) ? 0.8f : -0.8f;
  return io::add_source(s, "clicks", audio_io::AudioBuffer{{samples}, s.sample_rate}, std::nullopt,
                        audio_io::FileFormat::Wav);
}

TEST(EventMoreBeats, TracesClicksCutsAndSetsTheTempo) {
  Session s;
  const auto drums = add_track(s, "Drums");
  const auto keys = add_track(s, "Keys", TrackKind::Midi);
  const auto source = clicks(s, 24000, 4);
  auto& pl = *s.track_mut(drums)->active_mut();
  pl.clips.mut().push_back(Clip::audio(s.new_clip_id(), "d", source, 0, 0, 192000));
  // Has no notes to analyse; it is there to show that cuts also apply to the MIDI tracks listed.
  add_midi_clip(s, keys, 0, 192000, {});
  Engine e(s);
  const auto tracks = fmt::format(R"("tracks": [{}, {}])", drums.get(), keys.get());
  EXPECT_EQ(error_text(e, "event.beat_tracer", fmt::format(R"({{{}, "start": 10, "end": 10}})", tracks)),
            "bad parameters for `event.beat_tracer`: select a range to analyse");
  // 20 minutes are 20 * 60 * 48000 = 57600000 samples, so this range is one sample too long.
  EXPECT_EQ(error_text(e, "event.beat_tracer", fmt::format(R"({{{}, "start": 0, "end": 57600001}})", tracks)),
            "bad parameters for `event.beat_tracer`: analyse at most 20 minutes at a time");
  const auto r =
      run(e, "event.beat_tracer",
          fmt::format(R"({{{}, "start": 0, "end": 192000, "separate": true, "set_tempo": true}})", tracks));
  // Eight bursts were written, but detection may miss some at the edges, so the test asks for at
  // least six and takes later counts from the reply.
  ASSERT_GE(r["count"].get<int>(), 6) << r.dump();
  ASSERT_TRUE(r["bpm"].is_number()) << r.dump();
  const double bpm = r["bpm"].get<double>();
  // Bursts 24000 samples apart are half a second apart, which is 120 bpm. The tolerance allows for
  // estimated onsets.
  EXPECT_NEAR(bpm, 120.0, 3.0);
  EXPECT_EQ(e.session().tempo.tempos[0].bpm, bpm);
  // Both tracks are cut at every retained onset, the MIDI track too.
  EXPECT_EQ(r["separated"].get<std::size_t>(), 2 * r["count"].get<std::size_t>());
  // Each cut adds one clip, so a single clip with n cuts becomes n + 1.
  EXPECT_EQ(e.session().track(keys)->clips().size(), r["count"].get<std::size_t>() + 1);
  // The cuts on both tracks and the new tempo form one undo step.
  ASSERT_TRUE(e.undo());
  EXPECT_EQ(e.session(), s);
  // Only MIDI listed: nothing to analyse, no tempo.
  EXPECT_EQ(
      run(e, "event.beat_tracer", fmt::format(R"({{"tracks": [{}], "start": 0, "end": 1000}})", keys.get())),
      parse(R"({"beats": [], "count": 0, "bpm": null, "separated": 0})"));
}

// Single-sample clicks are reported at their own sample on the timeline, wherever the clip sits and
// wherever it starts in its source.
TEST(EventMoreBeats, ClicksAreReportedAtTheirSample) {
  // A click at source sample p appears on the timeline at clip_start + p - source_offset. For p =
  // 24000 that is 25000 with the clip at 1000, and 23500 with an offset of 500. `range_start` must
  // not shift the results.
  struct Case {
    std::int64_t clip_start, source_offset, range_start;
    std::vector<std::int64_t> beats;
  };
  const Case cases[] = {
      {0, 0, 0, {24000, 48000, 72000, 96000}},
      {1000, 0, 0, {25000, 49000, 73000, 97000}},
      {0, 500, 0, {23500, 47500, 71500, 95500}},
      {0, 0, 10000, {24000, 48000, 72000, 96000}},
  };
  for (const auto& c : cases) {
    Session s;
    const auto drums = add_track(s, "Drums");
    std::vector<float> samples(120000, 0.0f);
    // The first click is at source sample 0, but none of the cases expects a beat for it.
    for (std::size_t at = 0; at < samples.size(); at += 24000) samples[at] = 0.9f;
    const auto source = io::add_source(s, "clicks", audio_io::AudioBuffer{{samples}, s.sample_rate},
                                       std::nullopt, audio_io::FileFormat::Wav);
    // The length is shortened by the offset so that the clip ends where its source ends.
    s.track_mut(drums)->active_mut()->clips.mut().push_back(
        Clip::audio(s.new_clip_id(), "d", source, c.source_offset, c.clip_start, 120000 - c.source_offset));
    Engine e(s);
    const auto r =
        run(e, "event.beat_tracer",
            fmt::format(R"({{"tracks": [{}], "start": {}, "end": 130000}})", drums.get(), c.range_start));
    // Compared exactly, with no tolerance, so an error of a single sample fails the test.
    EXPECT_EQ(r["beats"], Value(c.beats)) << c.clip_start << " " << c.source_offset << " " << c.range_start;
  }
}

}  // namespace
}  // namespace halvorin::engine
