// Programs measured from the outside: their wall time, CPU time and peak
// resident memory. A launcher process, forked at the start of main while
// this program is still small, starts every one of them, because a child's
// ru_maxrss starts from the resident set of the process it was forked from,
// and this one later holds pools of samples and glibc's retained heap.

#ifndef TARNWICK_BENCH_LAUNCHER_H_
#define TARNWICK_BENCH_LAUNCHER_H_

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

namespace TarnwickBench {

// The outcome of one child process, as the launcher saw it.
struct ChildResult {
  double wall_seconds = 0;       // fork to reaped exit
  double cpu_seconds = 0;        // the child's user and system time
  std::uint64_t peak_rss = 0;    // ru_maxrss from wait4, in bytes
  std::uint64_t parent_rss = 0;  // the launcher's resident set at fork
  bool ok = false;               // exited with status 0
  std::string failure;           // what went wrong otherwise
};

// Forks the launcher; call first in main.
void start_launcher();

// Runs a program (looked up in PATH unless argv[0] has a slash) with
// `stdout_path` and `stderr_path` (if not empty) as its standard output and
// error; standard input is /dev/null. A failure carries the standard error.
ChildResult run_program(const std::vector<std::string>& argv,
                        const std::string& stdout_path,
                        const std::string& stderr_path);

// Records one child run as the benchmark's iteration: its wall time as the
// manual time and its memory as counters (MiB). Fails the benchmark when the
// child failed.
void record_child(benchmark::State& state, const ChildResult& result);

}  // namespace TarnwickBench

#endif  // TARNWICK_BENCH_LAUNCHER_H_
