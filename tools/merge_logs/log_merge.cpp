// Merging logs: the output opened before anything is read, one of the two
// merges, and the output renamed into place only once it is complete.

#include "tools/merge_logs/log_merge.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "network/support/splitmix64.h"
#include "tools/common/output_file.h"
#include "tools/merge_logs/fixed_count_merge.h"
#include "tools/merge_logs/merged_log_writer.h"
#include "tools/merge_logs/streaming_merge.h"

namespace LogMerge {

std::uint64_t sample_priority(std::uint64_t seed, std::uint64_t log,
                              std::uint64_t index) {
  using Network::splitmix64;
  return splitmix64(splitmix64(splitmix64(seed) ^ log) ^ index);
}

Summary merge_logs(const Settings& settings) {
  ToolSupport::refuse_outputs_over_inputs({settings.output}, settings.logs);
  ToolSupport::OutputFile output(settings.output, "state sample log",
                                 ".merging-");
  ToolSupport::warn_of_leftovers(settings.program, output);
  Settings run = settings;
  run.jobs = std::max(settings.jobs, 1U);
  // A fixed count is compressed once every log is read, on as many threads
  // as read them; a stream is compressed while the logs are read, on half
  // as many again, which keep up with what the readers keep and hold the
  // peak near a single compressor's.
  const bool fixed_count = settings.sampling == Sampling::MAX_SAMPLES;
  MergedLogWriter writer(output.fd(), settings.output,
                         fixed_count ? run.jobs : (run.jobs + 1) / 2);
  const Summary summary = fixed_count ? merge_fixed_count(run, writer)
                                      : merge_streaming(run, writer);
  writer.finish();
  output.commit();
  return summary;
}

}  // namespace LogMerge
