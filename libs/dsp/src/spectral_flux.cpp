#include "spectral_flux.hpp"

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include <bit>
#include <cmath>
#include <cstdint>

#include <halvorin/platform/cpu.hpp>

namespace halvorin::dsp::offline::detail {

namespace {

// ln 2 in two parts, the first exact in few bits, so that e * ln 2 adds without rounding away the
// polynomial's digits; and the polynomial of log(1 + u) - u + u^2 / 2, over u^3, for u in
// [sqrt(1/2) - 1, sqrt(2) - 1], highest power first.
constexpr float kLn2High = 0.693359375f;
constexpr float kLn2Low = -2.12194440e-4f;
constexpr float kLogPoly[9] = {7.0376836292e-2f,  -1.1514610310e-1f, 1.1676998740e-1f,
                               -1.2420140846e-1f, 1.4249322787e-1f,  -1.6668057665e-1f,
                               2.0000714765e-1f,  -2.4999993993e-1f, 3.3333331174e-1f};

// The flux is summed in this many running sums: bin `j` of each whole group goes to sum `j % kLanes`, the
// sums are added pairwise, then the bins past the last whole group one by one. Many sums let the bins'
// long computations overlap; the order is the same at every width.
constexpr std::size_t kLanes = 16;

// What bin `j` adds to the flux, its log magnitude left in `previous`.
float rise_of(const float* spec, float* previous, std::size_t j) noexcept {
  const float re = spec[2 * j];
  const float im = spec[2 * j + 1];
  const float level = log_at_least_one(1.0f + 100.0f * std::sqrt(re * re + im * im));
  const float d = level - previous[j];
  previous[j] = level;
  return d > 0.0f ? d : 0.0f;
}

float add_lanes(float* lane) noexcept {
  for (std::size_t w = kLanes / 2; w >= 1; w /= 2)
    for (std::size_t k = 0; k < w; ++k) lane[k] = lane[k] + lane[k + w];
  return lane[0];
}

// Each vector form below computes a lane as log_at_least_one and rise_of do, operation for operation (the
// build contracts no multiply and add into one), and steps all of its registers through each stage before
// the next: the stages of one bin wait on each other, those of different bins do not.

#if defined(__SSE2__)
// The whole groups from the first, into `lane`; gives the number of bins done.
std::size_t sse2_lanes(const float* spec, float* previous, std::size_t count, float* lane) noexcept {
  constexpr std::size_t Q = kLanes / 4;
  const __m128 one = _mm_set1_ps(1.0f);
  const __m128 zero = _mm_setzero_ps();
  const __m128i exponent = _mm_set1_epi32(0x7f800000);
  __m128 sum[Q];
  for (auto& v : sum) v = zero;
  std::size_t j = 0;
  for (; j + kLanes <= count; j += kLanes) {
    __m128 x[Q], special[Q], u[Q], z[Q], y[Q], fe[Q];
    for (std::size_t q = 0; q < Q; ++q) {
      const __m128 a = _mm_loadu_ps(spec + 2 * (j + 4 * q));      // re0 im0 re1 im1
      const __m128 b = _mm_loadu_ps(spec + 2 * (j + 4 * q) + 4);  // re2 im2 re3 im3
      const __m128 re = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
      const __m128 im = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
      const __m128 sq = _mm_add_ps(_mm_mul_ps(re, re), _mm_mul_ps(im, im));
      x[q] = _mm_add_ps(one, _mm_mul_ps(_mm_set1_ps(100.0f), _mm_sqrt_ps(sq)));
    }
    for (std::size_t q = 0; q < Q; ++q) {
      const __m128i bits = _mm_castps_si128(x[q]);
      special[q] = _mm_castsi128_ps(_mm_cmpeq_epi32(_mm_and_si128(bits, exponent), exponent));
      __m128i e = _mm_sub_epi32(_mm_srli_epi32(bits, 23), _mm_set1_epi32(127));
      __m128 f = _mm_castsi128_ps(
          _mm_or_si128(_mm_and_si128(bits, _mm_set1_epi32(0x007fffff)), _mm_set1_epi32(0x3f800000)));
      const __m128 high = _mm_cmpgt_ps(f, _mm_set1_ps(1.41421356f));
      f = _mm_or_ps(_mm_and_ps(high, _mm_mul_ps(f, _mm_set1_ps(0.5f))), _mm_andnot_ps(high, f));
      e = _mm_sub_epi32(e, _mm_castps_si128(high));  // the mask is -1 where halved
      fe[q] = _mm_cvtepi32_ps(e);
      u[q] = _mm_sub_ps(f, one);
      z[q] = _mm_mul_ps(u[q], u[q]);
      y[q] = _mm_set1_ps(kLogPoly[0]);
    }
    for (std::size_t k = 1; k < 9; ++k)
      for (std::size_t q = 0; q < Q; ++q) y[q] = _mm_add_ps(_mm_mul_ps(y[q], u[q]), _mm_set1_ps(kLogPoly[k]));
    for (std::size_t q = 0; q < Q; ++q) {
      __m128 r = _mm_mul_ps(_mm_mul_ps(y[q], u[q]), z[q]);
      r = _mm_add_ps(r, _mm_mul_ps(fe[q], _mm_set1_ps(kLn2Low)));
      r = _mm_add_ps(r, _mm_mul_ps(_mm_set1_ps(-0.5f), z[q]));
      r = _mm_add_ps(u[q], r);
      r = _mm_add_ps(r, _mm_mul_ps(fe[q], _mm_set1_ps(kLn2High)));
      const __m128 level = _mm_or_ps(_mm_and_ps(special[q], x[q]), _mm_andnot_ps(special[q], r));
      const __m128 d = _mm_sub_ps(level, _mm_loadu_ps(previous + j + 4 * q));
      _mm_storeu_ps(previous + j + 4 * q, level);
      sum[q] = _mm_add_ps(sum[q], _mm_max_ps(d, zero));  // a NaN difference gives the 0
    }
  }
  for (std::size_t q = 0; q < Q; ++q) _mm_storeu_ps(lane + 4 * q, sum[q]);
  return j;
}
#endif

#if defined(__x86_64__)
__attribute__((target("avx2"))) std::size_t avx2_lanes(const float* spec, float* previous, std::size_t count,
                                                       float* lane) noexcept {
  constexpr std::size_t Q = kLanes / 8;
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 zero = _mm256_setzero_ps();
  const __m256i exponent = _mm256_set1_epi32(0x7f800000);
  __m256 sum[Q];
  for (auto& v : sum) v = zero;
  std::size_t j = 0;
  for (; j + kLanes <= count; j += kLanes) {
    __m256 x[Q], special[Q], u[Q], z[Q], y[Q], fe[Q];
    for (std::size_t q = 0; q < Q; ++q) {
      const __m256 a = _mm256_loadu_ps(spec + 2 * (j + 8 * q));      // re0 im0 re1 im1 | re2 im2 re3 im3
      const __m256 b = _mm256_loadu_ps(spec + 2 * (j + 8 * q) + 8);  // re4 im4 re5 im5 | re6 im6 re7 im7
      const __m256 re = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
      const __m256 im = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
      const __m256 sq = _mm256_add_ps(_mm256_mul_ps(re, re), _mm256_mul_ps(im, im));  // bins 0 1 4 5 2 3 6 7
      const __m256 in_order =
          _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(sq), _MM_SHUFFLE(3, 1, 2, 0)));
      x[q] = _mm256_add_ps(one, _mm256_mul_ps(_mm256_set1_ps(100.0f), _mm256_sqrt_ps(in_order)));
    }
    for (std::size_t q = 0; q < Q; ++q) {
      const __m256i bits = _mm256_castps_si256(x[q]);
      special[q] = _mm256_castsi256_ps(_mm256_cmpeq_epi32(_mm256_and_si256(bits, exponent), exponent));
      __m256i e = _mm256_sub_epi32(_mm256_srli_epi32(bits, 23), _mm256_set1_epi32(127));
      __m256 f = _mm256_castsi256_ps(_mm256_or_si256(_mm256_and_si256(bits, _mm256_set1_epi32(0x007fffff)),
                                                     _mm256_set1_epi32(0x3f800000)));
      const __m256 high = _mm256_cmp_ps(f, _mm256_set1_ps(1.41421356f), _CMP_GT_OQ);
      f = _mm256_or_ps(_mm256_and_ps(high, _mm256_mul_ps(f, _mm256_set1_ps(0.5f))),
                       _mm256_andnot_ps(high, f));
      e = _mm256_sub_epi32(e, _mm256_castps_si256(high));
      fe[q] = _mm256_cvtepi32_ps(e);
      u[q] = _mm256_sub_ps(f, one);
      z[q] = _mm256_mul_ps(u[q], u[q]);
      y[q] = _mm256_set1_ps(kLogPoly[0]);
    }
    for (std::size_t k = 1; k < 9; ++k)
      for (std::size_t q = 0; q < Q; ++q)
        y[q] = _mm256_add_ps(_mm256_mul_ps(y[q], u[q]), _mm256_set1_ps(kLogPoly[k]));
    for (std::size_t q = 0; q < Q; ++q) {
      __m256 r = _mm256_mul_ps(_mm256_mul_ps(y[q], u[q]), z[q]);
      r = _mm256_add_ps(r, _mm256_mul_ps(fe[q], _mm256_set1_ps(kLn2Low)));
      r = _mm256_add_ps(r, _mm256_mul_ps(_mm256_set1_ps(-0.5f), z[q]));
      r = _mm256_add_ps(u[q], r);
      r = _mm256_add_ps(r, _mm256_mul_ps(fe[q], _mm256_set1_ps(kLn2High)));
      const __m256 level = _mm256_or_ps(_mm256_and_ps(special[q], x[q]), _mm256_andnot_ps(special[q], r));
      const __m256 d = _mm256_sub_ps(level, _mm256_loadu_ps(previous + j + 8 * q));
      _mm256_storeu_ps(previous + j + 8 * q, level);
      sum[q] = _mm256_add_ps(sum[q], _mm256_max_ps(d, zero));
    }
  }
  for (std::size_t q = 0; q < Q; ++q) _mm256_storeu_ps(lane + 8 * q, sum[q]);
  return j;
}
#endif

