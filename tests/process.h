// The process runner lives with the rest of the shared test support; what
// the tool tests expect of a failed run is kept next to it.

#ifndef TARNWICK_TESTS_PROCESS_H_
#define TARNWICK_TESTS_PROCESS_H_

#include <gtest/gtest.h>

#include <string>

#include "tests/support/process.h"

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

#endif  // TARNWICK_TESTS_PROCESS_H_
