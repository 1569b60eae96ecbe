#include <halvorin/dsp/meter.hpp>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>

#include <halvorin/base/numbers.hpp>
#include <halvorin/dsp/util.hpp>

#include <immintrin.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>

namespace halvorin::dsp::meter {

namespace {

constexpr double SILENT_POWER = 1e-20;
constexpr double LUFS_OFFSET = 0.691;
constexpr float ABSOLUTE_GATE = -70.0f;
constexpr float BIN_WIDTH = 0.05f;

// Pre-warped bilinear designs of the two K-weighting stages for the working rate.
std::array<Biquad, 2> k_weighting(double r) {
  std::array<Biquad, 2> stages{};
  {
    const double k = std::tan(5284.078578647628 / r);
    const double q = 0.7071752369554196;
    const double vh = 1.5848647011308556;
    const double vb = 1.2587209302325617;
    const double a0 = 1.0 + k / q + k * k;
    stages[0].coeffs = Coeffs{
        static_cast<float>((vh + vb * k / q + k * k) / a0), static_cast<float>(2.0 * (k * k - vh) / a0),
        static_cast<float>((vh - vb * k / q + k * k) / a0), static_cast<float>(2.0 * (k * k - 1.0) / a0),
        static_cast<float>((1.0 - k / q + k * k) / a0)};
  }
  {
    const double k = std::tan(119.8061151453059 / r);
    const double q = 0.5003270373238773;
    const double a0 = 1.0 + k / q + k * k;
    stages[1].coeffs = Coeffs{1.0f, -2.0f, 1.0f, static_cast<float>(2.0 * (k * k - 1.0) / a0),
                              static_cast<float>((1.0 - k / q + k * k) / a0)};
  }
  return stages;
}

double loudness(double power) {
  return 10.0 * std::log10(power) - LUFS_OFFSET;
}

}  // namespace

LoudnessMeter::LoudnessMeter(float sample_rate, std::size_t channels) {
  sample_rate_ = sane_rate(sample_rate);
  const std::size_t count = channels == 0 ? 1 : sane_channels(channels);
  weights_.assign(count, 1.0f);
  if (count == 6) weights_ = {1.0f, 1.0f, 1.0f, 0.0f, 1.41f, 1.41f};
  filters_.assign(count, k_weighting(double{sample_rate_}));
  block_energy_.assign(count, 0.0);
  // Room for every bin, taken up only as far as the loudest block reaches: the bins above hold nothing,
  // and a bounce need not clear (and fault in) thousands of them it never uses.
  hist_count_.reserve(BINS);
  hist_power_.reserve(BINS);
  peak_history_.assign(count, std::array<float, HISTORY>{});
  block_len_ = std::max<std::uint64_t>(1, base::f64_to_u64(0.1 * double{sample_rate_}));

  std::array<float, 48> taps{};
  for (int i = 0; i < 48; ++i) {
    const double t = (i - 23.5) / 4.0;
    const double s = std::fabs(t) < 1e-12 ? 1.0 : std::sin(std::numbers::pi * t) / (std::numbers::pi * t);
    const double w = 0.42 - 0.5 * std::cos(2.0 * std::numbers::pi * i / 47.0) +
                     0.08 * std::cos(4.0 * std::numbers::pi * i / 47.0);
    taps[i] = static_cast<float>(w * s);
  }
  for (std::size_t p = 0; p < 4; ++p) {
    float sum = 0.0f;
    for (std::size_t m = 0; m < HISTORY; ++m) {
      taps_[p][m] = taps[p + 4 * m];
      sum += taps_[p][m];
    }
    if (std::fabs(sum) > 1e-6f)
      for (float& h : taps_[p]) h /= sum;
  }
}

namespace {

// Work for one task: long enough to pay for handing it to a worker, short enough to share a stereo mix
// among all of them.
constexpr std::size_t kPeakTask = std::size_t{1} << 15;
constexpr std::size_t kTile = 64;

float sanitized(float x) noexcept {
  return std::isfinite(x) ? x : 0.0f;
}

struct ChunkPeaks {
  float true_peak;  // of the samples and the values between them
  float sample;     // of the samples alone
};

// The largest magnitude of the samples x[0, n) and of the values interpolated between them, and that of
// the samples alone; `before` holds the HISTORY - 1 samples preceding x[0], oldest first. Samples are
// taken a tile at a time so the sums over the taps run across the tile's samples in vector registers; each
// sample's sum still adds its taps in the same order, so the result is the same as one sample at a time.
// Built three times, for processors with AVX-512, with AVX2 and with neither: the tile loops run sixteen or
// eight samples wide where they can, with the same operations on each sample.
__attribute__((target_clones("arch=x86-64-v4", "avx2", "default"))) ChunkPeaks chunk_peak(
    const std::array<std::array<float, LoudnessMeter::HISTORY>, 4>& taps, const float* before, const float* x,
    std::size_t n) noexcept {
  constexpr std::size_t kBack = LoudnessMeter::HISTORY - 1;
  // No value interpolated from a tile's samples and the HISTORY - 1 before them exceeds their largest
  // magnitude times the largest sum of a phase's tap magnitudes; a thousandth more covers the rounding of
  // the sums over the taps many times over (above the smallest magnitudes, where a rounding is not relative
  // to the value). A tile whose samples stay so far below the peak found so far cannot raise it, and its
  // interpolation is skipped: the result is the same to the bit.
  double most_gain = 0.0;
  for (const auto& phase : taps) {
    double gain = 0.0;
    for (float t : phase) gain += std::fabs(double{t});
    most_gain = std::max(most_gain, gain);
  }
  const auto reach = static_cast<float>(most_gain * (1.0 + 0x1p-10));
  float found = 0.0f;  // the largest value of `lane` after the last tile
  // The tile's samples at kLead, the samples before them just below: every row of the line is a whole
  // vector, written and read whole. The interpolation reads the HISTORY - 1 samples before the tile; the
  // few older ones before those only widen the bound a tile is skipped by.
  constexpr std::size_t kLead = 16;
  static_assert(kLead >= kBack && kTile >= kLead && kTile % kLead == 0);
  alignas(64) std::array<float, kLead + kTile> line{};
  std::copy(before, before + kBack, line.begin() + (kLead - kBack));
  alignas(64) std::array<float, kTile> lane{};
  alignas(64) std::array<float, kTile> samples{};  // the samples' magnitudes alone
  for (std::size_t at = 0; at < n; at += kTile) {
    const std::size_t len = std::min(kTile, n - at);
    for (std::size_t j = 0; j < len; ++j) line[kLead + j] = sanitized(x[at + j]);
    for (std::size_t j = len; j < kTile; ++j) line[kLead + j] = 0.0f;
    for (std::size_t j = 0; j < kTile; ++j) {
      const float a = std::fabs(line[kLead + j]);
      samples[j] = std::max(samples[j], a);
      lane[j] = std::max(lane[j], a);
    }
    // Magnitudes, finite here, order as their bits do: the largest is found as an integer, in vectors.
    std::uint32_t loudest_bits = 0;
    for (float v : line) loudest_bits = std::max(loudest_bits, std::bit_cast<std::uint32_t>(v) & 0x7FFFFFFFu);
    const auto loudest = std::bit_cast<float>(loudest_bits);
    // A tile skipped leaves `found` as it was: its samples, all that it adds to `lane`, are below it.
    if (loudest <= 0x1p-100f || loudest * reach >= found) {
      for (const auto& phase : taps) {
        alignas(64) std::array<float, kTile> v{};
        for (std::size_t m = 0; m < LoudnessMeter::HISTORY; ++m) {
          const float tap = phase[m];
          const float* h = line.data() + kLead - m;
          for (std::size_t j = 0; j < kTile; ++j) v[j] += tap * h[j];
        }
        // Only the tile's real samples count: the padding after them is not audio.
        for (std::size_t j = 0; j < len; ++j) {
          const float a = std::fabs(v[j]);
          lane[j] = v[j] != v[j] ? lane[j] : std::max(lane[j], a);
        }
      }
      std::uint32_t found_bits = 0;  // `lane` holds magnitudes, never a NaN
      for (float l : lane) found_bits = std::max(found_bits, std::bit_cast<std::uint32_t>(l));
      found = std::bit_cast<float>(found_bits);
    }
    // A tile before another is whole: its last kLead samples lead the next.
    if (at + kTile < n) std::copy(line.begin() + kTile, line.end(), line.begin());
  }
  ChunkPeaks peaks{0.0f, 0.0f};
  for (float l : lane) peaks.true_peak = std::max(peaks.true_peak, l);
  for (float a : samples) peaks.sample = std::max(peaks.sample, a);
  return peaks;
}

// Where a K-weighted channel's block energies go: `e[b]` for the b-th block completed, the partial block
// last.
struct Weighing {
  std::array<Biquad, 2>* filters;
  const float* x;
  double* e;
  double acc;  // the energy of the block in progress
};

// One channel's K-weighting, sample by sample.
void weigh_one(Weighing w, std::size_t frames, std::uint64_t pos, std::uint64_t block_len) noexcept {
  auto& f = *w.filters;
  std::size_t b = 0;
  for (std::size_t i = 0; i < frames; ++i) {
    const double y = f[1].step(f[0].step(sanitized(w.x[i])));
    w.acc += y * y;
    if (++pos == block_len) {
      w.e[b++] = w.acc;
      w.acc = 0.0;
      pos = 0;
    }
  }
  w.e[b] = w.acc;
}

// Two biquads' coefficients and states for each of two channels, one in each lane: the shelves of the
// first and second channel in the low lanes, their high-passes in the high ones.
struct QuadStage {
  __m128 b0, b1, b2, a1, a2, z1, z2;
};

QuadStage quad_stage(const std::array<Biquad, 2>& l, const std::array<Biquad, 2>& r) noexcept {
  auto four = [&](auto field) { return _mm_setr_ps(field(l[0]), field(r[0]), field(l[1]), field(r[1])); };
  return {
      four([](const Biquad& b) { return b.coeffs.b0; }), four([](const Biquad& b) { return b.coeffs.b1; }),
      four([](const Biquad& b) { return b.coeffs.b2; }), four([](const Biquad& b) { return b.coeffs.a1; }),
      four([](const Biquad& b) { return b.coeffs.a2; }), four([](const Biquad& b) { return b.z1; }),
      four([](const Biquad& b) { return b.z2; })};
}

void store_quad(const QuadStage& s, std::array<Biquad, 2>& l, std::array<Biquad, 2>& r) noexcept {
  alignas(16) float z1[4], z2[4];
  _mm_store_ps(z1, s.z1);
  _mm_store_ps(z2, s.z2);
  l[0].z1 = z1[0];
  r[0].z1 = z1[1];
  l[1].z1 = z1[2];
  r[1].z1 = z1[3];
  l[0].z2 = z2[0];
  r[0].z2 = z2[1];
  l[1].z2 = z2[2];
  r[1].z2 = z2[3];
}

// |v| in each lane.
inline __m128 magnitude(__m128 v) noexcept {
  return _mm_and_ps(v, _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF)));
}

