#include <halvorin/audio_io/flac.hpp>
#include <halvorin/audio_io/pcm.hpp>

#include <halvorin/platform/cpu.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <numbers>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include <immintrin.h>

#include "big_buffers.hpp"
#include "encoders.hpp"
#include "flac_crc.hpp"

namespace halvorin::audio_io::flac {
namespace {

constexpr std::uint32_t kBlock = 4096;
constexpr std::uint32_t kMaxPartitionOrder = 6;
// More threads cost more processor time for little gain in elapsed time.
constexpr unsigned kMaxWorkers = 4;

using detail::crc16;
using detail::crc8;

constexpr std::uint32_t byte_swap_if_little(std::uint32_t v) noexcept {
  if constexpr (std::endian::native == std::endian::little) return std::byteswap(v);
  return v;
}

// The bits of one frame, most significant first, straight into a buffer sized for the largest frame.
// Whole 32-bit words leave the accumulator at once; the caller keeps counts at or below 32 bits and
// values within their count.
class FrameBits {
 public:
  explicit FrameBits(std::uint8_t* p) noexcept : start_(p), p_(p) {}

  void put(std::uint32_t v, std::uint32_t count) noexcept {
    acc_ = (acc_ << count) | v;
    pending_ += count;
    if (pending_ >= 32) {
      pending_ -= 32;
      const std::uint32_t word = byte_swap_if_little(static_cast<std::uint32_t>(acc_ >> pending_));
      std::memcpy(p_, &word, 4);
      p_ += 4;
    }
  }
  // Rice code of one residual: q = u >> k in unary (q zeros and a one), then the low k bits (k <= 30).
  void rice(std::uint32_t u, std::uint32_t k) noexcept {
    std::uint32_t q = u >> k;
    const std::uint32_t tail = (1u << k) | (u & ((1u << k) - 1));
    if (q + 1 + k <= 32) {
      put(tail, q + 1 + k);
      return;
    }
    for (; q >= 32; q -= 32) put(0, 32);
    put(0, q);
    put(tail, k + 1);
  }
  // Completes the last byte with zeros and moves every whole byte out of the accumulator.
  void pad_and_flush() noexcept {
    if (pending_ % 8 != 0) put(0, 8 - pending_ % 8);
    while (pending_ >= 8) {
      pending_ -= 8;
      *p_++ = static_cast<std::uint8_t>(acc_ >> pending_);
    }
  }
  const std::uint8_t* start() const noexcept { return start_; }
  std::size_t size() const noexcept { return static_cast<std::size_t>(p_ - start_); }

 private:
  std::uint8_t* start_;
  std::uint8_t* p_;
  std::uint64_t acc_ = 0;
  std::uint32_t pending_ = 0;
};

void write_utf8_number(FrameBits& w, std::uint64_t v) {
  if (v < 0x80) {
    w.put(static_cast<std::uint32_t>(v), 8);
    return;
  }
  // Continuation bytes carry 6 bits each; the lead byte holds what is left.
  int extra = 1;
  while (extra < 6 && v >= (std::uint64_t{1} << (5 * extra + 6))) ++extra;
  static constexpr std::uint8_t lead[] = {0, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC, 0xFE};
  w.put(static_cast<std::uint32_t>(lead[extra] | (v >> (6 * extra))), 8);
  for (int k = extra - 1; k >= 0; --k) w.put(static_cast<std::uint32_t>(0x80 | ((v >> (6 * k)) & 0x3F)), 8);
}

struct Partitioning {
  std::uint64_t cost = std::numeric_limits<std::uint64_t>::max();
  std::uint32_t order = 0;
  bool wide = false;  // 5-bit parameters
  std::array<std::uint32_t, 1u << kMaxPartitionOrder> params{};
};

std::uint32_t mean_log2(std::uint64_t sum, std::uint64_t count) {
  if (count == 0 || sum < count) return 0;
  return static_cast<std::uint32_t>(std::bit_width(sum / count) - 1);
}

// out[w] = the sum of (r[i] >> (k + w)) over the c values, for w below width.
void shifted_sums_plain(const std::uint32_t* r, std::size_t c, std::uint32_t k, std::uint32_t width,
                        std::uint64_t* out) noexcept {
  for (std::uint32_t w = 0; w < width; ++w) {
    std::uint64_t s = 0;
    for (std::size_t i = 0; i < c; ++i) s += r[i] >> (k + w);
    out[w] = s;
  }
}

// The same for values below 2^28 (residuals of samples of at most 24 bits): eight of them add up in a
// 32-bit lane without overflow before the lane is widened, so most additions take eight values at once.
__attribute__((target("avx2"))) void shifted_sums_small(const std::uint32_t* r, std::size_t c,
                                                        std::uint32_t k, std::uint32_t width,
                                                        std::uint64_t* out) noexcept {
  const std::size_t whole = c & ~std::size_t{7};
  for (std::uint32_t w = 0; w < width; ++w) {
    const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(k + w));
    __m256i total = _mm256_setzero_si256();
    for (std::size_t i = 0; i < whole;) {
      const std::size_t end = std::min(whole, i + 64);
      __m256i lane = _mm256_setzero_si256();
      for (; i < end; i += 8)
        lane = _mm256_add_epi32(
            lane, _mm256_srl_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(r + i)), shift));
      total = _mm256_add_epi64(total, _mm256_cvtepu32_epi64(_mm256_castsi256_si128(lane)));
      total = _mm256_add_epi64(total, _mm256_cvtepu32_epi64(_mm256_extracti128_si256(lane, 1)));
    }
    alignas(32) std::uint64_t parts[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(parts), total);
    std::uint64_t s = parts[0] + parts[1] + parts[2] + parts[3];
    for (std::size_t i = whole; i < c; ++i) s += r[i] >> (k + w);
    out[w] = s;
  }
}

