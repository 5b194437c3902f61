// Reading a state sample log as a stream: the file a piece at a time, each
// piece through the one stream decoder, each decoded chunk through the one
// record splitter, and the samples handed over one by one.

#include <zstd.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "network/error.h"
#include "network/internal/file_input.h"
#include "network/internal/state_sample_splitter.h"
#include "network/internal/zstd_stream.h"
#include "network/state_sample_log.h"

namespace Network {
namespace {

// Big enough that a system call and a decoder call cost little per byte,
// small enough to keep a pipe's reader close behind its writer.
constexpr std::size_t INPUT_PIECE = std::size_t{1} << 18;

// The samples of one decoded chunk, as views: into the decoder's output for
// the records that lie whole in it, into a string of their own for the one
// that ends there after arriving in pieces. Both stay as they are until the
// next chunk is decoded.
class SampleViewStore : public SampleStore {
 public:
  void whole(const char* payload, std::size_t size) {
    ready_.emplace_back(payload, size);
  }
  void begin(std::uint64_t size) {
    // A huge payload's room is not kept for the small ones after it.
    if (pending_.capacity() > PAYLOAD_RESERVE_CAP) std::string().swap(pending_);
    pending_.clear();
    reserve_payload(pending_, size);
  }
  void part(const char* bytes, std::size_t size) {
    pending_.append(bytes, size);
  }
  void end(std::uint64_t /*size*/) {
    // At most one sample per chunk ends here, the first one of the chunk.
    finished_.swap(pending_);
    ready_.emplace_back(finished_);
  }

  // Takes the next sample of the chunks decoded so far, if there is one.
  bool next(std::string_view& sample) {
    if (served_ == ready_.size()) return false;
    sample = ready_[served_++];
    return true;
  }
  // Moves the sample served last into `sample` if it is the one in a buffer
  // of the store's own.
  bool take_last(std::string& sample) noexcept {
    if (served_ == 0 || finished_.empty()) return false;
    const std::string_view last = ready_[served_ - 1];
    if (last.data() != finished_.data() || last.size() != finished_.size()) {
      return false;
    }
    sample.swap(finished_);
    std::string().swap(finished_);
    ready_[served_ - 1] = std::string_view();
    return true;
  }
  // Forgets the samples handed over, before the next chunk overwrites them.
  void clear() {
    ready_.clear();
    served_ = 0;
  }

 private:
  std::vector<std::string_view> ready_;
  std::size_t served_ = 0;
  std::string pending_;   // a payload still arriving
  std::string finished_;  // the payload that ended in pieces in this chunk
};

}  // namespace

class StateSampleReader::Stream {
 public:
  explicit Stream(const std::string& path)
      : file_(path),
        decoder_(SAMPLE_FILE_MESSAGES),
        input_(INPUT_PIECE),
        splitter_(store_, 0) {}

  bool take_last(std::string& sample) noexcept {
    return store_.take_last(sample);
  }

  bool next(std::string_view& sample) {
    if (error_) std::rethrow_exception(error_);
    try {
      while (!store_.next(sample)) {
        if (ended_) return false;
        advance();
      }
      return true;
    } catch (const std::runtime_error&) {
      error_ = std::current_exception();
      throw;
    }
  }

 private:
  // One more decoder call, reading the next piece first when zstd has taken
  // all of the last; at the end of the file, the end of the log.
  void advance() {
    store_.clear();
    if (in_.pos == in_.size && !file_ended_) {
      in_ = {input_.data(), file_.read(input_.data(), input_.size()), 0};
      file_ended_ = in_.size == 0;
      read_any_ = read_any_ || !file_ended_;
    }
    if (in_.pos < in_.size) {
      decoder_.step(in_, splitter_);
      if (decoder_.error() != 0) decoder_.require_whole_stream(false);
      if (splitter_.magic_refused()) {
        throw Error(ErrorKind::CorruptLog, "bad state sample file magic");
      }
      return;
    }
    decoder_.require_whole_stream(!read_any_);
    splitter_.require_whole_content();
    ended_ = true;
  }

  FilePieces file_;
  ZstdStreamDecoder decoder_;
  std::vector<char> input_;
  ZSTD_inBuffer in_{nullptr, 0, 0};
  bool file_ended_ = false;
  bool read_any_ = false;     // the file held a byte at all
  bool ended_ = false;        // the log was read whole
  std::exception_ptr error_;  // once raised, raised again
  SampleViewStore store_;
  LogContentSplitter<SampleViewStore> splitter_;
};

StateSampleReader::StateSampleReader(const std::string& path)
    : stream_(std::make_unique<Stream>(path)) {}

StateSampleReader::~StateSampleReader() = default;
StateSampleReader::StateSampleReader(StateSampleReader&&) noexcept = default;
StateSampleReader& StateSampleReader::operator=(StateSampleReader&&) noexcept =
    default;

bool StateSampleReader::next(std::string_view& sample) {
  return stream_ != nullptr && stream_->next(sample);
}

bool StateSampleReader::take_last(std::string& sample) noexcept {
  return stream_ != nullptr && stream_->take_last(sample);
}

}  // namespace Network
