#include <halvorin/dsp/plugins/synth.hpp>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace halvorin::dsp::plugins {

namespace {

constexpr float GLIDE_SECONDS = 0.02f;
constexpr float PI = std::numbers::pi_v<float>;

enum SynthParam : std::size_t {
  OSC1_WAVE,
  OSC2_WAVE,
  OSC2_SEMITONES,
  OSC2_DETUNE,
  OSC_MIX,
  CUTOFF,
  RESONANCE,
  FILTER_ENV_AMOUNT,
  AMP_ATTACK,
  AMP_DECAY,
  AMP_SUSTAIN,
  AMP_RELEASE,
  FILTER_ATTACK,
  FILTER_DECAY,
  FILTER_SUSTAIN,
  FILTER_RELEASE,
  GLIDE,
  VELOCITY,
  LEVEL,
};

float frac(float x) noexcept {
  return x - std::floor(x);
}

// Polynomial band-limited step around a discontinuity at phase 0.
float blep(float t, float dt) noexcept {
  if (dt <= 0.0f) return 0.0f;
  if (t < dt) {
    const float x = t / dt;
    return 2.0f * x - x * x - 1.0f;
  }
  if (t > 1.0f - dt) {
    const float x = (t - 1.0f) / dt;
    return x * x + 2.0f * x + 1.0f;
  }
  return 0.0f;
}

float level_gain(float db) noexcept {
  if (std::isnan(db) || db <= -144.0f) return 0.0f;
  return std::pow(10.0f, db / 20.0f);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Oscillators

float Osc::next(Wave wave, float dt) noexcept {
  dt = std::isfinite(dt) ? std::clamp(dt, 0.0f, 0.49f) : 0.0f;
  const float p = phase;
  float y = 0.0f;
  switch (wave) {
    case Wave::Sine:
      y = std::sin(2.0f * PI * p);
      break;
    case Wave::Saw:
      y = 2.0f * p - 1.0f - blep(p, dt);
      break;
    case Wave::Square:
      y = (p < 0.5f ? 1.0f : -1.0f) + blep(p, dt) - blep(frac(p + 0.5f), dt);
      break;
    case Wave::Triangle:
      y = 1.0f - 4.0f * std::fabs(frac(p + 0.25f) - 0.5f);
      break;
  }
  float q = p + dt;
  if (q >= 1.0f) q -= 1.0f;
  phase = q;
  return y;
}

Wave wave_of(float choice) noexcept {
  const float w = std::floor(choice + 0.5f);
  if (w == 1.0f) return Wave::Square;
  if (w == 2.0f) return Wave::Sine;
  if (w == 3.0f) return Wave::Triangle;
  return Wave::Saw;
}

// ---------------------------------------------------------------------------------------------------
// The synth

SubtractiveSynth::SubtractiveSynth() : params_(SYNTH_PARAMS) {
  update();
  level_smoother_.jump();
  cutoff_smoother_.jump();
}

void SubtractiveSynth::update() noexcept {
  const auto v = [this](std::size_t i) { return params_.value(i); };
  amp_rates_ =
      AdsrRates::make(v(AMP_ATTACK), v(AMP_DECAY), v(AMP_SUSTAIN) / 100.0f, v(AMP_RELEASE), sample_rate_);
  filter_rates_ = AdsrRates::make(v(FILTER_ATTACK), v(FILTER_DECAY), v(FILTER_SUSTAIN) / 100.0f,
                                  v(FILTER_RELEASE), sample_rate_);
  glide_coef_ = 0.0f;
  if (v(GLIDE) >= 0.5f) {
    // The glide time spans three time constants.
    const float tau = v(GLIDE) / 3.0f / 1000.0f * sample_rate_;
    if (std::isfinite(tau) && tau >= 0.001f) glide_coef_ = std::exp(-1.0f / tau);
  }
  level_smoother_.target = level_gain(v(LEVEL));
  cutoff_smoother_.target = v(CUTOFF);
}

void SubtractiveSynth::prepare(float sample_rate, std::size_t /*max_block*/, std::size_t channels) {
  sample_rate_ = sane_rate(sample_rate);
  channels_ = sane_channels(channels);
  const float coeff = smoothing_coeff(GLIDE_SECONDS, sample_rate_);
  level_smoother_.coeff = coeff;
  cutoff_smoother_.coeff = coeff;
  update();
  reset();
}

void SubtractiveSynth::reset() {
  voices_.clear();
  queue_.clear();
  last_freq_.reset();
  level_smoother_.jump();
  cutoff_smoother_.jump();
}

bool SubtractiveSynth::set_param(std::string_view id, float value) {
  if (!params_.set(id, value)) return false;
  update();
  return true;
}

std::size_t SubtractiveSynth::tail_samples() const {
  const float t = params_.value(AMP_RELEASE) / 1000.0f * sample_rate_;
  if (!std::isfinite(t) || t <= 0.0f) return 0;
  return static_cast<std::size_t>(t);
}

void SubtractiveSynth::apply(EventKind event) noexcept {
  if (event.tag == EventKind::Tag::AllNotesOff) {
    voices_.release_all();
    return;
  }
  const std::uint8_t n = event.note;
  if (event.tag == EventKind::Tag::NoteOff || event.velocity == 0) {
    voices_.release_note(n);
    return;
  }

  const float f = 440.0f * std::exp2((static_cast<float>(std::min<std::uint8_t>(n, 127)) - 69.0f) / 12.0f);
  // A note that still sounds is played again by its own voice.
  SynthVoice* voice = voices_.playing_note(n);
  if (!voice) voice = &voices_.take(quieter<SynthVoice>);

  const float start = (glide_coef_ > 0.0f && last_freq_) ? *last_freq_ : f;
  const float s = params_.value(VELOCITY) / 100.0f;
  voice->note = n;
  voice->velocity_gain =
      s * static_cast<float>(std::min<std::uint8_t>(event.velocity, 127)) / 127.0f + (1.0f - s);
  voice->target_freq = f;
  if (voice->playing()) {
    if (!(glide_coef_ > 0.0f)) voice->freq = f;
  } else {
    voice->freq = start;
    voice->osc1.phase = 0.0f;
    voice->osc2.phase = 0.37f;
    voice->filter_state = {0.0f, 0.0f};
  }
  voice->amp_stage = EnvStage::Attack;
  voice->filter_stage = EnvStage::Attack;
  voice->held = true;
  last_freq_ = f;
}

float SubtractiveSynth::render_frame() noexcept {
  const auto p = [this](std::size_t i) { return params_.value(i); };
  const Wave w1 = wave_of(p(OSC1_WAVE));
  const Wave w2 = wave_of(p(OSC2_WAVE));
  const float ratio = std::exp2((p(OSC2_SEMITONES) + p(OSC2_DETUNE) / 100.0f) / 12.0f);
  const float m = p(OSC_MIX) / 100.0f;
  const float k = 2.0f - 1.95f * p(RESONANCE) / 100.0f;
  const float depth = p(FILTER_ENV_AMOUNT) / 100.0f * 6.0f;
  const float c = cutoff_smoother_.advance(1);
  const float rate = sample_rate_;

  float sum = 0.0f;
  for (auto& v : voices_) {
    if (!v.playing()) continue;
    v.freq = glide_coef_ > 0.0f ? v.target_freq + glide_coef_ * (v.freq - v.target_freq) : v.target_freq;
    envelope_step(v.amp_level, v.amp_stage, amp_rates_);
    envelope_step(v.filter_level, v.filter_stage, filter_rates_);
    const float o1 = v.osc1.next(w1, v.freq / rate);
    const float o2 = v.osc2.next(w2, v.freq * ratio / rate);
    const float x = (1.0f - m) * o1 + m * o2;

    const float fc = std::clamp(c * std::exp2(v.filter_level * depth), 20.0f, 0.45f * rate);
    const float g = std::tan(PI * fc / rate);
    const float a1 = 1.0f / (1.0f + g * (g + k));
    const float a2 = g * a1;
    const float a3 = g * a2;
    auto& [s1, s2] = v.filter_state;
    const float d = x - s2;
    const float b = a1 * s1 + a2 * d;
    float y = s2 + a2 * s1 + a3 * d;
    s1 = flush(2.0f * b - s1);
    s2 = flush(2.0f * y - s2);
    if (!std::isfinite(y)) {
      s1 = s2 = 0.0f;
      y = 0.0f;
    }
    sum += v.amp_level * y * v.velocity_gain;
  }
  const float level = level_smoother_.advance(1);
  return sum * 0.3f * level;
}

void SubtractiveSynth::process(Buffers buffers, std::size_t frames) {
  play_mono_block(
      queue_, buffers, frames, channels_, [this](EventKind e) { apply(e); },
      [this] { return render_frame(); });
}

}  // namespace halvorin::dsp::plugins