// All ones in each lane that holds a finite value (a NaN compares false).
inline __m128 finite_lanes(__m128 v) noexcept {
  return _mm_cmple_ps(magnitude(v), _mm_set1_ps(std::numeric_limits<float>::max()));
}

// `Biquad::step` in each lane: the same operations in the same order (nothing is fused into one rounding
// by this build), `flush` and the reset after a non-finite output as masks.
inline __m128 step_quad(QuadStage& s, __m128 x) noexcept {
  auto flushed = [](__m128 v) {
    return _mm_and_ps(v, _mm_and_ps(_mm_cmpgt_ps(magnitude(v), _mm_set1_ps(1e-25f)), finite_lanes(v)));
  };
  __m128 y = _mm_add_ps(_mm_mul_ps(s.b0, x), s.z1);
  __m128 n1 = flushed(_mm_add_ps(_mm_sub_ps(_mm_mul_ps(s.b1, x), _mm_mul_ps(s.a1, y)), s.z2));
  __m128 n2 = flushed(_mm_sub_ps(_mm_mul_ps(s.b2, x), _mm_mul_ps(s.a2, y)));
  const __m128 finite = finite_lanes(y);
  y = _mm_and_ps(y, finite);
  s.z1 = _mm_and_ps(n1, finite);
  s.z2 = _mm_and_ps(n2, finite);
  return y;
}