void shifted_sums(const std::uint32_t* r, std::size_t c, std::uint32_t k, std::uint32_t width, bool small,
                  std::uint64_t* out) noexcept {
  const bool wide = platform::has_avx2();
  if (small && wide) {
    shifted_sums_small(r, c, k, width, out);
  } else {
    shifted_sums_plain(r, c, k, width, out);
  }
}

// The cheapest partition order and Rice parameters of one predictor's residuals, from exact bit counts.
// The sums of (u >> k) are taken once per finest partition for the few k any partition may try (every
// coarser partition's mean lies between its halves' means), and coarser partitions add their halves.
class PartitionSearch {
 public:
  // `small`: every value is below 2^28.
  // None (a cost of the largest value) when the residuals cannot cost fewer than `beat` bits.
  Partitioning best(const std::vector<std::uint32_t>& u, std::uint32_t n, std::uint32_t order, bool small,
                    std::uint64_t beat) {
    std::uint32_t top = 0;
    while (top < kMaxPartitionOrder && n % (2u << top) == 0 && (n >> (top + 1)) > order) ++top;
    const std::uint32_t parts = 1u << top;
    const std::uint32_t psize = n >> top;

    count_.assign(parts, 0);
    sum_.assign(parts, 0);
    std::size_t at = 0;
    for (std::uint32_t j = 0; j < parts; ++j) {
      const std::size_t c = j == 0 ? psize - order : psize;
      count_[j] = c;
      shifted_sums(u.data() + at, c, 0, 1, small, &sum_[j]);
      at += c;
    }
    if (cannot_beat(beat)) return Partitioning{};
    std::uint32_t b_min = 63, b_max = 0;
    for (std::uint32_t j = 0; j < parts; ++j) {
      const std::uint32_t b = mean_log2(sum_[j], count_[j]);
      b_min = std::min(b_min, b);
      b_max = std::max(b_max, b);
    }
    const std::uint32_t k_lo = b_min > 0 ? b_min - 1 : 0;
    const std::uint32_t k_hi = std::min<std::uint32_t>(b_max, 29) + 1;
    const std::uint32_t width = k_hi - k_lo + 1;

    table_.assign(std::size_t{parts} * width, 0);
    at = 0;
    for (std::uint32_t j = 0; j < parts; ++j) {
      shifted_sums(u.data() + at, count_[j], k_lo, width, small, &table_[std::size_t{j} * width]);
      at += count_[j];
    }

    // Each order's parameters go to their own row; only the winner's are copied out.
    std::uint64_t best_cost_all = std::numeric_limits<std::uint64_t>::max();
    std::uint32_t best_order = 0;
    bool best_wide = false;
    for (std::uint32_t p = top + 1; p-- > 0;) {
      const std::uint32_t level_parts = 1u << p;
      if (p < top) {
        for (std::uint32_t j = 0; j < level_parts; ++j) {
          count_[j] = count_[2 * j] + count_[2 * j + 1];
          sum_[j] = sum_[2 * j] + sum_[2 * j + 1];
          for (std::uint32_t k = 0; k < width; ++k)
            table_[std::size_t{j} * width + k] =
                table_[std::size_t{2 * j} * width + k] + table_[std::size_t{2 * j + 1} * width + k];
        }
      }
      std::uint32_t* params = level_params_[p].data();
      bool wide = false;
      std::uint64_t cost = 0;
      for (std::uint32_t j = 0; j < level_parts; ++j) {
        const std::uint32_t b = mean_log2(sum_[j], count_[j]);
        const std::uint32_t lo = b > 0 ? b - 1 : 0;
        const std::uint32_t hi = std::min<std::uint32_t>(b, 29) + 1;
        std::uint32_t best_k = lo;
        std::uint64_t best_cost = std::numeric_limits<std::uint64_t>::max();
        for (std::uint32_t k = lo; k <= hi; ++k) {
          const std::uint64_t c = count_[j] * (k + 1) + table_[std::size_t{j} * width + (k - k_lo)];
          if (c < best_cost) {
            best_cost = c;
            best_k = k;
          }
        }
        params[j] = best_k;
        wide = wide || best_k > 14;
        cost += best_cost;
      }
      cost += std::uint64_t{level_parts} * (wide ? 5 : 4) + 6;
      // Walking from the finest order down, an equal cost hands the choice to the smaller order.
      if (cost <= best_cost_all) {
        best_cost_all = cost;
        best_order = p;
        best_wide = wide;
      }
    }
    Partitioning best;
    best.cost = best_cost_all;
    best.order = best_order;
    best.wide = best_wide;
    std::copy_n(level_params_[best_order].begin(), std::size_t{1} << best_order, best.params.begin());
    return best;
  }

