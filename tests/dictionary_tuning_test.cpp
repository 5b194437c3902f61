// Tuned training: its checks, its validation set, its scoring against packets
// made here with plain zstd, and the same bytes however the candidates run.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zdict.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "network/state_packets.h"
#include "network/state_samples.h"
#include "tests/support/expectations.h"
#include "tests/support/sample_buffer.h"
#include "tests/support/samples.h"
#include "tests/support/zstd.h"

namespace {

using Network::search_state_dictionary;
using Network::StateDictionarySearch;
using Network::StateSampleBuffer;
using Network::train_tuned_state_dictionary;
using tarnwick_test::buffer_of;
using tarnwick_test::CCtxFree;
using tarnwick_test::CDictFree;
using tarnwick_test::error_of;
using tarnwick_test::game_state_samples;
using Samples = std::vector<std::string>;
using Job = std::function<void(std::size_t)>;

const std::string REFUSED = "zstd dictionary training failed: ";

void in_order(std::size_t count, const Job& job) {
  for (std::size_t i = 0; i < count; ++i) job(i);
}

void in_reverse(std::size_t count, const Job& job) {
  for (std::size_t i = count; i-- > 0;) job(i);
}

// Every job on a thread of its own, all at once.
void all_at_once(std::size_t count, const Job& job) {
  std::vector<std::thread> threads;
  threads.reserve(count);
  for (std::size_t i = 0; i < count; ++i) threads.emplace_back(job, i);
  for (std::thread& thread : threads) thread.join();
}

// Three threads taking jobs from one counter, as a pool would.
void three_threads(std::size_t count, const Job& job) {
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t i; (i = next++) < count;) job(i);
  };
  std::thread a(work), b(work);
  work();
  a.join();
  b.join();
}

// The bytes of the state packets of `samples`, made with plain zstd: the
// dictionary digested at the level, the frame without checksum and
// dictionary id, with its content size, less its 4-byte magic.
std::uint64_t plain_packet_bytes(const std::string& dictionary, int level,
                                 const std::vector<std::string_view>& samples) {
  const std::unique_ptr<ZSTD_CDict, CDictFree> digested(
      ZSTD_createCDict(dictionary.data(), dictionary.size(), level));
  const std::unique_ptr<ZSTD_CCtx, CCtxFree> context(ZSTD_createCCtx());
  if (!digested || !context) throw std::bad_alloc();
  ZSTD_CCtx_setParameter(context.get(), ZSTD_c_dictIDFlag, 0);
  ZSTD_CCtx_setParameter(context.get(), ZSTD_c_checksumFlag, 0);
  ZSTD_CCtx_setParameter(context.get(), ZSTD_c_contentSizeFlag, 1);
  ZSTD_CCtx_refCDict(context.get(), digested.get());
  std::uint64_t total = 0;
  for (const std::string_view sample : samples) {
    std::string frame(ZSTD_compressBound(sample.size()), '\0');
    const std::size_t size =
        ZSTD_compress2(context.get(), frame.data(), frame.size(), sample.data(),
                       sample.size());
    if (ZSTD_isError(size)) throw std::runtime_error(ZSTD_getErrorName(size));
    total += size - 4;
  }
  return total;
}

std::vector<std::string_view> picked(const Samples& samples,
                                     const std::vector<std::size_t>& indices) {
  std::vector<std::string_view> views;
  for (const std::size_t index : indices) views.emplace_back(samples[index]);
  return views;
}

TEST(TunedTraining, ChecksArgumentsInOrderBeforeAllocating) {
  const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
  const Samples some = game_state_samples(20);
  const int too_high = ZSTD_maxCLevel() + 1;
  const int too_low = ZSTD_minCLevel() - 1;
  const struct {
    Samples samples;
    std::uint64_t dict_size;
    int level;
    std::string message;
  } cases[] = {
      {{}, 0, too_high, "no samples available for dictionary training"},
      {{}, huge, 3, "no samples available for dictionary training"},
      {{""}, 0, too_high, "dictionary size must be greater than zero"},
      {{"abc"}, 0, 3, "dictionary size must be greater than zero"},
      {Samples(50, ""), 4096, too_high,
       "no non-empty samples available for dictionary training"},
      {{"", ""},
       huge,
       3,
       "no non-empty samples available for dictionary training"},
      {some, huge, too_high,
       "compression level out of range: " + std::to_string(too_high)},
      {some, huge, too_low,
       "compression level out of range: " + std::to_string(too_low)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.samples.size() << " samples, size "
                                    << c.dict_size << ", level " << c.level);
    const StateSampleBuffer buffer = buffer_of(c.samples);
    EXPECT_EQ(error_of([&] {
                train_tuned_state_dictionary(buffer, c.dict_size, c.level, 0);
              }),
              c.message);
    EXPECT_EQ(error_of([&] {
                search_state_dictionary(buffer, c.dict_size, c.level, 0,
                                        in_order);
              }),
              c.message);
  }
}