#if defined(__x86_64__)
__attribute__((target("avx512f"))) std::size_t avx512_lanes(const float* spec, float* previous,
                                                            std::size_t count, float* lane) noexcept {
  const __m512 one = _mm512_set1_ps(1.0f);
  const __m512 zero = _mm512_setzero_ps();
  const __m512i exponent = _mm512_set1_epi32(0x7f800000);
  // The real and the imaginary parts of sixteen bins from the thirty-two floats of two registers.
  const __m512i reals = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
  const __m512i imaginaries = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
  __m512 sum = zero;
  std::size_t j = 0;
  for (; j + kLanes <= count; j += kLanes) {
    const __m512 a = _mm512_loadu_ps(spec + 2 * j);
    const __m512 b = _mm512_loadu_ps(spec + 2 * j + 16);
    const __m512 re = _mm512_permutex2var_ps(a, reals, b);
    const __m512 im = _mm512_permutex2var_ps(a, imaginaries, b);
    const __m512 x = _mm512_add_ps(
        one, _mm512_mul_ps(_mm512_set1_ps(100.0f),
                           _mm512_sqrt_ps(_mm512_add_ps(_mm512_mul_ps(re, re), _mm512_mul_ps(im, im)))));
    const __m512i bits = _mm512_castps_si512(x);
    const __mmask16 special = _mm512_cmpeq_epi32_mask(_mm512_and_si512(bits, exponent), exponent);
    __m512i e = _mm512_sub_epi32(_mm512_srli_epi32(bits, 23), _mm512_set1_epi32(127));
    __m512 f = _mm512_castsi512_ps(_mm512_or_si512(_mm512_and_si512(bits, _mm512_set1_epi32(0x007fffff)),
                                                   _mm512_set1_epi32(0x3f800000)));
    const __mmask16 high = _mm512_cmp_ps_mask(f, _mm512_set1_ps(1.41421356f), _CMP_GT_OQ);
    f = _mm512_mask_mul_ps(f, high, f, _mm512_set1_ps(0.5f));
    e = _mm512_mask_add_epi32(e, high, e, _mm512_set1_epi32(1));
    const __m512 fe = _mm512_cvtepi32_ps(e);
    const __m512 u = _mm512_sub_ps(f, one);
    const __m512 z = _mm512_mul_ps(u, u);
    __m512 y = _mm512_set1_ps(kLogPoly[0]);
    for (std::size_t k = 1; k < 9; ++k) y = _mm512_add_ps(_mm512_mul_ps(y, u), _mm512_set1_ps(kLogPoly[k]));
    __m512 r = _mm512_mul_ps(_mm512_mul_ps(y, u), z);
    r = _mm512_add_ps(r, _mm512_mul_ps(fe, _mm512_set1_ps(kLn2Low)));
    r = _mm512_add_ps(r, _mm512_mul_ps(_mm512_set1_ps(-0.5f), z));
    r = _mm512_add_ps(u, r);
    r = _mm512_add_ps(r, _mm512_mul_ps(fe, _mm512_set1_ps(kLn2High)));
    const __m512 level = _mm512_mask_blend_ps(special, r, x);
    const __m512 d = _mm512_sub_ps(level, _mm512_loadu_ps(previous + j));
    _mm512_storeu_ps(previous + j, level);
    sum = _mm512_add_ps(sum, _mm512_max_ps(d, zero));
  }
  _mm512_storeu_ps(lane, sum);
  return j;
}
#endif

}  // namespace

