#include <halvorin/dsp/offline.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <numbers>
#include <numeric>
#include <optional>
#include <thread>
#include <vector>

#include <immintrin.h>

#include <halvorin/base/numbers.hpp>
#include <halvorin/dsp/util.hpp>
#include <halvorin/platform/cpu.hpp>
#include <halvorin/platform/huge_pages.hpp>

#include "longest.hpp"

namespace halvorin::dsp::offline {

namespace {

constexpr std::size_t RENDER_BLOCK = 1024;
constexpr int TABLE_STEPS = 512;
constexpr double KAISER_BETA = 9.0;

// Integral value of a 64-bit float as an index: NaN and negatives give 0, huge values saturate.
std::uint64_t to_index(double v) {
  if (!(v > 0.0)) return 0;
  if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

double bessel_i0(double z) {
  double sum = 1.0;
  double term = 1.0;
  const double q = z * z / 4.0;
  for (int k = 1; k <= 63; ++k) {
    term = term * q / (double(k) * double(k));
    sum += term;
    if (sum * 1e-12 > term) break;
  }
  return sum;
}

double cutoff_for(double ratio) {
  return std::clamp(ratio < 1.0 ? 0.94 * ratio : 0.97, 0.01, 1.0);
}

}  // namespace

void apply_plugin(Channels& channels, Plugin& plugin, float sample_rate) {
  const std::uint64_t len = longest(channels);
  const std::size_t count = channels.size();
  plugin.prepare(sane_rate(sample_rate), RENDER_BLOCK, count);
  plugin.reset();
  const std::uint64_t delay = std::min<std::uint64_t>(plugin.latency(), MAX_FRAMES);

  Channels output(count, std::vector<float>(len, 0.0f));
  Channels blocks(count, std::vector<float>(RENDER_BLOCK, 0.0f));
  const auto spans = spans_of(blocks);
  const std::uint64_t total = len + delay;

  for (std::uint64_t p = 0; p < total;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(RENDER_BLOCK, total - p));
    for (std::size_t c = 0; c < count; ++c) {
      const auto& in = channels[c];
      auto& block = blocks[c];
      for (std::size_t k = 0; k < RENDER_BLOCK; ++k)
        block[k] = (k < n && p + k < in.size()) ? in[p + k] : 0.0f;
    }
    plugin.process(spans, n);
    for (std::size_t c = 0; c < count; ++c) {
      for (std::size_t k = 0; k < n; ++k) {
        const std::uint64_t t = p + k;
        if (t < delay || t - delay >= len) continue;
        const float v = blocks[c][k];
        output[c][t - delay] = std::isfinite(v) ? v : 0.0f;
      }
    }
    p += n;
  }
  for (std::size_t c = 0; c < count; ++c) {
    auto& ch = channels[c];
    std::copy_n(output[c].begin(), ch.size(), ch.begin());
  }
}

bool apply_plugin(std::size_t channels, std::uint64_t frames, const FrameReader& read, Plugin& plugin,
                  float sample_rate, const FrameSink& sink) {
  plugin.prepare(sane_rate(sample_rate), RENDER_BLOCK, channels);
  plugin.reset();
  const std::uint64_t delay = std::min<std::uint64_t>(plugin.latency(), MAX_FRAMES);

  Channels blocks(channels, std::vector<float>(RENDER_BLOCK, 0.0f));
  const auto spans = spans_of(blocks);
  // Outputs are gathered into runs of a few blocks: each hand-over may cost the sink a write.
  constexpr std::size_t kRun = 16 * RENDER_BLOCK;
  Channels run(channels, std::vector<float>(kRun, 0.0f));
  std::vector<float*> into(channels);
  std::vector<const float*> planes(channels);
  std::size_t held = 0;
  const auto hand_on = [&] {
    if (held == 0) return true;
    for (std::size_t c = 0; c < channels; ++c) planes[c] = run[c].data();
    const bool more = sink(planes, held);
    held = 0;
    return more;
  };
  const std::uint64_t total = frames + delay;
  for (std::uint64_t p = 0; p < total;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(RENDER_BLOCK, total - p));
    // The block's inputs, silence past the end (and past `n` in the last block), as the whole form reads.
    const std::size_t have =
        p < frames ? static_cast<std::size_t>(std::min<std::uint64_t>(n, frames - p)) : 0;
    if (have > 0) {
      for (std::size_t c = 0; c < channels; ++c) into[c] = blocks[c].data();
      read(p, have, into.data());
    }
    for (auto& block : blocks)
      std::fill(block.begin() + static_cast<std::ptrdiff_t>(have), block.end(), 0.0f);
    plugin.process(spans, n);
    // Outputs t of the block with delay <= t < frames + delay are frames t - delay of the result.
    const std::uint64_t from = std::max(p, delay);
    for (std::uint64_t t = from; t < p + n;) {
      const std::size_t m = static_cast<std::size_t>(std::min<std::uint64_t>(p + n - t, kRun - held));
      for (std::size_t c = 0; c < channels; ++c) {
        const float* x = blocks[c].data() + (t - p);
        float* o = run[c].data() + held;
        for (std::size_t k = 0; k < m; ++k) o[k] = std::isfinite(x[k]) ? x[k] : 0.0f;
      }
      held += m;
      t += m;
      if (held == kRun && !hand_on()) return false;
    }
    p += n;
  }
  return hand_on();
}

SincTable::SincTable(double cutoff) {
  // A cutoff near zero would ask for an unbounded table; callers clamp to 0.01 already.
  if (!(cutoff >= 0.01)) cutoff = 0.01;
  half_width = 32.0 / cutoff;
  const double i0_beta = bessel_i0(KAISER_BETA);
  const std::uint64_t n = base::sat_add_u(to_index(std::ceil(half_width * TABLE_STEPS)), 2);
  table.resize(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    const double x = double(i) / TABLE_STEPS;
    const double r = x / half_width;
    if (r >= 1.0) {
      table[i] = 0.0f;
      continue;
    }
    const double y = std::numbers::pi * cutoff * x;
    const double sinc = std::fabs(y) < 1e-12 ? 1.0 : std::sin(y) / y;
    const double window = bessel_i0(KAISER_BETA * std::sqrt(std::max(0.0, 1.0 - r * r))) / i0_beta;
    table[i] = static_cast<float>(cutoff * sinc * window);
  }
}

