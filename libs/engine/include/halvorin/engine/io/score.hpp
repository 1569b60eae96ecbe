#pragma once
// A simple printed score of the session's MIDI: one staff per MIDI or instrument track, notes quantised to
// sixteenths, measures from the meter map; written as MusicXML 4.0 (partwise) or drawn as one SVG page.

#include <halvorin/model/ids.hpp>
#include <halvorin/model/session.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvorin::engine::score {

using model::session::Session;

// Score settings, kept in the session's settings store ("score.title=", "score.composer=",
// "score.hide_names", "score.bars_per_system").
struct ScoreSetup {
  std::string title;
  std::string composer;               // empty: none
  std::uint32_t bars_per_system = 4;  // 1..16
  bool show_track_names = true;

  static ScoreSetup from_session(const Session& session);
  // Writes the settings into a session held for writing.
  void store(Session& session) const;

  bool operator==(const ScoreSetup&) const = default;
};

// A note, chord or rest; durations in sixteenths, always one of 16, 12, 8, 6, 4, 3, 2, 1.
struct Item {
  std::vector<std::uint8_t> pitches;  // ascending, distinct; empty for a rest
  std::uint32_t duration = 0;
  bool tie_start = false;  // tied to the next item
  bool tie_stop = false;   // tied from the previous item

  bool operator==(const Item&) const = default;
};

struct Measure {
  std::vector<Item> items;
  std::uint32_t beats = 4;
  std::uint32_t beat_type = 4;

  bool operator==(const Measure&) const = default;
};

// One staff.
struct Part {
  std::string name;
  std::vector<Measure> measures;
  bool bass = false;

  bool operator==(const Part&) const = default;
};

// A measure frame in sixteenths: start, length, time signature.
struct MeasureFrame {
  std::int64_t start = 0;
  std::int64_t length = 0;
  std::uint32_t beats = 4;
  std::uint32_t beat_type = 4;
};

// A quantised note in sixteenths: [start, end), pitch.
struct QNote {
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::uint8_t pitch = 0;
};

// The parts of every MIDI and instrument track (only those in the filter when it is given and not empty).
std::vector<Part> layout(const Session& session, const std::optional<std::vector<model::TrackId>>& tracks);
// Fills the measures with chords, rests and ties.
std::vector<Measure> fill(const std::vector<MeasureFrame>& measures, const std::vector<QNote>& notes);

// "&" "<" ">" and '"' escaped, apostrophes kept.
std::string xml_escape(std::string_view text);
// The MusicXML 4.0 partwise document.
std::string musicxml(const std::vector<Part>& parts, const ScoreSetup& setup);

// The staff step of a pitch: 0 is the bottom line (E4 treble, G2 bass), one step is half a line space.
std::int64_t staff_step(std::uint8_t pitch, bool treble);
// One SVG page.
std::string svg(const std::vector<Part>& parts, const ScoreSetup& setup);

}  // namespace halvorin::engine::score
