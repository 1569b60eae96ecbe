/*
 * Checks the bytes the MIDI file writer produces, the values it adjusts or refuses, and that the
 * reader gives back what was written. Most tests build an Smf, write it through one of two
 * helpers, one for the file and one for the error text, and compare one chunk's data with
 * hand-written bytes. Those bytes start each event with its delta time and leave out a status byte
 * that repeats, so an expected list depends on the order of its events. The last test needs no
 * byte list: it compares the structures before and after a write and a read.
 */
#include <halvorin/midi/smf.hpp>

#include "smf_bytes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace halvorin::midi::smf {
namespace {

using namespace halvorin::midi::test;

Bytes write_ok(const Smf& smf) {
  auto r = write_smf(smf);
  // The error is read only when the check fails, since the streamed part of a passing EXPECT_TRUE
  // is not evaluated. A failure does not stop the test: the caller goes on with empty bytes.
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : Bytes{};
}

std::string write_error(const Smf& smf) {
  auto r = write_smf(smf);
  // Success becomes the text "ok", so a value wrongly accepted or refused shows up as a plain
  // string mismatch.
  return r ? std::string("ok") : r.error().message();
}

// The data of the track chunk number `index` (0 is the conductor track).
Bytes track_data(const Bytes& file, std::size_t index) {
  // The header chunk takes 14 bytes: tag, length and 6 bytes of data.
  std::size_t pos = 14;
  for (;;) {
    const std::uint32_t len = (std::uint32_t{file.at(pos + 4)} << 24) |
                              (std::uint32_t{file.at(pos + 5)} << 16) |
                              (std::uint32_t{file.at(pos + 6)} << 8) | file.at(pos + 7);
    // The test uses the index from before the decrement, so index 0 returns the first chunk and
    // index 1 skips one. In a file whose conductor data is 4 bytes long, the next chunk starts at
    // 14 + 8 + 4 = 26.
    if (index-- == 0) return Bytes(file.begin() + pos + 8, file.begin() + pos + 8 + len);
    pos += 8 + len;
  }
}

// The sequence lands in chunk 1, after the conductor track. With the name left empty no name event
// is expected.
Smf one_track(Sequence seq, std::string name = {}) {
  Smf smf;
  smf.tracks.push_back({std::move(name), std::move(seq)});
  return smf;
}

TEST(SmfWriter, EmptyFileIsExact) {
  // A file without tracks still has its conductor chunk, holding just the end of track. The
  // division 0x03C0 is 960 ticks per quarter note.
  const Bytes expected{'M',  'T', 'h', 'd', 0,   0, 0, 6, 0, 1,    0,    1,    0x03,
                       0xC0, 'M', 'T', 'r', 'k', 0, 0, 0, 4, 0x00, 0xFF, 0x2F, 0x00};
  Smf smf;
  smf.format = 0;  // ignored: always format 1
  EXPECT_EQ(write_ok(smf), expected);
}

TEST(SmfWriter, ConductorEvents) {
  struct Case {
    Globals globals;
    Bytes data;
  };
  // Tempo is stored as microseconds per quarter note: 60,000,000 / 120 = 500,000 = 0x07A120.
  // Results outside 1 to 0xFFFFFF are clamped, as 0.5 and 1e300 bpm show. A meter's denominator is
  // stored as its power of two (8 gives 3), keys are clamped to -7 to 7, and a negative tick is
  // written as 0.
  const Case cases[] = {
      {{{{0, 120.0}}, {}, {}, {}}, {0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20}},
      {{{{0, 0.5}}, {}, {}, {}}, {0x00, 0xFF, 0x51, 0x03, 0xFF, 0xFF, 0xFF}},
      {{{{0, 1e300}}, {}, {}, {}}, {0x00, 0xFF, 0x51, 0x03, 0x00, 0x00, 0x01}},
      {{{}, {{0, 6, 8}}, {}, {}}, {0x00, 0xFF, 0x58, 0x04, 0x06, 0x03, 0x18, 0x08}},
      {{{}, {{0, 0, 1}}, {}, {}}, {0x00, 0xFF, 0x58, 0x04, 0x00, 0x00, 0x18, 0x08}},
      {{{}, {}, {}, {{0, 9, false}}}, {0x00, 0xFF, 0x59, 0x02, 0x07, 0x00}},
      {{{}, {}, {}, {{0, -9, true}}}, {0x00, 0xFF, 0x59, 0x02, 0xF9, 0x01}},
      {{{}, {}, {{-5, "A"}}, {}}, {0x00, 0xFF, 0x06, 0x01, 'A'}},
      // At one tick: tempo, meter, key, marker, whatever the list order.
      {{{{960, 60.0}}, {{960, 3, 4}}, {{0, "M"}, {960, "N"}}, {{960, 1, false}}},
       events({{0x00, 0xFF, 0x06, 0x01, 'M'},
               {0x87, 0x40, 0xFF, 0x51, 0x03, 0x0F, 0x42, 0x40},
               {0x00, 0xFF, 0x58, 0x04, 0x03, 0x02, 0x18, 0x08},
               {0x00, 0xFF, 0x59, 0x02, 0x01, 0x00},
               {0x00, 0xFF, 0x06, 0x01, 'N'}})},
  };
  for (const auto& c : cases) {
    Smf smf;
    smf.globals = c.globals;
    Bytes expected = c.data;
    append(expected, kEndOfTrack);
    EXPECT_EQ(track_data(write_ok(smf), 0), expected);
  }
}

TEST(SmfWriter, RefusedValues) {
  struct Case {
    Globals globals;
    std::string message;
  };
  // Only tempos that are not finite and positive are refused; extreme positive ones are clamped
  // instead. Denominator 0 needs its own case because it would pass the usual n & (n - 1) test for
  // a power of two.
  const Case cases[] = {
      {{{{0, 0.0}}, {}, {}, {}}, "cannot write MIDI file: invalid tempo 0 bpm"},
      {{{{0, -120.0}}, {}, {}, {}}, "cannot write MIDI file: invalid tempo -120 bpm"},
      {{{{0, -0.5}}, {}, {}, {}}, "cannot write MIDI file: invalid tempo -0.5 bpm"},
      {{{{0, std::nan("")}}, {}, {}, {}}, "cannot write MIDI file: invalid tempo NaN bpm"},
      {{{{0, INFINITY}}, {}, {}, {}}, "cannot write MIDI file: invalid tempo inf bpm"},
      {{{{0, -INFINITY}}, {}, {}, {}}, "cannot write MIDI file: invalid tempo -inf bpm"},
      {{{}, {{0, 4, 6}}, {}, {}}, "cannot write MIDI file: meter denominator 6 is not a power of two"},
      {{{}, {{0, 4, 0}}, {}, {}}, "cannot write MIDI file: meter denominator 0 is not a power of two"},
      {{{}, {{0, 4, 255}}, {}, {}}, "cannot write MIDI file: meter denominator 255 is not a power of two"},
  };
  for (const auto& c : cases) {
    Smf smf;
    smf.globals = c.globals;
    EXPECT_EQ(write_error(smf), c.message);
  }
  Smf far;
  // The limit applies to the distance between events. The first marker is at 0, so here the
  // distance equals the second marker's tick.
  far.globals.markers = {{0, "a"}, {300'000'000, "b"}};
  EXPECT_EQ(write_error(far),
            "cannot write MIDI file: value 300000000 does not fit in a MIDI variable-length quantity");
  // Four groups of 7 bits give 28 bits, so this is the largest value that fits.
  far.globals.markers[1].tick = 0x0FFFFFFF;
  EXPECT_EQ(write_error(far), "ok");
}

TEST(SmfWriter, TrackCountLimit) {
  Smf smf;
  // The conductor track counts too: 65,534 + 1 fills the header's 16-bit track count, which bytes
  // 10 and 11 hold.
  smf.tracks.resize(65'534);
  const Bytes bytes = write_ok(smf);
  EXPECT_EQ(bytes[10], 0xFF);
  EXPECT_EQ(bytes[11], 0xFF);
  smf.tracks.resize(65'535);
  EXPECT_EQ(write_error(smf), "cannot write MIDI file: more than 65535 tracks");
}

TEST(SmfWriter, NotesAreMadeValid) {
  Sequence seq;
  // Velocity is clamped, while pitch, release and channel wrap: release 200 becomes 200 - 128 =
  // 72. A note-on with velocity 0 would mean a note-off, hence the 1.
  seq.notes = {{60, 0, 64, 0, 0, 10},         // velocity 0 -> 1
               {61, 200, 200, 17, 100, 0},    // length 0, velocity 200 -> 127, channel 17 -> 1, release -> 72
               {62, 100, 64, 0, -50, 100},    // plays from 0 to 50
               {190, 100, 64, 0, 200, -30}};  // pitch 190 -> 62, negative length
  // Lengths of zero or less become one tick, so the note at 100 ends at 101. The deltas add up to
  // the ticks 0, 0, 10, 50, 100, 101, 200 and 201.
  const Bytes expected = events({{0x00, 0x90, 60, 1},
                                 {0x00, 62, 100},
                                 {0x0A, 0x80, 60, 64},
                                 {0x28, 62, 64},
                                 {0x32, 0x91, 61, 127},
                                 {0x01, 0x81, 61, 72},
                                 {0x63, 0x90, 62, 100},
                                 {0x01, 0x80, 62, 64},
                                 kEndOfTrack});
  EXPECT_EQ(track_data(write_ok(one_track(seq)), 1), expected);
}

TEST(SmfWriter, OrderAtOneTickAndRunningStatus) {
  Sequence seq;
  // Pitch 60 ends and starts again at tick 960. Were the note-on written first, the note-off after
  // it would end the new note. The two note-ons there keep their list order, 64 before 60.
  seq.notes = {{64, 90, 64, 0, 960, 960}, {60, 100, 64, 0, 0, 960}, {60, 100, 64, 0, 960, 480}};
  seq.ctrls = {{960, 0, CtrlKind::cc(7), 99}, {-10, 0, CtrlKind::program(), 5}};
  const Bytes expected = events({{0x00, 0xFF, 0x03, 0x01, 'P'},
                                 {0x00, 0xC0, 5},  // a controller comes before a note-on
                                 {0x00, 0x90, 60, 100},
                                 {0x87, 0x40, 0x80, 60, 64},  // note-off first
                                 {0x00, 0xB0, 7, 99},         // then the controller
                                 {0x00, 0x90, 64, 90},        // then the note-ons
                                 {0x00, 60, 100},             // same status: running
                                 {0x83, 0x60, 0x80, 60, 64},
                                 {0x83, 0x60, 64, 64},
                                 kEndOfTrack});
  EXPECT_EQ(track_data(write_ok(one_track(seq, "P")), 1), expected);
}

TEST(SmfWriter, ControllerBytes) {
  Sequence seq;
  // A bend is stored with 8192 added, low 7 bits first, so 0 becomes 0x00 0x40. Bends out of range
  // are clamped, and the largest int32 checks that adding the offset does not overflow. Controller
  // and key numbers wrap (200 becomes 72), but their values are clamped (300 becomes 127).
  seq.ctrls = {{0, 0, CtrlKind::pitch_bend(), -8192},
               {0, 0, CtrlKind::pitch_bend(), 0},
               {0, 0, CtrlKind::pitch_bend(), 8191},
               {0, 0, CtrlKind::pitch_bend(), -9000},
               {0, 0, CtrlKind::pitch_bend(), std::numeric_limits<std::int32_t>::max()},
               {0, 2, CtrlKind::cc(200), 300},
               {0, 3, CtrlKind::channel_pressure(), -4},
               {0, 4, CtrlKind::poly_pressure(130), 50},
               {0, 5, CtrlKind::program(), 127}};
  const Bytes expected = events({{0x00, 0xE0, 0x00, 0x00},
                                 {0x00, 0x00, 0x40},
                                 {0x00, 0x7F, 0x7F},
                                 {0x00, 0x00, 0x00},
                                 {0x00, 0x7F, 0x7F},
                                 {0x00, 0xB2, 72, 127},
                                 {0x00, 0xD3, 0},
                                 {0x00, 0xA4, 2, 50},
                                 {0x00, 0xC5, 127},
                                 kEndOfTrack});
  EXPECT_EQ(track_data(write_ok(one_track(seq)), 1), expected);
}

TEST(SmfWriter, WriteTrackAndMeta) {
  Bytes out{'x'};
  // Each event holds its bytes, its tick and its rank within that tick; equal ranks keep the order
  // given. The meta event ends running status, so 0x90 is written again after it. The chunk is
  // appended behind the 'x', and its length of 16 is four events of 4 bytes, the end of track
  // included.
  ASSERT_TRUE(write_track(out, {{{0x90, 1, 2}, 5, 3}, {{0x90, 1, 0}, 5, 1}, {{0xFF, 0x01, 0x00}, 5, 1}}));
  const Bytes expected = events({{'x', 'M', 'T', 'r', 'k', 0, 0, 0, 16},
                                 {0x05, 0x90, 1, 0},
                                 {0x00, 0xFF, 0x01, 0x00},
                                 {0x00, 0x90, 1, 2},
                                 kEndOfTrack});
  EXPECT_EQ(out, expected);

  const Bytes text(200, 'a');
  // Length 200 is 1 * 128 + 72, so it takes two bytes, 0x81 0x48, and the event 2 + 2 + 200 = 204.
  auto m = meta(0x01, text);
  ASSERT_TRUE(m);
  EXPECT_EQ(Bytes(m->begin(), m->begin() + 4), (Bytes{0xFF, 0x01, 0x81, 0x48}));
  EXPECT_EQ(m->size(), 204u);
}

TEST(SmfWriter, RoundTrip) {
  Smf smf;
  smf.globals.tempos = {{0, 120.0}, {1920, 100.0}, {3840, 133.0}};
  smf.globals.meters = {{0, 4, 4}, {3840, 7, 8}};
  smf.globals.keys = {{0, -2, false}, {1920, 3, true}};
  smf.globals.markers = {{960, "Verse"}, {2880, "Refrain \xE2\x99\xAB"}};
  for (int t = 0; t < 3; ++t) {
    SmfTrack track{"Track " + std::to_string(t), {}};
    for (int k = 0; k < 50; ++k) {
      // Since 7 and 60 share no factor, the 50 notes of a track have different pitches. Later
      // notes overlap, and a repeated pitch would leave it unclear which note a note-off ends.
      const auto pitch = static_cast<std::uint8_t>(40 + (k * 7 + t) % 60);
      // The velocity stays within 1 to 127, so the writer has nothing to adjust and the notes can
      // be compared exactly.
      track.sequence.notes.push_back({pitch, static_cast<std::uint8_t>(1 + k * 5 % 127),
                                      static_cast<std::uint8_t>(k % 128),
                                      static_cast<std::uint8_t>(t * 3 % 16), k * 120LL, 60LL + k * 37});
      track.sequence.ctrls.push_back(
          {k * 200LL, static_cast<std::uint8_t>(t), CtrlKind::cc(static_cast<std::uint8_t>(k % 3)), k});
    }
    track.sequence.ctrls.push_back({10, 0, CtrlKind::pitch_bend(), -300});
    track.sequence.ctrls.push_back({20, 1, CtrlKind::poly_pressure(61), 3});
    // The last two controllers were added after one at tick 9800, and the comparison below depends
    // on order.
    track.sequence.sort();
    smf.tracks.push_back(std::move(track));
  }
  auto back = read_smf(write_ok(smf));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->format, 1);
  // The conductor chunk does not come back as a track. The check must stop the test on a mismatch,
  // because the loop indexes both lists.
  ASSERT_EQ(back->tracks.size(), smf.tracks.size());
  for (std::size_t k = 0; k < smf.tracks.size(); ++k) {
    EXPECT_EQ(back->tracks[k].name, smf.tracks[k].name);
    EXPECT_EQ(back->tracks[k].sequence.notes, smf.tracks[k].sequence.notes) << k;
    EXPECT_EQ(back->tracks[k].sequence.ctrls, smf.tracks[k].sequence.ctrls) << k;
  }
  ASSERT_EQ(back->globals.tempos.size(), 3u);
  EXPECT_EQ(back->globals.tempos[0], smf.globals.tempos[0]);
  EXPECT_EQ(back->globals.tempos[1], smf.globals.tempos[1]);
  // 133 bpm is no whole number of microseconds: 451,127.8 is rounded to 451,128 and reads back as
  // about 132.99995. 120 and 100 bpm are stored exactly.
  EXPECT_NEAR(back->globals.tempos[2].bpm, 133.0, 1e-3);
  EXPECT_EQ(back->globals.meters, smf.globals.meters);
  EXPECT_EQ(back->globals.keys, smf.globals.keys);
  EXPECT_EQ(back->globals.markers, smf.globals.markers);
}

}  // namespace
}  // namespace halvorin::midi::smf
