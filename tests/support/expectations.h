// What the tests expect, in GoogleTest's terms: the message a call ends
// with, a file that must be left as it was, and a tool's failure as its users
// see it. Tests only (the benchmarks and fuzz harnesses have no GoogleTest).

#ifndef TARNWICK_TESTS_SUPPORT_EXPECTATIONS_H_
#define TARNWICK_TESTS_SUPPORT_EXPECTATIONS_H_

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/scratch.h"

namespace tarnwick_test {

// What error_of returns for a call that throws nothing.
inline const std::string NO_ERROR = "<no error>";

// The message of the std::runtime_error that `call` throws, or NO_ERROR.
template <typename Call>
std::string error_of(Call&& call) {
  try {
    call();
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return NO_ERROR;
}

// A file standing where a program may write, with an old timestamp, so that
// any open for writing shows in its modification time.
class Preexisting {
 public:
  explicit Preexisting(std::string path, std::string content = "older\n")
      : path_(std::move(path)), content_(std::move(content)) {
    write_file(path_, content_);
    const timespec times[2] = {{OLD_TIME, 0}, {OLD_TIME, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, path_.c_str(), times, 0), 0);
  }

  void expect_untouched() const {
    struct stat info {};
    ASSERT_EQ(::stat(path_.c_str(), &info), 0) << path_ << " was removed";
    EXPECT_TRUE(read_file(path_) == content_) << path_ << " was changed";
    EXPECT_EQ(info.st_mtim.tv_sec, OLD_TIME) << path_;
    EXPECT_EQ(info.st_mtim.tv_nsec, 0) << path_;
  }

 private:
  static constexpr time_t OLD_TIME = 1000000000;
  std::string path_;
  std::string content_;
};

// Appends the lines of `text` to `lines`, each of which must end in a newline;
// call under ASSERT_NO_FATAL_FAILURE.
inline void split_lines(const std::string& text,
                        std::vector<std::string>& lines) {
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "an unfinished line";
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

}  // namespace tarnwick_test

namespace TestProcess {

// A tool that failed as its users see it: status 1, nothing on standard
// output and the one line "PROGRAM: message" on standard error.
inline void expect_tool_failure(const Result& result,
                                const std::string& program,
                                const std::string& message) {
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, program + ": " + message + "\n");
}

}  // namespace TestProcess

#endif  // TARNWICK_TESTS_SUPPORT_EXPECTATIONS_H_
