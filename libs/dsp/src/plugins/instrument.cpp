/*
 * Provides a bounded queue of timed events and the rates for instrument envelopes. Events may be
 * pushed in any order and are read back sorted by offset; envelope times in milliseconds become
 * per-sample steps and multipliers.
 */
#include <halvorin/dsp/plugins/instrument.hpp>

#include <algorithm>
#include <cmath>

#include <halvorin/base/log.hpp>

namespace halvorin::dsp::plugins {

namespace {

// The 32-bit float just below 0.001: the 60 dB multiplier of a time too long to express.
constexpr float SLOWEST_COEF = 0.0009999999f;

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Events

EventQueue EventQueue::make() {
  EventQueue q;
  // push drops events at this same limit, so pushing stays within the reserved storage.
  q.events_.reserve(MAX_EVENTS);
  return q;
}

void EventQueue::push(Event event) noexcept {
  if (events_.size() >= MAX_EVENTS) {
    base::log::warn(EVENT_LOG_TARGET, "instrument event queue full; dropping event");
    return;
  }
  events_.push_back(event);
}

std::span<const Event> EventQueue::sorted() noexcept {
  sort_events(std::span<Event>(events_), [](const Event& e) { return e.offset; });
  return events_;
}

// ---------------------------------------------------------------------------------------------------
// Envelopes

float sixty_db_coef(float samples) noexcept {
  if (!std::isfinite(samples)) return SLOWEST_COEF;
  // Raised to the power of samples this gives 0.001, which is -60 dB; the floor of one sample
  // avoids a division by zero.
  return std::exp(-std::log(1000.0f) / std::max(samples, 1.0f));
}

AdsrRates AdsrRates::make(float attack_ms, float decay_ms, float sustain, float release_ms,
                          float sample_rate) noexcept {
  const float a = attack_ms / 1000.0f * sample_rate;
  const float d = decay_ms / 1000.0f * sample_rate;
  const float r = release_ms / 1000.0f * sample_rate;
  AdsrRates rates;
  // A fixed step that covers 0 to 1: 10 ms at 48 kHz is 480 samples, a step of 1/480.
  rates.attack_step = std::isfinite(a) ? 1.0f / std::max(a, 1.0f) : 1.0f;
  rates.decay_coef = sixty_db_coef(d);
  rates.release_coef = sixty_db_coef(r);
  rates.sustain = std::isnan(sustain) ? 0.0f : std::clamp(sustain, 0.0f, 1.0f);
  return rates;
}

}  // namespace halvorin::dsp::plugins