// `step_quad` without its masks, for stretches where none of them would change anything: every state
// stays a finite number above the flushed range. `lo` and `hi` gather the smallest state and the largest
// of the input, outputs and states (a NaN leaves them as they are; an overflow shows in `hi`).
inline __m128 step_quad_plain(QuadStage& s, __m128 x, __m128& lo, __m128& hi) noexcept {
  const __m128 y = _mm_add_ps(_mm_mul_ps(s.b0, x), s.z1);
  s.z1 = _mm_add_ps(_mm_sub_ps(_mm_mul_ps(s.b1, x), _mm_mul_ps(s.a1, y)), s.z2);
  s.z2 = _mm_sub_ps(_mm_mul_ps(s.b2, x), _mm_mul_ps(s.a2, y));
  const __m128 m1 = magnitude(s.z1), m2 = magnitude(s.z2);
  lo = _mm_min_ps(m1, _mm_min_ps(m2, lo));
  hi = _mm_max_ps(m1, _mm_max_ps(m2, _mm_max_ps(magnitude(y), hi)));
  return y;
}

// The largest magnitude of the stages' coefficients.
float largest_coefficient(const QuadStage& s) noexcept {
  alignas(16) float c[4];
  float most = 0.0f;
  for (__m128 v : {s.b0, s.b1, s.b2, s.a1, s.a2}) {
    _mm_store_ps(c, magnitude(v));
    most = std::max({most, c[0], c[1], c[2], c[3]});
  }
  return most;
}

