// The one-buffer sample list and its views.

#include <cstddef>
#include <numeric>
#include <string_view>

#include "network/state_samples.h"

namespace Network {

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
  sizes_.push_back(sample.size());
  bytes_.append(sample);
}

}  // namespace Network
