// The tools under an argv[0] other than their path: usage text and error
// lines carry argv[0] as received, the summary lines do not. Kept out of the
// valgrind run, which passes the program's path as argv[0].

#include <string>

#include "gtest/gtest.h"
#include "network/state_samples.h"
#include "tests/support/compile_dictionary_fixture.h"
#include "tests/support/recover_log_fixture.h"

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

// The evaluation tool's messages take argv[0] the same way.
TEST_F(CompileDictionaryTest, EvaluationMessagesUseArgv0Unaltered) {
  const std::string program = "some/other-name";
  TestProcess::Result result =
      TestProcess::run(TARNWICK_EVALUATE_DICTIONARY, {program});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err.rfind("Usage: " + program + " [", 0), 0u) << result.err;
  result = TestProcess::run(TARNWICK_EVALUATE_DICTIONARY,
                            {program, "--skip=x", log_path, log_path});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, program + ": bad --skip: x\n");
}

}  // namespace
}  // namespace compile_dictionary_test

namespace recover_log_test {
namespace {

// Usage text and error lines carry argv[0] as received; the summary line
// the tool's own name.
TEST_F(RecoverLogToolTest, MessagesUseArgv0Unaltered) {
  for (const std::string program : {"recover", "./x/../odd name", ""}) {
    SCOPED_TRACE("argv[0] = '" + program + "'");
    EXPECT_EQ(recover({}, program).err, usage(program));
    write_file(in_path, "not a log");
    const TestProcess::Result failed = recover({in_path, out_path}, program);
    EXPECT_EQ(failed.err, program + ": " + in_path + ": " + error_of([&] {
                            Network::read_state_sample_file(in_path);
                          }) + "\n");
    write_file(in_path, zstd_frame(log_content({"abc"})));
    EXPECT_EQ(recover({in_path, out_path}, program).err,
              summary(1, out_path, true, 0));
  }
}

}  // namespace
}  // namespace recover_log_test
