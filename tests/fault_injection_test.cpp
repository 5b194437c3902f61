// Fault injection: damaged logs and dictionary files, a full disk, missing
// directories, directories given as files and address-space limits. Every
// read ends in success or in one of the library's own messages, and the tool
// in one error line and status 1; never in a crash, a hang or a sanitizer
// report.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <new>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz/reader_messages.h"
#include "gtest/gtest.h"
#include "network/state_samples.h"
#include "tests/test_support.h"

// Sanitizers reserve terabytes of shadow address space, so an address-space
// limit cannot be tested under them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TARNWICK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TARNWICK_SANITIZED 1
#endif
#endif

// The tool's path, from the build; empty when the tool is not built.
#ifndef TARNWICK_COMPILE_DICTIONARY
#define TARNWICK_COMPILE_DICTIONARY ""
#endif

namespace {

namespace fs = std::filesystem;

using tarnwick_test::read_file;
using tarnwick_test::TempDir;
using tarnwick_test::write_file;
using tarnwick_test::zstd_frame;

std::string strerror_text(int error) { return std::strerror(error); }

// Varied, compressible samples, enough for the trainer.
std::vector<std::string> training_samples() {
  std::vector<std::string> samples;
  for (int i = 0; i < 400; ++i) {
    samples.push_back("entity=" + std::to_string(i % 37) +
                      " x=" + std::to_string(i * 7 % 1000) +
                      " y=" + std::to_string(i * 13 % 1000) +
                      " health=" + std::to_string(100 - i % 100) + " state=" +
                      (i % 3 == 0   ? "idle"
                       : i % 3 == 1 ? "moving"
                                    : "firing"));
  }
  return samples;
}

// Frames whose joined content is `prefix` and then `zeros` zero bytes, made
// of one zero frame repeated so that building them stays cheap.
std::string zstd_frames_with_zeros(const std::string& prefix,
                                   std::uint64_t zeros) {
  constexpr std::size_t CHUNK = 8 << 20;
  const std::string zero_frame = zstd_frame(std::string(CHUNK, '\0'), 1);
  std::string frames = prefix.empty() ? "" : zstd_frame(prefix, 1);
  for (std::uint64_t done = 0; done < zeros; done += CHUNK)
    frames += zero_frame;
  return frames;
}

// The sweeps below write tens of thousands of small files: in memory where
// possible.
std::string scratch_parent() {
  struct stat info {};
  const bool shm = ::stat("/dev/shm", &info) == 0 && S_ISDIR(info.st_mode) &&
                   ::access("/dev/shm", W_OK) == 0;
  return shm ? "/dev/shm" : ::testing::TempDir();
}

class ScratchDirTest : public ::testing::Test {
 protected:
  const std::string& dir() const { return scratch_.path(); }
  std::string path(const std::string& name) const {
    return scratch_.file(name);
  }

  std::string write_log(const std::string& name,
                        const std::vector<std::string>& samples) const {
    const std::string log = path(name);
    Network::StateSampleWriter writer(log, 0);
    for (const std::string& sample : samples) writer.write_record(sample);
    writer.close();
    return log;
  }

 private:
  TempDir scratch_{scratch_parent()};
};

// Outcome classes of a sweep, shown in the test's XML record.
class Tally {
 public:
  void add(const std::string& outcome) { ++counts_[outcome]; }
  std::string text() const {
    std::ostringstream out;
    for (const auto& entry : counts_) {
      out << entry.second << " x " << entry.first << "; ";
    }
    return out.str();
  }

 private:
  std::map<std::string, int> counts_;
};

// ---------------------------------------------------------------------------
// Damaged files: every truncation and every single-byte change.

class DamagedFileTest : public ScratchDirTest {
 protected:
  // The outcome of reading `bytes` as a log: "ok", or the fixed part of the
  // library's message; any other message fails the test.
  std::string log_outcome(const std::string& bytes) {
    return outcome(bytes, "sample file", [](const std::string& file) {
      Network::read_state_sample_file(file);
    });
  }

  // Likewise as a dictionary file; a success leaves its result in `loaded`.
  std::string dictionary_outcome(const std::string& bytes,
                                 std::string& loaded) {
    return outcome(bytes, "dictionary file", [&](const std::string& file) {
      loaded = Network::read_state_dictionary_file(file);
    });
  }