 private:
  // True when no partitioning of the finest partitions' counts and sums codes in fewer than `beat` bits.
  // A value costs at least (u - 2^k + 1) / 2^k + k + 1 bits with parameter k, so a partition of c values
  // summing to s costs at least the least of c k + (s + c) / 2^k over real k >= 0; that bound of a
  // partition is at least the sum of its halves' bounds, and every partitioning spends at least ten bits
  // on its order and parameters. A margin keeps rounding of the bound from ever counting.
  bool cannot_beat(std::uint64_t beat) const {
    double bound = 10;
    for (std::size_t j = 0; j < count_.size(); ++j) {
      const double c = static_cast<double>(count_[j]);
      const double a = static_cast<double>(sum_[j]) + c;
      const double t = a * std::numbers::ln2 / c;
      bound += t <= 1 ? a : c * std::log2(t) + c / std::numbers::ln2;
    }
    return bound * (1 - 1e-9) - 16 >= static_cast<double>(beat);
  }

  std::vector<std::uint64_t> count_, sum_, table_;
  std::array<std::array<std::uint32_t, 1u << kMaxPartitionOrder>, kMaxPartitionOrder + 1> level_params_;
};

// Residuals of a FIXED predictor as Rice inputs. Wide samples are predicted in 64 bits and fail when a
// residual leaves the 32-bit range; samples of at most 24 bits cannot get there (the coefficients of
// order 4 add up to 16), so they run in 32 bits without the check, a loop the compiler vectorises.
template <bool Narrow>
[[gnu::always_inline]] inline bool fixed_residuals_as(const std::int32_t* x, std::uint32_t n,
                                                      std::uint32_t order, std::uint32_t* u) {
  using I = std::conditional_t<Narrow, std::int32_t, std::int64_t>;
  auto run = [&](auto predict) {
    for (std::uint32_t i = order; i < n; ++i) {
      const I r = predict(i);
      if constexpr (Narrow) {
        u[i - order] = (static_cast<std::uint32_t>(r) << 1) ^ static_cast<std::uint32_t>(r >> 31);
      } else {
        if (r < std::numeric_limits<std::int32_t>::min() || r > std::numeric_limits<std::int32_t>::max())
          return false;
        u[i - order] = static_cast<std::uint32_t>(flac::zigzag(r));
      }
    }
    return true;
  };
  switch (order) {
    case 0:
      return run([&](std::uint32_t i) { return I{x[i]}; });
    case 1:
      return run([&](std::uint32_t i) { return I{x[i]} - x[i - 1]; });
    case 2:
      return run([&](std::uint32_t i) { return I{x[i]} - 2 * I{x[i - 1]} + x[i - 2]; });
    case 3:
      return run([&](std::uint32_t i) { return I{x[i]} - 3 * I{x[i - 1]} + 3 * I{x[i - 2]} - x[i - 3]; });
    default:
      return run([&](std::uint32_t i) {
        return I{x[i]} - 4 * I{x[i - 1]} + 6 * I{x[i - 2]} - 4 * I{x[i - 3]} + x[i - 4];
      });
  }
}

bool narrow_residuals_plain(const std::int32_t* x, std::uint32_t n, std::uint32_t order, std::uint32_t* u) {
  return fixed_residuals_as<true>(x, n, order, u);
}

__attribute__((target("avx2"))) bool narrow_residuals_wide(const std::int32_t* x, std::uint32_t n,
                                                           std::uint32_t order, std::uint32_t* u) {
  return fixed_residuals_as<true>(x, n, order, u);
}

bool fixed_residuals(const std::int32_t* x, std::uint32_t n, std::uint32_t order, std::uint32_t bits,
                     std::vector<std::uint32_t>& u) {
  const bool wide = platform::has_avx2();
  u.resize(n - order);
  if (bits > 24) return fixed_residuals_as<false>(x, n, order, u.data());
  return wide ? narrow_residuals_wide(x, n, order, u.data()) : narrow_residuals_plain(x, n, order, u.data());
}

