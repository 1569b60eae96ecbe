#pragma once
// The system's MIDI data as plain values: notes and controller-type events of one piece of MIDI content,
// always at 960 ticks per quarter note.

#include <halvorin/json/codec.hpp>

#include <cstdint>
#include <vector>

namespace halvorin::midi {

// Every position and length of MIDI data is in ticks at this resolution.
inline constexpr std::int64_t kTicksPerQuarter = 960;

struct Note {
  std::uint8_t pitch = 60;
  std::uint8_t velocity = 100;
  std::uint8_t release_velocity = 64;
  std::uint8_t channel = 0;
  std::int64_t start = 0;
  std::int64_t length = 0;

  // start + length, saturating.
  std::int64_t end() const noexcept;

  bool operator==(const Note&) const = default;
};

// What a controller-type event controls. `number` is the controller number of `Cc` and the key of
// `PolyPressure`; the other kinds carry none (and it does not take part in equality for them).
struct CtrlKind {
  enum class Type : std::uint8_t { Cc, PitchBend, ChannelPressure, PolyPressure, Program };

  Type type = Type::Cc;
  std::uint8_t number = 0;

  static constexpr CtrlKind cc(std::uint8_t controller) noexcept { return {Type::Cc, controller}; }
  static constexpr CtrlKind pitch_bend() noexcept { return {Type::PitchBend, 0}; }
  static constexpr CtrlKind channel_pressure() noexcept { return {Type::ChannelPressure, 0}; }
  static constexpr CtrlKind poly_pressure(std::uint8_t key) noexcept { return {Type::PolyPressure, key}; }
  static constexpr CtrlKind program() noexcept { return {Type::Program, 0}; }

  constexpr bool has_number() const noexcept { return type == Type::Cc || type == Type::PolyPressure; }
  friend constexpr bool operator==(const CtrlKind& a, const CtrlKind& b) noexcept {
    return a.type == b.type && (!a.has_number() || a.number == b.number);
  }
};

struct CtrlEvent {
  std::int64_t tick = 0;
  std::uint8_t channel = 0;
  CtrlKind kind;
  // Controller value, pressure or program 0..127; pitch bend -8192..8191 with 0 the centre.
  std::int32_t value = 0;

  bool operator==(const CtrlEvent&) const = default;
};

struct Sequence {
  std::vector<Note> notes;
  std::vector<CtrlEvent> ctrls;

  // Stable sort: notes by (start, pitch, channel, length, velocity), events by tick.
  void sort();
  // Keeps the longest of notes sharing (start, pitch, channel) and one event per (tick, channel, kind)
  // carrying the last value given; then sorts. Returns how many notes and events went.
  std::size_t remove_duplicates();
  // The latest note end or event tick; 0 when empty.
  std::int64_t end_tick() const noexcept;

  bool operator==(const Sequence&) const = default;
};

}  // namespace halvorin::midi

namespace halvorin::json {

template <>
struct Codec<midi::Note> {
  static void write(Out& o, const midi::Note& v);
  static Status read(const Node& n, midi::Note& out);
};
template <>
struct Codec<midi::CtrlKind> {
  static void write(Out& o, const midi::CtrlKind& v);
  static Status read(const Node& n, midi::CtrlKind& out);
};
template <>
struct Codec<midi::CtrlEvent> {
  static void write(Out& o, const midi::CtrlEvent& v);
  static Status read(const Node& n, midi::CtrlEvent& out);
};
template <>
struct Codec<midi::Sequence> {
  static void write(Out& o, const midi::Sequence& v);
  static Status read(const Node& n, midi::Sequence& out);
};

}  // namespace halvorin::json
