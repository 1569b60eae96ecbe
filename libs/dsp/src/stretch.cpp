#include <halvorin/dsp/stretch.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <vector>

#include <halvorin/base/numbers.hpp>
#include <halvorin/dsp/util.hpp>

#include "longest.hpp"

namespace halvorin::dsp::offline {

namespace {

struct StretchSizes {
  std::size_t frame = 0;    // N
  std::size_t hop = 0;      // N / 2
  std::int64_t radius = 0;  // S
};

StretchSizes stretch_sizes(float sample_rate) noexcept {
  const double r = sane_rate(double{sample_rate});
  const auto t = static_cast<std::size_t>(std::max<std::int64_t>(base::f64_trunc_i64(r * 0.04), 0));
  const std::size_t n = t < 64 ? 64 : std::min<std::size_t>(t & ~std::size_t{1}, 8192);
  const auto s = std::max<std::int64_t>(base::f64_trunc_i64(r * 0.01), 0);
  return {n, n / 2, std::min<std::int64_t>(s < 9 ? 8 : s, 2048)};
}

// Similarity of the guide at `cand` to where the previous frame would continue (`ref`): every second
// sample of the first half-frame, normalised by the candidate's energy only.
float score(const std::vector<float>& m, std::int64_t ref, std::int64_t cand, std::size_t half) noexcept {
  const auto len = static_cast<std::int64_t>(m.size());
  const auto at = [&](std::int64_t i) { return (i >= 0 && i < len) ? m[static_cast<std::size_t>(i)] : 0.0f; };
  float dot = 0.0f, energy = 0.0f;
  for (std::size_t k = 0; k < half; k += 2) {
    const auto kk = static_cast<std::int64_t>(k);
    const float c = at(cand + kk);
    dot += at(ref + kk) * c;
    energy += c * c;
  }
  return dot / std::sqrt(1e-9f + energy);
}

double sane_factor(double factor) noexcept { return std::isfinite(factor) ? std::clamp(factor, 0.1, 10.0) : 1.0; }

std::uint64_t stretched_length(std::uint64_t len, double factor) noexcept {
  return std::min(base::f64_to_u64(static_cast<double>(len) * factor), MAX_FRAMES);
}

std::vector<float> hann(std::size_t n) {
  std::vector<float> window(n);
  for (std::size_t i = 0; i < n; ++i)
    window[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * double(i) / double(n)));
  return window;
}

constexpr std::uint64_t READ_BLOCK = 16384;  // input frames read at a time
constexpr std::uint64_t GIVE_BLOCK = 16384;  // output frames handed on at a time (but the last)

// Frames [base, end) of every channel of the input and of their guide (the channel mean, summed per sample
// in channel order), read ahead a block at a time; frames at or past the length read as 0.
class InputWindow {
 public:
  InputWindow(std::size_t channels, std::uint64_t len, const FrameReader& read)
      : len_(len), read_(read), chans_(channels), at_(channels) {}

  // Makes every frame before `to` present.
  void reach(std::uint64_t to) {
    to = std::min(to, len_);
    if (to <= end_) return;
    const std::uint64_t want = std::min(len_, std::max(to, end_ + READ_BLOCK));
    const std::size_t old = guide_.size();
    const auto n = static_cast<std::size_t>(want - end_);
    for (std::size_t c = 0; c < chans_.size(); ++c) {
      chans_[c].resize(old + n);
      at_[c] = chans_[c].data() + old;
    }
    read_(end_, n, at_.data());
    guide_.resize(old + n);
    for (std::size_t i = 0; i < n; ++i) {
      float s = -0.0f;
      for (const auto& c : chans_) s += c[old + i];
      guide_[old + i] = s / static_cast<float>(chans_.size());
    }
    end_ = want;
  }

  // Frames before `from` are no longer asked for.
  void drop_below(std::uint64_t from) {
    from = std::min(from, end_);
    if (from <= base_ || from - base_ < READ_BLOCK) return;
    const auto k = static_cast<std::ptrdiff_t>(from - base_);
    for (auto& c : chans_) c.erase(c.begin(), c.begin() + k);
    guide_.erase(guide_.begin(), guide_.begin() + k);
    base_ = from;
  }

