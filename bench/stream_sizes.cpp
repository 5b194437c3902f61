// The state stream's packet sizes on corpora of five shapes, as the sender
// chooses them against the first format's sender (every state a delta
// packet at the dictionary's level against the acknowledged state, a plain
// packet with a 2-byte header before the first acknowledgement), at
// acknowledgement lags of 1 and 6 states; and the delta level's table: the
// mean packet and the time of a send at each level. The corpora are made
// here (their generators below), each with a dictionary trained by zstd on
// states of its own that are not measured.
//
//   tarnwick-bench-stream-sizes [STATES]      (default 3000 measured states)

#include <zdict.h>
#include <zstd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "network/state_packets.h"
#include "network/state_streams.h"
#include "network/support/splitmix64.h"

namespace {

using Network::SplitMix64;
using Clock = std::chrono::steady_clock;

// Measures how many bytes a packet takes on five generated corpora. Each generator class draws
// from a seeded SplitMix64 and changes its own state on every next(), so a corpus depends on its
// seed, and its states must be made in order. For each corpus, main trains a dictionary on states
// of seed 1 and measures on states of seed 2. The same states then go through plain_mean, today
// and now, and now also decodes every packet and ends the program on a mismatch. The first table
// is printed row by row, while the two level tables grow in strings and are printed last.
void put(std::string& out, std::uint32_t value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}
void put_float(std::string& out, float value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// Kernel-counter text: 40 lines of named counters, most ticks unchanged,
// now and then a few counters that go up.
class Counters {
 public:
  // The values start anywhere in 0 to 999999, so the lines differ in length from the first state
  // on.
  explicit Counters(std::uint64_t seed) : random_(seed), values_(40) {
    for (auto& v : values_) v = random_.below(1000000);
  }
  // About 85 of 100 calls change nothing and return the previous text again. Otherwise one to
  // three draws each add 1 to 50 to a counter. The draws may hit the same counter, so three draws
  // can change fewer than three lines.
  std::string next() {
    if (random_.below(100) < 15) {
      for (std::uint64_t n = 1 + random_.below(3); n > 0; --n) {
        values_[random_.below(values_.size())] += 1 + random_.below(50);
      }
    }
    std::string out;
    for (std::size_t i = 0; i < values_.size(); ++i) {
      // Numbers are written without padding, so a counter that goes from 999 to 1000 moves all the
      // text after it by one byte.
      out += "counter_" + std::to_string(i) + " " + std::to_string(values_[i]) +
             "\n";
    }
    return out;
  }

 private:
  SplitMix64 random_;
  std::vector<std::uint64_t> values_;
};

// A moving world of 40 entities, 1.3 KB: a tick, then per entity an id,
// a kind, a position, a velocity, a heading and health; a few move each
// tick, a few turn.
class World {
 public:
  // Velocities are left at zero here, so nothing moves until next() has drawn an entity and given
  // it a velocity.
  explicit World(std::uint64_t seed) : random_(seed) {
    for (std::uint32_t i = 0; i < 40; ++i) {
      Entity e;
      e.id = 1000 + i;
      e.kind = static_cast<std::uint32_t>(random_.below(6));
      for (float& p : e.position) p = static_cast<float>(random_.below(1000));
      e.health = 100;
      entities_.push_back(e);
    }
  }
  std::string next() {
    ++tick_;
    // Six draws with repeats, so at most six entities get a new velocity in a tick. A velocity
    // stays until its entity is drawn again, so entities not drawn in this tick go on moving.
    for (int moves = 0; moves < 6; ++moves) {
      Entity& e = entities_[random_.below(entities_.size())];
      // below(7) gives 0 to 6, so the speed is a whole number from -3 to 3, and a draw of 3 stops
      // that axis. The third component is never set, which keeps the third coordinate at its
      // starting value.
      e.velocity[0] = static_cast<float>(random_.below(7)) - 3;
      e.velocity[1] = static_cast<float>(random_.below(7)) - 3;
    }
    for (Entity& e : entities_) {
      for (int axis = 0; axis < 3; ++axis) e.position[axis] += e.velocity[axis];
    }
    if (random_.below(10) == 0) {
      entities_[random_.below(entities_.size())].health -= 1;
    }
    std::string out;
    // Fields are appended one by one, so neither the struct's layout nor its padding shapes the
    // state. The size is fixed: 4 bytes of tick and 40 entities of 36 bytes make 1444.
    put(out, tick_);
    for (const Entity& e : entities_) {
      put(out, e.id);
      put(out, e.kind);
      for (float p : e.position) put_float(out, p);
      for (float v : e.velocity) put_float(out, v);
      put(out, e.health);
    }
    return out;
  }

 private:
  struct Entity {
    std::uint32_t id = 0, kind = 0, health = 0;
    float position[3] = {0, 0, 0};
    float velocity[3] = {0, 0, 0};
  };
  SplitMix64 random_;
  std::vector<Entity> entities_;
  std::uint32_t tick_ = 0;
};

// 64 fixed-layout records of 32 bytes: a few fields of a tenth of them
// change each tick.
class Records {
 public:
  // Bytes 0 to 7 of a record all hold its number, 0 to 63, and are not written again. The other 24
  // start random.
  explicit Records(std::uint64_t seed) : random_(seed), state_(64 * 32, '\0') {
    for (std::size_t r = 0; r < 64; ++r) {
      for (std::size_t b = 0; b < 32; ++b) {
        state_[r * 32 + b] = static_cast<char>(b < 8 ? r : random_.below(256));
      }
    }
  }
  // Rewrites bytes 8 to 19 of up to six records, fewer when a record is drawn twice. At most 72 of
  // the 2048 bytes differ from the state before, and bytes 20 to 31 keep their first values for
  // the whole run.
  std::string next() {
    for (int n = 0; n < 6; ++n) {
      const std::size_t r = random_.below(64);
      for (std::size_t b = 8; b < 20; ++b) {
        state_[r * 32 + b] = static_cast<char>(random_.below(256));
      }
    }
    return state_;
  }

 private:
  SplitMix64 random_;
  std::string state_;
};

// Snapshots of 30 entities, 4 KB, whose floats all drift every tick.
class Snapshots {
 public:
  // Each entity has 34 slots of 4 bytes. The first two are written as integers by next(), so the
  // floats stored there are never used.
  explicit Snapshots(std::uint64_t seed) : random_(seed), values_(30 * 34) {
    for (float& v : values_) v = static_cast<float>(random_.below(100000)) / 7;
  }
  std::string next() {
    std::string out;
    put(out, ++tick_);
    for (std::size_t i = 0; i < values_.size(); ++i) {
      if (i % 34 < 2) {
        // An integer made from the slot alone, so it is the same in every state: i = 35 is entity
        // 1, slot 1, and gives 1 * 100 + 1 = 101.
        put(out, static_cast<std::uint32_t>(i / 34 * 100 + i % 34));
      } else {
        // A step between -1.00 and 0.99 in hundredths. It is added to the stored value, so each
        // state builds on the one before and next() can't skip ahead.
        values_[i] += static_cast<float>(random_.below(200)) / 100 - 1;
        put_float(out, values_[i]);
      }
    }
    return out;
  }

 private:
  SplitMix64 random_;
  std::vector<float> values_;
  std::uint32_t tick_ = 0;
};

// A log of messages of mixed types, one message a state: chat lines,
// moves, spawns, scores and inventories, in no order.
class Messages {
 public:
  explicit Messages(std::uint64_t seed) : random_(seed) {}
  std::string next() {
    // Drawn before the type is chosen, so it uses up a random number even for the types that don't
    // show it. Moving it into the cases would change every later message of the same seed.
    const std::string player = "player" + std::to_string(random_.below(50));
    switch (random_.below(5)) {
      case 0: {
        std::string text;
        // 3 to 14 words, each followed by a space, the last one too.
        for (std::uint64_t w = 3 + random_.below(12); w > 0; --w) {
          text += WORDS[random_.below(sizeof WORDS / sizeof *WORDS)];
          text += ' ';
        }
        return "{\"type\":\"chat\",\"from\":\"" + player +
               "\",\"channel\":\"all\",\"text\":\"" + text + "\"}";
      }
      case 1:
        return "{\"type\":\"move\",\"entity\":" +
               std::to_string(random_.below(5000)) +
               ",\"x\":" + std::to_string(random_.below(100000)) +
               ",\"y\":" + std::to_string(random_.below(100000)) +
               ",\"z\":" + std::to_string(random_.below(2000)) +
               ",\"heading\":" + std::to_string(random_.below(360)) + "}";
      case 2:
        return "{\"type\":\"spawn\",\"entity\":" +
               std::to_string(random_.below(5000)) + ",\"kind\":\"" +
               KINDS[random_.below(sizeof KINDS / sizeof *KINDS)] +
               "\",\"owner\":\"" + player +
               "\",\"health\":" + std::to_string(50 + random_.below(50)) +
               ",\"armor\":" + std::to_string(random_.below(30)) + "}";
      case 3: {
        std::string out = "{\"type\":\"scores\",\"round\":" +
                          std::to_string(random_.below(100)) + ",\"table\":[";
        for (int i = 0; i < 8; ++i) {
          out += "{\"player\":\"player" + std::to_string(random_.below(50)) +
                 "\",\"kills\":" + std::to_string(random_.below(40)) +
                 ",\"deaths\":" + std::to_string(random_.below(40)) + "},";
        }
        return out + "]}";
      }
      default: {
        std::string out =
            "{\"type\":\"inventory\",\"owner\":\"" + player + "\",\"items\":[";
        // 2 to 11 items, so the length of this message varies more than that of a move or a spawn.
        for (std::uint64_t i = 2 + random_.below(10); i > 0; --i) {
          out +=
              "{\"item\":\"" +
              std::string(KINDS[random_.below(sizeof KINDS / sizeof *KINDS)]) +
              "\",\"count\":" + std::to_string(random_.below(99)) + "},";
        }
        return out + "]}";
      }
    }
  }

 private:
  static constexpr const char* WORDS[] = {
      "the", "quick", "brown", "fox",  "jumps", "over", "lazy", "dog", "gg",
      "wp",  "north", "base",  "help", "now",   "push", "mid",  "ok",  "lol"};
  static constexpr const char* KINDS[] = {"sword", "shield", "potion", "arrow",
                                          "tank",  "scout",  "healer", "mage"};
  SplitMix64 random_;
};

// Hides the generator's type behind one signature, so that main can loop over all corpora. Each
// call of make starts a new generator and shares nothing with earlier calls.
struct Corpus {
  const char* name;
  std::function<std::vector<std::string>(std::uint64_t seed, std::size_t n)>
      make;
};

// The same seed gives the same states, and a larger n only adds states at the end.
template <typename Generator>
std::vector<std::string> make_states(std::uint64_t seed, std::size_t n) {
  Generator generator(seed);
  std::vector<std::string> states;
  states.reserve(n);
  for (std::size_t i = 0; i < n; ++i) states.push_back(generator.next());
  return states;
}

// ZDICT takes the samples as one run of bytes and a list of their sizes, which must be in the same
// order and add up to the whole run.
std::string train(const std::vector<std::string>& samples) {
  std::string flat;
  std::vector<std::size_t> sizes;
  for (const std::string& s : samples) {
    flat += s;
    sizes.push_back(s.size());
  }
  std::string dictionary(16384, '\0');
  // The buffer's size is the capacity; the call returns the bytes it used, and the string is cut
  // to them below.
  const std::size_t size =
      ZDICT_trainFromBuffer(dictionary.data(), dictionary.size(), flat.data(),
                            sizes.data(), static_cast<unsigned>(sizes.size()));
  // A failed training shows only as an empty string; no message is printed.
  if (ZDICT_isError(size)) return std::string();
  dictionary.resize(size);
  return dictionary;
}

// The first format's sender: a delta packet at the dictionary's level
// against the state `lag` back, once one is acknowledged, behind a 3-byte
// header; before that a plain packet behind a 2-byte header.
double today(const std::vector<std::string>& states,
             const Network::StatePacketDictionary& dictionary,
             std::size_t lag) {
  Network::StatePacketCompressor compressor(dictionary);
  std::string packet;
  double bytes = 0;
  for (std::size_t i = 0; i < states.size(); ++i) {
    // With a lag of 6, states 0 to 5 go out plain and state 6 is the first delta, against state 0.
    // The header bytes are only added to the count, as no header is written here.
    if (i < lag) {
      compressor.compress(states[i], packet);
      bytes += static_cast<double>(packet.size() + 2);
    } else {
      compressor.compress_delta(states[i], states[i - lag], packet);
      bytes += static_cast<double>(packet.size() + 3);
    }
  }
  return bytes / static_cast<double>(states.size());
}

// What one run of now yields. The seconds are the total over all sends, not a mean, and the three
// counts add up to the number of states.
struct Now {
  double mean = 0;
  double seconds = 0;  // of the sends
  std::size_t kinds[3] = {0, 0, 0};
};

// Runs a new sender and receiver over all states, so runs at different levels don't affect each
// other.
Now now(const std::vector<std::string>& states,
        const Network::StatePacketDictionary& dictionary, std::size_t lag,
        int level) {
  Network::StateStreamOptions options;
  options.delta_level = level;
  Network::StateStreamSender sender(dictionary, options);
  Network::StateStreamReceiver receiver(dictionary, 1 << 20);
  std::string packet, state;
  Now result;
  double bytes = 0;
  for (std::size_t i = 0; i < states.size(); ++i) {
    // Acknowledged before the send, so with a lag of 1 state 0 is already known when state 1 goes
    // out. That gives the sender the same newest reference that today uses, states[i - lag].
    if (i >= lag) sender.acknowledge(i - lag);
    // Only the send lies between the two clock readings; acknowledging, reading the header and
    // decoding are left out of the time.
    const Clock::time_point start = Clock::now();
    sender.send(states[i], packet);
    result.seconds +=
        std::chrono::duration<double>(Clock::now() - start).count();
    bytes += static_cast<double>(packet.size());
    // The kind serves as an index, so its values must stay within 0 to 2, in the order plain,
    // delta, patch that main's heading names.
    ++result.kinds[static_cast<int>(
        Network::read_state_stream_header(packet).kind)];
    // The sequence number must equal the index, which the acknowledgement above also relies on.
    // receive fills state before the comparison on the right reads it.
    if (receiver.receive(packet, state) != i || state != states[i]) {
      std::fprintf(stderr, "a state decoded otherwise\n");
      std::exit(1);
    }
  }
  result.mean = bytes / static_cast<double>(states.size());
  return result;
}

// Counts the compressed bytes without a header; main adds the 7 that its column heading names.
double plain_mean(const std::vector<std::string>& states,
                  const Network::StatePacketDictionary& dictionary) {
  Network::StatePacketCompressor compressor(dictionary);
  std::string packet;
  double bytes = 0;
  for (const std::string& s : states) {
    compressor.compress(s, packet);
    bytes += static_cast<double>(packet.size());
  }
  return bytes / static_cast<double>(states.size());
}

}  // namespace

int main(int argc, char** argv) {
  // The argument must be a decimal number of at least 1, since every mean divides by the number of
  // states.
  const std::size_t count =
      argc > 1 ? static_cast<std::size_t>(std::strtoull(argv[1], nullptr, 10))
               : 3000;
  const Corpus corpora[] = {
      {"counters", make_states<Counters>},
      {"world", make_states<World>},
      {"records", make_states<Records>},
      {"snapshots", make_states<Snapshots>},
      {"messages", make_states<Messages>},
  };
  const int levels[] = {-1, 1, 3, 4, 5, 6, 7, 9};
  std::printf(
      "| corpus | state B | plain + 7 | today lag 1 | now lag 1 | change | "
      "today lag 6 | now lag 6 | change | kinds lag 1 (plain/delta/patch) "
      "|\n|---|---|---|---|---|---|---|---|---|---|\n");
  std::string level_table = "| corpus | lag |";
  for (const int level : levels)
    level_table += " " + std::to_string(level) + " |";
  level_table += "\n|---|---|";
  for (std::size_t i = 0; i < sizeof levels / sizeof *levels; ++i) {
    level_table += "---|";
  }
  level_table += "\n";
  // Copied once the heading is complete and before any row is added, so both tables start with the
  // same columns.
  std::string time_table = level_table;
  for (const Corpus& corpus : corpora) {
    // Seed 1 trains and seed 2 measures, so the dictionary is not tested on the very states it was
    // made from.
    const std::string raw = train(corpus.make(1, 4000));
    const Network::StatePacketDictionary dictionary(raw, 3);
    const std::vector<std::string> states = corpus.make(2, count);
    double state_bytes = 0;
    for (const std::string& s : states)
      state_bytes += static_cast<double>(s.size());
    state_bytes /= static_cast<double>(states.size());
    const double t1 = today(states, dictionary, 1);
    const double t6 = today(states, dictionary, 6);
    const Now n1 =
        now(states, dictionary, 1, Network::STATE_STREAM_DEFAULT_DELTA_LEVEL);
    const Now n6 =
        now(states, dictionary, 6, Network::STATE_STREAM_DEFAULT_DELTA_LEVEL);
    // The change compares the means: 200 bytes before and 150 now give 100 * (150 / 200 - 1),
    // shown as -25.0 %.
    std::printf(
        "| %s | %.0f | %.1f | %.1f | %.1f | %+.1f %% | %.1f | %.1f | %+.1f %% "
        "| "
        "%zu/%zu/%zu |\n",
        corpus.name, state_bytes, plain_mean(states, dictionary) + 7, t1,
        n1.mean, 100 * (n1.mean / t1 - 1), t6, n6.mean,
        100 * (n6.mean / t6 - 1), n1.kinds[0], n1.kinds[1], n1.kinds[2]);
    for (const std::size_t lag : {std::size_t{1}, std::size_t{6}}) {
      level_table +=
          std::string("| ") + corpus.name + " | " + std::to_string(lag) + " |";
      time_table +=
          std::string("| ") + corpus.name + " | " + std::to_string(lag) + " |";
      // The times of all levels are divided by this run, which is needed before the loop because
      // -1 and 1 come ahead of 3. Level 3 is timed again inside the loop, so its own cell may
      // differ a little from 1.00.
      const Now base = now(states, dictionary, lag, 3);
      for (const int level : levels) {
        const Now at = now(states, dictionary, lag, level);
        char cell[64];
        std::snprintf(cell, sizeof cell, " %.1f |", at.mean);
        level_table += cell;
        std::snprintf(cell, sizeof cell, " %.2f |", at.seconds / base.seconds);
        time_table += cell;
      }
      level_table += "\n";
      time_table += "\n";
    }
  }
  std::printf("\nMean bytes a packet by delta level:\n\n%s",
              level_table.c_str());
  std::printf(
      "\nTime of the sends by delta level, against level 3 (1.00):\n\n%s",
      time_table.c_str());
  return 0;
}
