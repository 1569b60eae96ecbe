#pragma once
// The global operator new and delete of a test executable, all going through one function the test defines:
//
//   void* halvorin::test_support::allocate(std::size_t n);  // n bytes (n may be 0), or throws std::bad_alloc
//
// so that a test can watch or refuse allocations. Replacement functions cannot be inline: include this header
// in exactly one source file of the executable.

#include <cstdlib>
#include <new>

namespace halvorin::test_support {
void* allocate(std::size_t n);
}  // namespace halvorin::test_support

namespace halvorin::test_support::detail {
inline void* allocate_or_null(std::size_t n) noexcept {
  try {
    return allocate(n);
  } catch (...) {
    return nullptr;
  }
}
}  // namespace halvorin::test_support::detail

void* operator new(std::size_t n) {
  return halvorin::test_support::allocate(n);
}
void* operator new[](std::size_t n) {
  return halvorin::test_support::allocate(n);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return halvorin::test_support::detail::allocate_or_null(n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return halvorin::test_support::detail::allocate_or_null(n);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
