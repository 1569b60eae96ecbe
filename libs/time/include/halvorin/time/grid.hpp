#pragma once
// Edit grid and nudge values: the step at a position, grid lines, snapping and labels. Musical grids follow
// the tempo and meter map, the frames grid the session's frame rate. Stored numbers are kept as given; the
// clamps apply when a step is computed, so a step is never below one sample and every walk makes progress.

#include <halvorin/time/tempo.hpp>
#include <halvorin/time/timecode.hpp>

#include <halvorin/json/codec.hpp>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace halvorin::time {

// JSON: the variant name ("Quarter").
enum class NoteValue : std::uint8_t { Bar, Half, Quarter, Eighth, Sixteenth, ThirtySecond, SixtyFourth };

// "1 bar", "1/2 note", ... "1/64 note".
std::string_view note_value_label(NoteValue value);

// The data of the four kinds of grid value (defined outside `GridValue` so the variant can
// default-construct).
struct GridNote {
  NoteValue value = NoteValue::Quarter;
  bool dotted = false;
  bool triplet = false;
  bool operator==(const GridNote&) const = default;
};
struct GridSeconds {
  double value = 0.0;
  bool operator==(const GridSeconds&) const = default;  // as floats: NaN is unequal to itself
};
struct GridFrames {
  std::int64_t count = 0;
  bool operator==(const GridFrames&) const = default;
};
struct GridSamples {
  std::int64_t count = 0;
  bool operator==(const GridSamples&) const = default;
};

// JSON: {"Note": {"value": "Quarter", "dotted": false, "triplet": true}}, {"Seconds": 0.5}, {"Frames": 1},
// {"Samples": 1024}.
struct GridValue {
  using Note = GridNote;
  using Seconds = GridSeconds;
  using Frames = GridFrames;
  using Samples = GridSamples;

  std::variant<Note, Seconds, Frames, Samples> value;

  static GridValue note(NoteValue v, bool dotted = false, bool triplet = false) {
    return {Note{v, dotted, triplet}};
  }
  static GridValue seconds(double s) { return {Seconds{s}}; }
  static GridValue frames(std::int64_t n) { return {Frames{n}}; }
  static GridValue samples(std::int64_t n) { return {Samples{n}}; }

  // Length of one step at a position in samples, at least 1.
  std::int64_t step_samples(std::int64_t position, std::uint32_t sample_rate, const TempoMap& tempo,
                            FrameRate frame_rate) const;
  // Note grids count their lines from the start of each bar; the others are multiples of the step from
  // sample 0.
  std::int64_t line_at_or_before(std::int64_t position, std::uint32_t sample_rate, const TempoMap& tempo,
                                 FrameRate frame_rate) const;
  // The nearest line; a position exactly halfway goes to the earlier one.
  std::int64_t snap(std::int64_t position, std::uint32_t sample_rate, const TempoMap& tempo,
                    FrameRate frame_rate) const;
  // The first line after the position.
  std::int64_t next_line(std::int64_t position, std::uint32_t sample_rate, const TempoMap& tempo,
                         FrameRate frame_rate) const;
  // The lines in [from, to), ascending, at most `max_count` of them.
  std::vector<std::int64_t> lines(std::int64_t from, std::int64_t to, std::uint64_t max_count,
                                  std::uint32_t sample_rate, const TempoMap& tempo,
                                  FrameRate frame_rate) const;
  // "1/4 note dotted triplet", "0.500 sec", "1 frame", "3 frames", "480 samples".
  std::string label() const;

  bool operator==(const GridValue&) const = default;
};

// Length of a note value in ticks with its modifiers; `bar_ticks` is the bar of the meter in force.
std::int64_t note_ticks(const GridValue::Note& note, std::int64_t bar_ticks);

}  // namespace halvorin::time

namespace halvorin::json {

template <>
struct EnumNames<time::NoteValue> {
  static constexpr std::array<std::string_view, 7> names{"Bar",       "Half",         "Quarter",    "Eighth",
                                                         "Sixteenth", "ThirtySecond", "SixtyFourth"};
};

template <>
struct Codec<time::GridValue> {
  static void write(Out& o, const time::GridValue& v);
  static Status read(const Node& n, time::GridValue& out);
};

}  // namespace halvorin::json