FluxLanes best_flux_lanes() noexcept {
#if defined(__x86_64__)
  if (platform::has_avx512()) return FluxLanes::avx512;
  if (platform::has_avx2()) return FluxLanes::avx2;
#endif
#if defined(__SSE2__)
  return FluxLanes::sse2;
#else
  return FluxLanes::scalar;
#endif
}

// The exponent's part plus a polynomial in the mantissa brought within [sqrt(1/2), sqrt(2)). No input
// below 1 comes, so neither zero, negatives nor subnormals need a case.
float log_at_least_one(float x) noexcept {
  const auto bits = std::bit_cast<std::uint32_t>(x);
  if ((bits & 0x7f800000u) == 0x7f800000u) return x;
  auto e = static_cast<std::int32_t>(bits >> 23) - 127;
  float f = std::bit_cast<float>((bits & 0x007fffffu) | 0x3f800000u);
  if (f > 1.41421356f) {
    f = f * 0.5f;
    e += 1;
  }
  const auto fe = static_cast<float>(e);
  const float u = f - 1.0f;
  const float z = u * u;
  float y = kLogPoly[0];
  for (std::size_t k = 1; k < 9; ++k) y = y * u + kLogPoly[k];
  float r = y * u * z;
  r = r + fe * kLn2Low;
  r = r + -0.5f * z;
  r = u + r;
  return r + fe * kLn2High;
}

float spectral_flux(const float* spec, float* previous, std::size_t count, FluxLanes lanes) noexcept {
  float lane[kLanes] = {};
  std::size_t j = 0;
  switch (lanes) {
#if defined(__x86_64__)
    case FluxLanes::avx512:
      j = avx512_lanes(spec, previous, count, lane);
      break;
    case FluxLanes::avx2:
      j = avx2_lanes(spec, previous, count, lane);
      break;
#endif
#if defined(__SSE2__)
    case FluxLanes::sse2:
      j = sse2_lanes(spec, previous, count, lane);
      break;
#endif
    default:
      for (; j + kLanes <= count; j += kLanes)
        for (std::size_t k = 0; k < kLanes; ++k) lane[k] += rise_of(spec, previous, j + k);
  }
  float total = add_lanes(lane);
  for (; j < count; ++j) total += rise_of(spec, previous, j);
  return total;
}

}  // namespace halvorin::dsp::offline::detail
