// Deterministic streams of game-state-like samples, as a game server's
// networking layer would serialize them. SampleStream: per tick, snapshots of
// the entities that changed, with ids, quantized positions and velocities,
// flags and optional components, each sample independent of the one before.
// WorldStream: per tick, the whole world, each state a small step from the
// one before. Used by the examples, the tests and the benchmarks so that all
// measure the same kinds of data.

#ifndef TARNWICK_EXAMPLES_GAME_STATE_SAMPLES_H_
#define TARNWICK_EXAMPLES_GAME_STATE_SAMPLES_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "network/support/splitmix64.h"

namespace GameState {

// The same numbers from the same seed on every platform.
class Random : public Network::SplitMix64 {
 public:
  using SplitMix64::SplitMix64;
  std::size_t below(std::size_t bound) {
    return static_cast<std::size_t>(SplitMix64::below(bound));
  }
};

// Appends the `bytes` low bytes of `value`, most significant first.
inline void put_big_endian(std::string& out, std::uint64_t value, int bytes) {
  for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>((value >> shift) & 0xFF));
  }
}

class SampleStream {
 public:
  // The same seed always gives the same samples, on every platform.
  explicit SampleStream(std::uint64_t seed) : random_(seed) {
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

  std::size_t next_below(std::size_t bound) { return random_.below(bound); }

  static void put(std::string& out, std::uint64_t value, int bytes) {
    put_big_endian(out, value, bytes);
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

  Random random_;
  std::uint32_t tick_ = 0;
  std::vector<Entity> entities_;
};

class WorldStream {
 public:
  // The same seed always gives the same states, on every platform.
  explicit WorldStream(std::uint64_t seed) : random_(seed) {
    entities_.resize(ENTITY_COUNT);
    for (Entity& e : entities_) spawn(e);
  }

  // The next tick's state: every entity of the world, about 1.2 KB. Most stand
  // still, the moving ones move a little; now and then one stops or starts,
  // is hurt, or leaves and another joins in its place.
  std::string next() {
    ++tick_;
    for (Entity& e : entities_) step(e);
    std::string state;
    state.reserve(8 + entities_.size() * 32);
    put_big_endian(state, 0xA6u, 1);  // message type
    put_big_endian(state, tick_, 4);
    put_big_endian(state, entities_.size(), 2);
    for (const Entity& e : entities_) {
      static const char* const KINDS[] = {"player", "npc",  "crate",
                                          "door",   "bolt", "banner"};
      const std::string kind = KINDS[e.kind % 6];
      put_big_endian(state, e.id, 4);
      put_big_endian(state, kind.size(), 1);
      state += kind;
      put_big_endian(state, e.flags, 1);
      for (const std::uint32_t coordinate : e.position) {
        put_big_endian(state, coordinate, 3);
      }
      for (const std::int16_t speed : e.velocity) {
        put_big_endian(state, static_cast<std::uint16_t>(speed), 2);
      }
      put_big_endian(state, e.health, 2);
      put_big_endian(state, e.last_hit, 4);
    }
    return state;
  }

 private:
  static constexpr std::size_t ENTITY_COUNT = 40;
  static constexpr std::uint32_t WORLD_MASK = 0xFFFFFF;

  struct Entity {
    std::uint32_t id = 0;
    std::uint8_t kind = 0;
    std::uint8_t flags = 0;
    std::uint32_t position[3] = {};
    std::int16_t velocity[3] = {};
    std::uint16_t health = 0;
    std::uint32_t last_hit = 0;
  };

  void spawn(Entity& e) {
    e.id = next_id_;
    next_id_ += 1 + static_cast<std::uint32_t>(random_.below(5));
    e.kind = static_cast<std::uint8_t>(random_.below(12));
    e.flags = static_cast<std::uint8_t>(random_.below(256));
    for (std::uint32_t& coordinate : e.position) {
      coordinate = static_cast<std::uint32_t>(random_.below(1 << 20));
    }
    for (std::int16_t& speed : e.velocity) speed = 0;
    e.health = static_cast<std::uint16_t>(100 + random_.below(900));
    e.last_hit = 0;
  }

  void step(Entity& e) {
    if (random_.below(400) == 0) return spawn(e);  // one left, one joined
    if (random_.below(50) == 0) {                  // stops or starts
      const bool moving =
          e.velocity[0] != 0 || e.velocity[1] != 0 || e.velocity[2] != 0;
      for (std::int16_t& speed : e.velocity) {
        speed = moving ? 0
                       : static_cast<std::int16_t>(
                             static_cast<int>(random_.below(33)) - 16);
      }
    }
    for (int axis = 0; axis < 3; ++axis) {
      e.position[axis] =
          (e.position[axis] + static_cast<std::uint32_t>(e.velocity[axis])) &
          WORLD_MASK;
    }
    if (random_.below(200) == 0 && e.health > 0) {
      e.health = static_cast<std::uint16_t>(
          e.health - std::min<std::size_t>(e.health, 1 + random_.below(50)));
      e.last_hit = tick_;
    }
    if (random_.below(300) == 0) {
      e.flags ^= static_cast<std::uint8_t>(1u << random_.below(8));
    }
  }

  Random random_;
  std::uint32_t tick_ = 0;
  std::uint32_t next_id_ = 5000;
  std::vector<Entity> entities_;
};

}  // namespace GameState

#endif  // TARNWICK_EXAMPLES_GAME_STATE_SAMPLES_H_
