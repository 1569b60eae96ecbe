// The event table: tempo, meter and time rows, note edits over clip sets, memory locations.

#include "test_support.hpp"

#include <halvorin/model/auto_param.hpp>

#include <gtest/gtest.h>

namespace halvorin::engine {
namespace {

using namespace testing;
using json::Value;
using midi::Note;
using model::markers::MarkerKind;

// Runs event and marker commands by id with JSON parameters, then checks three things: the JSON
// reply, the session the engine now holds, and the number of undo entries. Fixtures build a
// session first and hand it to the engine, which works on its own copy, so the fixture's session
// stays usable as the expected state after an undo. Unless a test sets another tempo, positions
// are samples at 48000 Hz and 120 bpm with 960 ticks to the quarter note, so one tick is 25
// samples. Table-driven cases that edit notes or add markers build a fresh engine per row, so that
// one row's result cannot feed the next.
Note note(std::int64_t start, std::uint8_t pitch, std::int64_t length = 240, std::uint8_t velocity = 100) {
  Note n;
  n.start = start;
  n.pitch = pitch;
  n.length = length;
  n.velocity = velocity;
  return n;
}

// ---- tempo, meter, key ------------------------------------------------------------------------------

TEST(EventTempo, SetsReplacesAndRefuses) {
  Engine e;
  // A new session already has a tempo at tick 0, so this replaces that event and the count stays
  // at one.
  EXPECT_EQ(run(e, "event.tempo", R"({"bpm": 90})"), parse(R"({"tick": 0, "bpm": 90.0})"));
  EXPECT_EQ(e.session().tempo.tempos.size(), 1u);
  EXPECT_EQ(e.session().tempo.tempos[0].bpm, 90.0);
  // One second at 90 bpm is 1.5 quarter notes.
  EXPECT_EQ(run(e, "event.tempo", R"({"bpm": 1000, "at": 48000})"),
            parse(R"({"tick": 1440, "bpm": 1000.0})"));
  EXPECT_EQ(e.session().tempo.tempos.size(), 2u);
  // A missing `bpm` is reported as NaN. The limit of 1000 is accepted above, and 1001 is the first
  // whole number past it. The last row shows that a malformed `start` is refused even though a
  // valid `at` is given.
  const struct {
    const char* params;
    const char* message;
  } failures[] = {
      {"{}", "bad parameters for `event.tempo`: invalid tempo NaN"},
      {R"({"bpm": 1001})", "bad parameters for `event.tempo`: invalid tempo 1001"},
      {R"({"bpm": 4})", "bad parameters for `event.tempo`: invalid tempo 4"},
      {R"({"bpm": 100, "at": 0, "start": "nonsense"})",
       "bad parameters for `event.tempo`: cannot parse position `nonsense`"},
  };
  // Taken after the two successful edits, so the refused commands must leave both the session and
  // the two undo entries as they are.
  const auto before = e.snapshot();
  for (const auto& f : failures)
    EXPECT_EQ(error_text(e, "event.tempo", parse(f.params)), f.message) << f.params;
  // The shared handler names `event.tempo` for the constant row too.
  EXPECT_EQ(error_text(e, "event.tempo_constant", parse("{}")), failures[0].message);
  EXPECT_EQ(e.session(), *before);
  EXPECT_EQ(e.undo_history().size(), 2u);
}

TEST(EventTempo, ConstantPlacesOneEventAtTheRangeStart) {
  Engine e;
  // Direct edits through `session_mut` prepare the state without running a command, so the undo
  // below takes back just the command and leaves these events in place.
  auto& t = e.session_mut().tempo;
  ASSERT_TRUE(t.set_tempo(960, 100.0));
  ASSERT_TRUE(t.set_tempo(1920, 140.0));
  // 12000 samples / 25 = tick 480. The range runs past the events at 960 and 1920, yet both
  // survive, because the command writes one event at the start and does not clear the range.
  EXPECT_EQ(run(e, "event.tempo_constant", R"({"bpm": 60, "start": 12000, "end": 96000})"),
            parse(R"({"tick": 480, "bpm": 60.0})"));
  const auto& tempos = e.session().tempo.tempos;
  ASSERT_EQ(tempos.size(), 4u);
  EXPECT_EQ(tempos[1].tick, 480);
  EXPECT_EQ(tempos[2].bpm, 100.0);
  EXPECT_EQ(tempos[3].bpm, 140.0);
  ASSERT_TRUE(e.undo());
  EXPECT_EQ(e.session().tempo.tempos.size(), 3u);
}

TEST(EventTempo, RemoveKeepsTheFirstAndNeedsAnExactTick) {
  Engine e;
  ASSERT_TRUE(e.session_mut().tempo.set_tempo(960, 100.0));  // at 24000 samples
  // With no position given nothing is removed: the session's first tempo has to stay, since later
  // ones depend on a starting value.
  EXPECT_EQ(run(e, "event.tempo_remove", "{}"), parse(R"({"removed": false})"));
  // 25 samples past the event is 5/6 of a tick at the 100 bpm in force there, which does not
  // resolve to tick 960, so nothing matches.
  EXPECT_EQ(run(e, "event.tempo_remove", R"({"at": 24025})"), parse(R"({"removed": false})"));
  EXPECT_EQ(run(e, "event.tempo_remove", R"({"at": 24000})"), parse(R"({"removed": true})"));
  EXPECT_EQ(e.session().tempo.tempos.size(), 1u);
}

TEST(EventMeter, ClampsChecksAndSnapsToTheBar) {
  Engine e;
  // Out-of-range values are clamped before the check: 100 becomes 64 and 0 becomes 1.
  EXPECT_EQ(run(e, "event.meter", R"({"numerator": 100, "denominator": 0})"), parse(R"({"meter": "64/1"})"));
  // 3 is within range but is not a valid note value, so it is refused instead of clamped. The 4 in
  // the message shows that a missing numerator reads as 4, not as the 64 set just above.
  EXPECT_EQ(error_text(e, "event.meter", parse(R"({"denominator": 3})")),
            "bad parameters for `event.meter`: invalid meter 4/3");
  Engine f;
  // A bar lasts two seconds at 120 bpm (96000 samples); bar 3 starts at tick 7680, its middle is 240000.
  EXPECT_EQ(run(f, "event.meter", R"({"numerator": 7, "denominator": 8, "at": 240000})"),
            parse(R"({"meter": "7/8"})"));
  // Index 0 is the meter the session starts with. Sample 240000 is tick 9600, which snaps back to
  // the bar line at 7680.
  const auto& meters = f.session().tempo.meters;
  ASSERT_EQ(meters.size(), 2u);
  EXPECT_EQ(meters[1].tick, 7680);
  EXPECT_EQ(meters[1].numerator, 7u);
}

TEST(EventTempo, ScaleIsAllOrNothing) {
  Engine e;
  // Doubling gives 240 for the first event, which is valid, but 1200 for this one, which exceeds
  // the limit of 1000.
  ASSERT_TRUE(e.session_mut().tempo.set_tempo(960, 600.0));
  EXPECT_EQ(error_text(e, "event.tempo_scale", parse(R"({"factor": 2})")),
            "bad parameters for `event.tempo_scale`: invalid tempo 1200");
  // The first event must still be 120: one invalid result stops the scaling before anything is
  // written.
  EXPECT_EQ(e.session().tempo.tempos[0].bpm, 120.0);
  // A missing factor acts as 1, so both tempos keep their values.
  EXPECT_EQ(run(e, "event.tempo_scale", "{}"), Value::object());
  EXPECT_EQ(e.session().tempo.tempos[1].bpm, 600.0);
  run(e, "event.tempo_scale", R"({"factor": 0.5})");
  EXPECT_EQ(e.session().tempo.tempos[0].bpm, 60.0);
  EXPECT_EQ(e.session().tempo.tempos[1].bpm, 300.0);
}

TEST(EventKey, OneKeyPerPositionSorted) {
  Engine e;
  run(e, "event.add_key_change", R"({"key": "D minor", "at": 500})");
  // Without a `key` the change is C major. It is added after the one at 500 but must be stored
  // ahead of it.
  run(e, "event.add_key_change", R"({"at": 100})");
  // Replaces D minor, because a second key at the same position overwrites the first.
  run(e, "event.add_key_change", R"({"key": "E major", "at": 500})");
  using P = std::pair<std::int64_t, std::string>;
  EXPECT_EQ(e.session().key_signatures, (std::vector<P>{{100, "C major"}, {500, "E major"}}));
  EXPECT_EQ(run(e, "event.renumber_bars", "{}"), parse(R"({"note": "bars start at 1"})"));
  // Three key changes make three entries; renumbering the bars only answers with a note and adds
  // none.
  EXPECT_EQ(e.undo_history().size(), 3u);
}

// ---- insert and cut time ----------------------------------------------------------------------------

struct TimeFixture {
  Session s;
  TrackId track;
  ClipId spanning, later;
  TimeFixture() {
    track = add_track(s, "A");
    spanning = add_clip(s, track, "a", 0, 1000);
    later = add_clip(s, track, "b", 2000, 500);
    auto& lane = s.track_mut(track)->lane_mut(model::automation::AutoParam::volume());
    for (std::int64_t t : {100, 600, 900, 1200}) lane.set_point(t, 0.5f);
    s.add_marker("before", MarkerKind::Selection, 200, 1500);
    s.add_marker("at start", MarkerKind::Marker, 500, 500);
    s.add_marker("at end", MarkerKind::Marker, 1000, 1000);
  }
  // Reads from the engine's session using the fixture's track id, which stays valid in the
  // engine's copy. The lane is dereferenced unchecked, so call this only where the volume lane
  // exists.
  std::vector<std::int64_t> point_times(const Engine& e) const {
    std::vector<std::int64_t> out;
    for (const auto& p : e.session().track(track)->lane(model::automation::AutoParam::volume())->points)
      out.push_back(p.at);
    return out;
  }
};

TEST(EventTime, InsertSplitsAndMovesEverythingFromTheStart) {
  TimeFixture f;
  Engine e(f.s);
  EXPECT_EQ(error_text(e, "event.insert_time", parse(R"({"start": 500})")),
            "bad parameters for `event.insert_time`: give `start` and `length` or `end`");
  EXPECT_EQ(run(e, "event.insert_time", R"({"start": 500, "length": 300})"), parse(R"({"inserted": 300})"));
  const auto& clips = e.session().track(f.track)->clips();
  // The clip from 0 to 1000 is split at 500. Its second half moves by 300 to 800, and the clip at
  // 2000 moves to 2300.
  ASSERT_EQ(clips.size(), 3u);
  EXPECT_EQ(clips[0].start, 0);
  EXPECT_EQ(clips[0].length, 500);
  EXPECT_EQ(clips[1].start, 800);
  EXPECT_EQ(clips[1].length, 500);
  EXPECT_EQ(clips[2].start, 2300);
  // The point at 100 lies before the insertion and stays; 600, 900 and 1200 each gain 300.
  EXPECT_EQ(f.point_times(e), (std::vector<std::int64_t>{100, 900, 1200, 1500}));
  const auto& m = e.session().markers;
  EXPECT_EQ(m[0].start, 200);
  EXPECT_EQ(m[0].end, 1500);  // begins before the insertion point: keeps its end
  // A marker exactly at the insertion point counts as after it and moves, 500 + 300 = 800.
  EXPECT_EQ(m[1].start, 800);
  EXPECT_EQ(m[2].start, 1300);
  // One undo must reverse the split and every move together.
  ASSERT_TRUE(e.undo());
  EXPECT_EQ(e.session(), f.s);
}

TEST(EventTime, CutRemovesTheSpanAndClosesTheGap) {
  TimeFixture f;
  Engine e(f.s);
  EXPECT_EQ(error_text(e, "event.cut_time", parse(R"({"start": 500, "end": 500})")),
            "bad parameters for `event.cut_time`: selection is empty");
  EXPECT_EQ(run(e, "event.cut_time", R"({"start": 500, "end": 1000})"), parse(R"({"removed": 500})"));
  const auto& clips = e.session().track(f.track)->clips();
  // The part of the first clip from 500 to 1000 is exactly the removed span, so it disappears and
  // two clips remain, the later one moved from 2000 to 1500.
  ASSERT_EQ(clips.size(), 2u);
  EXPECT_EQ(clips[0].length, 500);
  EXPECT_EQ(clips[1].start, 1500);
  // The points at 600 and 900 fall inside the cut and go; 1200 - 500 = 700.
  EXPECT_EQ(f.point_times(e), (std::vector<std::int64_t>{100, 700}));
  const auto& m = e.session().markers;
  // The span includes its start but not its end: the marker at 500 is dropped, while the one at
  // 1000 survives and moves to 500.
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].name, "before");
  // A marker that begins before the cut keeps its end, even though 500 samples were taken out
  // beneath it.
  EXPECT_EQ(m[0].end, 1500);
  EXPECT_EQ(m[1].name, "at end");
  EXPECT_EQ(m[1].start, 500);
}

