// MIDI on tracks as a whole: copying a track's MIDI clips to a new MIDI track, and writing the track's
// real-time properties (velocity, transpose, duration, delay) into its notes.

#include "cmd/track/handlers.hpp"

#include <halvorin/base/numbers.hpp>
#include <halvorin/midi/sequence.hpp>
#include <halvorin/model/channel_format.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace halvorin::engine::cmd::track_more {

using model::mixer::ChannelFormat;
using model::session::Session;
using model::track::Track;
using model::track::TrackKind;

// Gives each MIDI or instrument track in the list a new MIDI track directly below it, holding
// copies of its MIDI clips; the source keeps its own. Other kinds of track are passed over.
CmdResult extract_midi(Engine& engine, const Value& params) {
  constexpr std::string_view id = "track.extract_midi";
  auto list = tracks_required(engine, id, params);
  if (!list) return std::unexpected(list.error());
  Session& s = engine.session_mut();
  Value out = Value::array();
  for (auto t : *list) {
    const Track* src = s.track(t);
    if (!src || (src->kind != TrackKind::Midi && src->kind != TrackKind::Instrument)) continue;
    // Clips, colour and timebase are copied out before add_track, since adding to the track list
    // may leave src pointing at nothing valid. After that call src is not used again.
    std::vector<model::clip::Clip> clips;
    for (const auto& c : src->clips())
      if (c.content.midi()) clips.push_back(c);
    const auto color = src->color;
    const bool ticks = src->ticks_timebase;
    const auto made = s.add_track(TrackKind::Midi, ChannelFormat(ChannelFormat::Kind::Mono),
                                  fmt::format("{} MIDI", src->name));
    auto at = *s.track_index(made);
    auto moved = std::move(s.tracks[at]);
    s.tracks.erase(s.tracks.begin() + static_cast<std::ptrdiff_t>(at));
    // The source's index is read after the new track has been taken out, so adding one lands right
    // behind it. With A S B and the new track N at the end, S is at 1, N goes in at 2 and the
    // order is A S N B.
    s.tracks.insert(s.tracks.begin() + static_cast<std::ptrdiff_t>(*s.track_index(t)) + 1, std::move(moved));
    // The source clips stay in the session, so the copies need ids of their own.
    for (auto& c : clips) c.id = s.new_clip_id();
    Track* fresh = s.track_mut(made);
    // Counted here because the vector is moved into the playlist below.
    const auto count = clips.size();
    if (auto* pl = fresh->active_mut()) {
      pl->clips = std::move(clips);
      pl->sort();
    }
    fresh->color = color;
    fresh->ticks_timebase = ticks;
    out.push_back(Value{{"clips", count}, {"from", t.get()}, {"track", made.get()}});
  }
  // This is an error only when no listed track was of a fitting kind. A MIDI track without MIDI
  // clips still gets its new track, reported with 0 clips.
  if (out.empty()) return std::unexpected(bad(id, "select a MIDI or instrument track"));
  return Value{{"tracks", out}};
}

namespace {

// A stored property counts only when present and finite.
double property(const Session& s, std::uint64_t track, std::string_view name, double fallback, double lo,
                double hi) {
  // The key has the form "rtp.7.velocity" for track 7. The callers' fallbacks are the neutral
  // values, 0 for offsets and 100 for the duration percentage, so an unset property leaves the
  // notes as they are.
  auto it = s.edit.values.find(fmt::format("rtp.{}.{}", track, name));
  if (it == s.edit.values.end() || !std::isfinite(it->second)) return fallback;
  return std::clamp(it->second, lo, hi);
}

}  // namespace

// Works each track's stored properties into the notes of its active playlist, then removes them,
// so a second call does not apply them again. A track that is missing or has no active playlist is
// skipped before the removal and keeps its values.
CmdResult write_rtp(Engine& engine, const Value& params) {
  auto list = tracks_required(engine, "track.write_midi_rtp", params);
  if (!list) return std::unexpected(list.error());
  Session& s = engine.session_mut();
  std::uint64_t total = 0;
  for (auto t : *list) {
    // The clamp inside property comes before the cast, so the number fits the integer type.
    // Truncation goes toward zero: -3.7 becomes -3.
    const auto velocity = static_cast<int>(std::trunc(property(s, t.get(), "velocity", 0, -127, 127)));
    const auto transpose = static_cast<int>(std::trunc(property(s, t.get(), "transpose", 0, -127, 127)));
    const double duration = property(s, t.get(), "duration", 100, 1, 1000);
    const auto delay = static_cast<std::int64_t>(std::trunc(property(s, t.get(), "delay", 0, -1e7, 1e7)));
    Track* track = s.track_mut(t);
    if (!track) continue;
    auto* pl = track->active_mut();
    if (!pl) continue;
    for (auto& c : pl->clips.mut()) {
      auto* m = c.content.midi();
      if (!m) continue;
      auto& seq = m->sequence.mut();
      for (auto& n : seq.notes) {
        // The sum is made as int and clamped before it is narrowed, so 100 + 40 gives 127 and does
        // not wrap. The floor is 1 because MIDI reads a note-on with velocity 0 as a note-off.
        n.velocity = static_cast<std::uint8_t>(std::clamp(n.velocity + velocity, 1, 127));
        n.pitch = static_cast<std::uint8_t>(std::clamp(n.pitch + transpose, 0, 127));
        const double scaled = std::round(static_cast<double>(n.length) * duration / 100.0);
        // Duration is a percentage: a length of 480 at 150 becomes 720. A length of 3 at 10 rounds
        // to 0 and is raised to 1, so no note ends up empty.
        n.length = std::max<std::int64_t>(base::f64_to_i64(scaled), 1);
        // The add saturates instead of overflowing, and a note cannot start before 0: a start of
        // 100 with a delay of -240 gives 0.
        n.start = std::max<std::int64_t>(base::sat_add(n.start, delay), 0);
      }
      // Notes that began at different times can now share start 0, so the order is set up again.
      seq.sort();
      total += seq.notes.size();
    }
    // The closing dot matters: without it the prefix for track 1 would also match the keys of
    // track 12.
    const auto prefix = fmt::format("rtp.{}.", t.get());
    std::erase_if(s.edit.values, [&](const auto& kv) { return kv.first.starts_with(prefix); });
  }
  return Value{{"notes", total}};
}

}  // namespace halvorin::engine::cmd::track_more
