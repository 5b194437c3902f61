// tarnwick-compile-dictionary run as its users run it, under valgrind too
// (see CMakeLists.txt): usage, options and numbers, paths, runs and failures,
// and training on the one-buffer read as on the list form. The tests that
// give the tool an argv[0] of their own are in tool_argv0_test.cpp.

#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "network/state_samples.h"
#include "tests/support/compile_dictionary_fixture.h"

namespace compile_dictionary_test {
namespace {

// --- Usage ------------------------------------------------------------------

struct UsageCase {
  const char* name;
  // LOG and OUT are placeholders. The table is built before a fixture object and its paths exist,
  // so the test passes the list through expand() when it runs.
  std::vector<std::string> args;
  int status;
};

// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stay in the namespace of
// UsageCase. Without it a failing case would be shown as a dump of the struct's bytes.
void PrintTo(const UsageCase& param, std::ostream* out) { *out << param.name; }

// WithParamInterface rather than TestWithParam, because the fixture already derives from
// ::testing::Test and a second copy of that base would make the class ambiguous.
class UsageTest : public CompileDictionaryTest,
                  public ::testing::WithParamInterface<UsageCase> {};

// Asked-for help and misuse give the same text on stderr and nothing on stdout, so the exit
// status, 0 or 1, is what tells them apart.
TEST_P(UsageTest, PrintsUsageOnlyAndWritesNothing) {
  const TestProcess::Result result = compile(expand(GetParam().args));
  EXPECT_EQ(result.status, GetParam().status);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, usage_text(TOOL));
  EXPECT_FALSE(file_exists(out_path));
}

// An option with an empty value counts as not given: "--input=LOG --output=" leaves no output path
// and ends in usage with status 1. Help takes effect at the point where it is read, so "-h
// --dict-size=12k" exits 0 and the bad number after it is not reported.
INSTANTIATE_TEST_SUITE_P(
    CompileDictionary, UsageTest,
    ::testing::Values(
        UsageCase{"NoArguments", {}, 1}, UsageCase{"OnePositional", {"LOG"}, 1},
        UsageCase{"ThreePositionals", {"LOG", "OUT", "LOG"}, 1},
        UsageCase{"BothPathOptionsAndPositional",
                  {"--input=LOG", "--output=OUT", "LOG"},
                  1},
        UsageCase{
            "ShortPathOptionsAndPositional", {"-i", "LOG", "-oOUT", "LOG"}, 1},
        UsageCase{"EmptyOutputOption", {"--input=LOG", "--output="}, 1},
        UsageCase{"EmptyInputOption", {"--input=", "--output=OUT"}, 1},
        UsageCase{"ShortHelp", {"-h"}, 0}, UsageCase{"LongHelp", {"--help"}, 0},
        UsageCase{"HelpWithPaths", {"--input=LOG", "--output=OUT", "-h"}, 0},
        UsageCase{"HelpBeforeBadNumber", {"-h", "--dict-size=12k"}, 0},
        UsageCase{"HelpBeforeBadOption", {"--help", "--bogus"}, 0}),
    case_name);

struct OptionErrorCase {
  const char* name;
  std::vector<std::string> args;
};

void PrintTo(const OptionErrorCase& param, std::ostream* out) {
  *out << param.name;
}

class OptionErrorTest : public CompileDictionaryTest,
                        public ::testing::WithParamInterface<OptionErrorCase> {
};

// getopt_long's wording belongs to the C library; only its shape is ours.
TEST_P(OptionErrorTest, GetoptLineThenUsage) {
  // stderr should be one diagnostic line followed by the usage text. The steps below cut the known
  // usage off the end and check the shape of what is left. With 300 bytes of usage and 340 on
  // stderr, split is 40.
  const TestProcess::Result result = compile(expand(GetParam().args));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  const std::string usage = usage_text(TOOL);
  // Fatal on purpose: the sizes are unsigned, so with a shorter stderr the subtraction below would
  // wrap and substr would throw out_of_range.
  ASSERT_GT(result.err.size(), usage.size()) << result.err;
  const std::size_t split = result.err.size() - usage.size();
  EXPECT_EQ(result.err.substr(split), usage);
  const std::string diagnostic = result.err.substr(0, split);
  // Rules out an empty diagnostic as well as a lone newline. The next check cannot do that: for an
  // empty string find() gives npos and size() - 1 wraps to the same value, so they would compare
  // equal.
  EXPECT_GT(diagnostic.size(), 1u);
  // The first newline is also the last character, which means exactly one line.
  EXPECT_EQ(diagnostic.find('\n'), diagnostic.size() - 1) << diagnostic;
  EXPECT_FALSE(file_exists(out_path));
}

// Options are still recognised after the positionals, as "LOG OUT --bogus" shows.
// BadOptionBeforeHelp mirrors HelpBeforeBadOption in the usage suite: whichever comes first on the
// command line decides the outcome.
INSTANTIATE_TEST_SUITE_P(
    CompileDictionary, OptionErrorTest,
    ::testing::Values(
        OptionErrorCase{"UnknownLongOption", {"--bogus", "LOG", "OUT"}},
        OptionErrorCase{"UnknownShortOption", {"-x", "LOG", "OUT"}},
        OptionErrorCase{"UnknownOptionAfterPaths", {"LOG", "OUT", "--bogus"}},
        OptionErrorCase{"BadOptionBeforeHelp", {"--bogus", "-h"}},
        OptionErrorCase{"HelpWithArgument", {"--help=yes"}},
        OptionErrorCase{"LongOptionWithoutArgument", {"LOG", "--output"}},
        OptionErrorCase{"ShortOptionWithoutArgument", {"LOG", "OUT", "-s"}}),
    case_name);

// --- Numbers ----------------------------------------------------------------

struct AcceptedNumberCase {
  // Placed ahead of the two paths, so a list ending in a bare "-m" would take the log path as its
  // number.
  std::vector<std::string> options;
  std::size_t samples;  // taken from the log and reported
  // Capacity in bytes handed to the reference trainer. It has to match what the options ask for,
  // or the tool's default of 65536 when they set no size.
  std::size_t capacity;
};

// The struct has no name field, so the option list identifies the case. GoogleTest prints strings
// quoted and escaped, which keeps the tabs, newlines and leading spaces of these cases visible.
void PrintTo(const AcceptedNumberCase& param, std::ostream* out) {
  ::testing::internal::UniversalPrint(param.options, out);
}

class AcceptedNumberTest
    : public CompileDictionaryTest,
      public ::testing::WithParamInterface<AcceptedNumberCase> {};

// Compares the whole result with a dictionary trained from the expected number of samples at the
// expected capacity, so a value that is accepted but misread shows up as a different dictionary or
// count.
TEST_P(AcceptedNumberTest, RunsWithTheValue) {
  std::vector<std::string> args = GetParam().options;
  args.insert(args.end(), {log_path, out_path});
  expect_success(compile(args), out_path,
                 reference_dictionary(GetParam().samples, GetParam().capacity),
                 GetParam().samples);
}

// Leading white space and a plus sign are accepted, and -1 wraps to 2^64 - 1. For --max-samples, 0
// means no limit, and a limit above the number of samples takes them all. A repeated option keeps
// its last value: "-m 5 -m 300" trains on 300. With no name generator the tests are numbered by
// position, so inserting a case renames those after it.
INSTANTIATE_TEST_SUITE_P(
    CompileDictionary, AcceptedNumberTest,
    ::testing::Values(
        AcceptedNumberCase{{"--max-samples=  42", "-s4096"}, 42, CAPACITY},
        AcceptedNumberCase{{"-m", "+42", "-s4096"}, 42, CAPACITY},
        AcceptedNumberCase{{"-m\t\n 500", "-s4096"}, 500, CAPACITY},
        AcceptedNumberCase{
            {"--max-samples", "0", "-s4096"}, SAMPLE_COUNT, CAPACITY},
        AcceptedNumberCase{
            {"-m18446744073709551615", "-s4096"}, SAMPLE_COUNT, CAPACITY},
        AcceptedNumberCase{
            {"--max-samples=-1", "-s4096"}, SAMPLE_COUNT, CAPACITY},
        AcceptedNumberCase{{"--dict-size=  4096"}, SAMPLE_COUNT, CAPACITY},
        AcceptedNumberCase{{"--dict-size", "+2048"}, SAMPLE_COUNT, 2048},
        AcceptedNumberCase{
            {"-s", "4096", "-m", "5", "-m", "300"}, 300, CAPACITY},
        AcceptedNumberCase{{}, SAMPLE_COUNT, 65536}));

// 2^64 - 1 passes parsing, and so does 2^32; any capacity past what the
// samples can fill trains the dictionary that zstd's trainer makes with a
// capacity far past them (64 MiB here), at no cost of its own.
TEST_F(CompileDictionaryTest, LargestDictSizePassesParsing) {
  // 64 << 20 is 67108864, the last value in the loop, so one reference serves all four. 4294967296
  // is there because it would turn into 0 if the size were narrowed to 32 bits, and 0 is refused
  // as a dictionary size.
  const std::string& expected = reference_dictionary(SAMPLE_COUNT, 64 << 20);
  for (const std::string value :
       {"18446744073709551615", "-1", "4294967296", "67108864"}) {
    SCOPED_TRACE(value);
    expect_success(compile({"--dict-size=" + value, log_path, out_path}),
                   out_path, expected, SAMPLE_COUNT);
  }
}

class RejectedNumberTest : public CompileDictionaryTest,
                           public ::testing::WithParamInterface<const char*> {};

// Every spelling of either option reports the long form.
TEST_P(RejectedNumberTest, ReportsTheValue) {
  // For 12k and --dict-size the spellings are "--dict-size=12k", "--dict-size 12k", "-s 12k" and
  // "-s12k", and all four must report "bad --dict-size: 12k".
  const std::string value = GetParam();
  for (const std::string option : {"--dict-size", "--max-samples"}) {
    const std::string letter = option == "--dict-size" ? "-s" : "-m";
    std::vector<std::vector<std::string>> spellings = {
        {option + "=" + value}, {option, value}, {letter, value}};
    // With an empty value the joined form would be a bare "-s", which takes the following
    // argument, here the log path, as its number. The test would then see a different message.
    if (!value.empty()) spellings.push_back({letter + value});
    // Iterates by value because the paths are appended to each list.
    for (std::vector<std::string> args : spellings) {
      SCOPED_TRACE(args.front());
      args.insert(args.end(), {log_path, out_path});
      expect_failure(compile(args), "bad " + option + ": " + value);
    }
  }
  EXPECT_FALSE(file_exists(out_path));
}

// Trailing characters are refused, even a space, although leading space is accepted above. Strings
// without a digit fail too, as do hexadecimal, exponent and decimal forms. 18446744073709551616 is
// 2^64, one more than the largest value that parses.
INSTANTIATE_TEST_SUITE_P(CompileDictionary, RejectedNumberTest,
                         ::testing::Values("12k", "1e6", "42 ", "0x10", "", " ",
                                           "+", "-", "4096.0",
                                           "18446744073709551616",
                                           "99999999999999999999"));

// Numbers are checked as the options are read, so the first bad one ends the run. A later valid
// value for the same option does not repair it, and a later -h or unknown option is not reached.
TEST_F(CompileDictionaryTest, FirstNumberErrorWins) {
  expect_failure(
      compile({"--dict-size=12k", "--dict-size=4096", log_path, out_path}),
      "bad --dict-size: 12k");
  expect_failure(compile({"-m", "x", "-s", "y", log_path, out_path}),
                 "bad --max-samples: x");
  expect_failure(compile({"--max-samples=1e6", "-h"}),
                 "bad --max-samples: 1e6");
  expect_failure(compile({"-s", "", "--bogus"}), "bad --dict-size: ");
  EXPECT_FALSE(file_exists(out_path));
}

// --- Paths ------------------------------------------------------------------

class PathRuleTest
    : public CompileDictionaryTest,
      public ::testing::WithParamInterface<std::vector<std::string>> {};

// A positional goes to whichever path is still unset, input first. The size option is appended
// last, so in these cases it can follow the positionals.
TEST_P(PathRuleTest, FillsInputThenOutput) {
  std::vector<std::string> args = expand(GetParam());
  args.push_back("-s4096");
  expect_success(compile(args), out_path,
                 reference_dictionary(SAMPLE_COUNT, CAPACITY), SAMPLE_COUNT);
}

// "--output=OUT LOG" makes LOG the input because the output is already set. An empty option leaves
// its path open for a positional. In the last case -iLOG replaces nowhere/missing.log and "-o OUT"
// replaces nowhere/out, so the later option wins and the earlier path is not used.
INSTANTIATE_TEST_SUITE_P(
    CompileDictionary, PathRuleTest,
    ::testing::Values(std::vector<std::string>{"LOG", "OUT"},
                      std::vector<std::string>{"--input=LOG", "--output=OUT"},
                      std::vector<std::string>{"-i", "LOG", "-oOUT"},
                      std::vector<std::string>{"--input=LOG", "OUT"},
                      std::vector<std::string>{"--output=OUT", "LOG"},
                      std::vector<std::string>{"LOG", "--output", "OUT"},
                      std::vector<std::string>{"--input=", "LOG", "OUT"},
                      std::vector<std::string>{"--output=", "LOG", "OUT"},
                      std::vector<std::string>{"--input=nowhere/missing.log",
                                               "-iLOG", "--output=nowhere/out",
                                               "-o", "OUT"}));

// --- Runs -------------------------------------------------------------------

struct LogCase {
  const char* name;
  // Turns the uncompressed log into the bytes of the file to be read. scratch is a path that
  // makers may overwrite when they need a real file. A plain function pointer, so the lambdas in
  // the table cannot capture anything.
  std::string (*make)(const std::string& content, const std::string& scratch);
};

void PrintTo(const LogCase& param, std::ostream* out) { *out << param.name; }

class LogFormTest : public CompileDictionaryTest,
                    public ::testing::WithParamInterface<LogCase> {};

// The frames a log arrives in do not matter, whoever made them.
TEST_P(LogFormTest, TrainsOnEverySample) {
  // Replaces the fixture's log with the same samples in another framing. The expected dictionary
  // is the same for each case, so any influence of the frame boundaries would show as a mismatch.
  const std::string content = log_content(standard_samples());
  write_file(log_path, GetParam().make(content, dir.file("scratch")));
  expect_success(compile({"--dict-size=4096", log_path, out_path}), out_path,
                 reference_dictionary(SAMPLE_COUNT, CAPACITY), SAMPLE_COUNT);
}

// Compresses with the separate zstd program, so the tool is also tested on frames this test did
// not build through the library. The status check is non-fatal because fatal assertions cannot be
// used in a function that returns a value. After a failure the output is returned anyway and the
// calling test goes on.
std::string zstd_cli(const std::string& content, const std::string& scratch) {
  write_file(scratch, content);
  const TestProcess::Result result =
      TestProcess::run("zstd", {"zstd", "-q", "-c", scratch});
  EXPECT_EQ(result.status, 0) << result.err;
  return result.out;
}

INSTANTIATE_TEST_SUITE_P(
    CompileDictionary, LogFormTest,
    ::testing::Values(
        LogCase{"OneFrame",
                [](const std::string& content, const std::string&) {
                  return zstd_frame(content);
                }},
        // Cuts inside the magic, inside a length field and inside a payload.
        LogCase{"SeveralFrames",
                [](const std::string& content, const std::string&) {
                  // The cuts at 500 and 501 also produce a frame that holds a single byte.
                  return zstd_frames(content, {3, 8, 500, 501, 7777});
                }},
        LogCase{"ZstdCommandLine", zstd_cli},
        LogCase{"ZstdCommandLineTwoFrames",
                [](const std::string& content, const std::string& scratch) {
                  // Concatenated frames form a valid zstd stream. Both calls may share the scratch
                  // file because each returns its result in memory before the other starts,
                  // whichever the compiler runs first.
                  return zstd_cli(content.substr(0, 1234), scratch) +
                         zstd_cli(content.substr(1234), scratch);
                }}),
    case_name);

// The output path is printed as given, not resolved.
TEST_F(CompileDictionaryTest, SummaryShowsTheOutputPathAsGiven) {
  // Names the file dictionary.zst in the test directory, but with a "." and a double slash that
  // any normalising would remove from the summary line.
  const std::string unresolved = dir.file(".") + "//dictionary.zst";
  expect_success(compile({"-s", "4096", log_path, unresolved}), unresolved,
                 reference_dictionary(SAMPLE_COUNT, CAPACITY), SAMPLE_COUNT);
}

TEST_F(CompileDictionaryTest, ZstdCommandLineUnpacksTheDictionaryFile) {
  const std::string& raw = reference_dictionary(SAMPLE_COUNT, CAPACITY);
  expect_success(compile({"-s", "4096", log_path, out_path}), out_path, raw,
                 SAMPLE_COUNT);
  // Unpacks with the separate zstd program, so the output has to be an ordinary zstd file and not
  // merely something this project can read back.
  const TestProcess::Result unpacked =
      TestProcess::run("zstd", {"zstd", "-q", "-d", "-c", out_path});
  EXPECT_EQ(unpacked.status, 0) << unpacked.err;
  // Compared inside EXPECT_TRUE, which keeps the binary dictionaries out of the failure message.
  // Other byte comparisons in these tests do the same.
  EXPECT_TRUE(unpacked.out == raw);
}

TEST_F(CompileDictionaryTest, ReplacesALongerExistingFile) {
  // Far longer than the packed dictionary, so old bytes would remain after its end if the file
  // were not truncated when opened.
  write_file(out_path, std::string(100000, 'x'));
  expect_success(compile({"-s", "4096", log_path, out_path}), out_path,
                 reference_dictionary(SAMPLE_COUNT, CAPACITY), SAMPLE_COUNT);
}

// --- The one-buffer read ----------------------------------------------------

// The tool trains from the one-buffer read; its dictionary must be the one
// trained from read_state_sample_file's list of the same log, byte for byte,
// with the same sample count in its summary line.
TEST_F(CompileDictionaryTest, DictionaryIsTheOneTrainedFromTheSampleList) {
  std::vector<std::string> samples;
  // Mixes in empty samples, about one before every ninth real one, so both readers have to treat
  // them alike. The C++ standard fixes the sequence of mt19937 for a given seed, and the remainder
  // is taken directly instead of through a distribution, so the list is the same on every
  // platform.
  std::mt19937 engine(3);
  for (const std::string& sample : tarnwick_test::training_samples()) {
    if (engine() % 9 == 0) samples.emplace_back();
    samples.push_back(sample);
  }
  const struct {
    const char* name;
    std::string bytes;  // empty: the writer's log of the samples
    std::uint64_t max_samples;
  } cases[] = {
      {"writer log", "", 0},
      {"frames cut inside records",
       zstd_frames(log_content(samples), {7, 1001, 5003}), 0},
      {"writer log, first 250 samples", "", 250},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.bytes.empty()) {
      Network::StateSampleWriter writer(log_path, 0);
      for (const std::string& sample : samples) writer.write_record(sample);
      // The log has to be complete on disk before it is read, first by read_state_sample_file and
      // then by the tool.
      writer.close();
    } else {
      write_file(log_path, c.bytes);
    }
    // Reads the very file the tool gets, with the same limit, so the two sides can differ only in
    // how they read and train. A max_samples of 0 reads the whole log.
    const std::vector<std::string> list =
        Network::read_state_sample_file(log_path, c.max_samples);
    const std::string expected = Network::train_state_dictionary(list, 4096);

    const TestProcess::Result result = compile(
        {"--dict-size=4096", "--max-samples=" + std::to_string(c.max_samples),
         log_path, out_path});
    // Fatal, because cases share out_path and after a failed run the file could still hold the
    // dictionary of the case before.
    ASSERT_EQ(result.status, 0) << result.err;
    const std::string file = read_file(out_path);
    std::string raw(expected.size(), '\0');
    // Besides the size itself, this requires the frame header to record it: for an unknown size or
    // a bad frame the function returns huge marker values that cannot match. It also confirms that
    // the buffer fits before unpacking.
    ASSERT_EQ(ZSTD_getFrameContentSize(file.data(), file.size()), raw.size());
    // On failure ZSTD_decompress returns an error code in the same size_t, and that does not equal
    // the expected size either.
    ASSERT_EQ(ZSTD_decompress(raw.data(), raw.size(), file.data(), file.size()),
              raw.size());
    EXPECT_TRUE(raw == expected) << "not the list form's dictionary";
    // Matches the tail of the summary line, up to its newline. The sample count comes from the
    // list form and the id is computed from the expected dictionary.
    EXPECT_NE(result.err.find(" raw dictionary bytes and " +
                              std::to_string(list.size()) + " samples, id " +
                              Network::state_dictionary_id(expected) + "\n"),
              std::string::npos)
        << result.err;
  }
}

