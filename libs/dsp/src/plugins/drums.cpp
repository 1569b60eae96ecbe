#include <halvorin/dsp/plugins/drums.hpp>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace halvorin::dsp::plugins {

namespace {

constexpr float GLIDE_SECONDS = 0.02f;
constexpr float PI = std::numbers::pi_v<float>;
constexpr float Q = 0.7f;
constexpr float ENDED = 0.0001f;

enum DrumParam : std::size_t {
  LEVEL,
  KICK_TUNE,
  KICK_DECAY,
  SNARE_TUNE,
  SNARE_SNAPPY,
  SNARE_DECAY,
  HAT_DECAY,
  OPEN_HAT_DECAY,
  TOM_TUNE,
  TOM_DECAY,
  CYMBAL_DECAY,
};

constexpr std::array<float, 6> METAL_FREQS{263.0f, 400.0f, 421.0f, 474.0f, 587.0f, 845.0f};
constexpr std::array<float, 6> METAL_START{0.0f, 0.13f, 0.26f, 0.39f, 0.52f, 0.65f};

std::uint32_t xorshift(std::uint32_t x) noexcept {
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return x;
}

float noise(std::uint32_t& seed) noexcept {
  seed = xorshift(seed);
  return static_cast<float>(seed >> 8) * (1.0f / 8388608.0f) - 1.0f;
}

float frac(float x) noexcept {
  return x - std::floor(x);
}

}  // namespace

std::optional<DrumHit> drum_for_note(std::uint8_t note) noexcept {
  switch (note) {
    case 35:
    case 36:
      return DrumHit{DrumKind::Kick};
    case 38:
    case 40:
      return DrumHit{DrumKind::Snare};
    case 37:
    case 39:
      return DrumHit{DrumKind::Clap};
    case 42:
    case 44:
      return DrumHit{DrumKind::ClosedHat};
    case 46:
      return DrumHit{DrumKind::OpenHat};
    case 41:
    case 43:
      return DrumHit{DrumKind::Tom, 82.0f};
    case 45:
      return DrumHit{DrumKind::Tom, 110.0f};
    case 47:
    case 48:
      return DrumHit{DrumKind::Tom, 147.0f};
    case 50:
      return DrumHit{DrumKind::Tom, 196.0f};
    case 49:
    case 57:
      return DrumHit{DrumKind::Crash};
    case 51:
    case 59:
      return DrumHit{DrumKind::Ride};
    default:
      return std::nullopt;
  }
}

DrumSynth::DrumSynth() : params_(DRUM_PARAMS) {
  for (std::size_t k = 0; k < DRUM_VOICES; ++k)
    voices_.voices[k].seed = 0xBEEFu + 0x3D1u * static_cast<std::uint32_t>(k);
  update_level();
  level_smoother_.jump();
}

float DrumSynth::coef(float seconds) const noexcept {
  return sixty_db_coef(seconds * sample_rate_);
}

void DrumSynth::update_level() noexcept {
  const float db = params_.value(LEVEL);
  const float lin = (std::isnan(db) || db <= -144.0f) ? 0.0f : std::pow(10.0f, db / 20.0f);
  if (std::isfinite(lin)) level_smoother_.target = lin;
}

void DrumSynth::prepare(float sample_rate, std::size_t /*max_block*/, std::size_t channels) {
  sample_rate_ = sane_rate(sample_rate);
  channels_ = sane_channels(channels);
  level_smoother_.coeff = smoothing_coeff(GLIDE_SECONDS, sample_rate_);
  update_level();
  reset();
}

void DrumSynth::reset() {
  // Seeds and the hit count carry on, so a kit never repeats the same noise after a stop.
  for (auto& v : voices_) v.drum.reset();
  queue_.clear();
  level_smoother_.jump();
}

bool DrumSynth::set_param(std::string_view id, float value) {
  if (!params_.set(id, value)) return false;
  update_level();
  return true;
}

std::size_t DrumSynth::tail_samples() const {
  const float ms = std::max(params_.value(KICK_DECAY), params_.value(CYMBAL_DECAY));
  const float t = ms / 1000.0f * sample_rate_;
  if (!std::isfinite(t) || t <= 0.0f) return 0;
  return static_cast<std::size_t>(t);
}