  // Calls check(changed, position) for every file that differs from `bytes`
  // in exactly one byte.
  template <typename Check>
  static void for_each_changed_byte(const std::string& bytes, Check check) {
    for (std::size_t at = 0; at < bytes.size(); ++at) {
      std::string changed = bytes;
      for (int value = 0; value < 256; ++value) {
        if (static_cast<unsigned char>(bytes[at]) == value) continue;
        changed[at] = static_cast<char>(value);
        check(changed, at);
      }
    }
  }

  std::string small_log() {
    return read_file(write_log(
        "log", {"abc", "", "entity=7 x=120 y=44", std::string(40, 'z')}));
  }

  std::string packed_dictionary() {
    raw_dictionary_ = Network::train_state_dictionary(training_samples(), 256);
    return Network::compress_state_dictionary_file(raw_dictionary_);
  }

  std::string raw_dictionary_;

 private:
  template <typename Read>
  std::string outcome(const std::string& bytes, const std::string& what,
                      Read read) {
    const std::string file = path("damaged");
    write_file(file, bytes);
    try {
      read(file);
      return "ok";
    } catch (const std::bad_alloc&) {
      return "std::bad_alloc";
    } catch (const std::runtime_error& error) {
      const std::string fixed =
          ReaderMessages::classify(error.what(), what, file);
      if (fixed.empty()) {
        ADD_FAILURE() << "message outside the library's set: " << error.what();
      }
      return fixed;
    }
  }
};

TEST_F(DamagedFileTest, EveryTruncatedLogIsReportedAsTruncated) {
  const std::string log = small_log();
  Tally tally;
  for (std::size_t size = 0; size < log.size(); ++size) {
    const std::string got = log_outcome(log.substr(0, size));
    EXPECT_EQ(got, size == 0 ? "bad state sample file magic"
                             : "truncated zstd sample file")
        << "cut to " << size << " of " << log.size() << " bytes";
    tally.add(got);
  }
  RecordProperty("outcomes", tally.text());
}

TEST_F(DamagedFileTest, EveryChangedLogByteEndsInSamplesOrALibraryMessage) {
  Tally tally;
  for_each_changed_byte(small_log(),
                        [&](const std::string& changed, std::size_t) {
                          tally.add(log_outcome(changed));
                        });
  RecordProperty("outcomes", tally.text());
}

TEST_F(DamagedFileTest, EveryTruncatedDictionaryFileIsRawOrTruncated) {
  const std::string packed = packed_dictionary();
  Tally tally;
  for (std::size_t size = 0; size < packed.size(); ++size) {
    const std::string cut = packed.substr(0, size);
    std::string loaded;
    const std::string got = dictionary_outcome(cut, loaded);
    if (size < 4) {
      // Too short for the frame magic: a raw dictionary file.
      EXPECT_EQ(got, "ok") << size;
      EXPECT_EQ(loaded, cut) << size;
    } else {
      EXPECT_EQ(got, "truncated zstd dictionary file") << size;
    }
    tally.add(got);
  }
  RecordProperty("outcomes", tally.text());
}

TEST_F(DamagedFileTest, EveryChangedDictionaryByteEndsInADictionaryOrAMessage) {
  Tally tally;
  for_each_changed_byte(
      packed_dictionary(), [&](const std::string& changed, std::size_t at) {
        std::string loaded;
        const std::string got = dictionary_outcome(changed, loaded);
        if (at < 4) {
          // The frame magic is gone: the file is taken as it is.
          EXPECT_EQ(got, "ok") << at;
          EXPECT_EQ(loaded, changed) << at;
        }
        tally.add(got);
      });
  RecordProperty("outcomes", tally.text());
}

// ---------------------------------------------------------------------------
// The readers on paths that fail: a missing directory, a directory.

struct PathReader {
  const char* name;
  void (*read)(const std::string& path);
};

void PrintTo(const PathReader& reader, std::ostream* out) {
  *out << reader.name;
}

const PathReader PATH_READERS[] = {
    {"read_file_bytes",
     [](const std::string& p) { Network::read_file_bytes(p); }},
    {"read_state_sample_file",
     [](const std::string& p) { Network::read_state_sample_file(p); }},
    {"read_state_dictionary_file",
     [](const std::string& p) { Network::read_state_dictionary_file(p); }},
};

class ReaderPathTest : public ScratchDirTest,
                       public ::testing::WithParamInterface<PathReader> {};

TEST_P(ReaderPathTest, MissingDirectoryCannotBeOpened) {
  const std::string missing = path("missing/log");
  try {
    GetParam().read(missing);
    FAIL() << "read a file in a missing directory";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(error.what(), "could not open file: " + missing);
  }
}

TEST_P(ReaderPathTest, DirectoryCannotBeRead) {
  try {
    GetParam().read(dir());
    FAIL() << "read a directory";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(error.what(), "could not read file: " + dir());
  }
}

INSTANTIATE_TEST_SUITE_P(Readers, ReaderPathTest,
                         ::testing::ValuesIn(PATH_READERS),
                         [](const auto& param_info) {
                           return param_info.param.name;
                         });

// ---------------------------------------------------------------------------
// The writer on a full disk and on paths that cannot be opened.

using WriterFaultTest = ScratchDirTest;

TEST_F(WriterFaultTest, FullDiskShowsAtCloseWhenTheLogFitsTheStreamBuffer) {
  Network::StateSampleWriter writer("/dev/full", 0);
  writer.write_record("abc");
  try {
    writer.close();
    FAIL() << "closed a log on a full disk";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(error.what(), "close state sample log: " + strerror_text(ENOSPC));
  }
  // Closed after all: nothing left to fail.
  EXPECT_NO_THROW(writer.close());
  EXPECT_NO_THROW(writer.write_record("abc"));
}

TEST_F(WriterFaultTest, FullDiskShowsAtTheRecordThatOverflowsTheStreamBuffer) {
  // Incompressible, so that the compressed record is larger than any stream
  // buffer.
  std::string noise(1 << 20, '\0');
  std::uint32_t state = 12345;
  for (char& byte : noise) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<char>(state >> 24);
  }
  auto writer = std::make_unique<Network::StateSampleWriter>("/dev/full", 0);
  try {
    writer->write_record(noise);
    FAIL() << "wrote a large record on a full disk";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(error.what(), "write state sample log: " + strerror_text(ENOSPC));
  }
  // Ending the frame fails too, as a write or at the final flush.
  try {
    writer->close();
    FAIL() << "closed a log on a full disk";
  } catch (const std::runtime_error& error) {
    const std::string message = error.what();
    EXPECT_TRUE(message == "write state sample log: " + strerror_text(ENOSPC) ||
                message == "close state sample log: " + strerror_text(ENOSPC))
        << message;
  }
  // Whatever is still held goes quietly.
  EXPECT_NO_THROW(writer.reset());
}