// Two channels' K-weighting side by side in the lanes of one vector, each channel's high-pass a frame
// behind its shelf: one step of the four lanes takes frame k through the shelves and frame k - 1, which
// the shelves gave in the step before, through the high-passes. Each lane takes exactly the steps of
// `weigh_one`, so the energies are the same to the bit, in about the time of one channel. The first frame
// of a call enters the shelves alone and the last leaves the high-passes alone, the other lanes holding
// their states. A stretch is first run without the flushing and restarting masks, whose compares lie on
// the filters' recurrence; where its input, outputs and states stayed in bounds the masks would have kept
// every value as it was, and the stretch stands. Otherwise (silence decaying into the flushed range, a
// blown-up filter) it is run again with the masks, as are the next few stretches. Built for processors
// with AVX-512 (whose 32 registers hold every state and coefficient), with AVX2 and with neither.
__attribute__((target_clones("arch=x86-64-v4", "avx2", "default"))) void weigh_pair(
    Weighing l, Weighing r, std::size_t frames, std::uint64_t pos, std::uint64_t block_len) noexcept {
  if (frames == 0) {
    l.e[0] = l.acc;
    r.e[0] = r.acc;
    return;
  }
  QuadStage q = quad_stage(*l.filters, *r.filters);
  __m128d acc = _mm_setr_pd(l.acc, r.acc);
  std::size_t b = 0;
  auto store = [&](std::size_t at) {
    alignas(16) double two[2];
    _mm_store_pd(two, acc);
    l.e[at] = two[0];
    r.e[at] = two[1];
  };
  // Frame i into the shelves' lanes, the shelves' last outputs (`shelved`, low lanes) into the high-passes'.
  auto input = [&](std::size_t i, __m128 shelved) {
    __m128 x = _mm_setr_ps(l.x[i], r.x[i], 0.0f, 0.0f);
    x = _mm_and_ps(x, finite_lanes(x));  // not finite: 0
    return _mm_movelh_ps(x, shelved);
  };
  // The high-passes' outputs (high lanes) into the energies.
  auto add = [&](__m128 y) {
    const __m128d wide = _mm_cvtps_pd(_mm_movehl_ps(y, y));
    acc = _mm_add_pd(acc, _mm_mul_pd(wide, wide));
    if (++pos == block_len) {
      store(b++);
      acc = _mm_setzero_pd();
      pos = 0;
    }
  };
  // One step of the lanes in `moving` alone, the others keeping their states.
  auto step_some = [&](__m128 x, __m128 moving) {
    const QuadStage was = q;
    const __m128 y = step_quad(q, x);
    q.z1 = _mm_or_ps(_mm_and_ps(moving, q.z1), _mm_andnot_ps(moving, was.z1));
    q.z2 = _mm_or_ps(_mm_and_ps(moving, q.z2), _mm_andnot_ps(moving, was.z2));
    return y;
  };
  const __m128 low = _mm_castsi128_ps(_mm_setr_epi32(-1, -1, 0, 0));
  // Frame 0 through the shelves.
  __m128 y = step_some(input(0, _mm_setzero_ps()), low);
  // Bounds under which no sum or product of the plain steps can overflow (the coefficients are at most
  // kMostCoefficient), and above which a state is not flushed.
  constexpr float kMostCoefficient = 16.0f, kBound = 1e30f, kFlushed = 1e-25f;
  const bool plain = largest_coefficient(q) <= kMostCoefficient;
  constexpr std::size_t kStretch = 256, kMaskedAfterMiss = 8;
  std::size_t masked = 0;  // stretches still to run with the masks
  for (std::size_t i = 1; i < frames;) {
    const std::size_t end = std::min(frames, i + kStretch);
    if (plain && masked == 0) {
      const QuadStage q0 = q;
      const __m128 y0 = y;
      const __m128d acc0 = acc;
      const std::uint64_t pos0 = pos;
      const std::size_t b0 = b;
      __m128 lo = _mm_set1_ps(std::numeric_limits<float>::max());
      __m128 hi = _mm_max_ps(magnitude(q.z1), _mm_max_ps(magnitude(q.z2), magnitude(y)));
      for (std::size_t k = i; k < end; ++k) {
        const __m128 x = input(k, y);
        hi = _mm_max_ps(magnitude(x), hi);
        y = step_quad_plain(q, x, lo, hi);
        add(y);
      }
      const __m128 in_bounds =
          _mm_and_ps(_mm_cmpgt_ps(lo, _mm_set1_ps(kFlushed)), _mm_cmple_ps(hi, _mm_set1_ps(kBound)));
      if (_mm_movemask_ps(in_bounds) == 0xF) {
        i = end;
        continue;
      }
      q = q0;
      y = y0;
      acc = acc0;
      pos = pos0;
      b = b0;
      masked = kMaskedAfterMiss;
    }
    for (std::size_t k = i; k < end; ++k) {
      y = step_quad(q, input(k, y));
      add(y);
    }
    if (masked > 0) --masked;
    i = end;
  }
  // The last frame through the high-passes.
  add(step_some(_mm_movelh_ps(_mm_setzero_ps(), y), _mm_castsi128_ps(_mm_setr_epi32(0, 0, -1, -1))));
  store(b);
  store_quad(q, *l.filters, *r.filters);
}

}  // namespace

