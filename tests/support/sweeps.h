// What the log sweeps share: logs as the library's writer and plain zstd make
// them, a reader's outcome, and the values that a sweep sets a byte to. For
// tests that link the library.

#ifndef TARNWICK_TESTS_SUPPORT_SWEEPS_H_
#define TARNWICK_TESTS_SUPPORT_SWEEPS_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "network/state_samples.h"
#include "tests/support/log_oracle.h"
#include "tests/support/samples.h"
#include "tests/support/sanitizers.h"
#include "tests/support/scratch.h"
#include "tests/support/zstd.h"

namespace tarnwick_test {

// The samples written to `path` by StateSampleWriter (one frame without its
// content size), and the file's bytes.
inline std::string writer_log(const std::string& path,
                              const std::vector<std::string>& samples) {
  Network::StateSampleWriter writer(path, 0);
  for (const std::string& sample : samples) writer.write_record(sample);
  writer.close();
  return read_file(path);
}

// What a reader gave: its samples, or the message of the std::runtime_error
// that ended it, to compare with the oracle's.
inline oracle::Outcome outcome_of(
    const std::function<std::vector<std::string>()>& read) {
  oracle::Outcome outcome;
  try {
    outcome.samples = read();
  } catch (const std::runtime_error& error) {
    outcome.error = error.what();
  }
  return outcome;
}

// Every value but the byte's own (under a sanitizer, a share of them), or
// only a few that flip its lowest and highest bits or set it to 0x00 or
// 0xFF, for the sweeps too long to try all 255.
inline std::vector<int> other_byte_values(char original, bool few) {
  const int byte = static_cast<unsigned char>(original);
  std::vector<int> values;
  for (const int value : {byte ^ 0x01, byte ^ 0x80, 0x00, 0xFF}) {
    if (value != byte) values.push_back(value);
  }
  if (few) return values;
  for (int value = 0; value < 256; ++value) {
    const bool shared =
        static_cast<std::size_t>(value + byte) % SANITIZED_SWEEP_SHARE == 0;
    if (value != byte && shared &&
        std::find(values.begin(), values.end(), value) == values.end()) {
      values.push_back(value);
    }
  }
  return values;
}

// `count` samples of random bytes, each shorter than `max_size`, and every
// `empty_every`-th one (from the `first_empty`-th) empty.
inline std::vector<std::string> scattered_samples(std::size_t count,
                                                  std::size_t max_size,
                                                  std::size_t empty_every,
                                                  std::size_t first_empty,
                                                  std::uint_fast32_t seed) {
  std::mt19937 engine(seed);
  std::vector<std::string> samples;
  for (std::size_t i = 0; i < count; ++i) {
    samples.push_back(i % empty_every == first_empty
                          ? std::string()
                          : random_bytes(engine() % max_size, engine()));
  }
  return samples;
}

struct NamedLog {
  const char* name;
  std::string bytes;
};

// The samples of the small logs below: an empty one inside and one last,
// whose record ends the content.
inline const std::vector<std::string>& small_log_samples() {
  static const std::vector<std::string> samples = {
      "abc", "", "entity=7 x=120 y=44", std::string(40, 'z'), ""};
  return samples;
}

struct SmallLog {
  const char* name;
  std::string bytes;
  // Whether a sweep may try every value at every byte, or only a few: the
  // frames that only repeat what another shape already has are swept with
  // a few.
  bool every_value;
};

// small_log_samples() in every shape a log comes in, for the readers' byte
// sweeps: written by the writer at `writer_path` (no content size), in one
// frame with its size, in three frames that split a length field and a
// payload, a streamed frame then a one-shot one, and a skippable frame
// between two.
inline std::vector<SmallLog> small_logs_of_every_shape(
    const std::string& writer_path) {
  const std::string content = log_content(small_log_samples());
  std::vector<SmallLog> logs;
  logs.push_back(
      {"writer", writer_log(writer_path, small_log_samples()), true});
  logs.push_back({"one frame with its size", zstd_frame(content), true});
  logs.push_back({"three frames splitting a length and a payload",
                  zstd_frames(content, {8, 20}), true});
  logs.push_back({"streamed then one-shot",
                  streamed_zstd_frame(content.substr(0, 30)) +
                      zstd_frame(content.substr(30)),
                  false});
  logs.push_back({"a skippable frame between two",
                  zstd_frame(content.substr(0, 13)) + skippable_frame("xyz") +
                      zstd_frame(content.substr(13)),
                  false});
  return logs;
}

// One content as the writer makes it (`writer_bytes`), in one frame that
// records its size, and in two streamed frames split at `split`.
inline std::vector<NamedLog> logs_of_each_frame_kind(std::string writer_bytes,
                                                     const std::string& content,
                                                     std::size_t split) {
  std::vector<NamedLog> logs;
  logs.push_back({"writer", std::move(writer_bytes)});
  logs.push_back({"one frame with its size", zstd_frame(content, 1)});
  logs.push_back(
      {"streamed frames", streamed_zstd_frame(content.substr(0, split), 1) +
                              streamed_zstd_frame(content.substr(split), 1)});
  return logs;
}

}  // namespace tarnwick_test

#endif  // TARNWICK_TESTS_SUPPORT_SWEEPS_H_
