#pragma once
// Counting the heap allocations a piece of work makes on the calling thread, through a
// replaced global operator new. The replacement is defined here: include this header in
// exactly one source file of a test program.

#include <cstddef>
#include <cstdlib>
#include <new>

// GCC pairs the replaced operator new with free() across inlining and warns wrongly.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace test_support::detail {
static thread_local bool counting = false;
static thread_local std::size_t allocations = 0;
}  // namespace test_support::detail

void* operator new(std::size_t size) {
  if (test_support::detail::counting) ++test_support::detail::allocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace test_support {

// Counts allocations made by `work` on this thread.
template <class F>
std::size_t count_allocations(F&& work) {
  detail::allocations = 0;
  detail::counting = true;
  work();
  detail::counting = false;
  return detail::allocations;
}

}  // namespace test_support
