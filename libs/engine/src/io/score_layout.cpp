// Score settings and layout: MIDI clips to quantised notes, measures from the meter map, measure filling.

#include <halvorin/engine/io/score.hpp>

#include "io/file_names.hpp"

#include <halvorin/base/numbers.hpp>
#include <halvorin/base/text.hpp>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

namespace halvorin::engine::score {

namespace {

constexpr std::string_view kTitle = "score.title=";
constexpr std::string_view kComposer = "score.composer=";
constexpr std::string_view kHideNames = "score.hide_names";
constexpr std::string_view kBarsPerSystem = "score.bars_per_system";
constexpr std::int64_t kTicksPerSixteenth = 240;
constexpr std::size_t kMaxMeasures = 2000;
constexpr std::size_t kMaxTextChars = 200;
// Note lengths in sixteenths that a single note or rest can show, plain or dotted. They must stay
// in falling order and end in 1, or `emit` would pick short pieces first or never finish.
constexpr std::array<std::uint32_t, 8> kDurations{16, 12, 8, 6, 4, 3, 2, 1};

// Texts are stored as flags of the form prefix plus value. A flag that is only the prefix gives an
// empty text, not none, so a title stored empty does not fall back to the session's name.
std::optional<std::string> text_setting(const Session& s, std::string_view prefix) {
  for (const auto& flag : s.edit.flags)  // sorted order
    if (flag.starts_with(prefix)) return flag.substr(prefix.size());
  return std::nullopt;
}

// Control characters (C0, DEL and C1) dropped, at most 200 characters kept.
std::string clean(std::string_view text) {
  std::string out;
  std::size_t kept = 0;
  for (char32_t c : io::decode_utf8(text)) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) continue;
    // The count is compared before it is raised, so exactly 200 characters are kept and the next
    // one ends the loop. Dropped characters do not count.
    if (kept++ == kMaxTextChars) break;
    base::append_utf8(out, c);
  }
  return out;
}

std::int64_t ticks_of(const Session& s, std::int64_t samples) {
  return base::f64_to_i64(std::round(s.tempo.samples_to_ticks_f(samples, s.sample_rate)));
}

// Turns the unmuted MIDI clips of the active playlist into notes whose start and end are counted
// in sixteenths from the session's start.
std::vector<QNote> notes_of(const Session& s, const model::track::Track& track) {
  std::vector<QNote> out;
  if (track.active() == nullptr) return out;
  for (const auto& clip : track.clips()) {
    const auto* midi = clip.content.midi();
    if (midi == nullptr || clip.muted) continue;
    const std::int64_t t0 = ticks_of(s, clip.start);
    const std::int64_t t1 = ticks_of(s, clip.end());
    for (const auto& n : midi->sequence->notes) {
      const std::int64_t a = base::sat_add(n.start, t0);
      // Notes that start before the clip or at or after its end are left out, as are those without
      // length. One that only runs past the end is cut there below.
      if (a < t0 || a >= t1 || n.length <= 0) continue;
      const std::int64_t start = std::max<std::int64_t>(a, 0);
      const std::int64_t end = std::max<std::int64_t>(std::min(base::sat_add(a, n.length), t1), 0);
      // Adding half a step before dividing rounds to the nearest sixteenth: tick 350 gives 1 and
      // tick 360 gives 2. The start was raised to at least 0 above, so the division never rounds a
      // negative number.
      const std::int64_t qs = base::sat_add(start, kTicksPerSixteenth / 2) / kTicksPerSixteenth;
      // A note that rounds to nothing still gets one sixteenth: from tick 250 to 300 both ends
      // round to 1, so the end becomes 2.
      const std::int64_t qe =
          std::max(base::sat_add(end, kTicksPerSixteenth / 2) / kTicksPerSixteenth, qs + 1);
      out.push_back({qs, qe, n.pitch});
    }
  }
  return out;
}

