// tarnwick-compile-dictionary run as its users run it: the real binary in a
// child process, its exit status, standard error, (empty) standard output and
// the files it leaves behind. Logs and expected dictionaries are made here
// with zstd itself, not with the library under test.

#include <sys/stat.h>
#include <zstd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "tests/process.h"
#include "tests/test_support.h"

namespace {

using tarnwick_test::decode_zstd_stream;
using tarnwick_test::file_exists;
using tarnwick_test::log_content;
using tarnwick_test::read_file;
using tarnwick_test::record;
using tarnwick_test::TempDir;
using tarnwick_test::train_with_zdict;
using tarnwick_test::Trained;
using tarnwick_test::write_file;
using tarnwick_test::zstd_frame;
using tarnwick_test::zstd_frames;

const std::string TOOL = TARNWICK_COMPILE_DICTIONARY;
const std::string TOOL_NAME = "tarnwick-compile-dictionary";

// Small enough to train in a few tens of milliseconds.
constexpr std::size_t CAPACITY = 4096;
constexpr std::size_t SAMPLE_COUNT = 2000;

std::string usage_text(const std::string& program) {
  return "Usage: " + program +
         " --input=PATH --output=PATH [--dict-size=BYTES] "
         "[--max-samples=N]\n" +
         "       " + program + " [options] INPUT OUTPUT\n";
}

std::string summary_line(std::size_t packed, const std::string& output,
                         std::size_t raw, std::size_t samples,
                         const std::string& id) {
  return TOOL_NAME + ": wrote " + std::to_string(packed) +
         " compressed bytes to " + output + " from " + std::to_string(raw) +
         " raw dictionary bytes and " + std::to_string(samples) +
         " samples, id " + id + "\n";
}

// Game-state-like records with shared structure, and an empty one now and
// then, which the tool must count but not train on.
std::vector<std::string> state_samples(std::size_t count) {
  std::vector<std::string> samples;
  std::uint64_t state = 12345;
  const auto next = [&state] {
    state = state * 6364136223846793005u + 1442695040888963407u;
    return static_cast<unsigned>(state >> 33);
  };
  for (std::size_t i = 0; i < count; ++i) {
    if (i % 97 == 5) {
      samples.emplace_back();
      continue;
    }
    char text[256];
    const int length = std::snprintf(
        text, sizeof(text),
        "{\"tick\":%zu,\"entity\":%u,\"kind\":\"%s\",\"pos\":[%u,%u,%u],"
        "\"hp\":%u}",
        i, next() % 64, next() % 2 ? "player" : "projectile", next() % 1000,
        next() % 1000, next() % 100, next() % 100);
    samples.emplace_back(text, static_cast<std::size_t>(length));
  }
  return samples;
}

const std::vector<std::string>& standard_samples() {
  static const std::vector<std::string> samples = state_samples(SAMPLE_COUNT);
  return samples;
}

// The error name that zstd's streaming decoder gives for `bytes`.
std::string stream_error_name(const std::string& bytes) {
  const std::string name = decode_zstd_stream(bytes).error;
  EXPECT_NE(name, "") << "zstd accepts these bytes";
  return name;
}

std::string fnv_id(const std::string& bytes) {
  std::uint64_t hash = 0x14650fb0739d0383u;
  for (const char byte : bytes) {
    hash ^= static_cast<unsigned char>(byte);
    hash *= 0x100000001b3u;
  }
  char text[17];
  std::snprintf(text, sizeof(text), "%016llx",
                static_cast<unsigned long long>(hash));
  return text;
}

// The raw dictionary the tool must produce from the first `count` standard
// samples; trained once per (count, capacity).
const std::string& reference_dictionary(std::size_t count,
                                        std::size_t capacity) {
  static std::map<std::pair<std::size_t, std::size_t>, std::string> cache;
  const auto key = std::make_pair(count, capacity);
  const auto found = cache.find(key);
  if (found != cache.end()) return found->second;
  const std::vector<std::string> samples(
      standard_samples().begin(),
      standard_samples().begin() + static_cast<std::ptrdiff_t>(count));
  const Trained trained = train_with_zdict(samples, capacity);
  EXPECT_EQ(trained.error, "");
  return cache.emplace(key, trained.dictionary).first->second;
}

// A file standing where the tool may write, with an old timestamp, so that
// any open for writing shows in its modification time.
class PreexistingFile {
 public:
  explicit PreexistingFile(std::string path) : path_(std::move(path)) {
    write_file(path_, CONTENT);
    const timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, path_.c_str(), times, 0), 0);
  }

  void expect_untouched() const {
    struct stat info {};
    ASSERT_EQ(::stat(path_.c_str(), &info), 0) << path_ << " was removed";
    EXPECT_EQ(read_file(path_), CONTENT) << path_;
    EXPECT_EQ(info.st_mtim.tv_sec, 1000000000) << path_;
    EXPECT_EQ(info.st_mtim.tv_nsec, 0) << path_;
  }

 private:
  static constexpr char CONTENT[] = "an older dictionary file\n";
  std::string path_;
};

class CompileDictionaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_path = dir.file("samples.log");
    out_path = dir.file("dictionary.zst");
    write_file(log_path, zstd_frame(log_content(standard_samples())));
  }

  // Runs the tool under `program` as argv[0].
  TestProcess::Result compile(const std::vector<std::string>& args,
                              const std::string& program = TOOL) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    return TestProcess::run(TOOL, argv);
  }

  // "LOG" and "OUT" at the end of an argument stand for the fixture's paths.
  std::vector<std::string> expand(std::vector<std::string> args) const {
    for (std::string& arg : args) {
      const std::size_t at = arg.size() < 3 ? 0 : arg.size() - 3;
      if (arg.compare(at, 3, "LOG") == 0) arg.replace(at, 3, log_path);
      if (arg.compare(at, 3, "OUT") == 0) arg.replace(at, 3, out_path);
    }
    return args;
  }

  // A successful run wrote exactly `raw` packed in one frame to `output`, and
  // said so in the one summary line.
  void expect_success(const TestProcess::Result& result,
                      const std::string& output, const std::string& raw,
                      std::size_t samples) const {
    ASSERT_FALSE(raw.empty());
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "");
    const std::string file = read_file(output);
    EXPECT_EQ(result.err, summary_line(file.size(), output, raw.size(), samples,
                                       fnv_id(raw)));
    EXPECT_EQ(ZSTD_findFrameCompressedSize(file.data(), file.size()),
              file.size())
        << "not exactly one frame";
    EXPECT_EQ(ZSTD_getFrameContentSize(file.data(), file.size()), raw.size());
    std::string unpacked(raw.size(), '\0');
    const std::size_t code = ZSTD_decompress(&unpacked[0], unpacked.size(),
                                             file.data(), file.size());
    ASSERT_FALSE(ZSTD_isError(code)) << ZSTD_getErrorName(code);
    EXPECT_EQ(code, raw.size());
    EXPECT_TRUE(unpacked == raw) << "the file does not hold the dictionary";
    std::string level22(ZSTD_compressBound(raw.size()), '\0');
    level22.resize(
        ZSTD_compress(&level22[0], level22.size(), raw.data(), raw.size(), 22));
    EXPECT_TRUE(file == level22) << "not packed at level 22";
  }

  void expect_failure(const TestProcess::Result& result,
                      const std::string& message,
                      const std::string& program = TOOL) const {
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, program + ": " + message + "\n");
  }

  TempDir dir;
  std::string log_path;
  std::string out_path;
};

// Parameterised cases with a `name` field are named after it.
struct CaseName {
  template <typename Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& param) const {
    return param.param.name;
  }
};
constexpr CaseName case_name;

// --- Usage ------------------------------------------------------------------

struct UsageCase {
  const char* name;
  std::vector<std::string> args;
  int status;
};

void PrintTo(const UsageCase& param, std::ostream* out) { *out << param.name; }

class UsageTest : public CompileDictionaryTest,
                  public ::testing::WithParamInterface<UsageCase> {};

TEST_P(UsageTest, PrintsUsageOnlyAndWritesNothing) {
  const TestProcess::Result result = compile(expand(GetParam().args));
  EXPECT_EQ(result.status, GetParam().status);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, usage_text(TOOL));
  EXPECT_FALSE(file_exists(out_path));
}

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
  const TestProcess::Result result = compile(expand(GetParam().args));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  const std::string usage = usage_text(TOOL);
  ASSERT_GT(result.err.size(), usage.size()) << result.err;
  const std::size_t split = result.err.size() - usage.size();
  EXPECT_EQ(result.err.substr(split), usage);
  const std::string diagnostic = result.err.substr(0, split);
  EXPECT_GT(diagnostic.size(), 1u);
  EXPECT_EQ(diagnostic.find('\n'), diagnostic.size() - 1) << diagnostic;
  EXPECT_FALSE(file_exists(out_path));
}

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

// Usage text and error lines carry argv[0] as received, whatever it is; the
// summary line does not.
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

// --- Numbers ----------------------------------------------------------------

struct AcceptedNumberCase {
  std::vector<std::string> options;
  std::size_t samples;  // taken from the log and reported
  std::size_t capacity;
};

