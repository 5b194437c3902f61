// Merging logs: worker threads take the logs in order, each decoding one at
// a time with a StateSampleReader; the main thread writes. Every sample or a
// fraction of them streams through per-log queues of bounded size, written
// log by log; a fixed count is chosen by bottom-k over the samples'
// priorities, shared by all workers, and written once every log is read.

#include "tools/merge_logs/log_merge.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "network/file_identity.h"
#include "network/splitmix64.h"
#include "network/state_samples.h"
#include "tools/common/thread_pool.h"
#include "tools/common/tool_main.h"

namespace LogMerge {
namespace {

using ToolSupport::error_naming;

using Network::splitmix64;

// A batch is handed to the writer at this many payload bytes, and a log's
// queue holds at most this many batches: what a log decoded ahead of the
// writer can hold.
constexpr std::size_t BATCH_BYTES = std::size_t{1} << 20;
constexpr std::size_t BATCH_SAMPLES = 16384;
constexpr std::size_t QUEUED_BATCHES = 4;
// Candidates a worker gathers before it takes the reservoir's lock.
constexpr std::size_t STAGED_CANDIDATES = 1024;

// The temporary file the merged log is written to, beside the output, with
// the mode a new file gets; removed unless it was renamed to the output.
class TemporaryOutput {
 public:
  explicit TemporaryOutput(const std::string& output)
      : output_(output), path_(output + ".merging-XXXXXX") {
    const int fd = ::mkstemp(path_.data());
    if (fd < 0) {
      throw error_naming(output, std::string("could not open state sample "
                                             "log: ") +
                                     std::strerror(errno));
    }
    const mode_t mask = ::umask(0);
    ::umask(mask);
    static_cast<void>(::fchmod(fd, 0666 & ~mask));
    ::close(fd);
  }
  ~TemporaryOutput() {
    if (!renamed_) ::unlink(path_.c_str());
  }
  TemporaryOutput(const TemporaryOutput&) = delete;
  TemporaryOutput& operator=(const TemporaryOutput&) = delete;

  const std::string& path() const { return path_; }

  void rename_to_output() {
    if (::rename(path_.c_str(), output_.c_str()) != 0) {
      throw error_naming(output_,
                         std::string("could not rename the merged log: ") +
                             std::strerror(errno));
    }
    renamed_ = true;
  }

 private:
  const std::string output_;
  std::string path_;
  bool renamed_ = false;
};

// A candidate of bottom-k, ordered by its key: where its bytes lie in the
// arena of whoever holds it.
struct Candidate {
  std::uint64_t priority;
  std::uint64_t log;
  std::uint64_t index;
  std::size_t offset;
  std::size_t size;
};

// What orders candidates: a total order, so no two tie.
struct Key {
  std::uint64_t priority;
  std::uint64_t log;
  std::uint64_t index;
};

template <typename A, typename B>
bool key_less(const A& a, const B& b) {
  if (a.priority != b.priority) return a.priority < b.priority;
  if (a.log != b.log) return a.log < b.log;
  return a.index < b.index;
}

// Candidates and their bytes back to back: one allocation for many samples,
// where a string each would cost the allocator more than the decoding.
struct Candidates {
  std::vector<Candidate> list;
  std::string bytes;

