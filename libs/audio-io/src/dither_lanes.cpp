#include "dither_lanes.hpp"

#include <halvorin/platform/intrinsics.hpp>

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <utility>

namespace halvorin::audio_io {
namespace {

#define HALVORIN_AVX2 __attribute__((target("avx2")))
#if defined(__clang__)  // clang takes no vector width among a function's targets
#define HALVORIN_AVX512 __attribute__((target("avx512f,avx512dq,avx512vl")))
#else
#define HALVORIN_AVX512 __attribute__((target("avx512f,avx512dq,avx512vl,prefer-vector-width=512")))
#endif

// The parts are worked on a block of eight samples of each at a time: each part's next eight samples are
// loaded as a row, eight rows turned into columns (one sample of eight parts), the columns quantised, and
// turned back into rows to be stored. A sample's two draws wait on the one before, so one chain of states
// alone would leave the processor idle: the parts keep several chains going at once.
constexpr std::size_t kGroups = pcm::RUN_PARTS / 8;  // of eight parts
static_assert(kGroups * 8 == pcm::RUN_PARTS);

// Samples [f, f + 8) of eight parts of `len` samples, as rows.
HALVORIN_AVX2 inline void load_rows(const float* x, std::size_t len, std::size_t f, __m256* r) noexcept {
  for (std::size_t k = 0; k < 8; ++k) r[k] = _mm256_loadu_ps(x + k * len + f);
}

HALVORIN_AVX2 inline void store_rows(std::int32_t* out, std::size_t len, std::size_t f,
                                     const __m256* r) noexcept {
  for (std::size_t k = 0; k < 8; ++k)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k * len + f), _mm256_castps_si256(r[k]));
}

// Eight rows of eight as eight columns.
HALVORIN_AVX2 inline void transpose8(__m256* r) noexcept {
  __m256 t[8], u[8];
  for (int k = 0; k < 8; k += 2) {
    t[k] = _mm256_unpacklo_ps(r[k], r[k + 1]);      // a0 b0 a1 b1 | a4 b4 a5 b5
    t[k + 1] = _mm256_unpackhi_ps(r[k], r[k + 1]);  // a2 b2 a3 b3 | a6 b6 a7 b7
  }
  for (int k = 0; k < 8; k += 4) {
    u[k] = _mm256_shuffle_ps(t[k], t[k + 2], _MM_SHUFFLE(1, 0, 1, 0));  // a0 b0 c0 d0 | a4 b4 c4 d4
    u[k + 1] = _mm256_shuffle_ps(t[k], t[k + 2], _MM_SHUFFLE(3, 2, 3, 2));
    u[k + 2] = _mm256_shuffle_ps(t[k + 1], t[k + 3], _MM_SHUFFLE(1, 0, 1, 0));
    u[k + 3] = _mm256_shuffle_ps(t[k + 1], t[k + 3], _MM_SHUFFLE(3, 2, 3, 2));
  }
  for (int k = 0; k < 4; ++k) {
    r[k] = _mm256_permute2f128_ps(u[k], u[k + 4], 0x20);
    r[k + 4] = _mm256_permute2f128_ps(u[k], u[k + 4], 0x31);
  }
}

// Rounding halves away from zero is trunc(2v) - trunc(v): for v = i + f with 0 <= f < 1, trunc(2v) is
// 2i plus one exactly when f >= 1/2 (and the same mirrored below zero). Doubling is exact, and |2v| stays
// below 2^25 for words of up to 24 bits, so both truncations fit 32-bit integers.

// ---- AVX2: four states to a vector ------------------------------------------------------------------

