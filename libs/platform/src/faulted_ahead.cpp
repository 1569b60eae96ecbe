#include <halvorin/platform/faulted_ahead.hpp>
#include <halvorin/platform/huge_pages.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <mutex>

#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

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
constexpr std::size_t kPieces = 128;  // about 15 MiB ahead at a time, at most
// Blocks above this are mapped apart or faulted in by their own advice.
constexpr std::size_t kSmallBlock = 64 * 1024;
// What the allocator keeps beside each block.
constexpr std::size_t kBlockOverhead = 16;
constexpr std::size_t kHuge = std::size_t{1} << 21;

#if !defined(HALVORIN_ADDRESS_SANITIZER)

// Whether the pieces lie one after another, each where the one before ends (but for the allocator's own
// bytes between them): taken from fresh memory at the end of the heap, and back as one free stretch.
bool side_by_side(const std::array<void*, kPieces>& pieces, std::size_t n) noexcept {
  for (std::size_t i = 1; i < n; ++i) {
    const auto before = reinterpret_cast<std::uintptr_t>(pieces[i - 1]);
    const auto at = reinterpret_cast<std::uintptr_t>(pieces[i]);
    if (at < before + kPiece || at > before + kPiece + 64) return false;
  }
  return true;
}

// Whether fewer than one page in eight of the huge page at `at` is held: memory the allocator has only
// written its own few bytes into, not memory given out and used before.
bool mostly_fresh(std::uintptr_t at) noexcept {
  constexpr std::size_t kPages = kHuge / 4096;
  std::array<unsigned char, kPages> held{};
  if (::mincore(reinterpret_cast<void*>(at), kHuge, held.data()) != 0) return false;
  std::size_t count = 0;
  for (unsigned char h : held) count += h & 1u;
  return count < kPages / 8;
}

// Faults in memory of ours, in huge pages where it is fresh: the allocator's bytes written into it when
// it was cut into pieces left the system holding it in small pages, so each huge page's worth is given back
// first (Linux 6.14 and later then also lets go of the table of its small pages), advised, and faulted in
// whole. Memory used before, or where no huge page can be had, is faulted in page by page.
void fault_in(void* data, std::size_t bytes) noexcept {
#ifdef MADV_HUGEPAGE
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t last = (begin + bytes) & ~(kHuge - 1);
  for (std::uintptr_t at = first; at < last; at += kHuge) {
    if (!mostly_fresh(at)) continue;
    ::madvise(reinterpret_cast<void*>(at), kHuge, MADV_DONTNEED);
    ::madvise(reinterpret_cast<void*>(at), kHuge, MADV_HUGEPAGE);
  }
#endif
  populate_pages(data, bytes);
}

#endif

}  // namespace

#if !defined(HALVORIN_ADDRESS_SANITIZER)
namespace {

constexpr int kMappedApart = 32 << 20;
constexpr std::size_t kKeptFree = std::size_t{64} << 20;
constexpr std::size_t kMostAhead = std::size_t{1} << 30;
constexpr int kDefaultPad = 128 << 10;

}  // namespace
#endif

void set_up_heap() noexcept {
#if !defined(HALVORIN_ADDRESS_SANITIZER)
  ::mallopt(M_MMAP_THRESHOLD, kMappedApart);
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kKeptFree));
  grow_heap_ahead(std::size_t{48} << 20);
#endif
}

void grow_heap_ahead(std::size_t bytes) noexcept {
#if defined(HALVORIN_ADDRESS_SANITIZER)
  (void)bytes;
#else
  static std::mutex one_at_a_time;
  std::lock_guard lock(one_at_a_time);
  // Under a cap the room is left for what the program needs.
  struct rlimit cap {};
  if (::getrlimit(RLIMIT_AS, &cap) != 0 || cap.rlim_cur != RLIM_INFINITY) return;
  bytes = std::min(bytes, kMostAhead);
  const std::size_t room = ::mallinfo2().keepcost;  // free at the end already
  if (room >= bytes) return;
  // A block larger than the room at the end, and below the size mapped apart, grows the end by the pad as
  // well; it goes back at once, and the growth stays, untouched, while less than is kept free.
  const std::size_t probe = room + (std::size_t{64} << 10);
  if (probe >= static_cast<std::size_t>(kMappedApart)) return;
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(std::max(kKeptFree, bytes + (std::size_t{16} << 20))));
  ::mallopt(M_TOP_PAD, static_cast<int>(bytes));
  void* block = std::malloc(probe);
  const auto end = reinterpret_cast<std::uintptr_t>(::sbrk(0));
  ::mallopt(M_TOP_PAD, kDefaultPad);
  if (block == nullptr) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(block);
  // A block given from freed memory inside, or mapped apart where the end could not grow, grew nothing.
  if (end > begin && end - begin <= probe + bytes + (std::size_t{4} << 20))
    prefer_huge_pages(block, static_cast<std::size_t>(end - begin));
  std::free(block);
#endif
}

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
  const std::size_t want = pieces_;
  pieces_ = std::min(2 * pieces_, kPieces);
  for (; n < want; ++n) {
    pieces[n] = std::malloc(kPiece);
    if (pieces[n] == nullptr) break;
  }
  if (n == 0) return;
  const bool stretch = n > 2 && side_by_side(pieces, n - 1);
  if (!stretch)
    for (std::size_t i = 0; i + 1 < n; ++i) populate_pages(pieces[i], kPiece);
  std::free(held_);
  held_ = pieces[n - 1];
  for (std::size_t i = 0; i + 1 < n; ++i) std::free(pieces[i]);
  const std::size_t ahead = (n - 1) * kPiece;
  left_ = ahead - std::min(ahead, bytes);
  if (!stretch) return;
  // The pieces went back as one free stretch, which the next blocks are given from. It is taken back whole
  // for as long as it is faulted in, so that no block of anyone else's lies in it meanwhile.
  if (void* whole = std::malloc(ahead)) {
    fault_in(whole, ahead);
    std::free(whole);
  }
#endif
}

}  // namespace halvorin::platform
