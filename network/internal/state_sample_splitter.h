// Private to the library: the record splitter that every state sample log
// reader runs as the stream decodes, and the messages of a log's zstd stream.
// Not installed.

#ifndef TARNWICK_NETWORK_INTERNAL_STATE_SAMPLE_SPLITTER_H_
#define TARNWICK_NETWORK_INTERNAL_STATE_SAMPLE_SPLITTER_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

#include "network/error.h"
#include "network/internal/zstd_stream.h"
#include "network/support/state_sample_format.h"

namespace Network {

constexpr ZstdStreamMessages SAMPLE_FILE_MESSAGES = {
    "could not allocate zstd sample file decompressor",
    "zstd sample file decompression failed: ", "truncated zstd sample file"};

// Room for a payload that arrives in pieces, up to a cap: a damaged length
// field may claim gigabytes that never come, and beyond the cap the string
// grows as the bytes do arrive.
constexpr std::uint64_t PAYLOAD_RESERVE_CAP = std::uint64_t{1} << 20;

inline void reserve_payload(std::string& sample, std::uint64_t size) {
  sample.reserve(static_cast<std::size_t>(std::min(size, PAYLOAD_RESERVE_CAP)));
}

// What a record splitter hands its samples to. whole() is the one hook a
// store must have; a store that keeps samples arriving in pieces (at most
// one per chunk, the one that began in an earlier chunk) overrides
// begin/part/end too, and one that sizes its storage ahead of a chunk
// overrides chunk(). The defaults do nothing, which suits a store that keeps
// no sample.
struct SampleStore {
  // A sample in one piece; the bytes live as long as the chunk.
  // void whole(const char* payload, std::size_t size);

  // A chunk of `size` content bytes begins; the content before it came from
  // `share` of the input.
  void chunk(std::size_t /*size*/, InputShare /*share*/) {}
  // A sample of `size` bytes begins, comes in parts, and ends.
  void begin(std::uint64_t /*size*/) {}
  void part(const char* /*bytes*/, std::size_t /*size*/) {}
  void end(std::uint64_t /*size*/) {}
};

// For a splitter that only counts and checks the records.
struct NoSampleStore : SampleStore {
  void whole(const char* /*payload*/, std::size_t /*size*/) {}
};

// Splits a log's content into records as it arrives, chunk by chunk, in the
// order and with the checks of a reader that has the whole content: the
// magic, then each record's length field and payload. Errors are only noted,
// for the caller to report: the whole-log readers once the stream has been
// decoded whole, since a zstd error later in the stream wins over them, and
// the streaming reader where it meets them. The samples go to a Store, a
// SampleStore.
template <typename Store>
class LogContentSplitter final : public DecodedChunkSink {
 public:
  LogContentSplitter(Store& store, std::uint64_t max_samples)
      : store_(store), max_samples_(max_samples) {}

  void take(std::string_view chunk, InputShare share) override {
    if (stage_ == Stage::DONE) return;
    store_.chunk(chunk.size(), share);
    const char* at = chunk.data();
    const char* const end = at + chunk.size();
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
  }

  bool magic_matched() const { return stage_ != Stage::MAGIC && !bad_magic_; }
  // Whether six bytes of content have come and are not the magic.
  bool magic_refused() const { return bad_magic_; }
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
      throw Error(ErrorKind::CorruptLog, "bad state sample file magic");
    }
    if (unfinished_bytes() != 0) {
      throw Error(ErrorKind::CorruptLog, "truncated state sample record");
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
    }
    return at + n;
  }

  const char* take_records(const char* at, const char* end) {
    // Records that lie whole in this chunk, the usual case.
    while (held_ == 0 &&
           static_cast<std::size_t>(end - at) >= RECORD_LENGTH_SIZE) {
      const std::uint32_t size = read_record_length(at);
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
      const std::uint32_t size = read_record_length(head_);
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

}  // namespace Network

#endif  // TARNWICK_NETWORK_INTERNAL_STATE_SAMPLE_SPLITTER_H_