namespace {

// The interpolated table value at distance |pos - j| input samples.
inline float tap_coeff(const float* t, std::uint64_t n, double pos, std::uint64_t j) {
  const double u = std::fabs(pos - double(j)) * TABLE_STEPS;
  // u is finite and below two million here, so truncation is the floor.
  const auto k = static_cast<std::uint64_t>(static_cast<std::int64_t>(u));
  if (k >= n) return 0.0f;
  if (k + 1 < n) {
    const float f = static_cast<float>(u - double(k));
    return t[k] + (t[k + 1] - t[k]) * f;
  }
  return t[k];
}

// The same value from a table index and fraction found once for a whole side of an output's taps.
inline float coeff_at(const float* t, std::uint64_t n, std::uint64_t k, float f) {
  if (k >= n) return 0.0f;
  if (k + 1 < n) return t[k] + (t[k + 1] - t[k]) * f;
  return t[k];
}

struct Taps {
  double pos;
  std::uint64_t first;
  std::uint64_t count;
};

inline Taps taps_of(std::uint64_t i, double ratio, double h, std::uint64_t last) {
  const double pos = double(i) / ratio;
  const std::uint64_t j0 = to_index(std::ceil(pos - h));
  const std::uint64_t j1 = std::min(to_index(std::floor(pos + h)), last);
  return {pos, j0, j1 >= j0 ? j1 - j0 + 1 : 0};
}

// The coefficients of one output sample depend only on where its position falls between two input
// samples, and a conversion between two fixed rates visits few such places, so each output's row of
// coefficients is built once and then looked up. The row is the exact values the tap-by-tap formula gives:
// once pos >= 2h every pos - j is exact (the two are within a factor of two of each other), so every tap
// left of pos shares one fraction of a table step and every tap right of it another, and the table index
// moves by exactly one input sample's worth of steps from tap to tap.
constexpr std::size_t LANES = 8;  // outputs summed side by side

struct RowKey {
  std::uint64_t fractions;  // the two sides' 32-bit float fractions
  std::uint64_t rest;       // table indices of the nearest taps and tap counts of both sides
  bool operator==(const RowKey&) const = default;
};

struct Row {
  RowKey key;
  std::uint64_t first;  // the first input sample
  std::uint32_t count;
  std::uint32_t left;     // taps at or before pos
  std::uint32_t k_left;   // table index of the tap at floor(pos)
  std::uint32_t k_right;  // table index of the tap at floor(pos) + 1
  float f_left;
  float f_right;
};

class RowCache {
 public:
  // At most `most_floats` floats of rows (32 MiB by default); past that, rows are built for each output
  // they serve. No row depends on whether it was kept.
  RowCache(const float* t, std::uint64_t n, double h, std::size_t most_floats = std::size_t{8} << 20)
      : t_(t), n_(n) {
    const auto widest = static_cast<std::size_t>(2.0 * h + 3.0);
    capacity_ = std::clamp<std::size_t>(most_floats / widest, 16, 4096);
    // Probing wraps with a mask, so the slots must be a power of two: any other count leaves some slots
    // unreachable, and a probe that meets none of the free ones never ends. At least half stay free.
    slots_.assign(std::bit_ceil(capacity_ * 2), UINT32_MAX);
    scratch_.resize(LANES * widest);
    widest_ = widest;
    // Rows handed out stay where they are while later ones are added: the arena never moves.
    arena_.reserve(capacity_ * widest);
  }

  // The row of coefficients of an output, in order of input sample. A row that no longer fits is built
  // in the lane's own scratch space, valid until that lane asks again.
  const float* find(const Row& r, std::size_t lane) {
    const std::uint64_t hash =
        (r.key.fractions * 0x9E3779B97F4A7C15ULL) ^ (r.key.rest * 0xC2B2AE3D27D4EB4FULL);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t s = (hash >> 32) & mask;; s = (s + 1) & mask) {
      const std::uint32_t id = slots_[s];
      if (id == UINT32_MAX) {
        if (keys_.size() >= capacity_) return build(r, scratch_.data() + lane * widest_);
        slots_[s] = static_cast<std::uint32_t>(keys_.size());
        keys_.push_back(r.key);
        offsets_.push_back(arena_.size());
        arena_.resize(arena_.size() + r.count);
        return build(r, arena_.data() + offsets_.back());
      }
      if (keys_[id] == r.key) return arena_.data() + offsets_[id];
    }
  }

 private:
  const float* build(const Row& r, float* out) const {
    for (std::uint32_t m = 0; m < r.left; ++m)
      out[m] = coeff_at(t_, n_, r.k_left + std::uint64_t(TABLE_STEPS) * (r.left - 1 - m), r.f_left);
    for (std::uint32_t m = r.left; m < r.count; ++m)
      out[m] = coeff_at(t_, n_, r.k_right + std::uint64_t(TABLE_STEPS) * (m - r.left), r.f_right);
    return out;
  }

  const float* t_;
  std::uint64_t n_;
  std::size_t capacity_;
  std::size_t widest_;
  std::vector<std::uint32_t> slots_;
  std::vector<RowKey> keys_;
  std::vector<std::size_t> offsets_;
  std::vector<float> arena_;
  std::vector<float> scratch_;
};

// The row of an output whose taps all lie inside the input and whose position is far enough from 0 for
// the exact reasoning above; none otherwise.
inline std::optional<Row> row_of(const Taps& tp, double h, std::uint64_t last) {
  const double pos = tp.pos;
  if (!(pos >= 2.0 * h + 2.0) || tp.count == 0) return std::nullopt;
  if (to_index(std::floor(pos + h)) > last) return std::nullopt;
  const std::uint64_t p = to_index(pos);
  if (tp.first > p || tp.first + tp.count <= p + 1) return std::nullopt;
  const double u_left = (pos - double(p)) * TABLE_STEPS;
  const double u_right = (double(p + 1) - pos) * TABLE_STEPS;
  const auto k_left = static_cast<std::uint64_t>(u_left);
  const auto k_right = static_cast<std::uint64_t>(u_right);
  Row r;
  r.first = tp.first;
  r.count = static_cast<std::uint32_t>(tp.count);
  r.left = static_cast<std::uint32_t>(p - tp.first + 1);
  r.k_left = static_cast<std::uint32_t>(k_left);
  r.k_right = static_cast<std::uint32_t>(k_right);
  r.f_left = static_cast<float>(u_left - double(k_left));
  r.f_right = static_cast<float>(u_right - double(k_right));
  r.key.fractions = std::uint64_t(std::bit_cast<std::uint32_t>(r.f_left)) |
                    std::uint64_t(std::bit_cast<std::uint32_t>(r.f_right)) << 32;
  r.key.rest = std::uint64_t(r.k_left) | std::uint64_t(r.k_right) << 10 | std::uint64_t(r.left) << 21 |
               std::uint64_t(r.count) << 42;
  return r;
}

constexpr std::uint64_t CHUNK = 16384;  // outputs per piece of work handed to a thread

// Where a range's input and output lie: `inputs` hold input frames from `in_origin` on, of an input whose
// last frame is `last`, and `outputs` hold output frames from `out_origin` on.
struct Placing {
  std::uint64_t in_origin;
  std::uint64_t last;
  std::uint64_t out_origin;
};

