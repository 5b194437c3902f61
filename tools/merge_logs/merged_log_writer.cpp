// The merged log's writer: records framed into a staging area and handed to
// zstd's worker threads, whose output goes straight to the descriptor.

#include "tools/merge_logs/merged_log_writer.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "network/internal/state_sample_format.h"
#include "tools/common/tool_main.h"

namespace LogMerge {
namespace {

// Records are staged to about this many bytes before zstd takes them; a
// payload this large goes to zstd as it is, without a copy.
constexpr std::size_t STAGED_BYTES = std::size_t{1} << 17;
// Every job of zstd's workers: fixed, so that the frame does not depend on
// the level's default, and zstd's smallest, so that the workers' buffers
// add little to a merge's peak (8 MiB jobs, the level's default, add more
// than the readers hold); the frame comes out 0.01% larger.
constexpr int JOB_SIZE = 1 << 19;

void put_length(std::string& to, std::size_t size) {
  char field[Network::RECORD_LENGTH_SIZE];
  Network::put_record_length(field, size);
  to.append(field, sizeof(field));
}

}  // namespace

MergedLogWriter::MergedLogWriter(int fd, std::string name, unsigned workers)
    : fd_(fd), name_(std::move(name)), compressor_(ZSTD_createCCtx()) {
  if (!compressor_) {
    throw ToolSupport::error_naming(
        name_, "could not allocate zstd sample compressor");
  }
  // A libzstd without threads refuses workers, and compresses on this
  // thread: the same frame for every --jobs still.
  if (!ZSTD_isError(ZSTD_CCtx_setParameter(
          compressor_.get(), ZSTD_c_nbWorkers,
          static_cast<int>(workers < 1 ? 1 : workers)))) {
    ZSTD_CCtx_setParameter(compressor_.get(), ZSTD_c_jobSize, JOB_SIZE);
  }
  out_.resize(ZSTD_CStreamOutSize());
  staged_.reserve(STAGED_BYTES + Network::RECORD_LENGTH_SIZE);
  staged_.append(Network::SAMPLE_MAGIC, Network::SAMPLE_MAGIC_SIZE);
}

void MergedLogWriter::write(std::string_view sample) {
  if (sample.size() > Network::MAX_RECORD_PAYLOAD) {
    throw ToolSupport::error_naming(name_,
                                    "state sample is too large to frame");
  }
  put_length(staged_, sample.size());
  if (sample.size() >= STAGED_BYTES) {
    feed_staged();
    feed(sample.data(), sample.size(), ZSTD_e_continue);
    return;
  }
  staged_.append(sample.data(), sample.size());
  if (staged_.size() >= STAGED_BYTES) feed_staged();
}

void MergedLogWriter::finish() {
  feed(staged_.data(), staged_.size(), ZSTD_e_end);
  staged_.clear();
}

void MergedLogWriter::feed_staged() {
  feed(staged_.data(), staged_.size(), ZSTD_e_continue);
  staged_.clear();
}

void MergedLogWriter::feed(const char* data, std::size_t size,
                           ZSTD_EndDirective directive) {
  ZSTD_inBuffer input{data, size, 0};
  for (;;) {
    ZSTD_outBuffer output{out_.data(), out_.size(), 0};
    const std::size_t remaining =
        ZSTD_compressStream2(compressor_.get(), &output, &input, directive);
    if (ZSTD_isError(remaining)) {
      throw ToolSupport::error_naming(
          name_, std::string("zstd sample compression failed: ") +
                     ZSTD_getErrorName(remaining));
    }
    write_out(out_.data(), output.pos);
    // Under ZSTD_e_continue zstd may keep input of a job it has not
    // started; under ZSTD_e_end it is done once nothing remains.
    if (directive == ZSTD_e_continue ? input.pos == input.size
                                     : remaining == 0) {
      return;
    }
  }
}

void MergedLogWriter::write_out(const char* data, std::size_t size) {
  while (size != 0) {
    const ssize_t written = ::write(fd_, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      throw ToolSupport::error_naming(
          name_, std::string("write state sample log: ") +
                     std::strerror(written < 0 ? errno : EIO));
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

}  // namespace LogMerge
