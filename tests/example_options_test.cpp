// The example programs' command lines as a user types them: -h and --help
// print the usage and do nothing else, a mistyped option is refused with
// status 2 and never taken for a file name, and "--" lets a file name start
// with a dash.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "network/state_samples.h"
#include "tests/support/process.h"
#include "tests/support/scratch.h"

namespace {

using tarnwick_test::TempDir;

// Runs the example programs as child processes and compares their exit status, standard output and
// standard error with what a user should see. The table from programs() drives the loops, so a new
// entry is tested by them without further code. The fixture's run() starts a program in the
// scratch directory and checks that nothing was written there. The usage text that the tests
// compare against comes from the programs' own -h output. The last test records a log, so it
// bypasses run().
struct Program {
  const char* name;
  const char* path;
  // Keep the trailing "=", since the names are searched for in that form in the usage text.
  std::vector<std::string> options;  // each "--NAME=" it takes
  // Zero also selects the cases for option-taking programs in RefusesWhatItDoesNotTake, which need
  // --port and --seed. A program with a larger value must require at least one operand.
  std::size_t max_operands;
};

// The order matters: RefusesBadValues picks the server and the client by index, 2 and 3.
const std::vector<Program>& programs() {
  static const std::vector<Program> all = {
      // LOG [COUNT [SEED]]
      {"tarnwick-record-example", TARNWICK_RECORD_EXAMPLE, {}, 3},
      // DICTIONARY [EXPECTED_ID]
      {"tarnwick-load-example", TARNWICK_LOAD_EXAMPLE, {}, 2},
      {"tarnwick-stream-server",
       TARNWICK_STREAM_SERVER,
       {"--port=", "--clients=", "--states=", "--tick-ms=", "--loss=",
        "--seed=", "--dictionary=", "--write-dictionary="},
       0},
      {"tarnwick-stream-client",
       TARNWICK_STREAM_CLIENT,
       {"--port=", "--seed=", "--dictionary=", "--loss=", "--delay-ms=",
        "--decoded=", "--restart-at="},
       0},
  };
  return all;
}

class ExampleOptionsTest : public testing::Test {
 protected:
  // Runs `program` with `arguments` inside the scratch directory, which must
  // stay empty.
  TestProcess::Result run(const Program& program,
                          const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {program.name};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const TestProcess::Result result =
        TestProcess::run(program.path, argv, {}, directory_.path());
    // An EXPECT, because the ASSERT macros return void and cannot be used in a function that
    // returns a result.
    EXPECT_TRUE(directory_.empty()) << "a file was left behind";
    return result;
  }

  std::string usage(const Program& program) { return run(program, {"-h"}).out; }

  TempDir directory_;
};

TEST_F(ExampleOptionsTest, HelpPrintsTheUsageAndDoesNothingElse) {
  for (const Program& program : programs()) {
    SCOPED_TRACE(program.name);
    const std::string text = usage(program);
    // Searching backwards from position 0 can match only at the start, so this is a prefix check.
    EXPECT_EQ(text.rfind(std::string("Usage: ") + program.name + " ", 0), 0u)
        << text;
    for (const std::string& option : program.options) {
      EXPECT_NE(text.find("  " + option), std::string::npos) << option;
    }
    // Anywhere on the line, and before any other argument is looked at.
    for (const std::vector<std::string>& arguments :
         std::vector<std::vector<std::string>>{{"--help"},
                                               {"game.log", "-h"},
                                               {"game.log", "--help", "9"},
                                               {"--bogus", "--help"}}) {
      // The last argument list shows that help wins over an error: "--bogus" alone ends in status
      // 2 in the next test.
      const TestProcess::Result result = run(program, arguments);
      EXPECT_EQ(result.status, 0) << arguments[0];
      EXPECT_EQ(result.out, text);
      EXPECT_EQ(result.err, "");
    }
  }
}

TEST_F(ExampleOptionsTest, RefusesWhatItDoesNotTake) {
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  };
  for (const Program& program : programs()) {
    SCOPED_TRACE(program.name);
    const std::string text = usage(program);
    std::vector<Case> cases = {
        {{"--bogus"}, "unknown option: --bogus"},
        {{"-x", "game.log"}, "unknown option: -x"},
        {{"--help=yes"}, "unknown option: --help=yes"},
        {{"--h"}, "unknown option: --h"},
    };
    if (program.max_operands > 0) {
      cases.push_back({{}, "missing operand"});
      // One operand more than allowed: a maximum of 2 gives "1", "1", "extra", and the message
      // must name the surplus one. No file "1" exists in the scratch directory, so the count has
      // to be checked before a file is opened.
      std::vector<std::string> too_many(program.max_operands + 1, "1");
      too_many.back() = "extra";
      cases.push_back({too_many, "unexpected operand: extra"});
      cases.push_back({{"a", "--port=1"}, "unknown option: --port=1"});
    } else {
      cases.push_back({{"--port"}, "option --port needs a value: --port=..."});
      cases.push_back({{"--seed"}, "option --seed needs a value: --seed=..."});
      cases.push_back({{"extra"}, "unexpected operand: extra"});
      // The second "--port=" comes after "--", so it must be refused as an operand, not parsed as
      // an option.
      cases.push_back(
          {{"--port=1", "--", "--port=2"}, "unexpected operand: --port=2"});
    }
    for (const Case& c : cases) {
      const TestProcess::Result result = run(program, c.arguments);
      EXPECT_EQ(result.status, 2) << c.message;
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err,
                std::string(program.name) + ": " + c.message + "\n" + text);
    }
  }
}

