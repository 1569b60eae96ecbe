#include <halvorin/platform/faulted_ahead.hpp>
#include <halvorin/platform/huge_pages.hpp>

#include <algorithm>
#include <array>
#include <cstdlib>

// GCC names the address sanitizer with a macro, Clang as a feature.
#if defined(__SANITIZE_ADDRESS__)
#define HALVORIN_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HALVORIN_ADDRESS_SANITIZER 1
#endif
#endif

namespace halvorin::platform {

namespace {

// Pieces below the C library's threshold for blocks mapped apart (128 KiB unless raised): they come from,
// and go back to, the memory small blocks are given from.
constexpr std::size_t kPiece = 120 * 1024;
constexpr std::size_t kPieces = 64;  // about 7.5 MiB ahead at a time
// Blocks above this are mapped apart or faulted in by their own advice.
constexpr std::size_t kSmallBlock = 64 * 1024;
// What the allocator keeps beside each block.
constexpr std::size_t kBlockOverhead = 16;

}  // namespace

FaultedAhead::~FaultedAhead() {
  std::free(held_);
}

void FaultedAhead::before(std::size_t blocks, std::size_t block_bytes) noexcept {
#if defined(HALVORIN_ADDRESS_SANITIZER)
  // The sanitizer's allocator keeps freed memory out of use for a while: nothing to gain, memory to lose.
  (void)blocks;
  (void)block_bytes;
#else
  if (block_bytes == 0 || block_bytes > kSmallBlock || blocks > kPiece) return;
  const std::size_t bytes = blocks * (block_bytes + kBlockOverhead);
  if (left_ >= bytes) {
    left_ -= bytes;
    return;
  }
  std::array<void*, kPieces> pieces{};
  std::size_t n = 0;
  for (; n < kPieces; ++n) {
    pieces[n] = std::malloc(kPiece);
    if (pieces[n] == nullptr) break;
    populate_pages(pieces[n], kPiece);
  }
  if (n == 0) return;
  std::free(held_);
  held_ = pieces[n - 1];
  for (std::size_t i = 0; i + 1 < n; ++i) std::free(pieces[i]);
  left_ = (n - 1) * kPiece;
  left_ -= std::min(left_, bytes);
#endif
}

}  // namespace halvorin::platform
