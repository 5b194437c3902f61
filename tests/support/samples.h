// State samples for the tests, from the one generator that the examples and
// the benchmarks use too (examples/game_state_samples.h): binary snapshots of
// game entities, 60 to 600 bytes, alike enough for zstd's trainer at any
// usual capacity. And random bytes, which no dictionary helps.

#ifndef TARNWICK_TESTS_SUPPORT_SAMPLES_H_
#define TARNWICK_TESTS_SUPPORT_SAMPLES_H_

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "examples/game_state_samples.h"

namespace tarnwick_test {

// The first `count` samples of the stream that `seed` gives.
inline std::vector<std::string> game_state_samples(std::size_t count,
                                                   std::uint64_t seed = 1) {
  GameState::SampleStream stream(seed);
  std::vector<std::string> samples;
  samples.reserve(count);
  for (std::size_t i = 0; i < count; ++i) samples.push_back(stream.next());
  return samples;
}

// Enough samples for the trainer, and few enough to train in milliseconds.
inline std::vector<std::string> training_samples() {
  return game_state_samples(400, 1234);
}

// Bytes alike in nothing: `size` of them from a Mersenne Twister seeded so.
inline std::string random_bytes(std::size_t size, std::uint_fast32_t seed) {
  std::mt19937 engine(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(engine() & 0xFF);
  return bytes;
}

}  // namespace tarnwick_test

#endif  // TARNWICK_TESTS_SUPPORT_SAMPLES_H_
