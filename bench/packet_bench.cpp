// StatePacketCompressor and StatePacketDecompressor against bare loops of
// ZSTD_compress_usingCDict and ZSTD_decompress_usingDDict on the same states,
// with the same dictionary and level: game states (compressible) and random
// bytes (not) of 64, 256 and 1024 bytes. Delta packets against bare loops of
// ZSTD_CCtx_refPrefix + ZSTD_compress2 and ZSTD_DCtx_refPrefix +
// ZSTD_decompressDCtx with the same parameters and the same padded history
// (8 zero bytes, then the baseline, made once beforehand), at 64, 256, 1024 and
// 4096 bytes, on streams whose states rarely change, change a little, or change
// completely; beside each, the mean frame the same loop makes against the
// baseline without the pad. State streams: StateStreamSender::send against
// compress_delta plus one copy of the state, StateStreamReceiver::receive
// into a string against decompress_delta plus one copy, and receive_view
// against decompress_delta alone, on the same streams of 64 B to 4 KiB, each
// state acknowledged before the next is sent.

#include <benchmark/benchmark.h>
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
#include "bench/reporter.h"
#include "examples/game_state_samples.h"
#include "network/state_packets.h"
#include "network/state_samples.h"
#include "network/state_streams.h"
#include "tests/support/zstd.h"

