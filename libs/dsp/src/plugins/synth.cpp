#include <halvorin/dsp/plugins/synth.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "lanes.hpp"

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

namespace {

// One sample of a waveform fixed at compile time, so that a run of samples carries no switch.
template <Wave W>
inline float osc_step(float& phase, float dt) noexcept {
  dt = std::isfinite(dt) ? std::clamp(dt, 0.0f, 0.49f) : 0.0f;
  const float p = phase;
  float y = 0.0f;
  if constexpr (W == Wave::Sine) y = std::sin(2.0f * PI * p);
  if constexpr (W == Wave::Saw) y = 2.0f * p - 1.0f - blep(p, dt);
  if constexpr (W == Wave::Square) y = (p < 0.5f ? 1.0f : -1.0f) + blep(p, dt) - blep(frac(p + 0.5f), dt);
  if constexpr (W == Wave::Triangle) y = 1.0f - 4.0f * std::fabs(frac(p + 0.25f) - 0.5f);
  float q = p + dt;
  if (q >= 1.0f) q -= 1.0f;
  phase = q;
  return y;
}

// `count` samples of an oscillator at the increments `dt`.
template <Wave W>
void osc_run(Osc& osc, const float* dt, float* out, std::size_t count) noexcept {
  float phase = osc.phase;
  for (std::size_t i = 0; i < count; ++i) out[i] = osc_step<W>(phase, dt[i]);
  osc.phase = phase;
}

void osc_run(Wave wave, Osc& osc, const float* dt, float* out, std::size_t count) noexcept {
  switch (wave) {
    case Wave::Saw:
      return osc_run<Wave::Saw>(osc, dt, out, count);
    case Wave::Square:
      return osc_run<Wave::Square>(osc, dt, out, count);
    case Wave::Sine:
      return osc_run<Wave::Sine>(osc, dt, out, count);
    case Wave::Triangle:
      return osc_run<Wave::Triangle>(osc, dt, out, count);
  }
}

}  // namespace

