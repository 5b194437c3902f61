// StateSampleBuffer::append, one sample at a time, against the bare loop it
// stands for: a string of bytes and a vector of sizes, grown as they go. The
// buffer is filled past the size from which the log reader backs its pages
// ahead, since appending must not pay for that.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/reporter.h"
#include "network/state_samples.h"

namespace TarnwickBench {
namespace {

constexpr std::size_t SAMPLE_BYTES = 100;
constexpr std::size_t SAMPLES = 32 * MiB / SAMPLE_BYTES;

void report(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(SAMPLES * SAMPLE_BYTES));
}

}  // namespace

void register_sample_buffer_benchmarks() {
  const std::string suffix = "/" + std::to_string(SAMPLES) + "_samples";
  const std::string candidate = "StateSampleBufferAppend" + suffix;
  const std::string bare = "BareBytesAndSizesAppend" + suffix;
  benchmark::RegisterBenchmark(candidate.c_str(), [](benchmark::State& state) {
    const std::string sample(SAMPLE_BYTES, 's');
    for (auto _ : state) {
      Network::StateSampleBuffer buffer;
      for (std::size_t i = 0; i < SAMPLES; ++i) buffer.append(sample);
      benchmark::DoNotOptimize(buffer.bytes().data());
    }
    report(state);
  })->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark(bare.c_str(), [](benchmark::State& state) {
    const std::string sample(SAMPLE_BYTES, 's');
    for (auto _ : state) {
      std::string bytes;
      std::vector<std::size_t> sizes;
      for (std::size_t i = 0; i < SAMPLES; ++i) {
        bytes.append(sample);
        sizes.push_back(sample.size());
      }
      benchmark::DoNotOptimize(bytes.data());
    }
    report(state);
  })->Unit(benchmark::kMillisecond);
  add_pair(candidate, bare, "time", 1.5);
}

}  // namespace TarnwickBench
