// Tarnwick network state samples: the views and buffers that hold samples
// back to back, the vocabulary the log readers, the writer and the trainers
// share.
//
// Thread safety: a view or buffer is a plain value; concurrent reads are
// safe, and a write must not overlap any other call on the same buffer.

#ifndef TARNWICK_NETWORK_STATE_SAMPLE_VIEW_H_
#define TARNWICK_NETWORK_STATE_SAMPLE_VIEW_H_

#include <cstddef>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "network/export.h"

namespace Network {

// A read-only view of samples held back to back in one buffer, beside their
// sizes: what a StateSampleBuffer holds, or a stretch of it. It iterates as
// std::string_view, one per sample in log order, empty samples included. It
// does not own the bytes; the buffer it was taken from must outlive it.
class StateSampleView {
 public:
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = const std::string_view*;
    using reference = std::string_view;

    const_iterator() = default;
    std::string_view operator*() const { return {bytes_, *size_}; }
    const_iterator& operator++() {
      bytes_ += *size_++;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.size_ == b.size_;
    }
    friend bool operator!=(const const_iterator& a, const const_iterator& b) {
      return a.size_ != b.size_;
    }

   private:
    friend class StateSampleView;
    const_iterator(const char* bytes, const std::size_t* size)
        : bytes_(bytes), size_(size) {}
    const char* bytes_ = nullptr;
    const std::size_t* size_ = nullptr;
  };

  // No samples.
  StateSampleView() = default;

  // The samples whose sizes are sizes[0], ..., sizes[count - 1], held back to
  // back in `bytes`; the sizes must add up to bytes.size().
  StateSampleView(std::string_view bytes, const std::size_t* sizes,
                  std::size_t count)
      : bytes_(bytes), sizes_(sizes), count_(count) {}

  // The number of samples, empty ones included.
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // Every payload back to back, in order.
  std::string_view bytes() const { return bytes_; }
  // The payload sizes, size() of them.
  const std::size_t* sizes() const { return sizes_; }

  const_iterator begin() const { return {bytes_.data(), sizes_}; }
  const_iterator end() const {
    return {bytes_.data() + bytes_.size(), sizes_ + count_};
  }

  // The first `count` samples, or all of them when there are fewer.
  TARNWICK_NETWORK_API StateSampleView first(std::size_t count) const;
  // Every sample after the first `offset`, or none when there are fewer.
  TARNWICK_NETWORK_API StateSampleView subview(std::size_t offset) const;

 private:
  std::string_view bytes_;
  const std::size_t* sizes_ = nullptr;
  std::size_t count_ = 0;
};

// A sample list held as one buffer: every payload back to back in log order,
// beside the list of their sizes, laid out as zstd's dictionary trainer takes
// it. It iterates as std::string_view, like its view. Movable, not copyable;
// a moved-from buffer is empty.
class StateSampleBuffer {
 public:
  using const_iterator = StateSampleView::const_iterator;

  StateSampleBuffer() = default;
  StateSampleBuffer(StateSampleBuffer&& other) noexcept
      : bytes_(std::move(other.bytes_)),
        byte_count_(std::exchange(other.byte_count_, 0)),
        byte_capacity_(std::exchange(other.byte_capacity_, 0)),
        sizes_(std::move(other.sizes_)) {
    other.sizes_.clear();
  }
  StateSampleBuffer& operator=(StateSampleBuffer&& other) noexcept {
    StateSampleBuffer taken(std::move(other));
    std::swap(bytes_, taken.bytes_);
    std::swap(byte_count_, taken.byte_count_);
    std::swap(byte_capacity_, taken.byte_capacity_);
    std::swap(sizes_, taken.sizes_);
    return *this;
  }
  StateSampleBuffer(const StateSampleBuffer&) = delete;
  StateSampleBuffer& operator=(const StateSampleBuffer&) = delete;

  // Appends one sample (possibly empty) after the others.
  TARNWICK_NETWORK_API void append(std::string_view sample);

  std::size_t size() const { return sizes_.size(); }
  bool empty() const { return sizes_.empty(); }
  std::string_view bytes() const { return {bytes_.get(), byte_count_}; }
  const std::vector<std::size_t>& sizes() const { return sizes_; }

  StateSampleView view() const {
    return {bytes(), sizes_.data(), sizes_.size()};
  }
  operator StateSampleView() const { return view(); }  // NOLINT: a view
  const_iterator begin() const { return view().begin(); }
  const_iterator end() const { return view().end(); }

  // How the library's log readers fill a buffer in place; defined inside the
  // library and of no use outside it.
  class Filler;

 private:
  struct Free {
    void operator()(char* bytes) const { std::free(bytes); }
  };
  // malloc'd, so that growing a large buffer remaps its pages instead of
  // holding an old and a new copy at once.
  std::unique_ptr<char, Free> bytes_;
  std::size_t byte_count_ = 0;
  std::size_t byte_capacity_ = 0;
  std::vector<std::size_t> sizes_;
};

}  // namespace Network

#endif  // TARNWICK_NETWORK_STATE_SAMPLE_VIEW_H_
