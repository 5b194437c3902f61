// The number options of every tool, run as its users run them: one rule for
// --jobs and for absurd sizes in the evaluation and merge tools, and the
// dictionary compiler's own rule, strtoull's, which it keeps. A value
// that passes is seen to pass by the run going on to read its missing log.

#include <zstd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/expectations.h"
#include "tests/support/process.h"
#include "tests/support/scratch.h"

namespace {

const std::string EVALUATOR = TARNWICK_EVALUATE_DICTIONARY;
const std::string MERGER = TARNWICK_MERGE_LOGS;
const std::string COMPILER = TARNWICK_COMPILE_DICTIONARY;

class ToolOptionsTest : public ::testing::Test {
 protected:
  // `option` + `value` given to `tool`, on a log that does not exist.
  TestProcess::Result run(const std::string& tool, const std::string& option,
                          const std::string& value) const {
    std::vector<std::string> argv = {tool};
    if (tool == EVALUATOR) {
      // --train needs the second form; --seed needs --tune there.
      if (option != "--train") argv.push_back("--train=1024");
      argv.push_back("--tune");
      argv.push_back(option + "=" + value);
      argv.push_back(missing);
    } else if (tool == MERGER) {
      argv.insert(argv.end(),
                  {"-o", dir.file("out.log"), option + "=" + value, missing});
    } else {
      argv.insert(argv.end(),
                  {option + "=" + value, missing, dir.file("out.dict")});
    }
    return TestProcess::run(tool, argv);
  }

  // Accepted: the run goes on and stops at the log, named once.
  void expect_accepted(const TestProcess::Result& result,
                       const std::string& tool) const {
    TestProcess::expect_tool_failure(result, tool,
                                     "could not open file: " + missing);
  }

  tarnwick_test::TempDir dir;
  const std::string missing = dir.file("missing.log");
};

struct Verdict {
  const char* value;
  bool accepted;
};

TEST_F(ToolOptionsTest, JobsHaveTheSameBoundsInEveryTool) {
  const Verdict verdicts[] = {
      {"1", true},      {"4096", true},
      {"+7", true},     {"0", false},
      {"4097", false},  {"-1", false},
      {"-4095", false}, {"18446744073709551616", false},
      {"two", false},
  };
  for (const std::string& tool : {EVALUATOR, MERGER}) {
    for (const Verdict& verdict : verdicts) {
      SCOPED_TRACE(tool + " --jobs=" + verdict.value);
      const TestProcess::Result result = run(tool, "--jobs", verdict.value);
      if (verdict.accepted) {
        expect_accepted(result, tool);
      } else {
        TestProcess::expect_tool_failure(
            result, tool, std::string("bad --jobs: ") + verdict.value);
      }
    }
  }
}

TEST_F(ToolOptionsTest, AbsurdSizesAreBadValues) {
  // zstd reaches no dictionary byte beyond its largest window.
  const std::uint64_t largest =
      std::uint64_t{1} << ZSTD_cParam_getBounds(ZSTD_c_windowLog).upperBound;
  const struct {
    std::string tool;
    std::string option;
    std::string value;
    bool accepted;
  } cases[] = {
      {EVALUATOR, "--train", "-1", false},
      {EVALUATOR, "--train", "99999999999999", false},
      {EVALUATOR, "--train", std::to_string(largest + 1), false},
      {EVALUATOR, "--train", std::to_string(largest), true},
      {EVALUATOR, "--train", "1024,-1", false},
      {EVALUATOR, "--skip", "-1", false},
      {EVALUATOR, "--max-samples", " -3", false},
      {EVALUATOR, "--train-samples", "-1", false},
      {EVALUATOR, "--seed", "-1", false},
      {EVALUATOR, "--max-samples", "18446744073709551615", true},
      {MERGER, "--max-samples", "-1", false},
      {MERGER, "--seed", "-1", false},
      {MERGER, "--max-samples", "18446744073709551615", true},
      {MERGER, "--seed", "18446744073709551615", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.option + "=" + c.value);
    const TestProcess::Result result = run(c.tool, c.option, c.value);
    if (c.accepted) {
      expect_accepted(result, c.tool);
    } else {
      TestProcess::expect_tool_failure(result, c.tool,
                                       "bad " + c.option + ": " + c.value);
    }
  }
}

// The compiler's numbers follow strtoull, minus sign included.
TEST_F(ToolOptionsTest, TheCompilerKeepsStrtoullsNumbers) {
  const Verdict verdicts[] = {
      {"-1", true},
      {"99999999999999", true},
      {"18446744073709551615", true},
      {" +5", true},
      {"18446744073709551616", false},
      {"-", false},
  };
  for (const char* option : {"--dict-size", "--max-samples"}) {
    for (const Verdict& verdict : verdicts) {
      SCOPED_TRACE(std::string(option) + "=" + verdict.value);
      const TestProcess::Result result = run(COMPILER, option, verdict.value);
      if (verdict.accepted) {
        expect_accepted(result, COMPILER);
      } else {
        TestProcess::expect_tool_failure(
            result, COMPILER,
            std::string("bad ") + option + ": " + verdict.value);
      }
    }
  }
}

}  // namespace
