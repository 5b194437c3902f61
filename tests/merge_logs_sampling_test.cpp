// Uniformity of tarnwick-merge-logs's sampling, by chi-square tests over many
// seeds. Each test uses the fixed seeds 0, 1, ..., so it is deterministic;
// across other sets of seeds, a tool that samples as documented would fail
// each test in fewer than one run in a million: every threshold is the
// chi-square quantile for a false-alarm rate of 1e-6 at the test's degrees of
// freedom. Kept out of the valgrind run: it starts thousands of processes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/support/merge_logs_fixture.h"
#include "tests/support/sanitizers.h"

namespace {

using merge_logs_test::MergeLogsTest;
using merge_logs_test::origin;

class MergeLogsSamplingTest : public MergeLogsTest {
 protected:
  void SetUp() override {
#ifdef TARNWICK_SANITIZED
    GTEST_SKIP() << "thousands of runs of the tool for its statistics, run "
                    "in the plain build; merge_logs_test runs the same code "
                    "under the sanitizers";
#endif
    MergeLogsTest::SetUp();
  }

  // Runs the tool once per seed 0 .. runs - 1 (with --jobs varying, which
  // must not matter) and returns, per run, where each kept sample came from.
  std::vector<std::vector<std::pair<std::size_t, std::size_t>>> draws(
      const std::vector<std::string>& logs, const std::string& sampling,
      int runs) {
    std::vector<std::vector<std::pair<std::size_t, std::size_t>>> all;
    for (int seed = 0; seed < runs; ++seed) {
      std::vector<std::string> args = {
          sampling, "--seed=" + std::to_string(seed),
          "--jobs=" + std::to_string(seed % 4 + 1), "-o", out_};
      args.insert(args.end(), logs.begin(), logs.end());
      const TestProcess::Result result = run_tool(args);
      EXPECT_EQ(result.status, 0) << result.err;
      std::vector<std::pair<std::size_t, std::size_t>> kept;
      for (const std::string& sample : read_back(out_)) {
        kept.push_back(origin(sample));
      }
      all.push_back(std::move(kept));
    }
    return all;
  }
};

// Which log and which position the kept samples come from: 4 logs of 5, 10,
// 15 and 20 samples, 10 kept per run, 600 runs. Each sample is kept in a run
// with probability p = 10/50, so its count is binomial(600, p); the counts
// sum to 6000, which leaves 49 degrees of freedom for
// sum (count - 600p)^2 / (600p(1 - p)).
TEST_F(MergeLogsSamplingTest, MaxSamplesFavoursNoLogAndNoPosition) {
  const std::vector<std::size_t> sizes = {5, 10, 15, 20};
  const std::vector<std::string> logs = tagged_logs(sizes);
  constexpr int RUNS = 600;
  constexpr double KEPT = 10;
  constexpr double TOTAL = 50;
  std::map<std::pair<std::size_t, std::size_t>, int> counts;
  for (const auto& run : draws(logs, "--max-samples=10", RUNS)) {
    ASSERT_EQ(run.size(), 10u);
    for (const auto& from : run) ++counts[from];
  }
  const double p = KEPT / TOTAL;
  const double expected = RUNS * p;
  double statistic = 0;
  for (std::size_t log = 0; log < sizes.size(); ++log) {
    for (std::size_t i = 0; i < sizes[log]; ++i) {
      const double d = counts[{log, i}] - expected;
      statistic += d * d / (expected * (1 - p));
    }
  }
  EXPECT_LT(statistic, 111.14);  // chi-square, 49 degrees, 1e-6
}

// Every subset equally likely, not only every sample: 2 logs of 3 samples,
// 2 kept, so 15 subsets, each drawn with probability 1/15 in each of 1500
// runs; Pearson's statistic over the 15 has 14 degrees of freedom.
TEST_F(MergeLogsSamplingTest, MaxSamplesDrawsEverySubsetAlike) {
  const std::vector<std::string> logs = tagged_logs({3, 3});
  constexpr int RUNS = 1500;
  std::map<std::vector<std::pair<std::size_t, std::size_t>>, int> counts;
  for (const auto& run : draws(logs, "--max-samples=2", RUNS)) {
    ASSERT_EQ(run.size(), 2u);
    ++counts[run];
  }
  EXPECT_EQ(counts.size(), 15u);
  const double expected = RUNS / 15.0;
  double statistic = 0;
  for (const auto& subset : counts) {
    const double d = subset.second - expected;
    statistic += d * d / expected;
  }
  statistic += (15.0 - static_cast<double>(counts.size())) * expected;
  EXPECT_LT(statistic, 54.64);  // chi-square, 14 degrees, 1e-6
}

// --fraction keeps each of 50 samples with probability 1/4 in each of 600
// runs, independently: 50 independent binomial counts, 50 degrees of
// freedom; and the pairs kept together are as many as independence gives.
TEST_F(MergeLogsSamplingTest, FractionKeepsEverySampleAlike) {
  const std::vector<std::size_t> sizes = {20, 30};
  const std::vector<std::string> logs = tagged_logs(sizes);
  constexpr int RUNS = 600;
  constexpr double P = 0.25;
  std::map<std::pair<std::size_t, std::size_t>, int> counts;
  double pairs_together = 0;
  for (const auto& run : draws(logs, "--fraction=0.25", RUNS)) {
    for (const auto& from : run) ++counts[from];
    pairs_together += static_cast<double>(run.size() * (run.size() - 1) / 2);
  }
  const double expected = RUNS * P;
  double statistic = 0;
  for (std::size_t log = 0; log < sizes.size(); ++log) {
    for (std::size_t i = 0; i < sizes[log]; ++i) {
      const double d = counts[{log, i}] - expected;
      statistic += d * d / (expected * (1 - P));
    }
  }
  EXPECT_LT(statistic, 112.61);  // chi-square, 50 degrees, 1e-6
  // Kept independently, the K samples of a run make K(K - 1)/2 pairs, 1225
  // p^2 in the mean; decisions tied together would move it. Its mean over
  // the runs has a standard error of about 0.0013 here, so 0.01 is more than
  // seven of them (a false alarm below 1e-12 by the normal approximation).
  const double pairs = 1225.0 * RUNS;
  const double mean = pairs_together / pairs;
  EXPECT_NEAR(mean, P * P, 0.01);
}

// Decisions of different logs are independent too: sample i of log 0 and
// sample i of log 1 are kept together with probability P^2, not P as when
// they share one decision. 2 logs of 100 samples, P = 1/4, 60 runs: 6000
// pairs, each kept together with probability 1/16, so 375 in the mean with
// a standard deviation of about 18.8; tied decisions would give 1500.
// Six standard deviations either way (a false alarm near 2e-9 by the normal
// approximation).
TEST_F(MergeLogsSamplingTest, FractionDecisionsOfDifferentLogsAreIndependent) {
  constexpr std::size_t SIZE = 100;
  const std::vector<std::string> logs = tagged_logs({SIZE, SIZE});
  constexpr int RUNS = 60;
  constexpr double P = 0.25;
  double together = 0;
  for (const auto& run : draws(logs, "--fraction=0.25", RUNS)) {
    std::vector<int> kept(2 * SIZE);
    for (const auto& from : run) ++kept[from.first * SIZE + from.second];
    for (std::size_t i = 0; i < SIZE; ++i) together += kept[i] * kept[SIZE + i];
  }
  const double pairs = static_cast<double>(SIZE) * RUNS;
  const double mean = pairs * P * P;
  const double sigma = std::sqrt(pairs * P * P * (1 - P * P));
  EXPECT_NEAR(together, mean, 6 * sigma);
}

}  // namespace
