// tarnwick-recover-log run as its users run it: the real binary in a child
// process, its exit status, standard error, (empty) standard output and the
// files it leaves behind.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <memory>

#include "tests/support/recover_log_fixture.h"

namespace recover_log_test {
namespace {

// The summary tells a log that ends early (its writer's host crashed) from
// one damaged inside, and for damage gives where reading stopped and the
// input left unused, as libzstd fed a byte at a time finds them. The records
// after damage are lost, and the run still succeeds: a complete log is
// written.
TEST_F(RecoverLogToolTest, SavesALogAndSaysWhatItSavedAndWhy) {
  const std::string unfinished =
      log_left_by_writer("exit", dir.file("w"), 12000);
  const std::string closed = writer_log(dir.file("c"), writer_samples(3000));
  const auto overwritten = [](std::string bytes, std::size_t at) {
    bytes.replace(at, 4, "\xFF\xFF\xFF\xFF");
    return bytes;
  };
  const std::size_t size = unfinished.size();
  const struct {
    const char* name;
    std::string bytes;
    bool damaged;
  } cases[] = {
      {"unfinished", unfinished, false},
      {"cut in a record", unfinished.substr(0, size - 20), false},
      {"complete", closed, false},
      {"ends early", unfinished.substr(0, size * 2 / 3), false},
      {"damaged near the start", overwritten(unfinished, 40), true},
      {"damaged in the middle", overwritten(unfinished, size * 3 / 7), true},
      {"damaged near the end", overwritten(unfinished, size - 30), true},
      {"damaged, then cut",
       overwritten(unfinished, size / 2).substr(0, size - 9), true},
      {"complete log damaged", overwritten(closed, closed.size() / 2), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Preexisting input(in_path, c.bytes);
    const Preexisting previous(out_path);
    const Expected expected = independent_recovery(c.bytes);
    ASSERT_EQ(expected.damaged, c.damaged);
    if (c.damaged) {
      ASSERT_LT(expected.stopped_at, c.bytes.size());
      EXPECT_EQ(expected.stopped_at + expected.unused, c.bytes.size());
    }
    const TestProcess::Result result = recover({in_path, out_path});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, summary(expected, out_path));
    EXPECT_TRUE(samples_of_complete_log(read_file(out_path)) ==
                expected.samples);
    input.expect_untouched();
  }
}

// A writer that never flushed leaves a file of 0 bytes: the tool says so,
// fails, and writes nothing.
TEST_F(RecoverLogToolTest, AnEmptyInputIsNamedAsSuch) {
  const Preexisting input(in_path, "");
  const Preexisting previous(out_path, "old\n");
  const TestProcess::Result result = recover({in_path, out_path});
  TestProcess::expect_tool_failure(
      result, TOOL,
      in_path +
          ": empty file (a writer that never flushed leaves one): no samples "
          "to recover");
  previous.expect_untouched();
  input.expect_untouched();
}

// A log read through a FIFO, larger than a pipe's 64 KiB, loses nothing of
// its start: the output is the one made from a file of the same bytes.
TEST_F(RecoverLogToolTest, ReadsALogThroughAFifo) {
  const std::string log = log_left_by_writer("exit", dir.file("w"), 12000);
  ASSERT_GT(log.size(), std::size_t{4} << 16);
  const Expected expected = independent_recovery(log);
  write_file(in_path, log);
  ASSERT_EQ(recover({in_path, out_path}).status, 0);
  const std::string from_file = read_file(out_path);
  std::remove(out_path.c_str());
  const std::string fifo = dir.file("fifo");
  TestProcess::Result result;
  {
    const FifoFeed feed(fifo, log);
    result = recover({fifo, out_path});
  }
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, summary(expected, out_path));
  EXPECT_TRUE(read_file(out_path) == from_file);
  EXPECT_TRUE(samples_of_complete_log(read_file(out_path)) == expected.samples);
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
    const std::string text = usage();
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'),
              1 + std::count(text.begin(), text.end(), '\n'));
    EXPECT_FALSE(file_exists(out_path));
  }
}

// A failure to read the log names it, "PROGRAM: INPUT: message"; the
// output's own failures say what they are about without it. Every failure
// leaves an existing output as it was, or none at all.
TEST_F(RecoverLogToolTest, FailuresEndInOneLineAndLeaveTheOutputAlone) {
  const std::string log = log_left_by_writer("exit", dir.file("w"), 5);
  const std::string missing = dir.file("missing.log");
  const std::string no_directory = dir.file("no-such-dir") + "/out.log";
  // A node of its own with /dev/full's numbers, where this process may make
  // one: the machine's /dev is left alone.
  const std::string full = dir.file("full");
  const bool have_full =
      ::mknod(full.c_str(), S_IFCHR | 0666, makedev(1, 7)) == 0;
  const std::string link = dir.file("link.log");
  const std::string hard = dir.file("hard.log");
  const struct {
    const char* name;
    std::string input_bytes;  // written to the input when it is in_path
    std::string input;
    std::string output;
    bool names_input;
    std::string message;  // empty: what the reader says of the input
  } cases[] = {
      {"not zstd", "not a log", in_path, out_path, true, ""},
      {"other magic", zstd_frame(std::string("MSMP2\0", 6)), in_path, out_path,
       true, ""},
      {"cut before the magic", zstd_frame(LOG_MAGIC).substr(0, 8), in_path,
       out_path, true, ""},
      // Named once: the message names the path already.
      {"missing input", "", missing, out_path, false,
       "could not open file: " + missing},
      {"directory as input", "", dir.path(), out_path, false,
       "could not read file: " + dir.path()},
      {"output is the input", log, in_path, in_path, false,
       in_path + ": is the input " + in_path},
      {"output a link to the input", log, in_path, link, false,
       link + ": is the input " + in_path},
      {"output a hard link of the input", log, in_path, hard, false,
       hard + ": is the input " + in_path},
      {"output in a missing directory", log, in_path, no_directory, false,
       no_directory + ": could not open state sample log: " +
           std::string(strerror(ENOENT))},
      {"full device", log, in_path, have_full ? full : "", false,
       full + ": write state sample log: " + std::string(strerror(ENOSPC))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.output.empty()) continue;  // no /dev/full here
    if (c.input == in_path) write_file(in_path, c.input_bytes);
    if (c.output == link && !file_exists(link)) {
      ASSERT_EQ(::symlink(in_path.c_str(), link.c_str()), 0);
    }
    if (c.output == hard && !file_exists(hard)) {
      ASSERT_EQ(::link(in_path.c_str(), hard.c_str()), 0);
    }
    const bool device = c.output == full;
    const bool missing_output = c.output == no_directory;
    std::unique_ptr<Preexisting> previous;
    if (!device && !missing_output) {
      previous = std::make_unique<Preexisting>(
          c.output, c.output == in_path || c.output == link || c.output == hard
                        ? c.input_bytes
                        : "old\n");
    }
    const std::string message =
        c.message.empty()
            ? error_of([&] { Network::read_state_sample_file(c.input); })
            : c.message;
    const TestProcess::Result result = recover({c.input, c.output});
    TestProcess::expect_tool_failure(
        result, TOOL, c.names_input ? c.input + ": " + message : message);
    if (previous) previous->expect_untouched();
    EXPECT_FALSE(file_exists(dir.file("no-such-dir")));
  }
}

}  // namespace
}  // namespace recover_log_test