// ---- note edits over clip sets ------------------------------------------------------------------------

struct MidiFixture {
  Session s;
  TrackId track, audio;
  ClipId clip, audio_clip;
  MidiFixture(std::vector<Note> notes) {
    track = add_track(s, "Keys", TrackKind::Midi);
    audio = add_track(s, "Gtr");
    clip = add_midi_clip(s, track, 0, 96000, std::move(notes));
    audio_clip = add_clip(s, audio, "a", 0, 1000);
  }
  // `extra` is spliced in after the array and inside the object, so it must be empty or begin with
  // a comma.
  std::string clips(const char* extra = "") const {
    return fmt::format(R"({{"clips": [{}, {}]{}}})", clip.get(), audio_clip.get(), extra);
  }
};

TEST(EventNotes, QuantizeGridValues) {
  // For a note at 250, spaces around a name are ignored and 1/8 gives 480, the nearer of 0 and
  // 480. The unlisted 1/12 and the non-integer 480.0 both fall back to the 240-tick grid. Zero and
  // negative grids leave the note where it is, and a very large grid pulls it back to 0.
  const struct {
    const char* grid;
    std::int64_t start;
  } cases[] = {
      {R"(" 1/8 ")", 480}, {R"("1/16")", 240}, {R"("1/12")", 240}, {"480.0", 240},
      {"0", 250},          {"100000", 0},      {R"("bar")", 0},    {"-3", 250},
  };
  for (const auto& c : cases) {
    MidiFixture f({note(250, 60)});
    Engine e(f.s);
    EXPECT_EQ(run(e, "event.quantize", f.clips(fmt::format(R"(, "grid": {})", c.grid).c_str())),
              parse(R"({"notes": 1})"));
    EXPECT_EQ(notes_of(e, f.clip)[0].start, c.start) << c.grid;
    // Quantizing moves the start and leaves the length alone.
    EXPECT_EQ(notes_of(e, f.clip)[0].length, 240) << c.grid;
  }
}

