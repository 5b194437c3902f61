// The one-buffer sample list and its views.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <new>
#include <numeric>
#include <string_view>

#include "network/internal/memory_pages.h"
#include "network/internal/state_sample_buffer_filler.h"
#include "network/state_sample_view.h"

namespace Network {
namespace {

constexpr std::size_t FIRST_CAPACITY = std::size_t{1} << 12;
// Room is backed this far ahead of the bytes written, a step at a time.
constexpr std::size_t PREFAULT_STEP = std::size_t{8} << 20;

}  // namespace

StateSampleView StateSampleView::first(std::size_t count) const {
  if (count >= count_) return *this;
  const std::size_t bytes =
      std::accumulate(sizes_, sizes_ + count, std::size_t{0});
  return {bytes_.substr(0, bytes), sizes_, count};
}

StateSampleView StateSampleView::subview(std::size_t offset) const {
  if (offset >= count_) return {};
  const std::size_t bytes =
      std::accumulate(sizes_, sizes_ + offset, std::size_t{0});
  return {bytes_.substr(bytes), sizes_ + offset, count_ - offset};
}

void StateSampleBuffer::append(std::string_view sample) {
  StateSampleBufferFiller filler(*this);
  // A view of this buffer's own bytes would dangle once growing moves them,
  // so it is found again by its offset after the room is made.
  const char* const held = bytes_.get();
  const std::less<> before;
  const bool own = !sample.empty() && held != nullptr &&
                   !before(sample.data(), held) &&
                   before(sample.data(), held + byte_count_);
  const std::size_t offset =
      own ? static_cast<std::size_t>(sample.data() - held) : 0;
  filler.reserve_bytes(sample.size());
  filler.append_reserved(own ? bytes_.get() + offset : sample.data(),
                         sample.size());
  // Should the size not fit, the bytes stay beyond the last sample, unseen.
  try {
    filler.end_sample(sample.size());
  } catch (...) {
    byte_count_ -= sample.size();
    throw;
  }
}

void StateSampleBufferFiller::grow(std::size_t more) {
  const std::size_t count = buffer_.byte_count_;
  if (more > SIZE_MAX - count) throw std::bad_alloc();
  std::size_t capacity = std::max(buffer_.byte_capacity_, FIRST_CAPACITY);
  while (capacity < count + more) {
    capacity = capacity > SIZE_MAX / 2 ? count + more : capacity * 2;
  }
  if (!resize_block(buffer_.bytes_, capacity)) throw std::bad_alloc();
  buffer_.byte_capacity_ = capacity;
}

void StateSampleBufferFiller::prefault(std::size_t more) {
  // Only large buffers gain; a small one has its pages soon enough.
  const std::size_t count = buffer_.byte_count_;
  if (buffer_.byte_capacity_ < PREFAULT_STEP) return;
  const std::size_t from = std::max(prefaulted_, count);
  const std::size_t to =
      std::min(buffer_.byte_capacity_, count + more + PREFAULT_STEP);
  if (to > from) prefault_pages(buffer_.bytes_.get() + from, to - from);
  prefaulted_ = to;
}

void StateSampleBufferFiller::shrink_to_fit() {
  const std::size_t count = buffer_.byte_count_;
  if (buffer_.byte_capacity_ == count || count == 0) return;
  if (resize_block(buffer_.bytes_, count)) buffer_.byte_capacity_ = count;
}

}  // namespace Network