TEST(TunedTraining, ReportsTheTrainersRefusal) {
  const struct {
    const char* name;
    Samples samples;
    std::uint64_t dict_size;
    ZSTD_ErrorCode error;
  } cases[] = {
      {"capacity below the trainer's minimum", game_state_samples(200), 255,
       ZSTD_error_dstSize_tooSmall},
      // Too little for fastCover, and no 8-byte run to take a sample for.
      {"too few and too small samples",
       {"ab", "cdefg"},
       4096,
       ZSTD_error_srcSize_wrong},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const StateSampleBuffer buffer = buffer_of(c.samples);
    EXPECT_EQ(error_of([&] {
                train_tuned_state_dictionary(buffer, c.dict_size, 3, 0);
              }),
              REFUSED + ZSTD_getErrorString(c.error));
  }
}

TEST(TunedTraining, HoldsOutAFifthOfTheNonEmptySamples) {
  const struct {
    std::size_t samples;
    std::size_t empty_every;  // 0: none empty
    std::size_t validation;
  } cases[] = {
      {400, 0, 80},
      {404, 0, 80},
      {9, 0, 1},
      {600, 3, 80},  // 400 non-empty among 600
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.samples << " samples, empty every " << c.empty_every);
    Samples samples = game_state_samples(c.samples, 77);
    if (c.empty_every != 0) {
      for (std::size_t i = 0; i < samples.size(); i += c.empty_every) {
        samples[i].clear();
      }
    }
    const StateSampleBuffer buffer = buffer_of(samples);
    const StateDictionarySearch search =
        search_state_dictionary(buffer, 4096, 3, 5, in_order);
    ASSERT_EQ(search.validation.size(), c.validation);
    EXPECT_TRUE(search.left_out.empty()) << "no sample has a copy";
    const std::set<std::size_t> distinct(search.validation.begin(),
                                         search.validation.end());
    EXPECT_EQ(distinct.size(), c.validation);
    for (const std::size_t index : search.validation) {
      ASSERT_LT(index, samples.size());
      EXPECT_FALSE(samples[index].empty()) << index;
    }
    // The newest non-empty samples, for any seed.
    std::vector<std::size_t> newest;
    for (std::size_t i = samples.size();
         i-- > 0 && newest.size() < c.validation;) {
      if (!samples[i].empty()) newest.push_back(i);
    }
    EXPECT_EQ(distinct, std::set<std::size_t>(newest.begin(), newest.end()));
    const StateDictionarySearch reseeded =
        search_state_dictionary(buffer, 4096, 3, 6, in_order);
    EXPECT_EQ(std::set<std::size_t>(reseeded.validation.begin(),
                                    reseeded.validation.end()),
              distinct);
  }
}

TEST(TunedTraining, HoldsOutAtMostTwentyThousandSamples) {
  // 100,005 distinct samples of up to 13 bytes: a fifth would be 20,001.
  Samples samples;
  for (std::size_t i = 0; i < 100005; ++i) {
    samples.push_back("key=" + std::to_string(i % 977) +
                      ";v=" + std::to_string(i));
  }
  const StateSampleBuffer buffer = buffer_of(samples);
  const StateDictionarySearch search =
      search_state_dictionary(buffer, 1024, 3, 0, in_order);
  EXPECT_EQ(search.validation.size(), 20000U);
}

