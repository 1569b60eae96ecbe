#pragma once
// What the processor offers beyond the baseline the code is built for. Vector paths compiled for AVX2 or
// AVX-512 are taken only where the processor has them; the answer is asked once per process.

namespace halvorin::platform {

inline bool has_avx2() noexcept {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

// The 512-bit set the wide paths are written for: the foundation, 64-bit multiplies and conversions (DQ),
// byte masks (BW), the same on 128- and 256-bit vectors (VL) and byte permutes across a vector (VBMI).
inline bool has_avx512() noexcept {
  static const bool yes = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
                          __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
                          __builtin_cpu_supports("avx512vbmi");
  return yes;
}

// 52-bit integer multiply-adds on 512-bit vectors (IFMA), with the foundation they need.
inline bool has_avx512_ifma() noexcept {
  static const bool yes = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512ifma");
  return yes;
}

}  // namespace halvorin::platform
