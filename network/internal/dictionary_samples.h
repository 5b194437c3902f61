// Private to the library: the samples as the tuned search arranges them,
// shuffled, held out for validation and joined for zstd's trainers. Not
// installed.

#ifndef TARNWICK_NETWORK_INTERNAL_DICTIONARY_SAMPLES_H_
#define TARNWICK_NETWORK_INTERNAL_DICTIONARY_SAMPLES_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "network/state_sample_view.h"

namespace Network {

// Samples back to back with their sizes, as zstd's trainers take them.
struct JoinedSamples {
  const char* bytes;
  const std::size_t* sizes;
  std::size_t count;
};

// The samples of a view by index.
class SampleIndex {
 public:
  explicit SampleIndex(StateSampleView samples);
  std::size_t size() const { return offsets_.size() - 1; }
  std::string_view operator[](std::size_t index) const {
    return bytes_.substr(offsets_[index],
                         offsets_[index + 1] - offsets_[index]);
  }
  std::size_t non_empty() const { return non_empty_; }

 private:
  std::string_view bytes_;
  std::vector<std::size_t> offsets_;
  std::size_t non_empty_ = 0;
};

// Copies of some samples, back to back in the order given.
class JoinedCopy {
 public:
  JoinedCopy(const SampleIndex& samples,
             const std::vector<const std::vector<std::size_t>*>& parts);
  JoinedSamples joined() const {
    return {bytes_.data(), sizes_.data(), sizes_.size()};
  }

 private:
  std::string bytes_;
  std::vector<std::size_t> sizes_;
};

// The indices of the non-empty samples, shuffled with `seed`: the same seed,
// the same order on every platform.
std::vector<std::size_t> shuffled_non_empty(const SampleIndex& samples,
                                            std::uint64_t seed);

// Where the search puts each non-empty sample; every list is in the order
// `hold_out` was given.
struct HeldOut {
  std::vector<std::size_t> newest;  // validates
  std::vector<std::size_t> spread;  // validates; may share samples with newest
  std::vector<std::size_t> held;    // in newest or spread, each once
  std::vector<std::size_t> left_out;  // copies of held contents
  std::vector<std::size_t> training;  // trains the candidates
};

// The two validation sets out of `order` (the non-empty samples, shuffled):
// the newest samples, and the first of `order`, each at most a fifth of the
// samples, 20,000 samples and a fifth of the distinct contents; copies of a
// held-out content elsewhere are left out, the rest trains.
HeldOut hold_out(const SampleIndex& samples,
                 const std::vector<std::size_t>& order);

}  // namespace Network

#endif  // TARNWICK_NETWORK_INTERNAL_DICTIONARY_SAMPLES_H_
