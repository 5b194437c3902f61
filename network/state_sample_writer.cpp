// Recording state samples into a state sample log.

#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "network/error.h"
#include "network/internal/log_file.h"
#include "network/internal/state_sample_format.h"
#include "network/internal/zstd_error.h"
#include "network/state_sample_log.h"

namespace Network {
namespace {

constexpr std::size_t SMALL_RECORD_SIZE = 4096;
// Records of a batch are framed into one staging area of about this size and
// fed to the compressor together.
constexpr std::size_t BATCH_STAGING_SIZE = std::size_t{1} << 17;

// Feeds `size` bytes to the compressor under `directive` and writes all that
// it produces to `file` before returning, through `out` as the staging area.
void write_compressed(ZSTD_CCtx* compressor, std::FILE* file,
                      std::vector<char>& out, const void* data,
                      std::size_t size, ZSTD_EndDirective directive) {
  ZSTD_inBuffer input{data, size, 0};
  for (;;) {
    if (directive == ZSTD_e_continue && input.pos == input.size) return;
    ZSTD_outBuffer output{out.data(), out.size(), 0};
    const std::size_t remaining =
        ZSTD_compressStream2(compressor, &output, &input, directive);
    if (ZSTD_isError(remaining)) {
      throw Error(zstd_error_kind(remaining, ErrorKind::CompressionFailed),
                  std::string("zstd sample compression failed: ") +
                      ZSTD_getErrorName(remaining));
    }
    write_log_file(file, out.data(), output.pos);
    if (remaining == 0) return;
  }
}

}  // namespace

void StateSampleWriter::FileCloser::operator()(std::FILE* file) const {
  std::fclose(file);
}

void StateSampleWriter::CompressorFree::operator()(ZSTD_CCtx_s* stream) const {
  ZSTD_freeCStream(stream);
}

StateSampleWriter::StateSampleWriter() = default;

StateSampleWriter::StateSampleWriter(const std::string& path,
                                     std::size_t min_size) {
  open(path, min_size);
}

StateSampleWriter::~StateSampleWriter() {
  try {
    close();
  } catch (const std::exception&) {
    // A destructor cannot report; whatever is still held is released by the
    // members, leaving an unfinished frame that reads back as truncated.
  }
}

void StateSampleWriter::open(const std::string& path, std::size_t min_size) {
  close();
  if (path.empty()) return;
  log_file_.reset(open_log_file(path));
  compressor_.reset(ZSTD_createCStream());
  if (!compressor_) {
    log_file_.reset();
    throw Error(ErrorKind::OutOfMemory,
                "could not allocate zstd sample compressor");
  }
  out_buffer_.resize(ZSTD_CStreamOutSize());
  min_sample_size_ = min_size;
  frame_finished_ = false;
  write_compressed(compressor_.get(), log_file_.get(), out_buffer_,
                   SAMPLE_MAGIC, SAMPLE_MAGIC_SIZE, ZSTD_e_flush);
}

void StateSampleWriter::write_record(std::string_view sample) {
  // A writer whose buffer could not be sized has no frame to add to.
  if (!log_file_ || frame_finished_) return;
  const std::size_t size = sample.size();
  if (size < min_sample_size_) return;
  if (size > MAX_RECORD_PAYLOAD) {
    throw Error(ErrorKind::SizeOutOfRange,
                "state sample is too large to frame");
  }
  // Samples are mostly small: their record is framed on the stack, sparing an
  // allocation per record. Either way the compressor takes the record in one
  // piece under one flush.
  const std::size_t record_size = RECORD_LENGTH_SIZE + size;
  char small_record[SMALL_RECORD_SIZE];
  std::unique_ptr<char[]> large_record;
  char* record = small_record;
  if (record_size > sizeof(small_record)) {
    large_record.reset(new char[record_size]);
    record = large_record.get();
  }
  put_record_length(record, size);
  std::copy_n(sample.data(), size, record + RECORD_LENGTH_SIZE);
  write_compressed(compressor_.get(), log_file_.get(), out_buffer_, record,
                   record_size, ZSTD_e_flush);
}

void StateSampleWriter::write_records(StateSampleView samples) {
  if (!log_file_ || frame_finished_) return;
  std::string staging;
  staging.reserve(BATCH_STAGING_SIZE);
  const auto feed_staging = [&] {
    write_compressed(compressor_.get(), log_file_.get(), out_buffer_,
                     staging.data(), staging.size(), ZSTD_e_continue);
    staging.clear();
  };
  for (const std::string_view sample : samples) {
    const std::size_t size = sample.size();
    if (size < min_sample_size_) continue;
    if (size > MAX_RECORD_PAYLOAD) {
      feed_staging();
      write_compressed(compressor_.get(), log_file_.get(), out_buffer_, nullptr,
                       0, ZSTD_e_flush);
      throw Error(ErrorKind::SizeOutOfRange,
                  "state sample is too large to frame");
    }
    char length[RECORD_LENGTH_SIZE];
    put_record_length(length, size);
    if (staging.size() + RECORD_LENGTH_SIZE + size > BATCH_STAGING_SIZE) {
      feed_staging();
    }
    staging.append(length, RECORD_LENGTH_SIZE);
    if (size >= BATCH_STAGING_SIZE) {
      // Large payloads go to the compressor from where they are.
      feed_staging();
      write_compressed(compressor_.get(), log_file_.get(), out_buffer_,
                       sample.data(), size, ZSTD_e_continue);
    } else {
      staging.append(sample);
    }
  }
  feed_staging();
  write_compressed(compressor_.get(), log_file_.get(), out_buffer_, nullptr, 0,
                   ZSTD_e_flush);
}

void StateSampleWriter::flush() {
  if (!log_file_ || frame_finished_) return;
  // Every call leaves zstd holding nothing, but a failed one may not have.
  write_compressed(compressor_.get(), log_file_.get(), out_buffer_, nullptr, 0,
                   ZSTD_e_flush);
  flush_log_file(log_file_.get());
}

void StateSampleWriter::close() {
  if (compressor_) {
    if (!frame_finished_) {
      write_compressed(compressor_.get(), log_file_.get(), out_buffer_, nullptr,
                       0, ZSTD_e_end);
      frame_finished_ = true;
    }
    compressor_.reset();
  }
  if (log_file_) close_log_file(log_file_.release());
}

}  // namespace Network