// The last event at or before the tick wins, which relies on the meters being in tick order. A
// tick before the first event takes that first meter, and an empty map means 4/4.
std::pair<std::uint32_t, std::uint32_t> meter_at(const time::TempoMap& tempo, std::int64_t tick) {
  const auto& meters = tempo.meters;
  if (meters.empty()) return {4, 4};
  const time::MeterEvent* found = &meters.front();
  for (const auto& m : meters)
    if (m.tick <= tick) found = &m;
  return {found->numerator, found->denominator};
}

// Lays out bars from the first one until they reach the end of the score, or until there are 2000
// of them. Starts and lengths are in sixteenths.
std::vector<MeasureFrame> measures_of(const time::TempoMap& tempo, std::int64_t score_end) {
  std::vector<MeasureFrame> out;
  for (std::int64_t n = 1;; ++n) {
    const std::int64_t b0 = tempo.bar_start_tick(n);
    const std::int64_t b1 = tempo.bar_start_tick(n + 1);
    const std::int64_t s = b0 / kTicksPerSixteenth;
    const std::int64_t e = b1 / kTicksPerSixteenth;
    // A bar that comes to no whole sixteenth ends the list, so every measure returned has a length
    // of at least 1.
    if (e <= s) break;
    const auto [beats, beat_type] = meter_at(tempo, b0);
    out.push_back({s, e - s, beats, beat_type});
    if (e >= score_end || out.size() >= kMaxMeasures) break;
  }
  return out;
}

struct Chord {
  std::int64_t start;
  std::int64_t end;
  std::vector<std::uint8_t> pitches;
};

// Writes a length as one or more items, always taking the longest duration that fits: 10 becomes 8
// and 2, and 7 becomes 6 and 1. The pieces of a note are tied together, with `tie_in` and
// `tie_out` joining it to the measures on either side. Empty pitches mean a rest, which gets no
// ties.
void emit(std::vector<Item>& items, std::int64_t length, const std::vector<std::uint8_t>& pitches,
          bool tie_in, bool tie_out) {
  std::vector<std::uint32_t> pieces;
  while (length > 0) {
    for (std::uint32_t d : kDurations) {
      if (d <= length) {
        pieces.push_back(d);
        length -= d;
        break;
      }
    }
  }
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    Item item{.pitches = pitches, .duration = pieces[k], .tie_start = false, .tie_stop = false};
    if (!pitches.empty()) {
      item.tie_start = k + 1 < pieces.size() || tie_out;
      item.tie_stop = k > 0 || tie_in;
    }
    items.push_back(std::move(item));
  }
}

}  // namespace

ScoreSetup ScoreSetup::from_session(const Session& session) {
  ScoreSetup setup;
  // A stored number that is not finite is ignored and the default stays. Others are clamped to 1
  // to 16 before the cast, which drops any fraction.
  const auto it = session.edit.values.find(std::string(kBarsPerSystem));
  if (it != session.edit.values.end() && std::isfinite(it->second))
    setup.bars_per_system = static_cast<std::uint32_t>(std::clamp(it->second, 1.0, 16.0));
  setup.title = text_setting(session, kTitle).value_or(session.name);
  setup.composer = text_setting(session, kComposer).value_or("");
  setup.show_track_names = !session.edit.flags.contains(std::string(kHideNames));
  return setup;
}

void ScoreSetup::store(Session& session) const {
  auto& flags = session.edit.flags;
  // The old texts have to go first. A flag holds its value in its own name, so a changed title
  // would be a second flag, and reading would return whichever sorts first.
  std::erase_if(flags,
                [](const std::string& f) { return f.starts_with(kTitle) || f.starts_with(kComposer); });
  flags.insert(std::string(kTitle) + clean(title));
  flags.insert(std::string(kComposer) + clean(composer));
  session.edit.values[std::string(kBarsPerSystem)] = std::clamp<std::uint32_t>(bars_per_system, 1, 16);
  if (show_track_names)
    flags.erase(std::string(kHideNames));
  else
    flags.insert(std::string(kHideNames));
}

