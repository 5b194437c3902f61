// How every tool that writes an output writes it (tools/common/output_file.h):
// tarnwick-recover-log's OUTPUT, tarnwick-evaluate-dictionary's DIR/SIZE.dict
// and tarnwick-merge-logs's OUT, each run as its users run it, in a scratch
// directory of the test's own with files, links, FIFOs and, where this
// process may make them, device nodes of its own. Nothing an operator owns
// changes unless the run says it succeeded. The merge tool's own output
// tests (merge_logs_output_test.cpp) go further into sockets and signals
// mid-merge. Not run under valgrind: signals and file-size limits would act
// on valgrind itself.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "network/state_samples.h"
#include "tests/support/expectations.h"
#include "tests/support/process.h"
#include "tests/support/samples.h"
#include "tests/support/sanitizers.h"
#include "tests/support/scratch.h"
#include "tests/support/zstd.h"

namespace {

using tarnwick_test::file_exists;
using tarnwick_test::read_file;
using tarnwick_test::TempDir;
using tarnwick_test::write_file;

// One tool that writes one output from one log.
struct Tool {
  const char* name;
  std::string binary;
  const char* what;   // the output in messages
  const char* infix;  // of its temporary files
  // The arguments that write the output at `out`, DIR/4096.dict for the
  // evaluator, from `log`.
  std::function<std::vector<std::string>(const std::string& log,
                                         const std::string& out)>
      args;
};

void PrintTo(const Tool& tool, std::ostream* out) { *out << tool.name; }

std::string parent_of(const std::string& path) {
  return path.substr(0, path.rfind('/'));
}

const Tool TOOLS[] = {
    {"recovery", TARNWICK_RECOVER_LOG, "state sample log", ".recovering-",
     [](const std::string& log, const std::string& out) {
       return std::vector<std::string>{log, out};
     }},
    {"evaluator", TARNWICK_EVALUATE_DICTIONARY, "dictionary file", ".writing-",
     [](const std::string& log, const std::string& out) {
       return std::vector<std::string>{"--train=4096", "--jobs=1",
                                       "--output-dir=" + parent_of(out), log};
     }},
    {"merge", TARNWICK_MERGE_LOGS, "state sample log", ".merging-",
     [](const std::string& log, const std::string& out) {
       return std::vector<std::string>{"--jobs=2", "-o", out, log};
     }},
};

std::set<std::string> files_in(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

struct stat status_of(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info;
}

mode_t new_file_mode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

// The node `minor` of /dev's memory devices (3 null, 7 full) at `path`, or
// the reason this process cannot make and open one.
std::string make_device(const std::string& path, unsigned minor) {
  if (::mknod(path.c_str(), S_IFCHR | 0666, makedev(1, minor)) != 0) {
    return std::string("mknod of a character device: ") + std::strerror(errno) +
           " (needs CAP_MKNOD)";
  }
  const int probe = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (probe < 0) {
    return std::string("a device node here cannot be opened (nodev?): ") +
           std::strerror(errno);
  }
  ::close(probe);
  return "";
}

class ToolOutputsTest : public ::testing::TestWithParam<Tool> {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(out_dir_);
    log_ = write_log("game.log", tarnwick_test::game_state_samples(400, 11));
    other_log_ =
        write_log("other.log", tarnwick_test::game_state_samples(400, 12));
    // What the tool writes into a new file, made in a directory of its own.
    expected_ = output_of(log_);
    other_expected_ = output_of(other_log_);
    ASSERT_FALSE(expected_.empty());
    ASSERT_NE(expected_, other_expected_);
  }

  std::string write_log(const std::string& name,
                        const std::vector<std::string>& samples) {
    const std::string path = dir_.file(name);
    Network::StateSampleWriter writer(path, 0);
    for (const std::string& sample : samples) writer.write_record(sample);
    writer.close();
    return path;
  }

  std::string output_of(const std::string& log) {
    const std::string fresh = dir_.file("fresh");
    std::filesystem::remove_all(fresh);
    std::filesystem::create_directory(fresh);
    const TestProcess::Result made = run(log, fresh + "/4096.dict");
    EXPECT_EQ(made.status, 0) << made.err;
    const std::string bytes = read_file(fresh + "/4096.dict");
    std::filesystem::remove_all(fresh);
    return bytes;
  }

  TestProcess::Result run(const std::string& log, const std::string& out,
                          const TestProcess::Limits& limits = {}) const {
    std::vector<std::string> argv = GetParam().args(log, out);
    argv.insert(argv.begin(), GetParam().binary);
    return TestProcess::run(GetParam().binary, argv, limits);
  }

  TestProcess::Result run(const TestProcess::Limits& limits = {}) const {
    return run(log_, out_, limits);
  }

  // A failure: one line naming OUT, OUT and the directory as they were.
  void expect_failure(const TestProcess::Result& result,
                      const std::string& message) const {
    TestProcess::expect_tool_failure(result, GetParam().binary, message);
  }

  std::string message(const char* doing, int error) const {
    return out_ + ": " + doing + GetParam().what + ": " + std::strerror(error);
  }

  // A successful run's standard error: recovery's and the merge tool's
  // summary, or nothing for the evaluator, whose report goes to standard
  // output.
  static bool succeeded(const TestProcess::Result& result) {
    return result.status == 0 &&
           result.err.find("warning") == std::string::npos;
  }

  TempDir dir_;
  const std::string out_dir_ = dir_.file("out");
  const std::string out_ = out_dir_ + "/4096.dict";
  std::string log_;
  std::string other_log_;
  std::string expected_;
  std::string other_expected_;
};

// A new OUT gets a new file's mode; an existing one keeps its mode, every
// bit of it (set-user-ID, set-group-ID, sticky), and, for root, its owner
// and group; either way it holds the whole output and nothing is beside it.
TEST_P(ToolOutputsTest, ARegularFileIsReplacedWholeKeepingItsModeAndOwner) {
  ASSERT_TRUE(succeeded(run()));
  EXPECT_TRUE(read_file(out_) == expected_);
  EXPECT_EQ(status_of(out_).st_mode & 07777, new_file_mode());
  const bool root = ::geteuid() == 0;
  for (const mode_t mode : {0600U, 0444U, 02640U, 01604U, 04755U, 07751U}) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    // Made anew: the last round's may be read-only to this user.
    std::filesystem::remove(out_);
    write_file(out_, "an older output");
    const uid_t owner = root ? 4242 : ::geteuid();
    const gid_t group = root ? 4343 : ::getegid();
    if (root) {
      ASSERT_EQ(::chown(out_.c_str(), owner, group), 0);
    }
    ASSERT_EQ(::chmod(out_.c_str(), mode), 0);
    ASSERT_EQ(status_of(out_).st_mode & 07777, mode);
    const TestProcess::Result result = run();
    EXPECT_TRUE(succeeded(result)) << result.err;
    EXPECT_TRUE(read_file(out_) == expected_);
    const struct stat after = status_of(out_);
    EXPECT_EQ(after.st_mode & 07777, mode);
    EXPECT_EQ(after.st_uid, owner);
    EXPECT_EQ(after.st_gid, group);
    EXPECT_EQ(files_in(out_dir_), std::set<std::string>{"4096.dict"});
  }
}

