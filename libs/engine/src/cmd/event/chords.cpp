// Chord extraction: names the chord of each bar of the selection from the MIDI notes of the chosen tracks
// and marks each change of chord on the second marker ruler.

#include "cmd/event/handlers.hpp"

#include <halvorin/engine/params.hpp>

#include <halvorin/base/numbers.hpp>

#include <array>
#include <string>

namespace halvorin::engine::cmd::event_more {

using ticks_and_clips::to_samples;
using ticks_and_clips::to_ticks;

namespace {

// Names one chord per bar by matching how long each pitch class sounds against a set of chord
// shapes. extract_chords turns the notes into spans on the session's tick line, sweeps them bar by
// bar in start order, and gives each bar's weights and lowest pitch to name_chord. Named bars are
// all returned, but a marker is planned only when the name differs from the last planned one.
// Markers are added after the sweep, once all reading is done.
struct Template {
  std::string_view suffix;
  std::vector<int> intervals;
};

// Intervals are semitones above the root. Order matters on a tie, because name_chord replaces its
// best match only for a strictly higher score, so the earlier root and then the earlier shape
// wins.
const std::array<Template, 12>& templates() {
  static const std::array<Template, 12> list{{
      {"", {0, 4, 7}},
      {"m", {0, 3, 7}},
      {"dim", {0, 3, 6}},
      {"aug", {0, 4, 8}},
      {"sus2", {0, 2, 7}},
      {"sus4", {0, 5, 7}},
      {"7", {0, 4, 7, 10}},
      {"maj7", {0, 4, 7, 11}},
      {"m7", {0, 3, 7, 10}},
      {"m7b5", {0, 3, 6, 10}},
      {"6", {0, 4, 7, 9}},
      {"m6", {0, 3, 7, 9}},
  }};
  return list;
}

constexpr std::array<std::string_view, 12> kPitchNames{"C",  "C#", "D",  "Eb", "E",  "F",
                                                       "F#", "G",  "Ab", "A",  "Bb", "B"};

// A sounding note in session ticks, from a up to but not including b.
struct Span {
  std::int64_t a, b;
  int pitch;
};

// The chord name of a bar's pitch-class weights, or none with fewer than three classes.
std::optional<std::string> name_chord(const std::array<double, 12>& weight, int lowest) {
  int classes = 0;
  double total = 0;
  double top = 0;
  for (double w : weight) {
    if (w > 0) ++classes;
    total += w;
    top = std::max(top, w);
  }
  if (classes < 3) return std::nullopt;
  const int bass = lowest % 12;
  std::optional<double> best;
  int best_root = 0;
  std::size_t best_template = 0;
  for (int r = 0; r < 12; ++r)
    for (std::size_t k = 0; k < templates().size(); ++k) {
      const auto& t = templates()[k];
      double in = 0;
      int missing = 0;
      for (int i : t.intervals) {
        const double w = weight[static_cast<std::size_t>((r + i) % 12)];
        in += w;
        if (w <= 0) ++missing;
      }
      // Weight inside the shape counts for it and weight outside against it, with a penalty for
      // each missing note and a small one for size. With C, E and G at 960 each and C in the bass,
      // C scores 2880 - 28.8 + 96 = 2947.2, while C7 lacks its Bb and gets 2880 - 576 - 38.4 + 96
      // = 2361.6.
      double score =
          in - (total - in) - 0.6 * missing * top - 0.01 * static_cast<double>(t.intervals.size()) * top;
      // Settles shapes that share the same notes: C, E, G and A in equal weight fit both C6 and
      // Am7, and the lowest note decides.
      if (r == bass) score += 0.1 * top;
      if (!best || score > *best) {
        best = score;
        best_root = r;
        best_template = k;
      }
    }
  std::string name = std::string(kPitchNames[static_cast<std::size_t>(best_root)]);
  name += templates()[best_template].suffix;
  // C, E and G with E lowest becomes "C/E".
  if (bass != best_root) {
    name += "/";
    name += kPitchNames[static_cast<std::size_t>(bass)];
  }
  return name;
}

}  // namespace

CmdResult extract_chords(Engine& engine, const Value& params) {
  constexpr std::string_view id = "event.extract_chords";
  auto range = selection_ticks(engine, params, id);
  if (!range) return std::unexpected(range.error());
  auto listed = tracks_param(engine, id, params);
  if (!listed) return std::unexpected(listed.error());
  const auto& s0 = engine.session();
  std::vector<model::TrackId> tracks;
  for (const auto t : *listed)
    if (ticks_and_clips::is_midi_track(s0, t)) tracks.push_back(t);
  // If no listed track is a MIDI track, all MIDI tracks of the session are used instead.
  if (tracks.empty())
    for (const auto& t : s0.tracks)
      if (ticks_and_clips::is_midi_track(s0, t->id)) tracks.push_back(t->id);

  std::vector<Span> spans;
  for (const auto t : tracks)
    for (const auto& c : s0.track(t)->clips()) {
      const auto* content = c.content.midi();
      if (!content) continue;
      const auto cs = to_ticks(s0, c.start);
      const auto ce = to_ticks(s0, base::sat_add(c.start, c.length));
      for (const auto& n : content->sequence->notes) {
        const auto a = base::sat_add(cs, n.start);
        // Notes are placed relative to the clip start and cut at its end; one that starts at or
        // past the end comes out empty and is dropped below.
        const auto b = std::min(base::sat_add(cs, base::sat_add(n.start, n.length)), ce);
        if (a < b) spans.push_back({a, b, n.pitch});
      }
    }

  const auto& map = s0.tempo;
  const auto m = range->start_tick;
  const auto n = range->end_tick;
  Value chords = Value::array();
  std::vector<std::pair<std::int64_t, std::string>> planned;
  constexpr std::size_t kMaxChords = 2000;
  // Notes are swept in start order, so a long selection with few notes skips its empty bars instead of
  // scanning every note once per bar.
  std::stable_sort(spans.begin(), spans.end(), [](const Span& x, const Span& y) { return x.a < y.a; });
  std::size_t next = 0;
  std::vector<Span> active;
  for (std::int64_t bar = map.bar_beat_at_tick(m).bar; chords.size() < kMaxChords; ++bar) {
    // The first bar may begin before the selection, so its window starts at the selection instead.
    const auto t = std::max(map.bar_start_tick(bar), m);
    if (t >= n) break;
    const auto window_end = std::min(map.bar_start_tick(bar + 1), n);
    // The index only moves forward, so a span enters the active list once and stays there for
    // later bars until it has ended.
    for (; next < spans.size() && spans[next].a < window_end; ++next) active.push_back(spans[next]);
    std::erase_if(active, [&](const Span& sp) { return sp.b <= t; });
    if (active.empty()) {
      if (next == spans.size()) break;
      // One less than the target, because continue still runs ++bar: with the next note in bar 40,
      // bar is set to 39 and the loop goes on at 40. The max keeps it from moving backwards.
      bar = std::max(bar, map.bar_beat_at_tick(spans[next].a).bar - 1);
      continue;
    }
    std::array<double, 12> weight{};
    int lowest = 128;
    for (const auto& sp : active) {
      // Only the part of the note inside this window counts, so a note held across a bar line adds
      // to both bars.
      const auto overlap = std::min(window_end, sp.b) - std::max(sp.a, t);
      if (overlap <= 0) continue;
      weight[static_cast<std::size_t>(sp.pitch % 12)] += static_cast<double>(overlap);
      lowest = std::min(lowest, sp.pitch);
    }
    auto name = name_chord(weight, lowest);
    if (!name) continue;
    const auto at = to_samples(s0, t);
    chords.push_back(Value{{"bar", bar}, {"chord", *name}, {"at", at}});
    // Bars named C, C, F, F, C give five chords but three markers. A bar without a name plans
    // nothing, so the same chord on both sides of it gets one marker.
    if (planned.empty() || planned.back().second != *name) planned.emplace_back(at, *name);
  }
  auto& s = engine.session_mut();
  for (const auto& [at, name] : planned) {
    const auto mid = s.add_marker(name, model::markers::MarkerKind::Marker, at, at);
    // The ruler is not an argument of add_marker, so the new marker is looked up by its id and
    // changed afterwards.
    for (auto& loc : s.markers)
      if (loc.id == mid) loc.ruler = 2;
  }
  return Value{{"chords", std::move(chords)}, {"markers", planned.size()}};
}

}  // namespace halvorin::engine::cmd::event_more