  float guide(std::int64_t i) const noexcept {
    return (i >= 0 && static_cast<std::uint64_t>(i) < len_) ? guide_[static_cast<std::size_t>(
                                                                   static_cast<std::uint64_t>(i) - base_)]
                                                             : 0.0f;
  }
  float sample(std::size_t c, std::uint64_t i) const noexcept {
    return i < len_ ? chans_[c][static_cast<std::size_t>(i - base_)] : 0.0f;
  }

 private:
  std::uint64_t len_;
  const FrameReader& read_;
  std::uint64_t base_ = 0, end_ = 0;
  Channels chans_;
  std::vector<float*> at_;
  std::vector<float> guide_;
};

float score(const InputWindow& w, std::int64_t ref, std::int64_t cand, std::size_t half) noexcept {
  float dot = 0.0f, energy = 0.0f;
  for (std::size_t k = 0; k < half; k += 2) {
    const auto kk = static_cast<std::int64_t>(k);
    const float c = w.guide(cand + kk);
    dot += w.guide(ref + kk) * c;
    energy += c * c;
  }
  return dot / std::sqrt(1e-9f + energy);
}

// Hands on `frames` frames of the input unchanged, zeros past its `len` frames.
bool copy_through(std::size_t nch, std::uint64_t len, std::uint64_t frames, const FrameReader& read,
                  const FrameSink& sink) {
  Channels block(nch, std::vector<float>(static_cast<std::size_t>(std::min(frames, GIVE_BLOCK)), 0.0f));
  std::vector<float*> to;
  for (auto& c : block) to.push_back(c.data());
  const std::vector<const float*> given(to.begin(), to.end());
  for (std::uint64_t p = 0; p < frames;) {
    const std::uint64_t n = std::min(frames - p, GIVE_BLOCK);
    const std::uint64_t real = p < len ? std::min(n, len - p) : 0;
    if (real > 0) read(p, real, to.data());
    for (auto& c : block) std::fill(c.begin() + static_cast<std::ptrdiff_t>(real), c.end(), 0.0f);
    if (!sink(given, n)) return false;
    p += n;
  }
  return true;
}

// Where a frame starts in the input: the best scoring candidate in [lo, hi], every fourth first, then each
// within three of the best of those; `nominal` (or 0) when none scores above minus infinity.
template <class Score>
std::int64_t best_start(std::int64_t nominal, std::int64_t lo, std::int64_t hi, const Score& score) {
  std::int64_t best = std::max<std::int64_t>(nominal, 0);
  float best_score = -std::numeric_limits<float>::infinity();
  const auto consider = [&](std::int64_t c) {
    const float s = score(c);
    if (s > best_score) best_score = s, best = c;
  };
  for (std::int64_t c = lo; c <= hi; c += 4) consider(c);
  const std::int64_t fine_hi = std::min(best + 3, hi);
  for (std::int64_t c = std::max(best - 3, lo); c <= fine_hi; ++c) consider(c);
  return best;
}

}  // namespace

Channels time_stretch(const Channels& channels, double factor, float sample_rate) {
  const std::size_t len = longest(channels);
  const std::size_t nch = channels.size();
  factor = sane_factor(factor);
  const auto out_len = static_cast<std::size_t>(stretched_length(len, factor));

  if (nch == 0 || len == 0) return Channels(nch, std::vector<float>(out_len, 0.0f));
  if (std::fabs(factor - 1.0) < 1e-9) {
    Channels out = channels;
    for (auto& c : out) c.resize(out_len, 0.0f);
    return out;
  }

  const StretchSizes sz = stretch_sizes(sample_rate);
  const std::size_t n = sz.frame, hop = sz.hop;
  const std::vector<float> window = hann(n);

  std::vector<float> guide(len);
  for (std::size_t i = 0; i < len; ++i) {
    float s = -0.0f;
    for (const auto& c : channels) s += i < c.size() ? c[i] : 0.0f;
    guide[i] = s / static_cast<float>(nch);
  }

  Channels out(nch, std::vector<float>(out_len + n, 0.0f));
  std::vector<float> wsum(out_len + n, 0.0f);
  std::int64_t prev = 0;
  for (std::size_t j = 0, g = 0; g < out_len; ++j, g += hop) {
    std::int64_t e = 0;
    if (j > 0) {
      const std::int64_t nominal = base::f64_to_i64(static_cast<double>(g) / factor);
      const std::int64_t ref = prev + static_cast<std::int64_t>(hop);
      const std::int64_t lo = std::max<std::int64_t>(nominal - sz.radius, 0);
      const std::int64_t hi = nominal + sz.radius;
      e = best_start(nominal, lo, hi, [&](std::int64_t c) { return score(guide, ref, c, hop); });
    }
    prev = e;
    const auto start = static_cast<std::size_t>(e);
    for (std::size_t c = 0; c < nch; ++c) {
      const auto& in = channels[c];
      float* dst = out[c].data() + g;
      for (std::size_t h = 0; h < n; ++h) {
        const std::size_t src = start + h;
        dst[h] += (src < in.size() ? in[src] : 0.0f) * window[h];
      }
    }
    for (std::size_t h = 0; h < n; ++h) wsum[g + h] += window[h];
  }

  // Near the very start the first window is close to 0: dividing there would only amplify rounding.
  for (auto& c : out) {
    for (std::size_t i = 0; i < c.size(); ++i)
      if (wsum[i] > 0.001f) c[i] /= wsum[i];
    c.resize(out_len);
  }
  return out;
}

