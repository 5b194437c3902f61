// What the packet types take from the heap: nothing once their buffers are
// warm, and never more than the limit for a state. Counts what goes through
// the replaceable global operator new, which std::string uses
// (tests/support/allocation_counter.h).

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "network/state_packets.h"
#include "tests/support/allocation_counter.h"
#include "tests/support/expectations.h"
#include "tests/support/samples.h"
#include "tests/support/zstd.h"

namespace {

using tarnwick_test::Allocations;
using tarnwick_test::allocations_of;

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
    const Allocations compressing =
        allocations_of([&] { compressor.compress(original, packet); });
    const Allocations decompressing =
        allocations_of([&] { decompressor.decompress(packet, state); });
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
  const Allocations grown =
      allocations_of([&] { decompressor.decompress(packet, state); });
  EXPECT_EQ(state, at_limit);
  EXPECT_LE(grown.largest, LIMIT + 1);

  // Refused before the state is allocated at all.
  const std::string over = compressor.compress(std::string(LIMIT + 1, 'q'));
  const Allocations refused = allocations_of([&] {
    EXPECT_EQ(tarnwick_test::error_of([&] { decompressor.decompress(over); }),
              "state packet too large");
  });
  EXPECT_LT(refused.largest, 4096u);
}

}  // namespace
