// Reading state sample logs in one pass: the records are split while the
// stream decodes, so the whole content is never held; and recovering the
// whole records of a log that was never closed.

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "network/file_input.h"
#include "network/state_sample_buffer_filler.h"
#include "network/state_sample_format.h"
#include "network/state_samples.h"

namespace Network {
namespace {

constexpr char WHAT[] = "sample file";

std::uint32_t read_big_endian_32(const char* bytes) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes);
  return static_cast<std::uint32_t>(b[0]) << 24 |
         static_cast<std::uint32_t>(b[1]) << 16 |
         static_cast<std::uint32_t>(b[2]) << 8 |
         static_cast<std::uint32_t>(b[3]);
}

// Room for a payload that arrives in pieces, up to a cap: a damaged length
// field may claim gigabytes that never come, and beyond the cap the string
// grows as the bytes do arrive.
constexpr std::uint64_t PAYLOAD_RESERVE_CAP = std::uint64_t{1} << 20;

void reserve_payload(std::string& sample, std::uint64_t size) {
  sample.reserve(static_cast<std::size_t>(std::min(size, PAYLOAD_RESERVE_CAP)));
}

// Splits a log's content into records as it arrives, chunk by chunk, in the
// order and with the checks of a reader that has the whole content: the
// magic, then each record's length field and payload. Errors are only noted:
// a zstd error later in the stream wins over them, so the caller reports them
// once the stream has been decoded whole.
//
// The samples go to a Store, which has
//   void magic();                                   the magic has matched
//   void chunk(std::size_t size);                   a chunk of content begins
//   void whole(const char* payload, std::size_t);   a sample in one piece
//   void begin(std::uint64_t size);                 a sample in pieces
//   void part(const char* bytes, std::size_t);
//   void end(std::uint64_t size);
//   void chunk_done();
//   void input_used(std::size_t used, std::size_t total);
template <typename Store>
class LogContentSplitter final : public DecodedChunkSink {
 public:
  LogContentSplitter(Store& store, std::uint64_t max_samples)
      : store_(store), max_samples_(max_samples) {}

  void take(const char* data, std::size_t size) override {
    if (stage_ == Stage::DONE) return;
    store_.chunk(size);
    const char* at = data;
    const char* const end = data + size;
    while (at < end) {
      switch (stage_) {
        case Stage::MAGIC:
          at = take_magic(at, end);
          break;
        case Stage::LENGTH:
          at = take_records(at, end);
          break;
        case Stage::PAYLOAD:
          at = take_payload(at, end);
          break;
        case Stage::DONE:
          at = end;
          break;
      }
    }
    store_.chunk_done();
  }

  void input_used(std::size_t used, std::size_t total) override {
    store_.input_used(used, total);
  }

  bool magic_matched() const { return stage_ != Stage::MAGIC && !bad_magic_; }
  std::uint64_t samples() const { return samples_; }

  // Content bytes after the last whole record, taken by none.
  std::uint64_t unfinished_bytes() const {
    if (stage_ == Stage::LENGTH) return held_;
    if (stage_ == Stage::PAYLOAD) {
      return RECORD_LENGTH_SIZE + payload_size_ - payload_left_;
    }
    return 0;
  }

  // Throws the content's first error, for content that has ended.
  void require_whole_content() const {
    if (!magic_matched()) {
      throw std::runtime_error("bad state sample file magic");
    }
    if (unfinished_bytes() != 0) {
      throw std::runtime_error("truncated state sample record");
    }
  }

 private:
  enum class Stage { MAGIC, LENGTH, PAYLOAD, DONE };

  const char* take_magic(const char* at, const char* end) {
    const std::size_t n = std::min<std::size_t>(
        SAMPLE_MAGIC_SIZE - held_, static_cast<std::size_t>(end - at));
    std::memcpy(head_ + held_, at, n);
    held_ += n;
    if (held_ < SAMPLE_MAGIC_SIZE) return at + n;
    held_ = 0;
    if (std::memcmp(head_, SAMPLE_MAGIC, SAMPLE_MAGIC_SIZE) != 0) {
      bad_magic_ = true;
      stage_ = Stage::DONE;
    } else {
      stage_ = Stage::LENGTH;
      store_.magic();
    }
    return at + n;
  }

  const char* take_records(const char* at, const char* end) {
    // Records that lie whole in this chunk, the usual case.
    while (held_ == 0 &&
           static_cast<std::size_t>(end - at) >= RECORD_LENGTH_SIZE) {
      const std::uint32_t size = read_big_endian_32(at);
      if (size > static_cast<std::size_t>(end - at) - RECORD_LENGTH_SIZE) {
        at += RECORD_LENGTH_SIZE;
        begin_payload(size);
        return at;
      }
      store_.whole(at + RECORD_LENGTH_SIZE, size);
      at += RECORD_LENGTH_SIZE + size;
      if (++samples_ == max_samples_) {
        stage_ = Stage::DONE;
        return end;
      }
    }
    // A length field split between chunks.
    const std::size_t n = std::min<std::size_t>(
        RECORD_LENGTH_SIZE - held_, static_cast<std::size_t>(end - at));
    std::memcpy(head_ + held_, at, n);
    held_ += n;
    at += n;
    if (held_ == RECORD_LENGTH_SIZE) {
      held_ = 0;
      const std::uint32_t size = read_big_endian_32(head_);
      if (size == 0) {
        store_.whole(at, 0);
        if (++samples_ == max_samples_) stage_ = Stage::DONE;
      } else {
        begin_payload(size);
      }
    }
    return at;
  }

  void begin_payload(std::uint32_t size) {
    payload_size_ = size;
    payload_left_ = size;
    stage_ = Stage::PAYLOAD;
    store_.begin(size);
  }

  const char* take_payload(const char* at, const char* end) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(
        payload_left_, static_cast<std::uint64_t>(end - at)));
    store_.part(at, n);
    payload_left_ -= n;
    if (payload_left_ == 0) {
      store_.end(payload_size_);
      stage_ = ++samples_ == max_samples_ ? Stage::DONE : Stage::LENGTH;
    }
    return at + n;
  }

  Store& store_;
  const std::uint64_t max_samples_;  // 0: no limit
  Stage stage_ = Stage::MAGIC;
  bool bad_magic_ = false;
  char head_[SAMPLE_MAGIC_SIZE] = {};  // a magic or length field in pieces
  std::size_t held_ = 0;               // bytes of it so far
  std::uint64_t payload_size_ = 0;
  std::uint64_t payload_left_ = 0;
  std::uint64_t samples_ = 0;
};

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
  require_whole_stream(decode_zstd_stream(file.view(), WHAT, splitter, &file),
                       WHAT);
  splitter.require_whole_content();
  return samples;
}

StateSampleBuffer read_state_sample_buffer(const std::string& path,
                                           std::uint64_t max_samples) {
  FileBytes file(path);
  StateSampleBuffer buffer;
  SampleBufferStore store(buffer);
  LogContentSplitter<SampleBufferStore> splitter(store, max_samples);
  require_whole_stream(decode_zstd_stream(file.view(), WHAT, splitter, &file),
                       WHAT);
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
      decode_zstd_stream(file.view(), WHAT, splitter, &file);
  if (!splitter.magic_matched()) {
    // Not a log at all: as the reader says it, and nothing written.
    require_whole_stream(end, WHAT);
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
