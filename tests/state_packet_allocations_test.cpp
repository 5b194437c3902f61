// What the packet types take from the heap: nothing once their buffers are
// warm, and never more than the limit for a state. Counts what goes through
// the replaceable global operator new, which std::string uses.

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "network/state_packets.h"
#include "tests/test_support.h"

namespace {

std::atomic<std::uint64_t> allocations{0};
std::atomic<std::size_t> largest_allocation{0};

void* allocate(std::size_t size) {
  ++allocations;
  std::size_t largest = largest_allocation.load();
  while (size > largest &&
         !largest_allocation.compare_exchange_weak(largest, size)) {
  }
  if (void* memory = std::malloc(size ? size : 1)) return memory;
  throw std::bad_alloc();
}

// The allocations that `call` makes, and the largest of them.
struct Taken {
  std::uint64_t count;
  std::size_t largest;
};

template <typename Call>
Taken taken_by(Call&& call) {
  const std::uint64_t before = allocations.load();
  largest_allocation = 0;
  call();
  return {allocations.load() - before, largest_allocation.load()};
}

const std::string& dictionary_bytes() {
  static const std::string dictionary =
      tarnwick_test::train_with_zdict(tarnwick_test::training_samples(), 8192)
          .dictionary;
  return dictionary;
}

TEST(StatePacketAllocations, WarmBuffersTakeNone) {
  const Network::StatePacketDictionary dictionary(dictionary_bytes());
  Network::StatePacketCompressor compressor(dictionary);
  Network::StatePacketDecompressor decompressor(dictionary, 4096);
  std::vector<std::string> states = tarnwick_test::training_samples();
  states.push_back("");
  states.push_back(tarnwick_test::random_bytes(4096, 3));
  states.push_back(std::string(4096, 'a'));

  std::string packet, state;
  for (const std::string& original : states) {  // warm: the largest seen
    compressor.compress(original, packet);
    decompressor.decompress(packet, state);
  }
  for (const std::string& original : states) {
    const Taken compressing =
        taken_by([&] { compressor.compress(original, packet); });
    const Taken decompressing =
        taken_by([&] { decompressor.decompress(packet, state); });
    ASSERT_EQ(state, original);
    ASSERT_EQ(compressing.count, 0u) << original.size() << " bytes";
    ASSERT_EQ(decompressing.count, 0u) << original.size() << " bytes";
  }
}

TEST(StatePacketAllocations, StateNeverTakesMoreThanTheLimit) {
  constexpr std::size_t LIMIT = 1 << 20;
  const Network::StatePacketDictionary dictionary(dictionary_bytes());
  Network::StatePacketCompressor compressor(dictionary);
  Network::StatePacketDecompressor decompressor(dictionary, LIMIT);

  // A string grown in place would double past the limit.
  const std::string at_limit(LIMIT, 'q');
  const std::string packet = compressor.compress(at_limit);
  std::string state(LIMIT / 2 + 1, 'x');
  const Taken grown = taken_by([&] { decompressor.decompress(packet, state); });
  EXPECT_EQ(state, at_limit);
  EXPECT_LE(grown.largest, LIMIT + 1);

  // Refused before the state is allocated at all.
  const std::string over = compressor.compress(std::string(LIMIT + 1, 'q'));
  const Taken refused = taken_by([&] {
    EXPECT_EQ(tarnwick_test::error_of([&] { decompressor.decompress(over); }),
              "state packet too large");
  });
  EXPECT_LT(refused.largest, 4096u);
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept {
  std::free(memory);
}
