#include "cmd/event/handlers.hpp"

#include <cmath>
#include <limits>

namespace halvorin::engine::cmd::event_util {

std::optional<std::int64_t> json_int(const Value* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    constexpr auto top = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return u > top ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return std::nullopt;
}

std::optional<double> json_finite(const Value* v) {
  if (!v || !v->is_number()) return std::nullopt;
  const double d = v->get<double>();
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

std::int64_t to_ticks(const Session& s, std::int64_t samples) {
  return s.tempo.samples_to_ticks(samples, s.sample_rate);
}

std::int64_t to_samples(const Session& s, std::int64_t ticks) {
  return s.tempo.tick_to_samples(ticks, s.sample_rate);
}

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

}  // namespace halvorin::engine::cmd::event_util
