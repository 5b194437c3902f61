// The log stream reader (StateSampleReader) against the whole-log reader and an
// independent decoder: the same samples for every log shape, through pipes as
// from files; on every cut and changed byte of small logs an error wherever the
// whole-log reader has one, the documented differences only, and before it no
// sample that the bytes do not hold; and memory that stays bounded on a large
// log.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "network/state_samples.h"
#include "tests/support/expectations.h"
#include "tests/support/log_oracle.h"
#include "tests/support/process.h"
#include "tests/support/samples.h"
#include "tests/support/sanitizers.h"
#include "tests/support/scratch.h"
#include "tests/support/sweeps.h"
#include "tests/support/zstd.h"

namespace {

using tarnwick_test::log_content;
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

const std::string ZSTD_FAILED = "zstd sample file decompression failed: ";
const std::string BAD_MAGIC = "bad state sample file magic";
const std::string TRUNCATED_ZSTD = "truncated zstd sample file";

bool starts_with(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// What a reader gave: the samples handed over, then the message of the
// std::runtime_error that ended it, or "" for a log read to its end.
using tarnwick_test::oracle::Outcome;

Outcome log_stream_outcome(const std::string& path) {
  Outcome outcome;
  try {
    Network::StateSampleReader reader(path);
    std::string_view sample;
    while (reader.next(sample)) outcome.samples.emplace_back(sample);
    // The end stays the end.
    EXPECT_FALSE(reader.next(sample));
  } catch (const std::runtime_error& error) {
    outcome.error = error.what();
  }
  return outcome;
}

class StateSampleReaderTest : public ::testing::Test {
 protected:
  // Reads `bytes` with the whole-log oracle, the library's list reader and
  // the streaming reader. The first two agree exactly (the oracle tests say
  // so at length; here it anchors the expectation); the streaming reader
  // gives the same samples where they succeed, and otherwise fails too, with
  // the same message or one of the documented differences, after a prefix of
  // the records that the bytes hold before zstd's first error.
  void expect_log_stream_agrees(const std::string& bytes,
                                const std::string& trace) {
    write_file(path_, bytes);
    const Outcome oracle = tarnwick_test::oracle::read_log(bytes);
    const Outcome whole =
        outcome_of([&] { return Network::read_state_sample_file(path_); });
    ASSERT_EQ(whole.error, oracle.error) << trace;
    ASSERT_EQ(whole.samples, oracle.samples) << trace;
    const Outcome stream = log_stream_outcome(path_);
    if (oracle.error.empty()) {
      EXPECT_EQ(stream.error, "") << trace;
      EXPECT_EQ(stream.samples, oracle.samples) << trace;
      return;
    }
    ++failures_;
    EXPECT_NE(stream.error, "")
        << trace << ": the whole-log reader says " << oracle.error;
    if (stream.error != oracle.error) {
      ++differences_;
      const bool other_zstd_name = starts_with(oracle.error, ZSTD_FAILED) &&
                                   starts_with(stream.error, ZSTD_FAILED);
      const bool magic_first = stream.error == BAD_MAGIC &&
                               (starts_with(oracle.error, ZSTD_FAILED) ||
                                oracle.error == TRUNCATED_ZSTD);
      EXPECT_TRUE(other_zstd_name || magic_first)
          << trace << ": streaming \"" << stream.error << "\", whole \""
          << oracle.error << "\"";
    }
    const Samples bound = tarnwick_test::oracle::records_before_error(
        bytes, stream.samples.size());
    ASSERT_LE(stream.samples.size(), bound.size()) << trace;
    for (std::size_t i = 0; i < stream.samples.size(); ++i) {
      ASSERT_EQ(stream.samples[i], bound[i]) << trace << ", sample " << i;
    }
  }

  // Every prefix and, at each of `positions` (all when empty), the byte
  // changed to every other value, or to a few when `few` is set.
  void sweep(const std::string& bytes, bool few,
             std::vector<std::size_t> positions = {}) {
    if (positions.empty()) {
      for (std::size_t i = 0; i < bytes.size(); ++i) positions.push_back(i);
      for (std::size_t size = 0; size <= bytes.size(); ++size) {
        expect_log_stream_agrees(bytes.substr(0, size),
                                 "cut to " + std::to_string(size));
      }
    } else {
      for (const std::size_t size : positions) {
        expect_log_stream_agrees(bytes.substr(0, size),
                                 "cut to " + std::to_string(size));
      }
    }
    for (const std::size_t at : positions) {
      for (const int value : other_byte_values(bytes[at], few)) {
        std::string changed = bytes;
        changed[at] = static_cast<char>(value);
        expect_log_stream_agrees(
            changed,
            "byte " + std::to_string(at) + " set to " + std::to_string(value));
      }
    }
  }

  std::string writer_log(const Samples& samples) {
    return tarnwick_test::writer_log(dir_.file("writer.log"), samples);
  }

  TempDir dir_{tarnwick_test::memory_temp_parent()};
  const std::string path_ = dir_.file("log");
  int failures_ = 0;     // inputs the whole-log reader refused
  int differences_ = 0;  // of those, with another message when streamed
};

// take_last moves a sample out of the reader only where the reader holds it
// in a buffer of its own, one that arrived in pieces; the samples after it
// read on as ever, and a small one, in the decoded chunk, stays a view.
TEST_F(StateSampleReaderTest, TakeLastMovesOnlyASampleOfItsOwnBuffer) {
  const Samples samples = {"small", random_bytes(3 << 20, 5), "",
                           random_bytes(1 << 20, 6), "after"};
  write_file(path_, zstd_frame(log_content(samples)));
  Network::StateSampleReader reader(path_);
  std::string taken;
  EXPECT_FALSE(reader.take_last(taken));  // nothing read yet
  std::string_view sample;
  for (const std::string& expected : samples) {
    ASSERT_TRUE(reader.next(sample));
    const bool large = expected.size() >= (1u << 20);
    ASSERT_EQ(reader.take_last(taken), large);
    EXPECT_TRUE((large ? std::string_view(taken) : sample) == expected);
    // Taken once only.
    EXPECT_FALSE(reader.take_last(taken));
  }
  EXPECT_FALSE(reader.next(sample));
  EXPECT_FALSE(reader.take_last(taken));
}

TEST_F(StateSampleReaderTest, EveryCutAndEveryChangedByteOfSmallLogs) {
#ifdef TARNWICK_THREAD_SANITIZED
  GTEST_SKIP() << "a single-threaded sweep, run in the other builds: under "
                  "ThreadSanitizer it takes minutes and checks no thread";
#endif
  for (const auto& log :
       tarnwick_test::small_logs_of_every_shape(dir_.file("writer.log"))) {
    SCOPED_TRACE(log.name);
    write_file(path_, log.bytes);
    ASSERT_EQ(log_stream_outcome(path_).samples,
              tarnwick_test::small_log_samples());
    sweep(log.bytes, !log.every_value);
  }
  // The sweep met failures of every kind, and the magic-first difference.
  EXPECT_GT(failures_, 1000);
  EXPECT_GT(differences_, 0);
}

// Logs of several input pieces, whose records straddle decoder chunks and
// pieces, with payloads larger than either: swept at spread positions.
TEST_F(StateSampleReaderTest, CutsAndChangedBytesOfLogsOfManyPieces) {
#ifdef TARNWICK_THREAD_SANITIZED
  GTEST_SKIP() << "a single-threaded sweep, run in the other builds: under "
                  "ThreadSanitizer it takes minutes and checks no thread";
#endif
  Samples samples = tarnwick_test::scattered_samples(4000, 400, 300, 5, 17);
  samples.insert(samples.begin() + 2000, random_bytes(300000, 3));
  samples.insert(samples.begin() + 2001, random_bytes(200000, 4));
  samples.push_back(std::string(500000, 'q'));
  const auto logs = tarnwick_test::logs_of_each_frame_kind(
      writer_log(samples), log_content(samples), 300001);
  std::mt19937 engine(17);
  for (const auto& log : logs) {
    SCOPED_TRACE(log.name);
    ASSERT_GT(log.bytes.size(), 1000000u);
    write_file(path_, log.bytes);
    ASSERT_EQ(log_stream_outcome(path_).samples, samples);
    std::vector<std::size_t> positions;
    for (std::size_t i = 0; i < 80 / tarnwick_test::SANITIZED_SWEEP_SHARE;
         ++i) {
      positions.push_back(engine() % log.bytes.size());
    }
    for (std::size_t i = log.bytes.size() - 40; i < log.bytes.size(); ++i) {
      positions.push_back(i);
    }
    sweep(log.bytes, true, positions);
  }
}

// Every shape a log comes in reads back sample for sample, and then ends.
TEST_F(StateSampleReaderTest, ReadsEveryShapeOfLog) {
  Samples mixed;
  std::mt19937 engine(5);
  for (int i = 0; i < 20000; ++i) {
    mixed.push_back(i % 7 == 0 ? std::string()
                               : random_bytes(engine() % 200, engine()));
  }
  const Samples large = {random_bytes(700000, 1), random_bytes(140000, 2), "",
                         random_bytes(131072, 3), "x"};
  const Samples empties(30000, std::string());
  Samples one_frame_each_content;
  std::string one_frame_each = zstd_frame(tarnwick_test::LOG_MAGIC);
  for (std::size_t i = 0; i < 300; ++i) {
    one_frame_each_content.push_back(std::string(i, static_cast<char>(i)));
    one_frame_each += zstd_frame(record(one_frame_each_content.back()));
  }
  const struct {
    const char* name;
    std::string bytes;
    Samples samples;
  } logs[] = {
      {"magic only", zstd_frame(tarnwick_test::LOG_MAGIC), {}},
      {"writer, mixed", writer_log(mixed), mixed},
      {"recorded size, mixed", zstd_frame(log_content(mixed)), mixed},
      {"no recorded size, mixed", streamed_zstd_frame(log_content(mixed)),
       mixed},
      {"samples larger than a chunk", zstd_frame(log_content(large), 1), large},
      {"samples larger than a chunk, no size",
       streamed_zstd_frame(log_content(large), 1), large},
      {"only empty samples", writer_log(empties), empties},
      {"one frame per record", one_frame_each, one_frame_each_content},
  };
  for (const auto& log : logs) {
    SCOPED_TRACE(log.name);
    write_file(path_, log.bytes);
    const Outcome stream = log_stream_outcome(path_);
    EXPECT_EQ(stream.error, "");
    EXPECT_EQ(stream.samples, log.samples);
    EXPECT_EQ(tarnwick_test::oracle::read_log(log.bytes).samples, log.samples);
  }
}

// Writes `bytes` into the write end of a pipe or FIFO on a thread of its own,
// then closes it; joins on destruction.
class PipeFeeder {
 public:
  PipeFeeder(std::function<int()> open_write_end, std::string bytes)
      : thread_([open = std::move(open_write_end), bytes = std::move(bytes)] {
          const int fd = open();
          if (fd < 0) return;
          std::size_t done = 0;
          while (done < bytes.size()) {
            const ssize_t got =
                ::write(fd, bytes.data() + done, bytes.size() - done);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;  // the reader went away
            done += static_cast<std::size_t>(got);
          }
          ::close(fd);
        }) {}
  ~PipeFeeder() { thread_.join(); }
  PipeFeeder(const PipeFeeder&) = delete;
  PipeFeeder& operator=(const PipeFeeder&) = delete;

 private:
  std::thread thread_;
};

// Samples whose log is several times a pipe's 64 KiB buffer, compressed, so
// that a reader losing or repeating the first block of a pipe is caught.
Samples pipe_samples() {
  Samples samples;
  std::mt19937 engine(64);
  for (int i = 0; i < 3000; ++i) {
    samples.push_back(i % 100 == 0 ? std::string()
                                   : random_bytes(engine() % 300, engine()));
  }
  return samples;
}

using Reader = std::function<Samples(const std::string&)>;

Samples stream_all(const std::string& path) {
  const Outcome outcome = log_stream_outcome(path);
  if (!outcome.error.empty()) throw std::runtime_error(outcome.error);
  return outcome.samples;
}

Samples buffer_all(const std::string& path) {
  Samples samples;
  for (const std::string_view sample : Network::read_state_sample_buffer(path))
    samples.emplace_back(sample);
  return samples;
}

const struct {
  const char* name;
  Reader read;
} READERS[] = {
    {"list",
     [](const std::string& path) {
       return Network::read_state_sample_file(path);
     }},
    {"one buffer", buffer_all},
    {"streaming", stream_all},
};

// Every reader through an anonymous pipe (as /dev/stdin would be) and a
// FIFO, with logs of each frame kind larger than a pipe's buffer.
TEST_F(StateSampleReaderTest, EveryReaderReadsPipesWhole) {
  const Samples samples = pipe_samples();
  const std::string content = log_content(samples);
  const struct {
    const char* name;
    std::string bytes;
  } logs[] = {
      {"writer", writer_log(samples)},
      {"recorded size", zstd_frame(content)},
      {"three frames", zstd_frames(content, {70000, 70001})},
  };
  for (const auto& log : logs) {
    ASSERT_GT(log.bytes.size(), 4u * 65536u) << log.name;
    // The samples as the independent decoder finds them in these bytes.
    write_file(path_, log.bytes);
    ASSERT_EQ(tarnwick_test::oracle::records_before_error(log.bytes), samples)
        << log.name;
    for (const auto& reader : READERS) {
      SCOPED_TRACE(std::string(log.name) + ", " + reader.name);
      int fds[2];
      ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
      {
        const int write_end = fds[1];
        const PipeFeeder feeder([write_end] { return write_end; }, log.bytes);
        Samples got;
        try {
          got = reader.read("/dev/fd/" + std::to_string(fds[0]));
        } catch (const std::runtime_error& error) {
          ADD_FAILURE() << error.what();
        }
        ::close(fds[0]);
        EXPECT_EQ(got, samples);
      }
      const std::string fifo = dir_.file("fifo");
      ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
      {
        const PipeFeeder feeder(
            [fifo] { return ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC); },
            log.bytes);
        Samples got;
        try {
          got = reader.read(fifo);
        } catch (const std::runtime_error& error) {
          ADD_FAILURE() << error.what();
        }
        EXPECT_EQ(got, samples);
      }
      ::unlink(fifo.c_str());
    }
  }
}

// A log cut short in a pipe: the samples before the cut, then the error.
TEST_F(StateSampleReaderTest, CutLogThroughAPipe) {
  const Samples samples = pipe_samples();
  const std::string bytes = writer_log(samples);
  const std::string cut = bytes.substr(0, bytes.size() * 2 / 3);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  Outcome outcome;
  {
    const int write_end = fds[1];
    const PipeFeeder feeder([write_end] { return write_end; }, cut);
    outcome = log_stream_outcome("/dev/fd/" + std::to_string(fds[0]));
    ::close(fds[0]);
  }
  EXPECT_EQ(outcome.error, "truncated zstd sample file");
  const Samples bound =
      tarnwick_test::oracle::records_before_error(cut, outcome.samples.size());
  ASSERT_GT(outcome.samples.size(), samples.size() / 3);
  ASSERT_LE(outcome.samples.size(), bound.size());
  EXPECT_TRUE(std::equal(outcome.samples.begin(), outcome.samples.end(),
                         samples.begin()));
}

// The errors as raised, against the whole-log reader's on the same bytes.
TEST_F(StateSampleReaderTest, ErrorsWhereTheyAreMet) {
  const std::string good = log_content({"abc", "defg"});
  const std::string garbage = "definitely not zstd";
  const std::string refused =
      ZSTD_FAILED + tarnwick_test::decode_zstd_stream(garbage).error;
  const std::string bad_magic = std::string("MSMP2\0", 6) + record("abc");
  const std::string cut_record = good + std::string("\0\0\1", 3);
  const struct {
    const char* name;
    std::string bytes;
    Samples before;  // what the streaming reader hands over first
    std::string stream;
    std::string whole;
  } cases[] = {
      {"empty file", "", {}, BAD_MAGIC, BAD_MAGIC},
      {"not zstd", garbage, {}, refused, refused},
      {"bad magic, then a zstd error",
       zstd_frame(bad_magic) + garbage,
       {},
       BAD_MAGIC,
       refused},
      {"bad magic, then a cut frame",
       zstd_frame(bad_magic) + unended_zstd_frame(good),
       {},
       BAD_MAGIC,
       "truncated zstd sample file"},
      {"good records, then a zstd error",
       zstd_frame(good) + garbage,
       {"abc", "defg"},
       refused,
       refused},
      {"good records, then a cut frame",
       zstd_frame(good) + unended_zstd_frame(record("x")),
       {"abc", "defg", "x"},
       "truncated zstd sample file",
       "truncated zstd sample file"},
      {"cut record, then a zstd error",
       zstd_frame(cut_record) + garbage,
       {"abc", "defg"},
       refused,
       refused},
      {"cut record at the end",
       zstd_frame(cut_record),
       {"abc", "defg"},
       "truncated state sample record",
       "truncated state sample record"},
      {"short content", zstd_frame("MSMP"), {}, BAD_MAGIC, BAD_MAGIC},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path_, c.bytes);
    const Outcome whole = tarnwick_test::oracle::read_log(c.bytes);
    EXPECT_EQ(whole.error, c.whole);
    Network::StateSampleReader reader(path_);
    std::string_view sample;
    for (const std::string& expected : c.before) {
      ASSERT_TRUE(reader.next(sample));
      EXPECT_EQ(sample, expected);
    }
    // Raised where met, and again on each later call.
    for (int call = 0; call < 2; ++call) {
      EXPECT_EQ(tarnwick_test::error_of([&] { reader.next(sample); }),
                c.stream);
    }
  }
}

