/*
 * Implements the small processors: gain, trim, polarity inversion, DC removal, delay, test signal
 * and dither. Each prepare fixes the channel count or per-channel state, and process then limits
 * channels and frames to what was prepared and what the buffers hold, and works in place. Gain and
 * generator settings only move a smoother's target, while a delay change crossfades between two
 * read positions. prepare has to run before process, because without per-channel state there is
 * nothing to work on.
 */
#include <halvorin/dsp/plugins/utility.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

#include <halvorin/base/numbers.hpp>

namespace halvorin::dsp::plugins {

namespace {

constexpr float TWO_PI = 6.2831855f;
// About 5.3 ms at 48 kHz.
constexpr std::uint64_t CROSSFADE_FRAMES = 256;

// -96 dB and below is silence in the utilities.
float linear(float db) noexcept {
  // The NaN test comes first because a NaN would fail the comparison and pass into pow. The -96
  // floor equals the lowest gain and level settings, so the bottom of those ranges mutes fully.
  if (std::isnan(db) || db <= -96.0f) return 0.0f;
  return std::pow(10.0f, db / 20.0f);
}

// A state of 0 maps to 0 for ever, so the seed must be nonzero; from any other state 0 is never
// reached.
std::uint32_t xorshift(std::uint32_t& state) noexcept {
  std::uint32_t x = state;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  state = x;
  return x;
}

// [-1, 1) from the top 24 bits of a generator step.
float unit(std::uint32_t r) noexcept {
  // Twenty-four bits fit a float exactly, so nothing rounds up to 1: the largest input gives
  // 16777215 / 8388608 - 1, just below 1.
  return static_cast<float>(r >> 8) * 0x1p-23f - 1.0f;
}

// Buffers beyond the prepared count are left untouched, and prepared channels without a buffer are
// skipped.
std::size_t used_channels(Buffers buffers, std::size_t prepared) noexcept {
  return std::min(buffers.size(), prepared);
}

}  // namespace

void apply_gain(Buffers buffers, std::size_t frames, std::size_t channels, Smoother& smoother) noexcept {
  const std::size_t nch = used_channels(buffers, channels);
  const std::size_t n = frames_in(buffers.first(nch), frames, nch);
  if (smoother.gliding()) {
    for (std::size_t i = 0; i < n; ++i) {
      // The smoother steps once per frame, outside the channel loop, so all channels get the same
      // gain and the glide time does not depend on their number.
      const float g = smoother.advance(1);
      for (std::size_t c = 0; c < nch; ++c) buffers[c][i] *= g;
    }
    return;
  }
  // At exactly unity the samples pass through bit for bit.
  if (smoother.current == 1.0f) return;
  const float g = smoother.current;
  for (std::size_t c = 0; c < nch; ++c)
    for (std::size_t i = 0; i < n; ++i) buffers[c][i] *= g;
}

// ---------------------------------------------------------------------------------------------------------
// Gain and trim

void GainStage::prepare(float sample_rate, std::size_t /*max_block*/, std::size_t channels) {
  channels_ = sane_channels(channels);
  gain_.coeff = smoothing_coeff(glide_, sane_rate(sample_rate));
  // Setting both ends to the same value starts playback at the set gain instead of gliding up to
  // it.
  gain_.current = gain_.target = target();
}

bool GainStage::set_param(std::string_view id, float value) {
  if (!params_.set(id, value)) return false;
  // Only the target moves; process carries the current gain towards it frame by frame.
  gain_.target = target();
  return true;
}

void GainStage::process(Buffers buffers, std::size_t frames) { apply_gain(buffers, frames, channels_, gain_); }

float Gain::target() const noexcept { return linear(params_.value(0)); }

float Trim::target() const noexcept {
  // The polarity is part of the target, so switching it glides the gain through zero instead of
  // flipping the waveform at once.
  const float sign = params_.value(1) >= 0.5f ? -1.0f : 1.0f;
  return sign * linear(params_.value(0));
}

// ---------------------------------------------------------------------------------------------------------
// Invert

void Invert::prepare(float /*sample_rate*/, std::size_t /*max_block*/, std::size_t channels) {
  channels_ = sane_channels(channels);
}

void Invert::process(Buffers buffers, std::size_t frames) {
  const std::size_t nch = used_channels(buffers, channels_);
  const std::size_t n = frames_in(buffers.first(nch), frames, nch);
  for (std::size_t c = 0; c < nch; ++c)
    for (std::size_t i = 0; i < n; ++i) buffers[c][i] = -buffers[c][i];
}

// ---------------------------------------------------------------------------------------------------------
// DC offset removal

void DcRemoval::prepare(float sample_rate, std::size_t /*max_block*/, std::size_t channels) {
  sample_rate_ = sane_rate(sample_rate);
  // Replaces every blocker, so filter history is lost along with the old rate.
  blockers_.assign(sane_channels(channels), DcBlocker(params_.value(0), sample_rate_));
}

void DcRemoval::reset() {
  // Clears the history only; the cutoff stays as set.
  for (auto& b : blockers_) b.x1 = b.y1 = 0.0f;
}

bool DcRemoval::set_param(std::string_view id, float value) {
  if (!params_.set(id, value)) return false;
  for (auto& b : blockers_) b.set_cutoff(params_.value(0), sample_rate_);
  return true;
}

void DcRemoval::process(Buffers buffers, std::size_t frames) {
  const std::size_t nch = used_channels(buffers, blockers_.size());
  const std::size_t n = frames_in(buffers.first(nch), frames, nch);
  for (std::size_t c = 0; c < nch; ++c)
    for (std::size_t i = 0; i < n; ++i) buffers[c][i] = blockers_[c].process(buffers[c][i]);
}

// ---------------------------------------------------------------------------------------------------------
// Time shift

std::uint64_t TimeShift::delay() const noexcept {
  // Despite its name this holds samples: 10 ms at 48000 Hz gives 480. The second parameter adds
  // whole samples on top.
  float ms = params_.value(0) * 0.001f * sample_rate_;
  if (!std::isfinite(ms)) ms = 0.0f;
  const float samples = std::max(ms, 0.0f) + std::max(params_.value(1), 0.0f);
  const std::uint64_t d = base::f64_to_u64(double{samples});
  const std::uint64_t ring = lines_.empty() ? 0 : lines_.front().buf.size();
  // The delay is capped five short of the ring's length. Before prepare there are no lines, so the
  // result is 0.
  const std::uint64_t usable = ring >= 5 ? ring - 5 : 0;
  return std::min(d, usable);
}

void TimeShift::prepare(float sample_rate, std::size_t /*max_block*/, std::size_t channels) {
  sample_rate_ = sane_rate(sample_rate);
  lines_.assign(sane_channels(channels), DelayLine{});
  // Room for both parameters at their maximum: one second of frames for 1000 ms, then 10000
  // samples and 8 spare, 58008 at 48 kHz.
  const auto max_delay = static_cast<std::size_t>(std::floor(sample_rate_)) + 10000 + 8;
  for (auto& l : lines_) l.allocate(max_delay);
  // Must follow the allocation, because delay() caps its result by the ring's length.
  reset();
}

void TimeShift::reset() {
  for (auto& l : lines_) l.clear();
  current_delay_ = target_delay_ = delay();
  fade_left_ = 0;
}

bool TimeShift::set_param(std::string_view id, float value) {
  if (!params_.set(id, value)) return false;
  const std::uint64_t d = delay();
  if (d != target_delay_) {
    // A running crossfade keeps its count and only changes where it is heading.
    if (fade_left_ == 0) fade_left_ = CROSSFADE_FRAMES;
    target_delay_ = d;
  }
  return true;
}

void TimeShift::process(Buffers buffers, std::size_t frames) {
  const std::size_t nch = used_channels(buffers, lines_.size());
  const std::size_t n = frames_in(buffers.first(nch), frames, nch);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t f = fade_left_;
    // The weight of the old delay falls from 256/256 on the first frame to 1/256 on the last, so
    // the fade starts exactly on the old signal.
    const float w = static_cast<float>(f) / static_cast<float>(CROSSFADE_FRAMES);
    for (std::size_t c = 0; c < nch; ++c) {
      DelayLine& line = lines_[c];
      float& sample = buffers[c][i];
      // A NaN or infinity is stored as silence, or it would come back out after the delay.
      line.write(std::isfinite(sample) ? sample : 0.0f);
      const float target = line.read(target_delay_);
      sample = f == 0 ? target : line.read(current_delay_) * w + target * (1.0f - w);
    }
    // Counted once per frame, after all channels, so they fade together. Only when the count runs
    // out does the new delay become the current one.
    if (f > 0 && --fade_left_ == 0) current_delay_ = target_delay_;
  }
}