// --- Failures ---------------------------------------------------------------

enum class Input { LOG_FILE, MISSING, IN_MISSING_DIRECTORY, DIRECTORY };

struct FailureCase {
  const char* name;
  // Selects what the input path refers to when the tool runs. For MISSING nothing is created at
  // the path.
  Input input;
  // Called for LOG_FILE alone, so the other kinds can leave it null.
  std::string (*log)();  // the bytes of a LOG_FILE
  std::vector<std::string> options;
  // The message, given the input path.
  std::string (*message)(const std::string& input);
};

void PrintTo(const FailureCase& param, std::ostream* out) {
  *out << param.name;
}

// Shared by the log and the expected error in TrainerRefuses, so that both describe the same
// training run. Three samples of one byte are too little for the trainer.
std::vector<std::string> tiny_samples() { return {"a", "b", "c"}; }

class FailureTest : public CompileDictionaryTest,
                    public ::testing::WithParamInterface<FailureCase> {};

// Every failure before the output is opened leaves the output path as it was:
// an existing file keeps its bytes and time, a missing one stays missing.
TEST_P(FailureTest, ReportsAndLeavesOutputAlone) {
  const FailureCase& failure = GetParam();
  std::string input = dir.file("input");
  if (failure.input == Input::LOG_FILE) write_file(input, failure.log());
  if (failure.input == Input::IN_MISSING_DIRECTORY) {
    // The parent directory is never created here, and the last check of the test makes sure the
    // tool did not create it either.
    input = dir.file("missing") + "/input";
  }
  // Opening a directory for reading succeeds and the read then fails, which is why this case
  // expects "could not read" and not "could not open".
  if (failure.input == Input::DIRECTORY) input = dir.path();
  std::vector<std::string> args = failure.options;
  args.push_back(input);

  // Has to be set up before the first run, since expect_untouched() compares against the state it
  // recorded.
  const Preexisting previous(out_path);
  std::vector<std::string> with_existing = args;
  with_existing.push_back(out_path);
  expect_failure(compile(with_existing), failure.message(input));
  previous.expect_untouched();

  const std::string fresh = dir.file("fresh.zst");
  args.push_back(fresh);
  expect_failure(compile(args), failure.message(input));
  EXPECT_FALSE(file_exists(fresh));
  EXPECT_FALSE(file_exists(dir.file("missing")));
}

