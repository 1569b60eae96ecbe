/*
 * Moves pitch without changing length, in one form on whole channels in memory and in another as a
 * stream from a reader to a sink. Both turn the semitones into a stretch factor, stretch time by
 * it and resample the result back to the input's frame count. The streaming form chains the two
 * stages, so stretched blocks go straight into the resampler.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include <halvorin/base/numbers.hpp>

#include <halvorin/dsp/stretch.hpp>

#include "longest.hpp"

namespace halvorin::dsp::offline {

// Stretching by 2^(shift/12) and resampling back to the input length keeps the duration and moves the pitch.
Channels pitch_shift(const Channels& channels, float semitones, float sample_rate) {
  // NaN and infinity count as no shift, since clamping alone would let NaN through.
  const float shift = std::isfinite(semitones) ? std::clamp(semitones, -48.0f, 48.0f) : 0.0f;
  if (std::fabs(shift) < 1e-4f) return channels;
  // A shift of +12 gives 2 and -12 gives 0.5.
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
  // The ratio comes from the measured lengths rather than 1/factor, so a stretch that lands
  // slightly off still maps back onto n_in frames.
  out = resample_ratio(stretched, static_cast<double>(n_in) / static_cast<double>(n_st), n_in);
  // Channels may differ in length, and each gets its own input length back.
  for (std::size_t c = 0; c < out.size() && c < channels.size(); ++c) out[c].resize(channels[c].size());
  return out;
}

bool pitch_shift(std::size_t channels, std::uint64_t frames, const FrameReader& read, float semitones,
                 float sample_rate, const FrameSink& sink) {
  const float shift = std::isfinite(semitones) ? std::clamp(semitones, -48.0f, 48.0f) : 0.0f;
  if (channels == 0 || frames == 0) return true;
  const double factor = std::exp2(double{shift} / 12.0);
  if (std::fabs(shift) < 1e-4f) return time_stretch(channels, frames, read, 1.0, sample_rate, sink);
  // The stretched length, as the stretch computes it.
  const std::uint64_t stretched =
      std::min(base::f64_to_u64(static_cast<double>(frames) * std::clamp(factor, 0.1, 10.0)), MAX_FRAMES);
  RatioStream back(channels, stretched, static_cast<double>(frames) / static_cast<double>(stretched), frames,
                   sink);
  const auto push = [&](std::span<const float* const> x, std::uint64_t n) { return back.push(x, n); };
  // finish() runs only when the stretch reports success; otherwise the result is false at once.
  return time_stretch(channels, frames, read, factor, sample_rate, push) && back.finish();
}

}  // namespace halvorin::dsp::offline