// The generator's step and its draw, four states at a time.
HALVORIN_AVX2 inline __m256d draw_four(__m256i& s) noexcept {
  s = _mm256_xor_si256(s, _mm256_srli_epi64(s, 12));
  s = _mm256_xor_si256(s, _mm256_slli_epi64(s, 25));
  s = _mm256_xor_si256(s, _mm256_srli_epi64(s, 27));
  // s * 0x2545F4914F6CDD1D modulo 2^64 from 32-bit halves.
  const __m256i lo = _mm256_set1_epi64x(0x4F6CDD1D), hi = _mm256_set1_epi64x(0x2545F491);
  const __m256i cross =
      _mm256_add_epi64(_mm256_mul_epu32(_mm256_srli_epi64(s, 32), lo), _mm256_mul_epu32(s, hi));
  const __m256i m = _mm256_add_epi64(_mm256_mul_epu32(s, lo), _mm256_slli_epi64(cross, 32));
  // The top 53 bits as a double, exactly: its high and low 32-bit halves each through 2^52.
  const __m256i v = _mm256_srli_epi64(m, 11);
  const __m256i two52 = _mm256_set1_epi64x(0x4330000000000000);
  const __m256d magic = _mm256_set1_pd(0x1p52);
  const __m256d v_hi =
      _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(_mm256_srli_epi64(v, 32), two52)), magic);
  const __m256d v_lo = _mm256_sub_pd(
      _mm256_castsi256_pd(_mm256_or_si256(_mm256_and_si256(v, _mm256_set1_epi64x(0xFFFFFFFF)), two52)),
      magic);
  return _mm256_mul_pd(_mm256_add_pd(_mm256_mul_pd(v_hi, _mm256_set1_pd(0x1p32)), v_lo),
                       _mm256_set1_pd(0x1p-53));
}

HALVORIN_AVX2 inline __m128i dither_four(__m128 x, __m256i& s, __m256d scale, __m128i bottom,
                                         __m128i top) noexcept {
  // NaN as +0, then clamped to -1..1 as std::clamp does (-0 kept).
  x = _mm_and_ps(x, _mm_cmpord_ps(x, x));
  x = _mm_min_ps(_mm_max_ps(x, _mm_set1_ps(-1.0f)), _mm_set1_ps(1.0f));
  const __m256d r1 = draw_four(s);
  const __m256d r2 = draw_four(s);
  const __m256d v = _mm256_add_pd(_mm256_mul_pd(_mm256_cvtps_pd(x), scale), _mm256_sub_pd(r1, r2));
  const __m128i r = _mm_sub_epi32(_mm256_cvttpd_epi32(_mm256_add_pd(v, v)), _mm256_cvttpd_epi32(v));
  return _mm_min_epi32(_mm_max_epi32(r, bottom), top);
}

HALVORIN_AVX2 std::size_t dithered_parts_avx2(const float* x, std::size_t len, std::int32_t* out,
                                              std::uint64_t* states, double scale) noexcept {
  __m256i s[2 * kGroups];
  for (std::size_t k = 0; k < 2 * kGroups; ++k)
    s[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(states + 4 * k));
  const __m256d vscale = _mm256_set1_pd(scale);
  const auto whole = static_cast<std::int32_t>(scale);
  const __m128i bottom = _mm_set1_epi32(-whole), top = _mm_set1_epi32(whole - 1);
  const std::size_t blocks = len / 8 * 8;
  for (std::size_t f = 0; f < blocks; f += 8) {
    for (std::size_t h = 0; h < kGroups; ++h) {
      __m256 r[8];
      load_rows(x + 8 * h * len, len, f, r);
      transpose8(r);
      for (auto& c : r) {
        const __m128i a = dither_four(_mm256_castps256_ps128(c), s[2 * h], vscale, bottom, top);
        const __m128i b = dither_four(_mm256_extractf128_ps(c, 1), s[2 * h + 1], vscale, bottom, top);
        c = _mm256_castsi256_ps(_mm256_inserti128_si256(_mm256_castsi128_si256(a), b, 1));
      }
      transpose8(r);
      store_rows(out + 8 * h * len, len, f, r);
    }
  }
  for (std::size_t k = 0; k < 2 * kGroups; ++k)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(states + 4 * k), s[k]);
  return blocks;
}

// ---- AVX-512: eight states to a vector --------------------------------------------------------------