  void add(std::uint64_t priority, std::uint64_t log, std::uint64_t index,
           std::string_view sample) {
    list.push_back({priority, log, index, bytes.size(), sample.size()});
    bytes.append(sample.data(), sample.size());
  }
  std::string_view sample(const Candidate& candidate) const {
    return std::string_view(bytes).substr(candidate.offset, candidate.size);
  }
  void clear() {
    list.clear();
    bytes.clear();
  }
};

// The `capacity` samples of the smallest keys offered so far, from any
// thread. The key order is total, so the set kept does not depend on the
// order of the offers. Candidates pile up to half as many again as the
// capacity and are then cut back to it by one selection and one pass that
// compacts their bytes in place: a few steps per candidate, where a heap
// would take a cache miss per level, and never more than 1.5 times the kept
// bytes held.
class Reservoir {
 public:
  explicit Reservoir(std::uint64_t capacity) : capacity_(capacity) {
    // Room for as many candidates as pile up before a cut, so that the list
    // never doubles past it; a capacity too large for that grows as it goes.
    if (capacity_ < (std::uint64_t{1} << 24)) {
      const auto most = static_cast<std::size_t>(capacity_ + capacity_ / 2 +
                                                 2 * STAGED_CANDIDATES);
      pool_.list.reserve(most);
      keys_.reserve(most);
    }
  }

  // Whether a sample of this priority could be kept: a lock-free test that
  // spares nearly every sample the copy and the lock once the reservoir has
  // filled.
  bool may_keep(std::uint64_t priority) const {
    return capacity_ != 0 && priority <= bound_.load(std::memory_order_relaxed);
  }

  // Takes the candidates of `staged` that may still be kept, and clears it.
  void offer(Candidates& staged) {
    const std::lock_guard<std::mutex> lock(mutex_);
    for (const Candidate& candidate : staged.list) {
      if (candidate.priority > bound_.load(std::memory_order_relaxed)) continue;
      std::string& bytes = pool_.bytes;
      if (bytes.size() + candidate.size > bytes.capacity()) {
        // Room is made by a cut before any is added, and added a quarter at
        // a time: doubling would hold up to four times the kept bytes.
        cut_to_capacity();
        if (candidate.priority > bound_.load(std::memory_order_relaxed)) {
          continue;
        }
        if (bytes.size() + candidate.size > bytes.capacity()) {
          bytes.reserve(std::max(bytes.size() + candidate.size,
                                 bytes.capacity() + bytes.capacity() / 4));
        }
      }
      pool_.add(candidate.priority, candidate.log, candidate.index,
                staged.sample(candidate));
    }
    staged.clear();
    if (pool_.list.size() >= capacity_ + capacity_ / 2 + STAGED_CANDIDATES) {
      cut_to_capacity();
    }
  }

  // The samples kept, in input order; called once every offer is done.
  const Candidates& in_input_order() {
    cut_to_capacity();
    std::sort(pool_.list.begin(), pool_.list.end(),
              [](const Candidate& a, const Candidate& b) {
                return a.log != b.log ? a.log < b.log : a.index < b.index;
              });
    return pool_;
  }

 private:
  void cut_to_capacity() {
    std::vector<Candidate>& list = pool_.list;
    if (list.size() <= capacity_) return;
    // The capacity-th smallest key, found among copies of the keys, so that
    // the list itself stays in the order of its bytes.
    keys_.clear();
    for (const Candidate& candidate : list) {
      keys_.push_back({candidate.priority, candidate.log, candidate.index});
    }
    const auto last = keys_.begin() + static_cast<std::ptrdiff_t>(capacity_);
    std::nth_element(keys_.begin(), last - 1, keys_.end(), key_less<Key, Key>);
    const Key largest = *(last - 1);
    // One pass keeps the candidates up to it, their bytes moved towards the
    // front only.
    std::size_t kept = 0;
    std::size_t to = 0;
    for (const Candidate& candidate : list) {
      if (key_less(largest, candidate)) continue;
      std::memmove(pool_.bytes.data() + to,
                   pool_.bytes.data() + candidate.offset, candidate.size);
      list[kept] = candidate;
      list[kept].offset = to;
      to += candidate.size;
      ++kept;
    }
    list.resize(kept);
    pool_.bytes.resize(to);
    // Nothing above the largest priority kept can enter any more.
    bound_.store(largest.priority, std::memory_order_relaxed);
  }

