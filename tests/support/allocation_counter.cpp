/*
 * Backs the global operator new and delete with malloc and free and keeps three atomic counters.
 * Both new forms go through allocate, which updates the counters before it calls malloc, so a
 * request that then fails is counted too. Deleting changes no counter: they measure what was asked
 * for, not what is still held.
 */
#include "tests/support/allocation_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Relaxed: the counts are read between operations, never to order them.
std::atomic<std::uint64_t> allocations{0};
std::atomic<std::uint64_t> bytes{0};
std::atomic<std::size_t> largest{0};

void* allocate(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  bytes.fetch_add(size, std::memory_order_relaxed);
  std::size_t seen = largest.load(std::memory_order_relaxed);
  // A failed exchange reloads seen, so the loop ends once another thread has stored a size at
  // least as large.
  while (size > seen && !largest.compare_exchange_weak(
                            seen, size, std::memory_order_relaxed)) {
  }
  // malloc(0) may return null, which would look like exhaustion here; the counters still record 0
  // bytes.
  if (void* memory = std::malloc(size ? size : 1)) return memory;
  throw std::bad_alloc();
}

}  // namespace

namespace tarnwick_test {

std::uint64_t allocation_count() {
  return allocations.load(std::memory_order_relaxed);
}
std::uint64_t allocated_bytes() {
  return bytes.load(std::memory_order_relaxed);
}
std::size_t largest_allocation() {
  return largest.load(std::memory_order_relaxed);
}
void reset_largest_allocation() { largest.store(0, std::memory_order_relaxed); }

}  // namespace tarnwick_test

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept {
  std::free(memory);
}
