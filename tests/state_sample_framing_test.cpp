// The one framer of state sample log records (network/support), which
// StateSampleWriter and the merge tool's writer both drive: its frames
// decoded by libzstd and split by the tests' own oracle, never by the
// library's reader.

#include "network/support/state_sample_framing.h"

#include <gtest/gtest.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "network/error.h"
#include "tests/support/expectations.h"
#include "tests/support/log_oracle.h"
#include "tests/support/reserved_bytes.h"
#include "tests/support/samples.h"
#include "tests/support/zstd.h"

namespace {

using Network::RECORD_STAGING_SIZE;
using tarnwick_test::CCtxFree;
using tarnwick_test::decode_zstd_stream;
using tarnwick_test::error_of;
using tarnwick_test::log_content;
using tarnwick_test::NO_ERROR;
using tarnwick_test::random_bytes;
using tarnwick_test::ReservedBytes;
using Samples = std::vector<std::string>;

// Appends what zstd makes to a string, and counts the calls.
struct ToString {
  std::string* bytes;
  int* calls;
  void operator()(const char* data, std::size_t size) const {
    bytes->append(data, size);
    ++*calls;
  }
};
using Framer = Network::StateSampleFramer<ToString>;

// The kind of the Network::Error that `call` throws.
template <typename Call>
std::optional<Network::ErrorKind> kind_of(const Call& call) {
  try {
    call();
  } catch (const Network::Error& error) {
    return error.kind();
  }
  return std::nullopt;
}

// A compression context as a writer sets it up, with `workers` of zstd's
// threads (0: on the caller's).
std::unique_ptr<ZSTD_CCtx, CCtxFree> compressor(int workers) {
  std::unique_ptr<ZSTD_CCtx, CCtxFree> made(ZSTD_createCCtx());
  if (!made) throw std::runtime_error("zstd refused a context");
  if (workers > 0) {
    ZSTD_CCtx_setParameter(made.get(), ZSTD_c_nbWorkers, workers);
    ZSTD_CCtx_setParameter(made.get(), ZSTD_c_jobSize, 1 << 19);
  }
  return made;
}

// How a frame of records is made.
enum class Feeding {
  STAGED,               // staged, the last area fed with the frame's end
  STAGED_THEN_END,      // staged, the last area fed before the frame's end
  EACH_RECORD_AT_ONCE,  // put, the frame's end with nothing left
};

struct Framed {
  std::string bytes;
  std::string staged_after_last;  // what staging held before the end
};

// One frame of the magic and `samples`, on `workers` of zstd's threads (0: on
// the caller's).
Framed frame(const Samples& samples, Feeding feeding, int workers = 0) {
  const auto context = compressor(workers);
  std::vector<char> out(ZSTD_CStreamOutSize());
  Framed framed;
  int calls = 0;
  Framer framer(context.get(), out, ToString{&framed.bytes, &calls});
  std::string staging;
  Framer::stage_magic(staging);
  if (feeding == Feeding::EACH_RECORD_AT_ONCE) {
    framer.feed(staging, ZSTD_e_continue);
  }
  for (const std::string& sample : samples) {
    if (feeding == Feeding::EACH_RECORD_AT_ONCE) {
      framer.put(sample);
    } else {
      framer.stage(staging, sample);
    }
  }
  framed.staged_after_last = staging;
  if (feeding == Feeding::STAGED_THEN_END) {
    framer.feed(staging, ZSTD_e_continue);
  }
  framer.feed(staging, ZSTD_e_end);
  return framed;
}

// The samples of one case, as sizes, each of its own random bytes.
Samples of_sizes(const std::vector<std::size_t>& sizes) {
  Samples samples;
  for (const std::size_t size : sizes) {
    samples.push_back(
        random_bytes(size, static_cast<std::uint_fast32_t>(samples.size())));
  }
  return samples;
}

struct StagingCase {
  const char* name;
  std::vector<std::size_t> sizes;
  // The bytes staging holds once the last sample is staged.
  std::size_t staged_after_last;
};

constexpr std::size_t L = Network::RECORD_LENGTH_SIZE;
constexpr std::size_t MAGIC = Network::SAMPLE_MAGIC_SIZE;

// Around the staging area's size: the last record that fits beside what is
// staged, the first that does not, and the payloads that go to zstd from
// where they are (RECORD_STAGING_SIZE and more) or are still copied (one
// less).
const StagingCase STAGING_CASES[] = {
    {"nothing", {}, MAGIC},
    {"empty_samples", {0, 0, 0}, MAGIC + 3 * L},
    {"fills_the_area_exactly",
     {RECORD_STAGING_SIZE - MAGIC - L},
     RECORD_STAGING_SIZE},
    {"one_byte_past_the_area",
     {RECORD_STAGING_SIZE - MAGIC - L + 1},
     L + RECORD_STAGING_SIZE - MAGIC - L + 1},
    {"largest_copied_payload",
     {RECORD_STAGING_SIZE - 1},
     L + RECORD_STAGING_SIZE - 1},
    {"smallest_payload_fed_where_it_is", {RECORD_STAGING_SIZE}, 0},
    {"small_after_one_fed_where_it_is", {RECORD_STAGING_SIZE + 7, 5}, L + 5},
    {"many_small_across_areas", std::vector<std::size_t>(3000, 100),
     // 1260 records of 104 bytes fill an area, the magic's too: 2 areas
     // go to zstd, and 480 records stay staged.
     480 * (L + 100)},
};

class StagingTest : public testing::TestWithParam<StagingCase> {};

TEST_P(StagingTest, FramesEveryRecordAndStagesOnlyWhatFits) {
  const Samples samples = of_sizes(GetParam().sizes);
  const Framed staged = frame(samples, Feeding::STAGED);
  const auto decoded = decode_zstd_stream(staged.bytes);
  EXPECT_TRUE(decoded.complete);
  EXPECT_EQ(decoded.error, "");
  EXPECT_EQ(decoded.content, log_content(samples));
  EXPECT_EQ(staged.staged_after_last.size(), GetParam().staged_after_last);
  EXPECT_EQ(
      ZSTD_findFrameCompressedSize(staged.bytes.data(), staged.bytes.size()),
      staged.bytes.size());
}

TEST_P(StagingTest, WhereRecordsAreCutChangesNoByteOfTheFrame) {
  const Samples samples = of_sizes(GetParam().sizes);
  // Records given to zstd before the frame's end, staged or each at once,
  // make the same frame on the caller's thread.
  const std::string staged = frame(samples, Feeding::STAGED_THEN_END).bytes;
  EXPECT_EQ(frame(samples, Feeding::EACH_RECORD_AT_ONCE).bytes, staged);
  // On zstd's workers, the merge tool's output for any --jobs: one worker or
  // three, fed either way.
  const std::string merged = frame(samples, Feeding::STAGED, 1).bytes;
  EXPECT_EQ(frame(samples, Feeding::STAGED, 3).bytes, merged);
  const std::string on_workers =
      frame(samples, Feeding::STAGED_THEN_END, 1).bytes;
  EXPECT_EQ(frame(samples, Feeding::STAGED_THEN_END, 3).bytes, on_workers);
  EXPECT_EQ(frame(samples, Feeding::EACH_RECORD_AT_ONCE, 3).bytes, on_workers);
  for (const std::string* bytes : {&staged, &merged, &on_workers}) {
    EXPECT_EQ(decode_zstd_stream(*bytes).content, log_content(samples));
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, StagingTest, testing::ValuesIn(STAGING_CASES),
                         [](const testing::TestParamInfo<StagingCase>& param) {
                           return std::string(param.param.name);
                         });

TEST(StateSampleFramerTest, TheLengthFieldHoldsFourGiBLessOne) {
  EXPECT_TRUE(Network::fits_record(0));
  EXPECT_TRUE(Network::fits_record(0xFFFFFFFFU));
  EXPECT_FALSE(Network::fits_record(std::size_t{0xFFFFFFFFU} + 1));
  EXPECT_EQ(error_of([] { Framer::check(0xFFFFFFFFU); }), NO_ERROR);
  EXPECT_EQ(error_of([] { Framer::check(std::size_t{0xFFFFFFFFU} + 1); }),
            "state sample is too large to frame");
  EXPECT_EQ(kind_of([] { Framer::check(std::size_t{0xFFFFFFFFU} + 1); }),
            Network::ErrorKind::SizeOutOfRange);
}

TEST(StateSampleFramerTest, RefusesAPayloadTooLargeBeforeReadingIt) {
  // Nothing of it may be read: the framer refuses it first.
  const ReservedBytes huge(std::size_t{0xFFFFFFFFU} + 1);
  if (!huge.mapped()) GTEST_SKIP() << "4 GiB of address space not mappable";
  const auto context = compressor(0);
  std::vector<char> out(ZSTD_CStreamOutSize());
  std::string bytes;
  int calls = 0;
  Framer framer(context.get(), out, ToString{&bytes, &calls});
  std::string staging = "staged";
  EXPECT_EQ(error_of([&] { framer.stage(staging, huge.view()); }),
            "state sample is too large to frame");
  EXPECT_EQ(error_of([&] { framer.put(huge.view()); }),
            "state sample is too large to frame");
  EXPECT_EQ(staging, "staged");
  EXPECT_EQ(calls, 0);
}

TEST(StateSampleFramerTest, FlushHandsOverEveryByteAndContinueMayHoldThem) {
  const auto context = compressor(0);
  std::vector<char> out(ZSTD_CStreamOutSize());
  std::string bytes;
  int calls = 0;
  Framer framer(context.get(), out, ToString{&bytes, &calls});
  std::string staging;
  Framer::stage_magic(staging);
  framer.stage(staging, "first");
  framer.feed(staging, ZSTD_e_continue);
  // A small record under ZSTD_e_continue stays in zstd; nothing to write.
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(staging.empty());
  framer.feed(nullptr, 0, ZSTD_e_flush);
  EXPECT_GT(calls, 0);
  EXPECT_EQ(decode_zstd_stream(bytes).content, log_content({"first"}));
  EXPECT_FALSE(decode_zstd_stream(bytes).complete);
  // A flush with nothing new writes no second copy of anything.
  const std::size_t flushed = bytes.size();
  framer.feed(nullptr, 0, ZSTD_e_flush);
  EXPECT_EQ(bytes.size(), flushed);
  framer.feed(nullptr, 0, ZSTD_e_end);
  EXPECT_TRUE(decode_zstd_stream(bytes).complete);
  EXPECT_EQ(decode_zstd_stream(bytes).content, log_content({"first"}));
}

TEST(StateSampleFramerTest, ZstdsFailureAndTheSinksArePassedOn) {
  // A frame pledged to hold one byte, given more: zstd's own error.
  const auto context = compressor(0);
  ZSTD_CCtx_setPledgedSrcSize(context.get(), 1);
  std::vector<char> out(ZSTD_CStreamOutSize());
  std::string bytes;
  int calls = 0;
  Framer framer(context.get(), out, ToString{&bytes, &calls});
  std::string staging;
  Framer::stage_magic(staging);
  EXPECT_EQ(error_of([&] { framer.feed(staging, ZSTD_e_continue); }),
            std::string("zstd sample compression failed: ") +
                ZSTD_getErrorString(ZSTD_error_srcSize_wrong));
  const auto again = compressor(0);
  ZSTD_CCtx_setPledgedSrcSize(again.get(), 1);
  Framer twice(again.get(), out, ToString{&bytes, &calls});
  EXPECT_EQ(kind_of([&] { twice.feed("two", 2, ZSTD_e_continue); }),
            Network::ErrorKind::CompressionFailed);

  const auto other = compressor(0);
  const auto refuse = [](const char*, std::size_t) {
    throw std::runtime_error("write state sample log: No space left");
  };
  Network::StateSampleFramer<decltype(refuse)> failing(other.get(), out,
                                                       refuse);
  EXPECT_EQ(error_of([&] { failing.put("sample"); }), NO_ERROR);
  EXPECT_EQ(error_of([&] { failing.feed(nullptr, 0, ZSTD_e_flush); }),
            "write state sample log: No space left");
}

}  // namespace
