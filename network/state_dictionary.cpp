// Training a raw dictionary from state samples, packing it as a dictionary
// file, and the dictionary id.

#include <zdict.h>
#include <zstd.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "network/dictionary_training.h"
#include "network/state_samples.h"

namespace Network {
namespace {

constexpr int DICTIONARY_FILE_LEVEL = 22;  // zstd's highest

// FNV-1a with an offset basis of our own; every published id depends on it.
constexpr std::uint64_t ID_OFFSET_BASIS = 0x14650fb0739d0383u;
constexpr std::uint64_t FNV_PRIME = 0x100000001b3u;

// Digits are filled from the right, lowest four bits first, and all 16 positions are written, so
// small values keep their leading zeros: 0x2f gives fourteen zeros and then "2f".
std::string hex64(std::uint64_t value) {
  static constexpr char hexdigits[] = "0123456789abcdef";
  std::string text(16, '0');
  for (int position = 15; position >= 0; --position) {
    text[static_cast<std::size_t>(position)] = hexdigits[value & 15];
    value >>= 4;
  }
  return text;
}

}  // namespace

std::string train_state_dictionary(const std::vector<std::string>& samples,
                                   std::uint64_t dict_size) {
  if (samples.empty()) {
    throw std::runtime_error("no samples available for dictionary training");
  }
  if (dict_size == 0) {
    throw std::runtime_error("dictionary size must be greater than zero");
  }
  // Empty samples are left out of both totals, so the count checked below is the number of samples
  // the trainer will really be given.
  std::size_t non_empty = 0;
  std::size_t total_bytes = 0;
  for (const std::string& sample : samples) {
    if (sample.empty()) continue;
    ++non_empty;
    total_bytes += sample.size();
  }
  if (non_empty == 0) {
    throw std::runtime_error(
        "no non-empty samples available for dictionary training");
  }
  require_trainable_sample_count(non_empty);

  // The trainer wants every sample back to back with a separate list of
  // lengths; both are sized once.
  std::string sample_buffer;
  sample_buffer.reserve(total_bytes);
  std::vector<std::size_t> sample_sizes;
  sample_sizes.reserve(non_empty);
  // This must skip the same samples as the counting loop, and append bytes and lengths in step:
  // the trainer finds each sample's start only by adding up the lengths before it.
  for (const std::string& sample : samples) {
    if (sample.empty()) continue;
    sample_buffer.append(sample);
    sample_sizes.push_back(sample.size());
  }

  // dict_size is an upper limit. The trainer returns the length it actually wrote, and the string
  // is cut to that below.
  std::string dictionary(dict_size, '\0');
  const std::size_t code = ZDICT_trainFromBuffer(
      dictionary.data(), dictionary.size(), sample_buffer.data(),
      sample_sizes.data(), static_cast<unsigned>(sample_sizes.size()));
  // The same return value carries either a length or an error code, so it has to be tested before
  // it is used as a size.
  if (ZDICT_isError(code)) {
    throw std::runtime_error(std::string("zstd dictionary training failed: ") +
                             ZDICT_getErrorName(code));
  }
  dictionary.resize(code);
  return dictionary;
}

std::string compress_state_dictionary_file(const std::string& dictionary) {
  // Room for zstd's worst case, so incompressible input still fits; the excess is cut off
  // afterwards.
  std::string packed(ZSTD_compressBound(dictionary.size()), '\0');
  const std::size_t code =
      ZSTD_compress(packed.data(), packed.size(), dictionary.data(),
                    dictionary.size(), DICTIONARY_FILE_LEVEL);
  if (ZSTD_isError(code)) {
    throw std::runtime_error(
        std::string("zstd dictionary file compression failed: ") +
        ZSTD_getErrorName(code));
  }
  packed.resize(code);
  return packed;
}

// An empty dictionary skips the loop and yields the offset basis itself, "14650fb0739d0383".
std::string state_dictionary_id(const std::string& dictionary) {
  std::uint64_t hash = ID_OFFSET_BASIS;
  for (const char byte : dictionary) {
    // Without the cast, a platform with signed char would sign-extend bytes from 0x80 up, flipping
    // the hash's upper 56 bits and giving a different id there.
    hash ^= static_cast<unsigned char>(byte);
    // The product wraps modulo 2^64, which is well defined for unsigned types and part of FNV-1a.
    hash *= FNV_PRIME;
  }
  return hex64(hash);
}

}  // namespace Network