  const std::uint64_t capacity_;
  std::atomic<std::uint64_t> bound_{UINT64_MAX};
  std::mutex mutex_;
  Candidates pool_;
  std::vector<Key> keys_;  // the cut's scratch
};

// What the workers share with the writer: which log to take next, and each
// log's queue of batches, its count and its outcome.
class Merge {
 public:
  Merge(const Settings& settings, Reservoir* reservoir)
      : settings_(settings),
        reservoir_(reservoir),
        logs_(settings.logs.size()) {
    if (settings.sampling == Sampling::FRACTION && settings.fraction < 1) {
      // Below 1, fraction * 2^64 fits: the largest double below 1 is
      // 1 - 2^-53.
      fraction_bound_ =
          static_cast<std::uint64_t>(std::ldexp(settings.fraction, 64));
      keep_all_ = false;
    }
  }

  // The pool's job: reads log `log`, unless an earlier log failed (the
  // first failure in the order given is the one reported) or the merge has
  // stopped.
  void read(std::size_t log) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (stopped_ || log > first_failed_) return;
    }
    std::string error;
    try {
      read_log(log);
    } catch (const Stopped&) {
      return;
    } catch (const std::exception& failure) {
      error = error_naming(settings_.logs[log], failure.what()).what();
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    logs_[log].finished = true;
    if (!error.empty()) {
      logs_[log].error = std::move(error);
      first_failed_ = std::min(first_failed_, log);
    }
    changed_.notify_all();
  }

  // Stops the workers at their next batch or log.
  void stop() {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    changed_.notify_all();
  }

  // Writes log `log`'s batches as they come, until it is read whole; throws
  // its error when it fails.
  void write_log(std::size_t log, Network::StateSampleWriter& writer,
                 const std::string& output) {
    for (;;) {
      Network::StateSampleBuffer batch;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        LogState& state = logs_[log];
        changed_.wait(lock,
                      [&] { return !state.batches.empty() || state.finished; });
        if (state.batches.empty()) {
          if (!state.error.empty()) throw std::runtime_error(state.error);
          return;
        }
        batch = std::move(state.batches.front());
        state.batches.pop_front();
        changed_.notify_all();
      }
      try {
        writer.write_records(batch);
      } catch (const std::exception& failure) {
        throw error_naming(output, failure.what());
      }
    }
  }

  // For a reservoir's merge, once the workers are done: the first failure.
  void require_every_log_read() const {
    if (first_failed_ < logs_.size()) {
      throw std::runtime_error(logs_[first_failed_].error);
    }
  }

  std::uint64_t total() const {
    std::uint64_t total = 0;
    for (const LogState& state : logs_) total += state.samples;
    return total;
  }
  std::uint64_t kept() const {
    std::uint64_t kept = 0;
    for (const LogState& state : logs_) kept += state.kept;
    return kept;
  }

 private:
  struct Stopped {};

  struct LogState {
    std::deque<Network::StateSampleBuffer> batches;
    bool finished = false;
    std::string error;
    std::uint64_t samples = 0;
    std::uint64_t kept = 0;
  };

  void read_log(std::size_t log) {
    Network::StateSampleReader reader(settings_.logs[log]);
    std::string_view sample;
    std::uint64_t index = 0;
    std::uint64_t kept = 0;
    Network::StateSampleBuffer batch;
    Candidates staged;  // handed to the reservoir together
    for (; reader.next(sample); ++index) {
      if (reservoir_ != nullptr) {
        const std::uint64_t priority =
            sample_priority(settings_.seed, log, index);
        if (reservoir_->may_keep(priority)) {
          staged.add(priority, log, index, sample);
          if (staged.list.size() == STAGED_CANDIDATES) {
            reservoir_->offer(staged);
          }
        }
        continue;
      }
      if (!keep_all_ &&
          sample_priority(settings_.seed, log, index) >= fraction_bound_) {
        continue;
      }
      batch.append(sample);
      ++kept;
      if (batch.bytes().size() >= BATCH_BYTES ||
          batch.size() >= BATCH_SAMPLES) {
        hand_over(log, std::move(batch));
        batch = Network::StateSampleBuffer();
      }
    }
    if (!staged.list.empty()) reservoir_->offer(staged);
    if (!batch.empty()) hand_over(log, std::move(batch));
    const std::lock_guard<std::mutex> lock(mutex_);
    logs_[log].samples = index;
    logs_[log].kept = kept;
  }

