// Private to tarnwick-merge-logs: the merge of every sample or of
// --fraction, whose decisions are each sample's own, so that the samples
// stream through to the writer log by log as the readers decode them. Not
// installed.

#ifndef TARNWICK_TOOLS_MERGE_LOGS_STREAMING_MERGE_H_
#define TARNWICK_TOOLS_MERGE_LOGS_STREAMING_MERGE_H_

#include "tools/merge_logs/log_merge.h"
#include "tools/merge_logs/merged_log_writer.h"

namespace LogMerge {

// Reads the logs on settings.jobs threads, each log's samples queued for
// the writer in batches of bounded number, and writes them log by log in
// the order given. Throws LOG + ": " + the reader's message for the first
// log, in the order given, that fails to read (once the logs before it are
// written), or what the writer throws.
Summary merge_streaming(const Settings& settings, MergedLogWriter& writer);

}  // namespace LogMerge

#endif  // TARNWICK_TOOLS_MERGE_LOGS_STREAMING_MERGE_H_
