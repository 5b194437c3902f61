// The one-pass readers against the log oracle (tests/support/log_oracle.h),
// which decodes the whole stream first and splits the content after: for
// every truncation, every single-byte change and errors met in each order,
// both forms of the log reader and the dictionary loader end exactly as the
// oracle does, with the same samples or the same message, and every message
// is one of those the public header lists.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "network/state_samples.h"
#include "tests/support/log_oracle.h"
#include "tests/support/reader_messages.h"
#include "tests/support/samples.h"
#include "tests/support/sanitizers.h"
#include "tests/support/scratch.h"
#include "tests/support/sweeps.h"
#include "tests/support/zstd.h"

namespace {

using tarnwick_test::log_content;
using tarnwick_test::LOG_MAGIC;
using tarnwick_test::other_byte_values;
using tarnwick_test::outcome_of;
using tarnwick_test::random_bytes;
using tarnwick_test::read_file;
using tarnwick_test::record;
using tarnwick_test::streamed_zstd_frame;
using tarnwick_test::TempDir;
using tarnwick_test::unended_zstd_frame;
using tarnwick_test::write_file;
using tarnwick_test::zstd_frame;
using tarnwick_test::zstd_frames;
using Samples = std::vector<std::string>;

using tarnwick_test::oracle::Outcome;

Samples as_list(const Network::StateSampleBuffer& buffer) {
  Samples samples;
  for (const std::string_view sample : buffer) samples.emplace_back(sample);
  return samples;
}

class OracleTest : public ::testing::Test {
 protected:
  // Reads `bytes` as a log with the oracle and with both one-pass forms, and
  // expects all three to agree. Returns the oracle's outcome.
  Outcome expect_same_log_outcome(const std::string& bytes,
                                  std::uint64_t max_samples,
                                  const std::string& trace) {
    write_file(path_, bytes);
    const Outcome expected =
        tarnwick_test::oracle::read_log(bytes, max_samples);
    const Outcome list = outcome_of(
        [&] { return Network::read_state_sample_file(path_, max_samples); });
    const Outcome buffer = outcome_of([&] {
      return as_list(Network::read_state_sample_buffer(path_, max_samples));
    });
    expect_reader_message(expected, "sample file", trace);
    EXPECT_EQ(list, expected)
        << "list form, " << trace << ", max " << max_samples;
    EXPECT_EQ(buffer, expected)
        << "buffer form, " << trace << ", max " << max_samples;
    return expected;
  }

  // As above for the dictionary loader; the dictionary is the one sample.
  Outcome expect_same_dictionary_outcome(const std::string& bytes,
                                         const std::string& trace) {
    write_file(path_, bytes);
    const Outcome expected = tarnwick_test::oracle::read_dictionary(bytes);
    expect_reader_message(expected, "dictionary file", trace);
    Outcome loaded;
    try {
      loaded.samples = {Network::read_state_dictionary_file(path_)};
    } catch (const std::runtime_error& error) {
      loaded.error = error.what();
    }
    EXPECT_EQ(loaded, expected) << trace;
    return expected;
  }

  // A failure ends in one of the messages that the public header lists for
  // the readers of `what`.
  void expect_reader_message(const Outcome& outcome, const std::string& what,
                             const std::string& trace) const {
    if (outcome.error.empty()) return;
    EXPECT_NE(ReaderMessages::classify(outcome.error, what, path_), "")
        << "message outside the readers' set: " << outcome.error << ", "
        << trace;
  }

  // Every prefix of `bytes`, and `bytes` with one byte changed: at every
  // position to every other value, or at `positions` spread positions to a
  // few values when the file is large.
  void sweep_log(const std::string& bytes,
                 const std::vector<std::uint64_t>& limits,
                 std::size_t positions = 0, bool few_values = false) {
    const std::vector<std::size_t> at = spread(
        bytes.size(), (positions + tarnwick_test::SANITIZED_SWEEP_SHARE - 1) /
                          tarnwick_test::SANITIZED_SWEEP_SHARE);
    for (const std::size_t size : at) {
      for (const std::uint64_t max : limits) {
        expect_same_log_outcome(bytes.substr(0, size), max,
                                "cut to " + std::to_string(size));
      }
    }
    for (const std::size_t position : at) {
      if (position == bytes.size()) continue;
      for (const int value :
           other_byte_values(bytes[position], few_values || positions != 0)) {
        std::string changed = bytes;
        changed[position] = static_cast<char>(value);
        for (const std::uint64_t max : limits) {
          expect_same_log_outcome(changed, max,
                                  "byte " + std::to_string(position) +
                                      " set to " + std::to_string(value));
        }
      }
    }
  }

