// Streams of states of a chosen size in a few shapes that servers send: a
// moving world (examples/game_state_samples.h's worlds, side by side, cut to
// the size), fixed-layout entity records of which the moving ones change a
// few bytes a tick, counter snapshots that rarely change, and snapshots
// whose bytes mostly change. What the server's tests and benchmarks run on.

#ifndef TARNWICK_TESTS_SUPPORT_STATE_SHAPES_H_
#define TARNWICK_TESTS_SUPPORT_STATE_SHAPES_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "examples/game_state_samples.h"
#include "network/support/splitmix64.h"

namespace tarnwick_test {

enum class StateShape { world, records, counters, churn };

inline const char* shape_name(StateShape shape) {
  switch (shape) {
    case StateShape::world:
      return "world";
    case StateShape::records:
      return "records";
    case StateShape::counters:
      return "counters";
    case StateShape::churn:
      return "churn";
  }
  return "?";
}

constexpr StateShape STATE_SHAPES[] = {StateShape::world, StateShape::records,
                                       StateShape::counters, StateShape::churn};

class ShapedStates {
 public:
  ShapedStates(StateShape shape, std::size_t size, std::uint64_t seed)
      : shape_(shape), size_(size), random_(seed), state_(size, '\0') {
    if (shape_ == StateShape::world) {
      for (std::size_t made = 0; made < size_; made += WORLD_BYTES) {
        worlds_.emplace_back(seed + worlds_.size());
      }
    }
    for (char& byte : state_) byte = static_cast<char>(random_.next() & 0x3F);
  }

  const std::string& next() {
    switch (shape_) {
      case StateShape::world:
        state_.clear();
        for (GameState::WorldStream& world : worlds_) state_ += world.next();
        state_.resize(size_);
        break;
      case StateShape::records:
        // Every eighth record moves: its three 4-byte coordinates change.
        for (std::size_t record = 0; record + RECORD <= size_;
             record += 8 * RECORD) {
          for (std::size_t field = 4; field < 16; ++field) {
            state_[record + field] = static_cast<char>(
                static_cast<std::size_t>(state_[record + field]) + 1 +
                field % 3);
          }
        }
        break;
      case StateShape::counters:
        // One counter in a few ticks.
        if (random_.below(3) == 0 && size_ > 0) {
          ++state_[random_.below(size_)];
        }
        break;
      case StateShape::churn:
        for (std::size_t i = 0; i < size_; ++i) {
          if (random_.below(4) != 0) {
            state_[i] = static_cast<char>(random_.next() & 0xFF);
          }
        }
        break;
    }
    return state_;
  }

 private:
  static constexpr std::size_t WORLD_BYTES = 1200;
  static constexpr std::size_t RECORD = 32;
  StateShape shape_;
  std::size_t size_;
  Network::SplitMix64 random_;
  std::string state_;
  std::vector<GameState::WorldStream> worlds_;
};

}  // namespace tarnwick_test

#endif  // TARNWICK_TESTS_SUPPORT_STATE_SHAPES_H_
