// Reading: read_file_bytes against a byte-at-a-time stream copy, and
// read_state_sample_file against `zstd -d -c LOG > /dev/null` on the same log,
// each run in a child process (tarnwick-bench-child, zstd) so that its peak
// resident memory is its own.

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>

#include "bench/bench_support.h"
#include "bench/launcher.h"
#include "bench/naive_readers.h"
#include "bench/reporter.h"
#include "bench/sample_logs.h"
#include "examples/game_state_samples.h"
#include "network/state_samples.h"

namespace TarnwickBench {
namespace {

// The division drops the remainder, so 1.5 MiB gives "1MiB" and anything below 1 MiB gives "0MiB".
// Two sizes within the same MiB therefore share a name, both as a benchmark and as a scratch file.
std::string mib_name(std::uint64_t bytes) {
  return std::to_string(bytes / MiB) + "MiB";
}

// Game-state bytes, so that nothing downstream could shortcut on zeros.
const std::string& plain_file(std::uint64_t size) {
  // The path is kept from the first call, so the file is made once per process and its writing
  // stays out of later runs. Callers have to agree on one size, because a set path is returned
  // without looking at `size`.
  static std::string path;
  if (!path.empty()) return path;
  path = scratch_path("plain-" + mib_name(size));
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (!out) throw std::runtime_error("could not create " + path);
  GameState::SampleStream stream(42);
  std::uint64_t written = 0;
  while (written < size) {
    const std::string sample = stream.next();
    // The last sample is cut so that the file is exactly `size` bytes long, which the size check
    // on the probe relies on. With size 1000 and 950 bytes written, a 174-byte sample adds 50.
    const std::size_t n = static_cast<std::size_t>(
        std::min<std::uint64_t>(sample.size(), size - written));
    std::fwrite(sample.data(), 1, n, out);
    written += n;
  }
  std::fclose(out);
  return path;
}

// Read system calls made by this process so far (from /proc/self/io).
std::uint64_t read_syscalls() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  // The file holds pairs of a key and a number, so the loop steps pair by pair until it meets the
  // counter. If the file can't be opened, the result is 0 and the differences taken from it are 0
  // too.
  while (io >> key >> value) {
    if (key == "syscr:") return value;
  }
  return 0;
}

void register_read_file_bytes() {
  const std::uint64_t size = scale().read_file_bytes;
  const std::string suffix = "/" + mib_name(size);
  const std::string candidate = "ReadFileBytes" + suffix;
  const std::string baseline = "NaiveStreamCopy" + suffix;

  benchmark::RegisterBenchmark(candidate.c_str(), [size](
                                                      benchmark::State& state) {
    const std::string& path = plain_file(size);
    // One untimed call shows how the bytes arrive.
    const std::uint64_t calibrate = read_syscalls();
    // Reading the counter makes read calls of its own, and two calls in a row show how many. If
    // they give 10 and 12, the overhead is 2; with 14 before the probe and 17 after it, the probe
    // made 17 - 14 - 2 = 1.
    const std::uint64_t overhead = read_syscalls() - calibrate;
    const std::uint64_t reads_before = read_syscalls();
    // The allocation snapshots sit inside the read snapshots because read_syscalls opens a stream
    // and fills a string, which may allocate. Taken the other way round, they would charge that to
    // read_file_bytes.
    const std::uint64_t allocations_before = allocation_count();
    const std::uint64_t bytes_before = allocated_bytes();
    std::string probe = Network::read_file_bytes(path);
    const std::uint64_t allocations = allocation_count() - allocations_before;
    const std::uint64_t bytes = allocated_bytes() - bytes_before;
    const std::uint64_t reads = read_syscalls() - reads_before - overhead;
    // An error set before the loop makes it run no iterations, and PairReporter then counts the
    // run as failed and keeps no figures from it.
    if (probe.size() != size) state.SkipWithError("wrong size");
    probe = std::string();
    for (auto _ : state) {
      benchmark::DoNotOptimize(Network::read_file_bytes(path));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(size));
    // These counters describe the single probe call and don't depend on the number of iterations.
    state.counters["read_syscalls"] = static_cast<double>(reads);
    state.counters["allocations"] = static_cast<double>(allocations);
    // A value of 1.0 means that the bytes allocated add up to the file's size; a buffer that grows
    // by copying into larger ones gives more.
    state.counters["allocated_per_size"] =
        static_cast<double>(bytes) / static_cast<double>(size);
  })->Unit(benchmark::kMillisecond);

  benchmark::RegisterBenchmark(baseline.c_str(), [size](
                                                     benchmark::State& state) {
    const std::string& path = plain_file(size);
    for (auto _ : state) {
      benchmark::DoNotOptimize(naive_read(path));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(size));
  })->Unit(benchmark::kMillisecond);

  // PairReporter finds results by name, so these must be the same strings that were registered.
  // Limit 0 prints the ratio without a verdict.
  add_pair(candidate, baseline, "time", 0);
}

// A reader run by the bench helper program: `reader` is "library", "buffer"
// or "naive".
benchmark::internal::Benchmark* register_reader(const std::string& name,
                                                const SampleLog& (*log)(),
                                                const std::string& reader) {
  return benchmark::RegisterBenchmark(
             name.c_str(),
             [log, reader](benchmark::State& state) {
               // The log is made when the benchmark runs, not when it is registered, so a
               // benchmark that is filtered out costs nothing. It also happens ahead of the loop,
               // outside the measured child.
               const SampleLog& made = log();
               for (auto _ : state) {
                 record_child(
                     state,
                     run_program({TARNWICK_BENCH_CHILD, reader, made.path,
                                  std::to_string(made.samples)},
                                 "/dev/null", scratch_path("reader.stderr")));
               }
               // A reader's memory is judged against the compressed file and its content together.
               // With 100 MiB of content, a 20 MiB file and a peak of 150 MiB, rss_per_input is
               // 150 / 120 = 1.25.
               const double input =
                   static_cast<double>(made.content_bytes + made.file_bytes);
               state.counters["content_MiB"] =
                   static_cast<double>(made.content_bytes) / MiB;
               state.counters["file_MiB"] =
                   static_cast<double>(made.file_bytes) / MiB;
               // This must come after the loop, since peak_rss_MiB is not set in this function and
               // operator[] would create a missing counter as 0.
               state.counters["rss_per_input"] =
                   state.counters["peak_rss_MiB"] * MiB / input;
             })
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
}

// Takes no arguments so that it can be passed as the `log` function pointer. The sample limit of 0
// leaves the content size alone to end the log.
const SampleLog& big_writer_log() {
  return writer_log("writer-" + mib_name(scale().log_content_bytes) + ".log",
                    scale().log_content_bytes, 0);
}

const SampleLog& big_cli_log() {
  return cli_log("cli-" + mib_name(scale().log_content_bytes) + ".log",
                 scale().log_content_bytes);
}

// Registers four ways of reading one log and the ratios between them. They share `log`, whose
// result is cached by name, so whichever runs first makes the file and the others reuse it.
void register_state_sample_reader(const std::string& kind,
                                  const SampleLog& (*log)()) {
  const std::string suffix =
      "/" + kind + "_log_" + mib_name(scale().log_content_bytes);
  const std::string candidate = "ReadStateSampleFile" + suffix;
  const std::string baseline = "ZstdCliDecompress" + suffix;
  const std::string naive = "NaiveReadStateSampleFile" + suffix;
  const std::string buffer = "ReadStateSampleBuffer" + suffix;

  register_reader(candidate, log, "library");
  register_reader(buffer, log, "buffer");
  // The zstd tool is started directly rather than through the helper, so its time and memory
  // include nothing of the helper's. UseManualTime takes the time handed to the state instead of
  // timing this process, which mostly waits.
  benchmark::RegisterBenchmark(
      baseline.c_str(),
      [log](benchmark::State& state) {
        const SampleLog& made = log();
        for (auto _ : state) {
          record_child(state,
                       run_program({"zstd", "-q", "-d", "-c", made.path},
                                   "/dev/null", scratch_path("zstd.stderr")));
        }
      })
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  register_reader(naive, log, "naive");

  // The limits are upper bounds on candidate / baseline: 2.0 accepts a reader that takes up to
  // twice as long as zstd.
  add_pair(candidate, baseline, "time", 2.0);
  add_pair(candidate, baseline, "child_cpu_s", 0);
  add_limit(candidate, "rss_per_input", 1.35);
  add_pair(buffer, baseline, "time", 1.5);
  add_limit(buffer, "rss_per_input", 1.10);
  add_pair(naive, baseline, "time", 0);
  add_pair(naive, baseline, "child_cpu_s", 0);
  // The naive reader is there for comparison, so its figures carry no limit.
  add_limit(naive, "rss_per_input", 0);
}

}  // namespace

// Has to be called before the benchmarks are run, as it only registers them and their pairs.
void register_read_benchmarks() {
  register_read_file_bytes();
  register_state_sample_reader("writer", big_writer_log);
  register_state_sample_reader("cli", big_cli_log);
}

}  // namespace TarnwickBench
