#pragma once
// How wide the vector paths may go. Every level gives the same bytes; the processor's best is taken, and
// tests name each level in turn so that all of them are checked on one machine.

#include <halvorin/platform/cpu.hpp>

namespace halvorin::audio_io::detail {

enum class Level { scalar, avx2, avx512 };

inline Level best_level() noexcept {
  if (platform::has_avx512()) return Level::avx512;
  return platform::has_avx2() ? Level::avx2 : Level::scalar;
}

}  // namespace halvorin::audio_io::detail