class SubframeCoder {
 public:
  explicit SubframeCoder(std::uint32_t bits) : bits_(bits) {}

  void code(FrameBits& w, const std::int32_t* x, std::uint32_t n) {
    const std::uint32_t mask = bits_ == 32 ? 0xFFFFFFFFu : ((1u << bits_) - 1);
    auto sample = [&](std::int32_t v) { w.put(static_cast<std::uint32_t>(v) & mask, bits_); };
    if (std::all_of(x, x + n, [&](std::int32_t v) { return v == x[0]; })) {
      w.put(0b00000000, 8);  // zero bit, type CONSTANT, no wasted bits
      sample(x[0]);
      return;
    }
    const std::uint64_t verbatim = std::uint64_t{n} * bits_;
    std::uint64_t best_cost = verbatim;
    int best_order = -1;
    Partitioning best_part;
    const std::uint32_t max_order = std::min<std::uint32_t>(n - 1, 4);
    for (std::uint32_t m = 0; m <= max_order; ++m) {
      const std::uint64_t warmup = std::uint64_t{m} * bits_;
      if (warmup >= best_cost || !fixed_residuals(x, n, m, bits_, u_)) continue;
      // Residuals that cannot undercut the best so far need no exact count.
      Partitioning part = search_.best(u_, n, m, bits_ <= 24, best_cost - warmup);
      if (part.cost == std::numeric_limits<std::uint64_t>::max()) continue;
      const std::uint64_t cost = part.cost + warmup;
      if (cost < best_cost) {
        best_cost = cost;
        best_order = static_cast<int>(m);
        best_part = part;
        std::swap(u_, best_u_);  // kept for writing
      }
    }
    if (best_order < 0) {
      w.put(0b00000010, 8);  // VERBATIM
      for (std::uint32_t i = 0; i < n; ++i) sample(x[i]);
      return;
    }
    const auto m = static_cast<std::uint32_t>(best_order);
    w.put((0b001000u + m) << 1, 8);
    for (std::uint32_t i = 0; i < m; ++i) sample(x[i]);
    w.put(best_part.wide ? 1 : 0, 2);
    w.put(best_part.order, 4);
    const std::uint32_t psize = n >> best_part.order;
    std::size_t at = 0;
    for (std::uint32_t k = 0; k < (1u << best_part.order); ++k) {
      const std::size_t c = k == 0 ? psize - m : psize;
      const std::uint32_t param = best_part.params[k];
      w.put(param, best_part.wide ? 5 : 4);
      // A copy of the writer that no pointer reaches stays in registers while bytes are stored.
      FrameBits local = w;
      for (std::size_t i = 0; i < c; ++i) local.rice(best_u_[at + i], param);
      w = local;
      at += c;
    }
  }

 private:
  std::uint32_t bits_;
  std::vector<std::uint32_t> u_, best_u_;
  PartitionSearch search_;
};

// The threads that code frames, started once for the whole stream: the calling thread and the others
// take jobs of each `run` from one counter.
class Workers {
 public:
  using Job = std::function<void(std::size_t worker, std::size_t job)>;

  explicit Workers(std::size_t count) {
    // A thread the system cannot start (memory or threads running out) leaves the work to fewer.
    try {
      for (std::size_t t = 1; t < count; ++t) threads_.emplace_back([this, t] { serve(t); });
    } catch (const std::exception&) {
    }
  }
  ~Workers() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
  }
  std::size_t size() const noexcept { return threads_.size() + 1; }

  void run(std::size_t jobs, const Job& job) {
    {
      std::lock_guard lock(mutex_);
      job_ = &job;
      jobs_ = jobs;
      next_.store(0, std::memory_order_relaxed);
      busy_ = threads_.size();
      ++generation_;
    }
    wake_.notify_all();
    take(0);
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return busy_ == 0; });
    if (auto failure = std::exchange(failure_, nullptr)) std::rethrow_exception(failure);
  }

 private:
  // A job that fails (memory running out) stops the others taking more; the failure reaches the caller
  // of `run` once every thread is done, instead of ending the process from a worker thread.
  void take(std::size_t worker) {
    try {
      for (std::size_t j; (j = next_.fetch_add(1, std::memory_order_relaxed)) < jobs_;) (*job_)(worker, j);
    } catch (...) {
      std::lock_guard lock(mutex_);
      next_.store(jobs_, std::memory_order_relaxed);
      if (!failure_) failure_ = std::current_exception();
    }
  }
  void serve(std::size_t worker) {
    std::uint64_t seen = 0;
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
      if (stop_) return;
      seen = generation_;
      lock.unlock();
      take(worker);
      lock.lock();
      if (--busy_ == 0) done_.notify_one();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_, done_;
  const Job* job_ = nullptr;
  std::size_t jobs_ = 0;
  std::atomic<std::size_t> next_{0};
  std::size_t busy_ = 0;
  std::uint64_t generation_ = 0;
  bool stop_ = false;
  std::exception_ptr failure_;
  std::vector<std::jthread> threads_;  // last: joined before the members they use go
};

