// StatePacketCompressor and StatePacketDecompressor against bare loops of
// ZSTD_compress_usingCDict and ZSTD_decompress_usingDDict on the same states,
// with the same dictionary and level: game states (compressible) and random
// bytes (not) of 64, 256 and 1024 bytes. Delta packets against bare loops of
// ZSTD_CCtx_refPrefix + ZSTD_compress2 and ZSTD_DCtx_refPrefix +
// ZSTD_decompressDCtx with the same parameters and the same padded history
// (8 zero bytes, then the baseline, made once beforehand), at 64, 256, 1024 and
// 4096 bytes, on streams whose states rarely change, change a little, or change
// completely; beside each, the mean frame the same loop makes against the
// baseline without the pad. The state streams' benchmarks, on the same delta
// pools, are in bench/state_stream_bench.cpp.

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
#include "bench/packet_pools.h"
#include "bench/reporter.h"
#include "examples/game_state_samples.h"
#include "network/state_packets.h"
#include "network/state_samples.h"
#include "tests/support/zstd.h"

namespace TarnwickBench {
namespace {

using tarnwick_test::CCtxFree;
using tarnwick_test::DCtxFree;

// Registers benchmarks in groups, one per shape and size or per change and size, and names the
// pairs to compare through add_pair(). Registering does no compression: the work starts when a
// benchmark body runs. Each body fetches its cached pool, sets up its own codec state, hands run()
// a callable that handles packet i, and reports the pool's mean sizes. The benchmarks of a group
// share one const pool, so the packet path and the bare path handle the same states. Bodies on the
// packet side stop before timing if the pool recorded an error.
constexpr std::size_t STATE_SIZES[] = {64, 256, 1024, 4096};
constexpr std::size_t POOL_STATES = 4096;

enum class Shape { game, random };

// States of one shape and size, each with its packet and the bare loop's
// frame, checked before anything is timed.
struct Pool {
  // Entry i of packets and of frames is made from states[i]. An empty states marks a pool that is
  // not built yet, which is what pool() tests.
  std::vector<std::string> states;
  std::vector<std::string> packets;
  std::vector<std::string> frames;
  double packet_bytes = 0;  // means
  double frame_bytes = 0;
  std::string error;  // why the comparison would mean nothing
};

// Builds the pool on the first request for a shape and size and returns the same object
// afterwards. Google Benchmark may call one body several times while it settles the iteration
// count, and four bodies use each pool, so the cache keeps the work from being repeated.
// References stay valid as other pools are added, because std::map does not move its elements.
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
    // Samples are appended whole, so a game state can overshoot and is cut here to exactly size
    // bytes; its last sample may end midway. Random states already have the exact length.
    state.resize(size);
    p.states.push_back(std::move(state));
  }

  const Dictionary& d = dictionary();
  Network::StatePacketCompressor compressor(*d.packets);
  Network::StatePacketDecompressor decompressor(*d.packets, size);
  const std::unique_ptr<ZSTD_CCtx, CCtxFree> cctx(ZSTD_createCCtx());
  // ZSTD_compressBound() is the worst case for size input bytes, so random states, which do not
  // shrink, still fit. One buffer serves the whole pool.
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
    // Sizes must differ by exactly 8: a 50-byte frame needs a 42-byte packet. A single mismatch
    // condemns the whole pool, and a later one overwrites an earlier message.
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

const char* shape_name(Shape shape) {
  return shape == Shape::game ? "game" : "random";
}

// Registers four benchmarks for one shape and size, the packet and bare versions of both
// directions, and then five pairs. The same name strings go to both steps, so a renamed benchmark
// keeps its pair. The lambdas copy shape and size because they run after this function has
// returned.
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
        // Kept outside the callable so that its storage can be reused from one packet to the next;
        // run() counts heap use only after its warm-up pass.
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
          // The returned size is kept alive but not tested: pool() has compressed these same
          // states with the same dictionary and throws on a zstd error.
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

