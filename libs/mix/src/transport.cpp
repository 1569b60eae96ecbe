// Telling plug-ins where each block sits on the session's timeline (tempo-synced effects follow it).

#include <halvorin/base/numbers.hpp>
#include <halvorin/mix/engine.hpp>
#include <halvorin/time/units.hpp>

#include <cmath>

namespace halvorin::mix {

dsp::Transport transport_at(const model::session::Session& session, std::int64_t start) {
  const auto& map = session.tempo;
  const std::uint32_t rate = session.sample_rate > 0 ? session.sample_rate : 48000;
  const double ticks = map.samples_to_ticks_f(start, rate);
  // The tempo and meter in force are those of the tick the block starts in.
  const std::int64_t tick = std::isfinite(ticks) ? base::f64_trunc_i64(std::floor(ticks)) : 0;
  const auto meter = map.meter_at_tick(tick);
  const auto bar = map.bar_beat_at_tick(tick).bar;
  const auto quarter = static_cast<double>(time::kTicksPerQuarter);
  dsp::Transport t;
  t.position = start;
  t.beats = std::isfinite(ticks) ? ticks / quarter : 0.0;
  t.bar_start_beats = static_cast<double>(map.bar_start_tick(bar)) / quarter;
  t.bar = base::sat_add(bar, -1);
  t.tempo = map.tempo_at_tick(tick);
  t.numerator = meter.numerator;
  t.denominator = meter.denominator;
  return t;
}

void hand_transport(Strip& strip, const dsp::Transport& transport) {
  if (strip.instrument && strip.instrument->instance) strip.instrument->instance->set_transport(transport);
  for (auto& slot : strip.slots)
    if (slot && slot->instance) slot->instance->set_transport(transport);
}

void hand_transport(StripMap& strips, const dsp::Transport& transport) {
  for (auto& [id, strip] : strips) hand_transport(strip, transport);
}

}  // namespace halvorin::mix
