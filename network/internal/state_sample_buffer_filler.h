// Private to the library: direct access to a StateSampleBuffer's storage, for
// the readers that fill one without a call per byte copied, and the growth of
// sample lists by projection that both log readers use. Not installed.

#ifndef TARNWICK_NETWORK_INTERNAL_STATE_SAMPLE_BUFFER_FILLER_H_
#define TARNWICK_NETWORK_INTERNAL_STATE_SAMPLE_BUFFER_FILLER_H_

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "network/internal/memory_pages.h"
#include "network/state_sample_view.h"

namespace Network {

// How many samples the whole input will hold, projected from the share of it
// decoded so far; 0 while too little has been seen to tell.
inline std::size_t projected_samples(std::size_t samples, std::size_t used,
                                     std::size_t total) {
  constexpr std::size_t ENOUGH_TO_TELL = 1024;
  if (samples < ENOUGH_TO_TELL || used == 0) return 0;
  const double projected = static_cast<double>(samples) *
                           static_cast<double>(total) /
                           static_cast<double>(used) * 1.05;
  // Never more than eight doublings' worth at once.
  return static_cast<std::size_t>(
      std::min(projected, static_cast<double>(samples) * 256));
}

// Grows a list once to the projected count instead of doubling it, which
// would copy it at each step and touch twice its memory. A reservation that
// memory cannot back is dropped: doubling may still fit.
// A chunk of `chunk` content bytes holds at most chunk / 4 records.
template <typename List>
void reserve_projected(List& list, std::size_t chunk, std::size_t used,
                       std::size_t total) {
  if (list.capacity() - list.size() > chunk / 4) return;
  const std::size_t projected = projected_samples(list.size(), used, total);
  if (projected <= list.size() * 2) return;
  reserve_if_possible(list, projected);
}

class StateSampleBuffer::Filler {
 public:
  explicit Filler(StateSampleBuffer& buffer) : buffer_(buffer) {}

  // Makes room for `more` bytes after the bytes held, growing by doubling.
  // Throws std::bad_alloc when memory runs out.
  void reserve_bytes(std::size_t more) {
    if (buffer_.byte_capacity_ - buffer_.byte_count_ < more) grow(more);
  }

  // The same, with the room backed ahead of the writes: for a reader that
  // keeps one filler while it fills a large buffer chunk by chunk.
  void reserve_backed_bytes(std::size_t more) {
    reserve_bytes(more);
    if (buffer_.byte_count_ + more > prefaulted_) prefault(more);
  }

  // Appends bytes for which reserve_bytes made room.
  void append_reserved(const char* data, std::size_t size) {
    if (size == 0) return;
    std::memcpy(buffer_.bytes_.get() + buffer_.byte_count_, data, size);
    buffer_.byte_count_ += size;
  }

  // Grows the size list once to the count projected from the share of the
  // input decoded, where a chunk of `chunk` bytes might fill it.
  void reserve_sizes(std::size_t chunk, std::size_t used, std::size_t total) {
    reserve_projected(buffer_.sizes_, chunk, used, total);
  }

  // Ends a sample of the last `size` bytes appended.
  void end_sample(std::size_t size) { buffer_.sizes_.push_back(size); }

  // Gives back the room that no byte took.
  void shrink_to_fit();

 private:
  void grow(std::size_t more);
  void prefault(std::size_t more);

  StateSampleBuffer& buffer_;
  std::size_t prefaulted_ = 0;  // bytes of room backed ahead of the writes
};

using StateSampleBufferFiller = StateSampleBuffer::Filler;

}  // namespace Network

#endif  // TARNWICK_NETWORK_INTERNAL_STATE_SAMPLE_BUFFER_FILLER_H_