bool time_stretch(std::size_t nch, std::uint64_t len, const FrameReader& read, double factor, float sample_rate,
                  const FrameSink& sink) {
  factor = sane_factor(factor);
  const std::uint64_t out_len = stretched_length(len, factor);
  if (nch == 0 || len == 0) return true;
  if (std::fabs(factor - 1.0) < 1e-9) return copy_through(nch, len, out_len, read, sink);

  // The same steps as the whole-buffer form, over a window of the input: each output frame at g reads the
  // input near g / factor, its guide near the previous choice; an output sample is final once a frame
  // starting after it has been added, and is then divided by its window sum and handed on.
  const StretchSizes sz = stretch_sizes(sample_rate);
  const std::size_t n = sz.frame, hop = sz.hop;
  const std::vector<float> window = hann(n);
  InputWindow in(nch, len, read);

  Channels acc(nch);  // output samples from `base` on, still summing
  std::vector<float> wsum;
  std::uint64_t base = 0;
  std::vector<const float*> given(nch);
  const auto give = [&](std::uint64_t to) {
    const auto k = static_cast<std::size_t>(to - base);
    for (std::size_t c = 0; c < nch; ++c) {
      auto& x = acc[c];
      for (std::size_t i = 0; i < k; ++i)
        if (wsum[i] > 0.001f) x[i] /= wsum[i];
      given[c] = x.data();
    }
    if (!sink(given, to - base)) return false;
    for (auto& x : acc) x.erase(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(k));
    wsum.erase(wsum.begin(), wsum.begin() + static_cast<std::ptrdiff_t>(k));
    base = to;
    return true;
  };

  std::int64_t prev = 0;
  for (std::uint64_t j = 0, g = 0; g < out_len; ++j, g += hop) {
    std::int64_t e = 0;
    if (j > 0) {
      const std::int64_t nominal = base::f64_to_i64(static_cast<double>(g) / factor);
      const std::int64_t ref = prev + static_cast<std::int64_t>(hop);
      const std::int64_t lo = std::max<std::int64_t>(nominal - sz.radius, 0);
      const std::int64_t hi = nominal + sz.radius;
      // No later frame looks before this one's reference or search.
      in.drop_below(static_cast<std::uint64_t>(std::min(ref, lo)));
      in.reach(static_cast<std::uint64_t>(std::max(ref, hi)) + hop);
      e = best_start(nominal, lo, hi, [&](std::int64_t c) { return score(in, ref, c, hop); });
    }
    prev = e;
    const auto start = static_cast<std::uint64_t>(e);
    in.reach(start + n);
    const auto at = static_cast<std::size_t>(g - base);
    if (wsum.size() < at + n) {
      for (auto& x : acc) x.resize(at + n, 0.0f);
      wsum.resize(at + n, 0.0f);
    }
    for (std::size_t c = 0; c < nch; ++c) {
      float* dst = acc[c].data() + at;
      for (std::size_t h = 0; h < n; ++h) dst[h] += in.sample(c, start + h) * window[h];
    }
    for (std::size_t h = 0; h < n; ++h) wsum[at + h] += window[h];
    const std::uint64_t final_to = std::min<std::uint64_t>(g + hop, out_len);
    if ((final_to - base >= GIVE_BLOCK || final_to == out_len) && !give(final_to)) return false;
  }
  return true;
}

}  // namespace halvorin::dsp::offline
