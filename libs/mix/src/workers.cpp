#include <halvorin/mix/workers.hpp>

#include <tbb/global_control.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <new>
#include <thread>
#include <vector>

namespace halvorin::mix {
namespace {

// Threads a render starts besides the pool: the followers of a bounce, the one that faults the result's
// memory in, the one that closes a replaced file. They are left room for.
constexpr std::size_t kHelperThreads = 4;

bool limited(int resource, rlim_t below) {
  rlimit lim{};
  return ::getrlimit(resource, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < below;
}

// How many threads with a stack of `stack` bytes can start now, up to `most`. They wait until all are
// counted, so that each holds its place, and then end.
std::size_t threads_that_start(std::size_t most, std::size_t stack) {
  std::atomic<bool> release{false};
  auto wait = [](void* flag) -> void* {
    auto* r = static_cast<std::atomic<bool>*>(flag);
    while (!r->load(std::memory_order_acquire)) r->wait(false, std::memory_order_acquire);
    return nullptr;
  };
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) return 0;
  if (stack > 0) (void)::pthread_attr_setstacksize(&attr, stack);
  std::vector<pthread_t> started;
  started.reserve(most);
  for (std::size_t i = 0; i < most; ++i) {
    pthread_t t;
    if (::pthread_create(&t, &attr, +wait, &release) != 0) break;
    started.push_back(t);
  }
  ::pthread_attr_destroy(&attr);
  release.store(true, std::memory_order_release);
  release.notify_all();
  for (pthread_t t : started) ::pthread_join(t, nullptr);
  return started.size();
}

// Has every worker of the pool start now: a task per thread, each waiting (a little while at most) until
// all have begun, so that no worker can pick up two of them.
void start_pool(std::size_t threads) {
  std::atomic<std::size_t> begun{0};
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  tbb::parallel_for(
      std::size_t{0}, threads,
      [&](std::size_t) {
        begun.fetch_add(1, std::memory_order_acq_rel);
        while (begun.load(std::memory_order_acquire) < threads && std::chrono::steady_clock::now() < until)
          std::this_thread::yield();
      },
      tbb::simple_partitioner());
}

void start_workers(bool capped_memory) {
  // Each thread's first allocation would reserve a heap of 64 MiB of address space of its own.
  if (capped_memory) (void)::mallopt(M_ARENA_MAX, 2);
  const auto wanted = static_cast<std::size_t>(std::max(tbb::info::default_concurrency(), 1));
  const auto stack = tbb::global_control::active_value(tbb::global_control::thread_stack_size);
  const std::size_t room = threads_that_start(wanted - 1 + kHelperThreads, stack);
  const std::size_t workers = room > kHelperThreads ? room - kHelperThreads : 0;
  const std::size_t threads = std::min(wanted, workers + 1);
  // Kept to the end: lifting the limit as the process ends would have the pool start more threads then.
  static const auto* const limit =
      new tbb::global_control(tbb::global_control::max_allowed_parallelism, threads);
  (void)limit;
  if (threads > 1) start_pool(threads);
}

}  // namespace

void start_workers_within_limits() {
  // An address-space cap, or a cap on processes (threads count) low enough to meet.
  const bool capped_memory = limited(RLIMIT_AS, RLIM_INFINITY);
  if (!capped_memory && !limited(RLIMIT_NPROC, 4096)) return;
  // Too little memory for the pool's own bookkeeping is no reason to end here: a render meets the same
  // shortage later and reports it.
  try {
    start_workers(capped_memory);
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace halvorin::mix
