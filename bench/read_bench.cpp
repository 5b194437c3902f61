// Reading: read_file_bytes against a byte-at-a-time stream copy, and
// read_state_sample_file against `zstd -d -c LOG > /dev/null` on the same log,
// each run in a child process so that its peak resident memory is its own.

#include <zstd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "examples/game_state_samples.h"
#include "network/state_samples.h"

namespace TarnwickBench {
namespace {

std::string mib_name(std::uint64_t bytes) {
  return std::to_string(bytes / MiB) + "MiB";
}

// Game-state bytes, so that nothing downstream could shortcut on zeros.
const std::string& plain_file(std::uint64_t size) {
  static std::string path;
  if (!path.empty()) return path;
  path = scratch_path("plain-" + mib_name(size));
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (!out) throw std::runtime_error("could not create " + path);
  GameState::SampleStream stream(42);
  std::uint64_t written = 0;
  while (written < size) {
    const std::string sample = stream.next();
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
  while (io >> key >> value) {
    if (key == "syscr:") return value;
  }
  return 0;
}

std::string naive_read(const std::string& path) {
  std::ifstream in(path, std::ios::in | std::ios::binary);
  if (!in) throw std::runtime_error("could not open file: " + path);
  return std::string(std::istreambuf_iterator<char>(in),
                     std::istreambuf_iterator<char>());
}

// What a straightforward reader that follows the format does: a stream copy,
// a result that grows by appending, and a sample list that grows by doubling.
std::vector<std::string> naive_read_state_sample_file(const std::string& path) {
  const std::string compressed = naive_read(path);
  std::unique_ptr<ZSTD_DStream, size_t (*)(ZSTD_DStream*)> context(
      ZSTD_createDStream(), ZSTD_freeDStream);
  std::vector<char> buffer(ZSTD_DStreamOutSize());
  std::string content;
  ZSTD_inBuffer input{compressed.data(), compressed.size(), 0};
  std::size_t code = 0;
  while (input.pos < input.size) {
    ZSTD_outBuffer output{buffer.data(), buffer.size(), 0};
    code = ZSTD_decompressStream(context.get(), &output, &input);
    if (ZSTD_isError(code)) throw std::runtime_error(ZSTD_getErrorName(code));
    content.append(buffer.data(), output.pos);
  }
  if (code != 0) throw std::runtime_error("truncated");
  std::vector<std::string> samples;
  std::size_t position = 6;
  while (position < content.size()) {
    const auto* b =
        reinterpret_cast<const unsigned char*>(content.data() + position);
    const std::size_t length = std::size_t{b[0]} << 24 |
                               std::size_t{b[1]} << 16 |
                               std::size_t{b[2]} << 8 | std::size_t{b[3]};
    samples.emplace_back(content.data() + position + 4, length);
    position += 4 + length;
  }
  return samples;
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
    const std::uint64_t overhead = read_syscalls() - calibrate;
    const std::uint64_t reads_before = read_syscalls();
    const std::uint64_t allocations_before = allocation_count();
    const std::uint64_t bytes_before = allocated_bytes();
    std::string probe = Network::read_file_bytes(path);
    const std::uint64_t allocations = allocation_count() - allocations_before;
    const std::uint64_t bytes = allocated_bytes() - bytes_before;
    const std::uint64_t reads = read_syscalls() - reads_before - overhead;
    if (probe.size() != size) state.SkipWithError("wrong size");
    probe = std::string();
    for (auto _ : state) {
      benchmark::DoNotOptimize(Network::read_file_bytes(path));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(size));
    state.counters["read_syscalls"] = static_cast<double>(reads);
    state.counters["allocations"] = static_cast<double>(allocations);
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

  add_pair(candidate, baseline, "time", 0);
}

// A reader in a child process: the argument is the log's path, a newline and
// the number of samples it must yield.
template <std::vector<std::string> (*Reader)(const std::string&)>
void read_in_child(const std::string& argument) {
  const std::size_t newline = argument.find('\n');
  const std::vector<std::string> samples = Reader(argument.substr(0, newline));
  if (samples.size() != std::stoull(argument.substr(newline + 1))) {
    throw std::runtime_error("wrong sample count");
  }
}

benchmark::internal::Benchmark* register_reader(
    const std::string& name, const SampleLog& (*log)(),
    void (*operation)(const std::string&)) {
  return benchmark::RegisterBenchmark(
             name.c_str(),
             [log, operation](benchmark::State& state) {
               const SampleLog& made = log();
               const std::string argument =
                   made.path + "\n" + std::to_string(made.samples);
               for (auto _ : state) {
                 record_child(state, run_in_child(operation, argument));
               }
               const double input =
                   static_cast<double>(made.content_bytes + made.file_bytes);
               state.counters["content_MiB"] =
                   static_cast<double>(made.content_bytes) / MiB;
               state.counters["file_MiB"] =
                   static_cast<double>(made.file_bytes) / MiB;
               state.counters["rss_per_input"] =
                   state.counters["peak_rss_MiB"] * MiB / input;
             })
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
}

std::vector<std::string> library_reader(const std::string& path) {
  return Network::read_state_sample_file(path);
}

const SampleLog& big_writer_log() {
  return writer_log("writer-" + mib_name(scale().log_content_bytes) + ".log",
                    scale().log_content_bytes, 0);
}

const SampleLog& big_cli_log() {
  return cli_log("cli-" + mib_name(scale().log_content_bytes) + ".log",
                 scale().log_content_bytes);
}

void register_state_sample_reader(const std::string& kind,
                                  const SampleLog& (*log)()) {
  const std::string suffix =
      "/" + kind + "_log_" + mib_name(scale().log_content_bytes);
  const std::string candidate = "ReadStateSampleFile" + suffix;
  const std::string baseline = "ZstdCliDecompress" + suffix;
  const std::string naive = "NaiveReadStateSampleFile" + suffix;

  register_reader(candidate, log, read_in_child<library_reader>);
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
  register_reader(naive, log, read_in_child<naive_read_state_sample_file>);

  add_pair(candidate, baseline, "time", 2.5);
  add_pair(candidate, baseline, "child_cpu_s", 0);
  add_limit(candidate, "rss_per_input", 2.4);
  add_pair(naive, baseline, "time", 0);
  add_pair(naive, baseline, "child_cpu_s", 0);
  add_limit(naive, "rss_per_input", 0);
}

}  // namespace

void register_read_benchmarks() {
  register_read_file_bytes();
  register_state_sample_reader("writer", big_writer_log);
  register_state_sample_reader("cli", big_cli_log);
}

}  // namespace TarnwickBench
