// What the recovery tests share: the log oracle's recovery of some bytes
// (tests/support/log_oracle.h), logs left by a writer that was never closed,
// and fixtures that run the library function and the tool. Test-only.

#ifndef TARNWICK_TESTS_RECOVER_LOG_FIXTURE_H_
#define TARNWICK_TESTS_RECOVER_LOG_FIXTURE_H_

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "network/state_samples.h"
#include "tests/support/expectations.h"
#include "tests/support/log_oracle.h"
#include "tests/support/process.h"
#include "tests/support/samples.h"
#include "tests/support/sanitizers.h"
#include "tests/support/scratch.h"
#include "tests/support/sweeps.h"
#include "tests/support/zstd.h"
#include "tests/unclosed_writer.h"

namespace recover_log_test {

using tarnwick_test::error_of;
using tarnwick_test::file_exists;
using tarnwick_test::log_content;
using tarnwick_test::LOG_MAGIC;
using tarnwick_test::read_file;
using tarnwick_test::record;
using tarnwick_test::skippable_frame;
using tarnwick_test::TempDir;
using tarnwick_test::unended_zstd_frame;
using tarnwick_test::write_file;
using tarnwick_test::writer_log;
using tarnwick_test::zstd_frame;
using tarnwick_test::zstd_frames;
using Samples = std::vector<std::string>;

inline const std::string TOOL = TARNWICK_RECOVER_LOG;
inline const std::string WRITER = TARNWICK_TEST_UNCLOSED_WRITER;

// What recovery must make of some bytes: the log oracle's recovery of what
// a decoder fed one byte at a time delivers.
using Expected = tarnwick_test::oracle::Recovery;

// Fed one byte at a time, libzstd's streaming decoder delivers every block
// that decodes before the first that fails: a call that fails loses what it
// decoded, and a call of one byte decodes at most one block.
inline Expected independent_recovery(const std::string& bytes) {
  return tarnwick_test::oracle::recover_log(bytes, 1);
}

// The whole records of a complete log, decoded here as well: whole frames
// and nothing else, every one of which decodes.
inline Samples samples_of_complete_log(const std::string& bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t frame =
        ZSTD_findFrameCompressedSize(bytes.data() + at, bytes.size() - at);
    if (ZSTD_isError(frame)) {
      ADD_FAILURE() << "no whole frame at " << at;
      break;
    }
    at += frame;
  }
  const Expected log = independent_recovery(bytes);
  EXPECT_TRUE(log.is_log && log.complete);
  // Given all at once, as the readers give it, too.
  const Expected whole = tarnwick_test::oracle::recover_log(bytes);
  EXPECT_TRUE(whole.complete && whole.samples == log.samples);
  return log.samples;
}

inline Samples writer_samples(std::uint64_t count) {
  Samples samples;
  for (std::uint64_t i = 0; i < count; ++i) {
    samples.push_back(unclosed_writer::sample(i));
  }
  return samples;
}

// Spawns the unclosed writer in `mode`; for "run", kills it with SIGKILL as
// soon as it has written `count` samples. Returns the log it left.
inline std::string log_left_by_writer(const std::string& mode,
                                      const std::string& path, int count) {
  int ready[2];
  EXPECT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  TestProcess::Child child(WRITER, {WRITER, mode, path, std::to_string(count)},
                           {-1, ready[1], -1});
  ::close(ready[1]);
  if (mode == "run") {
    char line[6] = {};
    std::size_t got = 0;
    while (got < sizeof(line)) {
      const ssize_t n = ::read(ready[0], line + got, sizeof(line) - got);
      if (n <= 0 && errno != EINTR) break;
      if (n > 0) got += static_cast<std::size_t>(n);
    }
    EXPECT_EQ(std::string(line, got), "ready\n");
    EXPECT_EQ(::kill(child.pid(), SIGKILL), 0);
  }
  ::close(ready[0]);
  const TestProcess::Result ended = child.wait();
  if (mode == "run") {
    EXPECT_EQ(ended.signal, SIGKILL);
  } else {
    EXPECT_EQ(ended.status, 0);
  }
  return read_file(path);
}

using tarnwick_test::Preexisting;

class RecoverLogTest : public ::testing::Test {
 protected:
  // Recovers `bytes` from a file whose timestamp shows it was not written,
  // and checks the result against the independent recovery.
  void expect_recovered(const std::string& bytes, const std::string& trace) {
    const Preexisting input(in_path, bytes);
    const Expected expected = independent_recovery(bytes);
    ASSERT_TRUE(expected.is_log) << trace;
    std::remove(out_path.c_str());
    const Network::StateSampleRecovery got =
        Network::recover_state_sample_log(in_path, out_path);
    EXPECT_EQ(got.samples, expected.samples.size()) << trace;
    EXPECT_EQ(got.complete, expected.complete) << trace;
    EXPECT_EQ(got.dropped_bytes, expected.dropped) << trace;
    EXPECT_EQ(got.damaged, expected.damaged) << trace;
    EXPECT_EQ(got.stopped_at, expected.stopped_at) << trace;
    EXPECT_EQ(got.unused_bytes, expected.unused) << trace;
    EXPECT_TRUE(samples_of_complete_log(read_file(out_path)) ==
                expected.samples)
        << trace;
    input.expect_untouched();
  }

