/*
 * Drives the signal into a ceiling and keeps peaks under it with a short lookahead. process
 * applies the drive, turns each frame's peak into a gain request, takes the lowest request of the
 * window, smooths that with a release and a moving average, and multiplies the delayed samples by
 * the result. requests_ and history_ are rings of window_ entries sharing position_, and sum_
 * tracks the total of history_.
 */
#include <algorithm>
#include <cmath>

#include <halvorin/base/numbers.hpp>
#include <halvorin/dsp/plugins/dynamics.hpp>

namespace halvorin::dsp::plugins {

namespace {

enum : std::size_t { THRESHOLD, CEILING, RELEASE };

constexpr float LOOKAHEAD_SECONDS = 0.0015f;
constexpr float SMOOTH_SECONDS = 0.02f;

}  // namespace

Maximizer::Maximizer() : TablePlugin(MAX_INFO), requests_(1, 1.0f), history_(1, 1.0f) {
  update();
  drive_.current = 1.0f;
}

void Maximizer::update() {
  // Lowering the threshold raises the drive: -6 dB gives a factor of about 2.
  const float drive = dynamics::gain(-params_.value(THRESHOLD));
  if (std::isfinite(drive)) drive_.target = drive;
  const float ceiling = dynamics::gain(params_.value(CEILING));
  if (std::isfinite(ceiling)) ceiling_.current = ceiling_.target = ceiling;
  release_ = dynamics::one_pole(params_.value(RELEASE) * 0.001f * sample_rate_);
}

void Maximizer::prepare(float sample_rate, std::size_t /*max_block*/, std::size_t channels) {
  sample_rate_ = sane_rate(sample_rate);
  const float l = std::max(LOOKAHEAD_SECONDS * sample_rate_, 0.0f);
  window_ = std::max<std::size_t>(base::f64_to_u64(double{l}), 1);
  lines_.assign(sane_channels(channels), DelayLine{});
  for (auto& line : lines_) line.allocate(window_ + 2);
  requests_.assign(window_, 1.0f);
  history_.assign(window_, 1.0f);
  drive_.coeff = ceiling_.coeff = dynamics::one_pole(SMOOTH_SECONDS * sample_rate_);
  update();
  reset();
}

void Maximizer::reset() {
  for (auto& line : lines_) line.clear();
  std::fill(requests_.begin(), requests_.end(), 1.0f);
  std::fill(history_.begin(), history_.end(), 1.0f);
  sum_ = static_cast<double>(window_);
  envelope_ = 1.0f;
  position_ = 0;
  drive_.jump();
  ceiling_.jump();
  reported_ = 0.0f;
}

bool Maximizer::set_param(std::string_view id, float value) {
  if (!params_.set(id, value)) return false;
  update();
  return true;
}

void Maximizer::process(Buffers buffers, std::size_t frames) {
  const std::size_t nch = std::min(buffers.size(), lines_.size());
  const std::size_t n = frames_in(buffers.first(nch), frames, nch);
  const std::size_t delay = window_ - 1;
  float gmin = 1.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const float drive = drive_.advance(1);
    const float ceiling = ceiling_.current;
    float peak = 0.0f;
    for (std::size_t c = 0; c < nch; ++c) {
      const float x = buffers[c][i];
      const float v = (std::isfinite(x) ? x : 0.0f) * drive;
      lines_[c].write(v);
      peak = std::max(peak, std::fabs(v));
    }
    requests_[position_] = peak > ceiling ? ceiling / peak : 1.0f;
    float m = 1.0f;
    for (float a : requests_)
      if (a < m) m = a;
    // The envelope falls at once and recovers with the release, so it stays at or below m.
    envelope_ = m < envelope_ ? m : m + (envelope_ - m) * release_;
    // Averaging turns the sudden fall into a ramp. At 48 kHz the window is 72 frames and the delay
    // 71, so when a peak is output, all 72 averaged values are at or below the gain it asked for.
    sum_ += double{envelope_} - double{history_[position_]};
    history_[position_] = envelope_;
    if (++position_ == window_) {
      position_ = 0;
      // Re-summed once per cycle so that the running sum cannot drift.
      sum_ = 0.0;
      for (float h : history_) sum_ += double{h};
    }
    const float g = std::clamp(static_cast<float>(sum_ / static_cast<double>(window_)), 0.0f, 1.0f);
    gmin = std::min(gmin, g);
    for (std::size_t c = 0; c < nch; ++c)
      buffers[c][i] = std::clamp(lines_[c].read(delay) * g, -ceiling, ceiling);
  }
  // Adding 0.0f turns the negative zero that an untouched gain of 1 yields into plain zero; min
  // covers a gain of 0, whose logarithm is infinite.
  reported_ = std::min(-20.0f * std::log10(gmin), 144.0f) + 0.0f;
}

}  // namespace halvorin::dsp::plugins