// Each case breaks one stage while the stages before it succeed, so its message shows where the
// run stopped. Error texts that come from zstd are obtained by making the library fail on the same
// data, so they need no update when its wording changes.
INSTANTIATE_TEST_SUITE_P(
    CompileDictionary, FailureTest,
    ::testing::Values(
        FailureCase{"MissingInput",
                    Input::MISSING,
                    nullptr,
                    {},
                    [](const std::string& input) {
                      return "could not open file: " + input;
                    }},
        FailureCase{"InputInMissingDirectory",
                    Input::IN_MISSING_DIRECTORY,
                    nullptr,
                    {},
                    [](const std::string& input) {
                      return "could not open file: " + input;
                    }},
        FailureCase{"InputIsDirectory",
                    Input::DIRECTORY,
                    nullptr,
                    {},
                    [](const std::string& input) {
                      return "could not read file: " + input;
                    }},
        FailureCase{"NotZstd",
                    Input::LOG_FILE,
                    [] { return log_content(standard_samples()); },
                    {},
                    [](const std::string&) {
                      // The log is stored without compression, and the expected error name is
                      // taken from decoding those same bytes.
                      return "zstd sample file decompression failed: " +
                             stream_error_name(log_content(standard_samples()));
                    }},
        FailureCase{"TruncatedFrame",
                    Input::LOG_FILE,
                    [] {
                      const std::string frame =
                          zstd_frame(log_content(standard_samples()));
                      // Without its last byte the frame never finishes, although its beginning
                      // decodes normally.
                      return frame.substr(0, frame.size() - 1);
                    },
                    {},
                    [](const std::string&) {
                      return std::string("truncated zstd sample file");
                    }},
        FailureCase{"BadMagic",
                    Input::LOG_FILE,
                    [] {
                      std::string content = log_content(standard_samples());
                      // Alters one byte of the log's own magic before compression. The zstd frame
                      // stays valid, so the failure comes from the log format and not from
                      // decompression.
                      content[4] = '2';
                      return zstd_frame(content);
                    },
                    {},
                    [](const std::string&) {
                      return std::string("bad state sample file magic");
                    }},
        FailureCase{"TruncatedRecord",
                    Input::LOG_FILE,
                    [] {
                      const std::string content =
                          log_content(standard_samples()) + record("abcdef");
                      // Cuts the last payload byte of a record that follows a full set of good
                      // ones. The frame is made after the cut and is intact, and the samples
                      // already read do not save the run.
                      return zstd_frame(content.substr(0, content.size() - 1));
                    },
                    {},
                    [](const std::string&) {
                      return std::string("truncated state sample record");
                    }},
        FailureCase{"NoSamples",
                    Input::LOG_FILE,
                    [] { return zstd_frame(log_content({})); },
                    {},
                    [](const std::string&) {
                      return std::string(
                          "no samples available for dictionary training");
                    }},
        FailureCase{"OnlyEmptySamples",
                    Input::LOG_FILE,
                    [] {
                      // The log does contain samples, three of them, but no bytes to train on,
                      // which has a message different from that of a log without samples.
                      return zstd_frame(log_content({"", "", ""}));
                    },
                    {},
                    [](const std::string&) {
                      return std::string(
                          "no non-empty samples available for dictionary "
                          "training");
                    }},
        FailureCase{"DictSizeZero",
                    Input::LOG_FILE,
                    [] { return zstd_frame(log_content(standard_samples())); },
                    {"--dict-size", "0"},
                    [](const std::string&) {
                      // 0 parses as a number, so this is not a "bad --dict-size" error. Training
                      // refuses it, whereas 0 for --max-samples means no limit.
                      return std::string(
                          "dictionary size must be greater than zero");
                    }},
        FailureCase{"TrainerRefuses",
                    Input::LOG_FILE,
                    [] { return zstd_frame(log_content(tiny_samples())); },
                    {"-s", "4096"},
                    [](const std::string&) {
                      const Trained trained =
                          train_with_zdict(tiny_samples(), CAPACITY);
                      // If the trainer ever accepted these samples, the error would be empty and
                      // the case would no longer test a refusal. This check makes that visible.
                      EXPECT_NE(trained.error, "");
                      return "zstd dictionary training failed: " +
                             trained.error;
                    }}),
    case_name);