float Osc::next(Wave wave, float dt) noexcept {
  float y = 0.0f;
  osc_run(wave, *this, &dt, &y, 1);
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

// Each voice renders a run of frames by itself, stage by stage: glide and envelopes (which also say on
// which frame the voice falls silent), oscillators, the cutoff's power of two and the filter's tangent
// each in a loop of its own (a frame whose cutoff equals the one before reuses its tangent: the same
// argument gives the same value), the filter coefficients, then the filter itself. Voices still add into
// each frame's sum in voice order and every float operation is the one of the plain per-frame formulas,
// so the output is the same to the bit.

namespace {

using Run = lanes::RunValues;
static_assert(lanes::RUN == RENDER_RUN);

// What every voice of a run shares.
struct RunContext {
  Wave w1, w2;
  float ratio;  // oscillator 2 against oscillator 1
  float mix;
  float damping;  // k of the filter
  float depth;    // filter envelope, octaves
  float rate;
  float glide;
  const Run* cutoff;
  const AdsrRates* amp_rates;
  const AdsrRates* filter_rates;
};

using lanes::Quad;
using lanes::QuadMask;

// Four voices' filter inputs, coefficients and levels, frame by frame, one voice a lane.
struct VoiceLanes {
  std::array<std::array<Quad, RENDER_RUN>, 2> dt, osc;  // the two oscillators' increments and samples
  std::array<Quad, 2> phase;
  std::array<Quad, RENDER_RUN> x, a1, a2, a3, amp;
  std::array<Quad, 2> state;
  Quad velocity;
  QuadMask count;  // frames each lane's voice sounds in this run
};

// The filter's cutoffs and tangents of the voice rendered last in a run.
struct FilterMemo {
  Run octaves, power, fc, g;
  std::size_t count = 0;
};

// A voice's run up to its filter, into lane `slot`.
void prepare_voice(SynthVoice& v, VoiceLanes& lane, std::size_t slot, std::size_t len, const RunContext& ctx,
                   FilterMemo& memo) noexcept {
  // Glide and envelopes, up to and including the frame on which the amplitude envelope ends. The voice's
  // fields live in locals meanwhile: stores into the runs could otherwise overwrite them.
  Run freq, amp, level;
  std::size_t count = len;
  float f = v.freq, amp_level = v.amp_level, filter_level = v.filter_level;
  EnvStage amp_stage = v.amp_stage, filter_stage = v.filter_stage;
  const float target = v.target_freq;
  if (amp_stage == EnvStage::Sustain && filter_stage == EnvStage::Sustain && !(ctx.glide > 0.0f)) {
    // A held note that has settled: every step gives the same values.
    f = target;
    amp_level = ctx.amp_rates->sustain;
    filter_level = ctx.filter_rates->sustain;
    freq.fill(f);
    amp.fill(amp_level);
    level.fill(filter_level);
  } else {
    for (std::size_t i = 0; i < len; ++i) {
      f = ctx.glide > 0.0f ? target + ctx.glide * (f - target) : target;
      envelope_step(amp_level, amp_stage, *ctx.amp_rates);
      envelope_step(filter_level, filter_stage, *ctx.filter_rates);
      freq[i] = f;
      amp[i] = amp_level;
      level[i] = filter_level;
      if (amp_stage == EnvStage::Idle) {
        count = i + 1;
        break;
      }
    }
  }
  v.freq = f;
  v.amp_level = amp_level;
  v.filter_level = filter_level;
  v.amp_stage = amp_stage;
  v.filter_stage = filter_stage;

  // The oscillators' increments; a sine is worked out here, the other waveforms four voices at a time.
  const float rate = ctx.rate;
  std::array<Run, 2> dt;
  for (std::size_t i = 0; i < count; ++i) {
    dt[0][i] = freq[i] / rate;
    dt[1][i] = freq[i] * ctx.ratio / rate;
  }
  const std::array<Wave, 2> waves{ctx.w1, ctx.w2};
  const std::array<Osc*, 2> oscs{&v.osc1, &v.osc2};
  for (std::size_t o = 0; o < 2; ++o) {
    if (waves[o] == Wave::Sine) {
      Run out;
      osc_run<Wave::Sine>(*oscs[o], dt[o].data(), out.data(), count);
      for (std::size_t i = 0; i < count; ++i) lane.osc[o][i][slot] = out[i];
    } else {
      for (std::size_t i = 0; i < count; ++i) lane.dt[o][i][slot] = dt[o][i];
      lane.phase[o][slot] = oscs[o]->phase;
    }
  }

  // A frame whose envelope position equals the one before, or that of the voice rendered before (the
  // notes of a chord struck together), takes its cutoff and tangent from there: the same arguments.
  Run octaves, power, fc, g;
  for (std::size_t i = 0; i < count; ++i) octaves[i] = level[i] * ctx.depth;
  std::size_t i = 0;
  for (; i < count && i < memo.count && octaves[i] == memo.octaves[i]; ++i) {
    power[i] = memo.power[i];
    fc[i] = memo.fc[i];
    g[i] = memo.g[i];
  }
  const std::size_t known = i;
  for (; i < count; ++i)
    power[i] = i > 0 && octaves[i] == octaves[i - 1] ? power[i - 1] : std::exp2(octaves[i]);
  for (i = known; i < count; ++i) fc[i] = std::clamp((*ctx.cutoff)[i] * power[i], 20.0f, 0.45f * rate);
  for (i = known; i < count; ++i) g[i] = i > 0 && fc[i] == fc[i - 1] ? g[i - 1] : std::tan(PI * fc[i] / rate);
  memo.octaves = octaves;
  memo.power = power;
  memo.fc = fc;
  memo.g = g;
  memo.count = count;

  const float k = ctx.damping;
  for (std::size_t i = 0; i < count; ++i) {
    const float a1 = 1.0f / (1.0f + g[i] * (g[i] + k));
    const float a2 = g[i] * a1;
    lane.a1[i][slot] = a1;
    lane.a2[i][slot] = a2;
    lane.a3[i][slot] = g[i] * a2;
    lane.amp[i][slot] = amp[i];
  }
  lane.state[0][slot] = v.filter_state[0];
  lane.state[1][slot] = v.filter_state[1];
  lane.velocity[slot] = v.velocity_gain;
  lane.count[slot] = static_cast<std::int32_t>(count);
}

// `blep` lane by lane.
Quad blep4(Quad t, Quad dt) noexcept {
  // Most samples lie away from a step in every lane: 0 then, without the two divisions.
  const QuadMask near = (t < dt) | (t > 1.0f - dt);
  if ((near[0] | near[1] | near[2] | near[3]) == 0) return Quad{};
  const Quad x1 = t / dt;
  const Quad rise = 2.0f * x1 - x1 * x1 - 1.0f;
  const Quad x2 = (t - 1.0f) / dt;
  const Quad fall = x2 * x2 + 2.0f * x2 + 1.0f;
  const Quad r = lanes::select4(t < dt, rise, lanes::select4(t > 1.0f - dt, fall, Quad{}));
  return lanes::select4(dt <= 0.0f, Quad{}, r);
}

// `frac` lane by lane, for phases from 0 to below 2^31.
Quad frac4(Quad x) noexcept {
  return x - __builtin_convertvector(__builtin_convertvector(x, QuadMask), Quad);
}

// `osc_step` of four voices' oscillators side by side; a lane's phase stays once its voice is silent.
template <Wave W>
inline Quad osc_lane(Quad& p, Quad dt, QuadMask live) noexcept {
  const Quad clamped = lanes::select4(dt < 0.0f, Quad{}, lanes::select4(0.49f < dt, Quad{} + 0.49f, dt));
  dt = lanes::select4(lanes::abs4(dt) <= std::numeric_limits<float>::max(), clamped, Quad{});
  Quad y;
  if constexpr (W == Wave::Saw) y = 2.0f * p - 1.0f - blep4(p, dt);
  if constexpr (W == Wave::Square)
    y = lanes::select4(p < 0.5f, Quad{} + 1.0f, Quad{} - 1.0f) + blep4(p, dt) - blep4(frac4(p + 0.5f), dt);
  if constexpr (W == Wave::Triangle) y = 1.0f - 4.0f * lanes::abs4(frac4(p + 0.25f) - 0.5f);
  Quad q = p + dt;
  q = lanes::select4(q >= 1.0f, q - 1.0f, q);
  p = lanes::select4(live, q, p);
  return y;
}

// Both oscillators of the lanes in one loop, so that the two phase chains overlap; a sine was worked out
// voice by voice already.
template <Wave A, Wave B>
void osc_pair(VoiceLanes& lane, std::size_t len) noexcept {
  Quad p0 = lane.phase[0], p1 = lane.phase[1];
  for (std::size_t i = 0; i < len; ++i) {
    const QuadMask live = static_cast<std::int32_t>(i) < lane.count;
    if constexpr (A != Wave::Sine) lane.osc[0][i] = osc_lane<A>(p0, lane.dt[0][i], live);
    if constexpr (B != Wave::Sine) lane.osc[1][i] = osc_lane<B>(p1, lane.dt[1][i], live);
  }
  lane.phase = {p0, p1};
}

template <Wave A>
void osc_pair(Wave b, VoiceLanes& lane, std::size_t len) noexcept {
  switch (b) {
    case Wave::Saw:
      return osc_pair<A, Wave::Saw>(lane, len);
    case Wave::Square:
      return osc_pair<A, Wave::Square>(lane, len);
    case Wave::Sine:
      return osc_pair<A, Wave::Sine>(lane, len);
    case Wave::Triangle:
      return osc_pair<A, Wave::Triangle>(lane, len);
  }
}

// The oscillators of the lanes whose waveform is not a sine, then each lane's filter input.
void osc_lanes(VoiceLanes& lane, const RunContext& ctx, std::size_t len) noexcept {
  switch (ctx.w1) {
    case Wave::Saw:
      osc_pair<Wave::Saw>(ctx.w2, lane, len);
      break;
    case Wave::Square:
      osc_pair<Wave::Square>(ctx.w2, lane, len);
      break;
    case Wave::Sine:
      osc_pair<Wave::Sine>(ctx.w2, lane, len);
      break;
    case Wave::Triangle:
      osc_pair<Wave::Triangle>(ctx.w2, lane, len);
      break;
  }
  for (std::size_t i = 0; i < len; ++i)
    lane.x[i] = (1.0f - ctx.mix) * lane.osc[0][i] + ctx.mix * lane.osc[1][i];
}

// The filters of up to four voices side by side, one voice a lane: `lane.x` becomes each voice's share of
// the frame's sum. A lane keeps its state once its voice has fallen silent.
void filter_lanes(VoiceLanes& lane, std::size_t len) noexcept {
  Quad s1 = lane.state[0], s2 = lane.state[1];
  for (std::size_t i = 0; i < len; ++i) {
    const Quad x = lane.x[i], a1 = lane.a1[i], a2 = lane.a2[i], a3 = lane.a3[i];
    const Quad d = x - s2;
    const Quad b = a1 * s1 + a2 * d;
    const Quad y = s2 + a2 * s1 + a3 * d;
    const QuadMask finite = lanes::abs4(y) <= std::numeric_limits<float>::max();
    const QuadMask live = static_cast<std::int32_t>(i) < lane.count;
    const Quad next1 = lanes::select4(finite, lanes::flush4(2.0f * b - s1), Quad{});
    const Quad next2 = lanes::select4(finite, lanes::flush4(2.0f * y - s2), Quad{});
    s1 = lanes::select4(live, next1, s1);
    s2 = lanes::select4(live, next2, s2);
    lane.x[i] = lane.amp[i] * lanes::select4(finite, y, Quad{}) * lane.velocity;
  }
  lane.state[0] = s1;
  lane.state[1] = s2;
}

}  // namespace

void SubtractiveSynth::render_run(std::array<float, RENDER_RUN>& out, std::size_t len) noexcept {
  const auto p = [this](std::size_t i) { return params_.value(i); };
  Run cutoff, level;
  lanes::glide(cutoff_smoother_, cutoff, len);
  lanes::glide(level_smoother_, level, len);
  const RunContext ctx{wave_of(p(OSC1_WAVE)),
                       wave_of(p(OSC2_WAVE)),
                       std::exp2((p(OSC2_SEMITONES) + p(OSC2_DETUNE) / 100.0f) / 12.0f),
                       p(OSC_MIX) / 100.0f,
                       2.0f - 1.95f * p(RESONANCE) / 100.0f,
                       p(FILTER_ENV_AMOUNT) / 100.0f * 6.0f,
                       sample_rate_,
                       glide_coef_,
                       &cutoff,
                       &amp_rates_,
                       &filter_rates_};
  std::array<SynthVoice*, SYNTH_VOICES> playing;
  std::size_t count = 0;
  for (auto& v : voices_)
    if (v.playing()) playing[count++] = &v;
  Run sum{};
  FilterMemo memo;
  for (std::size_t first = 0; first < count; first += 4) {
    VoiceLanes lane{};
    const std::size_t voices = std::min<std::size_t>(4, count - first);
    for (std::size_t l = 0; l < voices; ++l) prepare_voice(*playing[first + l], lane, l, len, ctx, memo);
    osc_lanes(lane, ctx, len);
    filter_lanes(lane, len);
    // Each voice's share joins the sum in voice order.
    for (std::size_t l = 0; l < voices; ++l) {
      SynthVoice& v = *playing[first + l];
      v.filter_state = {lane.state[0][l], lane.state[1][l]};
      if (ctx.w1 != Wave::Sine) v.osc1.phase = lane.phase[0][l];
      if (ctx.w2 != Wave::Sine) v.osc2.phase = lane.phase[1][l];
      const auto frames = static_cast<std::size_t>(lane.count[l]);
      for (std::size_t i = 0; i < frames; ++i) sum[i] += lane.x[i][l];
    }
  }
  for (std::size_t i = 0; i < len; ++i) out[i] = sum[i] * 0.3f * level[i];
}

void SubtractiveSynth::process(Buffers buffers, std::size_t frames) {
  play_mono_runs(
      queue_, buffers, frames, channels_, [this](EventKind e) { apply(e); },
      [this](std::array<float, RENDER_RUN>& out, std::size_t len) { render_run(out, len); });
}

}  // namespace halvorin::dsp::plugins