// ---------------------------------------------------------------------------------------------------------
// Signal generator

void SignalGenerator::update_targets() noexcept {
  level_.target = linear(params_.value(2));
  freq_.target = params_.value(1);
}

void SignalGenerator::prepare(float sample_rate, std::size_t /*max_block*/, std::size_t channels) {
  sample_rate_ = sane_rate(sample_rate);
  channels_ = sane_channels(channels);
  level_.coeff = freq_.coeff = smoothing_coeff(0.02f, sample_rate_);
  update_targets();
  // Comes after update_targets because reset makes the smoothers jump to their targets.
  reset();
}

// The noise state is not reseeded, so noise carries on from where it was.
void SignalGenerator::reset() {
  phase_ = 0.0f;
  pink_.fill(0.0f);
  level_.jump();
  freq_.jump();
}

bool SignalGenerator::set_param(std::string_view id, float value) {
  if (!params_.set(id, value)) return false;
  update_targets();
  return true;
}

float SignalGenerator::white() noexcept {
  return unit(xorshift(noise_state_));
}

void SignalGenerator::process(Buffers buffers, std::size_t frames) {
  const std::size_t nch = used_channels(buffers, channels_);
  const std::size_t n = frames_in(buffers.first(nch), frames, nch);
  const float wf = std::round(params_.value(0));
  // A NaN fails both comparisons and selects 0, the sine.
  const int waveform = wf >= 0.0f && wf <= 5.0f ? static_cast<int>(wf) : 0;
  for (std::size_t i = 0; i < n; ++i) {
    const float level = level_.advance(1);
    const float freq = freq_.advance(1);
    float dt = freq / sample_rate_;
    // Staying below 0.5 keeps the two correction zones of blep, one at each end of the cycle, from
    // overlapping. For example 20000 Hz at a 32000 Hz rate would give 0.625 and is held at 0.49.
    dt = std::isfinite(dt) ? std::clamp(dt, 0.0f, 0.49f) : 0.0f;
    // Polynomial band-limited step around the discontinuity at t = 0.
    auto blep = [dt](float t) {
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
    };
    const float p = phase_;
    float s = 0.0f;
    switch (waveform) {
      case 1: {
        // q is the phase half a cycle away, which places the second correction on the falling edge
        // at 0.5.
        const float q = p + 0.5f <= 1.0f ? p + 0.5f : p - 0.5f;
        s = (p < 0.5f ? 1.0f : -1.0f) + blep(p) - blep(q);
        break;
      }
      case 2:
        // At p = 0 the ramp gives -1 and blep gives -1, so the output is 0, the middle of the
        // jump.
        s = 2.0f * p - 1.0f - blep(p);
        break;
      case 3: {
        // The quarter-cycle shift makes the triangle start like the sine: p = 0 gives u = 0.25 and
        // s = 0, p = 0.25 gives the peak of 1.
        float u = p + 0.25f;
        if (u > 1.0f) u -= 1.0f;
        s = 1.0f - 4.0f * std::fabs(u - 0.5f);
        break;
      }
      case 4:
        s = white();
        break;
      case 5: {
        const float w = white();
        auto& b = pink_;
        // One white sample feeds several one-pole filters with different time constants, whose sum
        // approximates pink noise's falling spectrum.
        b[0] = 0.99886f * b[0] + 0.0555179f * w;
        b[1] = 0.99332f * b[1] + 0.0750759f * w;
        b[2] = 0.969f * b[2] + 0.153852f * w;
        b[3] = 0.8665f * b[3] + 0.3104856f * w;
        b[4] = 0.55f * b[4] + 0.5329522f * w;
        b[5] = -0.7616f * b[5] - 0.016898f * w;
        s = 0.11f * (b[0] + b[1] + b[2] + b[3] + b[4] + b[5] + b[6] + 0.5362f * w);
        s = std::clamp(s, -1.0f, 1.0f);
        // Set after the sum, so this term contributes the previous frame's white sample.
        b[6] = 0.115926f * w;
        break;
      }
      default:
        s = std::sin(TWO_PI * p);
        break;
    }
    phase_ = p + dt;
    // One subtraction is enough because dt is at most 0.49.
    if (phase_ > 1.0f) phase_ -= 1.0f;
    const float out = s * level;
    for (std::size_t c = 0; c < nch; ++c) buffers[c][i] = out;
  }
}