// Outputs [from, to) of every channel (all of one length). Each output sample sums its taps in order in one
// float; several outputs are summed side by side so the additions of one do not wait for those of another.
// The result is that of one output at a time, and no output depends on where the range starts but through
// the side-by-side groups, which start at `from`.
void convert_range(std::span<const std::span<const float>> inputs, std::span<float* const> outputs,
                   double ratio, std::uint64_t from, std::uint64_t to, const SincTable& table,
                   RowCache& cache, const Placing& at) {
  const double h = table.half_width;
  const float* t = table.table.data();
  const std::uint64_t n = table.table.size();
  const std::uint64_t last = at.last;
  const std::uint64_t o = at.in_origin;
  std::uint64_t i = from;
  for (; i + LANES <= to; i += LANES) {
    std::array<const float*, LANES> rows{};
    std::array<Taps, LANES> lane;
    bool all_rows = true;
    for (std::size_t l = 0; l < LANES; ++l) {
      lane[l] = taps_of(i + l, ratio, h, last);
      const auto row = row_of(lane[l], h, last);
      if (!row) {
        all_rows = false;
        break;
      }
      rows[l] = cache.find(*row, l);
    }
    for (std::size_t c = 0; c < inputs.size(); ++c) {
      const float* x = inputs[c].data();
      std::array<float, LANES> acc{};
      if (all_rows) {
        std::uint64_t common = lane[0].count, most = lane[0].count;
        for (std::size_t l = 1; l < LANES; ++l) {
          common = std::min(common, lane[l].count);
          most = std::max(most, lane[l].count);
        }
        std::array<const float*, LANES> xs;
        for (std::size_t l = 0; l < LANES; ++l) xs[l] = x + (lane[l].first - o);
        for (std::uint64_t k = 0; k < common; ++k)
          for (std::size_t l = 0; l < LANES; ++l) acc[l] += rows[l][k] * xs[l][k];
        for (std::uint64_t k = common; k < most; ++k)
          for (std::size_t l = 0; l < LANES; ++l)
            if (k < lane[l].count) acc[l] += rows[l][k] * xs[l][k];
      } else {
        for (std::size_t l = 0; l < LANES; ++l) {
          const Taps one = taps_of(i + l, ratio, h, last);
          for (std::uint64_t k = 0; k < one.count; ++k)
            acc[l] += tap_coeff(t, n, one.pos, one.first + k) * x[one.first + k - o];
        }
      }
      std::copy(acc.begin(), acc.end(), outputs[c] + (i - at.out_origin));
    }
  }
  for (; i < to; ++i) {
    const Taps one = taps_of(i, ratio, h, last);
    for (std::size_t c = 0; c < inputs.size(); ++c) {
      const float* x = inputs[c].data();
      float acc = 0.0f;
      for (std::uint64_t k = 0; k < one.count; ++k)
        acc += tap_coeff(t, n, one.pos, one.first + k) * x[one.first + k - o];
      outputs[c][i - at.out_origin] = acc;
    }
  }
}

// Between two whole-number rates, output i and output i + period sit at nearly the same place between input
// samples, `inputs` samples apart: their rows read the same table entries (or, where the place falls on an
// entry, the next one up for some of them), and only the fractions between entries differ in their last
// bits. The outputs are cut into STRETCHES stretches of a whole number of periods; the j-th output of every
// stretch is summed side by side, one vector lane each, each lane's coefficients made from its own entries
// and fractions by the row's arithmetic, with the stretches' inputs interleaved so that the lanes' samples
// of one tap lie next to each other. Each lane still sums its own taps in order in one float, so every
// output is the value of one output at a time; outputs whose lanes do not line up (the ends) are summed
// alone.
struct Period {
  std::uint64_t outputs;  // outputs per period
  std::uint64_t inputs;   // input samples per period
};

// The period between two whole-number rates, both nonzero.
Period period_of(std::uint32_t from_rate, std::uint32_t to_rate) {
  const std::uint32_t common = std::gcd(from_rate, to_rate);
  return {to_rate / common, from_rate / common};
}

using Quad = float __attribute__((vector_size(4 * sizeof(float))));
using QuadMask = std::int32_t __attribute__((vector_size(4 * sizeof(float))));
constexpr std::size_t QUADS = 8;
constexpr std::size_t STRETCHES = 4 * QUADS;  // enough sums in flight to hide the additions' latency

// Whether `frames` outputs fill a whole period in every lane, as the lanes need.
bool lanes_fit(std::uint64_t frames, Period period) {
  return frames >= STRETCHES * period.outputs;
}

struct alignas(8 * sizeof(float)) Stripe {
  Quad q[QUADS];
};

// The inputs of a group of channels of one length: their samples in memory, or a reader that makes them
// when asked.
struct GroupInput {
  std::span<const std::span<const float>> spans;  // unused with a reader
  const FrameReader* reader = nullptr;
  std::size_t channels = 0;
  std::uint64_t len = 0;

  // Points at[c] to frames [start, start + n) of channel c, all inside it: in memory, or read into
  // `scratch` (room for n frames of every channel, one after the other).
  void frames(std::uint64_t start, std::uint64_t n, float* scratch, const float** at) const {
    if (reader == nullptr) {
      for (std::size_t c = 0; c < channels; ++c) at[c] = spans[c].data() + start;
      return;
    }
    float* const* to = const_cast<float* const*>(at);
    for (std::size_t c = 0; c < channels; ++c) at[c] = scratch + c * n;
    if (n > 0) (*reader)(start, n, to);
  }
};

// Output i of every channel summed alone, tap by tap, into sums[c]; `scratch` holds a reader's taps and
// `at` where each channel's taps are.
void sum_one(const Taps& one, std::size_t channels, const float* const* at, float* sums,
             const SincTable& table) {
  for (std::size_t c = 0; c < channels; ++c) {
    const float* x = at[c];
    float acc = 0.0f;
    for (std::uint64_t k = 0; k < one.count; ++k)
      acc += tap_coeff(table.table.data(), table.table.size(), one.pos, one.first + k) * x[k];
    sums[c] = acc;
  }
}

void convert_one(const GroupInput& input, float* sums, double ratio, std::uint64_t i, const SincTable& table,
                 std::vector<float>& scratch, std::vector<const float*>& at) {
  const Taps one = taps_of(i, ratio, table.half_width, input.len - 1);
  if (scratch.size() < one.count * input.channels) scratch.resize(one.count * input.channels);
  if (at.size() < input.channels) at.resize(input.channels);
  input.frames(one.first, one.count, scratch.data(), at.data());
  sum_one(one, input.channels, at.data(), sums, table);
}

// Where a group's outputs go: whole channels in memory, or a writer that takes them a run at a time.
struct GroupOutput {
  std::span<float* const> channels;  // unused with a writer
  const FrameWriter* writer = nullptr;
};

// A table entry and its step to the next, as `coeff_at` reads them: at + step * f.
struct Entry {
  float at;
  float step;
};

inline Entry entry_at(const float* t, std::uint64_t n, std::uint64_t k) {
  if (k >= n) return {0.0f, 0.0f};
  if (k + 1 < n) return {t[k], t[k + 1] - t[k]};
  return {t[k], 0.0f};  // the table's last entry is +0.0, and so is 0.0 + 0.0 * f
}

// What every lane of one j shares: the row of its first lane, and per lane whether it reads the entry one
// up on either side, and its two fractions.
struct LaneRows {
  Row first;
  Stripe f_left, f_right;
  alignas(8 * sizeof(float)) QuadMask up_left[QUADS];
  alignas(8 * sizeof(float)) QuadMask up_right[QUADS];
  bool any_up = false;
};

