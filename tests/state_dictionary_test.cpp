// Training, packing and naming dictionaries.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zstd.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "network/internal/dictionary_training.h"
#include "network/state_samples.h"
#include "tests/support/expectations.h"
#include "tests/support/log_oracle.h"
#include "tests/support/samples.h"
#include "tests/support/zstd.h"

namespace {

using Network::compress_state_dictionary_file;
using Network::state_dictionary_id;
using Network::train_state_dictionary;
using tarnwick_test::error_of;
using tarnwick_test::random_bytes;
using tarnwick_test::train_with_zdict;
using tarnwick_test::Trained;
using tarnwick_test::training_samples;
using Samples = std::vector<std::string>;

// The checks run in a fixed order: an empty list, then a size of zero, then a list holding only
// empty strings. Several rows break two rules at once, so the message shows which check came
// first: {} with size 0 must complain of the samples, {""} with size 0 of the size.
TEST(TrainStateDictionary, ChecksArgumentsInOrderBeforeAllocating) {
  const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
  const struct {
    Samples samples;
    std::uint64_t dict_size;
    std::string message;
  } cases[] = {
      {{}, 0, "no samples available for dictionary training"},
      {{}, huge, "no samples available for dictionary training"},
      {{""}, 0, "dictionary size must be greater than zero"},
      {{"", ""}, 0, "dictionary size must be greater than zero"},
      {{"abc"}, 0, "dictionary size must be greater than zero"},
      {{""}, 1, "no non-empty samples available for dictionary training"},
      {Samples(1000, ""), 65536,
       "no non-empty samples available for dictionary training"},
      // A buffer of this size cannot exist, so the check came first.
      {{"", ""},
       huge,
       "no non-empty samples available for dictionary training"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.samples.size() << " samples, size " << c.dict_size);
    EXPECT_EQ(error_of([&] { train_state_dictionary(c.samples, c.dict_size); }),
              c.message);
  }
}

// The count has a check of its own, so the limit can be tested without building a list of 2^32
// strings. 0xFFFFFFFF is the last count accepted and 0x100000000 the first refused. Zero passes
// here, since an empty list gets its own message from train_state_dictionary.
TEST(TrainStateDictionary, RejectsMoreSamplesThanTheTrainerCanCount) {
  for (const std::uint64_t count : {0ull, 1ull, 0xFFFFFFFFull}) {
    EXPECT_NO_THROW(Network::require_trainable_sample_count(count)) << count;
  }
  for (const std::uint64_t count :
       {std::uint64_t{0x100000000},
        std::numeric_limits<std::uint64_t>::max()}) {
    EXPECT_EQ(error_of([&] { Network::require_trainable_sample_count(count); }),
              "too many samples for dictionary training")
        << count;
  }
}

// Expected bytes and error texts come from train_with_zdict, run on the same samples and capacity,
// rather than from stored values.
TEST(TrainStateDictionary, GivesTheTrainerTheNonEmptySamplesInOrder) {
  const Samples corpus = training_samples();
  const Samples tiny = {"ab", "cd"};
  const struct {
    const char* name;
    Samples samples;
    std::size_t dict_size;
    bool refused;
  } cases[] = {
      {"capacity below the trainer's minimum", corpus, 255, true},
      {"too few samples", tiny, 1024, true},
      {"smallest capacity", corpus, 256, false},
      {"4 KiB", corpus, 4096, false},
      {"more than the samples can fill", corpus, 1 << 20, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Trained expected = train_with_zdict(c.samples, c.dict_size);
    // Checks the reference result before the branch below relies on it: a row that changed sides
    // would otherwise be tested against the wrong expectation.
    ASSERT_EQ(!expected.error.empty(), c.refused) << expected.error;
    if (c.refused) {
      EXPECT_EQ(
          error_of([&] { train_state_dictionary(c.samples, c.dict_size); }),
          "zstd dictionary training failed: " + expected.error);
      continue;
    }
    const std::string dictionary =
        train_state_dictionary(c.samples, c.dict_size);
    EXPECT_EQ(dictionary, expected.dictionary);
    EXPECT_LE(dictionary.size(), c.dict_size);
    // These are the bytes of zstd's dictionary magic number, 0xEC30A437, in little-endian order;
    // raw content without a dictionary header would not start with them.
    EXPECT_EQ(dictionary.substr(0, 4), "\x37\xA4\x30\xEC");
  }
}

TEST(TrainStateDictionary, EmptySamplesChangeNothing) {
  // Four samples are too few for the trainer: empty ones must not make up
  // the number.
  const Samples lists[] = {training_samples(),
                           {"abcdefgh", "bcdefghi", "cdefghij", "defghijk"}};
  for (const Samples& non_empty : lists) {
    SCOPED_TRACE(non_empty.size());
    // Empty strings go at the front, between samples and at the end. The list of four gets 2 in
    // front, 7 after index 0, 7 after index 3 and 1 last: 21 entries, of which still only four
    // count.
    Samples with_empty = {"", ""};
    for (std::size_t index = 0; index < non_empty.size(); ++index) {
      with_empty.push_back(non_empty[index]);
      if (index % 3 == 0) with_empty.insert(with_empty.end(), 7, "");
    }
    with_empty.push_back("");
    const Trained expected = train_with_zdict(non_empty, 2048);
    if (expected.error.empty()) {
      EXPECT_EQ(train_state_dictionary(with_empty, 2048), expected.dictionary);
    } else {
      EXPECT_EQ(error_of([&] { train_state_dictionary(with_empty, 2048); }),
                "zstd dictionary training failed: " + expected.error);
    }
  }
}

// Pieces of one random text repeated with small changes: long matches, on
// which zstd's higher levels differ.
std::string long_repeats(std::size_t size) {
  // The seed is fixed, so repeated runs of a build pack the same text.
  std::mt19937 engine(7);
  std::string text;
  for (int count = 0; count < 20000; ++count) {
    text += static_cast<char>('a' + engine() % 4);
  }
  std::string result;
  while (result.size() < size) {
    // A piece starts at 16999 at the latest and is 300 to 2799 bytes long, so it ends by 19798,
    // inside the 20000 characters, and substr never cuts it short.
    std::string piece =
        text.substr(engine() % (text.size() - 3000), 300 + engine() % 2500);
    // Flipping the lowest bit changes exactly one byte ('b' becomes 'c', 'a' a backquote), so a
    // piece matches its source on both sides of that byte but not across it.
    piece[engine() % piece.size()] ^= 1;
    result += piece;
  }
  // The last piece usually overshoots, so the text is cut to the exact size asked for.
  result.resize(size);
  return result;
}

// A capacity beyond what the samples can fill, up to the largest number the
// option takes, gives the dictionary that zstd's trainer makes with a
// capacity far past the samples (64 MiB), byte for byte: for samples whose
// dictionary outgrows them (the trainer's segments overlap), for others whose
// dictionary stays far below them, at the library's bound and one past it.
TEST(TrainStateDictionary, ACapacityPastTheSamplesGivesTheSameDictionary) {
  // Random bytes: the trainer finds nothing better than to take them all,
  // in overlapping segments.
  Samples overlapping;
  // Each sample has its own seed; equal samples would repeat one another and leave the trainer far
  // less to collect.
  for (int i = 0; i < 1000; ++i) {
    overlapping.push_back(random_bytes(1000, static_cast<unsigned>(i)));
  }
  const struct {
    const char* name;
    Samples samples;
  } cases[] = {
      {"samples that a dictionary outgrows", overlapping},
      {"game states", training_samples()},
      {"few small samples",
       {"abcdefgh", "abcdefgz", "zbcdefgh", "abcdzfgh", "abcdefgh", "qrstuvwx",
        "abcdefgh", "abcdefgh", "abcqefgh", "abcdefgh"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint64_t bytes = 0;
    for (const std::string& sample : c.samples) bytes += sample.size();
    const Trained unclamped = train_with_zdict(c.samples, 64 << 20);
    // Guards the premise of this case: unless the dictionary really outgrows its samples, a
    // capacity wrongly limited to their total size would go unnoticed.
    if (std::string(c.name) == "samples that a dictionary outgrows") {
      // Past the samples and the largest header, by a tenth or so.
      ASSERT_GT(unclamped.dictionary.size(), bytes + 4096);
    }
    // The ten small samples hold 80 bytes, which gives a bound of 4 * 80 + 4096 = 4416. The
    // assertion after it keeps the reference capacity of 64 MiB above the bound in every case.
    const std::uint64_t bound = 4 * bytes + 4096;
    ASSERT_LT(bound, std::uint64_t{64} << 20);
    // 2^32 would become 0 if the capacity were narrowed to 32 bits. No buffer of the largest value
    // can exist, so that run gives the expected result only if the capacity is reduced before
    // allocating.
    for (const std::uint64_t capacity :
         {bound, bound + 1, std::uint64_t{64} << 20, std::uint64_t{1} << 32,
          std::numeric_limits<std::uint64_t>::max()}) {
      SCOPED_TRACE(capacity);
      // Samples that the trainer refuses at 64 MiB must be refused with the same message at each
      // of these capacities.
      if (unclamped.error.empty()) {
        EXPECT_TRUE(train_state_dictionary(c.samples, capacity) ==
                    unclamped.dictionary);
      } else {
        EXPECT_EQ(
            error_of([&] { train_state_dictionary(c.samples, capacity); }),
            "zstd dictionary training failed: " + unclamped.error);
      }
    }
  }
}

TEST(CompressStateDictionaryFile, PacksExactlyOneLevel22Frame) {
  const std::string dictionary =
      train_state_dictionary(training_samples(), 4096);
  const std::string inputs[] = {
      "",
      std::string(1, '\0'),
      dictionary,
      random_bytes(65536, 9),
      std::string(1 << 20, 'a'),
      long_repeats(65536),
  };
  for (const std::string& input : inputs) {
    SCOPED_TRACE(input.size());
    const std::string packed = compress_state_dictionary_file(input);
    ASSERT_GE(packed.size(), 4u);
    EXPECT_EQ(packed.substr(0, 4), "\x28\xB5\x2F\xFD");
    // zstd reports the length of the first frame only, so equality rules out a second frame or
    // trailing bytes.
    EXPECT_EQ(ZSTD_findFrameCompressedSize(packed.data(), packed.size()),
              packed.size());
    // The header must state the content size, even 0 for empty input: for a frame without it zstd
    // returns a huge marker value, which fails here.
    EXPECT_EQ(ZSTD_getFrameContentSize(packed.data(), packed.size()),
              input.size());
    const auto decoded = tarnwick_test::decode_zstd_stream(packed);
    EXPECT_TRUE(decoded.complete);
    EXPECT_EQ(decoded.content, input);
    // Decoding succeeds whatever the level was, so only comparing the bytes with a level 22 frame
    // pins it down.
    EXPECT_EQ(packed, tarnwick_test::zstd_frame(input, 22));
  }
}

// With no bytes to mix in, the hash of the empty string is the offset basis itself, and it is not
// the standard 64-bit FNV one, so stock FNV-1a code gives other ids. The "\xFF" row catches sign
// extension, which would set the upper bits in the XOR.
TEST(StateDictionaryId, IsFnv1aWithTheOwnOffsetBasis) {
  const struct {
    std::string bytes;
    const char* id;
  } cases[] = {
      {"", "14650fb0739d0383"},
      {"abc", "e16801510db89efd"},
      {"\xFF", "44bd24d473ccebb4"},  // bytes are unsigned
  };
  for (const auto& c : cases) {
    EXPECT_EQ(state_dictionary_id(c.bytes), c.id)
        << testing::PrintToString(c.bytes);
  }
}

TEST(StateDictionaryId, IsSixteenLowerCaseHexDigits) {
  // About one id in sixteen should start with 0, some 256 of these 4096. Counting them proves that
  // the padding to sixteen digits was exercised.
  int leading_zeros = 0;
  for (int number = 0; number < 4096; ++number) {
    const std::string id = state_dictionary_id(std::to_string(number));
    EXPECT_THAT(id, testing::MatchesRegex("[0-9a-f]{16}")) << number;
    leading_zeros += id[0] == '0';
  }
  EXPECT_GT(leading_zeros, 0) << "no id here shows its leading zeros";
}

// An id names the exact bytes passed in, so the packed and unpacked forms of one dictionary cannot
// be looked up by the same id.
TEST(StateDictionaryId, PackedFileHasAnotherIdThanItsDictionary) {
  const std::string dictionary =
      train_state_dictionary(training_samples(), 4096);
  EXPECT_NE(state_dictionary_id(compress_state_dictionary_file(dictionary)),
            state_dictionary_id(dictionary));
}

}  // namespace
