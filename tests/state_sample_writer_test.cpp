// Recording state sample logs with StateSampleWriter.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zstd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "network/state_samples.h"
#include "tests/support/expectations.h"
#include "tests/support/log_oracle.h"
#include "tests/support/samples.h"
#include "tests/support/scratch.h"

namespace {

using Network::read_state_sample_file;
using Network::StateSampleWriter;
using tarnwick_test::decode_zstd_stream;
using tarnwick_test::error_of;
using tarnwick_test::file_exists;
using tarnwick_test::log_content;
using tarnwick_test::LOG_MAGIC;
using tarnwick_test::NO_ERROR;
using tarnwick_test::random_bytes;
using tarnwick_test::read_file;
using tarnwick_test::TempDir;
using Samples = std::vector<std::string>;
using testing::_;
using testing::AnyOf;
using testing::Eq;
using testing::Matcher;

class StateSampleWriterTest : public ::testing::Test {
 protected:
  // The content of the log at `path`, which must be exactly one complete
  // zstd frame.
  static std::string single_frame_content(const std::string& path) {
    const std::string bytes = read_file(path);
    EXPECT_EQ(ZSTD_findFrameCompressedSize(bytes.data(), bytes.size()),
              bytes.size());
    const auto decoded = decode_zstd_stream(bytes);
    EXPECT_TRUE(decoded.complete);
    EXPECT_EQ(decoded.error, "");
    return decoded.content;
  }

  TempDir dir;
  const std::string path = dir.file("samples.log");
};

// Runs code with the temporary directory as the working directory, so that
// a relative path made from nothing would land there.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const std::string& path) {
    if (::getcwd(old_, sizeof(old_)) == nullptr || ::chdir(path.c_str()) != 0) {
      throw std::runtime_error("could not change to " + path);
    }
  }
  ~WorkingDirectory() {
    if (::chdir(old_) != 0) std::abort();
  }
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;

 private:
  char old_[4096];
};

TEST_F(StateSampleWriterTest, ClosedWritersTouchNoFile) {
  {
    const WorkingDirectory here(dir.path());
    StateSampleWriter by_default;
    StateSampleWriter empty_path("", 0);
    StateSampleWriter reopened;
    reopened.open("", 0);
    for (StateSampleWriter* writer : {&by_default, &empty_path, &reopened}) {
      writer->write_record("sample");
      writer->write_record("");
      writer->close();
      writer->close();
    }
  }
  EXPECT_TRUE(dir.empty());
}

