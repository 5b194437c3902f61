// read_state_dictionary_file on a packed dictionary against a bare
// ZSTD_decompress of the same bytes.

#include <zstd.h>

#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/reporter.h"
#include "examples/game_state_samples.h"
#include "network/state_samples.h"

namespace TarnwickBench {
namespace {

// One trained dictionary in both forms the benchmarks need: the file for the loaders that read it,
// the same packed bytes in memory for the bare decompression, and the raw size that a result must
// have.
struct PackedDictionary {
  std::string path;
  std::string packed;
  std::size_t raw_size = 0;
};

// Trains on the first call and returns the same object afterwards; a non-empty path marks it as
// built.
const PackedDictionary& packed_dictionary() {
  static PackedDictionary made;
  if (!made.path.empty()) return made;
  std::vector<std::string> samples;
  GameState::SampleStream stream(7);
  std::uint64_t bytes = 0;
  // Whole samples are added until their sum reaches the target, so the total can pass it by less
  // than the last sample's size.
  while (bytes < scale().dictionary_training_bytes) {
    samples.push_back(stream.next());
    bytes += samples.back().size();
  }
  const std::string raw =
      Network::train_state_dictionary(samples, scale().dictionary_bytes);
  made.packed = Network::compress_state_dictionary_file(raw);
  made.raw_size = raw.size();
  made.path = scratch_path("packed.dict");
  write_file(made.path, made.packed);
  return made;
}

void report(benchmark::State& state, const PackedDictionary& d) {
  // Throughput is counted in raw bytes, not packed ones, so the three benchmarks report the same
  // amount of work per iteration.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(d.raw_size));
  state.counters["raw_KiB"] = static_cast<double>(d.raw_size) / 1024;
  state.counters["packed_KiB"] = static_cast<double>(d.packed.size()) / 1024;
}

}  // namespace

void register_dictionary_benchmarks() {
  // With 110 * 1024 bytes the suffix is "/110KiB". The names built from it are used again in
  // add_pair below, so both uses must stay equal.
  const std::string suffix =
      "/" + std::to_string(scale().dictionary_bytes / 1024) + "KiB";
  const std::string candidate = "ReadStateDictionaryFile" + suffix;
  const std::string bare = "BareZstdDecompress" + suffix;
  const std::string bare_with_read = "BareReadAndZstdDecompress" + suffix;

  benchmark::RegisterBenchmark(candidate.c_str(), [](benchmark::State& state) {
    // Fetched ahead of the loop: the first call trains the dictionary, which must not count as
    // reading time.
    const PackedDictionary& d = packed_dictionary();
    for (auto _ : state) {
      const std::string raw = Network::read_state_dictionary_file(d.path);
      if (raw.size() != d.raw_size) state.SkipWithError("wrong size");
    }
    report(state, d);
  })->Unit(benchmark::kMicrosecond);

  // The bytes already in memory and the result buffer made once: zstd alone.
  benchmark::RegisterBenchmark(bare.c_str(), [](benchmark::State& state) {
    const PackedDictionary& d = packed_dictionary();
    // Exactly the expected size. A frame that needs more makes ZSTD_decompress return an error
    // code, which differs from raw_size and so fails the same comparison as a short result.
    std::string raw(d.raw_size, '\0');
    for (auto _ : state) {
      const std::size_t n = ZSTD_decompress(raw.data(), raw.size(),
                                            d.packed.data(), d.packed.size());
      if (n != d.raw_size) state.SkipWithError("wrong size");
      benchmark::DoNotOptimize(raw.data());
    }
    report(state, d);
  })->Unit(benchmark::kMicrosecond);

  // The same work as the loader: read the file, size the result from the
  // frame header, decompress.
  benchmark::RegisterBenchmark(bare_with_read.c_str(), [](benchmark::State&
                                                              state) {
    const PackedDictionary& d = packed_dictionary();
    for (auto _ : state) {
      const std::string packed = read_file(d.path);
      std::string raw(static_cast<std::size_t>(ZSTD_getFrameContentSize(
                          packed.data(), packed.size())),
                      '\0');
      const std::size_t n =
          ZSTD_decompress(raw.data(), raw.size(), packed.data(), packed.size());
      if (n != d.raw_size) state.SkipWithError("wrong size");
      // Keeps the compiler from dropping the decompressed bytes as unused.
      benchmark::DoNotOptimize(raw.data());
    }
    report(state, d);
  })->Unit(benchmark::kMicrosecond);

  // A limit of 0 means that the ratio is reported without being held to a bound.
  add_pair(candidate, bare, "time", 0);
  add_pair(candidate, bare_with_read, "time", 0);
}

}  // namespace TarnwickBench