// ---------------------------------------------------------------------------------------------------------
// Dither

void Dither::prepare(float /*sample_rate*/, std::size_t /*max_block*/, std::size_t channels) {
  errors_.assign(sane_channels(channels), 0.0f);
}

void Dither::reset() {
  std::fill(errors_.begin(), errors_.end(), 0.0f);
}

float Dither::uniform() noexcept {
  return unit(xorshift(noise_state_));
}

void Dither::process(Buffers buffers, std::size_t frames) {
  const std::size_t nch = used_channels(buffers, errors_.size());
  const std::size_t n = frames_in(buffers.first(nch), frames, nch);
  const float choice = std::round(params_.value(0));
  const int bits = choice == 1.0f ? 20 : choice == 2.0f ? 24 : 16;
  // Full scale spans 2, from -1 to 1, so a step is 2 / 2^bits: 1/32768 for 16 bits.
  const float lsb = std::exp2(static_cast<float>(1 - bits));
  const bool shaping = params_.value(1) >= 0.5f;
  for (std::size_t c = 0; c < nch; ++c) {
    float& e = errors_[c];
    for (std::size_t i = 0; i < n; ++i) {
      float& sample = buffers[c][i];
      const float x = sample;
      // Digital silence stays silent, without dither, and the old error is dropped so it cannot
      // leak into the next sound.
      if (x == 0.0f || !std::isfinite(x)) {
        sample = 0.0f;
        e = 0.0f;
        continue;
      }
      const float shaped = shaping ? x - e : x;
      const float u1 = uniform();
      const float u2 = uniform();
      // Half the sum of two uniform values has a triangular distribution, here within one step
      // either way.
      const float v = shaped + (u1 + u2) * 0.5f * lsb;
      const float q = std::round(v / lsb) * lsb;
      // Measured against the value before dither, so it includes the dither, and before the clamp,
      // so clipping is not fed back.
      e = q - shaped;
      // The positive limit is one step below 1, as in signed integers: 32767/32768 for 16 bits.
      sample = std::clamp(q, -1.0f, 1.0f - lsb);
    }
  }
}

}  // namespace halvorin::dsp::plugins
