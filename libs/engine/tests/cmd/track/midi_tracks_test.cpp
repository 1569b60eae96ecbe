// Extracting a track's MIDI to a new track and writing its real-time properties into the notes.

#include "cmd/track/track_test_support.hpp"

#include <halvorin/midi/sequence.hpp>

#include <gtest/gtest.h>

namespace halvorin::engine {
namespace {

using namespace testing;
using namespace testing::track_cmd;
using json::Value;

TEST(TrackExtractMidi, CopiesMidiClipsToANewTrack) {
  Session s;
  const auto inst = add_track(s, "Keys", TrackKind::Instrument);
  add_track(s, "After");
  auto& pl = *s.track_mut(inst)->active_mut();
  pl.clips.mut().push_back(Clip::midi(ClipId{50}, "m1", 0, 100, {}));
  pl.clips.mut().push_back(Clip::midi(ClipId{51}, "m2", 200, 100, {}));
  pl.clips.mut().push_back(Clip::audio(ClipId{52}, "a", model::SourceId{0}, 0, 400, 100));
  // The clip ids above are set by hand, so the counter has to move past them or new ids could
  // collide. Starting at 60 leaves 60 for the new track and makes 61 the first copied clip.
  s.next_id = 60;
  Engine e(s);
  const auto r = run(e, "track.extract_midi", {{"track", inst.get()}});
  ASSERT_EQ(r["tracks"].size(), 1u);
  EXPECT_EQ(r["tracks"][0]["clips"], 2);
  EXPECT_EQ(names(e), (std::vector<std::string>{"Keys", "Keys MIDI", "After"}));
  const auto& made = track(e, r["tracks"][0]["track"].get<std::uint64_t>());
  EXPECT_EQ(made.kind, TrackKind::Midi);
  EXPECT_EQ(made.color, track(e, inst).color);
  ASSERT_EQ(made.clips().size(), 2u);
  EXPECT_EQ(made.clips()[1].start, 200);
  EXPECT_EQ(made.clips()[0].id, ClipId{61});
  // Extraction copies: the source keeps both MIDI clips and its audio clip.
  EXPECT_EQ(track(e, inst).clips().size(), 3u);
  EXPECT_EQ(fail(e, "track.extract_midi", {{"track", "After"}}),
            "bad parameters for `track.extract_midi`: select a MIDI or instrument track");
}

TEST(TrackWriteRtp, RewritesNotesAndClearsValues) {
  Session s;
  const auto a = add_track(s, "A", TrackKind::Midi);
  midi::Sequence seq;
  seq.notes.push_back({.pitch = 60, .velocity = 120, .start = 0, .length = 960});
  seq.notes.push_back({.pitch = 10, .velocity = 5, .start = 200, .length = 0});
  s.track_mut(a)->active_mut()->clips.mut().push_back(Clip::midi(ClipId{40}, "m", 0, 1000, seq));
  auto& v = s.edit.values;
  // Keys have the form `rtp.<track id>.<property>`, and the first track has id 1. The `rtp.12.`
  // key checks that clearing track 1 matches the whole id and not just a leading "1", while
  // `rtp.1.other` checks that unknown properties are cleared too.
  v["rtp.1.velocity"] = 20;
  v["rtp.1.transpose"] = -12;
  v["rtp.1.duration"] = 50;
  v["rtp.1.delay"] = 480;
  v["rtp.1.other"] = 1;
  v["rtp.12.delay"] = 1;
  Engine e(s);
  EXPECT_EQ(run(e, "track.write_midi_rtp", {{"track", a.get()}}), (Value{{"notes", 2}}));
  const auto& notes = track(e, a).clips()[0].content.midi()->sequence->notes;
  // First note: start 0 + 480, length 50 percent of 960, pitch 60 - 12 = 48, and velocity 120 + 20
  // = 140 capped at 127.
  EXPECT_EQ(notes[0].start, 480);
  EXPECT_EQ(notes[0].length, 480);
  EXPECT_EQ(notes[0].pitch, 48);
  EXPECT_EQ(notes[0].velocity, 127);
  // Second note: start 200 + 480 = 680, pitch 10 - 12 = -2 raised to 0, velocity 5 + 20 = 25, and
  // a zero length raised to 1.
  EXPECT_EQ(notes[1].start, 680);
  EXPECT_EQ(notes[1].pitch, 0);
  EXPECT_EQ(notes[1].velocity, 25);
  EXPECT_EQ(notes[1].length, 1);
  EXPECT_EQ(e.session().edit.values.size(), 1u);  // only the other track's value is left
  ASSERT_TRUE(e.undo());
  EXPECT_EQ(e.session().edit.values.size(), 6u);

  // The first engine's rewrite did not reach `s`, so this copy still holds the original notes.
  Session t = s;
  t.edit.values = {{"rtp.1.duration", 0.5}, {"rtp.1.delay", -1000}};
  Engine f(t);
  run(f, "track.write_midi_rtp", {{"track", a.get()}});
  const auto& n2 = track(f, a).clips()[0].content.midi()->sequence->notes;
  // A delay of -1000 would put the notes at -1000 and -800, and both stop at 0. The notes are then
  // in a new order: with equal starts the pitch 10 note comes first, so the pitch 60 note has
  // moved to index 1.
  ASSERT_EQ(n2.size(), 2u);
  EXPECT_EQ(n2[1].start, 0);
  EXPECT_EQ(n2[1].pitch, 60);
  // A duration of 0.5 counts as 1 percent, as half a percent would give about 5.
  EXPECT_EQ(n2[1].length, 10);  // 1 percent of 960, rounded
}

}  // namespace
}  // namespace halvorin::engine
