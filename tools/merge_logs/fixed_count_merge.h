// Private to tarnwick-merge-logs: the merge of --max-samples, which keeps
// the samples of the smallest priorities of all the logs together, so
// writes only once every log is read. Not installed.

#ifndef TARNWICK_TOOLS_MERGE_LOGS_FIXED_COUNT_MERGE_H_
#define TARNWICK_TOOLS_MERGE_LOGS_FIXED_COUNT_MERGE_H_

#include "tools/merge_logs/log_merge.h"
#include "tools/merge_logs/merged_log_writer.h"

namespace LogMerge {

// Reads the logs on settings.jobs threads, then writes the kept samples in
// input order. Throws LOG + ": " + the reader's message for the first log,
// in the order given, that fails to read (before anything is written), or
// what the writer throws.
Summary merge_fixed_count(const Settings& settings, MergedLogWriter& writer);

}  // namespace LogMerge

#endif  // TARNWICK_TOOLS_MERGE_LOGS_FIXED_COUNT_MERGE_H_