TEST(EventNotes, QuantizeStrength) {
  // The default grid of 240 pulls the note from 200 by 40 ticks at full strength, so 50 percent
  // gives 220. 250 is clamped to 100 and -5 to 0.
  const struct {
    const char* strength;
    std::int64_t start;
  } cases[] = {{"50", 220}, {"250", 240}, {"-5", 200}};
  for (const auto& c : cases) {
    MidiFixture f({note(200, 60)});
    Engine e(f.s);
    run(e, "event.quantize", f.clips(fmt::format(R"(, "strength": {})", c.strength).c_str()));
    EXPECT_EQ(notes_of(e, f.clip)[0].start, c.start) << c.strength;
  }
}

TEST(EventNotes, TransposeClampsAndCountsRepeats) {
  MidiFixture f({note(0, 60), note(10, 100)});
  Engine e(f.s);
  // -3.6 rounds to -4, and a clip listed twice is processed twice: 60 - 4 - 4 = 52. The reply
  // counts 2 notes in each pass, hence 4.
  const auto twice = fmt::format(R"({{"clips": [{0}, {0}], "semitones": -3.6}})", f.clip.get());
  EXPECT_EQ(run(e, "event.transpose", twice), parse(R"({"notes": 4})"));
  EXPECT_EQ(notes_of(e, f.clip)[0].pitch, 52);
  run(e, "event.transpose", f.clips(R"(, "semitones": 200)"));
  EXPECT_EQ(notes_of(e, f.clip)[0].pitch, 127);
  EXPECT_EQ(notes_of(e, f.clip)[1].pitch, 127);
}

