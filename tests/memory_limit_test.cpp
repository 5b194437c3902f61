// Address-space limits: a log or dictionary file of some kilobytes that
// decodes to far more than the process may map ends in std::bad_alloc, in the
// tool (one error line, status 1, no output file) and in the loader, while an
// ordinary run fits the limit. Kept out of the valgrind run, which needs more
// address space than the limit.

#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "network/state_samples.h"
#include "tests/support/process.h"
#include "tests/support/samples.h"
#include "tests/support/sanitizers.h"
#include "tests/support/scratch.h"
#include "tests/support/zstd.h"

namespace {

using tarnwick_test::file_exists;
using tarnwick_test::TempDir;
using tarnwick_test::write_file;
using tarnwick_test::zstd_frame;
using tarnwick_test::zstd_frames_with_zeros;

const std::string TOOL = TARNWICK_COMPILE_DICTIONARY;
const TestProcess::Limits MEMORY_LIMIT{256u << 20};
constexpr std::uint64_t BOMB_CONTENT = std::uint64_t{1} << 30;

class MemoryLimitTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef TARNWICK_SANITIZED
    GTEST_SKIP() << "address-space limits do not apply under sanitizers";
#endif
    Network::StateSampleWriter writer(log_, 0);
    for (const std::string& sample : tarnwick_test::training_samples()) {
      writer.write_record(sample);
    }
    writer.close();
  }

  // The tool with `args`, under the limit; argv[0] is the tool's path.
  static TestProcess::Result run_tool(std::vector<std::string> args) {
    args.insert(args.begin(), TOOL);
    return TestProcess::run(TOOL, args, MEMORY_LIMIT);
  }

  TempDir dir_;
  const std::string log_ = dir_.file("samples.log");
  const std::string dictionary_ = dir_.file("dict");
};

TEST_F(MemoryLimitTest, OrdinaryRunFitsTheLimit) {
  const TestProcess::Result result =
      run_tool({"--dict-size=1024", log_, dictionary_});
  EXPECT_EQ(result.status, 0) << result.err;
}

// A capacity far past what the samples can fill trains in the limit, as the
// samples' own size would, and gives zstd's dictionary of a capacity past
// them.
TEST_F(MemoryLimitTest, AnAbsurdCapacityTrainsInTheLimit) {
  const std::string expected = tarnwick_test::train_with_zdict(
                                   tarnwick_test::training_samples(), 64 << 20)
                                   .dictionary;
  ASSERT_FALSE(expected.empty());
  for (const char* size : {"-1", "4294967296", "18446744073709551615"}) {
    SCOPED_TRACE(size);
    const TestProcess::Result result =
        run_tool({std::string("--dict-size=") + size, log_, dictionary_});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(Network::read_state_dictionary_file(dictionary_) == expected);
  }
}

TEST_F(MemoryLimitTest, ToolEndsInBadAllocOnInputsPastTheLimit) {
  // One record whose payload is a gigabyte of zeros.
  const std::string header{'M', 'S', 'M', 'P', '1', '\0', 0x40, 0, 0, 0};
  const std::string bomb = zstd_frames_with_zeros(header, BOMB_CONTENT);
  ASSERT_LT(bomb.size(), 1u << 20);
  write_file(dir_.file("bomb.log"), bomb);

  // The small log, and an input that never ends.
  for (const std::string& input :
       {dir_.file("bomb.log"), std::string("/dev/zero")}) {
    const TestProcess::Result result = run_tool({input, dictionary_});
    EXPECT_EQ(result.status, 1) << input;
    EXPECT_EQ(result.err, TOOL + ": " + std::bad_alloc().what() + "\n");
    EXPECT_EQ(result.out, "");
    EXPECT_FALSE(file_exists(dictionary_));
  }
}

TEST_F(MemoryLimitTest, LoaderEndsInBadAllocOnAFileThatDecodesPastTheLimit) {
  const std::string bomb = dir_.file("bomb.dict");
  write_file(bomb, zstd_frames_with_zeros("", BOMB_CONTENT));
  const TestProcess::Result result = TestProcess::run_forked(
      [&] {
        try {
          Network::read_state_dictionary_file(bomb);
          return 2;
        } catch (const std::bad_alloc&) {
          return 0;
        }
      },
      MEMORY_LIMIT);
  ASSERT_EQ(result.signal, 0) << "ended by signal " << result.signal;
  EXPECT_EQ(result.status, 0) << "2: loaded the whole file, "
                              << TestProcess::THREW << ": another exception";
}

}  // namespace
