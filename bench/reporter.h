// The console reporter plus, after the run, the table of candidate/baseline
// pairs: the ratio of their medians (of the wall "time", the "cpu_time", or a
// counter) next to the limit it should stay within. Limits are reported,
// never enforced: timings vary by machine.

#ifndef TARNWICK_BENCH_REPORTER_H_
#define TARNWICK_BENCH_REPORTER_H_

#include <benchmark/benchmark.h>

#include <string>
#include <utility>
#include <vector>

namespace TarnwickBench {

// A pair to report; `limit` 0: none.
void add_pair(const std::string& candidate, const std::string& baseline,
              const std::string& metric, double limit);
// Likewise for one benchmark's counter that is already a ratio.
void add_limit(const std::string& benchmark, const std::string& counter,
               double limit);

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

}  // namespace TarnwickBench

#endif  // TARNWICK_BENCH_REPORTER_H_