TEST(EventNotes, VelocityChanges) {
  // Results stay within 1 to 127. A `set` of 64.5 is not an integer and is ignored, leaving only
  // the addition: 10 + 10 = 20 and 120 + 10 capped at 127. Limits given in reverse are put in
  // order, so 100 and 20 act as the range 20 to 100.
  const struct {
    const char* params;
    std::uint8_t low, high;  // results for velocities 10 and 120
  } cases[] = {
      {R"("set": 0)", 1, 1},
      {R"("set": 64.5, "add": 10)", 20, 127},
      {R"("min": 100, "max": 20)", 20, 100},
      {R"("scale": 0.5)", 5, 60},
      {"", 10, 120},
  };
  for (const auto& c : cases) {
    MidiFixture f({note(0, 60, 240, 10), note(10, 61, 240, 120)});
    Engine e(f.s);
    run(e, "event.change_velocity", f.clips(*c.params ? (std::string(", ") + c.params).c_str() : ""));
    EXPECT_EQ(notes_of(e, f.clip)[0].velocity, c.low) << c.params;
    EXPECT_EQ(notes_of(e, f.clip)[1].velocity, c.high) << c.params;
  }
}

TEST(EventNotes, DurationChanges) {
  // With no parameters a note is stretched to the start of the next, and the last keeps its length
  // since nothing follows it. A `legato` of 50 stops 50 ticks short: 1000 - 50 = 950. A negative
  // length becomes 1, a scale of 1000 multiplies by only 100, and the non-integer `set` is
  // ignored, leaving 100 + 7.
  const struct {
    const char* params;
    std::int64_t first, last;  // lengths of the notes at 0 and 1000 (both 100 long)
  } cases[] = {
      {"", 1000, 100},
      {R"("legato": 50)", 950, 100},
      {R"("set": -5)", 1, 1},
      {R"("scale": 1000)", 10000, 10000},
      {R"("set": 2.5, "add": 7)", 107, 107},
  };
  for (const auto& c : cases) {
    MidiFixture f({note(0, 60, 100), note(1000, 61, 100)});
    Engine e(f.s);
    run(e, "event.change_duration", f.clips(*c.params ? (std::string(", ") + c.params).c_str() : ""));
    EXPECT_EQ(notes_of(e, f.clip)[0].length, c.first) << c.params;
    EXPECT_EQ(notes_of(e, f.clip)[1].length, c.last) << c.params;
  }
}

