#pragma once
// Whole-file sample buffers run to hundreds of megabytes. Filling fresh memory page by page costs one
// fault per 4 KiB, which dominates a plain conversion; asking for transparent huge pages on the buffer
// cuts that to one fault per 2 MiB where the system allows it. Only advice: nothing changes if refused.

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include <sys/mman.h>

namespace halvorin::platform {

// Call on memory not yet touched (a fresh reservation), before it is filled.
inline void prefer_huge_pages(const void* data, std::size_t bytes) noexcept {
#ifdef MADV_HUGEPAGE
  constexpr std::uintptr_t kHuge = std::uintptr_t{1} << 21;
  if (bytes < 2 * kHuge) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t last = (begin + bytes) & ~(kHuge - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

// Fresh memory for `floats` floats (at most a huge page's worth) that starts on a huge page boundary and is
// asked to be held in one huge page: the first write faults it in once rather than page by page. It is
// not cleared. Null when there is no memory.
class HugePageFloats {
 public:
  static constexpr std::size_t kHugeBytes = std::size_t{1} << 21;

  explicit HugePageFloats(std::size_t floats) noexcept {
    if (floats == 0 || floats * sizeof(float) > kHugeBytes) return;
    // Twice the page, so that a whole page lies inside wherever the allocation falls.
    block_ = static_cast<float*>(::operator new(2 * kHugeBytes, std::nothrow));
    if (block_ == nullptr) return;
    const auto at = (reinterpret_cast<std::uintptr_t>(block_) + kHugeBytes - 1) & ~(kHugeBytes - 1);
    data_ = reinterpret_cast<float*>(at);
#ifdef MADV_HUGEPAGE
    ::madvise(data_, kHugeBytes, MADV_HUGEPAGE);
#endif
  }
  HugePageFloats(const HugePageFloats&) = delete;
  HugePageFloats& operator=(const HugePageFloats&) = delete;
  ~HugePageFloats() {
    ::operator delete(block_);
  }

  float* data() const noexcept {
    return data_;
  }

 private:
  float* block_ = nullptr;
  float* data_ = nullptr;
};

// An empty list with room for `n` floats, its fresh memory advised before anything is written to it.
inline std::vector<float> reserved_floats(std::size_t n) {
  std::vector<float> v;
  v.reserve(n);
  prefer_huge_pages(v.data(), n * sizeof(float));
  return v;
}

// `n` zeros in memory advised as `reserved_floats` does.
inline std::vector<float> zeroed_floats(std::size_t n) {
  std::vector<float> v = reserved_floats(n);
  v.resize(n);
  return v;
}

}  // namespace halvorin::platform
