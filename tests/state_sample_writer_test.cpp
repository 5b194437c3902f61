// Recording state sample logs with StateSampleWriter.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "network/state_samples.h"
#include "tests/support/expectations.h"
#include "tests/support/log_oracle.h"
#include "tests/support/process.h"
#include "tests/support/reserved_bytes.h"
#include "tests/support/samples.h"
#include "tests/support/scratch.h"
#include "tests/support/zstd.h"
#include "tests/unclosed_writer.h"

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
using tarnwick_test::ReservedBytes;
using tarnwick_test::TempDir;
using Samples = std::vector<std::string>;
using testing::_;
using testing::AnyOf;
using testing::Eq;
using testing::Matcher;

class StateSampleWriterTest : public ::testing::Test {
 protected:
  // Lets the log grow by `more` bytes at the most (RLIMIT_FSIZE), keeping
  // the limit it replaces in `saved`; false when that cannot be done.
  bool cap_file_size(off_t more, rlimit& saved) const {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 ||
        ::getrlimit(RLIMIT_FSIZE, &saved) != 0) {
      return false;
    }
    rlimit bounded = saved;
    bounded.rlim_cur = static_cast<rlim_t>(info.st_size + more);
    return ::setrlimit(RLIMIT_FSIZE, &bounded) == 0;
  }

  // Whether /dev/full, the device whose every write fails with ENOSPC, can
  // be opened here.
  static bool dev_full_opens() {
    std::FILE* const probe = std::fopen("/dev/full", "wb");
    if (probe == nullptr) return false;
    std::fclose(probe);
    return true;
  }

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

// A batch frames what one write_record per sample would: the same minimum,
// records on both sides of the staging area's size (128 KiB), and payloads
// that reach zstd without a copy.
TEST_F(StateSampleWriterTest, WriteRecordsKeepsWhatWriteRecordKeeps) {
  constexpr std::size_t AREA = std::size_t{1} << 17;
  const Samples batch = {"",
                         "ab",
                         random_bytes(AREA - 10, 1),
                         random_bytes(AREA - 1, 2),
                         "cd",
                         random_bytes(AREA, 3),
                         random_bytes(AREA + 1, 4),
                         random_bytes(3 * AREA, 5),
                         "e",
                         "fgh"};
  for (const std::size_t min_size :
       {std::size_t{0}, std::size_t{2}, AREA - 1, AREA + 1}) {
    SCOPED_TRACE(min_size);
    Network::StateSampleBuffer buffer;
    Samples kept;
    for (const std::string& sample : batch) {
      buffer.append(sample);
      if (sample.size() >= min_size) kept.push_back(sample);
    }
    {
      StateSampleWriter writer(path, min_size);
      writer.write_records(buffer);
      writer.write_records(buffer.view().first(2));
    }
    for (std::size_t i = 0; i < 2; ++i) {
      if (batch[i].size() >= min_size) kept.push_back(batch[i]);
    }
    EXPECT_EQ(single_frame_content(path), log_content(kept));
  }
}

