#pragma once
// What the processor offers beyond the baseline the code is built for. Vector paths compiled for AVX2 are
// taken only where the processor has it; the answer is asked once per process.

namespace halvorin::platform {

inline bool has_avx2() noexcept {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

}  // namespace halvorin::platform
