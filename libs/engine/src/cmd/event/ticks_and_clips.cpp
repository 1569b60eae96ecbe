/*
 * Converts positions between samples and ticks through the session's tempo map and sample rate,
 * and answers which clips and tracks carry MIDI.
 */
#include "cmd/event/handlers.hpp"

namespace halvorin::engine::cmd::ticks_and_clips {

std::int64_t to_ticks(const Session& s, std::int64_t samples) {
  return s.tempo.samples_to_ticks(samples, s.sample_rate);
}

std::int64_t to_samples(const Session& s, std::int64_t ticks) {
  return s.tempo.tick_to_samples(ticks, s.sample_rate);
}

// The read-only lookup comes first, so the mutable one is made only for a clip known to hold MIDI.
// Null means there is no such clip or it has other content.
midi::Sequence* midi_sequence_mut(Session& s, model::ClipId id) {
  auto found = s.find_clip(id);
  if (!found || !found->second->content.midi()) return nullptr;
  auto* clip = s.find_clip_mut(id);
  return clip ? &clip->content.midi()->sequence.mut() : nullptr;
}

bool is_midi_track(const Session& s, model::TrackId id) {
  const auto* t = s.track(id);
  return t && (t->kind == model::track::TrackKind::Midi || t->kind == model::track::TrackKind::Instrument);
}

}  // namespace halvorin::engine::cmd::ticks_and_clips
