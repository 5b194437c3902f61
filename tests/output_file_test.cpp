// The tools' one way to write an output (tools/common/output_file.h), taken
// both ways: unnamed until it is in place, as on Linux, and through a named
// temporary file, as where the filesystem cannot make an unnamed one, which
// the tools' own tests, on Linux, never meet. Each in a scratch directory of
// the test's own.

#include "tools/common/output_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>

#include "tests/support/expectations.h"
#include "tests/support/process.h"
#include "tests/support/scratch.h"

namespace {

using tarnwick_test::read_file;
using tarnwick_test::TempDir;
using tarnwick_test::write_file;

std::set<std::string> files_in(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

class OutputFileTest : public ::testing::TestWithParam<bool> {
 protected:
  ToolSupport::OutputFile open() const {
    return ToolSupport::OutputFile(out_, "test output", ".writing-",
                                   GetParam());
  }
  // What is beside OUT while the output is written: one temporary file of
  // OUT's name, or nothing.
  std::set<std::string> while_written() const {
    std::set<std::string> names = files_in(dir_.path());
    names.erase("out");
    return names;
  }

  TempDir dir_;
  const std::string out_ = dir_.file("out");
};

// Written, nothing of it at OUT until the commit, then all of it, with the
// old file's mode; a temporary file, when there is one, is named as the
// warning of a later run finds it, and is gone after.
TEST_P(OutputFileTest, PutsTheOutputInPlaceOnlyOnCommit) {
  write_file(out_, "old");
  ASSERT_EQ(::chmod(out_.c_str(), 02640), 0);
  {
    ToolSupport::OutputFile output = open();
    output.write("new bytes");
    const std::set<std::string> beside = while_written();
    if (GetParam()) {
      EXPECT_TRUE(beside.empty());
    } else {
      ASSERT_EQ(beside.size(), 1u);
      const std::string name = *beside.begin();
      EXPECT_EQ(name.rfind("out.writing-", 0), 0u) << name;
      EXPECT_EQ(name.size(), std::string("out.writing-").size() + 6);
      // What a second run into OUT would warn of.
      const ToolSupport::OutputFile second = open();
      EXPECT_EQ(second.leftovers(), std::vector<std::string>{dir_.file(name)});
    }
    EXPECT_EQ(read_file(out_), "old");
    output.commit();
  }
  EXPECT_EQ(read_file(out_), "new bytes");
  struct stat info {};
  ASSERT_EQ(::stat(out_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 02640u);
  EXPECT_EQ(files_in(dir_.path()), std::set<std::string>{"out"});
}

// Not committed, by a failure that unwinds: OUT as it was, nothing beside.
TEST_P(OutputFileTest, AnOutputNotCommittedLeavesNothing) {
  write_file(out_, "old");
  try {
    ToolSupport::OutputFile output = open();
    output.write("half");
    throw std::runtime_error("the work failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(read_file(out_), "old");
  EXPECT_EQ(files_in(dir_.path()), std::set<std::string>{"out"});
}

// A signal while the output is written ends the process as the signal
// would, and leaves nothing of the output: the named file is removed by the
// handler, the unnamed one has no name. SIGKILL leaves nothing of an unnamed
// one too.
TEST_P(OutputFileTest, ASignalWhileWritingLeavesNothing) {
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGKILL}) {
    if (signal_number == SIGKILL && !GetParam()) continue;  // no handler
    SCOPED_TRACE(strsignal(signal_number));
    struct sigaction disposition {};
    ::sigaction(signal_number, nullptr, &disposition);
    if (disposition.sa_handler == SIG_IGN) continue;  // the child's too
    write_file(out_, "old");
    const TestProcess::Result result = TestProcess::run_forked([&] {
      ToolSupport::OutputFile output = open();
      output.write("half");
      ::raise(signal_number);
      return 0;
    });
    EXPECT_EQ(result.signal, signal_number);
    EXPECT_EQ(read_file(out_), "old");
    EXPECT_EQ(files_in(dir_.path()), std::set<std::string>{"out"});
  }
}

INSTANTIATE_TEST_SUITE_P(OutputFile, OutputFileTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& way) {
                           return way.param ? "Unnamed" : "Named";
                         });

}  // namespace