// Channels are independent until their block energies are summed, and the true peak of any stretch needs
// only the samples just before it: the K-weighting of each channel and the peak of each stretch of each
// channel run on the worker pool. The block energies are then summed in the order a single pass would.
void LoudnessMeter::run(std::span<const float* const> data, std::size_t frames) {
  tbb::parallel_invoke([&] { weigh(data, frames); }, [&] { peak(data, frames); });
}

void LoudnessMeter::weigh(std::span<const float* const> data, std::size_t frames) {
  const std::size_t measured = data.size();
  if (frames == 0) return;
  const std::uint64_t carried = (block_pos_ + frames) % block_len_;
  const std::uint64_t first_block = block_len_ - block_pos_;
  const std::size_t blocks =
      frames < first_block ? 0 : 1 + static_cast<std::size_t>((frames - first_block) / block_len_);
  // energies[k][b]: channel k's energy in the b-th block this call completes; the last entry is the
  // partial block carried into the next call.
  std::vector<std::vector<double>> energies(measured, std::vector<double>(blocks + 1, 0.0));
  // Channels are weighed in pairs, a last odd one alone.
  tbb::parallel_for(std::size_t{0}, (measured + 1) / 2, [&](std::size_t pair) {
    const std::size_t k = 2 * pair;
    const Weighing l{&filters_[k], data[k], energies[k].data(), block_energy_[k]};
    if (k + 1 == measured) return weigh_one(l, frames, block_pos_, block_len_);
    const Weighing r{&filters_[k + 1], data[k + 1], energies[k + 1].data(), block_energy_[k + 1]};
    weigh_pair(l, r, frames, block_pos_, block_len_);
  });
  // A copy of the meter holds only the bins taken up: room for the rest before `end_block` needs it.
  hist_count_.reserve(BINS);
  hist_power_.reserve(BINS);
  for (std::size_t b = 0; b < blocks; ++b) {
    for (std::size_t k = 0; k < measured; ++k) block_energy_[k] = energies[k][b];
    block_pos_ = block_len_;
    end_block();
  }
  for (std::size_t k = 0; k < measured; ++k) block_energy_[k] = energies[k][blocks];
  block_pos_ = carried;
}

