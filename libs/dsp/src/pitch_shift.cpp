#include <algorithm>
#include <cmath>

#include <halvorin/dsp/stretch.hpp>

#include "longest.hpp"

namespace halvorin::dsp::offline {

// Stretching by 2^(shift/12) and resampling back to the input length keeps the duration and moves the pitch.
Channels pitch_shift(const Channels& channels, float semitones, float sample_rate) {
  const float shift = std::isfinite(semitones) ? std::clamp(semitones, -48.0f, 48.0f) : 0.0f;
  if (std::fabs(shift) < 1e-4f) return channels;
  const double factor = std::exp2(double{shift} / 12.0);
  const Channels stretched = time_stretch(channels, factor, sample_rate);
  const std::size_t n_in = longest(channels);
  const std::size_t n_st = longest(stretched);
  Channels out;
  out.reserve(channels.size());
  if (n_in == 0 || n_st == 0) {
    for (const auto& c : channels) out.emplace_back(c.size(), 0.0f);
    return out;
  }
  out = resample_ratio(stretched, static_cast<double>(n_in) / static_cast<double>(n_st), n_in);
  for (std::size_t c = 0; c < out.size() && c < channels.size(); ++c) out[c].resize(channels[c].size());
  return out;
}

}  // namespace halvorin::dsp::offline
