// What tarnwick-merge-logs does to what OUT names, run as its users run it in
// a scratch directory of the test's own: a device node, a FIFO or a socket is
// written as it is and stays what it was; a symbolic link stays, and its
// target gets the log; an existing file keeps its mode and owner; a signal
// or a file-size limit mid-merge leaves OUT as it was and no temporary file.
// Every log written is read back with the independent oracle. Not run under
// valgrind: signals and file-size limits would act on valgrind itself.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/merge_logs_fixture.h"

namespace {

using merge_logs_test::files_in;
using merge_logs_test::MergeLogsTest;
using merge_logs_test::Samples;
using merge_logs_test::TOOL;
using tarnwick_test::read_file;
using tarnwick_test::write_file;

// What arrives on `fd`, a FIFO held open non-blocking, or a listening
// socket and then the one connection it takes, until `done` is set and
// nothing more waits: never blocked for ever by a tool that wrote
// elsewhere.
std::string collect(int fd, bool listening, const std::atomic<bool>& done) {
  std::string bytes;
  int from = listening ? -1 : fd;
  char block[65536];
  for (;;) {
    const bool finished = done.load();
    pollfd ready{from >= 0 ? from : fd, POLLIN, 0};
    ::poll(&ready, 1, finished ? 0 : 20);
    if ((ready.revents & (POLLIN | POLLHUP)) == 0) {
      if (finished) break;
      continue;
    }
    if (from < 0) {
      from = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (from < 0) break;
      continue;
    }
    const ssize_t got = ::read(from, block, sizeof(block));
    if (got > 0) {
      bytes.append(block, static_cast<std::size_t>(got));
    } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
      break;
    }
  }
  if (listening && from >= 0) ::close(from);
  return bytes;
}