// One thread's coder and, when frames are read straight from stored integers, room for one channel of a
// frame: each channel is read and coded before the next.
struct WorkerState {
  WorkerState(std::uint32_t bits, bool direct) : coder(bits), block(direct ? kBlock : 0) {}
  SubframeCoder coder;
  std::vector<std::int32_t> block;
};

std::size_t worker_count() {
  return std::max(1u, std::min(kMaxWorkers, std::thread::hardware_concurrency()));
}

}  // namespace

void BitWriter::write(std::uint64_t value, std::uint32_t count) {
  if (count == 0) return;
  if (count > 32) {
    write(value >> 32, count - 32);
    count = 32;
  }
  value &= (std::uint64_t{1} << count) - 1;
  acc_ = (acc_ << count) | value;
  pending_ += count;
  while (pending_ >= 8) {
    pending_ -= 8;
    bytes_.push_back(static_cast<std::uint8_t>(acc_ >> pending_));
  }
  acc_ &= (std::uint64_t{1} << pending_) - 1;
}

void BitWriter::pad_to_byte() {
  if (pending_ > 0) write(0, 8 - pending_);
}

std::vector<std::uint8_t> BitWriter::into_bytes() && {
  pad_to_byte();
  return std::move(bytes_);
}

RateCode sample_rate_code(std::uint32_t rate) noexcept {
  switch (rate) {
    case 88200:
      return {1, {}};
    case 176400:
      return {2, {}};
    case 192000:
      return {3, {}};
    case 8000:
      return {4, {}};
    case 16000:
      return {5, {}};
    case 22050:
      return {6, {}};
    case 24000:
      return {7, {}};
    case 32000:
      return {8, {}};
    case 44100:
      return {9, {}};
    case 48000:
      return {10, {}};
    case 96000:
      return {11, {}};
    default:
      break;
  }
  if (rate < 256000 && rate % 1000 == 0) return {12, RateExtension{8, rate / 1000}};
  if (rate <= 65535) return {13, RateExtension{16, rate}};
  if (rate % 10 == 0 && rate / 10 <= 65535) return {14, RateExtension{16, rate / 10}};
  return {0, {}};
}

Result<std::vector<std::uint8_t>> encode(const AudioBuffer& buffer, BitDepth depth, bool dither) {
  if (auto st = pcm::validate_buffer(buffer); !st) return std::unexpected(st.error());
  return encode_from(detail::SampleSource(buffer), depth, dither);
}

namespace {

// Where the coder takes its samples from: a sample source, or batches a caller fills in order.
class Samples {
 public:
  virtual ~Samples() = default;
  // Batch [start, start + n) is about to be read: every read until the next call lies inside it.
  virtual Status begin(std::uint64_t start, std::uint64_t n) = 0;
  virtual const float* read(std::uint64_t c, std::uint64_t start, std::uint64_t n, float* scratch) const = 0;
  virtual bool converts() const = 0;
  virtual bool reads_ints(std::uint32_t bits) const = 0;
  virtual void read_ints(std::uint64_t c, std::uint64_t start, std::uint64_t n, std::uint32_t bits,
                         std::int32_t* out) const = 0;
  virtual void done_with(std::uint64_t start, std::uint64_t n) const = 0;
};

class FromSource final : public Samples {
 public:
  explicit FromSource(const detail::SampleSource& s) : s_(s) {}
  Status begin(std::uint64_t, std::uint64_t) override { return {}; }
  const float* read(std::uint64_t c, std::uint64_t start, std::uint64_t n, float* scratch) const override {
    return s_.read(c, start, n, scratch);
  }
  bool converts() const override { return s_.converts(); }
  bool reads_ints(std::uint32_t bits) const override { return s_.reads_ints(bits); }
  void read_ints(std::uint64_t c, std::uint64_t start, std::uint64_t n, std::uint32_t bits,
                 std::int32_t* out) const override {
    (void)s_.read_ints(c, start, n, bits, out);
  }
  void done_with(std::uint64_t start, std::uint64_t n) const override { s_.done_with(start, n); }

