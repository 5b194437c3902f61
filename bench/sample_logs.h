// The state sample logs that the reading and tool benchmarks read: game-state
// samples, made once per process and kept in the scratch directory.

#ifndef TARNWICK_BENCH_SAMPLE_LOGS_H_
#define TARNWICK_BENCH_SAMPLE_LOGS_H_

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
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

// The zstd command-line tool compressing what is written to it into `path`,
// told the content size up front so that its frame header records it.
class ZstdToolWriter {
 public:
  ZstdToolWriter(const std::string& path, std::uint64_t content_bytes);
  ~ZstdToolWriter();
  ZstdToolWriter(const ZstdToolWriter&) = delete;
  ZstdToolWriter& operator=(const ZstdToolWriter&) = delete;

  // Whether all of `bytes` went to the tool.
  bool write(const std::string& bytes);
  // Ends the input and waits for the tool; throws "zstd could not make PATH"
  // unless it made the file.
  void close();

 private:
  std::string path_;
  std::FILE* to_zstd_ = nullptr;
  pid_t pid_ = -1;
};

}  // namespace TarnwickBench

#endif  // TARNWICK_BENCH_SAMPLE_LOGS_H_
