// The midi table: a new MIDI clip, and single notes of a clip addressed by index.

#include "test_support.hpp"

#include <gtest/gtest.h>

namespace halvorin::engine {
namespace {

using namespace testing;
using json::Value;
using midi::Note;

// The MIDI clip holds notes at ticks 0, 100 and 200, each 50 long; the audio track and clip serve
// as wrong targets. Tests hand the engine a copy of `s`, so `s` itself stays the untouched state
// to compare with.
struct Fixture {
  Session s;
  TrackId keys, gtr;
  ClipId clip, audio;
  Fixture() {
    keys = add_track(s, "Keys", TrackKind::Instrument);
    gtr = add_track(s, "Gtr");
    clip = s.new_clip_id();
    midi::Sequence seq;
    for (std::int64_t i = 0; i < 3; ++i)
      seq.notes.push_back(Note{.pitch = 60, .start = i * 100, .length = 50});
    auto& pl = *s.track_mut(keys)->active_mut();
    pl.clips.mut().push_back(Clip::midi(clip, "m", 0, 48000, std::move(seq)));
    audio = add_clip(s, gtr, "a", 0, 1000);
  }
  // `extra` has to be empty or start with a comma, since it is pasted right after the clip id. The
  // doubled braces are fmt's way of writing single ones.
  std::string with(std::string_view extra) const {
    return fmt::format(R"({{"clip": {}{}}})", clip.get(), extra);
  }
  // The reference points into the engine's session, so fetch it again after each command or undo
  // and do not keep it.
  const std::vector<Note>& notes(const Engine& e) const {
    return e.session().find_clip(clip)->second->content.midi()->sequence->notes;
  }
};

TEST(MidiNotes, ErrorsOfTheClipReader) {
  // A string or a negative number does not count as an id at all. For the unknown clip 999 the
  // wording depends on the command: listing says it is not a MIDI clip, adding says there is no
  // such clip. Index 3 is the first one past the three notes.
  Fixture f;
  Engine e(f.s);
  const struct {
    const char* id;
    std::string params;
    const char* message;
  } cases[] = {
      {"midi.notes", R"({"clip": "1"})", "bad parameters for `midi.notes`: `clip` id required"},
      {"midi.notes", R"({"clip": -1})", "bad parameters for `midi.notes`: `clip` id required"},
      {"midi.notes", fmt::format(R"({{"clip": {}}})", f.audio.get()),
       "bad parameters for `midi.notes`: not a MIDI clip"},
      {"midi.notes", R"({"clip": 999})", "bad parameters for `midi.notes`: not a MIDI clip"},
      {"midi.note_add", R"({"clip": 999})", "bad parameters for `midi.note_add`: no such clip"},
      {"midi.note_delete", fmt::format(R"({{"clip": {}}})", f.audio.get()),
       "bad parameters for `midi.note_delete`: not a MIDI clip"},
      {"midi.note_edit", f.with(""), "bad parameters for `midi.note_edit`: `index` required"},
      {"midi.note_edit", f.with(R"(, "index": 3)"),
       "bad parameters for `midi.note_edit`: index out of range"},
      {"midi.new_clip", fmt::format(R"({{"track": {}}})", f.gtr.get()),
       "bad parameters for `midi.new_clip`: not a MIDI or instrument track"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(e, c.id, c.params), c.message) << c.id << " " << c.params;
  // Comparing the whole session shows that a refused command changes nothing, and the empty
  // history that it leaves no undo step.
  EXPECT_EQ(e.session(), f.s);
  EXPECT_TRUE(e.undo_history().empty());
}

TEST(MidiNotes, ListAddEditDeleteMove) {
  Fixture f;
  Engine e(f.s);
  EXPECT_EQ(run(e, "midi.notes", f.with(""))["notes"].size(), 3u);
  // Sorted by start, pitch, channel, then length: the longer note goes after the one at 0.
  EXPECT_EQ(run(e, "midi.note_add", f.with("")), parse(R"({"index": 1, "notes": 4})"));
  EXPECT_EQ(f.notes(e)[1], (Note{.pitch = 60, .start = 0, .length = 480}));
  // An identical note reports the first of the two.
  EXPECT_EQ(run(e, "midi.note_add", f.with(R"(, "length_ticks": 50)")), parse(R"({"index": 0, "notes": 5})"));
  run(e, "midi.note_add",
      f.with(R"(, "pitch": 200, "velocity": 0, "channel": 16, "length_ticks": 0, "start_ticks": 7)"));
  // Each value is pulled to the nearest legal one: pitch 200 to 127, velocity 0 to 1, channel 16
  // to 15, length 0 to 1. Velocity 0 would mean a note-off in MIDI. Three notes start at 0, so
  // this one sits at index 3.
  EXPECT_EQ(f.notes(e)[3], (Note{.pitch = 127, .velocity = 1, .channel = 15, .start = 7, .length = 1}));
  EXPECT_EQ(e.undo_history().size(), 3u);
  ASSERT_TRUE(e.undo());
  ASSERT_TRUE(e.undo());
  ASSERT_TRUE(e.undo());
  EXPECT_EQ(e.session(), f.s);

  // 64.0 is not an integer, so the pitch stays 60 while the start is applied. Moved from 0 to 150,
  // the note now lies between those at 100 and 200, hence the new index 1.
  const auto edited = run(e, "midi.note_edit", f.with(R"(, "index": 0, "pitch": 64.0, "start_ticks": 150)"));
  EXPECT_EQ(edited["index"], 1);
  EXPECT_EQ(edited["note"]["pitch"], 60);
  EXPECT_EQ(edited["note"]["start"], 150);

  // Index 1 is listed twice, but its note goes up by two semitones once, to 62. The start is held
  // to 0 and does not become negative, which makes this note the first.
  EXPECT_EQ(run(e, "midi.notes_move", f.with(R"(, "indices": [1, 1, 7], "ticks": -1000000, "semitones": 2)")),
            parse(R"({"moved": 3})"));
  EXPECT_EQ(f.notes(e)[0], (Note{.pitch = 62, .start = 0, .length = 50}));
  EXPECT_EQ(run(e, "midi.notes_move", f.with("")), parse(R"({"moved": 0})"));
  // Here repeats, the out-of-range 99 and the string are left out of the count, so one note is
  // deleted and two remain.
  EXPECT_EQ(run(e, "midi.note_delete", f.with(R"(, "indices": [0, 0, 99, "x"])")),
            parse(R"({"deleted": 1})"));
  EXPECT_EQ(f.notes(e).size(), 2u);
}

TEST(MidiNewClip, CoversTheBarAndClearsWhatLayUnder) {
  Fixture f;
  f.s.tempo.meters[0].numerator = 3;  // 3/4 at 120 bpm: a bar is 72000 samples
  // The position 289000 lies 1000 samples into the fifth bar, so the new clip has to snap back to
  // the bar's start at 288000 and end at 360000.
  f.s.edit.selection = {4 * 72000 + 1000, 4 * 72000 + 1000};
  Engine e(f.s);
  const auto r = run(e, "midi.new_clip", fmt::format(R"({{"track": {}}})", f.keys.get()));
  EXPECT_EQ(r["start"], 4 * 72000);
  EXPECT_EQ(r["end"], 5 * 72000);
  // The track can also be given by name. This clip covers 24000 to 72000 and overlaps the second
  // half of the old one, which ran from 0 to 48000.
  const auto over =
      run(e, "midi.new_clip", fmt::format(R"({{"track": "Keys", "start": 24000, "length": 48000}})"));
  EXPECT_EQ(over["end"], 72000);
  const auto& clips = e.session().track(f.keys)->clips();
  // In order of start these are the shortened old clip, the new one, and the bar-long clip made
  // first.
  ASSERT_EQ(clips.size(), 3u);
  EXPECT_EQ(clips[0].length, 24000);  // what was left of the old clip
  EXPECT_EQ(clips[1].name, "Keys");
  EXPECT_EQ(clips[1].id.get(), over["clip"].get<std::uint64_t>());
  EXPECT_EQ(clips[1].start, 24000);
  EXPECT_EQ(clips[1].length, 48000);
}

}  // namespace
}  // namespace halvorin::engine