 private:
  const detail::SampleSource& s_;
};

// Each batch filled whole by the caller, as planar floats.
class FromFill final : public Samples {
 public:
  FromFill(std::uint64_t channels, const Fill& fill) : fill_(fill), to_(channels) {}
  Status begin(std::uint64_t start, std::uint64_t n) override {
    start_ = start;
    planar_.resize(n * to_.size());
    for (std::size_t c = 0; c < to_.size(); ++c) to_[c] = planar_.data() + c * n;
    return fill_(start, n, to_.data());
  }
  const float* read(std::uint64_t c, std::uint64_t start, std::uint64_t, float*) const override {
    return to_[c] + (start - start_);
  }
  bool converts() const override { return false; }
  bool reads_ints(std::uint32_t) const override { return false; }
  void read_ints(std::uint64_t, std::uint64_t, std::uint64_t, std::uint32_t, std::int32_t*) const override {}
  void done_with(std::uint64_t, std::uint64_t) const override {}

 private:
  const Fill& fill_;
  std::vector<float> planar_;
  std::vector<float*> to_;
  std::uint64_t start_ = 0;
};

Status check_shape(std::size_t channels, std::uint32_t sample_rate, BitDepth depth, std::uint64_t frames) {
  if (auto st = pcm::validate_shape(channels, sample_rate); !st) return st;
  if (channels > 8)
    return std::unexpected(
        AudioError::unsupported(fmt::format("FLAC supports at most 8 channels, got {}", channels)));
  if (sample_rate > 655350)
    return std::unexpected(
        AudioError::unsupported(fmt::format("FLAC sample rate {} exceeds 655350 Hz", sample_rate)));
  if (depth == BitDepth::Float32)
    return std::unexpected(AudioError::unsupported("FLAC cannot store 32-bit float samples"));
  if (frames >= (std::uint64_t{1} << 36)) return std::unexpected(AudioError::too_large("too many frames for FLAC"));
  return {};
}

// A stream coded a batch of frames after another: its header first, then each batch's frames handed on in
// order as they are coded. Frames are independent once their samples are integers, so a batch is coded on
// several threads; each channel's quantiser runs on from batch to batch, so where the batches fall does not
// change a byte.
class Coder {
 public:
  // Stored integers are read by each frame's coder straight from the source (`direct`); otherwise each
  // batch is quantised first, one channel per thread. Batches of at most `batch_blocks` blocks a worker.
  Coder(std::size_t channels, std::uint32_t sample_rate, std::uint64_t frames, BitDepth depth, bool dither,
        bool direct, std::uint64_t batch_blocks)
      : channels_(channels),
        sample_rate_(sample_rate),
        frames_(frames),
        bits_(bits_of(depth)),
        direct_(direct),
        rate_(sample_rate_code(sample_rate)),
        quantizers_(Quantizer::per_channel(bits_, dither, channels)),
        // No more threads than frames: a short file is coded on the calling thread alone.
        workers_(static_cast<std::size_t>(
            std::min<std::uint64_t>(worker_count(), (frames + kBlock - 1) / kBlock))),
        batch_blocks_(batch_blocks * workers_.size()),
        ints_(direct ? 0 : channels),
        scratch_(direct ? 0 : channels),
        coded_(batch_blocks_) {
    states_.reserve(workers_.size());
    for (std::size_t t = 0; t < workers_.size(); ++t) states_.emplace_back(bits_, direct);
  }

  // The frames of one batch.
  std::uint64_t batch_frames() const noexcept { return batch_blocks_ * kBlock; }

  void header(const Emit& emit) const {
    BitWriter w;
    w.write(0x664C6143, 32);  // "fLaC"
    w.write(1, 1);
    w.write(0, 7);
    w.write(34, 24);
    w.write(kBlock, 16);
    w.write(kBlock, 16);
    w.write(0, 24);
    w.write(0, 24);
    w.write(sample_rate_, 20);
    w.write(channels_ - 1, 3);
    w.write(bits_ - 1, 5);
    w.write(frames_, 36);
    w.write(0, 64);
    w.write(0, 64);
    emit(w.bytes());
  }

  // Codes frames [batch_start, batch_start + n) of `source`, which begins on a block and holds at most
  // `batch_frames()`, and hands their bytes to `emit`.
  void code(Samples& source, std::uint64_t batch_start, std::uint64_t n, const Emit& emit) {
    const std::uint64_t first = batch_start / kBlock;
    const std::uint64_t count = (n + kBlock - 1) / kBlock;
    if (!direct_) {
      workers_.run(channels_, [&](std::size_t, std::size_t c) {
        ints_[c].resize(n);
        if (source.converts()) scratch_[c].resize(n);
        const float* src = source.read(c, batch_start, n, scratch_[c].data());
        Quantizer q = quantizers_[c];
        for (std::uint64_t i = 0; i < n; ++i) ints_[c][i] = q.quantize(src[i]);
        quantizers_[c] = q;
      });
    }
    workers_.run(count, [&](std::size_t t, std::size_t b) {
      const std::uint64_t index = first + b;
      const auto len = static_cast<std::uint32_t>(std::min<std::uint64_t>(kBlock, frames_ - index * kBlock));
      code_frame(source, states_[t], index, batch_start, len, coded_[b]);
    });
    source.done_with(batch_start, n);
    for (std::uint64_t b = 0; b < count; ++b) emit(coded_[b]);
  }