namespace TarnwickBench {
namespace {

using tarnwick_test::CCtxFree;
using tarnwick_test::DCtxFree;

constexpr std::size_t STATE_SIZES[] = {64, 256, 1024};
constexpr int LEVEL = 3;
constexpr std::size_t POOL_STATES = 4096;

// The dictionary as a peer loads it: trained on game states by the library,
// at the compiler's default capacity, digested once for each side.
struct Dictionary {
  std::string raw;
  std::unique_ptr<Network::StatePacketDictionary> packets;
  std::unique_ptr<ZSTD_CDict, decltype(&ZSTD_freeCDict)> cdict{nullptr,
                                                               ZSTD_freeCDict};
  std::unique_ptr<ZSTD_DDict, decltype(&ZSTD_freeDDict)> ddict{nullptr,
                                                               ZSTD_freeDDict};
};

const Dictionary& dictionary() {
  static Dictionary made;
  if (made.packets) return made;
  GameState::SampleStream stream(21);
  std::vector<std::string> samples;
  std::uint64_t bytes = 0;
  const std::uint64_t training = scale().packet_training_bytes;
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

enum class Shape { game, random };

// States of one shape and size, each with its packet and the bare loop's
// frame, checked before anything is timed.
struct Pool {
  std::vector<std::string> states;
  std::vector<std::string> packets;
  std::vector<std::string> frames;
  double packet_bytes = 0;  // means
  double frame_bytes = 0;
  std::string error;  // why the comparison would mean nothing
};

const Pool& pool(Shape shape, std::size_t size) {
  static std::map<std::pair<Shape, std::size_t>, Pool> made;
  Pool& p = made[{shape, size}];
  if (!p.states.empty()) return p;
  GameState::SampleStream stream(1000 + size);  // not the training seed
  std::mt19937_64 random(size);
  for (std::size_t i = 0; i < POOL_STATES; ++i) {
    std::string state;
    if (shape == Shape::game) {
      while (state.size() < size) state += stream.next();
    } else {
      while (state.size() < size) state += static_cast<char>(random() & 0xFF);
    }
    state.resize(size);
    p.states.push_back(std::move(state));
  }

  const Dictionary& d = dictionary();
  Network::StatePacketCompressor compressor(*d.packets);
  Network::StatePacketDecompressor decompressor(*d.packets, size);
  const std::unique_ptr<ZSTD_CCtx, CCtxFree> cctx(ZSTD_createCCtx());
  std::string buffer(ZSTD_compressBound(size), '\0');
  for (const std::string& state : p.states) {
    p.packets.push_back(compressor.compress(state));
    const std::size_t framed =
        ZSTD_compress_usingCDict(cctx.get(), buffer.data(), buffer.size(),
                                 state.data(), state.size(), d.cdict.get());
    if (ZSTD_isError(framed)) throw std::runtime_error("zstd failed");
    p.frames.emplace_back(buffer.data(), framed);
    if (decompressor.decompress(p.packets.back()) != state) {
      p.error = "a packet does not decode to its state";
    }
    if (p.frames.back().size() != p.packets.back().size() + 8) {
      p.error = "a packet is not 8 bytes smaller than the frame";
    }
    p.packet_bytes += static_cast<double>(p.packets.back().size());
    p.frame_bytes += static_cast<double>(p.frames.back().size());
  }
  p.packet_bytes /= POOL_STATES;
  p.frame_bytes /= POOL_STATES;
  return p;
}

// Calls one(i) for every packet of the pool once to warm up, then in the timed
// loop, then once more for every packet to count its heap use: outside the
// loop, so that the timing machinery's own allocations stay out.
template <typename One>
void run(benchmark::State& state, std::size_t packets, const One& one) {
  for (std::size_t i = 0; i < packets; ++i) one(i);
  std::size_t i = 0;
  for (auto _ : state) {
    one(i);
    if (++i == packets) i = 0;
  }
  const std::uint64_t before = allocation_count();
  for (std::size_t j = 0; j < packets; ++j) one(j);
  // Read before a counter is stored, which allocates.
  const auto allocations = static_cast<double>(allocation_count() - before);
  state.counters["heap_allocs_per_packet"] =
      allocations / static_cast<double>(packets);
}

void report(benchmark::State& state, double bytes_per_packet) {
  state.counters["packets_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["bytes_per_packet"] = bytes_per_packet;
}

const char* shape_name(Shape shape) {
  return shape == Shape::game ? "game" : "random";
}

void register_pairs(Shape shape, std::size_t size) {
  const std::string suffix =
      std::string("/") + shape_name(shape) + "/" + std::to_string(size) + "B";

  const std::string compress = "PacketCompress" + suffix;
  const std::string bare_compress = "BareCompressUsingCDict" + suffix;
  benchmark::RegisterBenchmark(
      compress.c_str(), [shape, size](benchmark::State& state) {
        const Pool& p = pool(shape, size);
        if (!p.error.empty()) return state.SkipWithError(p.error.c_str());
        Network::StatePacketCompressor compressor(*dictionary().packets);
        std::string packet;
        const auto one = [&](std::size_t i) {
          compressor.compress(p.states[i], packet);
          benchmark::DoNotOptimize(packet.data());
        };
        run(state, p.states.size(), one);
        report(state, p.packet_bytes);
        state.counters["saved_bytes_per_packet"] =
            p.frame_bytes - p.packet_bytes;
      });
  benchmark::RegisterBenchmark(
      bare_compress.c_str(), [shape, size](benchmark::State& state) {
        const Pool& p = pool(shape, size);
        const Dictionary& d = dictionary();
        const std::unique_ptr<ZSTD_CCtx, CCtxFree> cctx(ZSTD_createCCtx());
        std::string frame(ZSTD_compressBound(size), '\0');
        const auto one = [&](std::size_t i) {
          const std::string& s = p.states[i];
          benchmark::DoNotOptimize(
              ZSTD_compress_usingCDict(cctx.get(), frame.data(), frame.size(),
                                       s.data(), s.size(), d.cdict.get()));
        };
        run(state, p.states.size(), one);
        report(state, p.frame_bytes);
      });

  const std::string decompress = "PacketDecompress" + suffix;
  const std::string bare_decompress = "BareDecompressUsingDDict" + suffix;
  benchmark::RegisterBenchmark(
      decompress.c_str(), [shape, size](benchmark::State& state) {
        const Pool& p = pool(shape, size);
        if (!p.error.empty()) return state.SkipWithError(p.error.c_str());
        Network::StatePacketDecompressor decompressor(*dictionary().packets,
                                                      size);
        std::string decoded;
        const auto one = [&](std::size_t i) {
          decompressor.decompress(p.packets[i], decoded);
          benchmark::DoNotOptimize(decoded.data());
        };
        run(state, p.packets.size(), one);
        report(state, p.packet_bytes);
      });
  benchmark::RegisterBenchmark(
      bare_decompress.c_str(), [shape, size](benchmark::State& state) {
        const Pool& p = pool(shape, size);
        const Dictionary& d = dictionary();
        const std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx(ZSTD_createDCtx());
        std::string decoded(size, '\0');
        const auto one = [&](std::size_t i) {
          const std::string& frame = p.frames[i];
          benchmark::DoNotOptimize(ZSTD_decompress_usingDDict(
              dctx.get(), decoded.data(), decoded.size(), frame.data(),
              frame.size(), d.ddict.get()));
        };
        run(state, p.frames.size(), one);
        report(state, p.frame_bytes);
      });

  const double decompress_limit = size == 64 ? 1.20 : 1.10;
  for (const char* metric : {"time", "cpu_time"}) {
    add_pair(compress, bare_compress, metric, 1.10);
    add_pair(decompress, bare_decompress, metric, decompress_limit);
  }
  add_pair(compress, bare_compress, "bytes_per_packet", 0);
}

// ---- Delta packets ----

constexpr std::size_t DELTA_SIZES[] = {64, 256, 1024, 4096};
constexpr std::size_t DELTA_STATES = 1024;

enum class Change { rare, little, complete };

const char* change_name(Change change) {
  return change == Change::rare     ? "rare"
         : change == Change::little ? "little"
                                    : "complete";
}

// A stream of states, each sent against the one before it (the first against
// the empty baseline), with its delta packets and the bare loop's frames.
struct DeltaPool {
  std::vector<std::string> states;  // states[i + 1] is sent against states[i]
  std::vector<std::string> histories;  // the pad, then states[i]
  std::vector<std::string> packets;
  std::vector<std::string> frames;
  double packet_bytes = 0;
  double frame_bytes = 0;
  double unpadded_bytes = 0;
  std::string error;
};

struct BarePrefixCompressor {
  BarePrefixCompressor() : cctx(ZSTD_createCCtx()) {
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, LEVEL);
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_dictIDFlag, 0);
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_checksumFlag, 0);
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_contentSizeFlag, 1);
  }
  std::size_t compress(char* frame, std::size_t capacity,
                       const std::string& state, const std::string& history) {
    ZSTD_CCtx_refPrefix(cctx.get(), history.data(), history.size());
    return ZSTD_compress2(cctx.get(), frame, capacity, state.data(),
                          state.size());
  }
  std::unique_ptr<ZSTD_CCtx, CCtxFree> cctx;
};

