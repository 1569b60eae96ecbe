#include <halvorin/dsp/offline.hpp>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <numbers>

#include <halvorin/base/numbers.hpp>
#include <halvorin/dsp/util.hpp>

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

std::size_t longest(const Channels& channels) {
  std::size_t n = 0;
  for (const auto& c : channels) n = std::max(n, c.size());
  return n;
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

}  // namespace

std::vector<float> resample_channel(std::span<const float> input, double ratio, std::uint64_t frames,
                                    const SincTable& table) {
  std::vector<float> out(frames, 0.0f);
  if (input.empty()) return out;
  const double h = table.half_width;
  const float* t = table.table.data();
  const std::uint64_t n = table.table.size();
  const std::uint64_t last = input.size() - 1;
  const float* x = input.data();

  // Each output sample sums its taps in order in one float; several outputs are summed side by side so the
  // additions of one do not wait for those of another. The result is that of one output at a time.
  constexpr std::size_t LANES = 8;
  std::uint64_t i = 0;
  for (; i + LANES <= frames; i += LANES) {
    std::array<Taps, LANES> lane;
    std::array<float, LANES> acc{};
    std::uint64_t common = std::numeric_limits<std::uint64_t>::max(), most = 0;
    for (std::size_t l = 0; l < LANES; ++l) {
      lane[l] = taps_of(i + l, ratio, h, last);
      common = std::min(common, lane[l].count);
      most = std::max(most, lane[l].count);
    }
    for (std::uint64_t k = 0; k < common; ++k)
      for (std::size_t l = 0; l < LANES; ++l) {
        const std::uint64_t j = lane[l].first + k;
        acc[l] += tap_coeff(t, n, lane[l].pos, j) * x[j];
      }
    for (std::uint64_t k = common; k < most; ++k)
      for (std::size_t l = 0; l < LANES; ++l)
        if (k < lane[l].count) {
          const std::uint64_t j = lane[l].first + k;
          acc[l] += tap_coeff(t, n, lane[l].pos, j) * x[j];
        }
    std::copy(acc.begin(), acc.end(), out.begin() + static_cast<std::ptrdiff_t>(i));
  }
  for (; i < frames; ++i) {
    const Taps one = taps_of(i, ratio, h, last);
    float acc = 0.0f;
    for (std::uint64_t k = 0; k < one.count; ++k)
      acc += tap_coeff(t, n, one.pos, one.first + k) * x[one.first + k];
    out[i] = acc;
  }
  return out;
}

Channels resample_ratio(const Channels& channels, double ratio, std::uint64_t frames) {
  Channels out;
  out.reserve(channels.size());
  if (!std::isfinite(ratio) || !(ratio > 0.0)) {
    for (std::size_t c = 0; c < channels.size(); ++c) out.emplace_back(frames, 0.0f);
    return out;
  }
  const SincTable table(cutoff_for(ratio));
  for (const auto& ch : channels) out.push_back(resample_channel(ch, ratio, frames, table));
  return out;
}

Channels resample(const Channels& channels, std::uint32_t from_rate, std::uint32_t to_rate) {
  if (from_rate == to_rate || from_rate == 0 || to_rate == 0) return channels;
  const double ratio = double(to_rate) / double(from_rate);
  // Every channel would build the same table; build it once.
  const SincTable table(cutoff_for(ratio));
  Channels out;
  out.reserve(channels.size());
  for (const auto& ch : channels) {
    const std::uint64_t frames = std::min(base::f64_to_u64(double(ch.size()) * ratio), MAX_FRAMES);
    out.push_back(resample_channel(ch, ratio, frames, table));
  }
  return out;
}

float peak(std::span<const float> channel) noexcept {
  float p = 0.0f;
  for (float v : channel)
    if (std::isfinite(v)) p = std::max(p, std::fabs(v));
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