 private:
  void code_frame(Samples& source, WorkerState& state, std::uint64_t index, std::uint64_t batch_start,
                  std::uint32_t n, std::vector<std::uint8_t>& frame) {
    // A frame never exceeds its header, its subframes stored verbatim, padding and checksum.
    frame.resize(32 + channels_ * (2 + std::size_t{kBlock} * 4));
    FrameBits fw(frame.data());
    fw.put(0x3FFE, 14);
    fw.put(0, 1);
    fw.put(0, 1);
    fw.put(7, 4);
    fw.put(rate_.code, 4);
    fw.put(static_cast<std::uint32_t>(channels_ - 1), 4);
    fw.put(bits_ == 16 ? 4 : bits_ == 24 ? 6 : 0, 3);
    fw.put(0, 1);
    write_utf8_number(fw, index);
    fw.put(n - 1, 16);
    if (rate_.extension) fw.put(rate_.extension->value, rate_.extension->bits);
    fw.pad_and_flush();
    fw.put(crc8(fw.start(), fw.size()), 8);
    for (std::size_t c = 0; c < channels_; ++c) {
      const std::int32_t* x;
      if (direct_) {
        source.read_ints(c, index * kBlock, n, bits_, state.block.data());
        x = state.block.data();
      } else {
        x = ints_[c].data() + (index * kBlock - batch_start);
      }
      state.coder.code(fw, x, n);
    }
    fw.pad_and_flush();
    const std::uint16_t crc = crc16(fw.start(), fw.size());
    fw.put(crc, 16);
    fw.pad_and_flush();
    frame.resize(fw.size());
  }

  std::size_t channels_;
  std::uint32_t sample_rate_;
  std::uint64_t frames_;
  std::uint32_t bits_;
  bool direct_;
  RateCode rate_;
  std::vector<Quantizer> quantizers_;
  Workers workers_;
  std::uint64_t batch_blocks_;
  std::vector<std::vector<std::int32_t>> ints_;
  std::vector<std::vector<float>> scratch_;
  std::vector<std::vector<std::uint8_t>> coded_;
  std::vector<WorkerState> states_;
};

// The stream's bytes handed to `emit` in order: its header, then its frames a batch at a time.
Status encode_samples(std::size_t channels, std::uint32_t sample_rate, std::uint64_t frames, BitDepth depth,
                      bool dither, Samples& source, const Emit& emit) {
  Coder coder(channels, sample_rate, frames, depth, dither, !dither && source.reads_ints(bits_of(depth)), 32);
  coder.header(emit);
  for (std::uint64_t start = 0; start < frames; start += coder.batch_frames()) {
    const std::uint64_t n = std::min(frames - start, coder.batch_frames());
    if (auto st = source.begin(start, n); !st) return st;
    coder.code(source, start, n, emit);
  }
  return {};
}

// Frames a caller hands on in runs of any length, gathered into batches.
class Gathered final : public Samples {
 public:
  Gathered(std::size_t channels, std::uint64_t batch) : planar_(channels * batch), batch_(batch) {}
  // Takes up to `n` frames of the runs' from frame `at` on into the batch; the count taken.
  std::uint64_t take(std::span<const float* const> run, std::uint64_t at, std::uint64_t n) {
    const std::uint64_t k = std::min(n, batch_ - held_);
    for (std::size_t c = 0; c < run.size(); ++c)
      std::copy_n(run[c] + at, k, planar_.data() + c * batch_ + held_);
    held_ += k;
    return k;
  }
  std::uint64_t held() const noexcept { return held_; }
  bool full() const noexcept { return held_ == batch_; }
  void clear() noexcept { held_ = 0; }
  void set_start(std::uint64_t start) noexcept { start_ = start; }

  Status begin(std::uint64_t, std::uint64_t) override { return {}; }
  const float* read(std::uint64_t c, std::uint64_t start, std::uint64_t, float*) const override {
    return planar_.data() + c * batch_ + (start - start_);
  }
  bool converts() const override { return false; }
  bool reads_ints(std::uint32_t) const override { return false; }
  void read_ints(std::uint64_t, std::uint64_t, std::uint64_t, std::uint32_t, std::int32_t*) const override {}
  void done_with(std::uint64_t, std::uint64_t) const override {}

 private:
  std::vector<float> planar_;
  std::uint64_t batch_;
  std::uint64_t held_ = 0;
  std::uint64_t start_ = 0;
};

}  // namespace

