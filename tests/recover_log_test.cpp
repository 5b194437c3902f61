// Recovering unfinished and damaged logs: recover_state_sample_log, and
// tarnwick-recover-log run as its users run it. Every recovered log is checked
// against what a decoder written here gets from the same bytes: libzstd's
// streaming decoder run until it refuses a byte or the bytes end, then the
// whole records of that content.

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
#include "tests/process.h"
#include "tests/test_support.h"
#include "tests/unclosed_writer.h"

namespace {

using tarnwick_test::error_of;
using tarnwick_test::file_exists;
using tarnwick_test::log_content;
using tarnwick_test::LOG_MAGIC;
using tarnwick_test::read_file;
using tarnwick_test::record;
using tarnwick_test::TempDir;
using tarnwick_test::unended_zstd_frame;
using tarnwick_test::write_file;
using tarnwick_test::zstd_frame;
using tarnwick_test::zstd_frames;
using Samples = std::vector<std::string>;

const std::string TOOL = TARNWICK_RECOVER_LOG;
const std::string WRITER = TARNWICK_UNCLOSED_WRITER;

// What recovery must make of some bytes, worked out independently.
struct Expected {
  bool is_log = false;  // the magic decoded
  Samples samples;
  bool complete = false;
  std::uint64_t dropped = 0;
};

Expected independent_recovery(const std::string& bytes) {
  const std::unique_ptr<ZSTD_DCtx, tarnwick_test::DCtxFree> context(
      ZSTD_createDCtx());
  std::string content;
  std::vector<char> buffer(ZSTD_DStreamOutSize());
  ZSTD_inBuffer input{bytes.data(), bytes.size(), 0};
  bool stream_whole = bytes.empty();
  bool refused = false;
  while (input.pos < input.size) {
    ZSTD_outBuffer output{buffer.data(), buffer.size(), 0};
    const std::size_t code =
        ZSTD_decompressStream(context.get(), &output, &input);
    if (ZSTD_isError(code)) {
      refused = true;
      break;
    }
    content.append(buffer.data(), output.pos);
    stream_whole = code == 0;
  }
  // Cut inside a frame: whatever the context decoded but still holds.
  for (bool more = !refused && !stream_whole; more;) {
    ZSTD_outBuffer output{buffer.data(), buffer.size(), 0};
    const std::size_t code =
        ZSTD_decompressStream(context.get(), &output, &input);
    more = !ZSTD_isError(code) && output.pos != 0;
    if (more) content.append(buffer.data(), output.pos);
  }
  Expected expected;
  expected.is_log = content.compare(0, 6, LOG_MAGIC) == 0;
  if (!expected.is_log) return expected;
  std::size_t at = 6;
  while (content.size() - at >= 4) {
    const auto* b = reinterpret_cast<const unsigned char*>(&content[at]);
    const std::uint64_t size = std::uint64_t{b[0]} << 24 |
                               std::uint64_t{b[1]} << 16 |
                               std::uint64_t{b[2]} << 8 | b[3];
    if (size > content.size() - at - 4) break;
    expected.samples.push_back(
        content.substr(at + 4, static_cast<std::size_t>(size)));
    at += 4 + static_cast<std::size_t>(size);
  }
  expected.dropped = content.size() - at;
  expected.complete = !refused && stream_whole && expected.dropped == 0;
  return expected;
}

// The whole records of a complete log, decoded here as well.
Samples samples_of_complete_log(const std::string& bytes) {
  EXPECT_EQ(ZSTD_findFrameCompressedSize(bytes.data(), bytes.size()),
            bytes.size())
      << "not exactly one whole frame";
  const Expected log = independent_recovery(bytes);
  EXPECT_TRUE(log.is_log && log.complete);
  return log.samples;
}

Samples writer_samples(std::uint64_t count) {
  Samples samples;
  for (std::uint64_t i = 0; i < count; ++i) {
    samples.push_back(unclosed_writer::sample(i));
  }
  return samples;
}

// Spawns the unclosed writer in `mode`; for "run", kills it with SIGKILL as
// soon as it has written `count` samples. Returns the log it left.
std::string log_left_by_writer(const std::string& mode, const std::string& path,
                               int count) {
  int ready[2];
  EXPECT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(ready[1], STDOUT_FILENO);
    ::close(ready[0]);
    ::execl(WRITER.c_str(), WRITER.c_str(), mode.c_str(), path.c_str(),
            std::to_string(count).c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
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
    EXPECT_EQ(::kill(child, SIGKILL), 0);
  }
  ::close(ready[0]);
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  if (mode == "run") {
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  } else {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  return read_file(path);
}

// A file with an old timestamp, so that any open for writing shows.
class Preexisting {
 public:
  explicit Preexisting(std::string path, std::string content = "older\n")
      : path_(std::move(path)), content_(std::move(content)) {
    write_file(path_, content_);
    const timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, path_.c_str(), times, 0), 0);
  }
  void expect_untouched() const {
    struct stat info {};
    ASSERT_EQ(::stat(path_.c_str(), &info), 0) << path_ << " was removed";
    EXPECT_TRUE(read_file(path_) == content_) << path_;
    EXPECT_EQ(info.st_mtim.tv_sec, 1000000000) << path_;
  }