TEST_F(StateSampleReaderTest, PathsThatCannotBeRead) {
  const std::string missing = dir_.file("missing");
  EXPECT_EQ(tarnwick_test::error_of(
                [&] { Network::StateSampleReader reader(missing); }),
            "could not open file: " + missing);
  // A directory opens, and its first read fails.
  Network::StateSampleReader reader(dir_.path());
  std::string_view sample;
  EXPECT_EQ(tarnwick_test::error_of([&] { reader.next(sample); }),
            "could not read file: " + dir_.path());
}

TEST_F(StateSampleReaderTest, MovedReaderCarriesOnAndTheOldOneIsAtItsEnd) {
  write_file(path_, zstd_frame(log_content({"one", "", "three"})));
  Network::StateSampleReader first(path_);
  std::string_view sample;
  ASSERT_TRUE(first.next(sample));
  EXPECT_EQ(sample, "one");
  Network::StateSampleReader second(std::move(first));
  EXPECT_FALSE(first.next(sample));  // NOLINT(bugprone-use-after-move)
  ASSERT_TRUE(second.next(sample));
  EXPECT_EQ(sample, "");
  ASSERT_TRUE(second.next(sample));
  EXPECT_EQ(sample, "three");
  EXPECT_FALSE(second.next(sample));
}

