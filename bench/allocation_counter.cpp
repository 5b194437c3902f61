// Counts what goes through the replaceable global operator new, so that a
// benchmark can show how many allocations an operation makes. Single-threaded
// like the benchmarks themselves.

#include <cstdlib>
#include <new>

#include "bench/bench_support.h"

namespace {

std::uint64_t allocations = 0;
std::uint64_t bytes = 0;

void* allocate(std::size_t size) {
  ++allocations;
  bytes += size;
  if (void* memory = std::malloc(size ? size : 1)) return memory;
  throw std::bad_alloc();
}

}  // namespace

namespace TarnwickBench {

std::uint64_t allocation_count() { return allocations; }
std::uint64_t allocated_bytes() { return bytes; }

}  // namespace TarnwickBench

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept {
  std::free(memory);
}