 private:
  std::string path_;
  std::string content_;
};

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
    EXPECT_EQ(
        error_of([&] { Network::recover_state_sample_log(in_path, out_path); }),
        error_of([&] { Network::read_state_sample_file(in_path); }))
        << trace;
    EXPECT_FALSE(file_exists(out_path)) << trace;
  }

  TempDir dir;
  const std::string in_path = dir.file("unfinished.log");
  const std::string out_path = dir.file("recovered.log");
};

std::string writer_log(const std::string& path, const Samples& samples) {
  Network::StateSampleWriter writer(path, 0);
  for (const std::string& sample : samples) writer.write_record(sample);
  writer.close();
  return read_file(path);
}

std::string zstd_cli(const std::string& content, const std::string& scratch) {
  write_file(scratch, content);
  const TestProcess::Result result =
      TestProcess::run("zstd", {"zstd", "-q", "-c", scratch});
  EXPECT_EQ(result.status, 0) << result.err;
  return result.out;
}

TEST_F(RecoverLogTest, CompleteLogsAreCopiedRecordForRecord) {
  const Samples samples = writer_samples(300);
  const std::string content = log_content(samples);
  const struct {
    const char* name;
    std::string bytes;
  } logs[] = {
      {"writer", writer_log(dir.file("w"), samples)},
      {"frames cut in records", zstd_frames(content, {3, 9, 4000, 4001})},
      {"zstd command line", zstd_cli(content, dir.file("c"))},
      {"magic only", zstd_frame(LOG_MAGIC)},
  };
  for (const auto& log : logs) {
    SCOPED_TRACE(log.name);
    expect_recovered(log.bytes, log.name);
    const Network::StateSampleRecovery got =
        Network::recover_state_sample_log(in_path, out_path);
    EXPECT_TRUE(got.complete);
    EXPECT_EQ(got.dropped_bytes, 0u);
    EXPECT_EQ(Network::read_state_sample_file(out_path),
              Network::read_state_sample_file(in_path));
  }
}

// A log cut anywhere in its last records, whoever made it: the records whole
// before the cut, and the bytes of the one it cut. Where compressed blocks
// hold many records, a cut block gives none of them.
TEST_F(RecoverLogTest, EveryCutOfTheLastRecords) {
  const Samples samples = writer_samples(1500);
  const std::string content = log_content(samples);
  const struct {
    const char* name;
    std::string bytes;
  } logs[] = {
      {"writer never closed", log_left_by_writer("exit", dir.file("w1"), 1500)},
      {"writer closed", writer_log(dir.file("w2"), samples)},
      {"zstd command line", zstd_cli(content, dir.file("c"))},
      {"one frame with its size", zstd_frame(content)},
      {"frames", zstd_frames(content, {5000, 5003, content.size() - 40})},
  };
  for (const auto& log : logs) {
    SCOPED_TRACE(log.name);
    const std::size_t tail = std::min<std::size_t>(log.bytes.size(), 500);
    for (std::size_t size = log.bytes.size() - tail; size <= log.bytes.size();
         ++size) {
      const std::string cut = log.bytes.substr(0, size);
      const std::string trace =
          std::string(log.name) + " cut to " + std::to_string(size);
      expect_recovered_or_refused(cut, trace);
      if (!file_exists(out_path)) continue;
      // The records kept are the first ones written.
      const Samples kept = Network::read_state_sample_file(out_path);
      ASSERT_LE(kept.size(), samples.size()) << trace;
      EXPECT_TRUE(std::equal(kept.begin(), kept.end(), samples.begin()))
          << trace;
    }
  }
}