// The lanes' places as positions in input samples: output stretch * l + j sits at (l * stretch + j) / ratio,
// the numerator summed exactly from the lane's start and j (both whole numbers far below 2^53).
struct LaneGrid {
  alignas(64) double start[STRETCHES];
};

// Each lane's place: position, its whole part, first and last tap, and the table index and fraction on
// either side.
struct LanePlaces {
  alignas(64) double pos[STRETCHES], tp[STRETCHES], first[STRETCHES], end[STRETCHES];
  alignas(64) double kl[STRETCHES], kr[STRETCHES];
  alignas(64) float fl[STRETCHES], fr[STRETCHES];
};

// The same operations four lanes at a time: division, rounding toward zero, up and down, and narrowing to
// float are each the one correctly rounded result, so the lanes' values are those of the scalar steps.
__attribute__((target("avx2"))) void lane_places_wide(double dj, double ratio, double h, const LaneGrid& grid,
                                                      LanePlaces& p) {
  const __m256d vj = _mm256_set1_pd(dj), vr = _mm256_set1_pd(ratio), vh = _mm256_set1_pd(h);
  const __m256d steps = _mm256_set1_pd(TABLE_STEPS), one = _mm256_set1_pd(1.0);
  constexpr int kTrunc = _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC;
  constexpr int kCeil = _MM_FROUND_TO_POS_INF | _MM_FROUND_NO_EXC;
  constexpr int kFloor = _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC;
  for (std::size_t l = 0; l < STRETCHES; l += 4) {
    const __m256d pos = _mm256_div_pd(_mm256_add_pd(_mm256_load_pd(grid.start + l), vj), vr);
    const __m256d tp = _mm256_round_pd(pos, kTrunc);
    const __m256d ul = _mm256_mul_pd(_mm256_sub_pd(pos, tp), steps);
    const __m256d ur = _mm256_mul_pd(_mm256_sub_pd(_mm256_add_pd(tp, one), pos), steps);
    const __m256d kl = _mm256_round_pd(ul, kTrunc);
    const __m256d kr = _mm256_round_pd(ur, kTrunc);
    _mm256_store_pd(p.pos + l, pos);
    _mm256_store_pd(p.tp + l, tp);
    _mm256_store_pd(p.first + l, _mm256_round_pd(_mm256_sub_pd(pos, vh), kCeil));
    _mm256_store_pd(p.end + l, _mm256_round_pd(_mm256_add_pd(pos, vh), kFloor));
    _mm256_store_pd(p.kl + l, kl);
    _mm256_store_pd(p.kr + l, kr);
    _mm_store_ps(p.fl + l, _mm256_cvtpd_ps(_mm256_sub_pd(ul, kl)));
    _mm_store_ps(p.fr + l, _mm256_cvtpd_ps(_mm256_sub_pd(ur, kr)));
  }
}

// The shared rows of outputs stretch * l + j, or none when they do not line up. Every lane's row is the one
// `row_of` gives for its output, worked out in whole-number doubles (exact: all of them lie far below 2^53)
// for all lanes side by side and compared with the first lane's once at the end.
template <bool Vector>
[[gnu::always_inline]] inline bool lane_rows_as(std::uint64_t j, double ratio, double h, std::uint64_t last,
                                                std::uint64_t frames, std::uint64_t stretch,
                                                std::uint64_t step, const LaneGrid& grid, LaneRows& out) {
  constexpr std::size_t L = STRETCHES;
  // Positions grow with the lane: the first lane is the nearest the input's start, the last the nearest
  // its end and the only one that can run past the outputs.
  if ((L - 1) * stretch + j >= frames) return false;
  const double dj = double(j);
  LanePlaces places;
  auto& [pos, tp, first, end, kl, kr, fl, fr] = places;
  if constexpr (Vector) {
    lane_places_wide(dj, ratio, h, grid, places);
  } else {
    for (std::size_t l = 0; l < L; ++l) {
      pos[l] = (grid.start[l] + dj) / ratio;
      tp[l] = std::trunc(pos[l]);
      first[l] = std::ceil(pos[l] - h);
      end[l] = std::floor(pos[l] + h);
      const double ul = (pos[l] - tp[l]) * TABLE_STEPS;
      const double ur = ((tp[l] + 1.0) - pos[l]) * TABLE_STEPS;
      kl[l] = std::trunc(ul);
      kr[l] = std::trunc(ur);
      fl[l] = static_cast<float>(ul - kl[l]);
      fr[l] = static_cast<float>(ur - kr[l]);
    }
  }
  if (!(pos[0] >= 2.0 * h + 2.0) || end[L - 1] > double(last)) return false;
  if (!(first[0] <= tp[0]) || !(end[0] > tp[0])) return false;
  const double count0 = end[0] - first[0];
  const double left0 = tp[0] - first[0];
  bool same = true;
  double kl_min = kl[0], kl_max = kl[0], kr_min = kr[0], kr_max = kr[0];
  for (std::size_t l = 0; l < L; ++l) {
    same &= (first[l] - first[0] == double(l * step)) & (end[l] - first[l] == count0) &
            (tp[l] - first[l] == left0);
    kl_min = std::min(kl_min, kl[l]);
    kl_max = std::max(kl_max, kl[l]);
    kr_min = std::min(kr_min, kr[l]);
    kr_max = std::max(kr_max, kr[l]);
  }
  if (!same || kl_max - kl_min > 1.0 || kr_max - kr_min > 1.0) return false;
  Row& r = out.first;
  r.first = static_cast<std::uint64_t>(first[0]);
  r.count = static_cast<std::uint32_t>(count0 + 1.0);
  r.left = static_cast<std::uint32_t>(left0 + 1.0);
  r.k_left = static_cast<std::uint32_t>(kl_min);
  r.k_right = static_cast<std::uint32_t>(kr_min);
  // A stripe holds its lanes' floats in lane order, as the arrays do.
  static_assert(sizeof(Stripe) == sizeof(places.fl));
  std::memcpy(&out.f_left, fl, sizeof(Stripe));
  std::memcpy(&out.f_right, fr, sizeof(Stripe));
  std::int32_t up_left[L], up_right[L];
  for (std::size_t l = 0; l < L; ++l) {
    up_left[l] = kl[l] != kl_min ? -1 : 0;
    up_right[l] = kr[l] != kr_min ? -1 : 0;
  }
  std::memcpy(out.up_left, up_left, sizeof up_left);
  std::memcpy(out.up_right, up_right, sizeof up_right);
  out.any_up = kl_max != kl_min || kr_max != kr_min;
  return true;
}

bool lane_rows(std::uint64_t j, double ratio, double h, std::uint64_t last, std::uint64_t frames,
               std::uint64_t stretch, std::uint64_t step, const LaneGrid& grid, LaneRows& out) {
  return lane_rows_as<false>(j, ratio, h, last, frames, stretch, step, grid, out);
}

// The same rows in wider vectors; each lane's arithmetic is the same.
__attribute__((target("avx2"))) bool lane_rows_wide(std::uint64_t j, double ratio, double h,
                                                    std::uint64_t last, std::uint64_t frames,
                                                    std::uint64_t stretch, std::uint64_t step,
                                                    const LaneGrid& grid, LaneRows& out) {
  return lane_rows_as<true>(j, ratio, h, last, frames, stretch, step, grid, out);
}

