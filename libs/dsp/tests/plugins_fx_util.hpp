/*
 * Builds planar test signals, drives a plug-in over them and measures what comes back. Processing
 * happens in place, so a test that compares input with output keeps its own copy of the input. The
 * signals depend on their arguments alone, which lets a test rebuild the same buffer as a
 * reference. An in-memory sample source serves the plug-ins that play recordings.
 */
#pragma once
// Helpers of the effect plug-in tests: planar buffers, running blocks, test signals.

#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <numbers>
#include <optional>
#include <random>
#include <span>
#include <string_view>
#include <vector>

#include <halvorin/dsp/plugin.hpp>
#include <halvorin/dsp/registry.hpp>

namespace halvorin::dsp::fxtest {

using Planar = std::vector<std::vector<float>>;
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float Inf = std::numeric_limits<float>::infinity();

// One generator fills the channels in turn, so they differ from one another, while the same seed
// and sizes give the same buffer again.
inline Planar noise(std::size_t channels, std::size_t frames, unsigned seed = 7, float amp = 1.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-amp, amp);
  Planar out(channels, std::vector<float>(frames));
  for (auto& c : out)
    for (float& v : c) v = d(rng);
  return out;
}

inline std::vector<float> tone(double freq, double rate, std::size_t frames, double amp = 1.0) {
  std::vector<float> out(frames);
  // The phase comes from the frame index in double precision, so no error builds up over a long
  // tone.
  for (std::size_t i = 0; i < frames; ++i)
    out[i] = static_cast<float>(amp * std::sin(2.0 * std::numbers::pi * freq * double(i) / rate));
  return out;
}

inline void run(Plugin& p, Planar& audio, std::size_t frames) {
  auto spans = spans_of(audio);
  p.process(spans, frames);
}

// In blocks of `block` frames, as a host would.
inline void run(Plugin& p, Planar& audio, std::size_t frames, std::size_t block) {
  auto spans = spans_of(audio);
  // The last block is cut to what remains: 4000 frames in blocks of 512 end with 416. A block size
  // of 0 would never advance, and the channels must hold at least `frames` samples.
  for (std::size_t s = 0; s < frames; s += block) {
    std::vector<std::span<float>> part;
    const std::size_t n = std::min(block, frames - s);
    for (auto& sp : spans) part.push_back(sp.subspan(s, n));
    p.process(part, n);
  }
}

inline void run(Plugin& p, Planar& audio) {
  // The first channel gives the length, so the others must be at least as long.
  run(p, audio, audio.empty() ? 0 : audio[0].size());
}

// A sample held in memory, planar.
class VecSource final : public SampleSource {
 public:
  VecSource(Planar channels, float rate) : channels_(std::move(channels)), rate_(rate) {}
  float sample_rate() const override { return rate_; }
  std::size_t num_channels() const override { return channels_.size(); }
  std::optional<std::span<const float>> channel(std::size_t i) const override {
    if (i >= channels_.size()) return std::nullopt;
    // The span points into this object, so it is valid only while the source lives.
    return std::span<const float>(channels_[i]);
  }

 private:
  Planar channels_;
  float rate_;
};

inline std::unique_ptr<Plugin> make(std::string_view id, float rate = 48000.0f, std::size_t channels = 2) {
  auto p = plugins::instantiate(id);
  // An id that instantiate does not know comes back as null, and the caller has to check for it.
  if (p) p->prepare(rate, 1024, channels);
  return p;
}

inline float peak(const std::vector<float>& v, std::size_t from = 0, std::size_t to = SIZE_MAX) {
  float m = 0.0f;
  // NaN loses the comparison inside std::max and is skipped, so a peak within bounds does not
  // prove that the samples are finite.
  for (std::size_t i = from; i < std::min(to, v.size()); ++i) m = std::max(m, std::fabs(v[i]));
  return m;
}

inline double rms(const std::vector<float>& v, std::size_t from = 0, std::size_t to = SIZE_MAX) {
  double s = 0.0;
  std::size_t n = 0;
  for (std::size_t i = from; i < std::min(to, v.size()); ++i, ++n) s += double(v[i]) * v[i];
  // An empty range gives 0 instead of dividing by zero.
  return n ? std::sqrt(s / double(n)) : 0.0;
}

// Every sample finite and either 0 or of a normal magnitude.
inline bool clean(const Planar& audio) {
  for (const auto& c : audio)
    for (float v : c)
      if (!std::isfinite(v) || (v != 0.0f && std::fabs(v) < std::numeric_limits<float>::min())) return false;
  return true;
}

}  // namespace halvorin::dsp::fxtest