TEST(TunedTraining, HoldsOutAFifthOfTheDistinctStatesAtMost) {
  // 12,701 distinct states, each about 8 times: the newest fifth of the log
  // holds every one of them, and would leave the candidates nothing to train
  // on.
  Samples samples;
  for (std::size_t i = 0; i < 100005; ++i) {
    samples.push_back("key=" + std::to_string(i % 977) +
                      ";v=" + std::to_string(i % 13));
  }
  const StateSampleBuffer buffer = buffer_of(samples);
  const StateDictionarySearch search =
      search_state_dictionary(buffer, 1024, 3, 0, in_order);
  const std::set<std::string_view> validating = [&] {
    std::set<std::string_view> states;
    for (const std::size_t index : search.validation) {
      states.insert(samples[index]);
    }
    return states;
  }();
  EXPECT_EQ(validating.size(), 12701U / 5);
  EXPECT_LE(search.validation.size(), 20000U);
  EXPECT_GT(search.validation.size(), 19000U) << "the copies validate too";
  const auto copies = std::count_if(
      samples.begin(), samples.end(),
      [&](const std::string& sample) { return validating.count(sample) != 0; });
  EXPECT_EQ(search.validation.size() + search.left_out.size(),
            static_cast<std::size_t>(copies))
      << "every copy of a validating state is held out";
}

TEST(TunedTraining, KeepsCopiesOfASampleOnOneSide) {
  // 60 distinct samples, each 1 to 9 times, in log order; a fifth of them
  // is held out.
  const Samples distinct = game_state_samples(60, 31);
  Samples samples;
  for (std::size_t round = 0; round < 9; ++round) {
    for (std::size_t i = 0; i < distinct.size(); ++i) {
      if (round <= i % 9) samples.push_back(distinct[i]);
    }
  }
  const StateSampleBuffer buffer = buffer_of(samples);
  for (const std::uint64_t seed : {0U, 1U, 2U, 3U}) {
    SCOPED_TRACE(seed);
    const StateDictionarySearch search =
        search_state_dictionary(buffer, 2048, 3, seed, in_order);
    EXPECT_EQ(search.validation.size(), samples.size() / 5);
    std::set<std::string> held;
    std::vector<bool> searched_apart(samples.size(), false);
    for (const std::size_t index : search.validation) {
      held.insert(samples[index]);
      searched_apart[index] = true;
    }
    for (const std::size_t index : search.left_out) {
      EXPECT_EQ(held.count(samples[index]), 1U) << "a validation copy";
      EXPECT_FALSE(searched_apart[index]);
      searched_apart[index] = true;
    }
    for (std::size_t index = 0; index < samples.size(); ++index) {
      if (searched_apart[index]) continue;
      EXPECT_EQ(held.count(samples[index]), 0U)
          << "sample " << index << " trains a candidate and validates it";
    }
  }
}

TEST(TunedTraining, TakesTheNewestTrainingSamplesOnceEachForOneCandidate) {
  // Game states, every tenth a copy of the one three before it.
  Samples samples = game_state_samples(500, 8);
  for (std::size_t i = 10; i < samples.size(); i += 10) {
    samples[i] = samples[i - 3];
  }
  const StateSampleBuffer buffer = buffer_of(samples);
  const std::uint64_t capacity = 4096;
  const StateDictionarySearch search =
      search_state_dictionary(buffer, capacity, 3, 2, in_order);
  const Network::StateDictionaryCandidate& newest = search.candidates[2];
  ASSERT_EQ(newest.trainer, "newest");
  ASSERT_EQ(newest.error, "");
  // The training samples' newest contents, each once, in log order, up to
  // the capacity less 256 bytes for zstd's tables, cut at their beginning.
  std::vector<bool> apart(samples.size(), false);
  for (const std::size_t index : search.validation) apart[index] = true;
  for (const std::size_t index : search.left_out) apart[index] = true;
  std::set<std::string> taken;
  std::string expected;
  for (std::size_t i = samples.size(); i-- > 0 && expected.size() < 3840;) {
    if (apart[i] || !taken.insert(samples[i]).second) continue;
    expected.insert(0, samples[i]);
  }
  expected.erase(0, expected.size() - 3840);
  const std::size_t header = ZDICT_getDictHeaderSize(newest.dictionary.data(),
                                                     newest.dictionary.size());
  ASSERT_FALSE(ZDICT_isError(header));
  EXPECT_TRUE(newest.dictionary.substr(header) == expected);
  EXPECT_LE(newest.dictionary.size(), capacity);
}

