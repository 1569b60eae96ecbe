// MIDI export: what goes into the Standard MIDI File; the writer encodes it.

#include <halvorin/engine/io/midi_export.hpp>

#include <halvorin/base/numbers.hpp>
#include <halvorin/midi/smf.hpp>

#include <algorithm>

namespace halvorin::engine::io {

namespace {

// A meter number is narrowed to one byte here. Values up to 255 pass through, and anything larger
// becomes 4, because a plain cast would wrap 256 round to 0.
std::uint8_t narrow_meter(std::uint32_t v) {
  return v >= 256 ? 4 : static_cast<std::uint8_t>(v);
}

midi::smf::Globals conductor(const Session& session) {
  midi::smf::Globals g;
  for (const auto& t : session.tempo.tempos) g.tempos.push_back({t.tick, t.bpm});
  for (const auto& m : session.tempo.meters)
    g.meters.push_back({m.tick, narrow_meter(m.numerator), narrow_meter(m.denominator)});
  // Markers are kept in samples, unlike the tempo and meter events above, so each one goes through
  // the tempo map to get its tick.
  for (const auto& loc : session.markers)
    g.markers.push_back({session.tempo.samples_to_ticks(loc.start, session.sample_rate), loc.name});
  return g;
}

// Flattens the MIDI clips of the active playlist into one sequence. Ticks inside a clip count from
// the clip's start: a note at 480 in a clip that starts at tick 960 lands at 1440.
midi::Sequence merged(const Session& session, const model::track::Track& track) {
  midi::Sequence out;
  if (track.active() == nullptr) return out;
  for (const auto& clip : track.clips()) {
    const auto* content = clip.content.midi();
    if (content == nullptr) continue;
    const std::int64_t offset = session.tempo.samples_to_ticks(clip.start, session.sample_rate);
    // Taken by value, so that the shift changes the exported copy and not the session's own note.
    for (auto n : content->sequence->notes) {
      n.start = base::sat_add(n.start, offset);
      out.notes.push_back(n);
    }
    for (auto c : content->sequence->ctrls) {
      c.tick = base::sat_add(c.tick, offset);
      out.ctrls.push_back(c);
    }
  }
  // Events were appended clip by clip, so those of overlapping clips are out of time order until
  // this sort.
  out.sort();
  return out;
}

}  // namespace

// Without a list, every MIDI and instrument track is exported. A list that is present but empty
// matches no track and ends in the error below.
std::expected<std::vector<std::uint8_t>, EngineError> export_midi(
    const Engine& engine, const std::optional<std::vector<model::TrackId>>& tracks) {
  using model::track::TrackKind;
  const Session& session = engine.session();
  midi::smf::Smf smf;
  smf.format = 1;
  smf.globals = conductor(session);
  for (const auto& t : session.tracks) {
    if (t->kind != TrackKind::Midi && t->kind != TrackKind::Instrument) continue;
    if (tracks && std::find(tracks->begin(), tracks->end(), t->id) == tracks->end()) continue;
    smf.tracks.push_back({t->name, merged(session, *t)});
  }
  // Only a request for named tracks can fail here. An unfiltered export of a session with no MIDI
  // tracks still goes to the writer with its tempos, meters and markers.
  if (tracks && smf.tracks.empty())
    return std::unexpected(
        EngineError::bad_params("file.export_midi", "none of the requested tracks hold MIDI"));
  auto bytes = midi::smf::write_smf(smf);
  if (!bytes) return std::unexpected(EngineError::io(bytes.error().message()));
  return std::move(*bytes);
}

}  // namespace halvorin::engine::io
