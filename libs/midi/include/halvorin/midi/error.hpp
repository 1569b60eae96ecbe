#pragma once
// The one error type of MIDI file reading and writing; `message()` is the text shown to the user.

#include <cstdint>
#include <expected>
#include <string>

namespace halvorin::midi {

struct MidiError {
  enum class Kind : std::uint8_t {
    NotSmf,
    UnexpectedEof,
    VlqTooLong,
    ChunkTooLong,
    Invalid,
    Unsupported,
    TooManyEvents,
    TooManyTracks,
    Write,
  };

  Kind kind = Kind::NotSmf;
  std::uint64_t position = 0;  // absolute byte offset in the file
  std::uint64_t number = 0;    // chunk length, or the limit of TooManyEvents / TooManyTracks
  std::string reason;          // Invalid, Unsupported, Write

  static MidiError not_smf();
  static MidiError unexpected_eof(std::uint64_t position);
  static MidiError vlq_too_long(std::uint64_t position);
  static MidiError chunk_too_long(std::uint64_t position, std::uint64_t length);
  static MidiError invalid(std::uint64_t position, std::string reason);
  static MidiError unsupported(std::string reason);
  static MidiError too_many_events(std::uint64_t limit);
  static MidiError too_many_tracks(std::uint64_t limit);
  static MidiError write(std::string reason);

  std::string message() const;

  bool operator==(const MidiError&) const = default;
};

template <class T>
using MidiResult = std::expected<T, MidiError>;

}  // namespace halvorin::midi
