/*
 * Tames harsh high frequencies by lowering a high shelf whenever the band above a set frequency
 * gets too loud. A high-pass sidechain per channel feeds one envelope shared by all channels, so
 * they are reduced equally. Every 16 frames the envelope's excess over the threshold becomes the
 * shelf's cut, and the shelves then filter those same frames. Call prepare() before process(),
 * since it creates the filters.
 */
#include <algorithm>
#include <cmath>

#include <halvorin/dsp/plugins/dynamics.hpp>

namespace halvorin::dsp::plugins {

namespace {

enum : std::size_t { FREQ, RANGE, THRESHOLD, LISTEN };

// The reduction is followed once per sub-block, which bounds the shelf redesigns.
constexpr std::size_t SUB_BLOCK = 16;
// 1/sqrt(2), the Butterworth value: the high-pass has no peak at its corner.
constexpr float SIDECHAIN_Q = 0.70710677f;

}  // namespace

DeEsser::DeEsser() : TablePlugin(DEESS_INFO) {
  update();
}

// Below 0.01 dB the shelf would do nothing audible, so the signal passes unfiltered. The corner
// sits at 0.8 of the set frequency: 6000 Hz gives 4800 Hz.
Coeffs DeEsser::shelf_for(float reduction) const noexcept {
  if (reduction < 0.01f) return Coeffs::identity();
  return Coeffs::design(FilterKind::HighShelf, 0.8f * params_.value(FREQ), 0.8f, -reduction, sample_rate_);
}

void DeEsser::set_shelves(const Coeffs& c) noexcept {
  for (auto& f : shelves_) f.coeffs = c;
}

void DeEsser::update() {
  const float r = sample_rate_;
  // The time constants are in samples: at 48000 Hz, 24 for the attack and 2880 for the release.
  attack_ = dynamics::one_pole(0.0005f * r);
  release_ = dynamics::one_pole(0.06f * r);
  for (auto& f : sidechain_) f.set(FilterKind::HighPass, params_.value(FREQ), SIDECHAIN_Q, 0.0f, r);
  // Redesigning with the reduction now in force lets a parameter change mid-sound keep the current
  // cut.
  set_shelves(shelf_for(applied_));
}

void DeEsser::prepare(float sample_rate, std::size_t /*max_block*/, std::size_t channels) {
  sample_rate_ = sane_rate(sample_rate);
  const std::size_t n = sane_channels(channels);
  sidechain_.assign(n, Biquad{});
  shelves_.assign(n, Biquad{});
  // Needs the new rate and the new filters, so it follows both.
  update();
  reset();
}

void DeEsser::reset() {
  for (auto& f : sidechain_) f.reset();
  for (auto& f : shelves_) f.reset();
  envelope_ = 0.0f;
  applied_ = 0.0f;
  reported_ = 0.0f;
  set_shelves(Coeffs::identity());
}

bool DeEsser::set_param(std::string_view id, float value) {
  if (!params_.set(id, value)) return false;
  update();
  return true;
}

void DeEsser::process(Buffers buffers, std::size_t frames) {
  const std::size_t nch = std::min(buffers.size(), sidechain_.size());
  const std::size_t n = frames_in(buffers.first(nch), frames, nch);
  const bool listening = params_.value(LISTEN) >= 0.5f;
  const float threshold = params_.value(THRESHOLD);
  const float range = params_.value(RANGE);
  float block_max = 0.0f;
  for (std::size_t s = 0; s < n; s += SUB_BLOCK) {
    const std::size_t e = std::min(n, s + SUB_BLOCK);
    for (std::size_t i = s; i < e; ++i) {
      float p = 0.0f;
      for (std::size_t c = 0; c < nch; ++c) {
        const float y = sidechain_[c].step(buffers[c][i]);
        if (listening) buffers[c][i] = y;
        // A NaN sample is left out of the peak, so it cannot spoil the shared envelope.
        if (!std::isnan(y)) p = std::max(p, std::fabs(y));
      }
      const float k = p > envelope_ ? attack_ : release_;
      // Moves towards the peak by 1 - k: from 0 to a peak of 1 with k = 0.9, the envelope becomes
      // 0.1.
      envelope_ = p + (envelope_ - p) * k;
      if (!std::isfinite(envelope_)) envelope_ = 0.0f;
    }
    // With a threshold of -30, a level of -22 is 8 dB over, and a range of 6 limits the cut to 6.
    const float reduction = std::clamp(dynamics::level(envelope_) - threshold, 0.0f, range);
    // Changes up to 0.05 dB are ignored to spare redesigns, but a return to exactly 0 is always
    // applied, or a tiny cut would linger.
    if (std::fabs(reduction - applied_) > 0.05f || (reduction == 0.0f && applied_ != 0.0f)) {
      applied_ = reduction;
      set_shelves(shelf_for(reduction));
    }
    // When listening, the buffers already hold the sidechain signal, so the shelves are skipped
    // while the reduction is still tracked.
    if (!listening) {
      for (std::size_t c = 0; c < nch; ++c)
        for (std::size_t i = s; i < e; ++i) buffers[c][i] = shelves_[c].step(buffers[c][i]);
    }
    block_max = std::max(block_max, reduction);
  }
  // Reports the largest reduction of the block, so a short peak is not hidden by a quieter end.
  reported_ = block_max;
}

}  // namespace halvorin::dsp::plugins
