#include <halvorin/platform/cpu.hpp>
#include <halvorin/platform/fingerprint.hpp>
#include <halvorin/platform/intrinsics.hpp>

#include "fingerprint_lanes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>

namespace halvorin::platform {

// The file is read as little-endian 64-bit words w_j (word j holds bytes 8j..8j+7, those not added count
// as zero) and summed as the polynomial sum of w_j * t^j modulo the prime 2^61 - 1. The sum of a part is a
// sum of the same terms, so parts add up to the whole whatever their order or their edges: a word split
// between two parts adds as two words holding each its own bytes, and those add up to the word itself.
// Within a part the words go through Horner's rule in powers of r = 1/t, eight words at a time: the eight
// products with r^7 .. r^0 are summed unreduced in 128 bits and reduced once, so most words cost a single
// multiplication and no reduction. The part's sum is then moved to its place by a power of t.
//
// With 52-bit vector multiply-adds, a block of 64 words is taken at once, eight words to a vector: each word
// w = w0 + w1 * 2^52 and each weight c = c0 + c1 * 2^52 (w1 below 2^12, c1 below 2^9) give the four
// products' low and high 52 bits, gathered by the power of two they stand at (2^0, 2^52, 2^104) in sums that
// cannot overflow within a block. The block's sum then enters Horner's rule like a group's.

namespace {

constexpr std::uint64_t kP = (std::uint64_t{1} << 61) - 1;

// a * b modulo kP, less than 2^61 + 4 (not fully reduced); a * b must stay below 2^124.
constexpr std::uint64_t mul(std::uint64_t a, std::uint64_t b) noexcept {
  const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
  const std::uint64_t s = (static_cast<std::uint64_t>(p) & kP) + static_cast<std::uint64_t>(p >> 61);
  return (s & kP) + (s >> 61);
}

// x modulo kP for any x, less than 2^62 + 64 (not fully reduced), as 2^61 and 2^122 are 1 modulo kP.
constexpr std::uint64_t fold(unsigned __int128 x) noexcept {
  return (static_cast<std::uint64_t>(x) & kP) + (static_cast<std::uint64_t>(x >> 61) & kP) +
         static_cast<std::uint64_t>(x >> 122);
}

// x modulo kP, fully reduced.
constexpr std::uint64_t reduce(std::uint64_t x) noexcept {
  x = (x & kP) + (x >> 61);
  x = (x & kP) + (x >> 61);
  return x >= kP ? x - kP : x;
}

constexpr std::uint64_t power(std::uint64_t base, std::uint64_t e) noexcept {
  std::uint64_t out = 1;
  for (; e != 0; e >>= 1) {
    if (e & 1) out = reduce(mul(out, base));
    base = reduce(mul(base, base));
  }
  return out;
}

constexpr std::uint64_t kR = 0x1d8e4e27c47d124fULL;  // below kP
constexpr std::uint64_t kT = power(kR, kP - 2);      // 1 / kR
constexpr std::uint64_t kR8 = power(kR, 8);
// The weights of the words of a group of eight: r^7 .. r^0, fully reduced.
constexpr std::array<std::uint64_t, 8> kGroup = [] {
  std::array<std::uint64_t, 8> out{};
  for (std::size_t l = 0; l < 8; ++l) out[l] = power(kR, 7 - l);
  return out;
}();
static_assert(reduce(mul(kR, kT)) == 1);

// A word as a number below 2^61 + 8, the same modulo kP.
constexpr std::uint64_t term(std::uint64_t w) noexcept {
  return (w & kP) + (w >> 61);
}

std::uint64_t load(const std::uint8_t* p) noexcept {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

// The word holding `n` bytes from `p` at its byte `at`, zero elsewhere.
std::uint64_t part_word(const std::uint8_t* p, std::size_t at, std::size_t n) noexcept {
  std::uint8_t word[8] = {};
  std::memcpy(word + at, p, n);
  return load(word);
}

constexpr std::size_t kBlockWords = 64;
constexpr std::uint64_t kRBlock = power(kR, kBlockWords);
constexpr std::uint64_t kLow52 = (std::uint64_t{1} << 52) - 1;
// The weights of the words of a block, r^63 .. r^0, split at bit 52.
struct BlockWeights {
  alignas(64) std::uint64_t low[kBlockWords];
  alignas(64) std::uint64_t high[kBlockWords];
};
constexpr BlockWeights kBlock = [] {
  BlockWeights out{};
  for (std::size_t l = 0; l < kBlockWords; ++l) {
    const std::uint64_t c = power(kR, kBlockWords - 1 - l);
    out.low[l] = c & kLow52;
    out.high[l] = c >> 52;
  }
  return out;
}();

// Horner's sum `acc` (below 2^63) carried over the whole blocks of `n` bytes at `p`; `n` is a multiple of
// a block's bytes.
__attribute__((target("avx512f,avx512ifma"))) std::uint64_t wide_blocks(const std::uint8_t* p, std::size_t n,
                                                                        std::uint64_t acc) noexcept {
  const __m512i low52 = _mm512_set1_epi64(static_cast<long long>(kLow52));
  for (std::size_t i = 0; i < n; i += 8 * kBlockWords) {
    // Each lane gains below 2^52 per multiply-add: at most 2^57 in a block, 2^60 over the eight lanes.
    // Each sum of products has an accumulator of its own: no multiply-add waits on another of the same
    // words, and the sums (of integers) come out the same in any order.
    __m512i at0 = _mm512_setzero_si512(), at52 = at0, at52b = at0, at52c = at0, at104 = at0, at104b = at0,
            at104c = at0;
    for (std::size_t k = 0; k < kBlockWords; k += 8) {
      const __m512i w = _mm512_loadu_si512(p + i + 8 * k);
      const __m512i w0 = _mm512_and_si512(w, low52);
      const __m512i w1 = _mm512_srli_epi64(w, 52);
      const __m512i c0 = _mm512_load_si512(kBlock.low + k);
      const __m512i c1 = _mm512_load_si512(kBlock.high + k);
      at0 = _mm512_madd52lo_epu64(at0, w0, c0);
      at52 = _mm512_madd52hi_epu64(at52, w0, c0);
      at52c = _mm512_madd52lo_epu64(at52c, w0, c1);
      at52b = _mm512_madd52lo_epu64(at52b, w1, c0);
      at104 = _mm512_madd52hi_epu64(at104, w0, c1);
      at104b = _mm512_madd52hi_epu64(at104b, w1, c0);
      at104c = _mm512_madd52lo_epu64(at104c, w1, c1);
    }
    const auto a0 = static_cast<std::uint64_t>(_mm512_reduce_add_epi64(at0));
    const auto a52 = static_cast<std::uint64_t>(
        _mm512_reduce_add_epi64(_mm512_add_epi64(_mm512_add_epi64(at52, at52b), at52c)));
    const auto a104 = static_cast<std::uint64_t>(
        _mm512_reduce_add_epi64(_mm512_add_epi64(_mm512_add_epi64(at104, at104b), at104c)));
    // 2^104 is 2^43 modulo kP. The sum stays below 2^113.
    const unsigned __int128 block =
        a0 + (static_cast<unsigned __int128>(a52) << 52) + (static_cast<unsigned __int128>(a104) << 43);
    acc = mul(acc, kRBlock) + term(fold(block));
  }
  return acc;
}

}  // namespace

namespace detail {

FingerprintLanes best_fingerprint_lanes() noexcept {
  static const FingerprintLanes best = has_avx512_ifma() ? FingerprintLanes::ifma : FingerprintLanes::scalar;
  return best;
}

std::uint64_t fingerprint_part(std::uint64_t offset, std::span<const std::uint8_t> bytes,
                               FingerprintLanes lanes) noexcept {
  if (bytes.empty()) return 0;
  const std::uint8_t* p = bytes.data();
  const std::size_t n = bytes.size();
  const std::uint64_t last = (offset + n - 1) / 8;
  std::uint64_t acc = 0;  // Horner's sum of the words so far, below 2^63
  std::size_t i = 0;
  if (offset % 8 != 0 || n < 8) {
    const std::size_t at = static_cast<std::size_t>(offset % 8);
    i = std::min<std::size_t>(8 - at, n);
    acc = term(part_word(p, at, i));
  }
  if (lanes == FingerprintLanes::ifma) {
    const std::size_t blocks = (n - i) / (8 * kBlockWords) * (8 * kBlockWords);
    acc = wide_blocks(p + i, blocks, acc);
    i += blocks;
  }
  // A word as it is (below 2^64) times its weight (below 2^61) is below 2^125, so the eight products add up
  // below 2^128. acc stays below 2^62 + 64 + 2^61 + 4 < 2^63, so acc * r^8 stays below 2^124 as mul needs.
  for (; i + 64 <= n; i += 64) {
    unsigned __int128 group = 0;
    for (std::size_t l = 0; l < 8; ++l)
      group += static_cast<unsigned __int128>(load(p + i + 8 * l)) * kGroup[l];
    acc = mul(acc, kR8) + fold(group);
  }
  for (; i + 8 <= n; i += 8) acc = mul(acc, kR) + term(load(p + i));
  if (i < n) acc = mul(acc, kR) + term(part_word(p + i, 0, n - i));
  return reduce(mul(acc, power(kT, last)));
}

}  // namespace detail

void Fingerprint::add(std::uint64_t offset, std::span<const std::uint8_t> bytes) noexcept {
  sum_ = reduce(sum_ + detail::fingerprint_part(offset, bytes, detail::best_fingerprint_lanes()));
}

void Fingerprint::add(const Fingerprint& other) noexcept {
  sum_ = reduce(sum_ + other.sum_);
}

std::uint64_t Fingerprint::value(std::uint64_t size) const noexcept {
  // The size goes in too: trailing zero bytes add nothing to the sum.
  std::uint64_t x = reduce(sum_) ^ (size * 0x9E3779B97F4A7C15ULL);
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ULL;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBULL;
  x ^= x >> 31;
  return x;
}

bool Fingerprint::operator==(const Fingerprint& other) const noexcept {
  return reduce(sum_) == reduce(other.sum_);
}

std::string fingerprint_text(std::uint64_t value) {
  return fmt::format("{:016x}", value);
}

std::optional<std::uint64_t> parse_fingerprint(std::string_view text) {
  if (text.size() != 16) return std::nullopt;
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  std::uint64_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value, 16);
  return value;
}

std::string vouch_text(const Vouch& vouch) {
  return fmt::format("{:016x} {} {} {} {}", vouch.fingerprint, vouch.file.size, vouch.file.modified,
                     vouch.file.device, vouch.file.inode);
}

namespace {

// A decimal number ending at the next space or the end, taken off the front of `text`.
template <class T>
std::optional<T> take_number(std::string_view& text) {
  const std::size_t end = std::min(text.find(' '), text.size());
  const std::string_view digits = text.substr(0, end);
  if (digits.empty() || digits.front() == '+') return std::nullopt;
  T value{};
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc{} || ptr != digits.data() + digits.size()) return std::nullopt;
  text.remove_prefix(end == text.size() ? end : end + 1);
  return value;
}

}  // namespace

std::optional<Vouch> parse_vouch(std::string_view text) {
  if (text.size() < 17 || text[16] != ' ') return std::nullopt;
  const auto fingerprint = parse_fingerprint(text.substr(0, 16));
  if (!fingerprint) return std::nullopt;
  std::string_view rest = text.substr(17);
  if (rest.ends_with(' ')) return std::nullopt;
  auto size = take_number<std::uint64_t>(rest);
  auto modified = take_number<std::int64_t>(rest);
  auto device = take_number<std::uint64_t>(rest);
  auto inode = take_number<std::uint64_t>(rest);
  if (!size || !modified || !device || !inode || !rest.empty()) return std::nullopt;
  return Vouch{.fingerprint = *fingerprint,
               .file = FileStamp{.device = *device, .inode = *inode, .size = *size, .modified = *modified}};
}

}  // namespace halvorin::platform
