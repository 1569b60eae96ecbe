/*
 * Reduces gain by signal level in two plug-ins, one turning loud passages down and the other quiet
 * ones. set_param and prepare go through update, which turns parameter values into per-sample
 * coefficients; process then takes one peak per frame over the channels, derives a wanted
 * reduction in dB, smooths it in envelope_ and applies the same gain to the channels. prepare has
 * to come before process, as it sets the sample rate and the per-channel state. Envelopes hold
 * positive dB, so 0 means unchanged.
 */
#include <halvorin/dsp/plugins/dynamics.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

#include <halvorin/base/numbers.hpp>

namespace halvorin::dsp::plugins {

namespace dynamics {

// tau is a time constant in samples, and the result is the share of the old value kept per sample:
// 10 ms at 48 kHz is 480 samples and gives about 0.9979. Zero, tiny or non-finite times give 0,
// which makes a smoother follow at once.
float one_pole(float tau) noexcept {
  if (!std::isfinite(tau) || tau < 0.001f) return 0.0f;
  return std::exp(-1.0f / tau);
}

float gain(float db) noexcept {
  if (std::isnan(db) || db <= -144.0f) return 0.0f;
  return std::pow(10.0f, std::min(db, 200.0f) / 20.0f);
}

// Zero needs no case of its own: its logarithm is minus infinity, which the final max raises to
// -144.
float level(float x) noexcept {
  if (std::isnan(x)) return -144.0f;
  if (std::isinf(x)) return std::numeric_limits<float>::max();
  return std::max(20.0f * std::log10(std::fabs(x)), -144.0f);
}

}  // namespace dynamics

namespace {

using dynamics::one_pole;

constexpr float SMOOTH_SECONDS = 0.02f;

// Reduction in dB to a linear gain; 144 dB and more is silence.
float reduction_gain(float e) noexcept {
  return e >= 144.0f ? 0.0f : std::pow(10.0f, -e / 20.0f);
}

// The values are row positions in COMP_PARAMS, so both lists have to change together.
enum Comp : std::size_t {
  C_THRESHOLD,
  C_RATIO,
  C_ATTACK,
  C_RELEASE,
  C_KNEE,
  C_MAKEUP,
  C_SC_ON,
  C_SC_FREQ,
  C_LIMITER,
  C_LOOKAHEAD,
  C_MIX
};
enum Gate : std::size_t { G_THRESHOLD, G_RATIO, G_RANGE, G_ATTACK, G_HOLD, G_RELEASE };

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Compressor

Compressor::Compressor() : TablePlugin(COMP_INFO) {
  update();
  makeup_.jump();
  mix_.jump();
}

void Compressor::update() {
  const float r = sample_rate_;
  attack_ = one_pole(params_.value(C_ATTACK) * 0.001f * r);
  release_ = one_pole(params_.value(C_RELEASE) * 0.001f * r);
  const float makeup = dynamics::gain(params_.value(C_MAKEUP));
  if (std::isfinite(makeup)) makeup_.target = makeup;
  mix_.target = params_.value(C_MIX) / 100.0f;
  for (auto& f : sidechain_) f.set(FilterKind::HighPass, params_.value(C_SC_FREQ), 0.70710677f, 0.0f, r);
  lookahead_ = 0;
  if (!lines_.empty()) {
    const float samples = r * params_.value(C_LOOKAHEAD) * 0.001f;
    if (std::isfinite(samples)) {
      const std::size_t ring = lines_.front().buf.size();
      const std::size_t limit = ring >= 3 ? ring - 3 : 0;
      lookahead_ = std::min<std::size_t>(base::f64_to_u64(double{std::max(samples, 0.0f)}), limit);
    }
  }
}

void Compressor::prepare(float sample_rate, std::size_t /*max_block*/, std::size_t channels) {
  sample_rate_ = sane_rate(sample_rate);
  const std::size_t n = sane_channels(channels);
  sidechain_.assign(n, Biquad{});
  lines_.assign(n, DelayLine{});
  const auto max_delay = static_cast<std::size_t>(std::ceil(0.01 * double{sample_rate_})) + 2;
  for (auto& l : lines_) l.allocate(max_delay);
  makeup_.coeff = mix_.coeff = one_pole(SMOOTH_SECONDS * sample_rate_);
  // update comes after the lines are allocated, because it limits the lookahead by their size, and
  // before reset, which jumps the smoothers to the new targets.
  update();
  reset();
}

void Compressor::reset() {
  for (auto& f : sidechain_) f.reset();
  for (auto& l : lines_) l.clear();
  envelope_ = 0.0f;
  reported_ = 0.0f;
  makeup_.jump();
  mix_.jump();
}

bool Compressor::set_param(std::string_view id, float value) {
  if (!params_.set(id, value)) return false;
  update();
  return true;
}

// Its output is the delayed input times a finite gain: once the delay holds only zeros (or there is
// none), silence in gives silence out, whatever the envelope still does.
bool Compressor::at_rest() const {
  if (lookahead_ == 0) return true;
  return std::ranges::all_of(lines_, [](const DelayLine& l) {
    return std::ranges::all_of(l.buf, [](float x) { return x == 0.0f; });
  });
}

void Compressor::process(Buffers buffers, std::size_t frames) {
  const std::size_t nch = std::min(buffers.size(), lines_.size());
  const std::size_t n = frames_in(buffers.first(nch), frames, nch);
  const bool filtered = params_.value(C_SC_ON) >= 0.5f;
  float block_max = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    float p = 0.0f;
    for (std::size_t c = 0; c < nch; ++c) {
      const float x = buffers[c][i];
      if (filtered) {
        p = std::max(p, std::fabs(sidechain_[c].step(x)));
      } else if (std::isfinite(x)) {
        p = std::max(p, std::fabs(x));
      }
    }
    // Read per frame: ratio, threshold, knee and the limiter switch apply unsmoothed from the next block.
    const float ratio = params_.value(C_LIMITER) >= 0.5f ? 1000.0f : std::max(params_.value(C_RATIO), 1.0f);
    // Share of the overshoot that is removed: ratio 4 gives 0.75, the limiter's 1000 gives 0.999.
    const float slope = 1.0f - 1.0f / ratio;
    const float over = dynamics::level(p) - params_.value(C_THRESHOLD);
    const float knee = params_.value(C_KNEE);
    float t = 0.0f;
    // Inside the knee the reduction grows quadratically. With ratio 4, knee 6 and 2 dB over, k is
    // 5 and t is 0.75 * 25 / 12, about 1.56 dB; at 3 dB over it reaches 2.25, the same as the
    // straight line, so the curve has no step.
    if (knee > 0.001f && 2.0f * std::fabs(over) <= knee) {
      const float k = over + knee / 2.0f;
      t = slope * k * k / (2.0f * knee);
    } else if (over > 0.0f) {
      t = slope * over;
    }
    const float k = t > envelope_ ? attack_ : release_;
    envelope_ = t + (envelope_ - t) * k;
    if (!std::isfinite(envelope_)) envelope_ = 0.0f;
    block_max = std::max(block_max, envelope_);
    const float g = reduction_gain(envelope_);
    const float makeup = makeup_.advance(1);
    const float wet = mix_.advance(1);
    for (std::size_t c = 0; c < nch; ++c) {
      float& s = buffers[c][i];
      lines_[c].write(s);
      // The gain comes from the undelayed input, so with lookahead it starts to fall before the
      // peak that caused it is output.
      const float d = lookahead_ == 0 ? s : lines_[c].read(lookahead_);
      // The dry part uses the delayed sample too, so that it stays aligned with the wet part.
      s = d * g * makeup * wet + d * (1.0f - wet);
    }
  }
  reported_ = block_max;
}

// ---------------------------------------------------------------------------------------------------------
// Expander/gate

ExpanderGate::ExpanderGate() : TablePlugin(GATE_INFO) {
  update();
}

void ExpanderGate::update() {
  const float r = sample_rate_;
  attack_ = one_pole(params_.value(G_ATTACK) * 0.001f * r);
  release_ = one_pole(params_.value(G_RELEASE) * 0.001f * r);
  const float hold = params_.value(G_HOLD) * 0.001f * r;
  hold_length_ =
      std::isfinite(hold) ? static_cast<std::size_t>(base::f64_trunc_i64(std::max(hold, 0.0f))) : 0;
  detector_coeff_ = one_pole(0.005f * r);
}

void ExpanderGate::prepare(float sample_rate, std::size_t /*max_block*/, std::size_t channels) {
  sample_rate_ = sane_rate(sample_rate);
  channels_ = sane_channels(channels);
  update();
  reset();
}

void ExpanderGate::reset() {
  detector_ = 0.0f;
  envelope_ = 0.0f;
  hold_counter_ = 0;
  reported_ = 0.0f;
}

bool ExpanderGate::set_param(std::string_view id, float value) {
  if (!params_.set(id, value)) return false;
  update();
  return true;
}

void ExpanderGate::process(Buffers buffers, std::size_t frames) {
  const std::size_t nch = std::min(buffers.size(), channels_);
  const std::size_t n = frames_in(buffers.first(nch), frames, nch);
  const float threshold = params_.value(G_THRESHOLD);
  const float ratio = params_.value(G_RATIO);
  const float range = params_.value(G_RANGE);
  float block_max = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    float p = 0.0f;
    for (std::size_t c = 0; c < nch; ++c) {
      const float x = buffers[c][i];
      if (!std::isnan(x)) p = std::max(p, std::fabs(x));
    }
    if (!std::isfinite(p)) p = 0.0f;
    const float fallen = detector_ * detector_coeff_;
    detector_ = std::isnan(fallen) ? p : std::max(p, fallen);
    const float lvl = dynamics::level(detector_);
    float t = 0.0f;
    if (lvl >= threshold) {
      hold_counter_ = hold_length_;
    } else {
      // With threshold -40, ratio 2 and level -50 the wanted reduction is 10 dB; range is the
      // upper limit.
      t = std::min((threshold - lvl) * (ratio - 1.0f), range);
      if (t <= 0.0f) {
        hold_counter_ = hold_length_;
      } else if (t > envelope_ && hold_counter_ != 0) {
        // While the hold lasts, the target is pinned to the present envelope, so the gate does not
        // close further; frames in which it opens do not use up the count.
        --hold_counter_;
        t = envelope_;
      }
    }
    // More reduction means closing, so a rising envelope takes the release time and a falling one
    // the attack, the reverse of the compressor.
    const float k = envelope_ <= t ? release_ : attack_;
    envelope_ = t + (envelope_ - t) * k;
    if (!std::isfinite(envelope_)) envelope_ = 0.0f;
    block_max = std::max(block_max, envelope_);
    const float g = reduction_gain(envelope_);
    for (std::size_t c = 0; c < nch; ++c) buffers[c][i] *= g;
  }
  reported_ = block_max;
}

}  // namespace halvorin::dsp::plugins