TEST(TunedTraining, TakesWholeTrainingSamplesForOneCandidate) {
  // Records that repeat themselves, as whole samples pay on.
  Samples samples;
  for (std::size_t i = 0; i < 400; ++i) {
    samples.push_back("{\"entity\":" + std::to_string(i % 37) +
                      ",\"state\":\"" + (i % 3 ? "moving" : "idle") +
                      "\",\"tick\":" + std::to_string(1000 + i) + "}");
  }
  const StateSampleBuffer buffer = buffer_of(samples);
  const StateDictionarySearch search =
      search_state_dictionary(buffer, 2048, 3, 4, in_order);
  const Network::StateDictionaryCandidate& whole = search.candidates[1];
  ASSERT_EQ(whole.trainer, "samples");
  ASSERT_EQ(whole.error, "");
  const std::size_t header =
      ZDICT_getDictHeaderSize(whole.dictionary.data(), whole.dictionary.size());
  ASSERT_FALSE(ZDICT_isError(header));
  std::set<std::string> validation;
  for (const std::size_t index : search.validation) {
    validation.insert(samples[index]);
  }
  // From its end, the content is whole samples, none held out for
  // validation, and the cut-off end of one where it begins.
  std::string content = whole.dictionary.substr(header);
  ASSERT_FALSE(content.empty());
  std::size_t whole_samples = 0;
  while (!content.empty()) {
    const auto last = std::find_if(
        samples.begin(), samples.end(), [&](const std::string& sample) {
          return content.size() >= sample.size() &&
                 content.compare(content.size() - sample.size(), sample.size(),
                                 sample) == 0;
        });
    if (last == samples.end()) break;
    EXPECT_EQ(validation.count(*last), 0U) << *last;
    content.resize(content.size() - last->size());
    ++whole_samples;
  }
  EXPECT_GT(whole_samples, 10U);
  EXPECT_TRUE(std::any_of(samples.begin(), samples.end(),
                          [&](const std::string& sample) {
                            return sample.size() > content.size() &&
                                   sample.compare(
                                       sample.size() - content.size(),
                                       content.size(), content) == 0;
                          }))
      << "left over: " << content;
}

TEST(TunedTraining, ScoresEveryCandidateByItsValidationPackets) {
  const Samples samples = tarnwick_test::training_samples();
  const StateSampleBuffer buffer = buffer_of(samples);
  const std::uint64_t capacities[] = {1024, 8192};
  const int levels[] = {1, 9};
  const unsigned ks[] = {16,  28,  50,   88,   155,  273,
                         481, 849, 1495, 2635, 4645, 8192};
  for (const std::uint64_t capacity : capacities) {
    for (const int level : levels) {
      SCOPED_TRACE(testing::Message()
                   << "capacity " << capacity << ", level " << level);
      const StateDictionarySearch search =
          search_state_dictionary(buffer, capacity, level, 11, in_order);
      const std::vector<std::string_view> validation =
          picked(samples, search.validation);
      ASSERT_EQ(search.candidates.size(), 27U);
      std::size_t best = search.candidates.size();
      for (std::size_t i = 0; i < search.candidates.size(); ++i) {
        const Network::StateDictionaryCandidate& candidate =
            search.candidates[i];
        SCOPED_TRACE(testing::Message()
                     << "candidate " << i << ": " << candidate.trainer
                     << " d=" << candidate.d << " k=" << candidate.k);
        if (i == 0) {
          EXPECT_EQ(candidate.trainer, "default");
          EXPECT_EQ(candidate.d, 8U);
          EXPECT_EQ(candidate.k, 0U);
        } else if (i == 1) {
          EXPECT_EQ(candidate.trainer, "samples");
          EXPECT_EQ(candidate.d, 8U);
          EXPECT_EQ(candidate.k, 0U);
        } else if (i == 2) {
          EXPECT_EQ(candidate.trainer, "newest");
          EXPECT_EQ(candidate.d, 0U);
          EXPECT_EQ(candidate.k, 0U);
        } else {
          EXPECT_EQ(candidate.trainer, "fastcover");
          EXPECT_EQ(candidate.d, i < 15 ? 6U : 8U);
          EXPECT_EQ(candidate.k, ks[(i - 3) % 12]);
        }
        if (candidate.k > capacity) {
          // The trainer takes no segment longer than the dictionary.
          EXPECT_EQ(
              candidate.error,
              REFUSED + ZSTD_getErrorString(ZSTD_error_parameter_outOfBound));
          EXPECT_TRUE(candidate.dictionary.empty());
          continue;
        }
        ASSERT_EQ(candidate.error, "");
        ASSERT_FALSE(candidate.dictionary.empty());
        EXPECT_LE(candidate.dictionary.size(), capacity);
        EXPECT_EQ(candidate.validation_packet_bytes,
                  plain_packet_bytes(candidate.dictionary, level, validation));
        if (best == search.candidates.size() ||
            candidate.validation_packet_bytes <
                search.candidates[best].validation_packet_bytes) {
          best = i;
        }
      }
      EXPECT_EQ(search.winner, best);
      EXPECT_LE(search.dictionary.size(), capacity);
      EXPECT_TRUE(search.dictionary ==
                  train_tuned_state_dictionary(buffer, capacity, level, 11));
    }
  }
}

