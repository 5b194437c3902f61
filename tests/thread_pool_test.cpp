// The tools' thread pool: every index run once whatever the thread count,
// the lowest index's exception rethrown after every job ran, progress
// counted one job at a time, and stop() starting no further index.

#include "tools/common/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using ToolSupport::ThreadPool;

TEST(ThreadPoolTest, RunsEveryIndexOnceAndReportsTheLowestFailure) {
  const struct {
    std::size_t count;
    unsigned threads;
    std::vector<std::size_t> failing;
  } cases[] = {
      {0, 4, {}},      {1, 1, {}},        {1, 8, {}},
      {100, 1, {}},    {100, 7, {}},      {1000, 64, {}},
      {50, 4, {9, 3}}, {50, 1, {49, 20}}, {5, 16, {4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.count) + " jobs on " +
                 std::to_string(c.threads) + " threads");
    std::vector<std::atomic<int>> runs(c.count);
    std::vector<std::size_t> progress;
    ThreadPool pool(
        c.count, c.threads,
        [&](std::size_t index) {
          ++runs[index];
          for (const std::size_t failing : c.failing) {
            if (index == failing) {
              throw std::runtime_error("job " + std::to_string(index));
            }
          }
        },
        [&](std::size_t done) { progress.push_back(done); });
    std::string error;
    try {
      pool.wait();
    } catch (const std::runtime_error& failure) {
      error = failure.what();
    }
    std::string expected;
    if (!c.failing.empty()) {
      std::size_t lowest = c.failing[0];
      for (const std::size_t failing : c.failing) {
        lowest = std::min(lowest, failing);
      }
      expected = "job " + std::to_string(lowest);
    }
    EXPECT_EQ(error, expected);
    for (std::size_t i = 0; i < c.count; ++i) {
      EXPECT_EQ(runs[i].load(), 1) << "index " << i;
    }
    ASSERT_EQ(progress.size(), c.count);
    for (std::size_t i = 0; i < c.count; ++i) EXPECT_EQ(progress[i], i + 1);
  }
}

// Two threads, each held in its first job until stop() is called: no
// later index starts, and wait() returns once the two finish.
TEST(ThreadPoolTest, StopStartsNoFurtherIndex) {
  std::mutex mutex;
  std::condition_variable changed;
  int started = 0;
  bool released = false;
  std::vector<std::atomic<int>> runs(10);
  ThreadPool pool(10, 2, [&](std::size_t index) {
    ++runs[index];
    std::unique_lock<std::mutex> lock(mutex);
    ++started;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return started == 2; });
  }
  pool.stop();
  {
    const std::lock_guard<std::mutex> lock(mutex);
    released = true;
  }
  changed.notify_all();
  pool.wait();
  EXPECT_EQ(runs[0].load() + runs[1].load(), 2);
  for (std::size_t i = 2; i < runs.size(); ++i) EXPECT_EQ(runs[i].load(), 0);
}

}  // namespace