void DrumSynth::apply(EventKind event) noexcept {
  if (event.tag == EventKind::Tag::AllNotesOff) {
    const float fade = coef(0.030f);
    for (auto& v : voices_) {
      v.amp_coef = std::min(v.amp_coef, fade);
      v.aux_coef = std::min(v.aux_coef, fade);
    }
    return;
  }
  if (event.tag != EventKind::Tag::NoteOn || event.velocity == 0) return;
  const auto hit = drum_for_note(event.note);
  if (!hit) return;
  if (hit->drum == DrumKind::ClosedHat) {
    const float choke = coef(0.015f);
    for (auto& v : voices_)
      if (v.drum == DrumKind::OpenHat) {
        v.amp_coef = std::min(v.amp_coef, choke);
        v.aux_coef = std::min(v.aux_coef, choke);
      }
  }
  trigger(*hit, event.velocity);
}

void DrumSynth::trigger(DrumHit hit, std::uint8_t velocity) noexcept {
  hit_count_ += 1;
  // With every voice sounding, the oldest hit gives way.
  DrumVoice* voice =
      &voices_.take([](const DrumVoice& a, const DrumVoice& b) noexcept { return a.stamp < b.stamp; });

  std::uint32_t seed = xorshift(voice->seed);
  if (seed == 0) seed = 0x9E3779B9u;
  DrumVoice& v = *voice = DrumVoice{};
  v.seed = seed;
  v.drum = hit.drum;
  v.stamp = hit_count_;
  v.velocity_gain = static_cast<float>(std::min<std::uint8_t>(velocity, 127)) / 127.0f;
  v.amp = 1.0f;
  v.pitch_env = 1.0f;

  const auto p = [this](std::size_t i) { return params_.value(i); };
  const auto ratio = [&](std::size_t i) { return std::exp2(p(i) / 12.0f); };
  const float fs = sample_rate_;
  const auto design = [fs](FilterKind kind, float freq, float q) {
    return Biquad::design(kind, freq, q, 0.0f, fs);
  };
  switch (hit.drum) {
    case DrumKind::Kick: {
      const float r = ratio(KICK_TUNE);
      v.start_freq = 170.0f * r;
      v.end_freq = 48.0f * r;
      v.pitch_coef = coef(0.12f);
      v.amp_coef = coef(p(KICK_DECAY) / 1000.0f);
      v.aux = 0.5f;
      v.aux_coef = coef(0.006f);
      v.filter1 = design(FilterKind::LowPass, 3000.0f, Q);
      break;
    }
    case DrumKind::Snare: {
      const float r = ratio(SNARE_TUNE);
      v.start_freq = 260.0f * r;
      v.end_freq = 185.0f * r;
      v.pitch_coef = coef(0.04f);
      v.amp_coef = coef(0.6f * (p(SNARE_DECAY) / 1000.0f));
      v.aux = p(SNARE_SNAPPY) / 100.0f + 0.3f;
      v.aux_coef = coef(p(SNARE_DECAY) / 1000.0f);
      v.filter1 = design(FilterKind::HighPass, 1200.0f, Q);
      v.filter2 = design(FilterKind::LowPass, 9000.0f, Q);
      break;
    }
    case DrumKind::Clap:
      v.amp = 0.0f;
      v.amp_coef = coef(0.025f);
      v.aux = 1.0f;
      v.aux_coef = coef(0.25f);
      v.filter1 = design(FilterKind::BandPass, 1150.0f, 1.6f);
      break;
    case DrumKind::Tom: {
      const float r = ratio(TOM_TUNE);
      v.start_freq = 1.6f * hit.tom_freq * r;
      v.end_freq = hit.tom_freq * r;
      v.pitch_coef = coef(0.18f);
      v.amp_coef = coef(p(TOM_DECAY) / 1000.0f);
      v.aux = 0.15f;
      v.aux_coef = coef(0.010f);
      v.filter1 = design(FilterKind::LowPass, 4000.0f, Q);
      break;
    }
    case DrumKind::ClosedHat:
    case DrumKind::OpenHat:
    case DrumKind::Crash:
    case DrumKind::Ride: {
      float seconds = 0.0f, aux = 0.0f, cutoff = 0.0f;
      switch (hit.drum) {
        case DrumKind::ClosedHat:
          seconds = p(HAT_DECAY) / 1000.0f, aux = 0.6f, cutoff = 7000.0f;
          break;
        case DrumKind::OpenHat:
          seconds = p(OPEN_HAT_DECAY) / 1000.0f, aux = 0.6f, cutoff = 6500.0f;
          break;
        case DrumKind::Crash:
          seconds = p(CYMBAL_DECAY) / 1000.0f, aux = 0.9f, cutoff = 4500.0f;
          break;
        default:
          seconds = 0.6f * (p(CYMBAL_DECAY) / 1000.0f), aux = 0.25f, cutoff = 5500.0f;
          break;
      }
      v.amp_coef = coef(seconds);
      v.aux = aux;
      v.aux_coef = v.amp_coef;
      v.filter1 = design(FilterKind::HighPass, cutoff, Q);
      v.filter2 = v.filter1;
      v.metal_phases = METAL_START;
      break;
    }
  }
}