// An output that names the input, by any spelling or link, is refused before
// the log is read (a file that is no log at all shows it), and neither file
// changes. Paths are given relative to the directory the tool runs in.
TEST_F(CompileDictionaryTest, RefusesToWriteOverItsInput) {
  // Kept because the loops below overwrite the log, and the final part needs the original again.
  const std::string log = read_file(log_path);
  // The target is relative and resolves from the directory of the link. The same text is compared
  // after each round to show that the link was not replaced or retargeted.
  ASSERT_EQ(::symlink("samples.log", dir.file("link.log").c_str()), 0);
  // A hard link has a path of its own with nothing to resolve, so comparing resolved paths would
  // not reveal it. Both names lead to the same inode.
  ASSERT_EQ(::link(log_path.c_str(), dir.file("hard.log").c_str()), 0);
  // A link to the test directory itself, so here/samples.log reaches the log through a linked
  // directory.
  ASSERT_EQ(::symlink(dir.path().c_str(), dir.file("here").c_str()), 0);
  // Must exist, or the path sub/../samples.log would not resolve.
  ASSERT_TRUE(std::filesystem::create_directory(dir.file("sub")));
  const struct {
    std::string input;
    std::string output;
  } spellings[] = {
      {"samples.log", "samples.log"},
      {"samples.log", "./samples.log"},
      {"./samples.log", "samples.log"},
      {"samples.log", "sub/../samples.log"},
      {"samples.log", log_path},
      {log_path, "samples.log"},
      {"samples.log", "hard.log"},
      {"hard.log", "samples.log"},
      {"samples.log", "link.log"},
      {"link.log", "samples.log"},
      {"samples.log", "here/samples.log"},
  };
  const struct {
    const char* name;
    std::string bytes;
  } inputs[] = {{"log", log}, {"no log", "not a log"}};
  for (const auto& input : inputs) {
    for (const auto& spelling : spellings) {
      SCOPED_TRACE(std::string(input.name) + ": " + spelling.input + " -> " +
                   spelling.output);
      write_file(log_path, input.bytes);
      // Taken after the log is rewritten, so the recorded time is the one the three runs below
      // must leave in place.
      struct stat before {};
      ASSERT_EQ(::stat(log_path.c_str(), &before), 0);
      for (const std::vector<std::string>& args :
           std::vector<std::vector<std::string>>{
               {spelling.input, spelling.output},
               {"--input=" + spelling.input, "--output=" + spelling.output},
               {"-s", "4096", spelling.input, spelling.output}}) {
        const TestProcess::Result result = compile_in(dir.path(), args);
        // The message repeats both paths as they were spelled on the command line, not in a
        // resolved form.
        expect_failure(result,
                       spelling.output + ": is the input " + spelling.input);
      }
      struct stat after {};
      ASSERT_EQ(::stat(log_path.c_str(), &after), 0);
      EXPECT_TRUE(read_file(log_path) == input.bytes);
      // Seconds and nanoseconds are both compared, since rewriting the file with identical bytes
      // would pass the content check but move its time.
      EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
      EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
      // samples.log and hard.log make two. Replacing the log through a rename would leave its name
      // on a new file with a count of 1.
      EXPECT_EQ(after.st_nlink, 2u) << "the hard link is gone";
      EXPECT_EQ(std::filesystem::read_symlink(dir.file("link.log")),
                "samples.log");
    }
  }
  // A copy is another file: compiled as usual, the copy left as it was.
  write_file(log_path, log);
  // The same bytes under another inode, so the refusal has to depend on file identity and not on
  // content. The log was restored first because the last round of the loop left "not a log" in it.
  const std::string copy = dir.file("copy.log");
  write_file(copy, log);
  expect_success(compile({"-s", "4096", log_path, copy}), copy,
                 reference_dictionary(SAMPLE_COUNT, CAPACITY), SAMPLE_COUNT);
  EXPECT_TRUE(read_file(log_path) == log);
}

