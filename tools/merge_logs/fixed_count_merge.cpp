// --max-samples: every reader offers its candidates to one reservoir; the
// first failure in the order given is the one reported, and logs after it
// need not be read.

#include "tools/merge_logs/fixed_count_merge.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "network/state_samples.h"
#include "tools/common/thread_pool.h"
#include "tools/common/tool_main.h"
#include "tools/merge_logs/reservoir.h"

namespace LogMerge {

Summary merge_fixed_count(const Settings& settings, MergedLogWriter& writer) {
  const std::size_t logs = settings.logs.size();
  Reservoir reservoir(settings.max_samples);
  std::vector<std::uint64_t> counts(logs);
  std::vector<std::string> errors(logs);
  std::atomic<std::size_t> first_failed{SIZE_MAX};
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
        staged.add(priority, log, index, sample);
        if (staged.list.size() == Reservoir::STAGED_CANDIDATES) {
          reservoir.offer(staged);
        }
      }
      if (!staged.list.empty()) reservoir.offer(staged);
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