Result<std::vector<std::uint8_t>> encode_from(const detail::SampleSource& source, BitDepth depth,
                                              bool dither) {
  const std::size_t channels = source.channels();
  const std::uint64_t frames = source.frames();
  if (auto st = check_shape(channels, source.sample_rate(), depth, frames); !st) return std::unexpected(st.error());

  // Room for the worst case (every subframe verbatim) up front: the output is never moved while it
  // grows, and pages of the reservation that stay unused are never touched.
  const std::uint64_t blocks = (frames + kBlock - 1) / kBlock;
  const std::uint64_t bound = 42 + channels * bytes_of(depth) * frames + blocks * (32 + 2 * channels);
  std::vector<std::uint8_t> out;
  try {
    out.reserve(bound);
  } catch (const std::exception&) {
    return std::unexpected(AudioError::too_large("cannot allocate FLAC output"));
  }
  detail::prefer_huge_pages(out.data(), bound);
  FromSource samples(source);
  const Emit emit = [&](Bytes part) { out.insert(out.end(), part.begin(), part.end()); };
  if (auto st = encode_samples(channels, source.sample_rate(), frames, depth, dither, samples, emit); !st)
    return std::unexpected(st.error());
  return out;
}

Status encode_stream(std::size_t channels, std::uint32_t sample_rate, std::uint64_t frames, BitDepth depth,
                     bool dither, const Fill& fill, const Emit& emit) {
  auto encoder = StreamEncoder::create(channels, sample_rate, frames, depth, dither);
  if (!encoder) return std::unexpected(encoder.error());
  return encoder->write_all(fill, emit);
}

struct StreamEncoder::State {
  // Batches of a few blocks a worker: enough to keep them busy, little to hold.
  static constexpr std::uint64_t kBlocksPerWorker = 8;
  State(std::size_t channels, std::uint32_t sample_rate, std::uint64_t frames, BitDepth depth, bool dither)
      : coder(channels, sample_rate, frames, depth, dither, false, kBlocksPerWorker),
        batch(channels, std::min(coder.batch_frames(), std::max<std::uint64_t>(frames, 1))) {}
  Coder coder;
  Gathered batch;
};

Result<StreamEncoder> StreamEncoder::create(std::size_t channels, std::uint32_t sample_rate,
                                            std::uint64_t frames, BitDepth depth, bool dither) {
  if (auto st = check_shape(channels, sample_rate, depth, frames); !st) return std::unexpected(st.error());
  StreamEncoder e;
  e.channels_ = channels;
  e.sample_rate_ = sample_rate;
  e.frames_ = frames;
  e.depth_ = depth;
  e.dither_ = dither;
  return e;
}

StreamEncoder::StreamEncoder() = default;
StreamEncoder::StreamEncoder(StreamEncoder&&) noexcept = default;
StreamEncoder& StreamEncoder::operator=(StreamEncoder&&) noexcept = default;
StreamEncoder::~StreamEncoder() = default;

// Made at the first run: an encoder whose frames are all asked for at once never starts the coder's
// threads for its runs.
StreamEncoder::State& StreamEncoder::state() {
  if (!state_) state_ = std::make_unique<State>(channels_, sample_rate_, frames_, depth_, dither_);
  return *state_;
}

Status StreamEncoder::write(std::span<const float* const> run, std::uint64_t n, const Emit& emit) {
  if (run.size() != channels_ || n > frames_ - written_)
    return std::unexpected(AudioError::encode("FLAC stream: frames beyond the stream's length or shape"));
  if (!begun_) {
    state().coder.header(emit);
    begun_ = true;
  }
  auto& batch = state().batch;
  for (std::uint64_t at = 0; at < n;) {
    at += batch.take(run, at, n - at);
    if (batch.full()) code_batch(emit);
  }
  written_ += n;
  return {};
}

Status StreamEncoder::write_all(const Fill& fill, const Emit& emit) {
  if (begun_)
    return std::unexpected(AudioError::encode("FLAC stream: frames asked for after others were written"));
  begun_ = true;
  FromFill samples(channels_, fill);
  if (auto st = encode_samples(channels_, sample_rate_, frames_, depth_, dither_, samples, emit); !st)
    return st;
  written_ = coded_ = frames_;
  return {};
}

void StreamEncoder::code_batch(const Emit& emit) {
  auto& batch = state().batch;
  const std::uint64_t start = coded_;
  batch.set_start(start);
  state().coder.code(batch, start, batch.held(), emit);
  coded_ += batch.held();
  batch.clear();
}

Status StreamEncoder::finish(const Emit& emit) {
  if (written_ != frames_)
    return std::unexpected(AudioError::encode(
        fmt::format("FLAC stream: {} frames written of the {} it was begun for", written_, frames_)));
  if (!begun_) {
    state().coder.header(emit);
    begun_ = true;
  }
  if (written_ > coded_) code_batch(emit);
  return {};
}

}  // namespace halvorin::audio_io::flac
