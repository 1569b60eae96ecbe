#pragma once
// The descriptors of files open for reading by position, kept as a bounded cache shared by the process: a
// session of ten thousand media files must not hold ten thousand descriptors and run the process out of
// them. A descriptor not used lately is closed; its file is opened again by its owner when next read.

#include <halvorin/platform/files.hpp>

#include <cstddef>
#include <functional>

namespace halvorin::platform::detail {

// One file's place in the cache. A descriptor handed out by `acquire` stays open until the matching
// `release`, whatever the cache's size.
class ReaderSlot {
 public:
  // Takes an open descriptor into the cache; with -1, holds none yet: the first `acquire` opens it.
  explicit ReaderSlot(int fd);
  ReaderSlot(const ReaderSlot&) = delete;
  ReaderSlot& operator=(const ReaderSlot&) = delete;
  ~ReaderSlot();

  // The descriptor, opened by `reopen` when the cache has closed it.
  IoResult<int> acquire(const std::function<IoResult<int>()>& reopen);
  void release() noexcept;
  // Closes the descriptor when the one reader using it is the caller; the next acquire reopens.
  void forget_if_alone() noexcept;
  // Whether the descriptor (acquired by the caller) closes once its reads are done: the cache was full.
  bool passing() const noexcept;

 private:
  friend class ReaderCache;
  int fd_ = -1;
  int users_ = 0;
  bool passing_ = false;  // held only while in use: opened again when the cache was full
  bool waiting_ = false;  // adopted while the cache was full, and not acquired yet
  ReaderSlot* newer_ = nullptr;
  ReaderSlot* older_ = nullptr;
};

// Closes every cached descriptor no read is using; whether it closed any. For a process that has run out
// of descriptors: the open that failed can be tried again.
bool shed_reader_descriptors() noexcept;

}  // namespace halvorin::platform::detail