// Each hit renders a run of frames by itself, stage by stage: its envelopes (which also say on which frame
// it ends), its noise, its body's phases and then their sines in a loop of their own, its filters, and
// finally its share of each frame's sum. Hits still add into the sum in voice order and every float
// operation is the one of the plain per-frame formulas, so the output is the same to the bit.

namespace {

using Run = std::array<float, RENDER_RUN>;

// What every hit of a run shares.
struct RunContext {
  float rate;
  std::uint64_t spacing;  // between the clap's bursts
  std::uint64_t min_len;  // a hit lasts at least this long unless its second level is spent
};

// `x - floor(x)` for 0 <= x < 2^31, four at a time.
using Quad = float __attribute__((vector_size(16)));
using Whole = std::int32_t __attribute__((vector_size(16)));
Quad frac4(Quad x) noexcept {
  return x - __builtin_convertvector(__builtin_convertvector(x, Whole), Quad);
}

// The sine body's next `len` samples: the pitch sweeps from the start towards the end frequency.
void body(DrumVoice& v, Run& out, std::size_t len, float rate) noexcept {
  Run phase;
  float env = v.pitch_env, p = v.phase;
  for (std::size_t i = 0; i < len; ++i) {
    env *= v.pitch_coef;
    const float f = v.end_freq + (v.start_freq - v.end_freq) * env;
    p = frac(p + f / rate);
    phase[i] = p;
  }
  v.pitch_env = env;
  v.phase = p;
  for (std::size_t i = 0; i < len; ++i) out[i] = std::sin(2.0f * PI * phase[i]);
}

// The six square oscillators of the hats and cymbals, summed to -1..1.
void metal(DrumVoice& v, Run& out, std::size_t len, float rate) noexcept {
  const float mult = (v.drum == DrumKind::ClosedHat || v.drum == DrumKind::OpenHat) ? 1.9f : 1.0f;
  Quad inc_lo, inc_hi, lo, hi;
  for (std::size_t k = 0; k < 4; ++k) {
    inc_lo[k] = METAL_FREQS[k] * mult / rate;
    lo[k] = v.metal_phases[k];
    inc_hi[k] = k < 2 ? METAL_FREQS[4 + k] * mult / rate : 0.0f;
    hi[k] = k < 2 ? v.metal_phases[4 + k] : 0.0f;
  }
  const Quad half = Quad{} + 0.5f;
  // The sum of six +1 and -1 is an even number from -6 to 6; its sixths, divided once.
  static const std::array<float, 7> LEVELS = [] {
    std::array<float, 7> levels;
    for (int k = 0; k < 7; ++k) levels[static_cast<std::size_t>(k)] = static_cast<float>(2 * k - 6) / 6.0f;
    return levels;
  }();
  for (std::size_t i = 0; i < len; ++i) {
    lo = frac4(lo + inc_lo);
    hi = frac4(hi + inc_hi);
    // Whole numbers of +1 and -1: any order of adding gives the same sum.
    const Whole below = (lo < half) - (lo >= half);
    const Whole above = (hi < half) - (hi >= half);
    const int count = -(below[0] + below[1] + below[2] + below[3] + above[0] + above[1]);
    out[i] = LEVELS[static_cast<std::size_t>(count + 6) / 2];
  }
  for (std::size_t k = 0; k < 4; ++k) v.metal_phases[k] = lo[k];
  for (std::size_t k = 0; k < 2; ++k) v.metal_phases[4 + k] = hi[k];
}

// One hit over `len` frames, added into `sum`; the hit ends (its voice becomes free) on the frame where
// its levels have died away.
void render_voice(DrumVoice& v, Run& sum, std::size_t len, const RunContext& ctx) noexcept {
  const DrumKind drum = *v.drum;
  const std::uint64_t s = ctx.spacing;
  const bool clap = drum == DrumKind::Clap;
  const bool decaying_aux = drum == DrumKind::Kick || drum == DrumKind::Tom || drum == DrumKind::Snare;
  // The levels each frame uses (for the clap, its gate), and how many frames the hit still sounds. The
  // voice's fields live in locals meanwhile: stores into the runs could otherwise overwrite them.
  Run amp, aux;
  std::size_t count = len;
  bool ended = false;
  float level = v.amp, second = v.aux;
  const float level_coef = v.amp_coef, second_coef = v.aux_coef;
  std::uint64_t age = v.age;
  for (std::size_t i = 0; i < len; ++i) {
    const std::uint64_t a = age;
    if (clap) {
      float burst = 0.0f;
      if (a < 3 * s) {
        if (a % s == 0) level = 1.0f;
        burst = level;
      }
      const float tail = a >= 2 * s ? 0.6f * second : 0.0f;
      amp[i] = std::max(burst, tail);
    } else {
      amp[i] = level;
      aux[i] = second;
    }
    level *= level_coef;
    if (decaying_aux || (clap && a >= 2 * s)) second *= second_coef;
    age += 1;
    ended = clap ? (age >= 3 * s && second <= ENDED)
                 : (level <= ENDED && (age >= ctx.min_len || second * second_coef <= ENDED));
    if (ended) {
      count = i + 1;
      break;
    }
  }
  v.amp = level;
  v.aux = second;
  v.age = age;

  Run n, y;
  std::uint32_t seed = v.seed;
  for (std::size_t i = 0; i < count; ++i) n[i] = noise(seed);
  v.seed = seed;
  Biquad f1 = v.filter1, f2 = v.filter2;
  switch (drum) {
    case DrumKind::Kick:
    case DrumKind::Tom:
      body(v, y, count, ctx.rate);
      for (std::size_t i = 0; i < count; ++i) y[i] = y[i] * amp[i] + f1.step(n[i]) * aux[i];
      break;
    case DrumKind::Snare:
      body(v, y, count, ctx.rate);
      for (std::size_t i = 0; i < count; ++i)
        y[i] = 0.6f * y[i] * amp[i] + f2.step(f1.step(n[i])) * aux[i] * 0.7f;
      break;
    case DrumKind::Clap:
      for (std::size_t i = 0; i < count; ++i) y[i] = 2.0f * amp[i] * f1.step(n[i]);
      break;
    default: {
      metal(v, y, count, ctx.rate);
      const float a = v.aux;
      for (std::size_t i = 0; i < count; ++i) {
        const float x = y[i] * (1.0f - 0.5f * a) + n[i] * a;
        y[i] = f2.step(f1.step(x)) * amp[i];
      }
      break;
    }
  }
  v.filter1 = f1;
  v.filter2 = f2;
  for (std::size_t i = 0; i < count; ++i) sum[i] += y[i] * v.velocity_gain;
  if (ended) v.drum.reset();
}

}  // namespace

void DrumSynth::render_run(std::array<float, RENDER_RUN>& out, std::size_t len) noexcept {
  const float rate = sample_rate_;
  const float spacing_f = std::trunc(0.011f * rate);
  RunContext ctx{
      rate, std::isfinite(spacing_f) ? std::max<std::uint64_t>(static_cast<std::uint64_t>(spacing_f), 1) : 1,
      static_cast<std::uint64_t>(0.05f * rate)};
  Run sum{};
  for (auto& v : voices_)
    if (v.playing()) render_voice(v, sum, len, ctx);
  for (std::size_t i = 0; i < len; ++i) {
    const float level = level_smoother_.advance(1);
    out[i] = sum[i] * 0.5f * level;
  }
}

void DrumSynth::process(Buffers buffers, std::size_t frames) {
  play_mono_runs(
      queue_, buffers, frames, channels_, [this](EventKind e) { apply(e); },
      [this](std::array<float, RENDER_RUN>& out, std::size_t len) { render_run(out, len); });
}

}  // namespace halvorin::dsp::plugins
