// The merged log's writer: zstd's worker threads, fed through the log's one
// framer, and their output straight to the descriptor.

#include "tools/merge_logs/merged_log_writer.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "tools/common/tool_main.h"

namespace LogMerge {
namespace {

// Every job of zstd's workers: fixed, so that the frame does not depend on
// the level's default, and zstd's smallest, so that the workers' buffers
// add little to a merge's peak (8 MiB jobs, the level's default, add more
// than the readers hold); the frame comes out 0.01% larger.
constexpr int JOB_SIZE = 1 << 19;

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
  staged_.reserve(Network::RECORD_STAGING_SIZE);
  Framer::stage_magic(staged_);
}

void MergedLogWriter::write(std::string_view sample) {
  naming([&] { framer().stage(staged_, sample); });
}

void MergedLogWriter::finish() {
  naming([&] { framer().feed(staged_, ZSTD_e_end); });
}

MergedLogWriter::Framer MergedLogWriter::framer() {
  return Framer(compressor_.get(), out_, Output{fd_});
}

template <typename Call>
void MergedLogWriter::naming(const Call& call) const {
  try {
    call();
  } catch (const std::runtime_error& error) {
    throw ToolSupport::error_naming(name_, error.what());
  }
}

void MergedLogWriter::Output::operator()(const char* data,
                                         std::size_t size) const {
  while (size != 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      throw std::runtime_error(std::string("write state sample log: ") +
                               std::strerror(written < 0 ? errno : EIO));
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

}  // namespace LogMerge