// The address space this process maps now, from /proc/self/status.
std::size_t mapped_bytes() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    std::size_t kib = 0;
    if (key == "VmSize:" && status >> kib) return kib << 10;
  }
  return 0;
}

// Half a gigabyte of content, three million samples, read in a child that may
// map no more than 48 MiB beyond what it maps at the start.
TEST_F(StateSampleReaderTest, MemoryStaysBoundedOnALargeLog) {
#ifdef TARNWICK_SANITIZED
  GTEST_SKIP() << "address-space limits do not apply under sanitizers";
#endif
  // Frames of 8 MiB of content, each the same 64 records over and over, so
  // that the file stays small while its content is large.
  std::string unit;
  for (const std::string& sample : tarnwick_test::game_state_samples(64, 9)) {
    unit += record(sample);
  }
  std::string block;
  std::uint64_t block_count = 0;
  while (block.size() + unit.size() <= (8u << 20)) {
    block += unit;
    block_count += 64;
  }
  const std::string frame = zstd_frame(block, 1);
  const int repeats = 64;
  std::ofstream out(path_, std::ios::binary);
  const std::string magic = zstd_frame(tarnwick_test::LOG_MAGIC);
  out.write(magic.data(), static_cast<std::streamsize>(magic.size()));
  for (int i = 0; i < repeats; ++i) {
    out.write(frame.data(), static_cast<std::streamsize>(frame.size()));
  }
  out.close();
  ASSERT_TRUE(out);
  const std::size_t now = mapped_bytes();
  ASSERT_GT(now, 0u);
  const TestProcess::Result result = TestProcess::run_forked(
      [&] {
        Network::StateSampleReader reader(path_);
        std::string_view sample;
        std::uint64_t count = 0;
        while (reader.next(sample)) ++count;
        return count == block_count * static_cast<std::uint64_t>(repeats) ? 0
                                                                          : 2;
      },
      TestProcess::Limits{static_cast<rlim_t>(now + (48u << 20))});
  EXPECT_EQ(result.status, 0) << result.err;
}

}  // namespace
