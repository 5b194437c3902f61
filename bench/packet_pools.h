// What the packet benchmarks and the state-stream benchmarks share: the
// dictionary as a peer loads it, the delta pools (streams of states, each
// with its delta packet and the bare refPrefix loop's frame, checked before
// anything is timed), and the loop that times one pool and counts its heap
// use.

#ifndef TARNWICK_BENCH_PACKET_POOLS_H_
#define TARNWICK_BENCH_PACKET_POOLS_H_

#include <benchmark/benchmark.h>
#include <zstd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "network/state_packets.h"
#include "tests/support/zstd.h"

namespace TarnwickBench {

constexpr int LEVEL = 3;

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

const Dictionary& dictionary();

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

void report(benchmark::State& state, double bytes_per_packet);

// ---- Delta packets ----

constexpr std::size_t DELTA_SIZES[] = {64, 256, 1024, 4096};
constexpr std::size_t DELTA_STATES = 1024;

enum class Change { rare, little, complete };

const char* change_name(Change change);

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
  std::unique_ptr<ZSTD_CCtx, tarnwick_test::CCtxFree> cctx;
};

const DeltaPool& delta_pool(Change change, std::size_t size);

}  // namespace TarnwickBench

#endif  // TARNWICK_BENCH_PACKET_POOLS_H_
