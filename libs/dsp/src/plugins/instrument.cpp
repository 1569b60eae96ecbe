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
  return std::exp(-std::log(1000.0f) / std::max(samples, 1.0f));
}

AdsrRates AdsrRates::make(float attack_ms, float decay_ms, float sustain, float release_ms,
                          float sample_rate) noexcept {
  const float a = attack_ms / 1000.0f * sample_rate;
  const float d = decay_ms / 1000.0f * sample_rate;
  const float r = release_ms / 1000.0f * sample_rate;
  AdsrRates rates;
  rates.attack_step = std::isfinite(a) ? 1.0f / std::max(a, 1.0f) : 1.0f;
  rates.decay_coef = sixty_db_coef(d);
  rates.release_coef = sixty_db_coef(r);
  rates.sustain = std::isnan(sustain) ? 0.0f : std::clamp(sustain, 0.0f, 1.0f);
  return rates;
}

void envelope_step(float& level, EnvStage& stage, const AdsrRates& rates) noexcept {
  switch (stage) {
    case EnvStage::Attack:
      level += rates.attack_step;
      if (level >= 1.0f) {
        level = 1.0f;
        stage = EnvStage::Decay;
      }
      break;
    case EnvStage::Decay:
      level = rates.sustain + (level - rates.sustain) * rates.decay_coef;
      if (std::fabs(level - rates.sustain) < 0.0001f) stage = EnvStage::Sustain;
      break;
    case EnvStage::Sustain:
      level = rates.sustain;
      break;
    case EnvStage::Release:
      level *= rates.release_coef;
      if (level < 0.00001f) {
        level = 0.0f;
        stage = EnvStage::Idle;
      }
      break;
    case EnvStage::Idle:
      level = 0.0f;
      break;
  }
}

}  // namespace halvorin::dsp::plugins