const DeltaPool& delta_pool(Change change, std::size_t size) {
  static std::map<std::pair<Change, std::size_t>, DeltaPool> made;
  DeltaPool& p = made[{change, size}];
  if (!p.states.empty()) return p;
  GameState::SampleStream stream(2000 + size);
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
    p.frames.emplace_back(buffer.data(), framed);
    const std::size_t unpadded =
        bare.compress(buffer.data(), buffer.size(), s, baseline);
    if (ZSTD_isError(unpadded)) throw std::runtime_error("zstd failed");
    p.unpadded_bytes += static_cast<double>(unpadded - 4);
    if (decompressor.decompress_delta(p.packets.back(), baseline) != s) {
      p.error = "a delta packet does not decode to its state";
    }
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

void register_delta_pairs(Change change, std::size_t size) {
  const std::string suffix =
      std::string("/") + change_name(change) + "/" + std::to_string(size) + "B";
  const std::string compress = "PacketCompressDelta" + suffix;
  const std::string compress_buffer = "PacketCompressDeltaIntoBuffer" + suffix;
  const std::string bare_compress = "BareCompressRefPrefix" + suffix;
  const std::string decompress = "PacketDecompressDelta" + suffix;
  const std::string decompress_buffer =
      "PacketDecompressDeltaIntoBuffer" + suffix;
  const std::string bare_decompress = "BareDecompressRefPrefix" + suffix;

  for (const bool into_buffer : {false, true}) {
    benchmark::RegisterBenchmark(
        (into_buffer ? compress_buffer : compress).c_str(),
        [change, size, into_buffer](benchmark::State& state) {
          const DeltaPool& p = delta_pool(change, size);
          if (!p.error.empty()) return state.SkipWithError(p.error.c_str());
          Network::StatePacketCompressor compressor(*dictionary().packets);
          std::string packet;
          std::vector<char> buffer(
              Network::StatePacketCompressor::max_packet_size(size));
          const auto one = [&](std::size_t i) {
            if (into_buffer) {
              benchmark::DoNotOptimize(compressor.compress_delta(
                  p.states[i + 1], p.states[i], buffer.data(), buffer.size()));
            } else {
              compressor.compress_delta(p.states[i + 1], p.states[i], packet);
              benchmark::DoNotOptimize(packet.data());
            }
          };
          run(state, DELTA_STATES, one);
          report(state, p.packet_bytes);
          state.counters["saved_bytes_per_packet"] =
              p.frame_bytes - p.packet_bytes;
          // The same packets without the pad: the format before it.
          state.counters["unpadded_bytes_per_packet"] = p.unpadded_bytes;
        });
    benchmark::RegisterBenchmark(
        (into_buffer ? decompress_buffer : decompress).c_str(),
        [change, size, into_buffer](benchmark::State& state) {
          const DeltaPool& p = delta_pool(change, size);
          if (!p.error.empty()) return state.SkipWithError(p.error.c_str());
          Network::StatePacketDecompressor decompressor(*dictionary().packets,
                                                        size);
          std::string decoded;
          std::vector<char> buffer(size);
          const auto one = [&](std::size_t i) {
            if (into_buffer) {
              benchmark::DoNotOptimize(decompressor.decompress_delta(
                  p.packets[i], p.states[i], buffer.data(), buffer.size()));
            } else {
              decompressor.decompress_delta(p.packets[i], p.states[i], decoded);
              benchmark::DoNotOptimize(decoded.data());
            }
          };
          run(state, DELTA_STATES, one);
          report(state, p.packet_bytes);
        });
  }
  benchmark::RegisterBenchmark(
      bare_compress.c_str(), [change, size](benchmark::State& state) {
        const DeltaPool& p = delta_pool(change, size);
        BarePrefixCompressor bare;
        std::string frame(ZSTD_compressBound(size), '\0');
        const auto one = [&](std::size_t i) {
          benchmark::DoNotOptimize(bare.compress(
              frame.data(), frame.size(), p.states[i + 1], p.histories[i]));
        };
        run(state, DELTA_STATES, one);
        report(state, p.frame_bytes);
      });
  benchmark::RegisterBenchmark(
      bare_decompress.c_str(), [change, size](benchmark::State& state) {
        const DeltaPool& p = delta_pool(change, size);
        const std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx(ZSTD_createDCtx());
        std::string decoded(size, '\0');
        const auto one = [&](std::size_t i) {
          const std::string& history = p.histories[i];
          ZSTD_DCtx_refPrefix(dctx.get(), history.data(), history.size());
          benchmark::DoNotOptimize(
              ZSTD_decompressDCtx(dctx.get(), decoded.data(), decoded.size(),
                                  p.frames[i].data(), p.frames[i].size()));
        };
        run(state, DELTA_STATES, one);
        report(state, p.frame_bytes);
      });

  const double decompress_limit = size == 64 ? 1.20 : 1.10;
  for (const char* metric : {"time", "cpu_time"}) {
    add_pair(compress, bare_compress, metric, 1.10);
    add_pair(compress_buffer, bare_compress, metric, 1.10);
    add_pair(decompress, bare_decompress, metric, decompress_limit);
    add_pair(decompress_buffer, bare_decompress, metric, decompress_limit);
  }
  add_pair(compress, bare_compress, "bytes_per_packet", 0);
}
// ---- State streams ----

// The stream of a delta pool's states, 1 to DELTA_STATES, over and over, one
// stream packet per sequence number from 1 to 16384: the wire keeps 14 bits
// of it, so packet s + 16384 is the same bytes as packet s, and a receiver
// that has decoded packet 0 decodes these in a loop for ever. Every state is
// acknowledged before the next is sent.
struct StreamPool {
  static constexpr std::size_t PACKETS = 16384;
  const DeltaPool* states = nullptr;
  std::string first;  // sequence 0, plain
  std::vector<std::string> packets;
  std::string error;
  const std::string& state(std::size_t sequence) const {
    return states->states[1 + sequence % DELTA_STATES];
  }
};

const StreamPool& stream_pool(Change change, std::size_t size) {
  static std::map<std::pair<Change, std::size_t>, StreamPool> made;
  StreamPool& p = made[{change, size}];
  if (p.states != nullptr) return p;
  p.states = &delta_pool(change, size);
  Network::StateStreamSender sender(*dictionary().packets);
  Network::StateStreamReceiver receiver(*dictionary().packets, size);
  p.first = sender.send(p.state(0));
  sender.acknowledge(0);
  receiver.receive(p.first);
  for (std::size_t s = 1; s <= StreamPool::PACKETS; ++s) {
    p.packets.push_back(sender.send(p.state(s)));
    sender.acknowledge(s);
    if (receiver.receive(p.packets.back()).state != p.state(s) ||
        Network::read_state_stream_header(p.packets.back()).distance != 1) {
      p.error = "a stream packet is not a delta that decodes to its state";
    }
  }
  return p;
}

void register_stream_pairs(Change change, std::size_t size) {
  const std::string suffix =
      std::string("/") + change_name(change) + "/" + std::to_string(size) + "B";
  const std::string send = "StreamSend" + suffix;
  const std::string bare_send = "CompressDeltaAndCopy" + suffix;
  const std::string receive = "StreamReceive" + suffix;
  const std::string bare_receive = "DecompressDeltaAndCopy" + suffix;
  const std::string receive_view = "StreamReceiveView" + suffix;
  const std::string bare_receive_view = "DecompressDeltaOfStream" + suffix;

  benchmark::RegisterBenchmark(send.c_str(), [change,
                                              size](benchmark::State& state) {
    const StreamPool& p = stream_pool(change, size);
    if (!p.error.empty()) return state.SkipWithError(p.error.c_str());
    Network::StateStreamSender sender(*dictionary().packets);
    std::vector<char> packet(Network::StateStreamSender::max_packet_size(size));
    const auto one = [&](std::size_t i) {
      benchmark::DoNotOptimize(
          sender.send(p.state(i), packet.data(), packet.size()));
      sender.acknowledge(sender.next_sequence() - 1);
    };
    run(state, DELTA_STATES, one);
    report(state, p.states->packet_bytes + 3);
  });
  benchmark::RegisterBenchmark(bare_send.c_str(), [change, size](
                                                      benchmark::State& state) {
    const StreamPool& p = stream_pool(change, size);
    Network::StatePacketCompressor compressor(*dictionary().packets);
    std::vector<char> packet(
        Network::StatePacketCompressor::max_packet_size(size));
    std::string kept(size, '\0');
    const auto one = [&](std::size_t i) {
      const std::string& sent = p.state(i);
      benchmark::DoNotOptimize(compressor.compress_delta(
          sent, p.state(i + DELTA_STATES - 1), packet.data(), packet.size()));
      std::copy(sent.begin(), sent.end(), kept.begin());
      benchmark::DoNotOptimize(kept.data());
    };
    run(state, DELTA_STATES, one);
    report(state, p.states->packet_bytes);
  });
  benchmark::RegisterBenchmark(
      receive.c_str(), [change, size](benchmark::State& state) {
        const StreamPool& p = stream_pool(change, size);
        if (!p.error.empty()) return state.SkipWithError(p.error.c_str());
        Network::StateStreamReceiver receiver(*dictionary().packets, size);
        receiver.receive(p.first);
        std::string decoded;
        // In stream order whatever run() asks for: the timed loop stops
        // anywhere.
        std::size_t next = 0;
        const auto one = [&](std::size_t) {
          benchmark::DoNotOptimize(receiver.receive(p.packets[next], decoded));
          next = (next + 1) % p.packets.size();
        };
        run(state, p.packets.size(), one);
        report(state, p.states->packet_bytes + 3);
      });
  benchmark::RegisterBenchmark(
      receive_view.c_str(), [change, size](benchmark::State& state) {
        const StreamPool& p = stream_pool(change, size);
        if (!p.error.empty()) return state.SkipWithError(p.error.c_str());
        Network::StateStreamReceiver receiver(*dictionary().packets, size);
        receiver.receive(p.first);
        std::size_t next = 0;
        const auto one = [&](std::size_t) {
          std::uint64_t sequence = 0;
          benchmark::DoNotOptimize(
              receiver.receive_view(p.packets[next], sequence).data());
          next = (next + 1) % p.packets.size();
        };
        run(state, p.packets.size(), one);
        report(state, p.states->packet_bytes + 3);
      });
  // The receiver keeps each state and hands the caller one: the bare loop
  // decodes, and keeps a copy as a ring of received states would.
  for (const bool copy : {true, false}) {
    benchmark::RegisterBenchmark(
        (copy ? bare_receive : bare_receive_view).c_str(),
        [change, size, copy](benchmark::State& state) {
          const StreamPool& p = stream_pool(change, size);
          Network::StatePacketDecompressor decompressor(*dictionary().packets,
                                                        size);
          std::string decoded;
          std::string kept(size, '\0');
          const auto one = [&](std::size_t i) {
            // Packet i holds state i + 1 against state i.
            decompressor.decompress_delta(
                std::string_view(p.packets[i]).substr(3), p.state(i), decoded);
            benchmark::DoNotOptimize(decoded.data());
            if (copy) {
              std::copy(decoded.begin(), decoded.end(), kept.begin());
              benchmark::DoNotOptimize(kept.data());
            }
          };
          run(state, p.packets.size(), one);
          report(state, p.states->packet_bytes);
        });
  }
  for (const char* metric : {"time", "cpu_time"}) {
    add_pair(send, bare_send, metric, 1.10);
    add_pair(receive, bare_receive, metric, 1.10);
    add_pair(receive_view, bare_receive_view, metric, 1.10);
  }
}

}  // namespace

void register_packet_benchmarks() {
  for (const Shape shape : {Shape::game, Shape::random}) {
    for (const std::size_t size : STATE_SIZES) register_pairs(shape, size);
  }
  for (const Change change : {Change::rare, Change::little, Change::complete}) {
    for (const std::size_t size : DELTA_SIZES) {
      register_delta_pairs(change, size);
    }
  }
  for (const Change change : {Change::rare, Change::little}) {
    for (const std::size_t size : DELTA_SIZES) {
      register_stream_pairs(change, size);
    }
  }
}

}  // namespace TarnwickBench