void PrintTo(const AcceptedNumberCase& param, std::ostream* out) {
  ::testing::internal::UniversalPrint(param.options, out);
}

class AcceptedNumberTest
    : public CompileDictionaryTest,
      public ::testing::WithParamInterface<AcceptedNumberCase> {};

TEST_P(AcceptedNumberTest, RunsWithTheValue) {
  std::vector<std::string> args = GetParam().options;
  args.insert(args.end(), {log_path, out_path});
  expect_success(compile(args), out_path,
                 reference_dictionary(GetParam().samples, GetParam().capacity),
                 GetParam().samples);
}

INSTANTIATE_TEST_SUITE_P(
    CompileDictionary, AcceptedNumberTest,
    ::testing::Values(
        AcceptedNumberCase{{"--max-samples=  42", "-s4096"}, 42, CAPACITY},
        AcceptedNumberCase{{"-m", "+42", "-s4096"}, 42, CAPACITY},
        AcceptedNumberCase{{"-m\t\n 1000", "-s4096"}, 1000, CAPACITY},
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

// 2^64 - 1 passes parsing and then cannot be allocated; the message is the
// standard library's, so only its not being a parse error is checked.
TEST_F(CompileDictionaryTest, LargestDictSizePassesParsing) {
  const PreexistingFile previous(out_path);
  for (const std::string value : {"18446744073709551615", "-1"}) {
    SCOPED_TRACE(value);
    const TestProcess::Result result =
        compile({"--dict-size=" + value, log_path, out_path});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err.rfind(TOOL + ": ", 0), 0u) << result.err;
    EXPECT_EQ(result.err.find("bad --dict-size"), std::string::npos);
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
  }
  previous.expect_untouched();
}

class RejectedNumberTest : public CompileDictionaryTest,
                           public ::testing::WithParamInterface<const char*> {};

// Every spelling of either option reports the long form.
TEST_P(RejectedNumberTest, ReportsTheValue) {
  const std::string value = GetParam();
  for (const std::string option : {"--dict-size", "--max-samples"}) {
    const std::string letter = option == "--dict-size" ? "-s" : "-m";
    std::vector<std::vector<std::string>> spellings = {
        {option + "=" + value}, {option, value}, {letter, value}};
    if (!value.empty()) spellings.push_back({letter + value});
    for (std::vector<std::string> args : spellings) {
      SCOPED_TRACE(args.front());
      args.insert(args.end(), {log_path, out_path});
      expect_failure(compile(args), "bad " + option + ": " + value);
    }
  }
  EXPECT_FALSE(file_exists(out_path));
}

INSTANTIATE_TEST_SUITE_P(CompileDictionary, RejectedNumberTest,
                         ::testing::Values("12k", "1e6", "42 ", "0x10", "", " ",
                                           "+", "-", "4096.0",
                                           "18446744073709551616",
                                           "99999999999999999999"));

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

TEST_P(PathRuleTest, FillsInputThenOutput) {
  std::vector<std::string> args = expand(GetParam());
  args.push_back("-s4096");
  expect_success(compile(args), out_path,
                 reference_dictionary(SAMPLE_COUNT, CAPACITY), SAMPLE_COUNT);
}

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
  std::string (*make)(const std::string& content, const std::string& scratch);
};

void PrintTo(const LogCase& param, std::ostream* out) { *out << param.name; }

class LogFormTest : public CompileDictionaryTest,
                    public ::testing::WithParamInterface<LogCase> {};

// The frames a log arrives in do not matter, whoever made them.
TEST_P(LogFormTest, TrainsOnEverySample) {
  const std::string content = log_content(standard_samples());
  write_file(log_path, GetParam().make(content, dir.file("scratch")));
  expect_success(compile({"--dict-size=4096", log_path, out_path}), out_path,
                 reference_dictionary(SAMPLE_COUNT, CAPACITY), SAMPLE_COUNT);
}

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
                  return zstd_frames(content, {3, 8, 500, 501, 7777});
                }},
        LogCase{"ZstdCommandLine", zstd_cli},
        LogCase{"ZstdCommandLineTwoFrames",
                [](const std::string& content, const std::string& scratch) {
                  return zstd_cli(content.substr(0, 1234), scratch) +
                         zstd_cli(content.substr(1234), scratch);
                }}),
    case_name);

TEST_F(CompileDictionaryTest, SummaryKeepsTheToolNameUnderAnotherArgv0) {
  expect_success(
      compile({"-s", "4096", log_path, out_path}, "/opt/somewhere/dictc"),
      out_path, reference_dictionary(SAMPLE_COUNT, CAPACITY), SAMPLE_COUNT);
}

