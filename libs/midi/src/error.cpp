/*
 * Builds error values and turns them into user text. Each factory fills only the fields that
 * `message()` prints for its kind and leaves the others zero or empty. The defaulted equality
 * compares all fields, so two errors from the same factory with the same arguments are equal.
 */
#include <halvorin/midi/error.hpp>

#include <fmt/format.h>

#include <utility>

namespace halvorin::midi {

MidiError MidiError::not_smf() {
  return {Kind::NotSmf, 0, 0, {}};
}
MidiError MidiError::unexpected_eof(std::uint64_t position) {
  return {Kind::UnexpectedEof, position, 0, {}};
}
MidiError MidiError::vlq_too_long(std::uint64_t position) {
  return {Kind::VlqTooLong, position, 0, {}};
}
MidiError MidiError::chunk_too_long(std::uint64_t position, std::uint64_t length) {
  // The braces fill `kind`, `position`, `number`, `reason` in declaration order; position and
  // length share a type, so swapping them would still compile.
  return {Kind::ChunkTooLong, position, length, {}};
}
MidiError MidiError::invalid(std::uint64_t position, std::string reason) {
  return {Kind::Invalid, position, 0, std::move(reason)};
}
MidiError MidiError::unsupported(std::string reason) {
  return {Kind::Unsupported, 0, 0, std::move(reason)};
}
MidiError MidiError::too_many_events(std::uint64_t limit) {
  return {Kind::TooManyEvents, 0, limit, {}};
}
MidiError MidiError::too_many_tracks(std::uint64_t limit) {
  return {Kind::TooManyTracks, 0, limit, {}};
}
MidiError MidiError::write(std::string reason) {
  return {Kind::Write, 0, 0, std::move(reason)};
}

// Reads only the fields that belong to `kind`: `chunk_too_long(14, 500)` gives "chunk length 500
// at byte 14 exceeds the remaining data".
std::string MidiError::message() const {
  switch (kind) {
    case Kind::NotSmf:
      return "not a Standard MIDI File (missing MThd header)";
    case Kind::UnexpectedEof:
      return fmt::format("unexpected end of data at byte {}", position);
    case Kind::VlqTooLong:
      return fmt::format("variable-length quantity longer than 4 bytes at byte {}", position);
    case Kind::ChunkTooLong:
      return fmt::format("chunk length {} at byte {} exceeds the remaining data", number, position);
    case Kind::Invalid:
      return fmt::format("invalid MIDI data at byte {}: {}", position, reason);
    case Kind::Unsupported:
      return fmt::format("unsupported MIDI file: {}", reason);
    case Kind::TooManyEvents:
      return fmt::format("too many events (limit {})", number);
    case Kind::TooManyTracks:
      return fmt::format("too many tracks (limit {})", number);
    case Kind::Write:
      return fmt::format("cannot write MIDI file: {}", reason);
  }
  // Reached only when `kind` holds a value outside the enumerators.
  return {};
}

}  // namespace halvorin::midi
