#pragma once
// Whole-file sample buffers run to hundreds of megabytes. Filling fresh memory page by page costs one
// fault per 4 KiB, which dominates a plain conversion; asking for transparent huge pages on the buffer
// cuts that to one fault per 2 MiB where the system allows it. Only advice: nothing changes if refused.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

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

// Faults in the whole pages inside [data, data + bytes) in one call, for fresh memory the caller is about to
// write: a fault taken page by page as the memory is first written costs several times more per page,
// most of all on a virtual machine, and a render's buffers run to thousands of pages. Only advice: on a
// system without it (before Linux 5.14) the pages are faulted in as they are written.
inline void populate_pages(const void* data, std::size_t bytes) noexcept {
  constexpr int kPopulateWrite = 23;  // MADV_POPULATE_WRITE, which the C library's headers may not name yet
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + page - 1) / page * page;
  const std::uintptr_t last = (begin + bytes) / page * page;
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, kPopulateWrite);
}

// Room for `n` elements whose fresh pages are faulted in at once (`populate_pages`) before anything is
// written to them; the list is left as it was (empty, where it is new).
template <class T>
void reserve_populated(std::vector<T>& v, std::size_t n) {
  if (v.capacity() >= n) return;
  v.reserve(n);
  populate_pages(v.data() + v.size(), (v.capacity() - v.size()) * sizeof(T));
}

// A request of at least `bytes` that the C library maps apart as a whole number of huge pages, which the
// system then places on a huge page boundary: a large request goes to its own mapping with 24 bytes of the
// allocator's own before and around the block. Without that, the pages between a mapping's start and its
// first huge page boundary, and after its last, are held and faulted in 4 KiB at a time.
inline std::size_t huge_request(std::size_t bytes) noexcept {
  constexpr std::size_t kHuge = std::size_t{1} << 21, kOwn = 24;
  if (bytes < 2 * kHuge) return bytes;
  return (bytes + kOwn + kHuge - 1) / kHuge * kHuge - kOwn;
}

// What becomes of the first huge page of a block asked for with `huge_request`. The allocator wrote its
// header into it before the advice, which leaves it to be held in 4 KiB pages. `Collapse` makes it one
// huge page at once, while it holds nothing else (Linux 6.1 and later; older systems refuse, and nothing
// changes): that faults in a whole huge page and holds the process's memory map meanwhile. `Keep` leaves
// it in small pages, for a caller that faults them in where that costs less.
enum class FirstPage { Collapse, Keep };

// `prefer_huge_pages` for a block asked for with `huge_request`: the huge pages that hold any of it, the
// allocator's own bytes around it included.
inline void prefer_whole_huge_pages(const void* data, std::size_t bytes,
                                    FirstPage first_page = FirstPage::Collapse) noexcept {
#ifdef MADV_HUGEPAGE
  constexpr std::uintptr_t kHuge = std::uintptr_t{1} << 21;
  if (bytes < 2 * kHuge) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = begin & ~(kHuge - 1);
  const std::uintptr_t last = (begin + bytes + kHuge - 1) & ~(kHuge - 1);
  ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  constexpr int kCollapse = 25;  // MADV_COLLAPSE, which the C library's headers may not name yet
  if (first_page == FirstPage::Collapse && first != begin)
    ::madvise(reinterpret_cast<void*>(first), kHuge, kCollapse);
#else
  (void)data;
  (void)bytes;
  (void)first_page;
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

// An empty list with room for at least `n` floats, its fresh memory advised before anything is written to
// it.
inline std::vector<float> reserved_floats(std::size_t n, FirstPage first_page = FirstPage::Collapse) {
  std::vector<float> v;
  v.reserve(std::max(n, huge_request(n * sizeof(float)) / sizeof(float)));
  prefer_whole_huge_pages(v.data(), v.capacity() * sizeof(float), first_page);
  return v;
}

// Gives the whole pages inside [data, data + bytes) back to the system, for memory of the caller's that
// it has read for the last time: a whole file read into memory, written out a stretch at a time, need not
// stay resident beside its output. Those pages read as zeros afterwards; the bytes of the partial pages at
// either end are kept. Only advice: nothing changes if refused.
inline void release_pages(std::uint8_t* data, std::size_t bytes) noexcept {
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + page - 1) / page * page;
  const std::uintptr_t last = (begin + bytes) / page * page;
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

// Gives back the memory of a buffer read once, front to back, as the reader reports each stretch it is done
// with: a huge page's worth at a time, never part of one, for giving back part of a huge page splits it
// into small pages, which costs more than the early release saves while the rest is still being read.
// Once the reader is done with the whole buffer, all of it goes. A stretch that leaves a gap after those
// reported before is not counted (the reader went out of order): only memory before every byte still to
// be read is given back, and what stays goes with the buffer.
class ReleaseBehind {
 public:
  static constexpr std::size_t kHugeBytes = HugePageFloats::kHugeBytes;

  explicit ReleaseBehind(std::span<std::uint8_t> buffer) noexcept
      : data_(buffer.data()), size_(buffer.size()) {}

  void finished(std::span<const std::uint8_t> part) noexcept {
    if (part.empty() || part.data() < data_) return;
    const auto at = static_cast<std::size_t>(part.data() - data_);
    if (at > done_ || part.size() > size_ - at) return;
    done_ = std::max(done_, at + part.size());
    const auto begin = reinterpret_cast<std::uintptr_t>(data_);
    const std::uintptr_t boundary = (begin + done_) & ~std::uintptr_t{kHugeBytes - 1};
    const std::size_t upto = done_ == size_ ? size_ : boundary > begin ? boundary - begin : 0;
    if (upto <= released_) return;
    release_pages(data_ + released_, upto - released_);
    released_ = upto;
  }

 private:
  std::uint8_t* data_;
  std::size_t size_;
  std::size_t done_ = 0;      // every byte before this one has been read for the last time
  std::size_t released_ = 0;  // every whole page before this byte has been given back
};

// `n` zeros in memory advised as `reserved_floats` does.
inline std::vector<float> zeroed_floats(std::size_t n) {
  std::vector<float> v = reserved_floats(n);
  v.resize(n);
  return v;
}

}  // namespace halvorin::platform
