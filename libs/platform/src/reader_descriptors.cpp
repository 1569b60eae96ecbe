#include "reader_descriptors.hpp"

#include <halvorin/platform/reading.hpp>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

namespace halvorin::platform {

namespace detail {

// Least recently used first out, and a descriptor opened again while the cache is full is not kept past
// its reads (see `acquire`). One lock for every reader of the process: it is taken once per read of
// a few hundred kilobytes, never per sample.
class ReaderCache {
 public:
  static ReaderCache& instance() {
    // Never destroyed: readers held by static objects may go after it would have.
    static auto* cache = new ReaderCache;
    return *cache;
  }

  void adopt(ReaderSlot& slot, int fd) {
    std::vector<int> closing;
    {
      std::lock_guard lock(mutex_);
      slot.fd_ = fd;
      // The cache is full: as with a descriptor opened again (see `acquire`), this one serves the new
      // reader's first reads and closes after them, rather than putting out one the cache keeps; a
      // session of more media than descriptors then keeps those of the first it opened, and reads the
      // others as the cache cannot hold them (their bytes kept instead, where they are few). Only a few
      // wait for their first read at once (readers are read as they are opened, a thread each): past
      // that, the least recently used is put out as before.
      if (count_ >= limit_ && waiting_ < std::min<std::size_t>(limit_ / 64, 64)) {
        slot.passing_ = true;
        slot.waiting_ = true;
        ++waiting_;
        return;
      }
      link(slot);
      trim(closing);
    }
    close_all(closing);
  }

  void forget(ReaderSlot& slot, bool only_alone = false) noexcept {
    int fd = -1;
    {
      std::lock_guard lock(mutex_);
      if (only_alone && slot.users_ != 1) return;
      if (slot.fd_ >= 0 && !slot.passing_) unlink(slot);
      served(slot);
      slot.passing_ = false;
      fd = std::exchange(slot.fd_, -1);
    }
    if (fd >= 0) ::close(fd);
  }

  IoResult<int> acquire(ReaderSlot& slot, const std::function<IoResult<int>()>& reopen) {
    {
      std::lock_guard lock(mutex_);
      if (slot.fd_ >= 0) {
        ++slot.users_;
        served(slot);
        if (!slot.passing_) {
          unlink(slot);
          link(slot);
        }
        return slot.fd_;
      }
    }
    // Opened outside the lock: other readers go on meanwhile.
    auto opened = reopen();
    if (!opened) return opened;
    std::vector<int> closing;
    int fd = -1;
    {
      std::lock_guard lock(mutex_);
      if (slot.fd_ >= 0) {
        closing.push_back(*opened);  // another reader of the same file was quicker
      } else if (count_ >= limit_) {
        // The cache is full: this descriptor serves the reads under way and closes after them, rather
        // than putting out one the cache keeps. A command that reads more files than the cache holds,
        // one after another (a save or a render of a session of tens of thousands of media), then opens
        // again only those the cache does not hold; putting out the least recently used instead would
        // put out each file just before its turn came again, and open every one of them.
        slot.fd_ = *opened;
        slot.passing_ = true;
      } else {
        slot.fd_ = *opened;
        link(slot);
      }
      ++slot.users_;
      fd = slot.fd_;
      trim(closing);
    }
    close_all(closing);
    return fd;
  }

  void release(ReaderSlot& slot) noexcept {
    std::vector<int> closing;
    {
      std::lock_guard lock(mutex_);
      if (--slot.users_ == 0 && slot.passing_) {
        slot.passing_ = false;
        closing.push_back(std::exchange(slot.fd_, -1));
      }
      trim(closing);
    }
    close_all(closing);
  }

  bool shed() noexcept {
    std::vector<int> closing;
    {
      std::lock_guard lock(mutex_);
      evict_until(0, closing);
    }
    close_all(closing);
    return !closing.empty();
  }

  void set_limit(std::size_t n) {
    std::vector<int> closing;
    {
      std::lock_guard lock(mutex_);
      limit_ = n == 0 ? default_limit() : n;
      trim(closing);
    }
    close_all(closing);
  }

  std::size_t open_count() {
    std::lock_guard lock(mutex_);
    return count_;
  }

  bool passing(const ReaderSlot& slot) noexcept {
    std::lock_guard lock(mutex_);
    return slot.passing_;
  }

 private:
  ReaderCache() : limit_(default_limit()) {}

