#pragma once
// Standard MIDI Files: reading formats 0, 1 and 2 into sequences at 960 ticks per quarter note, and
// writing format 1 with a conductor track.

#include <halvorin/midi/error.hpp>
#include <halvorin/midi/sequence.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace halvorin::midi::smf {

// Hard limits of the reader: they bound the work a hostile file can cause.
inline constexpr std::size_t kMaxTracks = 4096;
inline constexpr std::uint64_t kMaxEvents = 5'000'000;

struct Tempo {
  std::int64_t tick = 0;
  double bpm = 120.0;
  bool operator==(const Tempo&) const = default;
};

struct Meter {
  std::int64_t tick = 0;
  std::uint8_t numerator = 4;
  std::uint8_t denominator = 4;  // the note value itself (1, 2, 4 ... 128)
  bool operator==(const Meter&) const = default;
};

struct Marker {
  std::int64_t tick = 0;
  std::string text;
  bool operator==(const Marker&) const = default;
};

struct Key {
  std::int64_t tick = 0;
  std::int8_t sharps = 0;  // negative counts are flats
  bool minor = false;
  bool operator==(const Key&) const = default;
};

// Conductor data of all tracks of a file.
struct Globals {
  std::vector<Tempo> tempos;
  std::vector<Meter> meters;
  std::vector<Marker> markers;
  std::vector<Key> keys;
  bool operator==(const Globals&) const = default;
};

struct SmfTrack {
  std::string name;
  Sequence sequence;
  bool operator==(const SmfTrack&) const = default;
};

struct Smf {
  std::vector<SmfTrack> tracks;
  Globals globals;
  std::uint16_t format = 1;  // as read; the writer always writes format 1
  bool operator==(const Smf&) const = default;
};

// Reads a whole file held in memory.
MidiResult<Smf> read_smf(std::span<const std::uint8_t> bytes);

// Writes a format 1 file at 960 ticks per quarter note: a conductor track, then one track per entry.
MidiResult<std::vector<std::uint8_t>> write_smf(const Smf& smf);

// One event waiting to be written: complete message bytes, absolute tick, rank among events at one tick.
struct WEvent {
  std::vector<std::uint8_t> bytes;
  std::uint64_t tick = 0;
  std::uint8_t order = 0;
};

// Sorts the events, encodes them with delta times and running status, ends the track and appends the
// whole "MTrk" chunk to `out`.
MidiResult<void> write_track(std::vector<std::uint8_t>& out, std::vector<WEvent> events);

// A meta event: 0xFF, type, the data length as a variable-length quantity, the data.
MidiResult<std::vector<std::uint8_t>> meta(std::uint8_t type, std::span<const std::uint8_t> data);

}  // namespace halvorin::midi::smf
