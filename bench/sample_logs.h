// The state sample logs that the reading and tool benchmarks read: game-state
// samples, made once per process and kept in the scratch directory.

#ifndef TARNWICK_BENCH_SAMPLE_LOGS_H_
#define TARNWICK_BENCH_SAMPLE_LOGS_H_

#include <cstdint>
#include <string>

namespace TarnwickBench {

struct SampleLog {
  std::string path;
  std::uint64_t content_bytes = 0;
  std::uint64_t file_bytes = 0;
  std::uint64_t samples = 0;
};

// A log written by StateSampleWriter (no content size in the frame header)
// until the content reaches `content_bytes` or holds `samples` records,
// whichever comes first (0: no limit).
const SampleLog& writer_log(const std::string& name,
                            std::uint64_t content_bytes, std::uint64_t samples);

// The same content compressed by the zstd command-line tool, whose frame
// header records the content size.
const SampleLog& cli_log(const std::string& name, std::uint64_t content_bytes);

}  // namespace TarnwickBench

#endif  // TARNWICK_BENCH_SAMPLE_LOGS_H_