// The lanes' sums of one j over the row's taps, entry m of `low`, or of `high` where a lane reads one entry
// up, written to `out[c]` (one float per lane) for each of the CH channels whose interleaved inputs start
// at `xs[c]`. Each coefficient is made once and used for every channel. V is a vector of some of the lanes,
// M its mask.
template <class V, class M, std::size_t CH>
[[gnu::always_inline]] inline void sum_row_as(float* const* out, const Stripe* const* xs,
                                              const LaneRows& lanes, const Entry* low, const Entry* high) {
  constexpr std::size_t G = STRETCHES * sizeof(float) / sizeof(V);
  const Row& r = lanes.first;
  V acc[CH][G] = {};
  auto side = [&]<bool Mixed>(const Stripe& f_stripe, const QuadMask* up_quads, std::uint32_t m0,
                              std::uint32_t m1) {
    const V* f = reinterpret_cast<const V*>(&f_stripe);
    const M* up = reinterpret_cast<const M*>(up_quads);
    for (std::uint32_t m = m0; m < m1; ++m) {
      for (std::size_t g = 0; g < G; ++g) {
        V coeff;
        if constexpr (Mixed) {
          // Less +0.0 broadcasts a value to every lane and keeps it exactly, -0.0 included.
          const V at = up[g] ? high[m].at - V{} : low[m].at - V{};
          const V step = up[g] ? high[m].step - V{} : low[m].step - V{};
          coeff = at + step * f[g];
        } else {
          coeff = low[m].at + low[m].step * f[g];
        }
        for (std::size_t c = 0; c < CH; ++c) acc[c][g] += coeff * reinterpret_cast<const V*>(&xs[c][m])[g];
      }
    }
  };
  if (lanes.any_up) {
    side.template operator()<true>(lanes.f_left, lanes.up_left, 0, r.left);
    side.template operator()<true>(lanes.f_right, lanes.up_right, r.left, r.count);
  } else {
    side.template operator()<false>(lanes.f_left, lanes.up_left, 0, r.left);
    side.template operator()<false>(lanes.f_right, lanes.up_right, r.left, r.count);
  }
  for (std::size_t c = 0; c < CH; ++c) std::memcpy(out[c], acc[c], sizeof acc[c]);
}

using Octet = float __attribute__((vector_size(8 * sizeof(float))));
using OctetMask = std::int32_t __attribute__((vector_size(8 * sizeof(float))));

// Channels two at a time (sharing each coefficient), an odd one alone.
template <class V, class M>
[[gnu::always_inline]] inline void sum_rows_as(std::size_t channels, float* const* out,
                                               const Stripe* const* xs, const LaneRows& lanes,
                                               const Entry* low, const Entry* high) {
  std::size_t c = 0;
  for (; c + 2 <= channels; c += 2) sum_row_as<V, M, 2>(out + c, xs + c, lanes, low, high);
  if (c < channels) sum_row_as<V, M, 1>(out + c, xs + c, lanes, low, high);
}

void sum_rows(std::size_t channels, float* const* out, const Stripe* const* xs, const LaneRows& lanes,
              const Entry* low, const Entry* high) {
  sum_rows_as<Quad, QuadMask>(channels, out, xs, lanes, low, high);
}

// The same sums in vectors twice as wide where the processor has them; the arithmetic of each lane is the
// same, so are the bits.
__attribute__((target("avx2"))) void sum_rows_wide(std::size_t channels, float* const* out,
                                                   const Stripe* const* xs, const LaneRows& lanes,
                                                   const Entry* low, const Entry* high) {
  sum_rows_as<Octet, OctetMask>(channels, out, xs, lanes, low, high);
}

// Outputs stretch * l + [from, to) of every lane l, stretch being a whole number of periods and step the
// inputs it spans.
// Each worker's own space, kept from piece to piece.
struct LaneSpace {
  std::vector<Stripe> mixed;
  std::vector<float> read;           // a reader's samples of every lane
  std::vector<float> one;            // a reader's taps of one output
  std::vector<const float*> one_at;  // where each channel's taps of one output are
  std::vector<float> out;            // a writer's runs: channel by channel, lane by lane
};

// Runs `work` on the calling thread and on up to `workers - 1` helpers that share its pieces. A failure
// in any of them (memory running out) is rethrown here once all have stopped, never left to end the
// process from a helper thread; a helper the system cannot start leaves its share to the others.
template <class Work>
void run_shared(std::size_t workers, const Work& work) {
  std::mutex mutex;
  std::exception_ptr failure;
  auto guarded = [&] {
    try {
      work();
    } catch (...) {
      std::lock_guard lock(mutex);
      if (!failure) failure = std::current_exception();
    }
  };
  {
    std::vector<std::jthread> helpers;
    try {
      helpers.reserve(workers);
      for (std::size_t w = 1; w < workers; ++w) helpers.emplace_back(guarded);
    } catch (...) {
    }
    guarded();
  }
  if (failure) std::rethrow_exception(failure);
}

