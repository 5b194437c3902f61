// The state sample logs that the reading and tool benchmarks read: game-state
// samples, made once per process and kept in the scratch directory.

#ifndef TARNWICK_BENCH_SAMPLE_LOGS_H_
#define TARNWICK_BENCH_SAMPLE_LOGS_H_

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/process.h"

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

// The zstd command-line tool compressing what is written to it, with
// `options`, to `out_fd`: the one way the benchmarks make zstd's own frames.
// finish() throws "zstd failed" unless it exited with status 0.
class ZstdTool {
 public:
  ZstdTool(const std::vector<std::string>& options, int out_fd);
  // The tool writing `path`, told the content size up front so that its frame
  // header records it.
  ZstdTool(const std::string& path, std::uint64_t content_bytes);

  // Throws "writing to zstd failed" unless all of `bytes` went to the tool.
  void put(std::string_view bytes);
  // Ends the input and waits for the tool.
  void finish();

 private:
  TestProcess::ProgramInput tool_;
};

}  // namespace TarnwickBench

#endif  // TARNWICK_BENCH_SAMPLE_LOGS_H_
