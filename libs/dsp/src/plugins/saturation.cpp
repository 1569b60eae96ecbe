/*
 * Implements three distortion effects: a tanh saturator, a lo-fi sample-and-hold with coarse
 * rounding, and a rectifier. In all three, set_param and prepare turn parameters into smoother
 * targets, and process moves those smoothers once per frame before blending the shaped signal with
 * the dry one. The per-channel memories sized in prepare also bound how many channels process
 * touches.
 */
#include <halvorin/dsp/plugins/harmonic.hpp>

#include <algorithm>
#include <cmath>

namespace halvorin::dsp::plugins {

namespace {

constexpr float SMOOTH_SECONDS = 0.02f;
constexpr float TWO_PI = 6.2831855f;
constexpr float BLOCKER_HZ = 10.0f;

float db_gain(float db) noexcept {
  if (std::isnan(db) || db <= -144.0f) return 0.0f;
  // The cap at 200 dB limits the gain to 1e10, well inside float range; 6 dB gives about 2.
  return std::pow(10.0f, std::min(db, 200.0f) / 20.0f);
}

void set_target(Smoother& s, float v) noexcept {
  // A value that is not finite is dropped and the smoother keeps its earlier target.
  if (std::isfinite(v)) s.target = v;
}

float finite_or_zero(float v) noexcept {
  // Keeps NaN and infinity in the input out of the filter memories, where they would persist from
  // frame to frame.
  return std::isfinite(v) ? v : 0.0f;
}

// Channels and frames of the common frame loop.
struct Span {
  std::size_t channels;
  std::size_t frames;
};
Span span_of(Buffers buffers, std::size_t per_channel, std::size_t frames) {
  // Limited to the channels that have memory, so the per-channel vectors can be indexed without
  // further checks.
  const std::size_t nch = std::min(buffers.size(), per_channel);
  return {nch, frames_in(buffers.first(nch), frames, nch)};
}

// The values of these three enums are positions in each plugin's own parameter list, so their
// order has to follow it.
enum SatParam : std::size_t { S_DRIVE, S_BIAS, S_TONE, S_MIX, S_OUTPUT };
enum LofiParam : std::size_t { L_BITS, L_RATE, L_NOISE, L_MIX };
enum RectParam : std::size_t { R_MODE, R_MIX, R_OUTPUT };

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Saturator

Saturator::Saturator() : TablePlugin(SAT_INFO) {
  update();
}

void Saturator::update() {
  set_target(drive_, db_gain(params_.value(S_DRIVE)));
  // Full bias shifts the tanh input by 0.5.
  set_target(bias_, params_.value(S_BIAS) / 100.0f * 0.5f);
  set_target(mix_, params_.value(S_MIX) / 100.0f);
  set_target(output_, db_gain(params_.value(S_OUTPUT)));
  const float tone = params_.value(S_TONE);
  // One-pole low-pass coefficient: 1000 Hz at 48000 Hz gives about 0.877. From 19999 Hz up it is
  // 0, which makes process skip the filter.
  tone_ = tone >= 19999.0f ? 0.0f : std::exp(-TWO_PI * tone / sample_rate_);
}

void Saturator::prepare(float sample_rate, std::size_t /*max_block*/, std::size_t channels) {
  sample_rate_ = sane_rate(sample_rate);
  const std::size_t c = sane_channels(channels);
  blockers_.assign(c, DcBlocker(BLOCKER_HZ, sample_rate_));
  tone_mem_.assign(c, 0.0f);
  drive_.coeff = bias_.coeff = mix_.coeff = output_.coeff = smoothing_coeff(SMOOTH_SECONDS, sample_rate_);
  // Needs the new sample rate for the tone coefficient, and must precede reset, which jumps the
  // smoothers to their targets.
  update();
  reset();
}

void Saturator::reset() {
  for (auto& b : blockers_) b.x1 = b.y1 = 0.0f;
  std::fill(tone_mem_.begin(), tone_mem_.end(), 0.0f);
  drive_.jump();
  bias_.jump();
  mix_.jump();
  output_.jump();
}

bool Saturator::set_param(std::string_view id, float value) {
  if (!params_.set(id, value)) return false;
  update();
  return true;
}

void Saturator::process(Buffers buffers, std::size_t frames) {
  const auto [nch, n] = span_of(buffers, blockers_.size(), frames);
  for (std::size_t i = 0; i < n; ++i) {
    // Advanced outside the channel loop, so that all channels of a frame share the same values.
    const float d = drive_.advance(1);
    const float b = bias_.advance(1);
    const float m = mix_.advance(1);
    const float o = output_.advance(1);
    // The curve is normalised so that 0 stays 0 and full scale stays full scale.
    const float e = std::tanh(b);
    // With drive 1 and no bias this is 1 / 0.762, about 1.31. The floor keeps the division finite
    // as drive nears 0.
    const float k = 1.0f / std::max(std::tanh(d + b) - e, 0.001f);
    for (std::size_t c = 0; c < nch; ++c) {
      float& sample = buffers[c][i];
      const float x = finite_or_zero(sample);
      float y = (std::tanh(d * x + b) - e) * k;
      // Bias makes the curve lopsided, which adds a constant offset to the signal; the blocker
      // takes it out.
      if (b > 0.0f) y = blockers_[c].process(y);
      if (tone_ > 0.0f) {
        // Moves the memory toward y by the share 1 - tone_: from 0 toward 1 with 0.877 it reaches
        // 0.123.
        tone_mem_[c] = flush((tone_mem_[c] - y) * tone_ + y);
        y = tone_mem_[c];
      }
      sample = (y * m + x * (1.0f - m)) * o;
    }
  }
}

// ---------------------------------------------------------------------------------------------------------
// Lo-fi

LoFi::LoFi() : TablePlugin(LOFI_INFO) {
  update_targets();
}

void LoFi::update_targets() noexcept {
  set_target(mix_, params_.value(L_MIX) / 100.0f);
  const float amount = params_.value(L_NOISE) / 100.0f;
  // Squared for finer control at low settings: 50% gives 0.025 and 100% gives 0.1.
  set_target(noise_, amount * amount * 0.1f);
}

void LoFi::prepare(float sample_rate, std::size_t /*max_block*/, std::size_t channels) {
  sample_rate_ = sane_rate(sample_rate);
  held_.assign(sane_channels(channels), 0.0f);
  mix_.coeff = noise_.coeff = smoothing_coeff(SMOOTH_SECONDS, sample_rate_);
  update_targets();
  reset();
}

void LoFi::reset() {
  std::fill(held_.begin(), held_.end(), 0.0f);
  // Starting full makes the first frame take a fresh sample instead of repeating the cleared
  // value.
  hold_phase_ = 1.0f;
  mix_.jump();
  noise_.jump();
}

bool LoFi::set_param(std::string_view id, float value) {
  if (!params_.set(id, value)) return false;
  update_targets();
  return true;
}

void LoFi::process(Buffers buffers, std::size_t frames) {
  const auto [nch, n] = span_of(buffers, held_.size(), frames);
  // The rounding step: 8 bits give 2^-7, or 0.0078125.
  const float q = std::exp2(1.0f - params_.value(L_BITS));
  // At 12000 Hz in a 48000 Hz stream the phase grows by 0.25, so a new value is taken every fourth
  // frame. The cap at 1 means one capture per frame at most.
  const float h = std::min(params_.value(L_RATE) / sample_rate_, 1.0f);
  for (std::size_t i = 0; i < n; ++i) {
    const float m = mix_.advance(1);
    const float amount = noise_.advance(1);
    hold_phase_ += h;
    // Decided once per frame, so that the channels capture together.
    const bool sample_now = hold_phase_ >= 1.0f;
    for (std::size_t c = 0; c < nch; ++c) {
      float& sample = buffers[c][i];
      const float x = finite_or_zero(sample);
      if (sample_now) {
        float noise = 0.0f;
        if (amount > 0.0f) {
          // A xorshift generator; its state must not be zero, since zero would only ever produce
          // zero.
          std::uint32_t s = noise_state_;
          s ^= s << 13;
          s ^= s >> 17;
          s ^= s << 5;
          noise_state_ = s;
          // The top 24 bits scaled by 2^-23 span 0 to just under 2, so the noise runs from -1 to
          // just under 1 before scaling.
          noise = (static_cast<float>(s >> 8) * 0x1p-23f - 1.0f) * amount;
        }
        // Noise joins before rounding and is quantised with the signal: without noise, 0.3 at a
        // step of 0.25 becomes 0.25.
        held_[c] = std::round((noise + x) / q) * q;
      }
      sample = held_[c] * m + x * (1.0f - m);
    }
    // Subtracting instead of clearing carries the remainder over, which keeps the average rate
    // right when it does not divide the sample rate evenly.
    if (hold_phase_ >= 1.0f) hold_phase_ -= 1.0f;
  }
}

// ---------------------------------------------------------------------------------------------------------
// Rectifier

Rectifier::Rectifier() : TablePlugin(RECT_INFO) {
  update_targets();
}

void Rectifier::update_targets() noexcept {
  set_target(mix_, params_.value(R_MIX) / 100.0f);
  set_target(output_, db_gain(params_.value(R_OUTPUT)));
}

void Rectifier::prepare(float sample_rate, std::size_t /*max_block*/, std::size_t channels) {
  sample_rate_ = sane_rate(sample_rate);
  blockers_.assign(sane_channels(channels), DcBlocker(BLOCKER_HZ, sample_rate_));
  mix_.coeff = output_.coeff = smoothing_coeff(SMOOTH_SECONDS, sample_rate_);
  update_targets();
  reset();
}

void Rectifier::reset() {
  for (auto& b : blockers_) b.x1 = b.y1 = 0.0f;
  mix_.jump();
  output_.jump();
}

bool Rectifier::set_param(std::string_view id, float value) {
  if (!params_.set(id, value)) return false;
  update_targets();
  return true;
}

void Rectifier::process(Buffers buffers, std::size_t frames) {
  const auto [nch, n] = span_of(buffers, blockers_.size(), frames);
  // Read once per call, so the mode switches without smoothing.
  const bool full = std::round(params_.value(R_MODE)) == 1.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const float m = mix_.advance(1);
    const float o = output_.advance(1);
    for (std::size_t c = 0; c < nch; ++c) {
      float& sample = buffers[c][i];
      const float x = finite_or_zero(sample);
      // Full mode folds -0.5 up to 0.5, while half mode turns it into 0.
      const float v = full ? std::fabs(x) : std::max(x, 0.0f);
      // Both modes leave a positive average, so unlike in the saturator the blocker runs
      // unconditionally.
      const float y = blockers_[c].process(v);
      sample = (y * m + x * (1.0f - m)) * o;
    }
  }
}

}  // namespace halvorin::dsp::plugins
