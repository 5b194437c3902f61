// Private to tarnwick-merge-logs: merging state sample logs into one, every
// sample or a sample of them, with logs decoded at once and the merged log
// compressed on several threads, and the result the same byte for byte
// whatever their number. Not installed.

#ifndef TARNWICK_TOOLS_MERGE_LOGS_LOG_MERGE_H_
#define TARNWICK_TOOLS_MERGE_LOGS_LOG_MERGE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace LogMerge {

enum class Sampling { ALL, MAX_SAMPLES, FRACTION };

struct Settings {
  const char* program = "tarnwick-merge-logs";  // begins warnings
  std::string output;
  std::vector<std::string> logs;
  Sampling sampling = Sampling::ALL;
  std::uint64_t max_samples = 0;  // with MAX_SAMPLES
  double fraction = 1;            // with FRACTION: 0 < fraction <= 1
  std::uint64_t seed = 0;
  unsigned jobs = 1;  // readers, and zstd workers: at least 1
};

struct Summary {
  std::uint64_t kept = 0;   // samples written to the output
  std::uint64_t total = 0;  // samples in all the logs
};

// The random priority of record `index` (from 0) of log `log` (from 0, in
// the order given) under `seed`: a 64-bit hash, so that every decision is
// fixed by these three numbers alone, never by which thread met the record.
// MAX_SAMPLES keeps the records of the smallest priorities (ties broken by
// log, then index), FRACTION those below fraction * 2^64.
std::uint64_t sample_priority(std::uint64_t seed, std::uint64_t log,
                              std::uint64_t index);

// Writes the chosen samples of the logs, in input order, as one complete
// log compressed on zstd's workers (settings.jobs of them for MAX_SAMPLES,
// half as many, rounded up, otherwise), to what settings.output names, as
// tools/common/output_file.h writes it: a device, FIFO or socket as it is;
// otherwise a file beside the output (or beside a link's final target),
// renamed over it once the log is complete. On any failure the output is
// left as it was. Warns of a temporary file of another run beside OUT.
// Throws, checked in this order:
//   output + ": is the input " + LOG when it names one of the logs
//   (through links too), before anything is read;
//   output + ": could not open state sample log: " + strerror text when the
//   output cannot be opened or the file beside it made, before anything is
//   read;
//   LOG + ": " + the reader's message (StateSampleReader) for the first log
//   in the order given that fails to read;
//   output + ": " + the writer's message (merged_log_writer.h) when writing
//   fails; output + ": close state sample log: " or output + ": could not
//   rename state sample log: " + strerror text.
Summary merge_logs(const Settings& settings);

}  // namespace LogMerge

#endif  // TARNWICK_TOOLS_MERGE_LOGS_LOG_MERGE_H_
