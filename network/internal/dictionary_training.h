// Private to the library: the checks that both trainings make of their
// arguments, and limits of zstd's dictionary trainer, kept apart so that
// they can be checked without building billions of samples; the one
// reading of a trainer's result; and the non-empty samples of a view as the
// trainers take them. Not installed.

#ifndef TARNWICK_NETWORK_INTERNAL_DICTIONARY_TRAINING_H_
#define TARNWICK_NETWORK_INTERNAL_DICTIONARY_TRAINING_H_

#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "network/error.h"
#include "network/state_sample_view.h"

namespace Network {

// The trainer takes its sample count as an unsigned 32-bit value; a larger
// count would silently train on a wrapped-around prefix.
inline void require_trainable_sample_count(std::uint64_t non_empty_samples) {
  if (non_empty_samples > std::numeric_limits<std::uint32_t>::max()) {
    throw Error(ErrorKind::SizeOutOfRange,
                "too many samples for dictionary training");
  }
}

// The first checks of a training, in order, before anything is allocated.
inline void require_samples(std::size_t samples, std::uint64_t dict_size) {
  if (samples == 0) {
    throw Error(ErrorKind::TrainingFailed,
                "no samples available for dictionary training");
  }
  if (dict_size == 0) {
    throw Error(ErrorKind::InvalidArgument,
                "dictionary size must be greater than zero");
  }
}

inline void require_non_empty(std::size_t non_empty) {
  if (non_empty == 0) {
    throw Error(ErrorKind::TrainingFailed,
                "no non-empty samples available for dictionary training");
  }
  require_trainable_sample_count(non_empty);
}

// `dictionary` cut to the `code` bytes that a zdict.h call wrote into it, or
// "zstd dictionary training failed: " + the error name that `code` holds.
std::string trained_dictionary(std::string dictionary, std::size_t code);

// The sizes of the non-empty samples, in log order: empty samples hold no
// bytes, so beside the view's bytes these are its non-empty samples.
std::vector<std::size_t> non_empty_sizes(StateSampleView samples);

}  // namespace Network

#endif  // TARNWICK_NETWORK_INTERNAL_DICTIONARY_TRAINING_H_
