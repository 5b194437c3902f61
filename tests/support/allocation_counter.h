// Counts what goes through the replaceable global operator new, which
// std::string and std::vector use, so that a test can bound what an operation
// takes from the heap and a benchmark can show it. Linking the target
// tarnwick_allocation_counter replaces operator new and delete for the whole
// program; without it these functions are not there.

#ifndef TARNWICK_TESTS_SUPPORT_ALLOCATION_COUNTER_H_
#define TARNWICK_TESTS_SUPPORT_ALLOCATION_COUNTER_H_

#include <cstddef>
#include <cstdint>

namespace tarnwick_test {

// Allocations since the program started, and their bytes.
std::uint64_t allocation_count();
std::uint64_t allocated_bytes();

// The largest single allocation since the last reset (or the start).
std::size_t largest_allocation();
void reset_largest_allocation();

// What a call took from the heap through operator new.
struct Allocations {
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;
  std::size_t largest = 0;
};

template <typename Call>
Allocations allocations_of(Call&& call) {
  const std::uint64_t count = allocation_count();
  const std::uint64_t bytes = allocated_bytes();
  reset_largest_allocation();
  call();
  return {allocation_count() - count, allocated_bytes() - bytes,
          largest_allocation()};
}

}  // namespace tarnwick_test

#endif  // TARNWICK_TESTS_SUPPORT_ALLOCATION_COUNTER_H_