// Whether process `pid` holds open a file in `dir` that it writes: one
// without a name yet, or a temporary file beside OUT. Waits for it a while.
bool writing_into(pid_t pid, const std::string& dir) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  for (int i = 0; i < 2000; ++i) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(fds, error)) {
      const std::string target =
          std::filesystem::read_symlink(entry.path(), error).string();
      if (target.rfind(dir + "/", 0) == 0 &&
          (target.find(" (deleted)") != std::string::npos ||
           target.find(".merging-") != std::string::npos)) {
        return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

struct stat status_of(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info;
}

class MergeLogsOutputTest : public MergeLogsTest {
 protected:
  void SetUp() override {
    logs_ = tagged_logs({3000, 0, 2500}, 20);
    for (std::size_t i = 0; i < 3000; ++i) {
      expected_.push_back(merge_logs_test::tagged_sample(0, i, 20));
    }
    for (std::size_t i = 0; i < 2500; ++i) {
      expected_.push_back(merge_logs_test::tagged_sample(2, i, 20));
    }
  }

  std::vector<std::string> merge_args(const std::string& output,
                                      const std::string& option = "--jobs=2") {
    std::vector<std::string> args = {option, "-o", output};
    args.insert(args.end(), logs_.begin(), logs_.end());
    return args;
  }

  std::string success() const {
    return summary(expected_.size(), out_, expected_.size(), logs_.size());
  }

  std::vector<std::string> logs_;
  Samples expected_;
};

// Nodes made here with the numbers of /dev/null and /dev/full: written as
// they are, never replaced, nothing beside them.
TEST_F(MergeLogsOutputTest, DeviceNodesAreWrittenAndStay) {
  const struct {
    const char* name;
    unsigned minor;
    int status;
    std::string err;
  } cases[] = {
      {"null", 3, 0, success()},
      {"full", 7, 1,
       TOOL + ": " + out_ +
           ": write state sample log: No space left on device\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(out_);
    if (::mknod(out_.c_str(), S_IFCHR | 0666, makedev(1, c.minor)) != 0) {
      GTEST_SKIP() << "mknod of a character device: " << std::strerror(errno)
                   << " (needs CAP_MKNOD)";
    }
    const int probe = ::open(out_.c_str(), O_WRONLY | O_CLOEXEC);
    if (probe < 0) {
      GTEST_SKIP() << "a device node in the scratch directory cannot be "
                      "opened (a nodev mount?): "
                   << std::strerror(errno);
    }
    ::close(probe);
    const std::set<std::string> before = files_in(dir_.path());
    const struct stat node = status_of(out_);
    const TestProcess::Result result = run_tool(merge_args(out_));
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.err, c.err);
    const struct stat after = status_of(out_);
    EXPECT_TRUE(S_ISCHR(after.st_mode));
    EXPECT_EQ(after.st_rdev, node.st_rdev);
    EXPECT_EQ(after.st_ino, node.st_ino);
    EXPECT_EQ(after.st_mode, node.st_mode);
    EXPECT_EQ(files_in(dir_.path()), before);
  }
}

// A FIFO and a listening socket: the whole log comes through them, read
// back here, and they stay what they were.
TEST_F(MergeLogsOutputTest, FifosAndSocketsAreWrittenAndStay) {
  for (const bool socket : {false, true}) {
    SCOPED_TRACE(socket ? "a socket" : "a FIFO");
    std::filesystem::remove(out_);
    int listening = -1;
    if (socket) {
      listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(listening, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      ASSERT_LT(out_.size(), sizeof(address.sun_path));
      std::memcpy(address.sun_path, out_.c_str(), out_.size() + 1);
      ASSERT_EQ(::bind(listening, reinterpret_cast<const sockaddr*>(&address),
                       sizeof(address)),
                0);
      ASSERT_EQ(::listen(listening, 1), 0);
    } else {
      ASSERT_EQ(::mkfifo(out_.c_str(), 0640), 0);
    }
    const struct stat node = status_of(out_);
    const std::set<std::string> before = files_in(dir_.path());
    // Held open for reading and writing, the FIFO never blocks the open of
    // either side; a tool that wrote elsewhere leaves nothing in it.
    const int fd = socket
                       ? listening
                       : ::open(out_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::atomic<bool> done{false};
    std::string bytes;
    std::thread drain([&] { bytes = collect(fd, socket, done); });
    const TestProcess::Result result = run_tool(merge_args(out_));
    done = true;
    drain.join();
    ::close(fd);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, success());
    EXPECT_EQ(decoded(bytes), expected_);
    const struct stat after = status_of(out_);
    EXPECT_EQ(after.st_mode, node.st_mode);
    EXPECT_EQ(after.st_ino, node.st_ino);
    EXPECT_EQ(files_in(dir_.path()), before);
  }
}

// OUT a link, to a file, through another link into another directory, or
// dangling: the link stays as it was and its final target gets the log,
// with the target's mode; nothing is left beside the link or the target.
TEST_F(MergeLogsOutputTest, SymbolicLinksStayAndTheirTargetIsWritten) {
  const std::string elsewhere = dir_.file("elsewhere");
  std::filesystem::create_directory(elsewhere);
  const std::string target = elsewhere + "/target.log";
  const std::string hop = dir_.file("hop");
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // path, text
    bool target_exists;
  } cases[] = {
      {"a relative link to a file", {{out_, "elsewhere/target.log"}}, true},
      {"a link to a link to a file", {{out_, hop}, {hop, target}}, true},
      {"a dangling link", {{out_, "elsewhere/target.log"}}, false},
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
      write_file(target, "an older merged log");
      ASSERT_EQ(::chmod(target.c_str(), 0604), 0);
    }
    const std::set<std::string> here = files_in(dir_.path());
    const TestProcess::Result result = run_tool(merge_args(out_));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, success());
    for (const auto& link : c.links) {
      EXPECT_TRUE(S_ISLNK(status_of(link.first).st_mode)) << link.first;
      EXPECT_EQ(std::filesystem::read_symlink(link.first).string(),
                link.second);
    }
    EXPECT_EQ(read_back(target), expected_);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    const mode_t mode = c.target_exists ? 0604 : 0666 & ~mask;
    EXPECT_EQ(status_of(target).st_mode & 07777, mode);
    EXPECT_EQ(files_in(dir_.path()), here);
    EXPECT_EQ(files_in(elsewhere), std::set<std::string>{"target.log"});
  }
}

