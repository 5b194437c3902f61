// Recovering the whole records of a state sample log that was never closed
// or is damaged: the scan (network/internal/recovery_scan.h) finds them, the
// mended copy (network/internal/recovery_copy.h) writes them out as a complete
// log.

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "network/error.h"
#include "network/internal/file_input.h"
#include "network/internal/log_file.h"
#include "network/internal/recovery_copy.h"
#include "network/internal/recovery_scan.h"
#include "network/internal/state_sample_splitter.h"
#include "network/internal/zstd_stream.h"
#include "network/state_sample_log.h"
#include "network/support/file_identity.h"

namespace Network {
namespace {

// zstd decodes a whole frame given at once in one call, which reads some
// frames that it refuses fed a byte at a time (an RLE block in a frame that
// records no content, for one). What the readers read is never lost: a log
// they take whole is copied as it is. Returns the samples of such a log, and
// throws the readers' error for input whose magic never decoded.
bool read_whole(std::string_view input, bool magic_matched,
                std::uint64_t& samples) {
  NoSampleStore store;
  LogContentSplitter<NoSampleStore> splitter(store, 0);
  const ZstdStreamEnd whole =
      decode_zstd_stream(input, SAMPLE_FILE_MESSAGES, splitter);
  if (whole.error == 0 && whole.complete && splitter.magic_matched() &&
      splitter.unfinished_bytes() == 0) {
    samples = splitter.samples();
    return true;
  }
  if (!magic_matched) {
    // Not a log at all: as the reader says it, and nothing written.
    require_whole_stream(whole, SAMPLE_FILE_MESSAGES);
    splitter.require_whole_content();
    throw Error(ErrorKind::CorruptLog, "bad state sample file magic");
  }
  return false;
}

// The recovery of `input`, the output opened by `open` once the input has
// been decoded, and its bytes handed to what `open` returned, then `close`d.
template <typename Open, typename Close>
StateSampleRecovery recover(const std::string& input, Open&& open,
                            Close&& close) {
  const FileBytes file(input);
  const std::string_view bytes = file.view();
  if (bytes.empty()) {
    throw Error(
        ErrorKind::CorruptLog,
        "empty file (a writer that never flushed leaves one): no samples to "
        "recover");
  }
  const LogScan scan = scan_log(bytes);
  StateSampleRecovery recovery;
  if (!scan.magic_matched ||
      (!scan.complete() && scan.stop != LogScan::Stop::CUT)) {
    if (read_whole(bytes, scan.magic_matched, recovery.samples)) {
      const RecoveredLogSink out = open();
      out(bytes);
      close();
      recovery.complete = true;
      return recovery;
    }
  }
  const RecoveredLogSink out = open();
  write_recovered(bytes, scan, out);
  close();
  recovery.samples = scan.samples;
  recovery.dropped_bytes = scan.dropped_bytes;
  recovery.complete = scan.complete();
  if (scan.stop == LogScan::Stop::REFUSED) {
    recovery.damaged = true;
    recovery.stopped_at = scan.stopped_at;
    recovery.unused_bytes = bytes.size() - scan.stopped_at;
  }
  return recovery;
}

}  // namespace

StateSampleRecovery recover_state_sample_log(const std::string& input,
                                             const std::string& output) {
  if (names_same_file(input, output)) {
    throw Error(ErrorKind::InvalidArgument,
                "output is the input file: " + output);
  }
  std::optional<UnbufferedLogFile> file;
  return recover(
      input,
      [&]() -> RecoveredLogSink {
        file.emplace(output);
        return [&](std::string_view bytes) { file->write(bytes); };
      },
      [&] { file->close(); });
}

StateSampleRecovery recover_state_sample_log(
    const std::string& input,
    const std::function<void(std::string_view)>& write) {
  return recover(
      input, [&] { return write; }, [] {});
}

}  // namespace Network
