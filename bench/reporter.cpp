/*
 * Gathers one set of figures per benchmark while the library reports its runs, then prints the
 * ratios of the registered pairs. add_pair and add_limit fill a process-wide list, ReportRuns
 * stores times and counters under the benchmark's name, and Finalize joins the two by that name.
 * Names must therefore match exactly, and pairs have to be added before Finalize. A pair whose
 * results are missing, as after a filter or an error, is left out of the table.
 */
#include "bench/reporter.h"

#include <cstdio>
#include <ostream>

namespace TarnwickBench {
namespace {

struct Pair {
  std::string candidate;
  std::string baseline;  // empty: the counter is a ratio by itself
  std::string metric;    // "time", "cpu_time" or a counter name
  double limit;          // 0: reported only
};

// A function-local static is built on first use, so the list is ready whenever a pair is added.
std::vector<Pair>& pairs() {
  static std::vector<Pair> list;
  return list;
}

}  // namespace

void add_pair(const std::string& candidate, const std::string& baseline,
              const std::string& metric, double limit) {
  pairs().push_back({candidate, baseline, metric, limit});
}

void add_limit(const std::string& benchmark, const std::string& counter,
               double limit) {
  pairs().push_back({benchmark, "", counter, limit});
}

void PairReporter::ReportRuns(const std::vector<Run>& reports) {
  ConsoleReporter::ReportRuns(reports);
  for (const Run& run : reports) {
    if (run.error_occurred) {
      ++errors_;
      continue;
    }
    const bool median =
        run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
    // Repetitions also yield aggregates such as the mean and the standard deviation, which must
    // not overwrite the median.
    if (run.run_type == Run::RT_Aggregate && !median) continue;
    const std::string name = run.run_name.function_name;
    Medians* slot = nullptr;
    for (auto& entry : medians_) {
      if (entry.first == name) slot = &entry.second;
    }
    if (!slot) {
      medians_.emplace_back(name, Medians{});
      // Taken after the insertion, because growing the vector moves its entries.
      slot = &medians_.back().second;
    }
    // A median, once there is one, wins over single repetitions.
    if (slot->from_aggregate && !median) continue;
    // Without a median, each further repetition replaces the one before, so the last one stays.
    slot->from_aggregate = median;
    // The multiplier is units per second, so 12 ms becomes 12 / 1e3 * 1e9 = 12,000,000 ns. Pairs
    // registered in different units stay comparable.
    slot->real_time_ns = run.GetAdjustedRealTime() /
                         benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9;
    slot->cpu_time_ns = run.GetAdjustedCPUTime() /
                        benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9;
    slot->counters = run.counters;
  }
}

void PairReporter::Finalize() {
  ConsoleReporter::Finalize();
  const auto lookup = [&](const std::string& name) -> const Medians* {
    for (const auto& entry : medians_) {
      if (entry.first == name) return &entry.second;
    }
    return nullptr;
  };
  // Returns false for a counter the run doesn't have, which drops the pair.
  const auto value = [](const Medians& m, const std::string& metric,
                        double& out) {
    if (metric == "time" || metric == "cpu_time") {
      out = metric == "time" ? m.real_time_ns : m.cpu_time_ns;
      return true;
    }
    const auto found = m.counters.find(metric);
    if (found == m.counters.end()) return false;
    out = found->second.value;
    return true;
  };
  std::ostream& out = GetOutputStream();
  bool header = false;
  for (const Pair& pair : pairs()) {
    const Medians* candidate = lookup(pair.candidate);
    const Medians* baseline =
        pair.baseline.empty() ? nullptr : lookup(pair.baseline);
    if (!candidate || (!pair.baseline.empty() && !baseline)) continue;
    // With no baseline, b stays 1 and the ratio is the counter itself.
    double a = 0, b = 1;
    if (!value(*candidate, pair.metric, a)) continue;
    if (baseline && !value(*baseline, pair.metric, b)) continue;
    // Written with the first pair that has results, so an empty table prints no heading.
    if (!header) {
      out << "\nRatios of medians"
          << (candidate->from_aggregate ? "" : " (single repetitions)")
          << ":\n";
      header = true;
    }
    const double ratio = b > 0 ? a / b : 0;
    const std::string what =
        pair.baseline.empty()
            ? pair.candidate + " " + pair.metric
            : pair.candidate + " / " + pair.baseline + " " + pair.metric;
    char line[1024];
    std::snprintf(line, sizeof(line), "  %-100s %8.3f", what.c_str(), ratio);
    out << line;
    if (pair.limit > 0) {
      // A ratio equal to the limit is still within it. The comparison uses the unrounded ratio.
      std::snprintf(line, sizeof(line), "  (limit %.2f, %s)", pair.limit,
                    ratio <= pair.limit ? "within" : "OVER");
      out << line;
    }
    out << "\n";
  }
  out.flush();
}

}  // namespace TarnwickBench