// An existing OUT keeps its permission bits, and, for root, its owner and
// group; a new one gets the mode a new file gets.
TEST_F(MergeLogsOutputTest, AnExistingOutKeepsItsModeAndOwner) {
  const bool root = ::geteuid() == 0;
  // Set-user-ID, set-group-ID and sticky bits too: a tool that kept only
  // the 0777 bits would drop them.
  for (const mode_t mode :
       {0600U, 0640U, 0604U, 0751U, 02750U, 01604U, 04755U, 07711U}) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    write_file(out_, "an older merged log");
    const uid_t owner = root ? 4242 : ::geteuid();
    const gid_t group = root ? 4343 : ::getegid();
    // The owner first: chown(2) clears the set-ID bits.
    if (root) {
      ASSERT_EQ(::chown(out_.c_str(), owner, group), 0);
    }
    ASSERT_EQ(::chmod(out_.c_str(), mode), 0);
    ASSERT_EQ(status_of(out_).st_mode & 07777, mode);
    const TestProcess::Result result = run_tool(merge_args(out_));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(read_back(out_), expected_);
    const struct stat after = status_of(out_);
    EXPECT_EQ(after.st_mode & 07777, mode);
    EXPECT_EQ(after.st_uid, owner);
    EXPECT_EQ(after.st_gid, group);
  }
  std::filesystem::remove(out_);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ASSERT_EQ(run_tool(merge_args(out_)).status, 0);
  EXPECT_EQ(status_of(out_).st_mode & 07777, 0666 & ~mask);
}

// The tool held mid-merge by a log it reads from a FIFO fed here, then
// signalled: it ends by that signal, nothing of its output is left, OUT is
// as it was. Under each pipeline, and for SIGKILL, which no handler sees.
TEST_F(MergeLogsOutputTest, ASignalMidMergeLeavesNoTemporaryFile) {
  const std::string fifo = dir_.file("feed.log");
  const std::string bytes = read_file(logs_[0]);
  const struct {
    int signal_number;
    const char* option;
  } cases[] = {
      {SIGINT, "--jobs=2"},
      {SIGTERM, "--max-samples=10"},
      {SIGHUP, "--fraction=0.5"},
      {SIGKILL, "--jobs=3"},
  };
  std::vector<std::string> ignored;
  for (const auto& c : cases) {
    SCOPED_TRACE(strsignal(c.signal_number));
    struct sigaction disposition {};
    ::sigaction(c.signal_number, nullptr, &disposition);
    if (disposition.sa_handler == SIG_IGN) {
      // Ignored here, so in the tool too, which keeps it ignored.
      ignored.push_back(strsignal(c.signal_number));
      continue;
    }
    write_file(out_, "an older merged log");
    std::filesystem::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::set<std::string> before = files_in(dir_.path());
    std::vector<std::string> argv = {TOOL, c.option, "-o",
                                     out_, logs_[0], fifo};
    TestProcess::Child tool(TOOL, argv);
    // Half a log, and the FIFO held open: the tool waits for the rest.
    const int feed = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(feed, 0);
    ASSERT_EQ(::write(feed, bytes.data(), bytes.size() / 2),
              static_cast<ssize_t>(bytes.size() / 2));
    EXPECT_TRUE(writing_into(tool.pid(), dir_.path()));
    ASSERT_EQ(::kill(tool.pid(), c.signal_number), 0);
    const TestProcess::Result result = tool.wait();
    ::close(feed);
    EXPECT_EQ(result.signal, c.signal_number);
    EXPECT_EQ(files_in(dir_.path()), before);
    EXPECT_EQ(read_file(out_), "an older merged log");
  }
  if (!ignored.empty()) {
    GTEST_SKIP() << "ignored by this process, so by the tool: "
                 << ignored.front();
  }
}