// A link to a file elsewhere, a link to a link, a dangling link: the links
// stay as they were and the final target gets the output.
TEST_P(ToolOutputsTest, SymbolicLinksStayAndTheirTargetIsWritten) {
  const std::string elsewhere = dir_.file("elsewhere");
  std::filesystem::create_directory(elsewhere);
  const std::string target = elsewhere + "/target";
  const std::string hop = dir_.file("hop");
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // path, text
    bool target_exists;
  } cases[] = {
      {"a relative link", {{out_, "../elsewhere/target"}}, true},
      {"a link to a link", {{out_, hop}, {hop, target}}, true},
      {"a dangling link", {{out_, "../elsewhere/target"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& path : {out_, hop, target}) {
      std::filesystem::remove(path);
    }
    for (const auto& link : c.links) {
      ASSERT_EQ(::symlink(link.second.c_str(), link.first.c_str()), 0);
    }
    if (c.target_exists) {
      write_file(target, "an older output");
      ASSERT_EQ(::chmod(target.c_str(), 0604), 0);
    }
    const TestProcess::Result result = run();
    EXPECT_TRUE(succeeded(result)) << result.err;
    for (const auto& link : c.links) {
      EXPECT_TRUE(S_ISLNK(status_of(link.first).st_mode));
      EXPECT_EQ(std::filesystem::read_symlink(link.first).string(),
                link.second);
    }
    EXPECT_TRUE(read_file(target) == expected_);
    EXPECT_EQ(status_of(target).st_mode & 07777,
              c.target_exists ? 0604 : new_file_mode());
    EXPECT_EQ(files_in(elsewhere), std::set<std::string>{"target"});
    EXPECT_EQ(files_in(out_dir_), std::set<std::string>{"4096.dict"});
  }
}

// Nodes of this test's own with the numbers of /dev/null and /dev/full:
// written as they are, never replaced; the full one fails the write, named.
TEST_P(ToolOutputsTest, DeviceNodesAreWrittenAndStay) {
  for (const unsigned minor : {3U, 7U}) {
    SCOPED_TRACE(minor == 3 ? "null" : "full");
    std::filesystem::remove(out_);
    const std::string reason = make_device(out_, minor);
    if (!reason.empty()) GTEST_SKIP() << reason;
    const struct stat node = status_of(out_);
    const TestProcess::Result result = run();
    if (minor == 3) {
      EXPECT_TRUE(succeeded(result)) << result.err;
    } else {
      expect_failure(result, message("write ", ENOSPC));
    }
    const struct stat after = status_of(out_);
    EXPECT_TRUE(S_ISCHR(after.st_mode));
    EXPECT_EQ(after.st_rdev, node.st_rdev);
    EXPECT_EQ(after.st_ino, node.st_ino);
    EXPECT_EQ(files_in(out_dir_), std::set<std::string>{"4096.dict"});
  }
}

// A FIFO: the whole output comes through it, and it stays a FIFO.
TEST_P(ToolOutputsTest, AFifoIsWrittenAndStays) {
  ASSERT_EQ(::mkfifo(out_.c_str(), 0640), 0);
  const struct stat node = status_of(out_);
  const int fd = ::open(out_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::atomic<bool> done{false};
  std::string bytes;
  std::thread drain([&] {
    char block[65536];
    for (;;) {
      const bool finished = done.load();
      pollfd ready{fd, POLLIN, 0};
      ::poll(&ready, 1, finished ? 0 : 20);
      if ((ready.revents & POLLIN) == 0) {
        if (finished) break;
        continue;
      }
      const ssize_t got = ::read(fd, block, sizeof(block));
      if (got > 0) bytes.append(block, static_cast<std::size_t>(got));
    }
  });
  const TestProcess::Result result = run();
  done = true;
  drain.join();
  ::close(fd);
  EXPECT_TRUE(succeeded(result)) << result.err;
  EXPECT_TRUE(bytes == expected_);
  const struct stat after = status_of(out_);
  EXPECT_TRUE(S_ISFIFO(after.st_mode));
  EXPECT_EQ(after.st_ino, node.st_ino);
  EXPECT_EQ(files_in(out_dir_), std::set<std::string>{"4096.dict"});
}

// A directory where OUT goes, links that loop, a directory that is not
// there, one this user may not write: refused with the system's reason,
// nothing made.
TEST_P(ToolOutputsTest, AnOutThatCannotBeOpenedIsRefusedWithItsReason) {
  std::filesystem::create_directory(out_);
  expect_failure(run(), message("could not open ", EISDIR));
  EXPECT_TRUE(std::filesystem::is_empty(out_));
  std::filesystem::remove(out_);

  ASSERT_EQ(::symlink("4096.dict", out_.c_str()), 0);
  expect_failure(run(), message("could not open ", ELOOP));
  EXPECT_EQ(files_in(out_dir_), std::set<std::string>{"4096.dict"});
  std::filesystem::remove(out_);

  if (::geteuid() == 0) {
    GTEST_SKIP() << "root writes in a directory without write permission";
  }
  ASSERT_EQ(::chmod(out_dir_.c_str(), 0555), 0);
  const TestProcess::Result locked = run();
  ASSERT_EQ(::chmod(out_dir_.c_str(), 0755), 0);
  if (std::string(GetParam().name) == "evaluator") {
    // Checked before the log is read, as the directory.
    expect_failure(locked,
                   "bad --output-dir: " + out_dir_ + ": Permission denied");
  } else {
    expect_failure(locked, message("could not open ", EACCES));
  }
  EXPECT_TRUE(std::filesystem::is_empty(out_dir_));
}

// A file-size limit a byte below the output, one far below it, and the
// output's own size, the last that holds: SIGXFSZ does not end the tool, the
// write fails with status 1, and OUT keeps its old bytes.
TEST_P(ToolOutputsTest, AFileSizeLimitIsAWriteFailureThatLeavesOutAsItWas) {
  for (const rlim_t limit :
       {static_cast<rlim_t>(expected_.size() - 1), rlim_t{512}}) {
    SCOPED_TRACE(limit);
    write_file(out_, "an older output");
    TestProcess::Limits limits;
    limits.file_size = limit;
    expect_failure(run(limits), message("write ", EFBIG));
    EXPECT_EQ(read_file(out_), "an older output");
    EXPECT_EQ(files_in(out_dir_), std::set<std::string>{"4096.dict"});
  }
  TestProcess::Limits fits;
  fits.file_size = expected_.size();
  EXPECT_TRUE(succeeded(run(fits)));
  EXPECT_TRUE(read_file(out_) == expected_);
}

// A filesystem of 64 KiB of this test's own, filled: the write fails with
// the system's reason and OUT keeps its old bytes. Needs the right to mount.
TEST_P(ToolOutputsTest, AFullFilesystemLeavesOutAsItWas) {
  if (::mount("tarnwick-test", out_dir_.c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "mount of a small tmpfs: " << std::strerror(errno)
                 << " (needs CAP_SYS_ADMIN)";
  }
  struct Unmount {
    std::string dir;
    ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
  } unmount{out_dir_};
  write_file(out_, "an older output");
  // The rest of the room taken, to the last block.
  const std::string filler = out_dir_ + "/filler";
  {
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
  }
  expect_failure(run(), message("write ", ENOSPC));
  EXPECT_EQ(read_file(out_), "an older output");
  EXPECT_EQ(files_in(out_dir_), (std::set<std::string>{"4096.dict", "filler"}));
}

// OUT that is the log: by its own name, a symbolic link, a hard link.
// Refused before anything is read, both named, the log as it was.
TEST_P(ToolOutputsTest, OutIsNeverTheInput) {
  const std::string bytes = read_file(log_);
  const struct {
    const char* name;
    std::function<void()> make;
    std::string input;
  } cases[] = {
      {"the log itself", [&] { write_file(out_, bytes); }, out_},
      {"a symbolic link",
       [&] { ASSERT_EQ(::symlink(log_.c_str(), out_.c_str()), 0); }, log_},
      {"a hard link", [&] { ASSERT_EQ(::link(log_.c_str(), out_.c_str()), 0); },
       log_},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(out_);
    c.make();
    expect_failure(run(c.input, out_), out_ + ": is the input " + c.input);
    EXPECT_TRUE(read_file(c.input) == bytes);
    EXPECT_TRUE(read_file(log_) == bytes);
    EXPECT_EQ(files_in(out_dir_), std::set<std::string>{"4096.dict"});
  }
}

// The tool held while it reads its log from a FIFO fed half, then signalled
// (SIGKILL too, which no handler sees): it ends by the signal, and OUT and
// its directory are as they were. The merge tool has its output open by
// then.
TEST_P(ToolOutputsTest, ASignalLeavesOutAsItWas) {
  const std::string fifo = dir_.file("feed.log");
  const std::string bytes = read_file(log_);
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGKILL}) {
    SCOPED_TRACE(strsignal(signal_number));
    struct sigaction disposition {};
    ::sigaction(signal_number, nullptr, &disposition);
    if (disposition.sa_handler == SIG_IGN) continue;  // the tool's too
    write_file(out_, "an older output");
    std::filesystem::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::vector<std::string> argv = GetParam().args(fifo, out_);
    argv.insert(argv.begin(), GetParam().binary);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    TestProcess::Child tool(GetParam().binary, argv, {-1, null, null});
    ::close(null);
    const int feed = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(feed, 0);
    ASSERT_EQ(::write(feed, bytes.data(), bytes.size() / 2),
              static_cast<ssize_t>(bytes.size() / 2));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(::kill(tool.pid(), signal_number), 0);
    const TestProcess::Result result = tool.wait();
    ::close(feed);
    EXPECT_EQ(result.signal, signal_number);
    EXPECT_EQ(read_file(out_), "an older output");
    EXPECT_EQ(files_in(out_dir_), std::set<std::string>{"4096.dict"});
  }
}

// Runs into one OUT at once, from two logs: every run succeeds, and OUT is
// after each one whole output of one of them, never a mix; nothing is left
// beside it.
TEST_P(ToolOutputsTest, RunsAtOnceLeaveOneWholeOutput) {
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(null, 0);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::unique_ptr<TestProcess::Child>> runs;
    for (int i = 0; i < 4; ++i) {
      std::vector<std::string> argv =
          GetParam().args(i % 2 == 0 ? log_ : other_log_, out_);
      argv.insert(argv.begin(), GetParam().binary);
      runs.push_back(std::make_unique<TestProcess::Child>(
          GetParam().binary, argv, TestProcess::Streams{-1, null, null}));
    }
    for (const auto& each : runs) {
      EXPECT_EQ(each->wait().status, 0);
      const std::string bytes = read_file(out_);
      EXPECT_TRUE(bytes == expected_ || bytes == other_expected_);
    }
    EXPECT_EQ(files_in(out_dir_), std::set<std::string>{"4096.dict"});
  }
  ::close(null);
}