  // 0 to `size` inclusive; with `count` not 0, that many spread over it and
  // the last 64 besides (a share of them under a sanitizer).
  static std::vector<std::size_t> spread(std::size_t size, std::size_t count) {
    std::vector<std::size_t> at;
    if (count == 0) {
      for (std::size_t i = 0; i <= size; ++i) at.push_back(i);
      return at;
    }
    std::mt19937 engine(static_cast<unsigned>(size));
    for (std::size_t i = 0; i < count; ++i) at.push_back(engine() % size);
    const std::size_t last = 64 / tarnwick_test::SANITIZED_SWEEP_SHARE;
    for (std::size_t i = size > last ? size - last : 0; i <= size; ++i) {
      at.push_back(i);
    }
    return at;
  }

  std::string writer_log(const Samples& samples) {
    return tarnwick_test::writer_log(dir_.file("writer.log"), samples);
  }

  // The sweeps write tens of thousands of small files: in memory where
  // possible.
  TempDir dir_{tarnwick_test::memory_temp_parent()};
  const std::string path_ = dir_.file("log");
};

// Small logs of every shape, swept byte for byte: made by the writer (no
// content size), in one frame with its content size, in frames that split a
// length field and a payload, in a streamed frame beside a one-shot one, and
// around a skippable frame.
TEST_F(OracleTest, EveryCutAndEveryChangedByteOfSmallLogs) {
  for (const auto& log :
       tarnwick_test::small_logs_of_every_shape(dir_.file("writer.log"))) {
    SCOPED_TRACE(log.name);
    ASSERT_EQ(expect_same_log_outcome(log.bytes, 0, "whole").samples,
              tarnwick_test::small_log_samples());
    sweep_log(log.bytes, {0, 2}, 0, !log.every_value);
  }
}

// Content of several decoder chunks, with records that straddle them and a
// payload far larger than one: frames of each kind, swept at spread bytes.
TEST_F(OracleTest, CutsAndChangedBytesOfLogsLargerThanADecoderChunk) {
  Samples samples = tarnwick_test::scattered_samples(3000, 300, 250, 7, 99);
  samples.insert(samples.begin() + 1500, random_bytes(400000, 5));
  samples.push_back(std::string(300000, 'q'));
  const std::string content = log_content(samples);
  auto logs = tarnwick_test::logs_of_each_frame_kind(writer_log(samples),
                                                     content, 200001);
  logs.push_back({"frames cut every 77777 bytes",
                  zstd_frames(content,
                              {77777, 155554, 233331, 311108, 388885, 466662,
                               544439, 622216},
                              1)});
  for (const auto& log : logs) {
    SCOPED_TRACE(log.name);
    ASSERT_EQ(expect_same_log_outcome(log.bytes, 0, "whole").samples, samples);
    sweep_log(log.bytes, {0, 1600}, 100);
  }
}

// Which error wins when the content goes wrong first and the stream later.
TEST_F(OracleTest, ErrorsMetInEachOrder) {
  const std::string good = log_content({"abc", "defg"});
  const std::string bad_magic = std::string("MSMP2\0", 6) + record("abc");
  const std::string cut_record = good + std::string("\0\0\1", 3);
  const std::string lying_length = good + std::string("\0\1\0\0", 4) + "x";
  const std::string garbage = "definitely not zstd";
  const std::string refused = "zstd sample file decompression failed: " +
                              tarnwick_test::decode_zstd_stream(garbage).error;
  const struct {
    const char* name;
    std::string bytes;
    std::uint64_t max_samples;
    std::string message;  // the oracle's, checked as well
  } cases[] = {
      {"bad magic, then a zstd error", zstd_frame(bad_magic) + garbage, 0,
       refused},
      {"bad magic, then a cut frame",
       zstd_frame(bad_magic) + unended_zstd_frame(good), 0,
       "truncated zstd sample file"},
      {"bad magic only", zstd_frame(bad_magic), 0,
       "bad state sample file magic"},
      {"short content, then a cut frame",
       zstd_frame("MSMP") + unended_zstd_frame("1"), 0,
       "truncated zstd sample file"},
      {"cut record, then a zstd error", zstd_frame(cut_record) + garbage, 0,
       refused},
      {"cut record, then a cut frame",
       zstd_frame(cut_record) + unended_zstd_frame(record("x")), 0,
       "truncated zstd sample file"},
      {"cut record, then good frames",
       zstd_frame(cut_record) + zstd_frame(record("x")), 0,
       "truncated state sample record"},
      {"lying length swallowing good frames",
       zstd_frame(lying_length) + zstd_frame(record("x")), 0,
       "truncated state sample record"},
      {"lying length, then a zstd error", zstd_frame(lying_length) + garbage, 0,
       refused},
      {"limit before a cut record, then a zstd error",
       zstd_frame(cut_record) + garbage, 2, refused},
      {"limit before a cut record, then a cut frame",
       zstd_frame(cut_record) + unended_zstd_frame(record("x")), 1,
       "truncated zstd sample file"},
      {"limit before a cut record", zstd_frame(cut_record), 2, ""},
      {"limit before a lying length", zstd_frame(lying_length), 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(expect_same_log_outcome(c.bytes, c.max_samples, c.name).error,
              c.message);
  }
}

// The limit stops the samples, never the decoding: on a damaged stream every
// limit still ends as the oracle does.
TEST_F(OracleTest, MaxSamplesOnDamagedStreams) {
  const Samples samples = {"r0", "", "r2", std::string(5000, 'r'), "r4"};
  const std::string content = log_content(samples);
  const std::string log = zstd_frames(content, {13, 30});
  std::vector<std::string> damaged;
  for (std::size_t size = 0; size < log.size(); size += 3) {
    damaged.push_back(log.substr(0, size));
  }
  for (std::size_t at = 0; at < log.size(); ++at) {
    std::string changed = log;
    changed[at] = static_cast<char>(changed[at] ^ 0x40);
    damaged.push_back(changed);
  }
  // Damaged content in good frames: each record's length field broken.
  for (std::size_t at = 6; at < content.size(); ++at) {
    std::string changed = content;
    changed[at] = '\xFF';
    damaged.push_back(zstd_frame(changed));
  }
  for (std::size_t i = 0; i < damaged.size(); ++i) {
    for (const std::uint64_t max : {1u, 2u, 3u, 4u, 5u, 6u}) {
      expect_same_log_outcome(damaged[i], max,
                              "damaged log " + std::to_string(i));
    }
  }
}

// A closed log cut anywhere short of its end is a truncated stream; an empty
// file has no magic.
TEST_F(OracleTest, EveryCutOfAClosedLogIsATruncatedStream) {
  const std::string log = writer_log(tarnwick_test::small_log_samples());
  for (std::size_t size = 0; size < log.size(); ++size) {
    EXPECT_EQ(expect_same_log_outcome(log.substr(0, size), 0,
                                      "cut to " + std::to_string(size))
                  .error,
              size == 0 ? "bad state sample file magic"
                        : "truncated zstd sample file")
        << "cut to " << size << " of " << log.size() << " bytes";
  }
}

std::string packed_dictionary(std::size_t capacity) {
  return Network::compress_state_dictionary_file(
      Network::train_state_dictionary(tarnwick_test::training_samples(),
                                      capacity));
}

TEST_F(OracleTest, DictionaryLoaderOnEveryCutAndChangedByte) {
  const std::string raw =
      Network::train_state_dictionary(tarnwick_test::training_samples(), 1024);
  // Every other value at every byte for the small packed file, a few for the
  // rest.
  const struct {
    std::string file;
    bool few_values;
  } files[] = {
      {Network::compress_state_dictionary_file(raw), true},
      {zstd_frames(raw, {100, 101}), true},
      {streamed_zstd_frame(raw), true},
      {packed_dictionary(256), false},
  };
  for (const auto& [file, few_values] : files) {
    for (std::size_t size = 0; size <= file.size(); ++size) {
      expect_same_dictionary_outcome(file.substr(0, size),
                                     "cut to " + std::to_string(size));
    }
    for (std::size_t at = 0; at < file.size(); ++at) {
      for (const int value : other_byte_values(file[at], few_values)) {
        std::string changed = file;
        changed[at] = static_cast<char>(value);
        expect_same_dictionary_outcome(
            changed,
            "byte " + std::to_string(at) + " set to " + std::to_string(value));
      }
    }
  }
}

// Without the whole frame magic a file is a raw dictionary, taken as it is;
// a packed one cut anywhere after the magic is a truncated stream.
TEST_F(OracleTest, DictionaryFileIsRawWithoutTheMagicAndElseTruncatedWhenCut) {
  const std::string packed = packed_dictionary(256);
  for (std::size_t size = 0; size < packed.size(); ++size) {
    const std::string cut = packed.substr(0, size);
    const Outcome got =
        expect_same_dictionary_outcome(cut, "cut to " + std::to_string(size));
    if (size < 4) {
      EXPECT_EQ(got.samples, Samples{cut}) << size;
    } else {
      EXPECT_EQ(got.error, "truncated zstd dictionary file") << size;
    }
  }
  for (std::size_t at = 0; at < 4; ++at) {
    for (const int value : other_byte_values(packed[at], false)) {
      std::string changed = packed;
      changed[at] = static_cast<char>(value);
      const Outcome got = expect_same_dictionary_outcome(
          changed,
          "byte " + std::to_string(at) + " set to " + std::to_string(value));
      EXPECT_EQ(got.samples, Samples{changed}) << at << " " << value;
    }
  }
}

}  // namespace