  // 64-byte states get the wider figure, 1.20; the 256, 1024 and 4096 sizes get 1.10. It applies
  // to decompression alone, as compression uses 1.10 at each size.
  const double decompress_limit = size == 64 ? 1.20 : 1.10;
  for (const char* metric : {"time", "cpu_time"}) {
    add_pair(compress, bare_compress, metric, 1.10);
    add_pair(decompress, bare_decompress, metric, decompress_limit);
  }
  // This metric is the counter report() stores under the same name. It comes from the pool's means
  // and not from timing, so it stands outside the loop over the two clocks.
  add_pair(compress, bare_compress, "bytes_per_packet", 0);
}

// ---- Delta packets ----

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
  const std::string lean_decompress = "BareDecompressUsingDict" + suffix;

  // Each pass registers a compressor and a decompressor, so with the three bare loops below a
  // change and size has seven benchmarks. The two variants differ in where the result goes: a
  // std::string that can be reused, or a caller's buffer of fixed capacity.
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
          // Packet i carries states[i + 1] against states[i]. Packet 0 has the empty baseline, and
          // packet 1023 reads states[1024], the last entry.
          const auto one = [&](std::size_t i) {
            if (into_buffer) {
              benchmark::DoNotOptimize(compressor.compress_delta(
                  p.states[i + 1], p.states[i], buffer.data(), buffer.size()));
            } else {
              compressor.compress_delta(p.states[i + 1], p.states[i], packet);
              benchmark::DoNotOptimize(packet.data());
            }
          };
          // The count is DELTA_STATES and not p.states.size(), which is one larger because of the
          // empty baseline and would make i + 1 run past the end.
          run(state, DELTA_STATES, one);
          report(state, p.packet_bytes);
          // With the pool's check passed, each frame is its packet plus 4 bytes, so this comes out
          // as 4; in register_pairs() the same counter comes out as 8.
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
          // A prefix serves one frame only, so it is set again before each decode. zstd refers to
          // the bytes without copying them; they stay in the cached pool, which outlives the
          // context.
          ZSTD_DCtx_refPrefix(dctx.get(), history.data(), history.size());
          benchmark::DoNotOptimize(
              ZSTD_decompressDCtx(dctx.get(), decoded.data(), decoded.size(),
                                  p.frames[i].data(), p.frames[i].size()));
        };
        run(state, DELTA_STATES, one);
        report(state, p.frame_bytes);
      });
  // The same decode without ZSTD_DCtx_refPrefix, which digests the prefix
  // into a dictionary of its own on the heap for every frame: the padded
  // history as zstd's raw-content dictionary, the least zstd does.
  benchmark::RegisterBenchmark(
      lean_decompress.c_str(), [change, size](benchmark::State& state) {
        const DeltaPool& p = delta_pool(change, size);
        const std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx(ZSTD_createDCtx());
        std::string decoded(size, '\0');
        const auto one = [&](std::size_t i) {
          const std::string& history = p.histories[i];
          // This call takes a dictionary as raw content unless it starts with zstd's dictionary
          // magic number. The zero pad at the front of each history rules that out, whatever bytes
          // the baseline begins with.
          benchmark::DoNotOptimize(ZSTD_decompress_usingDict(
              dctx.get(), decoded.data(), decoded.size(), p.frames[i].data(),
              p.frames[i].size(), history.data(), history.size()));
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
    // Each packet decoder is held against both bare decoders. That makes six pairs for each clock,
    // and thirteen in all with the size pair below.
    add_pair(decompress, lean_decompress, metric, decompress_limit);
    add_pair(decompress_buffer, lean_decompress, metric, decompress_limit);
  }
  add_pair(compress, bare_compress, "bytes_per_packet", 0);
}
}  // namespace

// Registers 2 x 4 = 8 groups of four benchmarks and 3 x 4 = 12 groups of seven, 116 in all. It has
// to be called before Google Benchmark is told to run.
void register_packet_benchmarks() {
  for (const Shape shape : {Shape::game, Shape::random}) {
    for (const std::size_t size : STATE_SIZES) register_pairs(shape, size);
  }
  for (const Change change : {Change::rare, Change::little, Change::complete}) {
    for (const std::size_t size : DELTA_SIZES) {
      register_delta_pairs(change, size);
    }
  }
}

}  // namespace TarnwickBench
