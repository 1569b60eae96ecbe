#pragma once
// Stored samples decoded in vector registers, for code that converts them where it uses them rather than
// through a buffer of floats: the same values `pcm::read_frames` gives. Built for AVX2 only: callers take
// these paths where `platform::has_avx2()` says the processor has it.

#include <halvorin/platform/intrinsics.hpp>

#include <cstdint>

namespace halvorin::audio_io::pcm {

// Eight little-endian signed 24-bit samples as floats: each sample's three bytes become the top of a 32-bit
// integer, whose conversion to float and scaling by 2^-31 are exact (24 significant bits), the value the
// double-precision way gives. Reads 4 bytes past the eighth sample.
__attribute__((target("avx2"), always_inline)) inline __m256 int24_eight(const std::uint8_t* q) {
  const __m256i place = _mm256_setr_epi8(-1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11,  //
                                         -1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11);
  const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
  const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 12));
  const __m256i both = _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
  return _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_shuffle_epi8(both, place)), _mm256_set1_ps(0x1p-31f));
}

// Eight stereo frames, four in each of `a` and `b` as they lie (L0 R0 L1 R1 | L2 R2 L3 R3 and L4 ... R7),
// parted into their two channels in frame order.
__attribute__((target("avx2"), always_inline)) inline void part_stereo(__m256 a, __m256 b, __m256& left,
                                                                       __m256& right) {
  const __m256 l = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));  // L0 L1 L4 L5 | L2 L3 L6 L7
  const __m256 r = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
  left = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(l), 0xD8));
  right = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(r), 0xD8));
}

// Eight stereo frames of such samples (48 bytes) parted into their two channels, in frame order. Reads 4
// bytes past the last sample.
__attribute__((target("avx2"), always_inline)) inline void int24_stereo_eight(const std::uint8_t* p,
                                                                              __m256& left, __m256& right) {
  part_stereo(int24_eight(p), int24_eight(p + 24), left, right);
}

// Eight little-endian 32-bit float samples (32 bytes), those that are not finite as silence, as the
// float readers give them.
__attribute__((target("avx2"), always_inline)) inline __m256 float_eight(const std::uint8_t* q) {
  const __m256 v = _mm256_loadu_ps(reinterpret_cast<const float*>(q));
  const __m256 size = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), v);
  return _mm256_and_ps(v, _mm256_cmp_ps(size, _mm256_set1_ps(__builtin_inff()), _CMP_LT_OQ));
}

// Eight stereo frames of such samples (64 bytes) parted into their two channels, in frame order.
__attribute__((target("avx2"), always_inline)) inline void float_stereo_eight(const std::uint8_t* p,
                                                                              __m256& left, __m256& right) {
  part_stereo(float_eight(p), float_eight(p + 32), left, right);
}

// One such sample, the way the vector form gives it.
inline float int24_one(const std::uint8_t* p) noexcept {
  const std::uint32_t v = std::uint32_t{p[0]} << 8 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 24;
  return static_cast<float>(static_cast<std::int32_t>(v)) * 0x1p-31f;
}

}  // namespace halvorin::audio_io::pcm