// zstd's default training of `samples`, made here with the trainer itself.
std::string zstd_default(const std::vector<std::string_view>& samples,
                         std::size_t capacity) {
  std::string joined;
  std::vector<std::size_t> sizes;
  for (const std::string_view sample : samples) {
    joined.append(sample);
    sizes.push_back(sample.size());
  }
  std::string dictionary(capacity, '\0');
  const std::size_t size =
      ZDICT_trainFromBuffer(dictionary.data(), dictionary.size(), joined.data(),
                            sizes.data(), static_cast<unsigned>(sizes.size()));
  if (ZDICT_isError(size)) throw std::runtime_error(ZDICT_getErrorName(size));
  dictionary.resize(size);
  return dictionary;
}

TEST(TunedTraining, TrainsZstdsDefaultFirstOnTheTrainingSamplesInLogOrder) {
  const struct {
    const char* name;
    Samples samples;
    std::uint64_t capacity;
  } cases[] = {
      {"game states", game_state_samples(500, 41), 4096},
      {"world states", tarnwick_test::world_states(200, 42), 8192},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const StateSampleBuffer buffer = buffer_of(c.samples);
    const StateDictionarySearch search =
        search_state_dictionary(buffer, c.capacity, 3, 8, in_order);
    std::vector<bool> apart(c.samples.size(), false);
    for (const std::size_t index : search.validation) apart[index] = true;
    for (const std::size_t index : search.left_out) apart[index] = true;
    std::vector<std::string_view> training;
    for (std::size_t index = 0; index < c.samples.size(); ++index) {
      if (!apart[index]) training.emplace_back(c.samples[index]);
    }
    const Network::StateDictionaryCandidate& plain = search.candidates.front();
    ASSERT_EQ(plain.trainer, "default");
    EXPECT_TRUE(plain.dictionary == zstd_default(training, c.capacity));
    EXPECT_LE(search.candidates[search.winner].validation_packet_bytes,
              plain.validation_packet_bytes);
  }
}

TEST(TunedTraining, KeepsTheDefaultWhenNoCandidateBeatsIt) {
  // Bytes alike in nothing: no dictionary makes a packet smaller, every
  // candidate ties, and the tie goes to the default.
  Samples samples;
  for (std::uint_fast32_t i = 0; i < 500; ++i) {
    samples.push_back(tarnwick_test::random_bytes(100 + i % 50, i));
  }
  const StateSampleBuffer buffer = buffer_of(samples);
  std::vector<std::string_view> all(samples.begin(), samples.end());
  const std::string plain = zstd_default(all, 4096);
  const StateDictionarySearch search =
      search_state_dictionary(buffer, 4096, 3, 2, in_order);
  ASSERT_EQ(search.winner, 0U);
  EXPECT_EQ(search.candidates.front().trainer, "default");
  EXPECT_TRUE(search.dictionary == plain) << "trained again in log order";
  EXPECT_TRUE(train_tuned_state_dictionary(buffer, 4096, 3, 2) == plain);

  // The caller's copy of the default is taken rather than trained again, at
  // the level the default is finalized for alone.
  EXPECT_TRUE(search_state_dictionary(buffer, 4096, 3, 2, in_order, &plain)
                  .dictionary == plain);
  const std::string stand_in = "the caller's default";
  EXPECT_EQ(search_state_dictionary(buffer, 4096, 3, 2, in_order, &stand_in)
                .dictionary,
            stand_in);
  const StateDictionarySearch at_one =
      search_state_dictionary(buffer, 4096, 1, 2, in_order);
  ASSERT_EQ(at_one.winner, 0U);
  EXPECT_FALSE(at_one.dictionary.empty());
  EXPECT_TRUE(search_state_dictionary(buffer, 4096, 1, 2, in_order, &stand_in)
                  .dictionary == at_one.dictionary);
}

