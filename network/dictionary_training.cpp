// Training a raw zstd dictionary from state samples.

#include "network/internal/dictionary_training.h"

#include <zdict.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "network/error.h"
#include "network/state_dictionary.h"
#include "network/support/zstd_error.h"

namespace Network {
namespace {

// The largest capacity that `sample_bytes` of samples can fill. zstd's
// trainer makes the dictionary's content of pieces of the samples, which
// overlap where its segments do (by a tenth of the samples at most in our
// trials), behind a header of at most 256 bytes; four times the samples and
// a few KiB more is beyond any of it, so a larger capacity gives the same
// dictionary and only costs its allocation, and at 4 GiB and above, where
// the trainer cuts the capacity to 32 bits for its own epochs, much time.
std::uint64_t fillable_capacity(std::uint64_t sample_bytes) {
  constexpr std::uint64_t HEADROOM = 4096;
  constexpr std::uint64_t OVERLAP = 4;
  return sample_bytes > (UINT64_MAX - HEADROOM) / OVERLAP
             ? UINT64_MAX
             : sample_bytes * OVERLAP + HEADROOM;
}

// The one trainer call: `count` non-empty samples back to back in `bytes`.
std::string train_joined(const char* bytes, const std::size_t* sizes,
                         std::size_t count, std::uint64_t dict_size) {
  std::uint64_t sample_bytes = 0;
  for (std::size_t i = 0; i < count; ++i) sample_bytes += sizes[i];
  std::string dictionary(std::min(dict_size, fillable_capacity(sample_bytes)),
                         '\0');
  const std::size_t code =
      ZDICT_trainFromBuffer(dictionary.data(), dictionary.size(), bytes, sizes,
                            static_cast<unsigned>(count));
  return trained_dictionary(std::move(dictionary), code);
}

}  // namespace

std::string trained_dictionary(std::string dictionary, std::size_t code) {
  if (ZDICT_isError(code)) {
    throw Error(zstd_error_kind(code, ErrorKind::TrainingFailed),
                std::string("zstd dictionary training failed: ") +
                    ZDICT_getErrorName(code));
  }
  dictionary.resize(code);
  return dictionary;
}

std::vector<std::size_t> non_empty_sizes(StateSampleView samples) {
  const std::size_t* const sizes = samples.sizes();
  const auto is_non_empty = [](std::size_t size) { return size != 0; };
  std::vector<std::size_t> non_empty;
  non_empty.reserve(static_cast<std::size_t>(
      std::count_if(sizes, sizes + samples.size(), is_non_empty)));
  std::copy_if(sizes, sizes + samples.size(), std::back_inserter(non_empty),
               is_non_empty);
  return non_empty;
}

std::string train_state_dictionary(const std::vector<std::string>& samples,
                                   std::uint64_t dict_size) {
  require_samples(samples.size(), dict_size);
  std::size_t non_empty = 0;
  std::size_t total_bytes = 0;
  for (const std::string& sample : samples) {
    if (sample.empty()) continue;
    ++non_empty;
    total_bytes += sample.size();
  }
  require_non_empty(non_empty);

  // The trainer wants every sample back to back with a separate list of
  // lengths; both are sized once.
  std::string sample_buffer;
  sample_buffer.reserve(total_bytes);
  std::vector<std::size_t> sample_sizes;
  sample_sizes.reserve(non_empty);
  for (const std::string& sample : samples) {
    if (sample.empty()) continue;
    sample_buffer.append(sample);
    sample_sizes.push_back(sample.size());
  }
  return train_joined(sample_buffer.data(), sample_sizes.data(),
                      sample_sizes.size(), dict_size);
}

std::string train_state_dictionary(StateSampleView samples,
                                   std::uint64_t dict_size) {
  require_samples(samples.size(), dict_size);
  const std::size_t* const sizes = samples.sizes();
  const auto non_empty = static_cast<std::size_t>(
      std::count_if(sizes, sizes + samples.size(),
                    [](std::size_t size) { return size != 0; }));
  require_non_empty(non_empty);
  if (non_empty == samples.size()) {
    return train_joined(samples.bytes().data(), sizes, non_empty, dict_size);
  }
  const std::vector<std::size_t> trained_sizes = non_empty_sizes(samples);
  return train_joined(samples.bytes().data(), trained_sizes.data(), non_empty,
                      dict_size);
}

}  // namespace Network