void LoudnessMeter::peak(std::span<const float* const> data, std::size_t frames) {
  const std::size_t measured = data.size();
  if (frames == 0) return;
  const std::size_t tasks_per_channel = (frames + kPeakTask - 1) / kPeakTask;
  std::vector<float> peaks(measured * tasks_per_channel, 0.0f);
  constexpr std::size_t kBack = HISTORY - 1;
  tbb::parallel_for(std::size_t{0}, peaks.size(), [&](std::size_t task) {
    const std::size_t k = task / tasks_per_channel;
    const std::size_t from = (task % tasks_per_channel) * kPeakTask;
    const std::size_t n = std::min(kPeakTask, frames - from);
    std::array<float, kBack> lead;
    for (std::size_t m = 0; m < kBack; ++m)
      lead[m] = from == 0 ? peak_history_[k][kBack - 1 - m] : sanitized(data[k][from - kBack + m]);
    peaks[task] = chunk_peak(taps_, lead.data(), data[k] + from, n).true_peak;
  });
  for (float p : peaks)
    if (p > true_peak) true_peak = p;
  for (std::size_t k = 0; k < measured; ++k) {
    auto& h = peak_history_[k];
    // The newest sample first, as a single pass leaves it; older entries move back, so the last is set first.
    for (std::size_t m = HISTORY; m-- > 0;)
      h[m] = m < frames ? sanitized(data[k][frames - 1 - m]) : h[m - frames];
  }
}

void LoudnessMeter::process(Buffers buffers, std::size_t frames) {
  const std::size_t measured = std::min(buffers.size(), weights_.size());
  const std::size_t n = frames_in(buffers, frames, measured);
  std::vector<const float*> data(measured);
  for (std::size_t k = 0; k < measured; ++k) data[k] = buffers[k].data();
  run(data, n);
}