TEST(EventNotes, RemoveDuplicatesAndEmptySets) {
  MidiFixture f({note(0, 60, 100), note(0, 60, 300), note(5, 60)});
  Engine e(f.s);
  EXPECT_EQ(run(e, "event.remove_duplicate_notes", f.clips()), parse(R"({"removed": 1})"));
  // Notes are duplicates when start and pitch match, whatever their length. The longer of the two
  // is kept, and the note at 5 does not count as a repeat.
  EXPECT_EQ(notes_of(e, f.clip)[0].length, 300);
  // Nothing selected and nothing named: the guard refuses.
  EXPECT_EQ(error_text(e, "event.transpose", parse("{}")),
            "`event.transpose` is not available: nothing is selected");
  // Naming a clip satisfies the guard even when no such clip exists, so this succeeds with zero
  // notes edited.
  EXPECT_EQ(run(e, "event.transpose", R"({"clips": [999]})"), parse(R"({"notes": 0})"));
}

TEST(EventNotes, AddNote) {
  MidiFixture f({});
  Engine e(f.s);
  EXPECT_EQ(run(e, "event.midi_note", fmt::format(R"({{"clip": {}}})", f.clip.get())),
            parse(R"({"notes": 1})"));
  Note expected = note(0, 60, 960);
  // The helper does not set a release velocity, so the expected default must be filled in before
  // comparing whole notes.
  expected.release_velocity = 64;
  EXPECT_EQ(notes_of(e, f.clip)[0], expected);
  // Only the first clip of the set gets the note; an audio clip is refused.
  EXPECT_EQ(run(e, "event.midi_note",
                fmt::format(R"({{"clips": [{}, {}], "pitch": 200}})", f.clip.get(), f.clip.get())),
            parse(R"({"notes": 2})"));
  EXPECT_EQ(error_text(e, "event.midi_note", parse(fmt::format(R"({{"clip": {}}})", f.audio_clip.get()))),
            "bad parameters for `event.midi_note`: not a MIDI clip");
  e.session_mut().edit.selected_tracks = {f.track};
  // The selection starts past the clip's end at 96000, so the selected track offers no clip to
  // fall back on.
  e.session_mut().edit.selection = {200000, 300000};
  EXPECT_EQ(error_text(e, "event.midi_note", parse("{}")),
            "bad parameters for `event.midi_note`: `clip` required");
}