TEST_F(WriterFaultTest, UnopenablePathLeavesTheWriterClosedAndReusable) {
  const struct {
    std::string path;
    int error;
  } cases[] = {
      {path("missing/log"), ENOENT},
      {dir(), EISDIR},
  };
  for (const auto& c : cases) {
    Network::StateSampleWriter writer;
    try {
      writer.open(c.path, 0);
      ADD_FAILURE() << "opened " << c.path;
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(error.what(),
                "could not open state sample log: " + strerror_text(c.error));
    }
    EXPECT_NO_THROW(writer.write_record("abc"));
    EXPECT_NO_THROW(writer.close());

    const std::string good = path("good");
    writer.open(good, 0);
    writer.write_record("abc");
    writer.close();
    EXPECT_EQ(Network::read_state_sample_file(good),
              std::vector<std::string>{"abc"});
  }
  EXPECT_FALSE(fs::exists(path("missing")));
  EXPECT_TRUE(fs::is_directory(dir()));
}

// ---------------------------------------------------------------------------
// The tool, as a process.

struct ToolRun {
  int status = -1;  // -1 when the tool did not exit by itself
  std::string out;
  std::string err;
};

// Runs the tool with `args`, under an address-space limit when `limit` is not
// 0; argv[0] is the tool's path.
ToolRun run_tool(const std::string& scratch,
                 const std::vector<std::string>& args, rlim_t limit = 0) {
  const std::string tool = TARNWICK_COMPILE_DICTIONARY;
  const std::string out_path = scratch + "/tool.stdout";
  const std::string err_path = scratch + "/tool.stderr";
  std::vector<std::string> words{tool};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  const pid_t child = ::fork();
  if (child == 0) {
    const int out =
        ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err =
        ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) {
      ::_exit(126);
    }
    if (limit != 0) {
      const rlimit bound{limit, limit};
      if (::setrlimit(RLIMIT_AS, &bound) != 0) ::_exit(126);
    }
    ::execv(tool.c_str(), argv.data());
    ::_exit(127);
  }
  ToolRun run;
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return run;
  if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
  run.out = read_file(out_path);
  run.err = read_file(err_path);
  return run;
}