// A sample of 4 GiB is refused before a byte of it is read: write_record
// writes nothing, write_records writes and flushes the samples before it and
// none after, and the writer goes on.
TEST_F(StateSampleWriterTest, RefusesASampleTooLargeToFrame) {
  constexpr std::size_t TOO_LARGE = std::size_t{0xFFFFFFFFU} + 1;
  const std::size_t page = ReservedBytes::page_size();
  // The first page holds the samples before it, back to back; the rest
  // of the mapping may not be read.
  const ReservedBytes bytes(page + TOO_LARGE, page);
  if (!bytes.mapped()) GTEST_SKIP() << "4 GiB of address space not mappable";
  const std::string before = random_bytes(page, 9);
  std::copy(before.begin(), before.end(), bytes.data());
  const std::size_t sizes[] = {page - 3, 3, TOO_LARGE, 0};
  const Network::StateSampleView samples(bytes.view(), sizes, 4);

  StateSampleWriter writer(path, 0);
  EXPECT_EQ(error_of([&] { writer.write_record(bytes.view().substr(page)); }),
            "state sample is too large to frame");
  writer.write_record("after one");
  EXPECT_EQ(error_of([&] { writer.write_records(samples); }),
            "state sample is too large to frame");
  writer.write_record("after many");
  writer.close();
  EXPECT_EQ(single_frame_content(path),
            log_content({"after one", before.substr(0, page - 3),
                         before.substr(page - 3), "after many"}));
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
  if (!dev_full_opens()) GTEST_SKIP() << "/dev/full cannot be opened";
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

// The bytes of a log as the writer must make them, by a bare zstd loop: the
// magic and each framed record flushed in a call of its own, then the end.
std::string bare_writer_log(const Samples& samples) {
  const std::unique_ptr<ZSTD_CCtx, tarnwick_test::CCtxFree> context(
      ZSTD_createCCtx());
  std::string log;
  std::vector<char> out(ZSTD_CStreamOutSize());
  const auto feed = [&](const std::string& bytes, ZSTD_EndDirective how) {
    ZSTD_inBuffer input{bytes.data(), bytes.size(), 0};
    std::size_t left = 0;
    do {
      ZSTD_outBuffer output{out.data(), out.size(), 0};
      left = ZSTD_compressStream2(context.get(), &output, &input, how);
      EXPECT_FALSE(ZSTD_isError(left));
      log.append(out.data(), output.pos);
    } while (left != 0 && !ZSTD_isError(left));
  };
  feed(LOG_MAGIC, ZSTD_e_flush);
  for (const std::string& sample : samples) {
    feed(tarnwick_test::record(sample), ZSTD_e_flush);
  }
  feed("", ZSTD_e_end);
  return log;
}

// Whatever holds the bytes, a record is the same: the log of every kind of
// argument is byte for byte the bare loop's log of the same samples.
TEST_F(StateSampleWriterTest, RecordsAnyRunOfBytesWithoutChangingTheLog) {
  const std::string owned = random_bytes(300, 9);
  const std::vector<char> engine_buffer(owned.begin(), owned.end());
  const char array[] = {'a', 'r', 'r', '\0', 'y'};
  const char literal_copy[] = "a literal";
  {
    StateSampleWriter writer(path, 0);
    const std::string& as_reference = owned;
    writer.write_record(as_reference);
    writer.write_record("a literal");
    writer.write_record(std::string_view(array, sizeof(array)));
    writer.write_record(
        std::string_view(engine_buffer.data(), engine_buffer.size()));
    writer.write_record(std::string_view(owned).substr(10, 20));
    writer.write_record(literal_copy);  // a char array, up to its NUL
    writer.write_record(std::string());
    writer.write_record(std::string(100000, 'z'));
  }
  const Samples expected = {owned,
                            "a literal",
                            std::string(array, sizeof(array)),
                            owned,
                            owned.substr(10, 20),
                            "a literal",
                            "",
                            std::string(100000, 'z')};
  EXPECT_TRUE(read_file(path) == bare_writer_log(expected));
  EXPECT_EQ(read_state_sample_file(path), expected);
}

// A child killed with SIGKILL right after flush() leaves every record up to
// the flush in the file, whatever it wrote after; without flush() the C
// stream's buffer dies with it. Checked by the tests' own decoder, and by
// the library's recovery.
TEST_F(StateSampleWriterTest, FlushedRecordsSurviveAKill) {
  const struct {
    const char* name;
    std::uint64_t flushed;  // records written before flush(), if flushing
    std::uint64_t after;    // records written after it, never flushed
    bool flush;
  } cases[] = {
      {"nothing", 0, 0, true},
      {"one record", 1, 0, true},
      {"2300 records", 2300, 0, true},
      {"2300, then 5 more", 2300, 5, true},
      {"2300, then 60 more", 2300, 60, true},
      {"5000 with large ones, then 3", 5000, 3, true},
      {"2300, never flushed", 0, 2300, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(path.c_str());
    const TestProcess::Result child = TestProcess::run_forked([&]() -> int {
      StateSampleWriter writer(path, 0);
      std::uint64_t index = 0;
      for (; index < c.flushed; ++index) {
        writer.write_record(unclosed_writer::sample(index));
      }
      if (c.flush) writer.flush();
      for (std::uint64_t i = 0; i < c.after; ++i, ++index) {
        writer.write_record(unclosed_writer::sample(index));
      }
      ::kill(::getpid(), SIGKILL);
      return 1;
    });
    ASSERT_EQ(child.signal, SIGKILL) << child.err;

    // The tests' own decoder, fed a byte at a time.
    const tarnwick_test::oracle::Recovery decoded =
        tarnwick_test::oracle::recover_log(read_file(path), 1);
    ASSERT_TRUE(decoded.is_log);
    const Samples& kept = decoded.samples;
    ASSERT_GE(kept.size(), c.flushed);
    ASSERT_LE(kept.size(), c.flushed + c.after);
    for (std::size_t i = 0; i < kept.size(); ++i) {
      ASSERT_EQ(kept[i], unclosed_writer::sample(i)) << "record " << i;
    }
    if (!c.flush) {
      EXPECT_LT(kept.size(), c.after) << "nothing was buffered";
    }

    const std::string saved = dir.file("saved.log");
    const Network::StateSampleRecovery recovery =
        Network::recover_state_sample_log(path, saved);
    EXPECT_EQ(recovery.samples, kept.size());
    EXPECT_EQ(read_state_sample_file(saved), kept);
  }
}

// flush() fails as fflush does, and the writer works on: here the file may
// not grow (RLIMIT_FSIZE) while the C stream holds records, then may again.
TEST_F(StateSampleWriterTest, FailedFlushLeavesTheWriterUsable) {
  const TestProcess::Result child = TestProcess::run_forked([&]() -> int {
    std::signal(SIGXFSZ, SIG_IGN);
    StateSampleWriter writer(path, 0);
    for (std::uint64_t i = 0; i < 100; ++i) {
      writer.write_record(unclosed_writer::sample(i));
    }
    writer.flush();
    rlimit limit{};
    if (!cap_file_size(0, limit)) return 3;
    writer.write_record("held in the stream's buffer");
    std::printf("%s\n", error_of([&] { writer.flush(); }).c_str());
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 4;
    writer.write_record("after");
    std::printf("%s\n", error_of([&] {
                          writer.flush();
                          writer.close();
                        }).c_str());
    return 0;
  });
  ASSERT_EQ(child.status, 0) << child.err;
  EXPECT_EQ(child.out,
            "flush state sample log: " + std::string(std::strerror(EFBIG)) +
                "\n" + NO_ERROR + "\n");
  // What the stream could not hand over is lost; the records flushed before
  // come back first.
  const std::string saved = dir.file("saved.log");
  Network::recover_state_sample_log(path, saved);
  const Samples kept = read_state_sample_file(saved);
  ASSERT_GE(kept.size(), 100u);
  for (std::size_t i = 0; i < 100; ++i) {
    EXPECT_EQ(kept[i], unclosed_writer::sample(i)) << "record " << i;
  }
}

// A write that fails part way leaves compressed bytes inside zstd; the next
// flush() must hand them all to the file, so that closing adds nothing but
// the end of the frame. Here a 1 MiB incompressible record meets a file size
// limit, the limit is lifted, and flush() succeeds.
TEST_F(StateSampleWriterTest, FlushAfterAFailedWriteLeavesNothingInZstd) {
  // What ending a frame costs after a flush, as zstd itself writes it.
  const std::unique_ptr<ZSTD_CCtx, tarnwick_test::CCtxFree> zstd(
      ZSTD_createCCtx());
  ASSERT_TRUE(zstd);
  std::string scratch(ZSTD_CStreamOutSize(), '\0');
  ZSTD_inBuffer some{"abc", 3, 0};
  ZSTD_outBuffer out{scratch.data(), scratch.size(), 0};
  ASSERT_EQ(ZSTD_compressStream2(zstd.get(), &out, &some, ZSTD_e_flush), 0u);
  ZSTD_inBuffer none{nullptr, 0, 0};
  out.pos = 0;
  ASSERT_EQ(ZSTD_compressStream2(zstd.get(), &out, &none, ZSTD_e_end), 0u);
  const std::size_t frame_end = out.pos;

  const std::string record = random_bytes(1 << 20, 7);
  const TestProcess::Result child = TestProcess::run_forked([&]() -> int {
    std::signal(SIGXFSZ, SIG_IGN);
    StateSampleWriter writer(path, 0);
    writer.flush();
    rlimit limit{};
    if (!cap_file_size(64 << 10, limit)) return 3;
    std::printf("%s\n", error_of([&] { writer.write_record(record); }).c_str());
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 4;
    std::printf("%s\n", error_of([&] { writer.flush(); }).c_str());
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 5;
    const off_t flushed = info.st_size;
    std::printf("%s\n", error_of([&] { writer.close(); }).c_str());
    if (::stat(path.c_str(), &info) != 0) return 6;
    std::printf("%lld\n", static_cast<long long>(info.st_size - flushed));
    return 0;
  });
  ASSERT_EQ(child.status, 0) << child.err;
  EXPECT_EQ(child.out,
            "write state sample log: " + std::string(std::strerror(EFBIG)) +
                "\n" + NO_ERROR + "\n" + NO_ERROR + "\n" +
                std::to_string(frame_end) + "\n");
}

TEST_F(StateSampleWriterTest, FlushOnAFullDeviceFailsEveryTime) {
  if (!dev_full_opens()) GTEST_SKIP() << "/dev/full cannot be opened";
  const std::string full =
      std::string("flush state sample log: ") + std::strerror(ENOSPC);
  StateSampleWriter writer("/dev/full", 0);
  EXPECT_EQ(error_of([&] { writer.flush(); }), full);
  EXPECT_EQ(error_of([&] { writer.write_record("abc"); }), NO_ERROR);
  EXPECT_EQ(error_of([&] { writer.flush(); }), full);
  EXPECT_EQ(error_of([&] { writer.close(); }),
            std::string("close state sample log: ") + std::strerror(ENOSPC));
  EXPECT_EQ(error_of([&] { writer.flush(); }), NO_ERROR) << "Closed";
  StateSampleWriter closed;
  EXPECT_EQ(error_of([&] { closed.flush(); }), NO_ERROR);
}

}  // namespace