// A damaged byte anywhere: the whole records before zstd refuses it (or,
// where zstd takes it, whatever it decodes to).
TEST_F(RecoverLogTest, EveryDamagedByteOfASmallLog) {
  const std::string log = writer_log(dir.file("w"), writer_samples(12));
  for (std::size_t at = 0; at < log.size(); ++at) {
    std::string changed = log;
    changed[at] = static_cast<char>(changed[at] ^ 0x5A);
    expect_recovered_or_refused(changed, "byte " + std::to_string(at));
  }
  for (std::size_t size = 0; size < log.size(); ++size) {
    expect_recovered_or_refused(log.substr(0, size),
                                "cut to " + std::to_string(size));
  }
}

TEST_F(RecoverLogTest, LogOfAWriterKilledWhileItWrote) {
  for (const int count : {200, 700, 5000}) {
    SCOPED_TRACE(count);
    const std::string log = log_left_by_writer("run", in_path, count);
    ASSERT_EQ(error_of([&] { Network::read_state_sample_file(in_path); }),
              "truncated zstd sample file");
    expect_recovered(log, "killed after " + std::to_string(count));
    const Samples kept = Network::read_state_sample_file(out_path);
    // What the C stream still held died with the writer, nothing else.
    EXPECT_GT(kept.size(), 0u);
    EXPECT_TRUE(std::equal(kept.begin(), kept.end(),
                           writer_samples(kept.size()).begin()));
  }
}

TEST_F(RecoverLogTest, LogOfAWriterThatLeftThroughExit) {
  for (const int count : {0, 1, 3000}) {
    SCOPED_TRACE(count);
    const std::string log = log_left_by_writer("exit", in_path, count);
    ASSERT_EQ(error_of([&] { Network::read_state_sample_file(in_path); }),
              "truncated zstd sample file");
    expect_recovered(log, "exit after " + std::to_string(count));
    // exit() flushed every record: all of them come back, nothing dropped.
    const Network::StateSampleRecovery got =
        Network::recover_state_sample_log(in_path, out_path);
    EXPECT_EQ(got.samples, static_cast<std::uint64_t>(count));
    EXPECT_FALSE(got.complete);
    EXPECT_EQ(got.dropped_bytes, 0u);
    EXPECT_EQ(Network::read_state_sample_file(out_path),
              writer_samples(static_cast<std::uint64_t>(count)));
  }
}