  // All but a few thousand of what the process may open, and at least a quarter of it: the rest stays for
  // the files it writes, its plug-ins' pipes and whatever the libraries it loads open, which a few thousand
  // serve however many media there are. Where the system allows that many, a session of tens of
  // thousands of media files keeps them all open: a command that reads each of them (a render per clip
  // of a long playlist) then opens none again, where a smaller cache would reopen every file it reads.
  static std::size_t default_limit() {
    rlimit limit{};
    std::size_t soft = 1024;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0)
      soft =
          limit.rlim_cur == RLIM_INFINITY ? std::size_t{1} << 20 : static_cast<std::size_t>(limit.rlim_cur);
    constexpr std::size_t kKeptFree = 4096;
    return std::clamp<std::size_t>(std::max(soft / 4, soft > kKeptFree ? soft - kKeptFree : 0), 16,
                                   std::size_t{1} << 16);
  }

  void link(ReaderSlot& slot) noexcept {
    slot.older_ = newest_;
    slot.newer_ = nullptr;
    if (newest_ != nullptr) newest_->newer_ = &slot;
    newest_ = &slot;
    if (oldest_ == nullptr) oldest_ = &slot;
    ++count_;
  }

  void unlink(ReaderSlot& slot) noexcept {
    (slot.newer_ != nullptr ? slot.newer_->older_ : newest_) = slot.older_;
    (slot.older_ != nullptr ? slot.older_->newer_ : oldest_) = slot.newer_;
    slot.newer_ = slot.older_ = nullptr;
    --count_;
  }

  // A descriptor adopted while the cache was full is no longer waiting for its first read.
  void served(ReaderSlot& slot) noexcept {
    if (!slot.waiting_) return;
    slot.waiting_ = false;
    --waiting_;
  }

  // Descriptors in use are passed over: they stay until their reads are done.
  void evict_until(std::size_t keep, std::vector<int>& closing) {
    for (ReaderSlot* s = oldest_; s != nullptr && count_ > keep;) {
      ReaderSlot* newer = s->newer_;
      if (s->users_ == 0) {
        unlink(*s);
        closing.push_back(std::exchange(s->fd_, -1));
      }
      s = newer;
    }
  }

  // Over the limit, an eighth of it (up to 64) goes at once: a command that reads more files than the cache
  // holds, one after another, then closes them a group at a time, and the group's descriptors, opened one
  // after another, are mostly numbered one after another (see close_all).
  void trim(std::vector<int>& closing) {
    if (count_ > limit_) evict_until(limit_ - std::min<std::size_t>(limit_ / 8, 63), closing);
  }

  // Each run of consecutive numbers in one call: every number of a run is a descriptor of the cache's
  // that no reader uses, so the call closes nothing else.
  static void close_all(std::vector<int>& fds) noexcept {
    std::ranges::sort(fds);
    for (std::size_t i = 0; i < fds.size();) {
      std::size_t j = i + 1;
      while (j < fds.size() && fds[j] == fds[j - 1] + 1) ++j;
      if (j - i == 1 ||
          ::close_range(static_cast<unsigned>(fds[i]), static_cast<unsigned>(fds[j - 1]), 0) != 0)
        for (std::size_t k = i; k < j; ++k) ::close(fds[k]);
      i = j;
    }
  }

  std::mutex mutex_;
  ReaderSlot* newest_ = nullptr;
  ReaderSlot* oldest_ = nullptr;
  std::size_t count_ = 0;
  std::size_t limit_;
  std::size_t waiting_ = 0;  // descriptors adopted while the cache was full, not acquired yet
};

ReaderSlot::ReaderSlot(int fd) {
  if (fd >= 0) ReaderCache::instance().adopt(*this, fd);
}

ReaderSlot::~ReaderSlot() {
  ReaderCache::instance().forget(*this);
}

IoResult<int> ReaderSlot::acquire(const std::function<IoResult<int>()>& reopen) {
  return ReaderCache::instance().acquire(*this, reopen);
}

void ReaderSlot::release() noexcept {
  ReaderCache::instance().release(*this);
}

void ReaderSlot::forget_if_alone() noexcept {
  ReaderCache::instance().forget(*this, true);
}

bool ReaderSlot::passing() const noexcept {
  return ReaderCache::instance().passing(*this);
}

bool shed_reader_descriptors() noexcept {
  return ReaderCache::instance().shed();
}

}  // namespace detail

void limit_reader_descriptors(std::size_t n) {
  detail::ReaderCache::instance().set_limit(n);
}

std::size_t reader_descriptors() {
  return detail::ReaderCache::instance().open_count();
}

void raise_open_file_limit() noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace halvorin::platform