// A file-size limit one byte below the merged log: whether the tool starts
// with SIGXFSZ ignored or at its default action, the last write fails and
// the tool reports it with status 1. OUT keeps its old bytes and no
// temporary file stays; a tool that renamed before the log was complete would
// leave a truncated OUT. A limit of 64 KiB on logs of many MiB fails the writer
// while the readers wait for room: they must stop, not hang the tool.
TEST_F(MergeLogsOutputTest, AFailedWriteLeavesOutAsItWas) {
  ASSERT_EQ(run_tool(merge_args(out_)).status, 0);
  const auto size = static_cast<rlim_t>(read_file(out_).size());
  std::vector<std::string> big_logs = {"--jobs=3", "-o", out_};
  for (std::size_t log = 0; log < 3; ++log) {
    Samples samples;
    for (std::size_t i = 0; i < 25000; ++i) {
      samples.push_back(merge_logs_test::tagged_sample(log, i, 300));
    }
    big_logs.push_back(
        write_log("big" + std::to_string(log) + ".log", samples));
  }
  const struct {
    const char* option;
    bool ignore_sigxfsz;
    bool early;
  } cases[] = {
      {"--jobs=1", true, false},      {"--max-samples=100000", true, false},
      {"--fraction=1", false, false}, {"--fraction=0.9", true, true},
      {"--fraction=1", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.option) +
                 (c.ignore_sigxfsz ? ", SIGXFSZ ignored" : "") +
                 (c.early ? ", early" : ""));
    write_file(out_, "an older merged log");
    const std::set<std::string> before = files_in(dir_.path());
    TestProcess::Result result;
    {
      // Set here for the child to inherit: a limit, and an ignored
      // disposition, pass through fork and exec.
      rlimit old_limit{};
      ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
      if (old_limit.rlim_max != RLIM_INFINITY && old_limit.rlim_max < size) {
        GTEST_SKIP() << "the file-size limit is below the merged log's size";
      }
      const rlimit limit{c.early ? 65536 : size - 1, old_limit.rlim_max};
      struct sigaction old_action {};
      struct sigaction action {};
      action.sa_handler = c.ignore_sigxfsz ? SIG_IGN : SIG_DFL;
      ::sigaction(SIGXFSZ, &action, &old_action);
      ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
      std::vector<std::string> args = merge_args(out_, c.option);
      if (c.early) {
        args = big_logs;
        args.insert(args.begin(), c.option);
      }
      result = run_tool(args);
      ::setrlimit(RLIMIT_FSIZE, &old_limit);
      ::sigaction(SIGXFSZ, &old_action, nullptr);
    }
    TestProcess::expect_tool_failure(
        result, TOOL, out_ + ": write state sample log: File too large");
    EXPECT_EQ(read_file(out_), "an older merged log");
    EXPECT_EQ(files_in(dir_.path()), before);
  }
}

// A temporary file that an earlier run left beside OUT (killed where no
// unnamed file could be made) is warned of, named in full, and left as it
// is; the run goes on and succeeds. A name that only looks alike is not.
TEST_F(MergeLogsOutputTest, ATemporaryFileOfAnotherRunIsWarnedOf) {
  const std::string leftover = out_ + ".merging-Ab12Z9";
  write_file(leftover, "half a log");
  write_file(out_ + ".merging-Ab12Z", "not one: five characters");
  write_file(out_ + ".merging-Ab12Z9x", "not one: seven characters");
  const TestProcess::Result result = run_tool(merge_args(out_));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, TOOL + ": warning: " + leftover +
                            ": temporary file of another run into " + out_ +
                            ", killed or still running; left as it is\n" +
                            success());
  EXPECT_EQ(read_back(out_), expected_);
  EXPECT_EQ(read_file(leftover), "half a log");
}

// Runs into one OUT at once, of different logs: OUT is, at every moment
// that a run has ended, one whole merged log of one of them, never a mix.
TEST_F(MergeLogsOutputTest, RunsAtOnceLeaveOneWholeLog) {
  Samples other;
  for (std::size_t i = 0; i < 4000; ++i) {
    other.push_back(merge_logs_test::tagged_sample(7, i, 40));
  }
  const std::string other_log = write_log("other.log", other);
  const std::set<std::string> before = files_in(dir_.path());
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(null, 0);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::unique_ptr<TestProcess::Child>> runs;
    for (int i = 0; i < 4; ++i) {
      std::vector<std::string> argv = {TOOL, "--jobs=2", "-o", out_};
      if (i % 2 == 0) {
        argv.insert(argv.end(), logs_.begin(), logs_.end());
      } else {
        argv.push_back(other_log);
      }
      runs.push_back(std::make_unique<TestProcess::Child>(
          TOOL, argv, TestProcess::Streams{-1, null, null}));
    }
    for (const auto& run : runs) {
      EXPECT_EQ(run->wait().status, 0);
      const Samples merged = read_back(out_);
      EXPECT_TRUE(merged == expected_ || merged == other);
    }
    std::set<std::string> after = before;
    after.insert("merged.log");
    EXPECT_EQ(files_in(dir_.path()), after);
  }
  ::close(null);
}

}  // namespace