TEST(EventNotes, AllNotesOffQueuesARequestOnly) {
  Engine e;
  // Compared as a difference, so the test does not depend on requests queued when the engine is
  // created.
  const auto before = e.transport_requests().size();
  EXPECT_EQ(run(e, "event.all_notes_off", "{}"), Value::object());
  ASSERT_EQ(e.transport_requests().size(), before + 1);
  EXPECT_EQ(static_cast<int>(e.transport_requests().back().kind), 10);
  EXPECT_TRUE(e.undo_history().empty());
}

// ---- memory locations ---------------------------------------------------------------------------------

TEST(Markers, NumbersNamesAndGaps) {
  Engine e;
  for (int i = 1; i <= 3; ++i)
    EXPECT_EQ(run(e, "markers.add", fmt::format(R"({{"at": {}}})", i * 100))["number"], i);
  EXPECT_EQ(e.session().markers[2].name, "Marker 3");
  run(e, "markers.delete", R"({"number": 2})");
  // The new number is one past the highest in use, 4, and the gap left by 2 is not filled.
  const auto r = run(e, "markers.add", R"({"at": 50, "ruler": 9})");
  EXPECT_EQ(r["number"], 4);
  const auto& m = e.session().markers;
  ASSERT_EQ(m.size(), 3u);
  // The default name follows the count, two remaining plus one, not the number 4, so two markers
  // are now called `Marker 3`. The new one is first because markers are ordered by position.
  EXPECT_EQ(m[0].name, "Marker 3");
  EXPECT_EQ(m[0].ruler, 5);
  EXPECT_EQ(r["id"], m[0].id.get());
  // A given number decides the lookup: the valid name beside it is not tried once 7 is not found.
  EXPECT_EQ(error_text(e, "markers.delete", parse(R"({"number": 7, "name": "Marker 1"})")),
            "bad parameters for `markers.delete`: unknown memory location (give `number`, `id` or `name`)");
}