TEST_F(RecoverLogTest, MagicWithoutAWholeRecordGivesAnEmptyLog) {
  const struct {
    const char* name;
    std::string bytes;
    bool complete;
    std::uint64_t dropped;
  } cases[] = {
      {"magic only, unended", unended_zstd_frame(LOG_MAGIC), false, 0},
      {"magic and a cut length", zstd_frame(LOG_MAGIC + std::string(2, '\0')),
       false, 2},
      {"magic and a cut payload",
       zstd_frame(LOG_MAGIC + record("abcdef").substr(0, 7)), false, 7},
      {"magic, then damage", zstd_frame(LOG_MAGIC) + "damage", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_recovered(c.bytes, c.name);
    const Network::StateSampleRecovery got =
        Network::recover_state_sample_log(in_path, out_path);
    EXPECT_EQ(got.samples, 0u);
    EXPECT_EQ(got.complete, c.complete);
    EXPECT_EQ(got.dropped_bytes, c.dropped);
  }
}

// Not even the magic decodes: the reader's message, and no output at all.
TEST_F(RecoverLogTest, NotALogFailsAsTheReaderDoesAndWritesNothing) {
  const std::string cut_magic = zstd_frame(LOG_MAGIC).substr(0, 8);
  const struct {
    const char* name;
    std::string bytes;
    std::string message;  // empty: a zstd error, named as the reader names it
  } cases[] = {
      {"empty file", "", "bad state sample file magic"},
      {"uncompressed log", log_content({"abc"}), ""},
      {"other magic", zstd_frame(std::string("MSMP2\0", 6) + record("abc")),
       "bad state sample file magic"},
      {"content shorter than the magic", zstd_frame("MSMP1"),
       "bad state sample file magic"},
      {"frame cut before the magic", cut_magic, "truncated zstd sample file"},
      {"unended frame of half a magic", unended_zstd_frame("MSM"),
       "truncated zstd sample file"},
      {"other magic, then damage",
       zstd_frame(std::string("MSMP2\0", 6)) + "damage", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(in_path, c.bytes);
    const std::string reader_says =
        error_of([&] { Network::read_state_sample_file(in_path); });
    if (!c.message.empty()) {
      EXPECT_EQ(reader_says, c.message);
    }
    EXPECT_EQ(reader_says.find("zstd sample file decompression failed: ") == 0,
              c.message.empty());
    const Preexisting previous(out_path);
    EXPECT_EQ(
        error_of([&] { Network::recover_state_sample_log(in_path, out_path); }),
        reader_says);
    previous.expect_untouched();
    const std::string fresh = dir.file("fresh.log");
    EXPECT_EQ(
        error_of([&] { Network::recover_state_sample_log(in_path, fresh); }),
        reader_says);
    EXPECT_FALSE(file_exists(fresh));
  }
  const std::string missing = dir.file("missing.log");
  EXPECT_EQ(
      error_of([&] { Network::recover_state_sample_log(missing, out_path); }),
      "could not open file: " + missing);
  EXPECT_EQ(error_of([&] {
              Network::recover_state_sample_log(dir.path(), out_path);
            }),
            "could not read file: " + dir.path());
}

TEST_F(RecoverLogTest, RefusesToWriteOverItsInput) {
  const std::string log = log_left_by_writer("exit", in_path, 50);
  const Preexisting input(in_path, log);
  const std::string link = dir.file("link.log");
  const std::string hard = dir.file("hard.log");
  ASSERT_EQ(::symlink(in_path.c_str(), link.c_str()), 0);
  ASSERT_EQ(::link(in_path.c_str(), hard.c_str()), 0);
  for (const std::string& output :
       {in_path, dir.file(".") + "/unfinished.log", link, hard}) {
    SCOPED_TRACE(output);
    EXPECT_EQ(
        error_of([&] { Network::recover_state_sample_log(in_path, output); }),
        "output is the input file: " + output);
  }
  // Through a link as the input, too.
  EXPECT_EQ(error_of([&] { Network::recover_state_sample_log(link, in_path); }),
            "output is the input file: " + in_path);
  input.expect_untouched();
}

TEST_F(RecoverLogTest, OutputThatCannotBeCreatedIsTheWritersError) {
  log_left_by_writer("exit", in_path, 5);
  EXPECT_EQ(
      error_of([&] {
        Network::recover_state_sample_log(in_path, dir.file("no/such.log"));
      }),
      "could not open state sample log: " + std::string(strerror(ENOENT)));
}

// ---- The tool, as a process ----

class RecoverLogToolTest : public RecoverLogTest {
 protected:
  TestProcess::Result recover(const std::vector<std::string>& args,
                              const std::string& program = TOOL) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    return TestProcess::run(TOOL, argv);
  }
  static std::string usage(const std::string& program = TOOL) {
    return "Usage: " + program + " INPUT OUTPUT\n";
  }
  static std::string summary(std::uint64_t samples, const std::string& output,
                             bool complete, std::uint64_t dropped) {
    return "tarnwick-recover-log: wrote " + std::to_string(samples) +
           " samples to " + output + " from " +
           (complete ? "a complete" : "an incomplete") + " log, dropping " +
           std::to_string(dropped) +
           " content bytes after the last whole record\n";
  }
};

TEST_F(RecoverLogToolTest, SavesAnUnfinishedLogAndSaysWhatItSaved) {
  const Samples samples = writer_samples(400);
  const std::string unfinished = log_left_by_writer("exit", dir.file("w"), 400);
  const struct {
    const char* name;
    std::string bytes;
  } logs[] = {
      {"unfinished", unfinished},
      {"cut in a record", unfinished.substr(0, unfinished.size() - 20)},
      {"complete", writer_log(dir.file("c"), samples)},
  };
  for (const auto& log : logs) {
    SCOPED_TRACE(log.name);
    const Preexisting input(in_path, log.bytes);
    const Preexisting previous(out_path);
    const Expected expected = independent_recovery(log.bytes);
    const TestProcess::Result result = recover({in_path, out_path});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, summary(expected.samples.size(), out_path,
                                  expected.complete, expected.dropped));
    EXPECT_TRUE(samples_of_complete_log(read_file(out_path)) ==
                expected.samples);
    input.expect_untouched();
  }
}

