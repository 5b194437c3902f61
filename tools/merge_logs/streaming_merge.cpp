// Every sample or --fraction: readers on the pool hand batches to per-log
// queues of bounded size, which the writer empties in log order.

#include "tools/merge_logs/streaming_merge.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "network/state_samples.h"
#include "tools/common/thread_pool.h"
#include "tools/common/tool_main.h"

namespace LogMerge {
namespace {

// A batch is handed to the writer at this many payload bytes, and a log's
// queue holds at most this many batches: what a log decoded ahead of the
// writer can hold.
constexpr std::size_t BATCH_BYTES = std::size_t{1} << 20;
constexpr std::size_t BATCH_SAMPLES = 16384;
constexpr std::size_t QUEUED_BATCHES = 4;

// Samples in log order on their way to the writer: copied into a buffer of
// their own, or, for one sample of BATCH_BYTES or more, lent from the
// reader's own buffer, which the reader keeps unchanged until the writer has
// written it, so that a huge sample is never held twice.
struct Batch {
  Network::StateSampleBuffer samples;
  std::string_view lent;
  bool is_lent = false;
};

// What the readers share with the writer: each log's queue of batches, its
// counts and its outcome.
class StreamingMerge {
 public:
  explicit StreamingMerge(const Settings& settings)
      : settings_(settings), logs_(settings.logs.size()) {
    if (settings.sampling == Sampling::FRACTION && settings.fraction < 1) {
      // Below 1, fraction * 2^64 fits: the largest double below 1 is
      // 1 - 2^-53.
      fraction_bound_ =
          static_cast<std::uint64_t>(std::ldexp(settings.fraction, 64));
      keep_all_ = false;
    }
  }

  Summary run(MergedLogWriter& writer) {
    ToolSupport::ThreadPool readers(logs_.size(), settings_.jobs,
                                    [this](std::size_t log) { read(log); });
    try {
      for (std::size_t log = 0; log < logs_.size(); ++log) {
        write_log(log, writer);
      }
    } catch (...) {
      stop();  // before the pool joins: a reader may wait for room
      throw;
    }
    readers.wait();
    Summary summary;
    for (const LogState& state : logs_) {
      summary.kept += state.kept;
      summary.total += state.samples;
    }
    return summary;
  }

 private:
  struct Stopped {};

  struct LogState {
    std::deque<Batch> batches;
    std::uint64_t lent = 0;      // samples lent so far
    std::uint64_t returned = 0;  // of those, the ones written
    bool finished = false;
    std::string error;
    std::uint64_t samples = 0;
    std::uint64_t kept = 0;
  };

  // The pool's job: reads log `log`, unless an earlier log failed (the
  // first failure in the order given is the one reported) or the merge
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
      error =
          ToolSupport::error_naming(settings_.logs[log], failure.what()).what();
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    logs_[log].finished = true;
    if (!error.empty()) {
      logs_[log].error = std::move(error);
      first_failed_ = std::min(first_failed_, log);
    }
    changed_.notify_all();
  }

  void read_log(std::size_t log) {
    Network::StateSampleReader reader(settings_.logs[log]);
    std::string_view sample;
    std::uint64_t index = 0;
    std::uint64_t kept = 0;
    Network::StateSampleBuffer batch;
    for (; reader.next(sample); ++index) {
      if (!keep_all_ &&
          sample_priority(settings_.seed, log, index) >= fraction_bound_) {
        continue;
      }
      ++kept;
      if (sample.size() >= BATCH_BYTES) {
        if (!batch.empty()) hand_over(log, {std::move(batch), {}, false});
        batch = Network::StateSampleBuffer();
        lend(log, sample);
        continue;
      }
      batch.append(sample);
      if (batch.bytes().size() >= BATCH_BYTES ||
          batch.size() >= BATCH_SAMPLES) {
        hand_over(log, {std::move(batch), {}, false});
        batch = Network::StateSampleBuffer();
      }
    }
    if (!batch.empty()) hand_over(log, {std::move(batch), {}, false});
    const std::lock_guard<std::mutex> lock(mutex_);
    logs_[log].samples = index;
    logs_[log].kept = kept;
  }

  void hand_over(std::size_t log, Batch batch) {
    std::unique_lock<std::mutex> lock(mutex_);
    LogState& state = logs_[log];
    changed_.wait(lock, [&] {
      return stopped_ || state.batches.size() < QUEUED_BATCHES;
    });
    if (stopped_) throw Stopped{};
    state.batches.push_back(std::move(batch));
    changed_.notify_all();
  }

  // Hands `sample`, in the reader's own buffer, to the writer, and waits
  // until it is written: the reader's next sample would overwrite it.
  void lend(std::size_t log, std::string_view sample) {
    hand_over(log, {{}, sample, true});
    std::unique_lock<std::mutex> lock(mutex_);
    LogState& state = logs_[log];
    const std::uint64_t ticket = ++state.lent;
    changed_.wait(lock, [&] { return stopped_ || state.returned >= ticket; });
    if (stopped_) throw Stopped{};
  }

  // Writes log `log`'s batches as they come, until it is read whole; throws
  // its error when it fails.
  void write_log(std::size_t log, MergedLogWriter& writer) {
    for (;;) {
      Batch batch;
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
      if (!batch.is_lent) {
        writer.write(batch.samples);
        continue;
      }
      writer.write(batch.lent);
      const std::lock_guard<std::mutex> lock(mutex_);
      ++logs_[log].returned;
      changed_.notify_all();
    }
  }

  // Readers stop at their next batch, and no further log is read.
  void stop() {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    changed_.notify_all();
  }

  const Settings& settings_;
  bool keep_all_ = true;
  std::uint64_t fraction_bound_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<LogState> logs_;
  std::size_t first_failed_ = SIZE_MAX;
  bool stopped_ = false;
};

}  // namespace

Summary merge_streaming(const Settings& settings, MergedLogWriter& writer) {
  return StreamingMerge(settings).run(writer);
}

}  // namespace LogMerge