void convert_lanes(const GroupInput& input, const GroupOutput& output, double ratio, std::uint64_t frames,
                   std::uint64_t stretch, std::uint64_t step, std::uint64_t from, std::uint64_t to,
                   const SincTable& table, LaneSpace& space) {
  const double h = table.half_width;
  const float* t = table.table.data();
  const std::uint64_t n = table.table.size();
  const std::uint64_t len = input.len;
  const std::size_t channels = input.channels;
  std::vector<Stripe>& mixed = space.mixed;
  const std::uint64_t last = len - 1;
  // Lane l reads its inputs from `base + l * step`; the interleaved copy of each channel holds every input
  // the first lane's outputs of [from, to) read, zeros past the input's end.
  const std::uint64_t base = to_index(std::ceil(double(from) / ratio - h));
  const std::uint64_t span_len = to_index(std::floor(double(to) / ratio + h)) + 2 - base;
  if (mixed.size() < span_len * channels) mixed.resize(span_len * channels);
  if (input.reader && space.read.size() < span_len * STRETCHES * channels)
    space.read.resize(span_len * STRETCHES * channels);
  std::uint64_t inside[STRETCHES];  // how many of a lane's inputs lie inside the channel
  std::uint64_t all_inside = span_len;
  for (std::size_t l = 0; l < STRETCHES; ++l) {
    const std::uint64_t at = base + l * step;
    inside[l] = at < len ? std::min(span_len, len - at) : 0;
    all_inside = std::min(all_inside, inside[l]);
  }
  // lane_x[l * channels + c]: lane l's inputs of channel c.
  std::vector<const float*> lane_x(STRETCHES * channels);
  // Channels in memory need no room to be read into (and there is none to point into).
  for (std::size_t l = 0; l < STRETCHES; ++l)
    input.frames(std::min(base + l * step, len), inside[l],
                 input.reader ? space.read.data() + l * span_len * channels : nullptr,
                 lane_x.data() + l * channels);
  for (std::size_t c = 0; c < channels; ++c) {
    Stripe* dst = mixed.data() + c * span_len;
    const float* x[STRETCHES];
    for (std::size_t l = 0; l < STRETCHES; ++l) x[l] = lane_x[l * channels + c];
    // One stripe at a time, so each is written whole.
    for (std::uint64_t m = 0; m < all_inside; ++m)
      for (std::size_t l = 0; l < STRETCHES; ++l) dst[m].q[l / 4][l % 4] = x[l][m];
    for (std::uint64_t m = all_inside; m < span_len; ++m)
      for (std::size_t l = 0; l < STRETCHES; ++l) dst[m].q[l / 4][l % 4] = m < inside[l] ? x[l][m] : 0.0f;
  }
  // Output stretch * l + j of channel c.
  const std::uint64_t run = to - from;
  if (output.writer && space.out.size() < channels * STRETCHES * run)
    space.out.resize(channels * STRETCHES * run);
  auto place = [&](std::size_t c, std::size_t l, std::uint64_t j) -> float& {
    if (output.writer) return space.out[(c * STRETCHES + l) * run + (j - from)];
    return output.channels[c][l * stretch + j];
  };
  LaneGrid grid;
  for (std::size_t l = 0; l < STRETCHES; ++l) grid.start[l] = double(l * stretch);
  std::vector<Entry> low, high;
  std::vector<const Stripe*> xs(channels);
  std::vector<float*> sums(channels);
  std::vector<float> acc(channels * STRETCHES);
  for (std::size_t c = 0; c < channels; ++c) sums[c] = acc.data() + c * STRETCHES;
  LaneRows lanes;
  const bool wide = platform::has_avx2();
  for (std::uint64_t j = from; j < to; ++j) {
    bool together =
        (wide ? lane_rows_wide : lane_rows)(j, ratio, h, last, frames, stretch, step, grid, lanes);
    const Row& r = lanes.first;
    if (!together || r.first < base || r.first + r.count > base + span_len) {
      for (std::size_t l = 0; l < STRETCHES; ++l) {
        if (l * stretch + j >= frames) continue;
        // Outputs whose lanes do not line up (once a period, where a position falls on a whole input on
        // one side of the rounding in some lanes) mostly still read inside their lane's copy: taken from
        // there, not asked of a reader once more.
        const Taps one = taps_of(l * stretch + j, ratio, h, last);
        const std::uint64_t lane_at = base + l * step;
        if (one.first >= lane_at && one.first + one.count <= lane_at + inside[l]) {
          if (space.one.size() < one.count * channels) space.one.resize(one.count * channels);
          if (space.one_at.size() < channels) space.one_at.resize(channels);
          for (std::size_t c = 0; c < channels; ++c) {
            const Stripe* src = mixed.data() + c * span_len + (one.first - lane_at);
            float* dst = space.one.data() + c * one.count;
            for (std::uint64_t k = 0; k < one.count; ++k) dst[k] = src[k].q[l / 4][l % 4];
            space.one_at[c] = dst;
          }
          sum_one(one, channels, space.one_at.data(), acc.data(), table);
        } else {
          convert_one(input, acc.data(), ratio, l * stretch + j, table, space.one, space.one_at);
        }
        for (std::size_t c = 0; c < channels; ++c) place(c, l, j) = acc[c];
      }
      continue;
    }
    low.resize(r.count);
    high.resize(r.count);
    for (std::uint32_t m = 0; m < r.count; ++m) {
      const std::uint64_t k = m < r.left ? r.k_left + std::uint64_t(TABLE_STEPS) * (r.left - 1 - m)
                                         : r.k_right + std::uint64_t(TABLE_STEPS) * (m - r.left);
      low[m] = entry_at(t, n, k);
      high[m] = entry_at(t, n, k + 1);
    }
    for (std::size_t c = 0; c < channels; ++c) xs[c] = mixed.data() + c * span_len + (r.first - base);
    (wide ? sum_rows_wide : sum_rows)(channels, sums.data(), xs.data(), lanes, low.data(), high.data());
    for (std::size_t c = 0; c < channels; ++c)
      for (std::size_t l = 0; l < STRETCHES; ++l) place(c, l, j) = sums[c][l];
  }
  if (!output.writer) return;
  for (std::size_t c = 0; c < channels; ++c)
    for (std::size_t l = 0; l < STRETCHES; ++l) {
      const std::uint64_t start = l * stretch + from;
      if (start < frames)
        (*output.writer)(c, start, std::min(run, frames - start),
                         space.out.data() + (c * STRETCHES + l) * run);
    }
}

void convert_periodic(const GroupInput& input, const GroupOutput& output, double ratio, std::uint64_t frames,
                      const SincTable& table, Period period) {
  const std::uint64_t periods = (frames + period.outputs - 1) / period.outputs;
  const std::uint64_t stretch = (periods + STRETCHES - 1) / STRETCHES * period.outputs;
  const std::uint64_t step = stretch / period.outputs * period.inputs;
  // The lanes read and write memory far apart; past four workers each one slows the others by about as
  // much as it adds, so more cost processor time for little gain in elapsed time.
  const std::uint64_t most = std::max(1u, std::min(4u, std::thread::hardware_concurrency()));
  // A reader and a writer are called once per lane and channel of a piece, and each call costs a system
  // call or two on a file: pieces of up to RUN_MOST outputs, a few per worker, keep those calls rare (a
  // 512-output piece made a call for every 470 input frames and spent half its time in the kernel). No
  // output depends on where a piece starts.
  const std::uint64_t piece = std::clamp<std::uint64_t>(
      (stretch / (most * 4) + USUAL_RUN - 1) / USUAL_RUN * USUAL_RUN, USUAL_RUN, RUN_MOST);
  const std::uint64_t pieces = (stretch + piece - 1) / piece;
  const std::size_t workers = static_cast<std::size_t>(std::min<std::uint64_t>(pieces, most));
  std::atomic<std::uint64_t> next{0};
  auto work = [&] {
    LaneSpace space;
    for (std::uint64_t p; (p = next.fetch_add(1)) < pieces;)
      convert_lanes(input, output, ratio, frames, stretch, step, p * piece,
                    std::min(stretch, (p + 1) * piece), table, space);
  };
  run_shared(workers, work);
}

// Channels of one length converted together: the rows are found once per output for all of them, and the
// outputs are split into pieces that the machine's cores take in turn.
void convert_group(std::span<const std::span<const float>> inputs, std::span<float* const> outputs,
                   double ratio, std::uint64_t frames, const SincTable& table,
                   std::optional<Period> period = std::nullopt) {
  if (inputs.empty() || inputs[0].empty() || frames == 0) return;
  if (period && lanes_fit(frames, *period))
    return convert_periodic(GroupInput{inputs, nullptr, inputs.size(), inputs[0].size()},
                            GroupOutput{outputs}, ratio, frames, table, *period);
  const std::uint64_t pieces = (frames + CHUNK - 1) / CHUNK;
  const std::size_t workers = static_cast<std::size_t>(
      std::min<std::uint64_t>(pieces, std::max(1u, std::min(8u, std::thread::hardware_concurrency()))));
  std::atomic<std::uint64_t> next{0};
  auto work = [&] {
    RowCache cache(table.table.data(), table.table.size(), table.half_width);
    for (std::uint64_t p; (p = next.fetch_add(1)) < pieces;)
      convert_range(inputs, outputs, ratio, p * CHUNK, std::min(frames, (p + 1) * CHUNK), table, cache,
                    Placing{0, inputs[0].size() - 1, 0});
  };
  run_shared(workers, work);
}

}  // namespace