void LoudnessMeter::process(const std::vector<std::vector<float>>& channels, std::size_t frames) {
  const std::size_t measured = std::min(channels.size(), weights_.size());
  const std::size_t n = frames_in(channels, frames, measured);
  std::vector<const float*> data(measured);
  for (std::size_t k = 0; k < measured; ++k) data[k] = channels[k].data();
  run(data, n);
}

void LoudnessMeter::process(std::span<const float* const> channels, std::size_t frames) {
  run(channels.first(std::min(channels.size(), weights_.size())), frames);
}

void LoudnessMeter::process_loudness(std::span<const float* const> channels, std::size_t frames) {
  weigh(channels.first(std::min(channels.size(), weights_.size())), frames);
}

float LoudnessMeter::stretch_peak(std::span<const float, HISTORY - 1> before, const float* x, std::size_t n,
                                  float* sample_peak) const noexcept {
  std::array<float, HISTORY - 1> lead;
  for (std::size_t m = 0; m < lead.size(); ++m) lead[m] = sanitized(before[m]);
  const ChunkPeaks peaks = chunk_peak(taps_, lead.data(), x, n);
  if (sample_peak) *sample_peak = peaks.sample;
  return peaks.true_peak;
}

void LoudnessMeter::end_block() noexcept {
  double e = 0.0;
  for (std::size_t k = 0; k < weights_.size(); ++k) {
    e += double{weights_[k]} * block_energy_[k] / double(block_pos_);
    block_energy_[k] = 0.0;
  }
  block_pos_ = 0;
  ring_[ring_pos_] = e;
  ring_pos_ = (ring_pos_ + 1) % RING;
  ring_filled_ = std::min<std::uint64_t>(ring_filled_ + 1, RING);
  if (ring_filled_ < 4) return;

  double sum = 0.0;
  for (std::size_t i = 1; i <= 4; ++i) sum += ring_[(ring_pos_ + RING - i) % RING];
  const double l = sum / 4.0;
  if (l <= SILENT_POWER) return;
  const float lufs = static_cast<float>(loudness(l));
  momentary_max = std::max(momentary_max, lufs);
  if (lufs > ABSOLUTE_GATE) {
    const auto bin = std::min<std::size_t>(
        static_cast<std::size_t>(std::floor((lufs - ABSOLUTE_GATE) / BIN_WIDTH)), BINS - 1);
    if (bin >= hist_count_.size()) {  // within the room reserved: nothing is allocated here
      hist_count_.resize(bin + 1, 0);
      hist_power_.resize(bin + 1, 0.0);
    }
    hist_count_[bin] += 1;
    hist_power_[bin] += l;
  }
}

float LoudnessMeter::integrated_lufs() const noexcept {
  std::uint64_t n = 0;
  double p = 0.0;
  for (std::size_t j = 0; j < hist_count_.size(); ++j) {
    n += hist_count_[j];
    p += hist_power_[j];
  }
  if (n == 0) return -144.0f;
  const double mean = p / double(n);
  const float threshold = mean <= SILENT_POWER ? -154.0f : static_cast<float>(loudness(mean)) - 10.0f;
  std::uint64_t n2 = 0;
  double p2 = 0.0;
  for (std::size_t j = 0; j < hist_count_.size(); ++j) {
    const float centre = (static_cast<float>(j) + 0.5f) * BIN_WIDTH + ABSOLUTE_GATE;
    if (centre > threshold) {
      n2 += hist_count_[j];
      p2 += hist_power_[j];
    }
  }
  if (n2 == 0 || p2 / double(n2) <= SILENT_POWER) return -144.0f;
  return static_cast<float>(loudness(p2 / double(n2)));
}

}  // namespace halvorin::dsp::meter
