#pragma once
// A run of many small buffers that are kept (a render per clip of a long playlist, each clip's audio then
// held by the session) takes fresh memory from the C library a few kilobytes at a time, and the system
// faults it in 4 KiB at a time as each buffer is first written: on a virtual machine such a fault costs far
// more than writing the page. `FaultedAhead` has the memory the next buffers will be given faulted in a
// few megabytes at a time before the allocator hands it out, in huge pages where the memory is fresh.

#include <cstddef>

namespace halvorin::platform {

// Sets up the C library's memory for a program that goes on to take millions of small blocks (a session
// of thousands of media: its document parsed, its clips and sources) and large ones that come and go (a
// medium's bytes, a document written). The library starts out mapping every block over 128 KiB afresh and
// handing freed memory back at once, raising both bounds only as such blocks are freed, so the same pages
// were faulted in again and again: the bounds are set from the start to the most they would rise to
// (blocks up to 32 MiB come from freed memory; up to 64 MiB free at the end is kept). Where the address
// space is not capped, 48 MiB of it are made ready ahead (`grow_heap_ahead`). Call once, from the main
// thread, before the work starts.
void set_up_heap() noexcept;

// Grows the memory small blocks are given from at once until `bytes` of it are free at its end (at most
// 1 GiB), untouched, and advises the growth as huge pages: the program's next blocks are faulted in 2 MiB at
// a time rather than 4 KiB, where the system allows it, and the memory is kept rather than handed back
// while the program frees and takes again. For a caller that is about to take that much (a session read
// from its document). Nothing where the address space is capped. Only advice: nothing changes if refused.
void grow_heap_ahead(std::size_t bytes) noexcept;

class FaultedAhead {
 public:
  FaultedAhead() = default;
  FaultedAhead(const FaultedAhead&) = delete;
  FaultedAhead& operator=(const FaultedAhead&) = delete;
  ~FaultedAhead();

  // Called before `blocks` blocks of `block_bytes` each are allocated: when less than they take is left
  // of the memory faulted in ahead, more is: 2 MiB the first time, twice as much each time after, up to
  // 15 MiB. Blocks large enough for the allocator to map apart are left alone. Only advice: the blocks are
  // the allocator's to place as ever, and nothing changes if memory is short.
  void before(std::size_t blocks, std::size_t block_bytes) noexcept;

 private:
  // The last piece faulted in, kept until the next: it lies between the pieces given back and the end of
  // the allocator's memory, so that they stay with it rather than going back to the system.
  void* held_ = nullptr;
  std::size_t left_ = 0;
  // Pieces faulted in the next time: a few at first, for a run that may be of one buffer, twice as many
  // each time after.
  std::size_t pieces_ = 16;
};

}  // namespace halvorin::platform
