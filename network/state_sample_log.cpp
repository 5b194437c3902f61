// Reading state sample logs in one pass: the records are split while the
// stream decodes, so the whole content is never held; and recovering the
// whole records of a log that was never closed.

#include <sys/stat.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "network/file_input.h"
#include "network/state_sample_buffer_filler.h"
#include "network/state_sample_splitter.h"
#include "network/state_samples.h"

namespace Network {
namespace {

// Samples as separate strings.
class SampleListStore {
 public:
  explicit SampleListStore(std::vector<std::string>& samples)
      : samples_(samples) {}
  void magic() {}
  void chunk(std::size_t size) {
    reserve_projected(samples_, size, used_, total_);
  }
  void whole(const char* payload, std::size_t size) {
    samples_.emplace_back(payload, size);
  }
  void begin(std::uint64_t size) {
    samples_.emplace_back();
    reserve_payload(samples_.back(), size);
  }
  void part(const char* bytes, std::size_t size) {
    samples_.back().append(bytes, size);
  }
  void end(std::uint64_t /*size*/) {}
  void chunk_done() {}
  void input_used(std::size_t used, std::size_t total) {
    used_ = used;
    total_ = total;
  }

 private:
  std::vector<std::string>& samples_;
  std::size_t used_ = 0;
  std::size_t total_ = 0;
};

// Samples back to back in one buffer: no chunk holds more payload bytes than
// its own size, so one reservation per chunk covers every copy.
class SampleBufferStore {
 public:
  explicit SampleBufferStore(StateSampleBuffer& buffer) : filler_(buffer) {}
  void magic() {}
  void chunk(std::size_t size) {
    filler_.reserve_backed_bytes(size);
    filler_.reserve_sizes(size, used_, total_);
  }
  void whole(const char* payload, std::size_t size) {
    filler_.append_reserved(payload, size);
    filler_.end_sample(size);
  }
  void begin(std::uint64_t /*size*/) {}
  void part(const char* bytes, std::size_t size) {
    filler_.append_reserved(bytes, size);
  }
  void end(std::uint64_t size) {
    filler_.end_sample(static_cast<std::size_t>(size));
  }
  void chunk_done() {}
  void input_used(std::size_t used, std::size_t total) {
    used_ = used;
    total_ = total;
  }
  void finish() { filler_.shrink_to_fit(); }

 private:
  StateSampleBufferFiller filler_;
  std::size_t used_ = 0;
  std::size_t total_ = 0;
};

// Whole records into a new log, opened once the magic has matched and written
// a chunk's records at a time.
class RecoveredLogStore {
 public:
  explicit RecoveredLogStore(const std::string& output)
      : output_(output), batch_(batch_buffer_) {}
  void magic() { writer_.open(output_, 0); }
  void chunk(std::size_t /*size*/) {}
  void whole(const char* payload, std::size_t size) {
    batch_.append_bytes(payload, size);
    batch_.end_sample(size);
  }
  void begin(std::uint64_t size) { reserve_payload(pending_, size); }
  void part(const char* bytes, std::size_t size) {
    pending_.append(bytes, size);
  }
  void end(std::uint64_t /*size*/) {
    batch_.append_bytes(pending_.data(), pending_.size());
    batch_.end_sample(pending_.size());
    pending_.clear();
    pending_.shrink_to_fit();
  }
  void input_used(std::size_t /*used*/, std::size_t /*total*/) {}
  void chunk_done() {
    if (batch_buffer_.empty()) return;
    writer_.write_records(batch_buffer_);
    batch_.clear();
  }
  void finish() {
    chunk_done();
    writer_.close();
  }

 private:
  const std::string& output_;
  StateSampleWriter writer_;
  StateSampleBuffer batch_buffer_;  // this chunk's records
  StateSampleBufferFiller batch_;
  std::string pending_;  // a payload still arriving
};

// Whether both paths name one existing file, through links or not.
bool same_file(const std::string& a, const std::string& b) {
  struct stat first {};
  struct stat second {};
  return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

}  // namespace

std::vector<std::string> read_state_sample_file(const std::string& path,
                                                std::uint64_t max_samples) {
  FileBytes file(path);
  std::vector<std::string> samples;
  SampleListStore store(samples);
  LogContentSplitter<SampleListStore> splitter(store, max_samples);
  require_whole_stream(
      decode_zstd_stream(file.view(), SAMPLE_FILE_MESSAGES, splitter, &file),
      SAMPLE_FILE_MESSAGES);
  splitter.require_whole_content();
  return samples;
}

StateSampleBuffer read_state_sample_buffer(const std::string& path,
                                           std::uint64_t max_samples) {
  FileBytes file(path);
  StateSampleBuffer buffer;
  SampleBufferStore store(buffer);
  LogContentSplitter<SampleBufferStore> splitter(store, max_samples);
  require_whole_stream(
      decode_zstd_stream(file.view(), SAMPLE_FILE_MESSAGES, splitter, &file),
      SAMPLE_FILE_MESSAGES);
  splitter.require_whole_content();
  store.finish();
  return buffer;
}

StateSampleRecovery recover_state_sample_log(const std::string& input,
                                             const std::string& output) {
  if (same_file(input, output)) {
    throw std::runtime_error("output is the input file: " + output);
  }
  FileBytes file(input);
  RecoveredLogStore store(output);
  LogContentSplitter<RecoveredLogStore> splitter(store, 0);
  const ZstdStreamEnd end =
      decode_zstd_stream(file.view(), SAMPLE_FILE_MESSAGES, splitter, &file);
  if (!splitter.magic_matched()) {
    // Not a log at all: as the reader says it, and nothing written.
    require_whole_stream(end, SAMPLE_FILE_MESSAGES);
    splitter.require_whole_content();
  }
  store.finish();
  StateSampleRecovery recovery;
  recovery.samples = splitter.samples();
  recovery.dropped_bytes = splitter.unfinished_bytes();
  recovery.complete =
      end.error == 0 && end.complete && recovery.dropped_bytes == 0;
  return recovery;
}

}  // namespace Network
