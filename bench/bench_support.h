// Shared pieces of the benchmarks: the run's scale, a scratch directory,
// child processes whose wall time and peak resident memory are measured from
// the outside, the logs they read, and the table of candidate/baseline pairs
// printed after the run.

#ifndef TARNWICK_BENCH_BENCH_SUPPORT_H_
#define TARNWICK_BENCH_BENCH_SUPPORT_H_

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace TarnwickBench {

constexpr std::uint64_t MiB = 1024 * 1024;

// Sizes of one run. The smoke scale only shows that every benchmark works.
struct Scale {
  bool smoke = false;
  std::uint64_t read_file_bytes = 256 * MiB;  // file for read_file_bytes
  std::uint64_t log_content_bytes = 1024 * MiB;
  std::uint64_t tool_samples = 100000;
  std::uint64_t dictionary_bytes = 110 * 1024;
  std::uint64_t dictionary_training_bytes = 16 * MiB;
};

const Scale& scale();
void use_smoke_scale();

// Heap allocations made through operator new so far, and their bytes.
std::uint64_t allocation_count();
std::uint64_t allocated_bytes();

// A directory under $TMPDIR (else /tmp), created on first use and removed
// with everything in it when the program ends.
const std::string& scratch_dir();
std::string scratch_path(const std::string& name);

std::uint64_t file_size(const std::string& path);

// The outcome of one child process, as its launcher saw it.
struct ChildResult {
  double wall_seconds = 0;       // fork to reaped exit
  double cpu_seconds = 0;        // the child's user and system time
  std::uint64_t peak_rss = 0;    // ru_maxrss from wait4, in bytes
  std::uint64_t parent_rss = 0;  // the launcher's resident set at fork
  bool ok = false;               // exited with status 0
  std::string failure;           // what went wrong otherwise
};

// Forks the process that starts every measured child; call first in main,
// while this process is small, since a child's peak resident set counts from
// what it inherits.
void start_launcher();

// Runs `operation(argument)` in a child process; an exception fails the
// child.
ChildResult run_in_child(void (*operation)(const std::string&),
                         const std::string& argument);

// Runs a program with `stdout_path` and `stderr_path` (if not empty) as its
// standard output and error; standard input is /dev/null.
ChildResult run_program(const std::vector<std::string>& argv,
                        const std::string& stdout_path,
                        const std::string& stderr_path);

// Records one child run as the benchmark's iteration: its wall time as the
// manual time and its memory as counters (MiB). Fails the benchmark when the
// child failed.
void record_child(benchmark::State& state, const ChildResult& result);

// A state sample log written by StateSampleWriter (no content size in the
// frame header) with game-state samples until the content reaches
// `content_bytes` or holds `samples` records, whichever comes first (0: no
// limit). Made once per process and kept in the scratch directory.
struct SampleLog {
  std::string path;
  std::uint64_t content_bytes = 0;
  std::uint64_t file_bytes = 0;
  std::uint64_t samples = 0;
};
const SampleLog& writer_log(const std::string& name,
                            std::uint64_t content_bytes, std::uint64_t samples);
// The same content compressed by the zstd command-line tool, whose frame
// header records the content size.
const SampleLog& cli_log(const std::string& name, std::uint64_t content_bytes);

// Candidate/baseline pairs: after the run, the ratio of their medians (of the
// wall "time", the "cpu_time", or a counter) is printed next to the limit it
// should stay within (0: none). Limits are reported, never enforced: timings
// vary by machine.
void add_pair(const std::string& candidate, const std::string& baseline,
              const std::string& metric, double limit);
// Likewise for one benchmark's counter that is already a ratio.
void add_limit(const std::string& benchmark, const std::string& counter,
               double limit);

// The console reporter plus the table of pairs.
class PairReporter : public benchmark::ConsoleReporter {
 public:
  using benchmark::ConsoleReporter::ConsoleReporter;
  void ReportRuns(const std::vector<Run>& reports) override;
  void Finalize() override;
  // Benchmarks that failed; the program exits non-zero then.
  int errors() const { return errors_; }

 private:
  struct Medians {
    double real_time_ns = 0;
    double cpu_time_ns = 0;
    benchmark::UserCounters counters;
    bool from_aggregate = false;
  };
  std::vector<std::pair<std::string, Medians>> medians_;
  int errors_ = 0;
};

// Each source file registers its own benchmarks.
void register_read_benchmarks();
void register_tool_benchmarks();
void register_writer_benchmarks();
void register_dictionary_benchmarks();
void register_packet_benchmarks();

}  // namespace TarnwickBench

#endif  // TARNWICK_BENCH_BENCH_SUPPORT_H_