std::vector<float> resample_channel(std::span<const float> input, double ratio, std::uint64_t frames,
                                    const SincTable& table) {
  std::vector<float> out(frames, 0.0f);
  const std::span<const float> in[] = {input};
  float* const dst[] = {out.data()};
  convert_group(in, dst, ratio, frames, table);
  return out;
}

namespace {

// Converts every channel to `frames_of(channel)` frames with one table; channels of equal length share
// the work of finding their coefficients.
template <class FramesOf>
Channels resample_all(const Channels& channels, double ratio, const SincTable& table, FramesOf frames_of,
                      std::optional<Period> period = std::nullopt) {
  Channels out(channels.size());
  for (std::size_t c = 0; c < channels.size(); ++c) out[c] = platform::zeroed_floats(frames_of(channels[c]));
  std::vector<bool> done(channels.size(), false);
  for (std::size_t c = 0; c < channels.size(); ++c) {
    if (done[c]) continue;
    std::vector<std::span<const float>> in;
    std::vector<float*> dst;
    for (std::size_t d = c; d < channels.size(); ++d)
      if (!done[d] && channels[d].size() == channels[c].size() && out[d].size() == out[c].size()) {
        in.emplace_back(channels[d]);
        dst.push_back(out[d].data());
        done[d] = true;
      }
    convert_group(in, dst, ratio, out[c].size(), table, period);
  }
  return out;
}

}  // namespace

Channels resample_ratio(const Channels& channels, double ratio, std::uint64_t frames) {
  if (!std::isfinite(ratio) || !(ratio > 0.0)) {
    Channels out;
    for (std::size_t c = 0; c < channels.size(); ++c) out.emplace_back(frames, 0.0f);
    return out;
  }
  const SincTable table(cutoff_for(ratio));
  return resample_all(channels, ratio, table, [&](const std::vector<float>&) { return frames; });
}

// The input is kept from the first tap of the next output on; outputs are made CHUNK-aligned pieces at a
// time, as the whole conversion makes them, so every side-by-side group and every output is the same.
struct RatioStream::State {
  std::size_t channels;
  std::uint64_t frames_in;
  double ratio;
  std::uint64_t frames;
  FrameSink sink;
  std::optional<SincTable> table;
  std::size_t workers = 1;
  std::uint64_t batch = CHUNK;  // outputs made at once
  Channels in;                  // input frames [in_origin, in_end)
  std::uint64_t in_origin = 0;
  std::uint64_t in_end = 0;
  Channels out;  // a batch of outputs
  std::uint64_t done = 0;  // outputs handed on
  bool stopped = false;

  // Input frames needed for outputs [0, to).
  std::uint64_t needed(std::uint64_t to) const {
    const Taps tp = taps_of(to - 1, ratio, table->half_width, frames_in - 1);
    return std::min(tp.first + tp.count, frames_in);
  }

  // Makes and hands on the outputs the input present allows, whole batches unless `all`.
  bool make(bool all) {
    while (!stopped && done < frames) {
      // Once `all`, the whole input is present and every output can be made.
      const std::uint64_t to = std::min(frames, done + batch);
      if (!all && needed(to) > in_end) return true;
      const std::uint64_t from = done;
      std::vector<std::span<const float>> inputs(in.begin(), in.end());
      std::vector<float*> outputs;
      for (auto& ch : out) outputs.push_back(ch.data());
      const Placing at{in_origin, frames_in - 1, from};
      const std::uint64_t pieces = (to - from + CHUNK - 1) / CHUNK;
      std::atomic<std::uint64_t> next{0};
      auto work = [&] {
        RowCache cache(table->table.data(), table->table.size(), table->half_width, std::size_t{1} << 18);
        for (std::uint64_t p; (p = next.fetch_add(1)) < pieces;)
          convert_range(inputs, outputs, ratio, from + p * CHUNK, std::min(to, from + (p + 1) * CHUNK), *table,
                        cache, at);
      };
      run_shared(static_cast<std::size_t>(std::min<std::uint64_t>(pieces, workers)), work);
      std::vector<const float*> given(outputs.begin(), outputs.end());
      done = to;
      if (!sink(given, to - from)) {
        stopped = true;
        return false;
      }
      if (done < frames) {
        const std::uint64_t keep = std::min(taps_of(done, ratio, table->half_width, frames_in - 1).first, in_end);
        if (keep > in_origin) {
          for (auto& ch : in) ch.erase(ch.begin(), ch.begin() + static_cast<std::ptrdiff_t>(keep - in_origin));
          in_origin = keep;
        }
      }
    }
    return !stopped;
  }

  // Outputs without any input to read: zeros.
  bool zeros() {
    for (auto& ch : out) std::fill(ch.begin(), ch.end(), 0.0f);
    std::vector<const float*> given;
    for (const auto& ch : out) given.push_back(ch.data());
    while (done < frames) {
      const std::uint64_t n = std::min(frames - done, batch);
      done += n;
      if (!sink(given, n)) return false;
    }
    return true;
  }
};

RatioStream::RatioStream(std::size_t channels, std::uint64_t frames_in, double ratio, std::uint64_t frames,
                         FrameSink sink)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.channels = channels;
  s.frames_in = frames_in;
  s.ratio = ratio;
  s.frames = channels == 0 ? 0 : frames;
  s.sink = std::move(sink);
  s.in.resize(channels);
  if (std::isfinite(ratio) && ratio > 0.0 && frames_in > 0) {
    s.table.emplace(cutoff_for(ratio));
    // Up to 8 pieces side by side, but no more than about 16 MiB of input held for them.
    const std::uint64_t most = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
    const double per_piece = (double(CHUNK) / ratio + 2.0 * s.table->half_width) * double(channels) * 4.0;
    const auto fit = static_cast<std::uint64_t>(std::max(1.0, double(std::uint64_t{16} << 20) / per_piece));
    s.workers = static_cast<std::size_t>(std::min(most, fit));
    s.batch = CHUNK * s.workers;
  }
  s.out.assign(channels, std::vector<float>(std::min<std::uint64_t>(s.batch, s.frames), 0.0f));
}

RatioStream::~RatioStream() = default;

bool RatioStream::push(std::span<const float* const> channels, std::uint64_t n) {
  State& s = *state_;
  if (s.stopped) return false;
  n = std::min(n, s.frames_in - s.in_end);
  for (std::size_t c = 0; c < s.channels; ++c) s.in[c].insert(s.in[c].end(), channels[c], channels[c] + n);
  s.in_end += n;
  if (!s.table) return true;
  return s.make(false);
}

