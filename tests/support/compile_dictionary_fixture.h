// The fixture of the tests that run tarnwick-compile-dictionary as its users
// run it: the real binary in a child process, its exit status, standard
// error, (empty) standard output and the files it leaves behind. Logs and
// expected dictionaries are made with zstd itself, not with the library under
// test.

#ifndef TARNWICK_TESTS_COMPILE_DICTIONARY_FIXTURE_H_
#define TARNWICK_TESTS_COMPILE_DICTIONARY_FIXTURE_H_

#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/expectations.h"
#include "tests/support/log_oracle.h"
#include "tests/support/samples.h"
#include "tests/support/scratch.h"
#include "tests/support/zstd.h"

namespace compile_dictionary_test {

using tarnwick_test::decode_zstd_stream;
using tarnwick_test::file_exists;
using tarnwick_test::log_content;
using tarnwick_test::Preexisting;
using tarnwick_test::read_file;
using tarnwick_test::record;
using tarnwick_test::TempDir;
using tarnwick_test::train_with_zdict;
using tarnwick_test::Trained;
using tarnwick_test::write_file;
using tarnwick_test::zstd_frame;
using tarnwick_test::zstd_frames;

inline const std::string TOOL = TARNWICK_COMPILE_DICTIONARY;
inline const std::string TOOL_NAME = "tarnwick-compile-dictionary";

// Small enough to train in a few tens of milliseconds.
constexpr std::size_t CAPACITY = 4096;
constexpr std::size_t SAMPLE_COUNT = 600;

inline std::string usage_text(const std::string& program) {
  return "Usage: " + program +
         " --input=PATH --output=PATH [--dict-size=BYTES] "
         "[--max-samples=N]\n" +
         "       " + program + " [options] INPUT OUTPUT\n";
}

inline std::string summary_line(std::size_t packed, const std::string& output,
                                std::size_t raw, std::size_t samples,
                                const std::string& id) {
  return TOOL_NAME + ": wrote " + std::to_string(packed) +
         " compressed bytes to " + output + " from " + std::to_string(raw) +
         " raw dictionary bytes and " + std::to_string(samples) +
         " samples, id " + id + "\n";
}

// Game-state samples with an empty one now and then, which the tool must
// count but not train on.
inline const std::vector<std::string>& standard_samples() {
  static const std::vector<std::string> samples = [] {
    std::vector<std::string> made =
        tarnwick_test::game_state_samples(SAMPLE_COUNT);
    for (std::size_t i = 5; i < made.size(); i += 97) made[i].clear();
    return made;
  }();
  return samples;
}

// The error name that zstd's streaming decoder gives for `bytes`.
inline std::string stream_error_name(const std::string& bytes) {
  const std::string name = decode_zstd_stream(bytes).error;
  EXPECT_NE(name, "") << "zstd accepts these bytes";
  return name;
}

inline std::string fnv_id(const std::string& bytes) {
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
inline const std::string& reference_dictionary(std::size_t count,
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

  // Runs the tool with `directory` as its working directory.
  TestProcess::Result compile_in(const std::string& directory,
                                 const std::vector<std::string>& args) {
    std::vector<std::string> argv{TOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    return TestProcess::run(TOOL, argv, {}, directory);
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
    TestProcess::expect_tool_failure(result, program, message);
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
inline constexpr CaseName case_name;

}  // namespace compile_dictionary_test

#endif  // TARNWICK_TESTS_COMPILE_DICTIONARY_FIXTURE_H_
