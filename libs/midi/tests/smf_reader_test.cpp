/*
 * Checks read_smf on bytes written out by hand. Failures are compared by their full message, so
 * the tables also fix the byte offset that each error reports. Successful reads are compared by
 * value: ticks rescaled to 960 per quarter note, paired notes, controller events, and the tempos,
 * meters, keys and markers gathered from the tracks. The last tests pin the limits on tracks and
 * events.
 */
#include <halvorin/midi/smf.hpp>

#include "smf_bytes.hpp"

#include <gtest/gtest.h>

#include <string>

namespace halvorin::midi::smf {
namespace {

using namespace halvorin::midi::test;

// A successful read gives "ok", so one table can hold both refused and accepted input.
std::string error_of(const Bytes& bytes) {
  auto r = read_smf(bytes);
  return r ? std::string("ok") : r.error().message();
}

Smf read_ok(const Bytes& bytes) {
  auto r = read_smf(bytes);
  // gtest evaluates the streamed message only on failure, so error() is not called on a good
  // result.
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : Smf{};
}

// One track of format 0 at 960 ticks per quarter note.
Smf read_track(const Bytes& data, std::uint16_t division = 960) {
  // At 960 the file's ticks equal the resulting ticks, so expected values can be read off the
  // delta bytes.
  return read_ok(file(0, division, {data}));
}

TEST(SmfReader, HeaderErrors) {
  struct Case {
    Bytes bytes;
    std::string message;
  };
  Bytes short_header = header(1, 1, 480);
  // Bytes 4 to 7 hold the big-endian chunk length; this lowers it from 6 to 5.
  short_header[7] = 5;
  Bytes long_header = header(1, 1, 480);
  long_header[7] = 7;
  // The division sits at byte 12, after tag, length, format and track count. The high bit of
  // 0xE700 selects SMPTE time: 0xE7 is -25, for 25 frames per second, and the low byte gives 0
  // ticks per frame.
  const Case cases[] = {
      {{'M', 'T', 'h'}, "not a Standard MIDI File (missing MThd header)"},
      {{'R', 'I', 'F', 'F', 0, 0, 0, 0}, "not a Standard MIDI File (missing MThd header)"},
      {{'M', 'T', 'h', 'd', 0, 0}, "unexpected end of data at byte 4"},
      {short_header, "invalid MIDI data at byte 4: header chunk shorter than 6 bytes"},
      {long_header, "chunk length 7 at byte 4 exceeds the remaining data"},
      {header(3, 1, 480), "unsupported MIDI file: SMF format greater than 2"},
      {header(1, 1, 0), "invalid MIDI data at byte 12: division of 0 ticks per quarter note"},
      {header(1, 1, 0xE700), "invalid MIDI data at byte 12: invalid SMPTE division"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.bytes), c.message);

  // Extra header bytes are skipped; the declared track count is not trusted.
  Bytes padded = chunk("MThd", {0, 0, 0, 9, 0x01, 0xE0, 0xAA, 0xBB});
  append(padded, chunk("MTrk", kEndOfTrack));
  const Smf smf = read_ok(padded);
  EXPECT_EQ(smf.tracks.size(), 1u);
  EXPECT_EQ(smf.format, 0);
}

TEST(SmfReader, ChunkErrors) {
  const Bytes base = file(1, 480, {kEndOfTrack});  // 14 + 12 bytes
  struct Case {
    Bytes tail;
    std::string message;
  };
  // Each tail starts at byte 26. A cut tag is reported there, a cut length field at 30, and a
  // length that is too large at the start of the chunk. 4294967295 would expose a bounds check
  // that wraps in 32 bits. A chunk with an unknown tag is skipped.
  const Case cases[] = {
      {{0x4D}, "unexpected end of data at byte 26"},
      {{0x4D, 0x54, 0x72}, "unexpected end of data at byte 26"},
      {{'M', 'T', 'r', 'k', 0}, "unexpected end of data at byte 30"},
      {{'M', 'T', 'r', 'k', 0, 0, 0, 100, 0}, "chunk length 100 at byte 26 exceeds the remaining data"},
      {{'M', 'T', 'r', 'k', 0xFF, 0xFF, 0xFF, 0xFF},
       "chunk length 4294967295 at byte 26 exceeds the remaining data"},
      {chunk("XFIH", {1, 2, 3}), "ok"},
  };
  for (const auto& c : cases) {
    Bytes bytes = base;
    append(bytes, c.tail);
    EXPECT_EQ(error_of(bytes), c.message);
  }
}

TEST(SmfReader, TrackErrors) {
  // Track data start at byte 22 in a one-track file.
  struct Case {
    const char* name;
    Bytes data;
    std::string message;
  };
  // The first status byte is at 23. Running status lets an event reuse the previous status byte,
  // and meta and sysex events end it. A status byte among the data is reported at the first byte
  // after the event's delta time, a missing byte where it should stand, an overlong quantity at
  // its own first byte, and a payload past the chunk end at the payload's start.
  const Case cases[] = {
      {"data byte first",
       {0x00, 0x40, 0x40},
       "invalid MIDI data at byte 23: data byte without running status"},
      {"running status after meta",
       {0x00, 0x90, 60, 100, 0x00, 0xFF, 0x01, 0x00, 0x00, 60, 0},
       "invalid MIDI data at byte 31: data byte without running status"},
      {"running status after sysex",
       {0x00, 0x90, 60, 100, 0x00, 0xF0, 0x01, 0xF7, 0x00, 60, 0},
       "invalid MIDI data at byte 31: data byte without running status"},
      {"real-time status",
       {0x00, 0xF8},
       "invalid MIDI data at byte 23: system real-time/common status in a track"},
      {"common status",
       {0x00, 0xF2, 0, 0},
       "invalid MIDI data at byte 23: system real-time/common status in a track"},
      {"status in data",
       {0x00, 0x90, 60, 0x80},
       "invalid MIDI data at byte 23: status byte where a data byte was expected"},
      {"status in running data",
       {0x00, 0x90, 60, 1, 0x00, 61, 0x90},
       "invalid MIDI data at byte 27: status byte where a data byte was expected"},
      {"missing data byte", {0x00, 0x90, 60}, "unexpected end of data at byte 25"},
      {"missing status", {0x00}, "unexpected end of data at byte 23"},
      {"long delta",
       {0x81, 0x80, 0x80, 0x80, 0x00},
       "variable-length quantity longer than 4 bytes at byte 22"},
      {"delta cut off", {0x00, 0xC0, 1, 0x81, 0x80}, "unexpected end of data at byte 27"},
      {"sysex past chunk", {0x00, 0xF0, 0x05, 1, 2}, "unexpected end of data at byte 25"},
      {"sysex long length",
       {0x00, 0xF7, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F},
       "variable-length quantity longer than 4 bytes at byte 24"},
      {"meta without type", {0x00, 0xFF}, "unexpected end of data at byte 24"},
      {"meta past chunk", {0x00, 0xFF, 0x03, 0x10, 'a'}, "unexpected end of data at byte 26"},
      {"meta huge length",
       {0x00, 0xFF, 0x01, 0xFF, 0xFF, 0xFF, 0x7F, 'a'},
       "unexpected end of data at byte 29"},
      {"meta long length",
       {0x00, 0xFF, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x00},
       "variable-length quantity longer than 4 bytes at byte 25"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(file(0, 480, {c.data})), c.message) << c.name;
}

TEST(SmfReader, TickScaling) {
  struct Case {
    std::uint16_t division;
    std::uint32_t raw;
    std::int64_t tick;
  };
  // Results are rounded: 960 / 7 gives 137 and 960 / 640 gives 2. In SMPTE time one second counts
  // as 1920 ticks. 0xE728 is 25 frames of 40 ticks, so 1000 make a second. 0xE350 is 29.97 frames
  // of 80 ticks, 2397.6 per second, so 2400 give 1921.92, rounded to 1922.
  const Case cases[] = {
      {480, 480, 960},
      {7, 1, 137},
      {640, 1, 2},
      {960, 12345, 12345},
      {1, 0x0FFFFFFF, 0x0FFFFFFFLL * 960},
      {0xE728, 1000, 1920},
      {0xE350, 2400, 1922},
      {0xE250, 2400, 1920},
      {0x8001, 1, 15},
  };
  for (const auto& c : cases) {
    const Smf smf = read_track(events({vlq(c.raw), {0xB0, 7, 100}}), c.division);
    ASSERT_EQ(smf.tracks.size(), 1u);
    ASSERT_EQ(smf.tracks[0].sequence.ctrls.size(), 1u);
    EXPECT_EQ(smf.tracks[0].sequence.ctrls[0].tick, c.tick) << c.division << " " << c.raw;
  }
  // Delta times add up across events.
  const Smf two = read_track(events({{0x00, 0xB0, 7, 1}, {0x83, 0x60, 7, 2}, {0x83, 0x60, 7, 3}}), 480);
  // 0x83 0x60 is 480, one quarter note at this division, so the third event lies two quarter notes
  // in.
  EXPECT_EQ(two.tracks[0].sequence.ctrls[2].tick, 1920);
}

// A note-off closes the oldest open note of its pitch and channel, so the off at 300 ends the note
// from 0 and not the one from 100.
TEST(SmfReader, NotePairing) {
  const Smf smf = read_track(events({
      {0x00, 0x90, 60, 100},           // pair 1 on
      {0x64, 0x90, 60, 90},            // pair 2 on at 100
      {0x81, 0x48, 0x80, 60, 30},      // off at 300: closes the note from 0
      {0x64, 0x80, 60, 20},            // off at 400: closes the note from 100
      {0x00, 0x91, 62, 80},            // channel 1 on at 400
      {0x00, 62, 0},                   // running status, velocity 0: off at 400
      {0x00, 0x80, 70, 5},             // off without on
      {0x10, 0x92, 64, 70},            // on at 416, never released
      {0x00, 0x90, 65, 60},            // on at 416, never released
      {0x83, 0x60, 0xFF, 0x2F, 0x00},  // end of track at 896
  }));
  const auto& notes = smf.tracks[0].sequence.notes;
  ASSERT_EQ(notes.size(), 5u);
  EXPECT_EQ(notes[0], (Note{60, 100, 30, 0, 0, 300}));
  EXPECT_EQ(notes[1], (Note{60, 90, 20, 0, 100, 300}));
  // On and off share tick 400, so the length is raised from 0 to 1. A note-on with velocity 0
  // carries no release velocity, and 64 is filled in.
  EXPECT_EQ(notes[2], (Note{62, 80, 64, 1, 400, 1}));
  // The end of track closes notes still open: 896 - 416 = 480.
  EXPECT_EQ(notes[3], (Note{64, 70, 64, 2, 416, 480}));
  EXPECT_EQ(notes[4], (Note{65, 60, 64, 0, 416, 480}));

  // Without an end-of-track event pending notes close at the last event read.
  const Smf open = read_track(events({{0x00, 0x90, 60, 100}, {0x87, 0x40, 0xB0, 1, 1}}));
  ASSERT_EQ(open.tracks[0].sequence.notes.size(), 1u);
  EXPECT_EQ(open.tracks[0].sequence.notes[0].length, 960);
  // Bytes after the end of track are ignored.
  const Smf trailing = read_track(events({kEndOfTrack, {0x00, 0xF8, 0x90}}));
  // 0xF8 is an error inside a track, so a good read shows that parsing stopped at the end-of-track
  // event.
  EXPECT_TRUE(trailing.tracks[0].sequence.notes.empty());
}

// The low four bits of the status byte are the channel. The last two events have no status byte
// and reuse 0xE7.
TEST(SmfReader, ControllerEvents) {
  const Smf smf = read_track(events({{0x00, 0xA3, 60, 10},
                                     {0x00, 0xB4, 7, 100},
                                     {0x00, 0xC5, 42},
                                     {0x00, 0xD6, 99},
                                     {0x00, 0xE7, 0x00, 0x00},
                                     {0x00, 0x7F, 0x7F},
                                     {0x00, 0x00, 0x40}}));
  const auto& c = smf.tracks[0].sequence.ctrls;
  ASSERT_EQ(c.size(), 7u);
  EXPECT_EQ(c[0], (CtrlEvent{0, 3, CtrlKind::poly_pressure(60), 10}));
  EXPECT_EQ(c[1], (CtrlEvent{0, 4, CtrlKind::cc(7), 100}));
  EXPECT_EQ(c[2], (CtrlEvent{0, 5, CtrlKind::program(), 42}));
  EXPECT_EQ(c[3], (CtrlEvent{0, 6, CtrlKind::channel_pressure(), 99}));
  // Two data bytes form a 14-bit value, low seven bits first, less the centre 8192: 0 gives -8192,
  // 16383 gives 8191, and 0x00 0x40 gives 0.
  EXPECT_EQ(c[4].value, -8192);
  EXPECT_EQ(c[5].value, 8191);
  EXPECT_EQ(c[6].value, 0);
}

// Tempo, meter and key events with a wrong length or an out-of-range value are dropped without
// failing the read.
TEST(SmfReader, MetaEvents) {
  const Smf smf = read_track(events({
      {0x00, 0xFF, 0x03, 0x04, 'B', 'a', 0xFF, 's'},  // name, one invalid byte
      {0x00, 0xFF, 0x03, 0x01, 'X'},                  // a second name is ignored
      {0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20},     // 120 bpm
      {0x00, 0xFF, 0x51, 0x02, 0x07, 0xA1},           // wrong length
      {0x00, 0xFF, 0x51, 0x03, 0x00, 0x00, 0x00},     // zero
      {0x00, 0xFF, 0x58, 0x04, 6, 3, 24, 8},          // 6/8
      {0x00, 0xFF, 0x58, 0x02, 3, 8},                 // denominator power 8
      {0x00, 0xFF, 0x58, 0x02, 0, 2},                 // numerator 0
      {0x00, 0xFF, 0x58, 0x01, 4},                    // too short
      {0x00, 0xFF, 0x59, 0x02, 8, 0},                 // 8 sharps
      {0x00, 0xFF, 0x59, 0x02, 0xFD, 1},              // 3 flats, minor
      {0x00, 0xFF, 0x59, 0x02, 2, 2},                 // byte 1 = 2 counts as major
      {0x00, 0xFF, 0x06, 0x03, 'V', 0xC3, 0xA9},      // marker "Vé"
      {0x00, 0xF0, 0x03, 1, 2, 0xF7},                 // sysex skipped
      {0x00, 0xFF, 0x7F, 0x00},                       // other meta skipped
      {0x87, 0x40, 0xFF, 0x06, 0x01, 'B'},            // marker at 960
  }));
  // The invalid byte is replaced by U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(smf.tracks[0].name, "Ba\xEF\xBF\xBDs");
  ASSERT_EQ(smf.globals.tempos.size(), 1u);
  // 0x07A120 is 500000 microseconds per quarter note, and 60000000 / 500000 = 120.
  EXPECT_EQ(smf.globals.tempos[0], (Tempo{0, 120.0}));
  ASSERT_EQ(smf.globals.meters.size(), 1u);
  // The file stores the denominator as a power of two: 2^3 = 8.
  EXPECT_EQ(smf.globals.meters[0], (Meter{0, 6, 8}));
  ASSERT_EQ(smf.globals.keys.size(), 2u);
  EXPECT_EQ(smf.globals.keys[0], (Key{0, -3, true}));
  EXPECT_EQ(smf.globals.keys[1], (Key{0, 2, false}));
  ASSERT_EQ(smf.globals.markers.size(), 2u);
  EXPECT_EQ(smf.globals.markers[0], (Marker{0, "V\xC3\xA9"}));
  EXPECT_EQ(smf.globals.markers[1], (Marker{960, "B"}));
}

TEST(SmfReader, GlobalsFromAllTracksSortByTickInTrackOrder) {
  const Smf smf = read_ok(file(1, 960,
                               {events({{0x87, 0x40, 0xFF, 0x51, 0x03, 0x0F, 0x42, 0x40}, kEndOfTrack}),
                                events({{0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20},
                                        {0x87, 0x40, 0xFF, 0x51, 0x03, 0x03, 0xD0, 0x90},
                                        {0x00, 0x90, 60, 1},
                                        kEndOfTrack})}));
  ASSERT_EQ(smf.globals.tempos.size(), 3u);
  EXPECT_EQ(smf.globals.tempos[0], (Tempo{0, 120.0}));
  EXPECT_EQ(smf.globals.tempos[1], (Tempo{960, 60.0}));
  // Two tempos share tick 960: 60 from the first track and 240 from the second. Equal ticks keep
  // track order, so this one comes last.
  EXPECT_EQ(smf.globals.tempos[2], (Tempo{960, 240.0}));
}

// In format 1, a first track holding just a name and a tempo is left out when another track
// follows. It stays in format 2, as the lone track, or in second place.
TEST(SmfReader, ConductorTrackRule) {
  const Bytes conductor = events({{0x00, 0xFF, 0x03, 0x04, 'C', 'o', 'n', 'd'},
                                  {0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20},
                                  kEndOfTrack});
  const Bytes notes = events({{0x00, 0xFF, 0x03, 0x05, 'P', 'i', 'a', 'n', 'o'},
                              {0x00, 0x90, 60, 100},
                              {0x60, 0x80, 60, 0},
                              kEndOfTrack});
  const Smf one = read_ok(file(1, 960, {conductor, notes}));
  ASSERT_EQ(one.tracks.size(), 1u);
  EXPECT_EQ(one.tracks[0].name, "Piano");
  EXPECT_EQ(one.format, 1);

  EXPECT_EQ(read_ok(file(2, 960, {conductor, notes})).tracks.size(), 2u);
  EXPECT_EQ(read_ok(file(1, 960, {conductor})).tracks.size(), 1u);
  EXPECT_EQ(read_ok(file(1, 960, {notes, conductor})).tracks.size(), 2u);
  const Smf empty = read_ok(file(0, 960, {{}}));
  ASSERT_EQ(empty.tracks.size(), 1u);
  EXPECT_TRUE(empty.tracks[0].name.empty());
}

TEST(SmfReader, TrackLimit) {
  // Format 2 keeps the conductor rule out of the count, and the declared count of 0 shows that the
  // limit applies to the chunks found.
  Bytes many = header(2, 0, 960);
  for (std::size_t k = 0; k < kMaxTracks; ++k) append(many, chunk("MTrk", {}));
  EXPECT_EQ(read_ok(many).tracks.size(), kMaxTracks);
  append(many, chunk("MTrk", {}));
  EXPECT_EQ(error_of(many), "too many tracks (limit 4096)");
}

TEST(SmfReader, EventBudgetIsSharedAcrossTracks) {
  // Empty system exclusive messages: the cheapest events that store nothing.
  auto sysex_track = [](std::size_t count, bool end) {
    // Each message is three bytes: delta time 0, 0xF0, length 0. The buffer starts zeroed, so only
    // the middle byte is set.
    Bytes t(count * 3, 0x00);
    for (std::size_t k = 0; k < count; ++k) t[k * 3 + 1] = 0xF0;
    if (end) append(t, kEndOfTrack);
    return t;
  };
  const std::size_t half = kMaxEvents / 2;
  // Exactly the limit, end-of-track events included; an empty chunk after that costs nothing.
  EXPECT_EQ(error_of(file(1, 960, {sysex_track(half - 1, true), sysex_track(half - 1, true), {}})), "ok");
  // The first track uses exactly half the budget and the second one event more than half, so only
  // a shared count goes over the limit.
  EXPECT_EQ(error_of(file(1, 960, {sysex_track(half - 1, true), sysex_track(half, true)})),
            "too many events (limit 5000000)");
  // The budget is spent and a further chunk still holds an event.
  EXPECT_EQ(error_of(file(1, 960, {sysex_track(half, false), sysex_track(half, false), kEndOfTrack})),
            "too many events (limit 5000000)");
}

}  // namespace
}  // namespace halvorin::midi::smf