// A temporary file of another run beside OUT (one killed where unnamed
// files cannot be made) is warned of, and left; the run succeeds.
TEST_P(ToolOutputsTest, AnotherRunsTemporaryFileIsWarnedOf) {
  const std::string leftover = out_ + GetParam().infix + "Q7x2Lm";
  write_file(leftover, "half an output");
  const TestProcess::Result result = run();
  EXPECT_EQ(result.status, 0);
  const std::string warning = GetParam().binary + ": warning: " + leftover +
                              ": temporary file of another run into " + out_ +
                              ", killed or still running; left as it is\n";
  EXPECT_EQ(result.err.rfind(warning, 0), 0u) << result.err;
  EXPECT_TRUE(read_file(out_) == expected_);
  EXPECT_EQ(read_file(leftover), "half an output");
}

// A log of one record of 256 MiB of zeros, a few KB on disk: each tool holds
// the record once at most beside buffers of a fixed size (64 MiB allowed
// for them and the process), the evaluator its decoded copy besides, and
// recovery, which copies the compressed bytes, not even once.
TEST(HugeRecord, EachToolHoldsItOnce) {
#ifdef TARNWICK_SANITIZED
  GTEST_SKIP() << "sanitizers' shadow memory counts in the peak";
#endif
  constexpr std::uint64_t RECORD = std::uint64_t{256} << 20;
  constexpr std::uint64_t SLACK = std::uint64_t{64} << 20;
  TempDir dir;
  const std::string log = dir.file("huge.log");
  const std::string header{'M', 'S', 'M', 'P', '1', '\0', 0x10, 0, 0, 0};
  write_file(log, tarnwick_test::zstd_frames_with_zeros(header, RECORD));
  write_file(dir.file("raw.dict"), tarnwick_test::random_bytes(4096, 3));
  const std::string merge = TARNWICK_MERGE_LOGS;
  const std::string evaluate = TARNWICK_EVALUATE_DICTIONARY;
  const std::string recover = TARNWICK_RECOVER_LOG;
  const struct {
    const char* name;
    std::vector<std::string> argv;
    std::uint64_t most;
  } cases[] = {
      {"merge",
       {merge, "--jobs=2", "-o", dir.file("merged.log"), log},
       RECORD + SLACK},
      {"merge of a fraction",
       {merge, "--fraction=1", "--jobs=1", "-o", dir.file("merged.log"), log},
       RECORD + SLACK},
      {"merge of a fixed count",
       {merge, "--max-samples=3", "-o", dir.file("merged.log"), log},
       RECORD + SLACK},
      {"evaluator, one row at a time",
       {evaluate, "--jobs=1", log, dir.file("raw.dict")},
       2 * RECORD + SLACK},
      {"recovery", {recover, log, dir.file("saved.log")}, SLACK},
  };
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(null, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestProcess::Child tool(c.argv.front(), c.argv, {-1, null, null});
    rusage usage{};
    EXPECT_EQ(tool.wait(&usage).status, 0);
    const auto peak = static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
    EXPECT_LT(peak, c.most) << "peak " << (peak >> 20) << " MiB";
  }
  ::close(null);
}

INSTANTIATE_TEST_SUITE_P(Tools, ToolOutputsTest, ::testing::ValuesIn(TOOLS),
                         [](const ::testing::TestParamInfo<Tool>& tool) {
                           return std::string(tool.param.name);
                         });

}  // namespace