class ToolFaultTest : public ScratchDirTest {
 protected:
  void SetUp() override {
    if (std::string(TARNWICK_COMPILE_DICTIONARY).empty()) {
      GTEST_SKIP() << "built without the tool";
    }
    ScratchDirTest::SetUp();
    log_ = write_log("samples.log", training_samples());
  }

  ToolRun run(const std::vector<std::string>& args, rlim_t limit = 0) const {
    return run_tool(dir(), args, limit);
  }

  std::string error_line(const std::string& message) const {
    return std::string(TARNWICK_COMPILE_DICTIONARY) + ": " + message + "\n";
  }

  std::string log_;
};

TEST_F(ToolFaultTest, FullDiskForTheOutput) {
  const ToolRun result = run({"--dict-size=1024", log_, "/dev/full"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, error_line("could not write output file: /dev/full"));
  EXPECT_EQ(result.out, "");
}

TEST_F(ToolFaultTest, UnusablePathsEndInOneLineAndLeaveTheOutputAlone) {
  fs::create_directory(path("output-dir"));
  const struct {
    std::string input;
    std::string output;
    std::string message;
  } cases[] = {
      {path("missing/in.log"), path("dict"),
       "could not open file: " + path("missing/in.log")},
      {dir(), path("dict"), "could not read file: " + dir()},
      {log_, path("missing/dict"),
       "could not open output file: " + path("missing/dict")},
      {log_, path("output-dir"),
       "could not open output file: " + path("output-dir")},
  };
  for (const auto& c : cases) {
    const ToolRun result = run({"--dict-size=1024", c.input, c.output});
    EXPECT_EQ(result.status, 1) << c.message;
    EXPECT_EQ(result.err, error_line(c.message));
    EXPECT_EQ(result.out, "");
  }
  EXPECT_FALSE(fs::exists(path("dict")));
  EXPECT_FALSE(fs::exists(path("missing")));
  EXPECT_TRUE(fs::is_empty(path("output-dir")));
}

// ---------------------------------------------------------------------------
// Address-space limits: a log or dictionary file of some kilobytes that
// decodes to far more than the process may map.

constexpr rlim_t MEMORY_LIMIT = 256u << 20;
constexpr std::uint64_t BOMB_CONTENT = std::uint64_t{1} << 30;

class MemoryLimitTest : public ToolFaultTest {
 protected:
  void SetUp() override {
#ifdef TARNWICK_SANITIZED
    GTEST_SKIP() << "address-space limits do not apply under sanitizers";
#endif
    ToolFaultTest::SetUp();
  }
};

TEST_F(MemoryLimitTest, OrdinaryRunFitsTheLimit) {
  const ToolRun result =
      run({"--dict-size=1024", log_, path("dict")}, MEMORY_LIMIT);
  EXPECT_EQ(result.status, 0) << result.err;
}

TEST_F(MemoryLimitTest, ToolEndsInBadAllocOnInputsPastTheLimit) {
  // One record whose payload is a gigabyte of zeros.
  const std::string header{'M', 'S', 'M', 'P', '1', '\0', 0x40, 0, 0, 0};
  const std::string bomb = zstd_frames_with_zeros(header, BOMB_CONTENT);
  ASSERT_LT(bomb.size(), 1u << 20);
  write_file(path("bomb.log"), bomb);

  // The small log, and an input that never ends.
  for (const std::string& input :
       {path("bomb.log"), std::string("/dev/zero")}) {
    const ToolRun result = run({input, path("dict")}, MEMORY_LIMIT);
    EXPECT_EQ(result.status, 1) << input;
    EXPECT_EQ(result.err, error_line(std::bad_alloc().what()));
    EXPECT_EQ(result.out, "");
    EXPECT_FALSE(fs::exists(path("dict")));
  }
}

TEST_F(MemoryLimitTest, LoaderEndsInBadAllocOnAFileThatDecodesPastTheLimit) {
  write_file(path("bomb.dict"), zstd_frames_with_zeros("", BOMB_CONTENT));
  const pid_t child = ::fork();
  if (child == 0) {
    const rlimit bound{MEMORY_LIMIT, MEMORY_LIMIT};
    if (::setrlimit(RLIMIT_AS, &bound) != 0) ::_exit(126);
    try {
      Network::read_state_dictionary_file(path("bomb.dict"));
      ::_exit(2);
    } catch (const std::bad_alloc&) {
      ::_exit(0);
    } catch (...) {
      ::_exit(3);
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "2: loaded the whole file, 3: another exception";
}

}  // namespace
