// --max-samples: the readers hand their candidates to one thread of the
// reservoir's own, which offers them, so that no reader waits while the
// reservoir cuts; the first failure in the order given is the one
// reported, and logs after it need not be read.

#include "tools/merge_logs/fixed_count_merge.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "network/state_samples.h"
#include "tools/common/thread_pool.h"
#include "tools/common/tool_main.h"
#include "tools/merge_logs/reservoir.h"

namespace LogMerge {
namespace {

// A sample this large is taken from its reader rather than copied, and held
// apart from the candidates' arena.
constexpr std::size_t HELD_APART = std::size_t{1} << 20;

// The candidates on their way from the readers to the reservoir's thread:
// a few batches at most, so that readers ahead of it wait rather than pile
// up memory.
class Offers {
 public:
  static constexpr std::size_t MOST = 32;

  void push(Candidates&& staged) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return queue_.size() < MOST; });
    queue_.push_back(std::move(staged));
    changed_.notify_all();
  }

  // The next batch, or false once closed and empty.
  bool pop(Candidates& staged) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return !queue_.empty() || closed_; });
    if (queue_.empty()) return false;
    staged = std::move(queue_.front());
    queue_.pop_front();
    changed_.notify_all();
    return true;
  }

  void close() {
    const std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Candidates> queue_;
  bool closed_ = false;
};

// The reservoir's thread: offers every batch, until the offers close. A
// failure (memory) is kept for the caller, and the batches after it are
// still taken, so that no reader waits for ever.
class Offering {
 public:
  Offering(Offers& offers, Reservoir& reservoir)
      : offers_(offers), thread_([this, &reservoir] {
          Candidates staged;
          while (offers_.pop(staged)) {
            if (error_) continue;
            try {
              reservoir.offer(staged);
            } catch (...) {
              error_ = std::current_exception();
            }
          }
        }) {}
  ~Offering() { finish(); }
  Offering(const Offering&) = delete;
  Offering& operator=(const Offering&) = delete;

  // Closes the offers and waits for the last to be taken; rethrows a
  // failure.
  void finish() {
    offers_.close();
    if (thread_.joinable()) thread_.join();
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
  }

 private:
  Offers& offers_;
  std::exception_ptr error_;
  std::thread thread_;  // last: started once the rest is set
};

// Adds `sample`, the one that `reader` gave last, to `staged` as the
// candidate `key` says: taken from the reader when it is large enough to be
// held apart, copied otherwise.
void stage(Candidates& staged, Network::StateSampleReader& reader,
           std::string_view sample, const Candidate& key) {
  std::string huge;
  if (sample.size() >= HELD_APART && reader.take_last(huge)) {
    staged.add_apart(key.priority, key.log, key.index, std::move(huge));
    return;
  }
  staged.add(key.priority, key.log, key.index, sample);
}

}  // namespace

Summary merge_fixed_count(const Settings& settings, MergedLogWriter& writer) {
  const std::size_t logs = settings.logs.size();
  Reservoir reservoir(settings.max_samples);
  std::vector<std::uint64_t> counts(logs);
  std::vector<std::string> errors(logs);
  std::atomic<std::size_t> first_failed{SIZE_MAX};
  Offers offers;
  Offering offering(offers, reservoir);
  const auto read = [&](std::size_t log) {
    if (log > first_failed.load()) return;
    try {
      Network::StateSampleReader reader(settings.logs[log]);
      Candidates staged;  // offered together
      std::string_view sample;
      std::uint64_t index = 0;
      for (; reader.next(sample); ++index) {
        const std::uint64_t priority =
            sample_priority(settings.seed, log, index);
        if (!reservoir.may_keep(priority)) continue;
        stage(staged, reader, sample, {priority, log, index, 0, 0});
        if (staged.list.size() == Reservoir::STAGED_CANDIDATES) {
          const std::size_t bytes = staged.bytes.size();
          offers.push(std::move(staged));
          staged = Candidates();
          staged.list.reserve(Reservoir::STAGED_CANDIDATES);
          staged.bytes.reserve(bytes + bytes / 4);
        }
      }
      if (!staged.list.empty()) offers.push(std::move(staged));
      counts[log] = index;
    } catch (const std::exception& failure) {
      errors[log] =
          ToolSupport::error_naming(settings.logs[log], failure.what()).what();
      std::size_t earlier = first_failed.load();
      while (log < earlier &&
             !first_failed.compare_exchange_weak(earlier, log)) {
      }
    }
  };
  ToolSupport::ThreadPool readers(logs, settings.jobs, read);
  readers.wait();
  offering.finish();

  if (first_failed.load() < logs) {
    throw std::runtime_error(errors[first_failed.load()]);
  }

  const Candidates& kept = reservoir.in_input_order();
  for (const Candidate& candidate : kept.list) {
    writer.write(kept.sample(candidate));
  }
  Summary summary;
  summary.kept = kept.list.size();
  for (const std::uint64_t count : counts) summary.total += count;
  return summary;
}

}  // namespace LogMerge