std::vector<Part> layout(const Session& session, const std::optional<std::vector<model::TrackId>>& tracks) {
  using model::track::TrackKind;
  std::vector<std::pair<std::string, std::vector<QNote>>> staves;
  for (const auto& t : session.tracks) {
    if (t->kind != TrackKind::Midi && t->kind != TrackKind::Instrument) continue;
    // An empty list means all tracks here, the same as no list.
    if (tracks && !tracks->empty() && std::find(tracks->begin(), tracks->end(), t->id) == tracks->end())
      continue;
    staves.emplace_back(t->name, notes_of(session, *t));
  }
  // The notes of all parts decide the end, so every part gets the same measures. Starting at 1
  // gives a score without notes its first bar.
  std::int64_t score_end = 1;
  for (const auto& [_, notes] : staves)
    for (const auto& n : notes) score_end = std::max(score_end, n.end);
  const auto measures = measures_of(session.tempo, score_end);

  std::vector<Part> parts;
  for (auto& [name, notes] : staves) {
    Part part;
    part.name = std::move(name);
    if (!notes.empty()) {
      double sum = 0.0;
      for (const auto& n : notes) sum += n.pitch;
      // The mean pitch picks the clef: 48 and 60 average 54, which is under 57 and so bass.
      part.bass = sum / static_cast<double>(notes.size()) < 57.0;
    }
    part.measures = fill(measures, notes);
    parts.push_back(std::move(part));
  }
  return parts;
}

// Turns notes into a single voice that fills each measure exactly, with rests in the gaps.
std::vector<Measure> fill(const std::vector<MeasureFrame>& measures, const std::vector<QNote>& notes) {
  std::map<std::int64_t, std::pair<std::int64_t, std::set<std::uint8_t>>> by_start;
  for (const auto& n : notes) {
    // Notes with the same start become one chord that lasts as long as its longest note. The set
    // drops repeated pitches and keeps them in rising order.
    auto& [end, pitches] = by_start.try_emplace(n.start, n.end, std::set<std::uint8_t>{}).first->second;
    end = std::max(end, n.end);
    pitches.insert(n.pitch);
  }
  std::vector<Chord> chords;
  for (const auto& [start, entry] : by_start)
    chords.push_back(
        {start, entry.first, std::vector<std::uint8_t>(entry.second.begin(), entry.second.end())});
  // A chord stops where the next one starts, so 0 to 8 followed by a chord at 4 becomes 0 to 4.
  // After this no two chords overlap. Starts are distinct, so none shrinks to nothing.
  for (std::size_t i = 0; i + 1 < chords.size(); ++i)
    chords[i].end = std::min(chords[i].end, chords[i + 1].start);

  std::vector<Measure> out;
  for (const auto& m : measures) {
    Measure measure{.items = {}, .beats = m.beats, .beat_type = m.beat_type};
    const std::int64_t m0 = m.start;
    const std::int64_t m1 = m.start + m.length;
    std::int64_t cursor = m0;
    for (const auto& c : chords) {
      if (c.end <= m0 || c.start >= m1) continue;
      const std::int64_t a = std::max({c.start, m0, cursor});
      const std::int64_t b = std::min(c.end, m1);
      if (a >= b) continue;
      const std::int64_t from = std::max(c.start, m0);
      if (cursor < from) emit(measure.items, from - cursor, {}, false, false);
      // A chord that crosses a bar line is written in each measure it touches. From 4 to 20 in
      // bars of 16, the first bar gets a rest of 4 and a 12 tied onward, the second a 4 tied back
      // and a rest of 12.
      emit(measure.items, b - a, c.pitches, c.start<m0, c.end> m1);
      cursor = b;
    }
    if (cursor < m1) emit(measure.items, m1 - cursor, {}, false, false);
    out.push_back(std::move(measure));
  }
  return out;
}

}  // namespace halvorin::engine::score
