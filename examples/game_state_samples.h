// A deterministic stream of game-state-like samples, as a game server's
// networking layer would serialize them: per tick, snapshots of the entities
// that changed, with ids, quantized positions and velocities, flags and
// optional components. Used by the examples and the benchmarks so that both
// measure the same kind of data.

#ifndef TARNWICK_EXAMPLES_GAME_STATE_SAMPLES_H_
#define TARNWICK_EXAMPLES_GAME_STATE_SAMPLES_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace GameState {

class SampleStream {
 public:
  // The same seed always gives the same samples, on every platform.
  explicit SampleStream(std::uint64_t seed) : state_(seed) {
    entities_.resize(ENTITY_COUNT);
    for (std::size_t i = 0; i < entities_.size(); ++i) {
      Entity& e = entities_[i];
      e.id = static_cast<std::uint32_t>(1000 + i * 7);
      e.kind = static_cast<std::uint8_t>(next_below(12));
      for (int axis = 0; axis < 3; ++axis) {
        e.position[axis] = static_cast<std::uint32_t>(next_below(1 << 20));
        e.velocity[axis] = static_cast<std::int16_t>(next_below(64)) - 32;
      }
      e.health = static_cast<std::uint16_t>(100 + next_below(900));
      e.flags = static_cast<std::uint8_t>(next_below(256));
    }
  }

  // The next sample: one tick's snapshot, 60 to 600 bytes.
  std::string next() {
    ++tick_;
    std::string sample;
    put(sample, 0xA5u, 1);  // message type
    put(sample, tick_, 4);
    const std::size_t target = 60 + next_below(541);
    sample.reserve(target + 64);
    while (sample.size() < target) {
      Entity& e = entities_[next_below(entities_.size())];
      advance(e);
      append_snapshot(sample, e);
    }
    sample.resize(target);
    return sample;
  }

 private:
  static constexpr std::size_t ENTITY_COUNT = 256;
  static constexpr std::uint32_t WORLD_MASK = 0xFFFFFF;

  struct Entity {
    std::uint32_t id = 0;
    std::uint8_t kind = 0;
    std::uint32_t position[3] = {};
    std::int16_t velocity[3] = {};
    std::uint16_t health = 0;
    std::uint8_t flags = 0;
  };

  std::uint64_t next_random() {  // splitmix64
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15u);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    return z ^ (z >> 31);
  }

  std::size_t next_below(std::size_t bound) {
    return static_cast<std::size_t>(next_random() % bound);
  }

  static void put(std::string& out, std::uint64_t value, int bytes) {
    for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) {
      out.push_back(static_cast<char>((value >> shift) & 0xFF));
    }
  }

  void advance(Entity& e) {
    for (int axis = 0; axis < 3; ++axis) {
      // Wrapping at the 24 bits that go out keeps this unsigned and free of
      // overflow however long a stream runs, without changing a byte.
      e.position[axis] =
          (e.position[axis] + static_cast<std::uint32_t>(e.velocity[axis])) &
          WORLD_MASK;
      if (next_below(8) == 0) {
        e.velocity[axis] = static_cast<std::int16_t>(
            e.velocity[axis] + static_cast<int>(next_below(5)) - 2);
      }
    }
    if (next_below(16) == 0)
      e.flags ^= static_cast<std::uint8_t>(1u << next_below(8));
    if (next_below(10) == 0 && e.health > 0) --e.health;
  }

  void append_snapshot(std::string& out, const Entity& e) {
    put(out, e.id, 4);
    put(out, e.kind, 1);
    put(out, e.flags, 1);
    for (int axis = 0; axis < 3; ++axis) {
      put(out, e.position[axis], 3);
    }
    for (int axis = 0; axis < 3; ++axis) {
      put(out, static_cast<std::uint16_t>(e.velocity[axis]), 2);
    }
    if (e.flags & 0x01) put(out, e.health, 2);       // health component
    if (e.flags & 0x02) put(out, next_below(4), 1);  // animation state
    if (e.flags & 0x04) {                            // equipment component
      static const char* const ITEMS[] = {"sword", "shield", "bow", "staff"};
      const std::string item = ITEMS[e.kind % 4];
      put(out, item.size(), 1);
      out += item;
    }
    if (e.flags & 0x08) put(out, tick_ - next_below(30), 4);  // last-hit tick
  }

  std::uint64_t state_;
  std::uint32_t tick_ = 0;
  std::vector<Entity> entities_;
};

}  // namespace GameState

#endif  // TARNWICK_EXAMPLES_GAME_STATE_SAMPLES_H_