TEST_F(StateSampleWriterTest, WritesTheMagicAndOneRecordPerKeptSample) {
  const std::string sample_300 = random_bytes(300, 300);
  const struct {
    const char* name;
    std::size_t min_size;
    Samples samples;
    std::string content;
  } cases[] = {
      {"no records", 0, {}, std::string("MSMP1\0", 6)},
      {"ab then empty",
       0,
       {"ab", ""},
       std::string("MSMP1\0\0\0\0\2ab\0\0\0\0", 16)},
      {"empty sample, minimum 0", 0, {""}, LOG_MAGIC + std::string(4, '\0')},
      {"empty sample, minimum 1", 1, {""}, LOG_MAGIC},
      {"minimum 10",
       10,
       {"123456789", "1234567890", "", "12345678901"},
       LOG_MAGIC + std::string("\0\0\0\x0A", 4) + "1234567890" +
           std::string("\0\0\0\x0B", 4) + "12345678901"},
      {"300 bytes",
       0,
       {sample_300},
       LOG_MAGIC + std::string("\0\0\x01\x2C", 4) + sample_300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StateSampleWriter writer(path, c.min_size);
    for (const std::string& sample : c.samples) writer.write_record(sample);
    writer.close();
    const std::string closed = read_file(path);
    writer.close();  // does nothing more
    EXPECT_EQ(read_file(path), closed);
    EXPECT_EQ(single_frame_content(path), c.content);
  }
}

TEST_F(StateSampleWriterTest, ReadsBackSamplesOfEverySize) {
  Samples samples = {"",
                     "\x01",
                     std::string(255, 'a'),
                     std::string(256, 'b'),
                     "",
                     random_bytes(65535, 1),
                     random_bytes(65536, 2),
                     random_bytes(1 << 20, 3),
                     std::string(1 << 20, '\0')};
  std::mt19937 engine(17);
  for (int count = 0; count < 200; ++count) {
    samples.push_back(random_bytes(engine() % 3000, engine()));
  }
  {
    StateSampleWriter writer(path, 0);
    for (const std::string& sample : samples) writer.write_record(sample);
  }  // destruction ends the frame
  EXPECT_EQ(single_frame_content(path), log_content(samples));
  EXPECT_EQ(read_state_sample_file(path), samples);
}

TEST_F(StateSampleWriterTest, OpeningAgainCompletesTheOpenLogFirst) {
  StateSampleWriter writer(path, 0);
  writer.write_record("old");
  writer.open("", 0);
  EXPECT_EQ(read_state_sample_file(path), Samples{"old"});
  writer.write_record("ignored");
  writer.close();
  EXPECT_EQ(read_state_sample_file(path), Samples{"old"});

  // The same path again: the old log is ended, then the file truncated.
  writer.open(path, 0);
  writer.write_record(random_bytes(100000, 4));
  writer.open(path, 0);
  writer.write_record("new");
  writer.close();
  EXPECT_EQ(single_frame_content(path), log_content({"new"}));
}

TEST_F(StateSampleWriterTest, FailedOpenLeavesTheWriterClosed) {
  const std::string missing_directory = dir.file("missing") + "/samples.log";
  const std::string with_nul = dir.file("short") + std::string(1, '\0') + "x";
  const struct {
    const char* name;
    std::string path;
    int error;
  } cases[] = {
      {"missing directory", missing_directory, ENOENT},
      {"embedded NUL", with_nul, EINVAL},
      {"directory", dir.path(), EISDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StateSampleWriter writer(path, 0);
    writer.write_record("before");
    EXPECT_EQ(error_of([&] { writer.open(c.path, 0); }),
              std::string("could not open state sample log: ") +
                  std::strerror(c.error));
    EXPECT_EQ(read_state_sample_file(path), Samples{"before"});
    EXPECT_EQ(error_of([&] {
                writer.write_record("after");
                writer.close();
              }),
              NO_ERROR);
    EXPECT_EQ(read_state_sample_file(path), Samples{"before"});

    // Usable again.
    const std::string good = dir.file("good.log");
    writer.open(good, 0);
    writer.write_record("abc");
    writer.close();
    EXPECT_EQ(read_state_sample_file(good), Samples{"abc"});
  }
  EXPECT_FALSE(file_exists(dir.file("short")));
  EXPECT_FALSE(file_exists(dir.file("missing")));
}

// stdio may hold small writes until fclose, so their error can surface as
// late as close, but it must surface; a log within the stream buffer shows it
// exactly there. A megabyte of incompressible data is more than a stdio
// buffer holds, so its error surfaces at write_record, and ending the frame
// fails after it. Whatever the writer still holds goes quietly.
TEST_F(StateSampleWriterTest, FullDeviceFailsAtTheLatestOnClose) {
  if (std::FILE* probe = std::fopen("/dev/full", "wb")) {
    std::fclose(probe);
  } else {
    GTEST_SKIP() << "/dev/full cannot be opened";
  }
  const std::string write_error =
      std::string("write state sample log: ") + std::strerror(ENOSPC);
  const std::string close_error =
      std::string("close state sample log: ") + std::strerror(ENOSPC);
  const auto either = AnyOf(Eq(write_error), Eq(close_error));
  const struct {
    const char* name;
    Samples samples;
    // The first error of the writes and the close, in that order.
    Matcher<std::string> first_error;
    // A second close after it, and a write and a close after that.
    Matcher<std::string> second_close;
    Matcher<std::string> then;
  } cases[] = {
      {"no records", {}, either, _, _},
      {"small records", {"small", ""}, either, _, _},
      {"within the stream buffer",
       {"abc"},
       Eq(close_error),
       Eq(NO_ERROR),
       Eq(NO_ERROR)},
      {"larger than any buffer",
       {random_bytes(1 << 20, 5)},
       Eq(write_error),
       either,
       _},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto writer = std::make_unique<StateSampleWriter>("/dev/full", 0);
    EXPECT_THAT(error_of([&] {
                  for (const std::string& sample : c.samples) {
                    writer->write_record(sample);
                  }
                  writer->close();
                }),
                c.first_error);
    EXPECT_THAT(error_of([&] { writer->close(); }), c.second_close);
    EXPECT_THAT(error_of([&] {
                  writer->write_record("abc");
                  writer->close();
                }),
                c.then);
    EXPECT_NO_THROW(writer.reset());
  }
}

TEST_F(StateSampleWriterTest, RecordsReachTheStreamBeforeWriteRecordReturns) {
  const Samples cases[] = {{}, {"first", "", random_bytes(200000, 6), "last"}};
  for (const Samples& samples : cases) {
    SCOPED_TRACE(samples.size());
    const TestProcess::Result child = TestProcess::run_forked([&]() -> int {
      StateSampleWriter writer(path, 0);
      for (const std::string& sample : samples) writer.write_record(sample);
      // exit() flushes the C streams but runs no destructor of `writer`, so
      // the frame is never ended.
      std::exit(0);
    });
    ASSERT_EQ(child.status, 0) << child.err;

    const auto decoded = decode_zstd_stream(read_file(path));
    EXPECT_EQ(decoded.error, "");
    EXPECT_FALSE(decoded.complete);
    EXPECT_EQ(decoded.content, log_content(samples));
    EXPECT_EQ(error_of([&] { read_state_sample_file(path); }),
              "truncated zstd sample file");
  }
}

}  // namespace