  void hand_over(std::size_t log, Network::StateSampleBuffer batch) {
    std::unique_lock<std::mutex> lock(mutex_);
    LogState& state = logs_[log];
    changed_.wait(lock, [&] {
      return stopped_ || state.batches.size() < QUEUED_BATCHES;
    });
    if (stopped_) throw Stopped{};
    state.batches.push_back(std::move(batch));
    changed_.notify_all();
  }

  const Settings& settings_;
  Reservoir* const reservoir_;  // null: every sample or a fraction streams
  bool keep_all_ = true;
  std::uint64_t fraction_bound_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<LogState> logs_;
  std::size_t first_failed_ = SIZE_MAX;
  bool stopped_ = false;
};

// Stops the merge's readers however the writer leaves, before the pool
// joins them: a reader waiting for room in its queue would wait for ever.
struct StopOnExit {
  Merge& merge;
  ~StopOnExit() { merge.stop(); }
};

void close_writer(Network::StateSampleWriter& writer,
                  const std::string& output) {
  try {
    writer.close();
  } catch (const std::exception& failure) {
    throw error_naming(output, failure.what());
  }
}

}  // namespace

std::uint64_t sample_priority(std::uint64_t seed, std::uint64_t log,
                              std::uint64_t index) {
  return splitmix64(splitmix64(splitmix64(seed) ^ log) ^ index);
}

Summary merge_logs(const Settings& settings) {
  for (const std::string& log : settings.logs) {
    if (ToolSupport::names_same_file(settings.output, log)) {
      throw std::runtime_error("output is the input file: " + settings.output);
    }
  }
  TemporaryOutput temporary(settings.output);
  Network::StateSampleWriter writer;
  try {
    writer.open(temporary.path(), 0);
  } catch (const std::exception& failure) {
    throw error_naming(settings.output, failure.what());
  }
  const bool fixed_count = settings.sampling == Sampling::MAX_SAMPLES;
  Reservoir reservoir(settings.max_samples);
  Merge merge(settings, fixed_count ? &reservoir : nullptr);
  const unsigned jobs = std::max(settings.jobs, 1U);
  Summary summary;
  {
    ToolSupport::ThreadPool readers(settings.logs.size(), jobs,
                                    [&](std::size_t log) { merge.read(log); });
    const StopOnExit stop_readers{merge};
    if (fixed_count) {
      readers.wait();
      merge.require_every_log_read();
    } else {
      for (std::size_t log = 0; log < settings.logs.size(); ++log) {
        merge.write_log(log, writer, settings.output);
      }
    }
  }
  if (fixed_count) {
    const Candidates& kept = reservoir.in_input_order();
    Network::StateSampleBuffer batch;
    for (std::size_t i = 0; i < kept.list.size(); ++i) {
      batch.append(kept.sample(kept.list[i]));
      if (i + 1 < kept.list.size() && batch.size() < BATCH_SAMPLES &&
          batch.bytes().size() < BATCH_BYTES) {
        continue;
      }
      try {
        writer.write_records(batch);
      } catch (const std::exception& failure) {
        throw error_naming(settings.output, failure.what());
      }
      batch = Network::StateSampleBuffer();
    }
    summary.kept = kept.list.size();
  } else {
    summary.kept = merge.kept();
  }
  summary.total = merge.total();
  close_writer(writer, settings.output);
  temporary.rename_to_output();
  return summary;
}

}  // namespace LogMerge