// The output path is printed as given, not resolved.
TEST_F(CompileDictionaryTest, SummaryShowsTheOutputPathAsGiven) {
  const std::string unresolved = dir.file(".") + "//dictionary.zst";
  expect_success(compile({"-s", "4096", log_path, unresolved}), unresolved,
                 reference_dictionary(SAMPLE_COUNT, CAPACITY), SAMPLE_COUNT);
}

TEST_F(CompileDictionaryTest, ZstdCommandLineUnpacksTheDictionaryFile) {
  const std::string& raw = reference_dictionary(SAMPLE_COUNT, CAPACITY);
  expect_success(compile({"-s", "4096", log_path, out_path}), out_path, raw,
                 SAMPLE_COUNT);
  const TestProcess::Result unpacked =
      TestProcess::run("zstd", {"zstd", "-q", "-d", "-c", out_path});
  EXPECT_EQ(unpacked.status, 0) << unpacked.err;
  EXPECT_TRUE(unpacked.out == raw);
}

TEST_F(CompileDictionaryTest, ReplacesALongerExistingFile) {
  write_file(out_path, std::string(100000, 'x'));
  expect_success(compile({"-s", "4096", log_path, out_path}), out_path,
                 reference_dictionary(SAMPLE_COUNT, CAPACITY), SAMPLE_COUNT);
}

// --- Failures ---------------------------------------------------------------

enum class Input { LOG_FILE, MISSING, DIRECTORY };

struct FailureCase {
  const char* name;
  Input input;
  std::string (*log)();  // the bytes of a LOG_FILE
  std::vector<std::string> options;
  // The message, given the input path.
  std::string (*message)(const std::string& input);
};

void PrintTo(const FailureCase& param, std::ostream* out) {
  *out << param.name;
}

std::vector<std::string> tiny_samples() { return {"a", "b", "c"}; }

class FailureTest : public CompileDictionaryTest,
                    public ::testing::WithParamInterface<FailureCase> {};

// Every failure before the output is opened leaves the output path as it was:
// an existing file keeps its bytes and time, a missing one stays missing.
TEST_P(FailureTest, ReportsAndLeavesOutputAlone) {
  const FailureCase& failure = GetParam();
  std::string input = dir.file("input");
  if (failure.input == Input::LOG_FILE) write_file(input, failure.log());
  if (failure.input == Input::DIRECTORY) input = dir.path();
  std::vector<std::string> args = failure.options;
  args.push_back(input);

  const PreexistingFile previous(out_path);
  std::vector<std::string> with_existing = args;
  with_existing.push_back(out_path);
  expect_failure(compile(with_existing), failure.message(input));
  previous.expect_untouched();

  const std::string fresh = dir.file("fresh.zst");
  args.push_back(fresh);
  expect_failure(compile(args), failure.message(input));
  EXPECT_FALSE(file_exists(fresh));
}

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
                      return "zstd sample file decompression failed: " +
                             stream_error_name(log_content(standard_samples()));
                    }},
        FailureCase{"TruncatedFrame",
                    Input::LOG_FILE,
                    [] {
                      const std::string frame =
                          zstd_frame(log_content(standard_samples()));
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
                      EXPECT_NE(trained.error, "");
                      return "zstd dictionary training failed: " +
                             trained.error;
                    }}),
    case_name);

// The output is opened only after the dictionary is packed, so earlier
// failures win over a bad output path.
TEST_F(CompileDictionaryTest, OutputInMissingDirectoryFailsAfterTheWork) {
  const std::string output = dir.file("no-such-dir") + "/dictionary.zst";
  expect_failure(compile({"-s", "4096", log_path, output}),
                 "could not open output file: " + output);
  const std::string missing = dir.file("missing.log");
  expect_failure(compile({missing, output}), "could not open file: " + missing);
  expect_failure(compile({"-s", "0", log_path, output}),
                 "dictionary size must be greater than zero");
  EXPECT_FALSE(file_exists(dir.file("no-such-dir")));
}

// A small packed dictionary (about 1 KB) sits in the stream's buffer until the
// close, where the full disk first shows; a large one (about 11 KB) already
// fails in the write.
TEST_F(CompileDictionaryTest, FullDiskIsReported) {
  if (!file_exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  for (const std::string capacity : {"4096", "65536"}) {
    SCOPED_TRACE(capacity);
    expect_failure(compile({"-s", capacity, log_path, "/dev/full"}),
                   "could not write output file: /dev/full");
  }
}

}  // namespace