TEST(TunedTraining, GivesTheSameBytesHoweverTheCandidatesRun) {
  const Samples samples = game_state_samples(600, 3);
  const StateSampleBuffer buffer = buffer_of(samples);
  const std::string expected =
      train_tuned_state_dictionary(buffer, 16384, 3, 42);
  const StateDictionarySearch reference =
      search_state_dictionary(buffer, 16384, 3, 42, in_order);
  const struct {
    const char* name;
    Network::StateTrainingJobs run_all;
  } runners[] = {
      {"in order", in_order},
      {"in reverse", in_reverse},
      {"all at once", all_at_once},
      {"three threads", three_threads},
  };
  for (const auto& runner : runners) {
    SCOPED_TRACE(runner.name);
    for (int run = 0; run < 2; ++run) {
      const StateDictionarySearch search =
          search_state_dictionary(buffer, 16384, 3, 42, runner.run_all);
      EXPECT_TRUE(search.dictionary == expected);
      EXPECT_EQ(search.winner, reference.winner);
      EXPECT_EQ(search.validation, reference.validation);
      ASSERT_EQ(search.candidates.size(), reference.candidates.size());
      for (std::size_t i = 0; i < search.candidates.size(); ++i) {
        EXPECT_TRUE(search.candidates[i].dictionary ==
                    reference.candidates[i].dictionary)
            << i;
        EXPECT_EQ(search.candidates[i].validation_packet_bytes,
                  reference.candidates[i].validation_packet_bytes)
            << i;
      }
    }
  }
  EXPECT_FALSE(search_state_dictionary(buffer, 16384, 3, 43, in_order)
                   .candidates[3]
                   .dictionary == reference.candidates[3].dictionary)
      << "another seed, another shuffle";
}

TEST(TunedTraining, EmptySamplesChangeNothing) {
  const Samples non_empty = game_state_samples(300, 9);
  Samples with_empty = {"", ""};
  std::vector<std::size_t> position;  // of each non-empty sample
  for (std::size_t i = 0; i < non_empty.size(); ++i) {
    position.push_back(with_empty.size());
    with_empty.push_back(non_empty[i]);
    if (i % 4 == 0) with_empty.insert(with_empty.end(), 3, "");
  }
  const StateSampleBuffer plain = buffer_of(non_empty);
  const StateSampleBuffer padded = buffer_of(with_empty);
  const StateDictionarySearch a =
      search_state_dictionary(plain, 4096, 3, 1, in_order);
  const StateDictionarySearch b =
      search_state_dictionary(padded, 4096, 3, 1, in_order);
  EXPECT_TRUE(a.dictionary == b.dictionary);
  ASSERT_EQ(a.validation.size(), b.validation.size());
  for (std::size_t i = 0; i < a.validation.size(); ++i) {
    EXPECT_EQ(position[a.validation[i]], b.validation[i]);
  }
}

TEST(TunedTraining, MakesADictionaryWhosePacketsRoundTrip) {
  const Samples training = game_state_samples(500, 21);
  const Samples fresh = game_state_samples(200, 22);
  const StateSampleBuffer buffer = buffer_of(training);
  for (const int level : {1, 3, 19}) {
    SCOPED_TRACE(level);
    const std::string dictionary =
        train_tuned_state_dictionary(buffer, 8192, level, 0);
    ASSERT_LE(dictionary.size(), 8192U);
    EXPECT_EQ(dictionary.substr(0, 4), "\x37\xA4\x30\xEC");
    const Network::StatePacketDictionary digested(dictionary, level);
    Network::StatePacketCompressor compressor(digested);
    Network::StatePacketDecompressor decompressor(digested, 4096);
    std::string packet, state;
    for (const std::string& sample : fresh) {
      compressor.compress(sample, packet);
      decompressor.decompress(packet, state);
      ASSERT_EQ(state, sample);
    }
  }
}

TEST(TunedTraining, RefusesAnExecutorThatSkipsAJob) {
  const StateSampleBuffer buffer = buffer_of(game_state_samples(100));
  const struct {
    const char* name;
    Network::StateTrainingJobs run_all;
  } runners[] = {
      {"none", [](std::size_t, const Job&) {}},
      {"all but the last",
       [](std::size_t count, const Job& job) {
         for (std::size_t i = 0; i + 1 < count; ++i) job(i);
       }},
  };
  for (const auto& runner : runners) {
    SCOPED_TRACE(runner.name);
    EXPECT_EQ(error_of([&] {
                search_state_dictionary(buffer, 4096, 3, 0, runner.run_all);
              }),
              "tuned dictionary training: a candidate was not run");
  }
}

}  // namespace