// The generator's arithmetic and the conversions read best in the compiler's own vector types.
using U64x8 = std::uint64_t __attribute__((vector_size(64)));
using I64x8 = std::int64_t __attribute__((vector_size(64)));
using F64x8 = double __attribute__((vector_size(64)));
using I32x8 = std::int32_t __attribute__((vector_size(32)));

// The generator's step and its output's top 53 bits, eight states at a time.
HALVORIN_AVX512 inline U64x8 draw_bits(U64x8& s) noexcept {
  s ^= s >> 12;
  s ^= s << 25;
  s ^= s >> 27;
  return (s * 0x2545F4914F6CDD1DULL) >> 11;
}

HALVORIN_AVX512 std::size_t dithered_parts_avx512(const float* x, std::size_t len, std::int32_t* out,
                                                  std::uint64_t* states, double scale) noexcept {
  U64x8 s[kGroups];
  std::memcpy(&s, states, sizeof s);
  const __m512d unit = _mm512_set1_pd(0x1p-53);
  const __m512 fscale = _mm512_set1_ps(static_cast<float>(scale));
  const auto whole = static_cast<std::int32_t>(scale);
  const __m256i bottom = _mm256_set1_epi32(-whole), top = _mm256_set1_epi32(whole - 1);
  const std::size_t blocks = len / 8 * 8;
  for (std::size_t f = 0; f < blocks; f += 8) {
    // The draws first, so that the chains' steps are under way before the work that waits on them. The
    // difference of two draws is a whole number of 2^-53 below 1 in size, exact as a double, so adding
    // it scaled in one fused step rounds as adding the difference of the two draws does.
    F64x8 d[kGroups][8];
    for (std::size_t j = 0; j < 8; ++j)
      for (std::size_t h = 0; h < kGroups; ++h) {
        const U64x8 u1 = draw_bits(s[h]);
        const U64x8 u2 = draw_bits(s[h]);
        d[h][j] = __builtin_convertvector(I64x8(u1 - u2), F64x8);
      }
    for (std::size_t h = 0; h < kGroups; ++h) {
      __m256 r[8];
      load_rows(x + 8 * h * len, len, f, r);
      // NaN as +0, clamped to -1..1 as std::clamp does (-0 kept), and scaled exactly: two rows at a time.
      for (std::size_t k = 0; k < 8; k += 2) {
        __m512 c = _mm512_insertf32x8(_mm512_castps256_ps512(r[k]), r[k + 1], 1);
        c = _mm512_maskz_max_ps(_mm512_cmp_ps_mask(c, c, _CMP_ORD_Q), c, _mm512_set1_ps(-1.0f));
        c = _mm512_mul_ps(_mm512_min_ps(c, _mm512_set1_ps(1.0f)), fscale);
        r[k] = _mm512_castps512_ps256(c);
        r[k + 1] = _mm512_extractf32x8_ps(c, 1);
      }
      transpose8(r);
      for (std::size_t j = 0; j < 8; ++j) {
        const __m512d xs = _mm512_cvtps_pd(r[j]);
        const F64x8 v = F64x8(_mm512_fmadd_pd(__m512d(d[h][j]), unit, xs));
        const I32x8 i = __builtin_convertvector(v + v, I32x8) - __builtin_convertvector(v, I32x8);
        r[j] = _mm256_castsi256_ps(_mm256_min_epi32(_mm256_max_epi32(__m256i(i), bottom), top));
      }
      transpose8(r);
      store_rows(out + 8 * h * len, len, f, r);
    }
  }
  std::memcpy(states, &s, sizeof s);
  return blocks;
}

// The first samples of every part, as many as the vectors of `level` take; the rest is left to the caller.
std::size_t dithered_parts_wide(detail::Level level, const float* x, std::size_t len, std::int32_t* out,
                                std::uint64_t* states, double scale) noexcept {
  if (level == detail::Level::scalar || scale > 0x1p23) return 0;
  if (level == detail::Level::avx512) return dithered_parts_avx512(x, len, out, states, scale);
  return dithered_parts_avx2(x, len, out, states, scale);
}

