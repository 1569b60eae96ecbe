/*
 * Shifts pitch by reading a delay line at a moving distance behind the write point, with two taps
 * half a window apart crossfaded to hide each tap's jump. Parameter changes only set targets, and
 * process glides towards them frame by frame. prepare sizes one line per channel, and process
 * handles no more channels than there are lines.
 */
#include <halvorin/dsp/plugins/pitch.hpp>

#include <algorithm>
#include <cmath>

#include <halvorin/base/numbers.hpp>

namespace halvorin::dsp::plugins {

namespace {

enum : std::size_t { SEMITONES, CENTS, MIX };

constexpr float PI = 3.1415927f;

// A tap `p` samples back from the advanced write index, linearly interpolated; it lies p - 1 samples
// behind the sample just written.
float tap(const DelayLine& line, float p, float upper) noexcept {
  // At least 1, since p = 1 is the newest sample and anything less would reach the slot due to be
  // written next.
  p = std::isfinite(p) ? std::clamp(p, 1.0f, upper) : 1.0f;
  const auto v = static_cast<std::size_t>(p);
  const float f = p - static_cast<float>(v);
  const float a = line.buf[(line.pos - v) & line.mask];
  const float b = line.buf[(line.pos - v - 1) & line.mask];
  return a + (b - a) * f;
}

}  // namespace

PitchShifter::PitchShifter() : TablePlugin(PITCH_INFO) {
  update_targets();
  pitch_.jump();
  mix_.jump();
}

void PitchShifter::update_targets() noexcept {
  const float pitch = params_.value(SEMITONES) + params_.value(CENTS) / 100.0f;
  const float mix = params_.value(MIX) / 100.0f;
  if (std::isfinite(pitch)) pitch_.target = pitch;
  if (std::isfinite(mix)) mix_.target = mix;
}

void PitchShifter::prepare(float sample_rate, std::size_t /*max_block*/, std::size_t channels) {
  sample_rate_ = sane_rate(sample_rate);
  window_ = std::max(0.05f * sample_rate_, 16.0f);
  lines_.assign(sane_channels(channels), DelayLine{});
  for (auto& l : lines_) l.allocate(static_cast<std::size_t>(std::floor(window_)) + 8);
  pitch_.coeff = smoothing_coeff(0.03f, sample_rate_);
  mix_.coeff = smoothing_coeff(0.02f, sample_rate_);
  // Targets must be current before reset, which jumps the smoothers straight to them.
  update_targets();
  reset();
}

void PitchShifter::reset() {
  for (auto& l : lines_) l.clear();
  t_ = 0.0f;
  pitch_.jump();
  mix_.jump();
}

bool PitchShifter::set_param(std::string_view id, float value) {
  if (!params_.set(id, value)) return false;
  update_targets();
  return true;
}

std::size_t PitchShifter::latency() const {
  // Equals the dry tap's delay: at 48 kHz the window is 2400, dry_pos is 1202 and that tap lies
  // 1201 samples back.
  return base::f64_to_u64(double{window_ * 0.5f + 1.0f});
}

void PitchShifter::process(Buffers buffers, std::size_t frames) {
  const std::size_t nch = std::min(buffers.size(), lines_.size());
  const std::size_t n = frames_in(buffers.first(nch), frames, nch);
  if (n == 0) return;
  const float dry_pos = 0.5f * window_ + 2.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const float ratio = std::exp2(pitch_.advance(1) / 12.0f);
    const float g = mix_.advance(1);
    // An octave up gives ratio 2, so the delay shrinks by one sample per frame and the tap moves
    // through the signal at double speed.
    t_ += (1.0f - ratio) / window_;
    t_ -= std::floor(t_);
    if (!std::isfinite(t_)) t_ = 0.0f;
    const float u = std::sin(PI * t_);
    // Zero where t_ wraps, so tap a jumps a whole window unheard while tap b has full weight.
    const float gain_a = u * u;
    const float pos_a = window_ * t_ + 2.0f;
    const float pos_b = window_ * (t_ < 0.5f ? t_ + 0.5f : t_ - 0.5f) + 2.0f;
    for (std::size_t c = 0; c < nch; ++c) {
      DelayLine& line = lines_[c];
      float& sample = buffers[c][i];
      line.write(std::isfinite(sample) ? sample : 0.0f);
      const std::size_t ring = line.buf.size();
      // Holding back 3 slots keeps the older neighbour inside the ring.
      const float upper = std::max(static_cast<float>(ring >= 3 ? ring - 3 : 0), 1.0f);
      const float a = tap(line, pos_a, upper);
      const float b = tap(line, pos_b, upper);
      const float dry = tap(line, dry_pos, upper);
      sample = (b * (1.0f - gain_a) + a * gain_a) * g + dry * (1.0f - g);
    }
  }
}

}  // namespace halvorin::dsp::plugins
