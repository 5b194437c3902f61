// Private to the tools: the one thread pool of the tools, which runs an
// indexed job for every index on a few threads. Not installed.
//
// Thread safety: the pool is driven from one thread (the one that made it);
// the job runs on the pool's threads, several at once, and the progress
// callback on them one at a time.

#ifndef TARNWICK_TOOLS_COMMON_THREAD_POOL_H_
#define TARNWICK_TOOLS_COMMON_THREAD_POOL_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace ToolSupport {

// Runs job(0), job(1), ..., job(count - 1) on its threads, each index once,
// taken in increasing order as threads come free: which thread runs which
// index is not fixed, so a job's result must depend on its index alone.
// The threads start at once; the caller goes on and meets them in wait().
class ThreadPool {
 public:
  using Job = std::function<void(std::size_t index)>;
  // Called after each job with the number of jobs done so far; it must not
  // throw.
  using Progress = std::function<void(std::size_t done)>;

  // Starts min(threads, count) threads, at least one. When the system
  // refuses a thread, fewer run the same work, and when it refuses every
  // one, wait() runs the jobs itself.
  ThreadPool(std::size_t count, unsigned threads, Job job,
             Progress progress = nullptr)
      : count_(count), job_(std::move(job)), progress_(std::move(progress)) {
    const std::size_t wanted =
        std::max<std::size_t>(1, std::min<std::size_t>(threads, count));
    threads_.reserve(wanted);
    for (std::size_t i = 0; i < wanted; ++i) {
      try {
        threads_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        break;
      }
    }
  }

  // Stops and waits, dropping what the jobs threw.
  ~ThreadPool() {
    stop();
    join();
  }

  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // No index not yet taken starts; the jobs running finish.
  void stop() {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
  }

  // Waits for every job that starts, then rethrows what the job of the
  // lowest index threw, if any threw.
  void wait() {
    if (threads_.empty()) work();
    join();
    if (first_error_) std::rethrow_exception(first_error_);
  }

 private:
  void work() {
    for (;;) {
      std::size_t index = 0;
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (stopped_ || next_ == count_) return;
        index = next_++;
      }
      std::exception_ptr error;
      try {
        job_(index);
      } catch (...) {
        error = std::current_exception();
      }
      const std::lock_guard<std::mutex> lock(mutex_);
      if (error && index < first_error_index_) {
        first_error_ = error;
        first_error_index_ = index;
      }
      ++done_;
      if (progress_) progress_(done_);
    }
  }

  void join() {
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }

  const std::size_t count_;
  const Job job_;
  const Progress progress_;
  std::mutex mutex_;
  std::size_t next_ = 0;
  std::size_t done_ = 0;
  bool stopped_ = false;
  std::exception_ptr first_error_;
  std::size_t first_error_index_ = SIZE_MAX;
  std::vector<std::thread> threads_;  // last: started once the rest is set
};

}  // namespace ToolSupport

#endif  // TARNWICK_TOOLS_COMMON_THREAD_POOL_H_