// The output is opened only after the dictionary is packed, so earlier
// failures win over a bad output path, which is left as it was.
TEST_F(CompileDictionaryTest, UnopenableOutputFailsAfterTheWork) {
  const std::string directory = dir.file("output-dir");
  ASSERT_TRUE(std::filesystem::create_directory(directory));
  const std::string in_missing = dir.file("no-such-dir") + "/dictionary.zst";
  const std::string missing = dir.file("missing.log");
  // Two outputs that cannot be opened: one whose parent directory does not exist and one that is
  // itself a directory. Each is tried with a good log, then with an input that does not exist,
  // then with a refused size. Only the good log gets as far as the output error.
  for (const std::string& output : {in_missing, directory}) {
    SCOPED_TRACE(output);
    expect_failure(compile({"-s", "4096", log_path, output}),
                   "could not open output file: " + output);
    expect_failure(compile({missing, output}),
                   "could not open file: " + missing);
    expect_failure(compile({"-s", "0", log_path, output}),
                   "dictionary size must be greater than zero");
  }
  EXPECT_FALSE(file_exists(dir.file("no-such-dir")));
  EXPECT_TRUE(std::filesystem::is_empty(directory));
}

// A small packed dictionary (1 to 3 KB here) sits in the stream's buffer until
// the close, where the full disk first shows; a large one (about 35 KB)
// already fails in the write.
TEST_F(CompileDictionaryTest, FullDiskIsReported) {
  // A Linux device on which writes fail with "no space left on device". Systems without it skip
  // the test.
  if (!file_exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  for (const std::string capacity : {"1024", "4096", "65536"}) {
    SCOPED_TRACE(capacity);
    expect_failure(compile({"-s", capacity, log_path, "/dev/full"}),
                   "could not write output file: /dev/full");
  }
}

// A file-size limit below the packed dictionary: the write fails with the
// specified message and status 1, never the end of the tool by SIGXFSZ;
// the output is written in place, so it holds what the limit let through.
// One byte more than the dictionary is the first limit that holds.
TEST_F(CompileDictionaryTest, AFileSizeLimitIsAWriteFailure) {
  const std::string output = dir.file("dictionary.zst");
  // A run without a limit supplies the exact packed size, from which the limits below are derived.
  ASSERT_EQ(compile({"-s", "4096", log_path, output}).status, 0);
  const std::string packed = read_file(output);
  std::filesystem::remove(output);
  // Runs the tool with a cap in bytes on the size of the files it writes. It calls
  // TestProcess::run directly to pass the limits, giving TOOL both as the program and as argv[0].
  const auto under = [&](rlim_t bytes) {
    TestProcess::Limits limits;
    limits.file_size = bytes;
    return TestProcess::run(TOOL, {TOOL, "-s", "4096", log_path, output},
                            limits);
  };
  // The last limit is one byte short of the dictionary, so even the smallest shortfall has to be
  // reported.
  for (const rlim_t limit :
       {rlim_t{1}, rlim_t{1024}, static_cast<rlim_t>(packed.size() - 1)}) {
    SCOPED_TRACE(limit);
    expect_failure(under(limit), "could not write output file: " + output);
    // A write that crosses the limit is cut at it, so a limit of 1024 leaves a file of 1024 bytes.
    // The partial output is not removed.
    EXPECT_EQ(read_file(output).size(), limit);
  }
  // The limit is the largest size allowed, so one equal to the packed size is enough. This run
  // also starts from the partial file of the last failed one and must replace it completely.
  const TestProcess::Result fits = under(packed.size());
  EXPECT_EQ(fits.status, 0) << fits.err;
  EXPECT_TRUE(read_file(output) == packed);
}

}  // namespace
}  // namespace compile_dictionary_test
