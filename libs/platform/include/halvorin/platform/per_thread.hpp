#pragma once
// One object per thread, made at the thread's first use and destroyed as the thread ends: a `thread_local`
// whose first use in a thread can fail. The C library notes a `thread_local`'s destructor in memory of its
// own, and where there is none left (a cap on memory) it ends the process on the spot; here a first use
// without memory throws std::bad_alloc to the caller, like any other allocation. Meant to live as long as
// the program (a static never destroyed), as the threads that use it do.

#include <pthread.h>

#include <memory>
#include <new>

namespace halvorin::platform {

template <class T>
class PerThread {
 public:
  PerThread() {
    if (::pthread_key_create(&key_, &destroy) != 0) throw std::bad_alloc();
  }
  ~PerThread() = delete;
  PerThread(const PerThread&) = delete;
  PerThread& operator=(const PerThread&) = delete;

  // The calling thread's object, made now when it has none.
  T& local() {
    if (void* held = ::pthread_getspecific(key_)) return *static_cast<T*>(held);
    auto made = std::make_unique<T>();
    if (::pthread_setspecific(key_, made.get()) != 0) throw std::bad_alloc();
    return *made.release();
  }

 private:
  static void destroy(void* held) noexcept { delete static_cast<T*>(held); }

  pthread_key_t key_{};
};

}  // namespace halvorin::platform
