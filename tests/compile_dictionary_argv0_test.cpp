// tarnwick-compile-dictionary under an argv[0] other than its path: usage
// text and error lines carry argv[0] as received, the summary line does not.
// Kept out of the valgrind run, which passes the program's path as argv[0].

#include <string>

#include "gtest/gtest.h"
#include "tests/compile_dictionary_fixture.h"

namespace compile_dictionary_test {
namespace {

TEST_F(CompileDictionaryTest, MessagesUseArgv0Unaltered) {
  const std::string missing = dir.file("missing.log");
  for (const std::string program :
       {"tarnwick-compile-dictionary", "./bin/../compile", "", "odd name  ",
        "/no/such/dir/tool"}) {
    SCOPED_TRACE("argv[0] = '" + program + "'");
    TestProcess::Result result = compile({}, program);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, usage_text(program));
    result = compile({"-h"}, program);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, usage_text(program));
    expect_failure(compile({"-s", "12k", log_path, out_path}, program),
                   "bad --dict-size: 12k", program);
    expect_failure(compile({missing, out_path}, program),
                   "could not open file: " + missing, program);
  }
  EXPECT_FALSE(file_exists(out_path));
}

TEST_F(CompileDictionaryTest, SummaryKeepsTheToolNameUnderAnotherArgv0) {
  expect_success(
      compile({"-s", "4096", log_path, out_path}, "/opt/somewhere/dictc"),
      out_path, reference_dictionary(SAMPLE_COUNT, CAPACITY), SAMPLE_COUNT);
}

}  // namespace
}  // namespace compile_dictionary_test
