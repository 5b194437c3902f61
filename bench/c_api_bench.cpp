// tarnwick-bench-c-api: each call of the C API (network/tarnwick.h) beside
// the C++ call it wraps, on the same states, dictionary and level, into
// caller buffers on both sides: plain and delta packets of 64 B to 4 KiB,
// compressed and decompressed. The figure is the ratio of the medians,
// printed at the end with its limit (1.05), among the others of
// tarnwick-bench.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_support.h"
#include "bench/reporter.h"
#include "examples/game_state_samples.h"
#include "network/state_packets.h"
#include "network/state_samples.h"
#include "network/support/splitmix64.h"
#include "network/tarnwick.h"

namespace {

constexpr std::size_t SIZES[] = {64, 256, 1024, 4096};
// Packets in each pool. A pool holds one state more, 1025, because the first state serves only as
// a baseline.
constexpr std::size_t STATES = 1024;
constexpr int LEVEL = 3;

// The same trained bytes loaded through both APIs at the same level, so that the two sides of a
// pair differ in the calls and not in the dictionary.
struct Dictionary {
  std::string raw;
  std::unique_ptr<Network::StatePacketDictionary> cpp;
  // The deleter is a function pointer and has to be supplied at construction; it is not called
  // while the handle is null.
  std::unique_ptr<tarnwick_dictionary, void (*)(tarnwick_dictionary*)> c{
      nullptr, tarnwick_dictionary_free};
};

// Built on the first call and shared by every size. Samples are gathered until they reach 4 MiB (4
// << 20 bytes), which the last one may overshoot, and the training gets a capacity of 64 KiB
// (65536 bytes).
const Dictionary& dictionary() {
  static Dictionary made;
  if (made.cpp) return made;
  GameState::SampleStream stream(21);
  std::vector<std::string> samples;
  std::size_t bytes = 0;
  while (bytes < 4 << 20) {
    samples.push_back(stream.next());
    bytes += samples.back().size();
  }
  made.raw = Network::train_state_dictionary(samples, 64 << 10);
  made.cpp = std::make_unique<Network::StatePacketDictionary>(made.raw, LEVEL);
  tarnwick_dictionary* c = nullptr;
  if (tarnwick_dictionary_create(made.raw.data(), made.raw.size(), LEVEL, &c) !=
      TARNWICK_OK) {
    throw std::runtime_error(tarnwick_last_error());
  }
  // The C API hands back a raw handle; from here the static object owns it and frees it when the
  // program ends.
  made.c.reset(c);
  made.cpp = std::make_unique<Network::StatePacketDictionary>(made.raw, LEVEL);
  return made;
}

// A stream of game states of one size, each a few bytes away from the one
// before, with their plain packets and their delta packets against it.
struct Pool {
  // One entry longer than the two packet lists: plain[i] and delta[i] both carry states[i + 1],
  // and delta[i] can only be read against states[i].
  std::vector<std::string> states;  // states[i + 1] is sent against states[i]
  std::vector<std::string> plain;   // of states[i + 1]
  std::vector<std::string> delta;
};

// Makes the pool of a size once and returns the same one afterwards, so both APIs work on
// identical bytes. References into a std::map stay valid when pools of other sizes are inserted
// later.
const Pool& pool(std::size_t size) {
  static std::map<std::size_t, Pool> made;
  Pool& p = made[size];
  if (!p.states.empty()) return p;
  GameState::SampleStream stream(1000 + size);
  Network::SplitMix64 random(size);
  std::string state;
  while (state.size() < size) state += stream.next();
  // Whole samples are joined until they cover the size, then cut to it exactly.
  state.resize(size);
  p.states.push_back(state);
  Network::StatePacketCompressor compressor(*dictionary().cpp);
  for (std::size_t i = 0; i < STATES; ++i) {
    // At most four bytes change per step; fewer do when positions repeat or the drawn value is
    // already there.
    for (int field = 0; field < 4; ++field) {
      state[random.below(size)] = static_cast<char>(random.next() & 0xFF);
    }
    p.plain.push_back(compressor.compress(state));
    // The last stored state is still the previous one here, which makes it the baseline. Storing
    // the new state first would compress it against itself.
    p.delta.push_back(compressor.compress_delta(state, p.states.back()));
    p.states.push_back(state);
  }
  return p;
}

// Turns a C status into an exception with the library's last error message. The timed C loops call
// it for each packet, so checking the status counts towards the C side's time.
void fail_on(tarnwick_status status) {
  if (status != TARNWICK_OK) throw std::runtime_error(tarnwick_last_error());
}

// Calls `one` with indices 0 to 1023, first in an untimed pass over the whole pool and then round
// and round for as many iterations as the library asks. The index stays below STATES, so the
// callers may read states[i + 1].
template <typename One>
void run(benchmark::State& state, const One& one) {
  for (std::size_t i = 0; i < STATES; ++i) one(i);  // warm
  std::size_t i = 0;
  for (auto _ : state) {
    one(i);
    if (++i == STATES) i = 0;
  }
  state.counters["packets_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Registers the C and C++ benchmarks of one state size under matching names: 64 with delta gives
// CppCompressDelta/64B and CCompressDelta/64B. The pairs at the end refer to benchmarks by these
// names, so both uses must stay the same.
void register_size(std::size_t size) {
  const std::string suffix = "/" + std::to_string(size) + "B";
  for (const bool delta : {false, true}) {
    const std::string kind = delta ? "Delta" : "";
    const std::string cpp_compress = "CppCompress" + kind + suffix;
    const std::string c_compress = "CCompress" + kind + suffix;
    const std::string cpp_decompress = "CppDecompress" + kind + suffix;
    const std::string c_decompress = "CDecompress" + kind + suffix;

    // The lambdas capture by value because they run after this function has returned. The pool is
    // fetched before the timed loop, which keeps training and packet building out of the figures.
    benchmark::RegisterBenchmark(
        cpp_compress.c_str(), [size, delta](benchmark::State& state) {
          const Pool& p = pool(size);
          Network::StatePacketCompressor compressor(*dictionary().cpp);
          // Sized for the largest packet a state of this size can produce and reused, so the loop
          // does not measure buffer allocation.
          std::vector<char> packet(
              Network::StatePacketCompressor::max_packet_size(size));
          run(state, [&](std::size_t i) {
            benchmark::DoNotOptimize(
                delta ? compressor.compress_delta(p.states[i + 1], p.states[i],
                                                  packet.data(), packet.size())
                      : compressor.compress(p.states[i + 1], packet.data(),
                                            packet.size()));
          });
        });
    benchmark::RegisterBenchmark(
        c_compress.c_str(), [size, delta](benchmark::State& state) {
          const Pool& p = pool(size);
          tarnwick_compressor* made = nullptr;
          fail_on(tarnwick_compressor_create(dictionary().c.get(), &made));
          // Takes ownership at once, so the compressor is freed even when a later call throws.
          const std::unique_ptr<tarnwick_compressor,
                                void (*)(tarnwick_compressor*)>
              compressor(made, tarnwick_compressor_free);
          // The same bound as on the C++ side, so both write into buffers of equal capacity.
          std::vector<char> packet(
              Network::StatePacketCompressor::max_packet_size(size));
          std::size_t packet_size = 0;
          run(state, [&](std::size_t i) {
            const std::string& s = p.states[i + 1];
            const std::string& b = p.states[i];
            fail_on(delta ? tarnwick_compress_delta(compressor.get(), s.data(),
                                                    s.size(), b.data(),
                                                    b.size(), packet.data(),
                                                    packet.size(), &packet_size)
                          : tarnwick_compress(compressor.get(), s.data(),
                                              s.size(), packet.data(),
                                              packet.size(), &packet_size));
            benchmark::DoNotOptimize(packet_size);
          });
        });
    benchmark::RegisterBenchmark(
        cpp_decompress.c_str(), [size, delta](benchmark::State& state) {
          const Pool& p = pool(size);
          // Every state in the pool has exactly this size, so it serves both as the decompressor's
          // limit and as the output capacity.
          Network::StatePacketDecompressor decompressor(*dictionary().cpp,
                                                        size);
          std::vector<char> out(size);
          run(state, [&](std::size_t i) {
            benchmark::DoNotOptimize(
                delta ? decompressor.decompress_delta(p.delta[i], p.states[i],
                                                      out.data(), out.size())
                      : decompressor.decompress(p.plain[i], out.data(),
                                                out.size()));
          });
        });
    benchmark::RegisterBenchmark(
        c_decompress.c_str(), [size, delta](benchmark::State& state) {
          const Pool& p = pool(size);
          tarnwick_decompressor* made = nullptr;
          fail_on(
              tarnwick_decompressor_create(dictionary().c.get(), size, &made));
          const std::unique_ptr<tarnwick_decompressor,
                                void (*)(tarnwick_decompressor*)>
              decompressor(made, tarnwick_decompressor_free);
          std::vector<char> out(size);
          std::size_t out_size = 0;
          run(state, [&](std::size_t i) {
            // Either packet restores states[i + 1]; the baseline below is used by the delta call
            // alone.
            const std::string& packet = delta ? p.delta[i] : p.plain[i];
            const std::string& b = p.states[i];
            fail_on(delta
                        ? tarnwick_decompress_delta(
                              decompressor.get(), packet.data(), packet.size(),
                              b.data(), b.size(), out.data(), out.size(),
                              &out_size)
                        : tarnwick_decompress(decompressor.get(), packet.data(),
                                              packet.size(), out.data(),
                                              out.size(), &out_size));
            benchmark::DoNotOptimize(out_size);
          });
        });
    // Wall time and CPU time are compared separately, the C call against its C++ counterpart. With
    // a C++ median of 100 ns, the limit of 1.05 corresponds to 105 ns for C.
    for (const char* metric : {"time", "cpu_time"}) {
      TarnwickBench::add_pair(c_compress, cpp_compress, metric, 1.05);
      TarnwickBench::add_pair(c_decompress, cpp_decompress, metric, 1.05);
    }
  }
}

}  // namespace

namespace TarnwickBench {

// Only registers. The dictionary is trained and the pools are built when a benchmark that needs
// them first runs, so a run that filters these out does not pay for them.
void register_c_api_benchmarks() {
  for (const std::size_t size : SIZES) register_size(size);
}

}  // namespace TarnwickBench