TEST(Markers, AddRanges) {
  Session s;
  s.edit.selection = {1000, 3000};
  // A `start` without an `end` is ignored in favour of the selection. Kinds are case-sensitive, so
  // `Selection` falls back to a plain marker with no length. Rulers are rounded and kept at 1 or
  // above: -3 becomes 1 and 2.5 becomes 3. A negative `at` becomes 0 and, with no end given, also
  // sets the end.
  const struct {
    const char* params;
    std::int64_t start, end;
    MarkerKind kind;
    std::uint8_t ruler;
  } cases[] = {
      {R"({"start": 5})", 1000, 1000, MarkerKind::Marker, 1},
      {R"({"kind": "selection"})", 1000, 3000, MarkerKind::Selection, 1},
      {R"({"kind": "Selection", "ruler": -3})", 1000, 1000, MarkerKind::Marker, 1},
      {R"({"kind": "none", "start": 10, "end": 20, "ruler": 2.5})", 10, 20, MarkerKind::None, 3},
      {R"({"at": -50, "kind": "selection"})", 0, 0, MarkerKind::Selection, 1},
  };
  for (const auto& c : cases) {
    Engine e(s);
    run(e, "markers.add", c.params);
    const auto& m = e.session().markers.at(0);
    EXPECT_EQ(std::tie(m.start, m.end, m.kind, m.ruler), std::tie(c.start, c.end, c.kind, c.ruler))
        << c.params;
  }
  Engine e(s);
  e.transport() = {.position = 777, .playing = true};
  run(e, "markers.add", "{}");
  // While playing, a marker starts at the transport position and ends at the selection start.
  EXPECT_EQ(e.session().markers[0].start, 777);
  EXPECT_EQ(e.session().markers[0].end, 1000);
}

TEST(Markers, EditRecallAndStep) {
  Session s;
  s.add_marker("one", MarkerKind::Marker, 100, 100);
  s.add_marker("two", MarkerKind::Selection, 500, 900);
  s.add_marker("three", MarkerKind::None, 700, 700);
  s.add_marker("four", MarkerKind::Marker, 700, 700);
  Engine e(s);
  // `name` picks the marker and does not rename it; that takes `rename`. The call still adds one
  // of the three undo entries counted below.
  run(e, "markers.edit", R"({"number": 1, "name": "x"})");
  EXPECT_EQ(e.session().markers[0].name, "one");
  run(e, "markers.edit", R"({"number": 1, "rename": "x", "comments": "c"})");
  EXPECT_EQ(e.session().markers[0].name, "x");
  // Moving keeps the length of 400, so the end becomes 1400, and the list is sorted again, which
  // puts this marker last.
  run(e, "markers.edit", R"({"name": "two", "at": 1000})");
  EXPECT_EQ(e.session().markers.back().name, "two");
  EXPECT_EQ(e.session().markers.back().end, 1400);
  EXPECT_EQ(e.undo_history().size(), 3u);

  EXPECT_EQ(run(e, "markers.recall", R"({"name": "two"})"), parse(R"({"at": 1000})"));
  EXPECT_EQ(e.session().edit.selection, (time::Range{1000, 1400}));
  EXPECT_EQ(run(e, "markers.recall", R"({"name": "three"})"), parse(R"({"at": 700})"));
  // Recalling a marker of kind `None` moves the playhead but leaves the selection as it was.
  EXPECT_EQ(e.session().edit.selection, (time::Range{1000, 1400}));
  EXPECT_EQ(e.session().edit.playhead, 700);
  EXPECT_EQ(e.transport_requests().back(), (TransportRequest{TransportRequest::Kind::Locate, 700}));

  // Stepping starts from the selection start, 1000, not from the playhead at 700, so no marker
  // lies ahead.
  EXPECT_EQ(run(e, "markers.next", "{}"), parse(R"({"moved": false})"));
  EXPECT_EQ(run(e, "markers.previous", "{}"), parse(R"({"at": 700})"));
  // The search is strictly earlier than 700, so both markers sharing that position are passed in
  // one step.
  EXPECT_EQ(run(e, "markers.previous", "{}"), parse(R"({"at": 100})"));
  EXPECT_EQ(run(e, "markers.next", "{}"), parse(R"({"at": 700})"));
  EXPECT_EQ(e.session().edit.selection, (time::Range{700, 700}));
  // Recalling and stepping change the selection and playhead without adding undo entries.
  EXPECT_EQ(e.undo_history().size(), 3u);
}

}  // namespace
}  // namespace halvorin::engine
