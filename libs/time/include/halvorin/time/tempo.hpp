#pragma once
// The tempo and meter map: converts ticks to samples and back and numbers bars and beats.
//
// The tempo list is read as a chain of segments: segment k runs from tempos[k].tick to tempos[k+1].tick at
// tempos[k].bpm; the first segment also covers tick 0 and every negative tick whatever the first event's
// tick. Meters work alike, bar 1 starting at tick 0. A map read from JSON is used as read (nothing sorts or
// checks it); every conversion still terminates and never overflows, saturating instead. A map without
// meter events counts 4/4 throughout.

#include <halvorin/time/error.hpp>
#include <halvorin/time/units.hpp>

#include <halvorin/json/codec.hpp>

#include <cstdint>
#include <vector>

namespace halvorin::time {

struct TempoEvent {
  std::int64_t tick = 0;
  double bpm = kDefaultBpm;  // quarter notes per minute

  bool operator==(const TempoEvent&) const = default;
};

struct MeterEvent {
  std::int64_t tick = 0;
  std::uint32_t numerator = 4;    // beats per bar
  std::uint32_t denominator = 4;  // note value of one beat (4 = quarter, 8 = eighth)

  // 3840 / denominator (0 counted as 1), at least 1.
  std::uint32_t ticks_per_beat() const;
  // ticks_per_beat × numerator (0 counted as 1).
  std::int64_t ticks_per_bar() const;

  bool operator==(const MeterEvent&) const = default;
};

// Bar and beat counted from 1, tick counted from the start of the beat.
struct BarBeat {
  std::int64_t bar = 1;
  std::int64_t beat = 1;
  std::int64_t tick = 0;

  bool operator==(const BarBeat&) const = default;
};

// A tempo the map may hold: finite and 5 to 1000 bpm, otherwise `TimeError::InvalidTempo`.
TimeResult<void> check_tempo(double bpm);
// A meter the map may hold: numerator 1..64, denominator a power of two 1..64, otherwise
// `TimeError::InvalidMeter`.
TimeResult<void> check_meter(std::uint32_t numerator, std::uint32_t denominator);

struct TempoMap {
  // A default-constructed map is the default map: 120 bpm and 4/4, both at tick 0.
  std::vector<TempoEvent> tempos{TempoEvent{0, kDefaultBpm}};
  std::vector<MeterEvent> meters{MeterEvent{0, 4, 4}};

  // The default map with the tempo at tick 0 set to `bpm` and then the meter at tick 0 set; the tempo is
  // checked first.
  static TimeResult<TempoMap> make(double bpm, std::uint32_t numerator, std::uint32_t denominator);

  // Changing operations keep both lists sorted with unique ticks; a failed one leaves the map as it was.

  // bpm finite and 5..1000; a tick below 0 counts as 0; an event at that tick takes the new bpm.
  TimeResult<void> set_tempo(std::int64_t tick, double bpm);
  // Numerator 1..64, denominator a power of two 1..64. The event goes to the start of the bar holding the
  // tick (on the map before the change), or to tick 0 for ticks up to 0.
  TimeResult<void> set_meter(std::int64_t tick, std::uint32_t numerator, std::uint32_t denominator);
  // Removes the tempo events at exactly this tick; the tempo at tick 0 is never removed.
  bool remove_tempo(std::int64_t tick);
  // Multiplies every bpm; the first product out of range fails with that product.
  TimeResult<void> scale_tempos(double factor);

  double tempo_at_tick(std::int64_t tick) const;
  // The meter in force at a tick: the first event before it, else the last event at or before it; 4/4
  // without events.
  MeterEvent meter_at_tick(std::int64_t tick) const;

  std::int64_t tick_to_samples(std::int64_t tick, std::uint32_t sample_rate) const;
  // Rounded to the nearest tick, halves away from zero.
  std::int64_t samples_to_ticks(std::int64_t samples, std::uint32_t sample_rate) const;
  // Not rounded.
  double samples_to_ticks_f(std::int64_t samples, std::uint32_t sample_rate) const;

  BarBeat bar_beat_at_tick(std::int64_t tick) const;
  BarBeat bar_beat_at(std::int64_t samples, std::uint32_t sample_rate) const;
  // First tick of a bar; bar 0 is the bar before tick 0.
  std::int64_t bar_start_tick(std::int64_t bar) const;
  // A beat of 0 or less counts as 1; beats and ticks beyond the bar run on into later bars.
  std::int64_t samples_at_bar_beat(const BarBeat& position, std::uint32_t sample_rate) const;

  bool operator==(const TempoMap&) const = default;
};

}  // namespace halvorin::time

namespace halvorin::json {

template <>
struct Codec<time::TempoEvent> {
  static void write(Out& o, const time::TempoEvent& v);
  static Status read(const Node& n, time::TempoEvent& out);
};

template <>
struct Codec<time::MeterEvent> {
  static void write(Out& o, const time::MeterEvent& v);
  static Status read(const Node& n, time::MeterEvent& out);
};

template <>
struct Codec<time::TempoMap> {
  static void write(Out& o, const time::TempoMap& v);
  static Status read(const Node& n, time::TempoMap& out);
};

}  // namespace halvorin::json