// A value out of range is an error of status 1, found before any socket
// is opened or any file written.
TEST_F(ExampleOptionsTest, RefusesBadValues) {
  struct Case {
    const Program& program;
    std::vector<std::string> arguments;
    std::string message;
  };
  const Program& server = programs()[2];
  const Program& client = programs()[3];
  // A server that started work before checking its values could leave this file behind, and run()
  // would then fail the test.
  const std::string write = "--write-dictionary=w.dict";
  const std::vector<Case> cases = {
      {server, {"--states=ten", write}, "bad --states: ten"},
      {server, {"--states=-1", write}, "bad --states: -1"},
      {server, {"--states=", write}, "bad --states: "},
      {server, {"--loss=100", write}, "bad --loss: 100"},
      {server, {"--clients=0", write}, "bad --clients: 0"},
      {server, {"--port=65536", write}, "bad --port: 65536"},
      {server, {"--tick-ms=60001", write}, "bad --tick-ms: 60001"},
      {client, {"--loss=100"}, "bad --loss: 100"},
      {client, {"--delay-ms=60001"}, "bad --delay-ms: 60001"},
      {client, {"--port=0"}, "bad --port: 0"},
      {client, {"--port=65536"}, "bad --port: 65536"},
      {client, {"--seed=+7"}, "bad --seed: +7"},
      {client, {"--decoded=decoded.log", "--loss=x"}, "bad --loss: x"},
      {client, {"--restart-at=-1"}, "bad --restart-at: -1"},
  };
  for (const Case& c : cases) {
    const TestProcess::Result result = run(c.program, c.arguments);
    EXPECT_EQ(result.status, 1) << c.arguments[0];
    EXPECT_EQ(result.out, "");
    // Unlike a refused option, a bad value is reported without the usage text after it.
    EXPECT_EQ(result.err,
              std::string(c.program.name) + ": " + c.message + "\n");
  }
}

// The README describes every option that a program's usage lists, each as
// `--NAME=`.
TEST_F(ExampleOptionsTest, TheReadmeDescribesEveryOption) {
  const std::string readme = tarnwick_test::read_file(TARNWICK_README);
  for (const Program& program : programs()) {
    SCOPED_TRACE(program.name);
    const std::string text = usage(program);
    std::size_t listed = 0;
    for (std::size_t at = text.find("\n  --"); at != std::string::npos;
         at = text.find("\n  --", at + 1)) {
      const std::size_t equals = text.find('=', at);
      // Must stop the test here: with npos the length below would wrap around and take the rest of
      // the text.
      ASSERT_NE(equals, std::string::npos);
      // Skips the newline and two spaces. For "\n  --port=" the "=" is at at + 9, so the length is
      // 7 and the result "--port=".
      const std::string option = text.substr(at + 3, equals + 1 - (at + 3));
      EXPECT_NE(readme.find("`" + option), std::string::npos) << option;
      ++listed;
    }
    // Catches an option that the usage lists but the table lacks; the help test catches the
    // reverse.
    EXPECT_EQ(listed, program.options.size());
    EXPECT_NE(readme.find(std::string("`") + program.name), std::string::npos);
  }
}

// After "--" everything is an operand, so a log may be named "-h".
TEST_F(ExampleOptionsTest, TakesOperandsThatStartWithADashAfterTwoDashes) {
  const std::vector<std::string> argv = {"tarnwick-record-example", "--", "-h",
                                         "3"};
  // Called directly because run() would report the recorded log as a file left behind.
  const TestProcess::Result result =
      TestProcess::run(TARNWICK_RECORD_EXAMPLE, argv, {}, directory_.path());
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(Network::read_state_sample_file(directory_.file("-h")).size(), 3u);
  EXPECT_EQ(result.out.rfind("recorded 3 samples (", 0), 0u) << result.out;
}

}  // namespace
