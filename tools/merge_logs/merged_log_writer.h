// Private to tarnwick-merge-logs: the merged log's own writer, which
// compresses on zstd's worker threads. StateSampleWriter compresses on its
// caller's thread, as a recording host wants; a merge wants every core it is
// given. Both frame and feed records through the log's one framer
// (network/support/state_sample_framing.h); the zstd parameters, the
// descriptor and the messages' file name are this writer's. Not installed.
//
// Thread safety: one thread calls it; zstd's workers are its own.

#ifndef TARNWICK_TOOLS_MERGE_LOGS_MERGED_LOG_WRITER_H_
#define TARNWICK_TOOLS_MERGE_LOGS_MERGED_LOG_WRITER_H_

#include <zstd.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "network/state_sample_view.h"
#include "network/support/state_sample_framing.h"

namespace LogMerge {

// One zstd frame holding the magic and then a record per sample, written to
// a descriptor it does not own. The frame's bytes depend on the samples
// alone: zstd's multithreaded output is the same for any number of workers
// from one, and records are only ever fed under ZSTD_e_continue, so where
// the batches begin changes nothing.
class MergedLogWriter {
 public:
  // Starts the frame with the magic, to be compressed on `workers` threads
  // (at least one; on one thread of the caller's with a libzstd built
  // without threads). `name` begins every message. Throws
  // name + ": could not allocate zstd sample compressor".
  MergedLogWriter(int fd, std::string name, unsigned workers);

  MergedLogWriter(const MergedLogWriter&) = delete;
  MergedLogWriter& operator=(const MergedLogWriter&) = delete;

  // Appends one record holding `sample`. Throws name + ": " + "state sample
  // is too large to frame" (for more than 4,294,967,295 bytes), "zstd sample
  // compression failed: " + zstd's error name or "write state sample log: " +
  // strerror text.
  void write(std::string_view sample);
  // Appends one record per sample, in order; throws as write(sample) does.
  void write(Network::StateSampleView samples) {
    for (const std::string_view sample : samples) write(sample);
  }

  // Ends the frame and writes what zstd still holds. Throws as write does.
  void finish();

 private:
  struct CompressorFree {
    void operator()(ZSTD_CCtx* compressor) const { ZSTD_freeCCtx(compressor); }
  };
  // Writes all of zstd's output to the descriptor, or throws
  // "write state sample log: " + strerror text.
  struct Output {
    int fd;
    void operator()(const char* data, std::size_t size) const;
  };
  using Framer = Network::StateSampleFramer<Output>;

  Framer framer();
  // Runs `call`, whose failure then begins with the file's name.
  template <typename Call>
  void naming(const Call& call) const;

  const int fd_;
  const std::string name_;
  std::unique_ptr<ZSTD_CCtx, CompressorFree> compressor_;
  std::string staged_;  // framed records waiting for the compressor
  std::vector<char> out_;
};

}  // namespace LogMerge

#endif  // TARNWICK_TOOLS_MERGE_LOGS_MERGED_LOG_WRITER_H_