  // As expect_recovered where the magic decodes; where it does not, the
  // reader's message and no output.
  void expect_recovered_or_refused(const std::string& bytes,
                                   const std::string& trace) {
    if (independent_recovery(bytes).is_log) {
      expect_recovered(bytes, trace);
      return;
    }
    write_file(in_path, bytes);
    std::remove(out_path.c_str());
    const std::string refusal =
        bytes.empty()
            ? "empty file (a writer that never flushed leaves one): no "
              "samples to recover"
            : error_of([&] { Network::read_state_sample_file(in_path); });
    EXPECT_EQ(
        error_of([&] { Network::recover_state_sample_log(in_path, out_path); }),
        refusal)
        << trace;
    EXPECT_FALSE(file_exists(out_path)) << trace;
  }

  TempDir dir;
  const std::string in_path = dir.file("unfinished.log");
  const std::string out_path = dir.file("recovered.log");
};

inline std::string zstd_cli(const std::string& content,
                            const std::string& scratch) {
  write_file(scratch, content);
  const TestProcess::Result result =
      TestProcess::run("zstd", {"zstd", "-q", "-c", scratch});
  EXPECT_EQ(result.status, 0) << result.err;
  return result.out;
}

// `content` through the zstd tool with `options`, from a file.
inline std::string zstd_cli_with(const std::string& content,
                                 const std::string& scratch,
                                 const std::vector<std::string>& options) {
  write_file(scratch, content);
  std::vector<std::string> argv{"zstd", "-q", "-c"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(scratch);
  const TestProcess::Result result = TestProcess::run("zstd", argv);
  EXPECT_EQ(result.status, 0) << result.err;
  return result.out;
}

// A writer's log of game-state samples, at least `bytes` long.
inline std::string game_state_log(const std::string& path, std::size_t bytes) {
  Network::StateSampleWriter writer(path, 0);
  for (std::uint64_t seed = 1; std::filesystem::file_size(path) < bytes;
       ++seed) {
    for (const std::string& sample :
         tarnwick_test::game_state_samples(1000, seed)) {
      writer.write_record(sample);
    }
    writer.flush();
  }
  writer.close();
  return read_file(path);
}

// The whole records that `zstd -d` writes out of the log at `path` before it
// stops.
inline std::size_t records_zstd_cli_emits(const std::string& path) {
  const TestProcess::Result result =
      TestProcess::run("zstd", {"zstd", "-q", "-d", "-c", path});
  return independent_recovery(zstd_frame(result.out)).samples.size();
}

// A FIFO at `path` that a child process fills with `bytes` once a reader
// opens it; the child is reaped when the object goes.
class FifoFeed {
 public:
  FifoFeed(const std::string& path, const std::string& bytes) {
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
    std::fflush(nullptr);
    child_ = ::fork();
    if (child_ == 0) {
      const int fd = ::open(path.c_str(), O_WRONLY);
      std::size_t put = 0;
      while (fd >= 0 && put < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + put, bytes.size() - put);
        if (n <= 0 && errno != EINTR) ::_exit(1);
        if (n > 0) put += static_cast<std::size_t>(n);
      }
      ::_exit(fd >= 0 ? 0 : 2);
    }
  }
  ~FifoFeed() {
    int status = 0;
    EXPECT_EQ(::waitpid(child_, &status, 0), child_);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  FifoFeed(const FifoFeed&) = delete;
  FifoFeed& operator=(const FifoFeed&) = delete;

 private:
  pid_t child_ = -1;
};

// The tool, run as a process.
class RecoverLogToolTest : public RecoverLogTest {
 protected:
  TestProcess::Result recover(const std::vector<std::string>& args,
                              const std::string& program = TOOL) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    return TestProcess::run(TOOL, argv);
  }
  static std::string usage(const std::string& program = TOOL) {
    return "Usage: " + program +
           " INPUT OUTPUT\n"
           "Saves the whole records of the state sample log INPUT (one never "
           "closed, or\n"
           "damaged) in OUTPUT, as a complete log. INPUT is only read.\n"
           "  -h, --help  print this help and exit (off by default)\n"
           "See the manual page tarnwick-recover-log(1).\n";
  }
  static std::string summary(std::uint64_t samples, const std::string& output,
                             bool complete, std::uint64_t dropped) {
    return "tarnwick-recover-log: wrote " + std::to_string(samples) +
           " samples to " + output + " from " +
           (complete ? "a complete" : "an incomplete") + " log, dropping " +
           std::to_string(dropped) +
           " content bytes after the last whole record\n";
  }
  // The line for what the oracle expects of a log: a damaged one says where
  // reading stopped and how much input it left.
  static std::string summary(const Expected& expected,
                             const std::string& output) {
    if (!expected.damaged) {
      return summary(expected.samples.size(), output, expected.complete,
                     expected.dropped);
    }
    return "tarnwick-recover-log: wrote " +
           std::to_string(expected.samples.size()) + " samples to " + output +
           " from a damaged log, dropping " + std::to_string(expected.dropped) +
           " content bytes after the last whole record; reading stopped at "
           "input offset " +
           std::to_string(expected.stopped_at) + ", leaving " +
           std::to_string(expected.unused) + " input bytes unused\n";
  }
};

}  // namespace recover_log_test

#endif  // TARNWICK_TESTS_RECOVER_LOG_FIXTURE_H_
