// Replaces the global allocation functions for the runner tests; see
// runner_support.hpp.
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <limits>
#include <new>

#include "runner_support.hpp"

bool allocations_change_errno = false;
std::size_t largest_allocation = std::numeric_limits<std::size_t>::max();

void* operator new(std::size_t size) {
  if (size > largest_allocation) throw std::bad_alloc();
  void* p = std::malloc(size != 0 ? size : 1);
  if (p == nullptr) throw std::bad_alloc();
  if (allocations_change_errno) errno = EDOM;
  return p;
}

// Not inlined: the compiler would then see free() meet operator new's
// pointers, and warn of a mismatch that is none.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t /*size*/) noexcept { std::free(p); }
