// The shared dictionary and delta pools of bench/packet_pools.h.

#include "bench/packet_pools.h"

#include <zstd.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_support.h"
#include "examples/game_state_samples.h"
#include "network/state_packets.h"
#include "network/state_samples.h"

namespace TarnwickBench {

// Builds the two things the benchmarks share, each kept in a function-local static: a dictionary
// trained on generated game states, and for each change and size a stream of states with its delta
// packets and bare frames. delta_pool() calls dictionary(), so the first caller of either also
// pays for the training. While it fills a pool, delta_pool() decodes each packet and compares it
// with the bare frame, and leaves a mismatch in the pool's error for the benchmark to act on.
const Dictionary& dictionary() {
  static Dictionary made;
  if (made.packets) return made;
  GameState::SampleStream stream(21);
  std::vector<std::string> samples;
  std::uint64_t bytes = 0;
  const std::uint64_t training = scale().packet_training_bytes;
  // Stops at the first sample that reaches the target, so the set may exceed it by part of one
  // sample.
  while (bytes < training) {
    samples.push_back(stream.next());
    bytes += samples.back().size();
  }
  made.raw =
      Network::train_state_dictionary(samples, scale().packet_dictionary_bytes);
  made.packets =
      std::make_unique<Network::StatePacketDictionary>(made.raw, LEVEL);
  made.cdict.reset(ZSTD_createCDict(made.raw.data(), made.raw.size(), LEVEL));
  made.ddict.reset(ZSTD_createDDict(made.raw.data(), made.raw.size()));
  if (!made.cdict || !made.ddict) throw std::runtime_error("zstd refused");
  return made;
}

// Call it after run(): iterations() is 0 until the timed loop has run. One iteration is one
// packet, so 1,000,000 iterations in 0.5 s show as 2,000,000 packets per second.
void report(benchmark::State& state, double bytes_per_packet) {
  state.counters["packets_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["bytes_per_packet"] = bytes_per_packet;
}

const char* change_name(Change change) {
  return change == Change::rare     ? "rare"
         : change == Change::little ? "little"
                                    : "complete";
}

const DeltaPool& delta_pool(Change change, std::size_t size) {
  static std::map<std::pair<Change, std::size_t>, DeltaPool> made;
  DeltaPool& p = made[{change, size}];
  if (!p.states.empty()) return p;
  GameState::SampleStream stream(2000 + size);
  // Neither seed depends on change, so the three streams of one size grow from the same starting
  // state.
  std::mt19937_64 random(size + 7);
  std::string state;
  while (state.size() < size) state += stream.next();
  state.resize(size);
  p.states.emplace_back();  // the first baseline
  for (std::size_t i = 0; i < DELTA_STATES; ++i) {
    if (change == Change::rare) {
      // Counters that are mostly unchanged: one byte, every fourth tick.
      if (random() % 4 == 0) {
        state[random() % size] = static_cast<char>(random() & 0xFF);
      }
    } else if (change == Change::little) {
      // A tick: a few fields of a few entities move.
      for (int field = 0; field < 4; ++field) {
        state[random() % size] = static_cast<char>(random() & 0xFF);
      }
    } else {
      for (char& byte : state) byte = static_cast<char>(random() & 0xFF);
    }
    p.states.push_back(state);
  }
  for (std::size_t i = 0; i < DELTA_STATES; ++i) {
    // histories[0] is the pad alone. The last state gets no history, since nothing is sent against
    // it.
    p.histories.push_back(std::string(Network::DELTA_PACKET_PAD_SIZE, '\0') +
                          p.states[i]);
  }

  const Dictionary& d = dictionary();
  Network::StatePacketCompressor compressor(*d.packets);
  Network::StatePacketDecompressor decompressor(*d.packets, size);
  BarePrefixCompressor bare;
  std::string buffer(ZSTD_compressBound(size), '\0');
  for (std::size_t i = 0; i < DELTA_STATES; ++i) {
    const std::string& baseline = p.states[i];
    const std::string& s = p.states[i + 1];
    p.packets.push_back(compressor.compress_delta(s, baseline));
    const std::size_t framed =
        bare.compress(buffer.data(), buffer.size(), s, p.histories[i]);
    if (ZSTD_isError(framed)) throw std::runtime_error("zstd failed");
    // Copied out now, because the unpadded run below reuses the buffer.
    p.frames.emplace_back(buffer.data(), framed);
    const std::size_t unpadded =
        bare.compress(buffer.data(), buffer.size(), s, baseline);
    if (ZSTD_isError(unpadded)) throw std::runtime_error("zstd failed");
    // Less the 4-byte magic number, so that it compares with a packet: a 40-byte frame counts as
    // 36.
    p.unpadded_bytes += static_cast<double>(unpadded - 4);
    if (decompressor.decompress_delta(p.packets.back(), baseline) != s) {
      p.error = "a delta packet does not decode to its state";
    }
    // The literal is zstd's magic number in the byte order a frame stores it. Comparing all the
    // bytes, and not just the lengths as pool() does, shows that both sides got the same result
    // out of zstd.
    if (p.frames.back() != "\x28\xB5\x2F\xFD" + p.packets.back()) {
      p.error = "a delta packet is not the bare frame less its 4-byte magic";
    }
    p.packet_bytes += static_cast<double>(p.packets.back().size());
    p.frame_bytes += static_cast<double>(p.frames.back().size());
  }
  p.packet_bytes /= DELTA_STATES;
  p.frame_bytes /= DELTA_STATES;
  p.unpadded_bytes /= DELTA_STATES;
  return p;
}

}  // namespace TarnwickBench