// Without dither, eight samples at a time: NaN as +0, clamped to -1..1, scaled (exact: the scale is a power
// of two), rounded halves away from zero as trunc(2v) - trunc(v), and clamped to the word. The same
// integers as `Quantizer::quantize` one at a time, for words of up to 24 bits (|2v| <= 2^24 fits a float
// exactly); wider words are left to the caller. Returns how many samples were done.
HALVORIN_AVX2 std::size_t plain_avx2(const float* x, std::size_t n, std::int32_t* out,
                                     std::uint32_t bits) noexcept {
  const __m256 scale = _mm256_set1_ps(std::ldexp(1.0f, static_cast<int>(bits) - 1));
  const std::int32_t whole = std::int32_t{1} << (bits - 1);
  const __m256i bottom = _mm256_set1_epi32(-whole), top = _mm256_set1_epi32(whole - 1);
  const __m256 lo = _mm256_set1_ps(-1.0f), hi = _mm256_set1_ps(1.0f);
  const std::size_t blocks = n / 8 * 8;
  for (std::size_t f = 0; f < blocks; f += 8) {
    __m256 c = _mm256_loadu_ps(x + f);
    c = _mm256_and_ps(c, _mm256_cmp_ps(c, c, _CMP_ORD_Q));
    const __m256 v = _mm256_mul_ps(_mm256_min_ps(_mm256_max_ps(c, lo), hi), scale);
    const __m256i i = _mm256_sub_epi32(_mm256_cvttps_epi32(_mm256_add_ps(v, v)), _mm256_cvttps_epi32(v));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + f),
                        _mm256_min_epi32(_mm256_max_epi32(i, bottom), top));
  }
  return blocks;
}

}  // namespace

namespace detail {

void quantize_run_at(Level level, pcm::Quantizer& q, const float* x, std::size_t n, std::int32_t* out,
                     std::span<const pcm::DrawJump> part) noexcept {
  constexpr std::size_t kParts = pcm::RUN_PARTS;
  const std::size_t len = n / kParts;
  if (!q.dither()) {
    const std::size_t wide = level == Level::scalar || q.bits() > 24 ? 0 : plain_avx2(x, n, out, q.bits());
    for (std::size_t f = wide; f < n; ++f) out[f] = q.quantize(x[f]);
    return;
  }
  if (len == 0 || part.empty() || part[0].steps() != 2 * len) {
    for (std::size_t f = 0; f < n; ++f) out[f] = q.quantize(x[f]);
    return;
  }
  std::array<std::uint64_t, kParts> states{q.state()};
  constexpr std::size_t kDoublings = std::countr_zero(kParts);
  if (part.size() >= kDoublings) {
    // Halving the distance each time: every start of one round jumps from a start of the last, so the
    // jumps of a round run side by side.
    for (std::size_t i = kDoublings; i-- > 0;) {
      const std::size_t step = std::size_t{1} << i;
      for (std::size_t k = 0; k < kParts; k += 2 * step) states[k + step] = part[i](states[k]);
    }
  } else {
    for (std::size_t k = 1; k < kParts; ++k) states[k] = part[0](states[k - 1]);
  }
  const double scale = std::ldexp(1.0, static_cast<int>(q.bits()) - 1);
  const std::size_t wide = dithered_parts_wide(level, x, len, out, states.data(), scale);
  // What the vectors left of each part, the parts side by side so that one draw need not wait for the
  // one before.
  auto parts = [&]<std::size_t... K>(std::index_sequence<K...>) {
    return std::array<pcm::Quantizer, kParts>{q.with_state(states[K])...};
  }
  (std::make_index_sequence<kParts>());
  for (std::size_t f = wide; f < len; ++f)
    for (std::size_t k = 0; k < kParts; ++k) out[k * len + f] = parts[k].quantize(x[k * len + f]);
  // The last part ends where the next sample's draws begin.
  q = parts[kParts - 1];
  for (std::size_t f = kParts * len; f < n; ++f) out[f] = q.quantize(x[f]);
}

}  // namespace detail

}  // namespace halvorin::audio_io