TEST_F(RecoverLogToolTest, UsageErrorsAndHelp) {
  write_file(in_path, zstd_frame(LOG_MAGIC));
  const struct {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{}, 1},
      {{in_path}, 1},
      {{in_path, out_path, "extra"}, 1},
      {{"", out_path}, 1},
      {{in_path, ""}, 1},
      {{"-h"}, 0},
      {{"--help"}, 0},
      {{in_path, out_path, "--help"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const TestProcess::Result result = recover(c.args);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, usage());
    EXPECT_FALSE(file_exists(out_path));
  }
  // getopt_long's own line comes first, in the C library's words.
  for (const std::string option : {"--bogus", "-x", "--help=yes"}) {
    SCOPED_TRACE(option);
    const TestProcess::Result result = recover({option, in_path, out_path});
    EXPECT_EQ(result.status, 1);
    ASSERT_GT(result.err.size(), usage().size());
    EXPECT_EQ(result.err.substr(result.err.size() - usage().size()), usage());
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 2);
    EXPECT_FALSE(file_exists(out_path));
  }
}

TEST_F(RecoverLogToolTest, FailuresEndInOneLineAndLeaveTheOutputAlone) {
  const std::string log = log_left_by_writer("exit", dir.file("w"), 5);
  const std::string missing = dir.file("missing.log");
  const struct {
    std::string input_bytes;  // written to the input unless a path is given
    std::string input;
    std::string output;
    std::string message;
  } cases[] = {
      {"not a log", in_path, out_path, ""},
      {"", missing, out_path, "could not open file: " + missing},
      {log, in_path, in_path, "output is the input file: " + in_path},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    if (c.input == in_path) write_file(in_path, c.input_bytes);
    const Preexisting previous(c.output,
                               c.output == in_path ? c.input_bytes : "old\n");
    const std::string message =
        c.message.empty()
            ? error_of([&] { Network::read_state_sample_file(c.input); })
            : c.message;
    const TestProcess::Result result = recover({c.input, c.output});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, TOOL + ": " + message + "\n");
    previous.expect_untouched();
  }
}

// Usage text and error lines carry argv[0] as received; the summary line
// the tool's own name.
TEST_F(RecoverLogToolTest, MessagesUseArgv0Unaltered) {
  for (const std::string program : {"recover", "./x/../odd name", ""}) {
    SCOPED_TRACE("argv[0] = '" + program + "'");
    EXPECT_EQ(recover({}, program).err, usage(program));
    write_file(in_path, "not a log");
    const TestProcess::Result failed = recover({in_path, out_path}, program);
    EXPECT_EQ(failed.err, program + ": " + error_of([&] {
                            Network::read_state_sample_file(in_path);
                          }) + "\n");
    write_file(in_path, zstd_frame(log_content({"abc"})));
    EXPECT_EQ(recover({in_path, out_path}, program).err,
              summary(1, out_path, true, 0));
  }
}

}  // namespace
