// Private to the library: limits of zstd's dictionary trainer, kept apart so
// that they can be checked without building billions of samples. Not
// installed.

#ifndef TARNWICK_NETWORK_DICTIONARY_TRAINING_H_
#define TARNWICK_NETWORK_DICTIONARY_TRAINING_H_

#include <cstdint>
#include <limits>
#include <stdexcept>

namespace Network {

// The trainer takes its sample count as an unsigned 32-bit value; a larger
// count would silently train on a wrapped-around prefix.
inline void require_trainable_sample_count(std::uint64_t non_empty_samples) {
  if (non_empty_samples > std::numeric_limits<std::uint32_t>::max()) {
    throw std::runtime_error("too many samples for dictionary training");
  }
}

}  // namespace Network

#endif  // TARNWICK_NETWORK_DICTIONARY_TRAINING_H_
