// Private to the library: direct access to a StateSampleBuffer's storage, for
// the readers that fill one without a call per byte copied. Not installed.

#ifndef TARNWICK_NETWORK_STATE_SAMPLE_BUFFER_FILLER_H_
#define TARNWICK_NETWORK_STATE_SAMPLE_BUFFER_FILLER_H_

#include <cstddef>
#include <cstring>

#include "network/state_samples.h"

namespace Network {

class StateSampleBufferFiller {
 public:
  explicit StateSampleBufferFiller(StateSampleBuffer& buffer)
      : buffer_(buffer) {}

  // Makes room for `more` bytes after the bytes held, growing by doubling.
  // Throws std::bad_alloc when memory runs out.
  void reserve_bytes(std::size_t more) {
    if (buffer_.byte_capacity_ - buffer_.byte_count_ < more) grow(more);
    if (buffer_.byte_count_ + more > prefaulted_) prefault(more);
  }

  // Appends bytes for which reserve_bytes made room.
  void append_reserved(const char* data, std::size_t size) {
    if (size == 0) return;
    std::memcpy(buffer_.bytes_.get() + buffer_.byte_count_, data, size);
    buffer_.byte_count_ += size;
  }

  void append_bytes(const char* data, std::size_t size) {
    reserve_bytes(size);
    append_reserved(data, size);
  }

  // Ends a sample of the last `size` bytes appended.
  void end_sample(std::size_t size) { buffer_.sizes_.push_back(size); }

  // Drops every sample and keeps the room for the next ones.
  void clear() {
    buffer_.byte_count_ = 0;
    buffer_.sizes_.clear();
  }

  // Gives back the room that no byte took.
  void shrink_to_fit();

  StateSampleBuffer& buffer() { return buffer_; }

 private:
  void grow(std::size_t more);
  void prefault(std::size_t more);

  StateSampleBuffer& buffer_;
  std::size_t prefaulted_ = 0;  // bytes of room backed ahead of the writes
};

}  // namespace Network

#endif  // TARNWICK_NETWORK_STATE_SAMPLE_BUFFER_FILLER_H_
