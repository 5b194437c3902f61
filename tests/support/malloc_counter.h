// Counts every heap allocation through malloc, calloc and realloc, zstd's
// included, and the largest size asked for, by wrapping glibc's own
// functions (operator new goes through malloc too). Include it in exactly one
// source file of a program: it defines those three functions. Elsewhere than
// glibc it counts nothing and says so (MALLOC_COUNTER_WORKS is 0).

#ifndef TARNWICK_TESTS_SUPPORT_MALLOC_COUNTER_H_
#define TARNWICK_TESTS_SUPPORT_MALLOC_COUNTER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "tests/support/sanitizers.h"

namespace tarnwick_test {
namespace malloc_counter {

inline std::atomic<std::uint64_t> calls{0};
inline std::atomic<std::size_t> largest{0};

inline void note(std::size_t size) {
  calls.fetch_add(1, std::memory_order_relaxed);
  std::size_t seen = largest.load(std::memory_order_relaxed);
  while (size > seen && !largest.compare_exchange_weak(seen, size)) {
  }
}

}  // namespace malloc_counter

// What `call` takes from the heap: the number of allocations and the largest.
struct HeapUse {
  std::uint64_t count;
  std::size_t largest;
};

template <typename Call>
HeapUse heap_use_of(Call&& call) {
  const std::uint64_t before = malloc_counter::calls.load();
  malloc_counter::largest = 0;
  call();
  return {malloc_counter::calls.load() - before,
          malloc_counter::largest.load()};
}

}  // namespace tarnwick_test

#if defined(__GLIBC__) && !defined(TARNWICK_SANITIZED)
#define MALLOC_COUNTER_WORKS 1
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* memory, std::size_t size);
void* malloc(std::size_t size) noexcept {
  tarnwick_test::malloc_counter::note(size);
  return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) noexcept {
  tarnwick_test::malloc_counter::note(count * size);
  return __libc_calloc(count, size);
}
void* realloc(void* memory, std::size_t size) noexcept {
  tarnwick_test::malloc_counter::note(size);
  return __libc_realloc(memory, size);
}
}
#else
#define MALLOC_COUNTER_WORKS 0
#endif

#endif  // TARNWICK_TESTS_SUPPORT_MALLOC_COUNTER_H_