bool RatioStream::finish() {
  State& s = *state_;
  if (s.stopped) return false;
  if (!s.table) return s.zeros();
  // Input never pushed counts as zeros, as a short channel would.
  if (s.in_end < s.frames_in) {
    for (auto& ch : s.in) ch.resize(ch.size() + (s.frames_in - s.in_end), 0.0f);
    s.in_end = s.frames_in;
  }
  return s.make(true);
}

Channels resample(const Channels& channels, std::uint32_t from_rate, std::uint32_t to_rate) {
  if (from_rate == to_rate || from_rate == 0 || to_rate == 0) return channels;
  const double ratio = double(to_rate) / double(from_rate);
  // Every channel would build the same table; build it once.
  const SincTable table(cutoff_for(ratio));
  return resample_all(
      channels, ratio, table,
      [&](const std::vector<float>& ch) { return resampled_frames(ch.size(), from_rate, to_rate); },
      period_of(from_rate, to_rate));
}

std::uint64_t resampled_frames(std::uint64_t frames, std::uint32_t from_rate, std::uint32_t to_rate) {
  if (from_rate == to_rate || from_rate == 0 || to_rate == 0) return frames;
  return std::min(base::f64_to_u64(double(frames) * (double(to_rate) / double(from_rate))), MAX_FRAMES);
}

namespace {

Channels read_whole(std::size_t channels, std::uint64_t frames, const FrameReader& read) {
  Channels in(channels);
  std::vector<float*> to;
  for (auto& ch : in) {
    ch.resize(frames);
    to.push_back(ch.data());
  }
  if (frames > 0 && channels > 0) read(0, frames, to.data());
  return in;
}

// Only the interleaved lanes take their inputs a stretch at a time and give their outputs a run at a
// time; every other way needs the channels whole. The lanes' period when they serve.
std::optional<Period> lanes_serve(std::size_t channels, std::uint64_t frames, std::uint32_t from_rate,
                                  std::uint32_t to_rate) {
  if (from_rate == to_rate || from_rate == 0 || to_rate == 0 || channels == 0 || frames == 0)
    return std::nullopt;
  const Period period = period_of(from_rate, to_rate);
  if (!lanes_fit(resampled_frames(frames, from_rate, to_rate), period)) return std::nullopt;
  return period;
}

// Converts through the lanes, taking the inputs from `read` as they are needed and giving the outputs to
// where `output_for(output frames)` says; false, with nothing read, when the lanes do not serve.
template <class OutputFor>
bool resample_read(std::size_t channels, std::uint64_t frames, const FrameReader& read,
                   std::uint32_t from_rate, std::uint32_t to_rate, OutputFor output_for) {
  const auto period = lanes_serve(channels, frames, from_rate, to_rate);
  if (!period) return false;
  const double ratio = double(to_rate) / double(from_rate);
  const std::uint64_t out_frames = resampled_frames(frames, from_rate, to_rate);
  const SincTable table(cutoff_for(ratio));
  convert_periodic(GroupInput{{}, &read, channels, frames}, output_for(out_frames), ratio, out_frames, table,
                   *period);
  return true;
}

}  // namespace

Channels resample(std::size_t channels, std::uint64_t frames, const FrameReader& read,
                  std::uint32_t from_rate, std::uint32_t to_rate) {
  Channels out;
  std::vector<float*> dst;
  const bool done = resample_read(channels, frames, read, from_rate, to_rate, [&](std::uint64_t out_frames) {
    out.resize(channels);
    for (auto& ch : out) {
      ch = platform::zeroed_floats(out_frames);
      dst.push_back(ch.data());
    }
    return GroupOutput{dst};
  });
  if (done) return out;
  return resample(read_whole(channels, frames, read), from_rate, to_rate);
}

void resample(std::size_t channels, std::uint64_t frames, const FrameReader& read, std::uint32_t from_rate,
              std::uint32_t to_rate, const FrameWriter& write) {
  const auto to_writer = [&](std::uint64_t) { return GroupOutput{{}, &write}; };
  if (resample_read(channels, frames, read, from_rate, to_rate, to_writer)) return;
  const Channels out = resample(read_whole(channels, frames, read), from_rate, to_rate);
  for (std::size_t c = 0; c < out.size(); ++c)
    if (!out[c].empty()) write(c, 0, out[c].size(), out[c].data());
}

// Four lanes at a time: a maximum is the same in any order, so the lanes change no result.
float peak(std::span<const float> channel) noexcept {
  using V4 = float __attribute__((vector_size(16)));
  constexpr float kMax = std::numeric_limits<float>::max();
  const V4 zero{0.0f, 0.0f, 0.0f, 0.0f};
  const V4 top{kMax, kMax, kMax, kMax};
  const float* v = channel.data();
  const std::size_t frames = channel.size();
  V4 lanes = zero;
  std::size_t j = 0;
  for (; j + 4 <= frames; j += 4) {
    V4 x;
    std::memcpy(&x, v + j, sizeof x);
    const V4 a = x < zero ? -x : x;
    const V4 finite = a <= top ? a : zero;  // NaN and infinity count as 0
    lanes = finite > lanes ? finite : lanes;
  }
  float p = 0.0f;
  for (int k = 0; k < 4; ++k) p = std::max(p, lanes[k]);
  for (; j < frames; ++j)
    if (std::isfinite(v[j])) p = std::max(p, std::fabs(v[j]));
  return p;
}

namespace {

float peak_all(const Channels& channels) noexcept {
  float p = 0.0f;
  for (const auto& c : channels) p = std::max(p, peak(c));
  return p;
}

void scale(std::vector<float>& channel, float factor) noexcept {
  for (float& v : channel) v *= factor;
}

}  // namespace

float normalize(Channels& channels, float target_db, bool per_channel) noexcept {
  const float db = std::isnan(target_db) ? 0.0f : std::clamp(target_db, -144.0f, 24.0f);
  const float target = db <= -144.0f ? 0.0f : std::pow(10.0f, db / 20.0f);
  if (per_channel) {
    for (auto& c : channels)
      if (const float p = peak(c); p > 0.0f) scale(c, target / p);
    return target;
  }
  const float p = peak_all(channels);
  if (!(p > 0.0f)) return target;
  const float g = target / p;
  for (auto& c : channels) scale(c, g);
  return g;
}

void gain(Channels& channels, float db) noexcept {
  if (std::isnan(db)) db = 0.0f;
  db = std::min(db, 96.0f);
  const float factor = db <= -144.0f ? 0.0f : std::pow(10.0f, db / 20.0f);
  for (auto& c : channels) scale(c, factor);
}

void invert(Channels& channels) noexcept {
  for (auto& c : channels)
    for (float& v : c) v = std::bit_cast<float>(std::bit_cast<std::uint32_t>(v) ^ 0x80000000u);
}

float peak_db(const Channels& channels) noexcept {
  const float p = peak_all(channels);
  if (!(p > 0.0f)) return -144.0f;
  return std::max(20.0f * std::log10(p), -144.0f);
}

void reverse(Channels& channels) noexcept {
  for (auto& c : channels) std::reverse(c.begin(), c.end());
}

}  // namespace halvorin::dsp::offline
