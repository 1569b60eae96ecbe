// Placing, moving, clearing, splitting and pasting clips.

#include <halvorin/engine/edit.hpp>

#include <halvorin/base/numbers.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <tuple>

#include "test_support.hpp"

namespace halvorin::engine {
namespace {

using model::ClipId;
using model::SourceId;
using model::TrackId;
using model::clip::Clip;
using model::clip::Fade;
using model::clip::FadeShape;
using testing::add_track;

// Fixture: one audio track (and a second for moves) on an otherwise empty session at 120 bpm, 48 kHz.
struct EditFixture : ::testing::Test {
  // Default member initialisers run in declaration order, so the session exists before the two
  // tracks are added. The tracks draw ids 1 and 2, which makes 3 the first clip id in a fresh
  // fixture; several expected layouts rely on that.
  Session s = Session::make("t", 48000);
  TrackId track = add_track(s, "A");
  TrackId other = add_track(s, "B");

  // Writes straight into the active playlist instead of going through the edit functions, so
  // nothing under the new clip is cut and tests can build overlapping layouts. A track id of 0
  // selects the first track.
  ClipId put(std::int64_t start, std::int64_t length, std::int64_t offset = 0, TrackId on = TrackId{}) {
    const auto id = s.new_clip_id();
    auto c = Clip::audio(id, "c", SourceId{99}, offset, start, length);
    auto* playlist = s.track_mut(on.value == 0 ? track : on)->active_mut();
    playlist->clips.mut().push_back(c);
    // push_back ignores position, so the order by start has to be restored before an edit or
    // layout() reads the playlist.
    playlist->sort();
    return id;
  }
  const std::vector<Clip>& clips(TrackId on = TrackId{}) const {
    return s.track(on.value == 0 ? track : on)->clips();
  }
  // (start, length, id) of every clip, in playlist order.
  std::vector<std::tuple<std::int64_t, std::int64_t, std::uint64_t>> layout(TrackId on = TrackId{}) const {
    // Plain tuples leave out names, offsets and fades, so a layout mismatch shows only positions
    // and ids. Tests that care about content check it separately.
    std::vector<std::tuple<std::int64_t, std::int64_t, std::uint64_t>> out;
    for (const auto& c : clips(on)) out.emplace_back(c.start, c.length, c.id.value);
    return out;
  }
};

using Layout = std::vector<std::tuple<std::int64_t, std::int64_t, std::uint64_t>>;

// Times are in ticks from the start of the sequence, while clip positions in these tests are in
// samples.
midi::Note note_at(std::int64_t start, std::int64_t length) {
  midi::Note n;
  n.start = start;
  n.length = length;
  return n;
}

midi::CtrlEvent ctrl_at(std::int64_t tick) {
  midi::CtrlEvent e;
  e.tick = tick;
  return e;
}

// The cut at 1200 lies 200 samples into a clip that starts at 1000. The left piece keeps 200
// samples at source offset 200; the right gets the other 300 at offset 200 + 200 = 400. Each piece
// keeps the fade at its outer edge and has none at the cut.
TEST_F(EditFixture, SplitGivesTwoPiecesWithOffsetsAndFadesReset) {
  auto c = Clip::audio(ClipId{1}, "c", SourceId{9}, 200, 1000, 500);
  c.fade_in = Fade{100, FadeShape::Linear};
  c.fade_out = Fade{300, FadeShape::SCurve};
  // The two points lie on either side of the cut, at 50 and 400 against 200, so the right piece
  // needs a level worked out between them.
  c.gain_env = {{50, -1.0f}, {400, -2.0f}};
  const auto pieces = edit::split_clip(c, 1200, ClipId{7}, s.tempo, 48000);
  ASSERT_TRUE(pieces);
  const auto& [l, r] = *pieces;
  EXPECT_EQ(l.id, ClipId{1});
  EXPECT_EQ((std::tuple{l.start, l.length, l.content.audio()->offset}), (std::tuple{1000, 200, 200}));
  EXPECT_EQ(l.fade_in, (Fade{100, FadeShape::Linear}));
  EXPECT_EQ(l.fade_out, Fade{});
  EXPECT_EQ(l.gain_env.size(), 2u);  // points past the new end stay
  EXPECT_EQ(r.id, ClipId{7});
  EXPECT_EQ((std::tuple{r.start, r.length, r.content.audio()->offset}), (std::tuple{1200, 300, 400}));
  EXPECT_EQ(r.fade_in, Fade{});
  EXPECT_EQ(r.fade_out, (Fade{300, FadeShape::SCurve}));
  // The right piece starts at the envelope's level there (-1 dB + 150/350 of the way to -2 dB).
  ASSERT_EQ(r.gain_env.size(), 2u);
  // The point at 50 lies before the cut and is replaced by one at 0 holding the level found there,
  // about -1.43 dB. The point at 400 moves to 400 - 200 = 200. Without the new point the right
  // piece would lose the slope it was cut from.
  EXPECT_EQ(r.gain_env[0].first, 0);
  EXPECT_NEAR(r.gain_env[0].second, -1.0f - 150.0f / 350.0f, 1e-6f);
  EXPECT_EQ(r.gain_env[1], (std::pair<std::int64_t, float>{200, -2.0f}));

  // A split needs a position strictly inside the clip. The exact start and end would leave an
  // empty piece, so they give no result, just like positions outside.
  for (const std::int64_t at : {1000, 1500, 999, 1501})
    EXPECT_FALSE(edit::split_clip(c, at, ClipId{7}, s.tempo, 48000));
}

TEST_F(EditFixture, SplitMidiSendsEventsToThePieceTheyStartIn) {
  // 120 bpm at 48 kHz: 25 samples a tick; cut at tick 960.
  midi::Sequence seq;
  // The first note sounds across the cut and must stay whole in the left piece, with its length of
  // 1920 ticks. The second starts exactly on the cut and belongs to the right piece, where 960
  // becomes 0.
  seq.notes = {note_at(0, 1920), note_at(960, 100)};
  // One event on each side of the boundary: tick 959 stays left unchanged, and tick 960 goes right
  // and is rebased to 0.
  seq.ctrls = {ctrl_at(959), ctrl_at(960)};
  const auto c = Clip::midi(ClipId{1}, "m", 0, 96000, seq);
  const auto pieces = edit::split_clip(c, 24000, ClipId{2}, s.tempo, 48000);
  ASSERT_TRUE(pieces);
  const auto& left = *pieces->first.content.midi()->sequence;
  const auto& right = *pieces->second.content.midi()->sequence;
  ASSERT_EQ(left.notes.size(), 1u);
  EXPECT_EQ((std::pair{left.notes[0].start, left.notes[0].length}),
            (std::pair<std::int64_t, std::int64_t>{0, 1920}));
  ASSERT_EQ(right.notes.size(), 1u);
  EXPECT_EQ(right.notes[0].start, 0);
  ASSERT_EQ(left.ctrls.size(), 1u);
  EXPECT_EQ(left.ctrls[0].tick, 959);
  ASSERT_EQ(right.ctrls.size(), 1u);
  EXPECT_EQ(right.ctrls[0].tick, 0);
}

// The caller sets the new start first and passes the old one, here 0; the function turns the
// difference into ticks and moves the notes back by that much, so they keep their place on the
// timeline.
TEST_F(EditFixture, RebaseMidiStart) {
  midi::Sequence seq;
  seq.notes = {note_at(999, 10), note_at(1000, 10)};
  auto c = Clip::midi(ClipId{1}, "m", 0, 96000, seq);
  const auto original = c;
  c.start = 12;  // half a tick rounds to 0 ticks
  edit::rebase_midi_start(c, 0, s.tempo, 48000);
  // Only the content is compared, because the start was changed on purpose. 12 samples at 25 a
  // tick are 0.48 ticks, so no note moves.
  EXPECT_EQ(c.content, original.content);
  c.start = 25'000;  // 1000 ticks
  edit::rebase_midi_start(c, 0, s.tempo, 48000);
  // The note at 999 starts before the new start and is dropped although it lasts until 1009. The
  // note at 1000 becomes 0.
  ASSERT_EQ(c.content.midi()->sequence->notes.size(), 1u);
  EXPECT_EQ(c.content.midi()->sequence->notes[0].start, 0);
}

TEST_F(EditFixture, SeparateDrawsIdsBeforeCuttingHighestFirst) {
  const auto a = put(0, 1000);    // id 3
  const auto b = put(500, 1000);  // id 4
  // Jumping to 10 makes the ids drawn by the cut easy to tell from those of the two clips.
  s.next_id = 10;
  EXPECT_EQ(edit::separate_at(s, track, 800), 2u);
  EXPECT_EQ(s.next_id, 12u);
  // Both clips contain 800. The later one in the playlist is cut first, so its right piece (700
  // long) gets id 10 and the right piece of the first clip (200 long) gets 11. Changing the
  // cutting order would swap these ids.
  EXPECT_EQ(layout(), (Layout{{0, 800, a.value}, {500, 300, b.value}, {800, 700, 10}, {800, 200, 11}}));

  // At a clip's exact start or end nothing is cut and no id is drawn.
  for (const std::int64_t at : {0, 800, 1500}) {
    EXPECT_EQ(edit::separate_at(s, track, at), 0u) << at;
  }
  // The count returned could be right while ids were still used up, so the counter is checked as
  // well.
  EXPECT_EQ(s.next_id, 12u);
  EXPECT_EQ(edit::separate_at(s, TrackId{12345}, 100), 0u);
}

TEST_F(EditFixture, ClearRange) {
  const auto a = put(0, 1000);
  const auto b = put(1000, 500);
  const auto before = s;
  // Empty and reversed ranges change nothing.
  EXPECT_TRUE(edit::clear_range(s, track, 300, 300, true).empty());
  EXPECT_TRUE(edit::clear_range(s, track, 400, 300, true).empty());
  EXPECT_EQ(s, before);

  // Only the first clip reaches into 200..1000, as the second starts exactly at the end. Removed
  // pieces come back with starts relative to the range, so the piece cut at 200 starts at 0, while
  // its source offset has advanced to 200.
  const auto removed = edit::clear_range(s, track, 200, 1000, true);
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ((std::tuple{removed[0].start, removed[0].length}), (std::tuple{0, 800}));
  EXPECT_EQ(removed[0].content.audio()->offset, 200);
  // Ripple: the clip that started at the range end now starts at the range start.
  EXPECT_EQ(layout(), (Layout{{0, 200, a.value}, {200, 500, b.value}}));
}

TEST_F(EditFixture, PlaceClipOverwritesWhatLiesUnder) {
  const auto a = put(0, 1000);
  const auto next = s.next_id;
  auto placed = Clip::audio(ClipId{500}, "p", SourceId{1}, 0, 400, 100);
  edit::place_clip(s, track, placed);
  // The two ids go to the cuts at 400 and 500; the placed clip keeps its own id, 500. The piece
  // between the cuts is removed, so the remainder at 500 carries the second id drawn, next + 1.
  EXPECT_EQ(s.next_id, next + 2);
  EXPECT_EQ(layout(), (Layout{{0, 400, a.value}, {400, 100, 500}, {500, 500, next + 1}}));
  // Onto a missing track the clip is dropped.
  const auto before = s;
  edit::place_clip(s, TrackId{777}, placed);
  EXPECT_EQ(s, before);
}

TEST_F(EditFixture, InsertSilenceOpensAGap) {
  const auto a = put(0, 1000);
  const auto b = put(2000, 100);
  // The arguments are the two ends of the gap, not a position and a length. The gap is 300 long:
  // the clip is cut at 500, its right piece moves to 800, and the later clip goes from 2000 to
  // 2300.
  edit::insert_silence(s, track, 500, 800);
  // A single cut was made, so the last id drawn belongs to the right piece.
  const auto cut = s.next_id - 1;
  EXPECT_EQ(layout(), (Layout{{0, 500, a.value}, {800, 500, cut}, {2300, 100, b.value}}));
  const auto before = s;
  // A gap of no length must leave the session equal to what it was.
  edit::insert_silence(s, track, 800, 800);
  EXPECT_EQ(s, before);
}

TEST_F(EditFixture, CopyRangeLeavesTheSessionAlone) {
  const auto a = put(0, 1000, 50);
  const auto b = put(1200, 800);
  // The fade covers the last 900 of 1000 samples, from 100 on, so a copy that begins at 500 starts
  // in the middle of it.
  s.track_mut(track)->active_mut()->clips.mut()[0].fade_out = Fade{900, FadeShape::Linear};
  const auto before = s;
  const auto copies = edit::copy_range(s, track, 500, 1500);
  EXPECT_EQ(s, before);
  ASSERT_EQ(copies.size(), 2u);
  // Copies keep the ids of their source clips, and their starts count from the range start. The
  // first clip contributes 500..1000, giving start 0 and offset 50 + 500; the second contributes
  // 1200..1500, giving start 700 and length 300.
  EXPECT_EQ(copies[0].id, a);
  EXPECT_EQ((std::tuple{copies[0].start, copies[0].length, copies[0].content.audio()->offset}),
            (std::tuple{0, 500, 550}));
  // The copy holds the fade-out's last 500 samples: that part of the same curve, at the same levels.
  EXPECT_EQ(copies[0].fade_out, (Fade{500, FadeShape::Linear, 900, 0}));
  // Sample y of the copy is sample 500 + y of the source clip. 499 is the last one in both, so the
  // whole stretch is sampled at its start, middle and end.
  for (const std::int64_t y : {0, 250, 499})
    EXPECT_EQ(copies[0].gain_at(y), before.track(track)->clips()[0].gain_at(500 + y)) << y;
  EXPECT_EQ(copies[1].id, b);
  EXPECT_EQ((std::tuple{copies[1].start, copies[1].length}), (std::tuple{700, 300}));
  EXPECT_TRUE(edit::copy_range(s, track, 1500, 500).empty());
}

// Paste in both edit modes: overwrite (no insert) and insert with several minimum shifts.
TEST_F(EditFixture, PasteInEveryMode) {
  struct Case {
    bool insert;
    std::int64_t min_shift;
    Layout expected;  // ids: 1 and 2 are the tracks, 3 and 4 the clips, the cut piece 5, the paste 5 or 6
  };
  // Overwrite keeps the later clip in place and removes its first 300 samples, which leaves 700 at
  // 1300. Insert shifts that clip by the larger of the minimum shift and the material's length:
  // 1000 against 300 puts it at 2000, 100 against 300 puts it at 1300. The paste position is a
  // clip boundary, so nothing is cut there.
  const Case cases[] = {
      {false, 0, {{0, 1000, 3}, {1000, 300, 5}, {1300, 700, 6}}},
      {true, 1000, {{0, 1000, 3}, {1000, 300, 5}, {2000, 1000, 4}}},
      {true, 100, {{0, 1000, 3}, {1000, 300, 5}, {1300, 1000, 4}}},
  };
  for (const auto& c : cases) {
    // A new session restarts the id counter, and the track ids are taken again from it, so each
    // case can expect the same numbers.
    Session fresh = Session::make("t", 48000);
    s = fresh;
    track = add_track(s, "A");
    other = add_track(s, "B");
    put(0, 1000);
    put(1000, 1000);
    const std::vector<Clip> material{Clip::audio(ClipId{42}, "x", SourceId{1}, 0, 0, 300)};
    const auto ids = edit::paste(s, track, 1000, material, c.min_shift, c.insert);
    ASSERT_EQ(ids.size(), 1u);
    // The pasted copy draws its id before the clip under it is cut, so it is 5 in each mode, and
    // the piece left by overwriting is 6. The material's own id, 42, is not used.
    EXPECT_EQ(ids[0], ClipId{5});
    EXPECT_EQ(layout(), c.expected) << c.insert << " " << c.min_shift;
  }
}

TEST_F(EditFixture, PasteSplitsAtThePositionAndCopiesKeepTheirLayering) {
  put(0, 2000);
  const std::vector<Clip> material{Clip::audio(ClipId{42}, "x", SourceId{1}, 0, 0, 300),
                                   Clip::audio(ClipId{43}, "y", SourceId{1}, 0, 200, 300)};
  const auto ids = edit::paste(s, track, 1000, material, 0, true);
  // The insert cut draws 4; the pasted copies 5 and 6, which lie over each other as they did when copied
  // (a crossfade): the second does not cut the first.
  EXPECT_EQ(ids, (std::vector<ClipId>{ClipId{5}, ClipId{6}}));
  // The material reaches from 0 to 500, so the right half of the cut clip moves from 1000 to 1500.
  // The copies cover 1000..1300 and 1200..1500, both at full length.
  EXPECT_EQ(layout(), (Layout{{0, 1000, 3}, {1000, 300, 5}, {1200, 300, 6}, {1500, 1000, 4}}));
  EXPECT_EQ(s.next_id, 7u);

  // An empty paste with insert still cuts and shifts by the minimum shift.
  const auto none = edit::paste(s, track, 100, {}, 50, true);
  EXPECT_TRUE(none.empty());
  // The cut at 100 leaves the first piece in place, and the second moves by 50 to 150.
  EXPECT_EQ(std::get<0>(layout()[1]), 150);
  // The ids are drawn even when the track does not exist.
  const auto next = s.next_id;
  // Callers therefore get one id for each clip of the material, whether or not anything was
  // placed.
  EXPECT_EQ(edit::paste(s, TrackId{999}, 0, material, 0, false).size(), 2u);
  EXPECT_EQ(s.next_id, next + 2);
}

// Pasting many clips at once must leave exactly what placing them one by one leaves: the same pieces, the
// same ids drawn in the same order, MIDI carried into the right piece, whatever the clips under them.
// Copies that lie over each other keep their layering: each clears only what the playlist had under it.
TEST_F(EditFixture, PasteEqualsPlacingEachClipInTurn) {
  using Spans = std::vector<std::pair<std::int64_t, std::int64_t>>;  // (start, length)
  struct Case {
    const char* name;
    Spans existing;
    Spans material;  // starts relative to the paste position 1000
    bool midi_under = false;
  };
  // Many short clips, each a gap after the last: the shape of a long playlist.
  const auto comb = [](std::int64_t from, int n, std::int64_t len, std::int64_t gap) {
    Spans out;
    // The step from start to start is len + gap: 40 long with a gap of 10 gives starts 0, 50, 100.
    // A gap of 0 makes clips that meet end to start.
    for (int i = 0; i < n; ++i) out.emplace_back(from + i * (len + gap), len);
    return out;
  };
  // The cases vary how copies meet what lies under them. With one long clip, each cut works on the
  // piece the previous cut left; lengths of 33 over 50, or 29 over 37, make the edges fall at
  // changing places within the clips.
  const Case cases[] = {
      {"empty playlist", {}, {{0, 100}, {100, 50}, {400, 10}}},
      {"one long clip under every copy", {{0, 100000}}, comb(0, 20, 70, 30)},
      {"long midi clip under every copy", {{500, 100000}}, comb(0, 20, 70, 30), true},
      {"copies meeting end to start", comb(900, 40, 50, 0), comb(0, 30, 33, 0)},
      {"interleaved combs", comb(0, 200, 37, 11), comb(0, 150, 29, 17)},
      {"copies past every clip", comb(0, 10, 10, 10), comb(5000, 10, 10, 10)},
      {"clips overlapping each other", {{900, 500}, {1000, 500}, {1200, 50}}, comb(0, 5, 100, 50)},
      {"copies overlapping each other", comb(0, 50, 40, 10), {{0, 300}, {100, 300}, {150, 20}}},
      {"unordered copies", comb(0, 50, 40, 10), {{600, 100}, {0, 300}}},
  };
  for (const auto& c : cases) {
    Session base = Session::make("t", 48000);
    const TrackId on = add_track(base, "A");
    auto* playlist = base.track_mut(on)->active_mut();
    midi::Sequence seq;
    for (int i = 0; i < 200; ++i) seq.notes.push_back(note_at(i * 37, 20));
    for (const auto& [start, length] : c.existing) {
      const auto id = base.new_clip_id();
      playlist->clips.mut().push_back(c.midi_under ? Clip::midi(id, "m", start, length, seq)
                                                   : Clip::audio(id, "e", SourceId{7}, 3, start, length));
    }
    playlist->sort();
    std::vector<Clip> material;
    for (const auto& [start, length] : c.material)
      material.push_back(Clip::audio(ClipId{1000}, "x", SourceId{8}, 5, start, length));

    // Both runs start from copies of the same session with the same id counter, so ids can be
    // compared exactly and not just positions.
    Session pasted = base;
    const auto ids = edit::paste(pasted, on, 1000, material, 0, false);
    Session placed = base;
    std::vector<ClipId> expected_ids;
    std::vector<Clip> copies;
    for (auto copy : material) {
      // The id is drawn before the range is cleared, because clearing may draw ids for the pieces
      // it cuts. The other order would give different numbers from paste.
      copy.id = placed.new_clip_id();
      copy.start += 1000;
      expected_ids.push_back(copy.id);
      edit::clear_range(placed, on, copy.start, copy.end(), false);
      // Copies are held back until all ranges are cleared. If one were inserted here, the next
      // clear_range could cut it and the layering among the copies would be lost.
      copies.push_back(std::move(copy));
    }
    auto& list = placed.track_mut(on)->active_mut()->clips.mut();
    list.insert(list.end(), copies.begin(), copies.end());
    placed.track_mut(on)->active_mut()->sort();
    EXPECT_EQ(ids, expected_ids) << c.name;
    EXPECT_EQ(pasted.next_id, placed.next_id) << c.name;
    EXPECT_EQ(pasted.track(on)->clips(), placed.track(on)->clips()) << c.name;
  }
}

// One clip placed, as (track index, start, length); a MIDI clip when `midi`.
struct Placement {
  // An index into the test's own array of two tracks, 0 or 1, not a track id.
  int track;
  std::int64_t start;
  std::int64_t length;
  bool midi = false;
};

TEST_F(EditFixture, PlacerEqualsPlacingEachClipInTurn) {
  using Spans = std::vector<std::pair<std::int64_t, std::int64_t>>;  // (start, length)
  struct Case {
    const char* name;
    Spans existing;  // on the first track; the second holds a copy shifted by 7
    std::vector<Placement> placements;
  };
  const auto comb = [](std::int64_t from, int n, std::int64_t len, std::int64_t gap) {
    Spans out;
    for (int i = 0; i < n; ++i) out.emplace_back(from + i * (len + gap), len);
    return out;
  };
  // Takes the distance between starts, where comb takes the gap between clips. A step below the
  // length makes placements overlap, and a negative one runs backwards: from 900 by -45, the
  // twentieth starts at 45.
  const auto run_of = [](int track, std::int64_t from, int n, std::int64_t len, std::int64_t step) {
    std::vector<Placement> out;
    for (int i = 0; i < n; ++i) out.push_back({track, from + i * step, len});
    return out;
  };
  std::vector<Case> cases = {
      {"back to back onto an empty playlist", {}, run_of(0, 0, 50, 100, 100)},
      {"each over the middle of one clip", comb(0, 30, 100, 0), run_of(0, 30, 30, 40, 100)},
      {"one long clip under every placement", {{0, 100000}}, run_of(0, 10, 20, 70, 100)},
      {"midi clip under every placement", {}, {{0, 0, 5000, true}, {0, 100, 50}, {0, 400, 50}}},
      {"later placements over earlier ones", comb(0, 10, 40, 10), run_of(0, 0, 20, 300, 20)},
      {"placements going backwards", comb(0, 20, 40, 10), run_of(0, 900, 20, 60, -45)},
      {"both tracks in turn", comb(0, 20, 40, 10), {{0, 5, 100}, {1, 5, 100}, {0, 60, 7}, {1, 0, 1000}}},
      {"an empty clip among the placements", comb(0, 10, 40, 10), {{0, 20, 40}, {0, 100, 0}, {0, 90, 30}}},
      {"overlapping playlist", {{0, 500}, {100, 500}, {150, 20}}, run_of(0, 50, 5, 100, 150)},
      {"positions at the limit",
       {{std::numeric_limits<std::int64_t>::max() - 100, 100}},
       {{0, std::numeric_limits<std::int64_t>::max() - 50, 1000}}},
  };
  // Generated layouts: dense and sparse playlists, some overlapping, with placements anywhere.
  std::uint64_t seed = 12345;
  // A fixed seed gives the same layouts on each run, so a failing case can be repeated. Results
  // lie in 0..n-1 and n must be above 0. The shift drops the low bits, which vary least in this
  // kind of generator. Adding or removing a call changes all layouts generated after it.
  const auto next = [&](std::int64_t n) {
    seed = seed * 6364136223846793005u + 1442695040888963407u;
    return static_cast<std::int64_t>((seed >> 33) % static_cast<std::uint64_t>(n));
  };
  // Case holds only a pointer to its name, so these strings must outlive the cases. All are built
  // before the first c_str() is taken, since growth of the vector could move them and leave the
  // pointers dangling.
  std::vector<std::string> names;
  for (int k = 0; k < 200; ++k) names.push_back(fmt::format("generated {}", k));
  for (int k = 0; k < 200; ++k) {
    Case c{names[k].c_str(), {}, {}};
    std::int64_t at = 0;
    for (int i = next(12); i > 0; --i) {
      // Every tenth layout has lengths 0 to 2, which brings in empty clips; the others have
      // lengths 1 to 60.
      const auto len = next(k % 10 == 0 ? 3 : 60) + (k % 10 == 0 ? 0 : 1);
      c.existing.emplace_back(at, len);
      // In every fourth layout the next clip starts between 20 before and 19 after this one's end,
      // so clips may overlap. Otherwise the gap is 0 to 29.
      at += len + (k % 4 == 0 ? next(40) - 20 : next(30));
      if (at < 0) at = 0;
    }
    for (int i = next(10); i > 0; --i)
      c.placements.push_back(
          {static_cast<int>(next(2)), next(500), next(k % 7 == 0 ? 3 : 120), next(9) == 0});
    cases.push_back(std::move(c));
  }

  for (const auto& c : cases) {
    Session base = Session::make("t", 48000);
    const TrackId on[] = {add_track(base, "A"), add_track(base, "B")};
    midi::Sequence seq;
    for (int i = 0; i < 100; ++i) seq.notes.push_back(note_at(i * 37, 20));
    for (int t = 0; t < 2; ++t) {
      auto* playlist = base.track_mut(on[t])->active_mut();
      for (const auto& [start, length] : c.existing)
        playlist->clips.mut().push_back(
            Clip::audio(base.new_clip_id(), "e", SourceId{7}, 3, base::sat_add(start, 7 * t), length));
      playlist->sort();
    }
    std::vector<std::pair<TrackId, Clip>> material;
    for (const auto& p : c.placements) {
      // Ids far above the session's counter keep placed clips apart from pieces made by cutting,
      // and the index makes each one distinct.
      const ClipId id{900000 + material.size()};
      material.emplace_back(on[p.track], p.midi ? Clip::midi(id, "m", p.start, p.length, seq)
                                                : Clip::audio(id, "x", SourceId{8}, 5, p.start, p.length));
    }

    Session batched = base;
    {
      // The inner scope destroys the placer before the session is read. finish() is not called
      // here, so this also checks that destruction alone leaves the session complete.
      edit::ClipPlacer placer(batched);
      for (const auto& [track, clip] : material) placer.place(track, clip);
    }
    Session in_turn = base;
    for (const auto& [track, clip] : material) edit::place_clip(in_turn, track, clip);
    // Equal counters show that both ways drew the same number of ids; comparing the clips then
    // shows that each id went to the same piece.
    EXPECT_EQ(batched.next_id, in_turn.next_id) << c.name;
    for (auto t : on) EXPECT_EQ(batched.track(t)->clips(), in_turn.track(t)->clips()) << c.name;
  }
}

// Moving clips one at a time through a placer must leave what `move_clips` of each clip in turn leaves,
// and the placer must find clips and neighbours where a search of that playlist would.
TEST_F(EditFixture, PlacerMovesEqualMovingEachClipInTurn) {
  std::uint64_t seed = 777;
  const auto next = [&](std::int64_t n) {
    seed = seed * 6364136223846793005u + 1442695040888963407u;
    return static_cast<std::int64_t>((seed >> 33) % static_cast<std::uint64_t>(n));
  };
  midi::Sequence seq;
  for (int i = 0; i < 40; ++i) seq.notes.push_back(note_at(i * 23, 15));
  for (int k = 0; k < 150; ++k) {
    Session base = Session::make("t", 48000);
    const TrackId on[] = {add_track(base, "A"), add_track(base, "B")};
    // Every clip with its track, as a pool to draw moves from. A clip may be moved several times,
    // or be gone by the time its turn comes because an earlier move overwrote it.
    std::vector<std::pair<TrackId, ClipId>> placed;
    for (int t = 0; t < 2; ++t) {
      auto* playlist = base.track_mut(on[t])->active_mut();
      std::int64_t at = next(50);
      for (int i = next(25); i > 0; --i) {
        // Every fifth layout overlaps or holds an empty clip, which the placer leaves in the session.
        const auto len = next(k % 5 == 0 ? 40 : 80) + (k % 5 == 0 ? 0 : 1);
        const auto id = base.new_clip_id();
        auto c = next(6) == 0 ? Clip::midi(id, "m", at, std::max<std::int64_t>(len, 1), seq)
                              : Clip::audio(id, "e", SourceId{7}, next(100), at, len);
        c.edit_locked = next(15) == 0;
        // A time-locked clip does not move, so the two ways must also agree on moves that are
        // refused.
        c.time_locked = next(15) == 0;
        c.fade_in.len = std::min<std::int64_t>(next(10), c.length);
        playlist->clips.mut().push_back(std::move(c));
        placed.emplace_back(on[t], id);
        at += len + (k % 5 == 0 ? next(40) - 25 : next(20));
        at = std::max<std::int64_t>(at, 0);
      }
      playlist->sort();
    }
    // With no clips the draw below would be a remainder by zero.
    if (placed.empty()) continue;
    std::vector<std::pair<std::size_t, std::int64_t>> moves;  // (index into placed, offset)
    for (int i = next(30); i > 0; --i)
      moves.emplace_back(static_cast<std::size_t>(next(static_cast<std::int64_t>(placed.size()))),
                         next(400) - 200);

    Session in_turn = base;
    Session batched = base;
    edit::ClipPlacer placer(batched);
    for (const auto& [which, offset] : moves) {
      const auto [track, id] = placed[which];
      const ClipId one[] = {id};
      const bool moved = edit::move_clips(in_turn, one, offset, false, TrackId{}) > 0;
      // When the placer does not take the track, the move goes directly to the session. The
      // lookups further down are skipped then, as they ask the placer about a track it does not
      // hold.
      if (!placer.hold(track)) {
        EXPECT_EQ(edit::move_clips(batched, one, offset, false, TrackId{}) > 0, moved) << k;
        continue;
      }
      EXPECT_EQ(placer.move(track, id, offset), moved) << k;
      // The clip, its neighbour before and the first clip from its end on, as the playlist holds them.
      const auto& list = in_turn.track(track)->clips();
      const auto it = std::ranges::find(list, id, &Clip::id);
      const Clip* found = placer.find(track, id);
      // Both sides must agree on whether the clip still exists. This has to be an ASSERT, because
      // the lines below dereference both results.
      ASSERT_EQ(found != nullptr, it != list.end()) << k;
      if (found == nullptr) continue;
      EXPECT_EQ(*found, *it) << k;
      // The placer reports a missing neighbour as null and the list by its begin or end, so both
      // are mapped to an empty id before comparing.
      const Clip* before = placer.before(track, *found);
      EXPECT_EQ(before == nullptr ? ClipId{} : before->id, it == list.begin() ? ClipId{} : std::prev(it)->id)
          << k;
      const auto after = std::ranges::find_if(list, [&](const Clip& c) { return c.start >= found->end(); });
      const Clip* from_end = placer.at_or_after(track, found->end());
      EXPECT_EQ(from_end == nullptr ? ClipId{} : from_end->id, after == list.end() ? ClipId{} : after->id)
          << k;
    }
    // The placer is still alive at this point, so its work has to be completed explicitly before
    // the batched session is compared.
    placer.finish();
    EXPECT_EQ(batched.next_id, in_turn.next_id) << k;
    for (auto t : on) EXPECT_EQ(batched.track(t)->clips(), in_turn.track(t)->clips()) << k;
  }
}

TEST_F(EditFixture, SeparateAtEachEqualsSeparatingInTurn) {
  using Spans = std::vector<std::pair<std::int64_t, std::int64_t>>;  // (start, length)
  struct Case {
    const char* name;
    Spans existing;
    std::vector<std::int64_t> positions;
    bool midi = false;
  };
  // A cut turns its position into a boundary, so repeating 50 cuts nothing the second time. In the
  // clip covering 10..1010, positions 0, 1010 and 5000 do nothing and the other six cut, leaving a
  // single sample between 21 and 22.
  const Case cases[] = {
      {"no positions", {{0, 100}}, {}},
      {"back to back, cut at and between boundaries",
       {{0, 100}, {100, 100}, {200, 100}},
       {0, 50, 100, 150, 299}},
      {"many cuts in one clip", {{10, 1000}}, {0, 20, 21, 22, 500, 999, 1009, 1010, 5000}},
      {"repeated positions", {{0, 100}, {150, 100}}, {50, 50, 50, 200, 200}},
      {"positions in gaps only", {{0, 10}, {20, 10}}, {10, 15, 20, 30}},
      {"midi clip", {{0, 3000}}, {100, 1000, 2000}, true},
      {"positions out of order", {{0, 100}, {100, 100}}, {150, 50, 120}},
      {"overlapping clips", {{0, 100}, {50, 100}, {60, 10}}, {55, 65, 120}},
  };
  for (const auto& c : cases) {
    Session base = Session::make("t", 48000);
    const TrackId on = add_track(base, "A");
    auto* playlist = base.track_mut(on)->active_mut();
    midi::Sequence seq;
    for (int i = 0; i < 100; ++i) seq.notes.push_back(note_at(i * 37, 20));
    for (const auto& [start, length] : c.existing) {
      const auto id = base.new_clip_id();
      playlist->clips.mut().push_back(c.midi ? Clip::midi(id, "m", start, length, seq)
                                             : Clip::audio(id, "e", SourceId{7}, 3, start, length));
    }
    playlist->sort();

    Session batched = base;
    const auto n = edit::separate_at_each(batched, on, c.positions);
    Session in_turn = base;
    std::uint64_t expected = 0;
    // The positions are taken in the given order, not sorted, because the order of cuts decides
    // which piece gets which id.
    for (const auto p : c.positions) expected += edit::separate_at(in_turn, on, p);
    EXPECT_EQ(n, expected) << c.name;
    EXPECT_EQ(batched.next_id, in_turn.next_id) << c.name;
    EXPECT_EQ(batched.track(on)->clips(), in_turn.track(on)->clips()) << c.name;
  }
}

TEST_F(EditFixture, MoveClips) {
  const auto a = put(100, 50);
  const auto b = put(1000, 50);
  const auto locked = put(2000, 50);
  s.track_mut(track)->active_mut()->clip_mut(locked)->time_locked = true;
  const std::vector<ClipId> ids{a, b, locked};
  // Each clip stops at 0 on its own: the first would land at -400 and goes to 0, while the second
  // moves the full 500, so the distance between them shrinks. The locked clip stays and is not
  // counted.
  EXPECT_EQ(edit::move_clips(s, ids, -500, false, TrackId{}), 2u);
  EXPECT_EQ(layout(), (Layout{{0, 50, a.value}, {500, 50, b.value}, {2000, 50, locked.value}}));

  // A target that cannot take the clips leaves them where they are.
  const auto before = s;
  EXPECT_EQ(edit::move_clips(s, std::vector<ClipId>{b}, 10, true, TrackId{4242}), 0u);
  EXPECT_EQ(s, before);
  // The offset applies together with the change of track: 500 + 10 = 510.
  EXPECT_EQ(edit::move_clips(s, std::vector<ClipId>{b}, 10, true, other), 1u);
  EXPECT_EQ(layout(other), (Layout{{510, 50, b.value}}));
  // Moved clips overwrite what lies at their new place.
  put(0, 300, 0, other);
  // The clip is 50 long and lands at 0 on top of the clip of 300, so it has to come first in the
  // target playlist.
  EXPECT_EQ(edit::move_clips(s, std::vector<ClipId>{a}, 0, true, other), 1u);
  EXPECT_EQ(std::get<0>(layout(other)[0]), 0);
  EXPECT_EQ(std::get<2>(layout(other)[0]), a.value);
}

TEST_F(EditFixture, PositionsNearTheLimitsSaturate) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // The end would be kMax + 90, which does not fit, so it is held at kMax instead of wrapping to a
  // negative position.
  put(kMax - 10, 100);  // ends at the limit
  EXPECT_EQ(clips()[0].end(), kMax);
  EXPECT_EQ(edit::separate_at(s, track, kMax - 5), 1u);
  // Both pieces, at kMax - 10 and kMax - 5, would move past the limit and end up at kMax together.
  edit::insert_silence(s, track, 0, kMax);
  for (const auto& c : clips()) EXPECT_EQ(c.start, kMax);
  // The width of this range does not fit in 64 signed bits, so the ripple distance must saturate
  // too. Both clips start exactly at the range end and are still removed.
  const auto removed = edit::clear_range(s, track, std::numeric_limits<std::int64_t>::min(), kMax, true);
  EXPECT_TRUE(clips().empty());
  EXPECT_EQ(removed.size(), 2u);
  EXPECT_EQ(edit::move_clips(s, std::vector<ClipId>{}, kMax, false, TrackId{}), 0u);
}

}  // namespace
}  // namespace halvorin::engine
