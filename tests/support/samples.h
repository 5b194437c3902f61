// State samples for the tests, from the generators that the examples and the
// benchmarks use too (examples/game_state_samples.h): binary snapshots of game
// entities, 60 to 600 bytes, alike enough for zstd's trainer at any usual
// capacity; whole-world states, each a small step from the one before; and
// random bytes, which no dictionary helps.

#ifndef TARNWICK_TESTS_SUPPORT_SAMPLES_H_
#define TARNWICK_TESTS_SUPPORT_SAMPLES_H_

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "examples/game_state_samples.h"

namespace tarnwick_test {

// The first `count` items of a generator of examples/game_state_samples.h
// started with `seed`.
template <typename Stream>
std::vector<std::string> first_of(std::size_t count, std::uint64_t seed) {
  Stream stream(seed);
  std::vector<std::string> items;
  items.reserve(count);
  for (std::size_t i = 0; i < count; ++i) items.push_back(stream.next());
  return items;
}

// The first `count` samples of the stream that `seed` gives.
inline std::vector<std::string> game_state_samples(std::size_t count,
                                                   std::uint64_t seed = 1) {
  return first_of<GameState::SampleStream>(count, seed);
}

// The first `count` states of the world stream that `seed` gives.
inline std::vector<std::string> world_states(std::size_t count,
                                             std::uint64_t seed = 1) {
  return first_of<GameState::WorldStream>(count, seed);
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
