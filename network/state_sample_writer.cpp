// Recording state samples into a state sample log.

#include <zstd.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "network/error.h"
#include "network/internal/log_file.h"
#include "network/state_sample_log.h"
#include "network/support/state_sample_format.h"
#include "network/support/state_sample_framing.h"

namespace Network {
namespace {

// A framer of the writer's frame: zstd's output goes to its C stream.
auto framer(ZSTD_CCtx* compressor, std::FILE* file, std::vector<char>& out) {
  return StateSampleFramer(compressor, out,
                           [file](const char* data, std::size_t size) {
                             write_log_file(file, data, size);
                           });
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
  framer(compressor_.get(), log_file_.get(), out_buffer_)
      .feed(SAMPLE_MAGIC, SAMPLE_MAGIC_SIZE, ZSTD_e_flush);
}

void StateSampleWriter::write_record(std::string_view sample) {
  // A writer whose buffer could not be sized has no frame to add to.
  if (!log_file_ || frame_finished_) return;
  if (sample.size() < min_sample_size_) return;
  auto frame = framer(compressor_.get(), log_file_.get(), out_buffer_);
  frame.put(sample);
  frame.feed(nullptr, 0, ZSTD_e_flush);
}

void StateSampleWriter::write_records(StateSampleView samples) {
  if (!log_file_ || frame_finished_) return;
  auto frame = framer(compressor_.get(), log_file_.get(), out_buffer_);
  std::string staged;
  staged.reserve(RECORD_STAGING_SIZE);
  for (const std::string_view sample : samples) {
    if (sample.size() < min_sample_size_) continue;
    // The records before one too large to frame are written and flushed,
    // and stage then throws.
    if (!fits_record(sample.size())) frame.feed(staged, ZSTD_e_flush);
    frame.stage(staged, sample);
  }
  frame.feed(staged, ZSTD_e_flush);
}

void StateSampleWriter::flush() {
  if (!log_file_ || frame_finished_) return;
  // Every call leaves zstd holding nothing, but a failed one may not have.
  framer(compressor_.get(), log_file_.get(), out_buffer_)
      .feed(nullptr, 0, ZSTD_e_flush);
  flush_log_file(log_file_.get());
}

void StateSampleWriter::close() {
  if (compressor_) {
    if (!frame_finished_) {
      framer(compressor_.get(), log_file_.get(), out_buffer_)
          .feed(nullptr, 0, ZSTD_e_end);
      frame_finished_ = true;
    }
    compressor_.reset();
  }
  if (log_file_) close_log_file(log_file_.release());
}

}  // namespace Network
