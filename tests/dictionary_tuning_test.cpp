// Tuned training: its checks, its two validation sets, its scoring against
// packets made here with plain zstd, the rule that picks the winner, a merged
// fleet log, and the same bytes however the candidates run.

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

#include "network/internal/dictionary_scoring.h"
#include "network/state_packets.h"
#include "network/state_samples.h"
#include "network/support/splitmix64.h"
#include "tests/support/expectations.h"
#include "tests/support/sample_buffer.h"
#include "tests/support/samples.h"
#include "tests/support/zstd.h"

namespace {

using Network::search_state_dictionary;
using Network::StateDictionaryCandidate;
using Network::StateDictionarySearch;
using Network::StateDictionaryTrainer;
using Network::StateSampleBuffer;
using Network::train_tuned_state_dictionary;
using tarnwick_test::buffer_of;
using tarnwick_test::error_of;
using tarnwick_test::game_state_samples;
using Samples = std::vector<std::string>;
using Job = std::function<void(std::size_t)>;

// Goes before ZSTD_getErrorString's text to build the whole expected message, both for a refusal
// that ends the training and for the error kept with a single refused candidate.
const std::string REFUSED = "zstd dictionary training failed: ";

// The plain executor: jobs run one after another on the calling thread, so a search through it has
// no concurrency. It gives the reference result that the other executors are compared with.
void in_order(std::size_t count, const Job& job) {
  for (std::size_t i = 0; i < count; ++i) job(i);
}

// Runs the last job first, so a result that leaned on an earlier candidate being done already
// would show.
void in_reverse(std::size_t count, const Job& job) {
  // The test reads i before the decrement, so the body sees count - 1 down to 0. The unsigned
  // index does not wrap inside the loop, and a count of 0 runs nothing.
  for (std::size_t i = count; i-- > 0;) job(i);
}

// Every job on a thread of its own, all at once.
void all_at_once(std::size_t count, const Job& job) {
  std::vector<std::thread> threads;
  threads.reserve(count);
  // std::thread copies the job and the index into the new thread, so neither refers to this loop's
  // variables. What the job itself refers to is still shared between the threads.
  for (std::size_t i = 0; i < count; ++i) threads.emplace_back(job, i);
  // Joining before returning keeps the caller's data alive until the last job is done. A
  // std::thread destroyed while still joinable would also end the process with std::terminate.
  for (std::thread& thread : threads) thread.join();
}

// Three threads taking jobs from one counter, as a pool would.
void three_threads(std::size_t count, const Job& job) {
  // Shared by the three workers; being atomic, it hands each index to exactly one of them.
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    // Each worker stops at its first index that is not below the count, so the counter ends three
    // above it: with 5 jobs it reaches 8, and indices 5, 6 and 7 are taken but not run.
    for (std::size_t i; (i = next++) < count;) job(i);
  };
  std::thread a(work), b(work);
  // The calling thread is the third worker, which is why two threads are started and not three.
  work();
  a.join();
  b.join();
}

// The bytes of the state packets of `samples`, made with plain zstd.
std::uint64_t plain_packet_bytes(const std::string& dictionary, int level,
                                 const std::vector<std::string_view>& samples) {
  // Summed in 64 bits, the type of the packet byte counts in a candidate that this total is
  // compared with.
  std::uint64_t total = 0;
  for (const std::uint64_t size :
       tarnwick_test::plain_packet_sizes(dictionary, level, samples)) {
    total += size;
  }
  return total;
}

// Turns a validation set's indices into the samples themselves, in the order of the indices. The
// views point into `samples`, which must outlive them unchanged, and an index is used without a
// range check.
std::vector<std::string_view> picked(const Samples& samples,
                                     const std::vector<std::size_t>& indices) {
  std::vector<std::string_view> views;
  for (const std::size_t index : indices) views.emplace_back(samples[index]);
  return views;
}

// Most cases break several rules at once, so the message tells which check comes first: no
// samples, then a dictionary size of zero, then no non-empty sample, then the level. With an empty
// log, size 0 and a level too high, the complaint must be about the missing samples.
TEST(TunedTraining, ChecksArgumentsInOrderBeforeAllocating) {
  // No allocation of this size can succeed, so getting the argument's own message shows that the
  // check came before any attempt to reserve the dictionary.
  const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
  const Samples some = game_state_samples(20);
  // One step outside zstd's range at each end, taken from the linked library so that the test
  // holds for whatever range it has.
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
    // The search with an executor has to refuse with the same words as the training call above, so
    // callers of either can rely on one set of messages.
    EXPECT_EQ(error_of([&] {
                search_state_dictionary(buffer, c.dict_size, c.level, 0,
                                        in_order);
              }),
              c.message);
  }
}

// Refusals that zstd itself makes, after the argument checks have passed. The caller must get
// zstd's reason behind the fixed prefix, not an empty dictionary.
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

// zstd's default training of `samples`, made here with the trainer itself.
std::string zstd_default(const std::vector<std::string_view>& samples,
                         std::size_t capacity) {
  // The helper takes strings, so the views are copied, in their given order. The order matters:
  // the trainer sees the samples as one run of bytes, and the callers compare its output byte for
  // byte.
  const tarnwick_test::Trained trained = tarnwick_test::train_with_zdict(
      std::vector<std::string>(samples.begin(), samples.end()), capacity);
  // Throwing turns a refusal into a failed test at this point; an empty dictionary returned
  // instead would make the later comparisons mislead.
  if (!trained.error.empty()) throw std::runtime_error(trained.error);
  return trained.dictionary;
}

// Whether each sample stayed out of the candidates' training.
std::vector<bool> apart_of(const StateDictionarySearch& search,
                           std::size_t count) {
  // Marks the union of the three sets, so a sample in several of them counts once. What stays
  // false trained the candidates, apart from empty samples, which callers with empty samples must
  // consider themselves.
  std::vector<bool> apart(count, false);
  for (const std::vector<std::size_t>* set :
       {&search.newest_validation, &search.spread_validation,
        &search.left_out}) {
    // at() throws on an index outside the log, where [] on a vector<bool> would write out of
    // bounds.
    for (const std::size_t index : *set) apart.at(index) = true;
  }
  return apart;
}

// Collapses copies: two indices with the same bytes give one entry, so the size of the result
// counts distinct states and not samples.
std::set<std::string> contents_of(const Samples& samples,
                                  const std::vector<std::size_t>& indices) {
  std::set<std::string> contents;
  for (const std::size_t index : indices) contents.insert(samples[index]);
  return contents;
}

TEST(TunedTraining, HoldsOutTheNewestFifthAndAFifthSpreadOverTheLog) {
  const struct {
    std::size_t samples;
    std::size_t empty_every;  // 0: none empty
    // The expected size of each set: the non-empty samples divided by five, rounded down. 404 / 5
    // gives 80, and 9 / 5 gives 1.
    std::size_t fifth;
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
    // With empty_every at 3, indices 0, 3, 6 up to 597 are cleared. That is 200 of 600 and leaves
    // 400, so the fifth is 80 again; counting the empty ones would give 120.
    if (c.empty_every != 0) {
      for (std::size_t i = 0; i < samples.size(); i += c.empty_every) {
        samples[i].clear();
      }
    }
    std::vector<std::size_t> non_empty;  // in log order
    for (std::size_t i = 0; i < samples.size(); ++i) {
      if (!samples[i].empty()) non_empty.push_back(i);
    }
    const StateSampleBuffer buffer = buffer_of(samples);
    const StateDictionarySearch search =
        search_state_dictionary(buffer, 4096, 3, 5, in_order);
    EXPECT_TRUE(search.left_out.empty()) << "no sample has a copy";
    const std::set<std::size_t> newest(search.newest_validation.begin(),
                                       search.newest_validation.end());
    const std::set<std::size_t> spread(search.spread_validation.begin(),
                                       search.spread_validation.end());
    // The lists are checked for length first and the sets built from them afterwards. Both having
    // the same size is what shows that no index is listed twice.
    ASSERT_EQ(search.newest_validation.size(), c.fifth);
    ASSERT_EQ(search.spread_validation.size(), c.fifth);
    EXPECT_EQ(newest.size(), c.fifth) << "each sample once";
    EXPECT_EQ(spread.size(), c.fifth) << "each sample once";
    for (const std::size_t index : spread) {
      // Guards the read in the next line; an index outside the log ends the test here instead of
      // reading past the samples.
      ASSERT_LT(index, samples.size());
      EXPECT_FALSE(samples[index].empty()) << index;
    }
    // The newest set must be the tail of the non-empty samples by log position, whatever empty
    // samples lie between them.
    EXPECT_EQ(newest,
              std::set<std::size_t>(
                  non_empty.end() - static_cast<std::ptrdiff_t>(c.fifth),
                  non_empty.end()));
    // With nine samples the fifth is a single one. It cannot be spread over four quarters, and
    // another seed might pick the same one again, so the remaining checks would mean nothing.
    if (c.fifth < 80) continue;
    // Spread: each quarter of the log holds a fair share of it.
    const std::size_t quarter = non_empty.size() / 4;
    // Quarters are counted in non-empty samples, so gaps of empty ones do not skew them. For 400
    // the borders are at entries 0, 100, 200 and 300.
    for (std::size_t q = 0; q < 4; ++q) {
      const auto in_quarter =
          std::count_if(spread.begin(), spread.end(), [&](std::size_t index) {
            // The last quarter has no upper border. It takes the rest when the count does not
            // divide by four, and it avoids reading non_empty[4 * quarter], which for 400 samples
            // is one past the end.
            return index >= non_empty[q * quarter] &&
                   (q == 3 || index < non_empty[(q + 1) * quarter]);
          });
      // The bound is loose on purpose of the random pick: an even spread would put 20 of the 80 in
      // each quarter, and 8 are enough here.
      EXPECT_GE(in_quarter, static_cast<std::ptrdiff_t>(c.fifth / 10))
          << "quarter " << q;
    }
    // Another seed picks another spread fifth; the newest fifth stays the
    // same.
    const StateDictionarySearch reseeded =
        search_state_dictionary(buffer, 4096, 3, 6, in_order);
    EXPECT_EQ(std::set<std::size_t>(reseeded.newest_validation.begin(),
                                    reseeded.newest_validation.end()),
              newest);
    EXPECT_NE(std::set<std::size_t>(reseeded.spread_validation.begin(),
                                    reseeded.spread_validation.end()),
              spread);
  }
}

TEST(TunedTraining, HoldsOutAtMostTwentyThousandSamplesInEachSet) {
  // 100,005 distinct samples of up to 13 bytes: a fifth would be 20,001.
  Samples samples;
  for (std::size_t i = 0; i < 100005; ++i) {
    // The running number makes each sample distinct, so there are as many states as samples. A
    // limit counted in distinct states then allows 20,001 as well, and the cap of 20,000 is what
    // decides.
    samples.push_back("key=" + std::to_string(i % 977) +
                      ";v=" + std::to_string(i));
  }
  const StateSampleBuffer buffer = buffer_of(samples);
  const StateDictionarySearch search =
      search_state_dictionary(buffer, 1024, 3, 0, in_order);
  EXPECT_EQ(search.newest_validation.size(), 20000U);
  EXPECT_EQ(search.spread_validation.size(), 20000U);
}

TEST(TunedTraining, HoldsOutAFifthOfTheDistinctStatesAtMostInEachSet) {
  // 12,701 distinct states, each about 8 times: the newest fifth of the log
  // holds every one of them, and would leave the candidates nothing to train
  // on.
  Samples samples;
  for (std::size_t i = 0; i < 100005; ++i) {
    // 977 and 13 share no factor, so the pair of remainders repeats after 977 * 13 = 12,701
    // samples. As 100,005 = 7 * 12,701 + 11,098, each state occurs 7 or 8 times.
    samples.push_back("key=" + std::to_string(i % 977) +
                      ";v=" + std::to_string(i % 13));
  }
  // 2,540, rounded down. This is a limit on distinct contents, while the cap of 20,000 is one on
  // samples; both bear on the same set here.
  const std::size_t fifth_of_states = 12701 / 5;
  const StateSampleBuffer buffer = buffer_of(samples);
  const StateDictionarySearch search =
      search_state_dictionary(buffer, 1024, 3, 0, in_order);
  const std::set<std::string> newest =
      contents_of(samples, search.newest_validation);
  const std::set<std::string> spread =
      contents_of(samples, search.spread_validation);
  // The newest set must use its allowance of states fully, no more and no less, although its
  // samples are many times that number.
  EXPECT_EQ(newest.size(), fifth_of_states);
  std::set<std::string> held = newest;
  held.insert(spread.begin(), spread.end());
  EXPECT_GT(held.size(), newest.size()) << "the spread set brings its own";
  // Only the states that the spread set adds are counted against its own allowance; the two sets
  // may share some without breaking the rule.
  EXPECT_LE(held.size() - newest.size(), fifth_of_states);
  for (const auto* set :
       {&search.newest_validation, &search.spread_validation}) {
    // 2,540 states of 7 or 8 copies make 17,780 to 20,320 samples. The cap may therefore cut the
    // set, and the lower bound shows that it was not filled with one copy per state.
    EXPECT_LE(set->size(), 20000U);
    EXPECT_GT(set->size(), 19000U) << "the copies validate too";
  }
  const std::vector<bool> apart = apart_of(search, samples.size());
  for (std::size_t index = 0; index < samples.size(); ++index) {
    // Checked in both directions: a copy of a held state that no set lists would train a
    // candidate, and a listed sample whose state is not held would be lost to training for
    // nothing.
    ASSERT_EQ(apart[index], held.count(samples[index]) != 0)
        << "sample " << index << ": every copy of a held state is held out";
  }
}

TEST(TunedTraining, KeepsCopiesOfASampleOnOneSide) {
  // 60 distinct samples, each 1 to 9 times, in log order; a fifth of them
  // is held out in each set.
  const Samples distinct = game_state_samples(60, 31);
  Samples samples;
  for (std::size_t round = 0; round < 9; ++round) {
    for (std::size_t i = 0; i < distinct.size(); ++i) {
      // Sample i goes in during rounds 0 to i % 9, so it occurs i % 9 + 1 times with its copies
      // spread over the log. The total is 291 samples, and the last round adds just the six with i
      // % 9 == 8.
      if (round <= i % 9) samples.push_back(distinct[i]);
    }
  }
  const StateSampleBuffer buffer = buffer_of(samples);
  // The seed changes the spread set, and so which copies have to be left out; the rule must hold
  // for each pick.
  for (const std::uint64_t seed : {0U, 1U, 2U, 3U}) {
    SCOPED_TRACE(seed);
    const StateDictionarySearch search =
        search_state_dictionary(buffer, 2048, 3, seed, in_order);
    // 291 / 5 = 58. The sizes count samples with their copies, not distinct contents.
    EXPECT_EQ(search.newest_validation.size(), samples.size() / 5);
    EXPECT_EQ(search.spread_validation.size(), samples.size() / 5);
    std::set<std::string> held = contents_of(samples, search.newest_validation);
    const std::set<std::string> spread =
        contents_of(samples, search.spread_validation);
    held.insert(spread.begin(), spread.end());
    // Kept apart from `left_out` on purpose: a sample left out neither trains nor validates, so it
    // may appear in neither validation set.
    std::vector<bool> validates(samples.size(), false);
    for (const auto* set :
         {&search.newest_validation, &search.spread_validation}) {
      for (const std::size_t index : *set) validates[index] = true;
    }
    for (const std::size_t index : search.left_out) {
      EXPECT_EQ(held.count(samples[index]), 1U) << "a held-out copy";
      EXPECT_FALSE(validates[index]);
    }
    const std::vector<bool> apart = apart_of(search, samples.size());
    for (std::size_t index = 0; index < samples.size(); ++index) {
      // What remains trains the candidates. Its content must not be held anywhere, or a candidate
      // would be scored on a state that it has already seen.
      if (apart[index]) continue;
      EXPECT_EQ(held.count(samples[index]), 0U)
          << "sample " << index << " trains a candidate and validates it";
    }
  }
}

// The content of a dictionary in zstd's format, after its entropy tables.
std::string content_of(const std::string& dictionary) {
  // The header covers everything ahead of the content: the magic number, the dictionary ID and the
  // entropy tables. Its size varies with the tables, so zstd has to work it out from the bytes.
  const std::size_t header =
      ZDICT_getDictHeaderSize(dictionary.data(), dictionary.size());
  if (ZDICT_isError(header)) throw std::runtime_error("no dictionary header");
  return dictionary.substr(header);
}

// Finds a trainer's candidate without relying on its place in the list. The result refers into
// `search`, which must outlive it.
const StateDictionaryCandidate& only(const StateDictionarySearch& search,
                                     StateDictionaryTrainer trainer) {
  const auto is = [&](const StateDictionaryCandidate& candidate) {
    return candidate.trainer == trainer;
  };
  // Counting first means that the find_if below has a match, so its iterator can be dereferenced.
  if (std::count_if(search.candidates.begin(), search.candidates.end(), is) !=
      1) {
    throw std::runtime_error("not exactly one candidate of the trainer");
  }
  return *std::find_if(search.candidates.begin(), search.candidates.end(), is);
}

TEST(TunedTraining, TakesTheNewestTrainingSamplesOnceEachForOneCandidate) {
  // Game states, every tenth a copy of the one three before it.
  Samples samples = game_state_samples(500, 8);
  for (std::size_t i = 10; i < samples.size(); i += 10) {
    // Copies come from indices 7, 17, 27 and so on, which are not overwritten themselves. Each
    // copied content thus exists twice: at i - 3 and, newer, at i.
    samples[i] = samples[i - 3];
  }
  const StateSampleBuffer buffer = buffer_of(samples);
  const std::uint64_t capacity = 4096;
  const StateDictionarySearch search =
      search_state_dictionary(buffer, capacity, 3, 2, in_order);
  const StateDictionaryCandidate& newest =
      only(search, StateDictionaryTrainer::NEWEST_SAMPLES);
  // A refused candidate has no dictionary to take apart, so the test stops here with the trainer's
  // reason.
  ASSERT_EQ(newest.error, "");
  EXPECT_LE(newest.dictionary.size(), capacity);
  const std::string content = content_of(newest.dictionary);
  const std::vector<bool> apart = apart_of(search, samples.size());
  std::vector<std::size_t> training;  // newest first
  for (std::size_t i = samples.size(); i-- > 0;) {
    if (!apart[i]) training.push_back(i);
  }
  // Also what makes training.front() below valid.
  ASSERT_GT(training.size(), 100U);
  // With a capacity of 4096 the content may take 3840 bytes at most and must take more than 3240.
  // The gap may be up to a sample's length, since the next older sample may not fit.
  EXPECT_LE(content.size(), capacity - 256) << "room for zstd's tables";
  EXPECT_GT(content.size(), capacity - 256 - 600) << "filled to the room";
  // It ends with the newest training sample; the training samples found in
  // it whole are in log order, and a content is there once.
  const std::string& last = samples[training.front()];
  ASSERT_GE(content.size(), last.size());
  EXPECT_EQ(content.compare(content.size() - last.size(), last.size(), last),
            0);
  std::size_t whole = 0;
  // Where the newer sample found last begins. Going from the newest to older ones, each sample
  // must end at or before this point.
  std::size_t before = content.size();
  for (const std::size_t index : training) {
    // Samples that are not there whole are passed over, as the oldest one may be cut and older
    // ones did not fit.
    const std::size_t at = content.rfind(samples[index]);
    if (at == std::string::npos) continue;
    // The first and the last occurrence are the same place, so the content is there once.
    EXPECT_EQ(content.find(samples[index]), at) << "once: sample " << index;
    // Happens when an older sample shares its content with a copy three later. Sample 20 is placed
    // first; sample 17 is then found at the same spot, after 18 and 19 have moved `before` further
    // left. It is not counted again.
    if (at + samples[index].size() > before) {
      EXPECT_TRUE(index + 3 < samples.size() &&
                  samples[index] == samples[index + 3])
          << "only a copy of a newer sample is out of log order: " << index;
      continue;
    }
    before = at;
    ++whole;
  }
  EXPECT_GE(whole, 8U);
  for (const auto* set :
       {&search.newest_validation, &search.spread_validation}) {
    for (const std::size_t index : *set) {
      // A held-out state inside the dictionary would let the candidate score on bytes that it
      // holds already.
      EXPECT_EQ(content.find(samples[index]), std::string::npos)
          << "held out, yet in the dictionary: " << index;
    }
  }
}

TEST(TunedTraining, PutsTheNewestAfterZstdsDefaultInHalfTheRoom) {
  const struct {
    const char* name;
    Samples samples;
    std::uint64_t capacity;
  } cases[] = {
      {"game states", game_state_samples(600, 12), 8192},
      {"world states", tarnwick_test::world_states(300, 13), 16384},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const StateSampleBuffer buffer = buffer_of(c.samples);
    const StateDictionarySearch search =
        search_state_dictionary(buffer, c.capacity, 3, 7, in_order);
    const StateDictionaryCandidate& both =
        only(search, StateDictionaryTrainer::DEFAULT_AND_NEWEST);
    ASSERT_EQ(both.error, "");
    EXPECT_LE(both.dictionary.size(), c.capacity);
    const std::vector<bool> apart = apart_of(search, c.samples.size());
    std::vector<std::string_view> training;
    for (std::size_t i = 0; i < c.samples.size(); ++i) {
      if (!apart[i]) training.emplace_back(c.samples[i]);
    }
    const std::string content = content_of(both.dictionary);
    // The expected front, trained here on the same samples at half the capacity: 4096 of 8192
    // bytes for the game states. The candidate has to contain this content, not merely something
    // like it.
    const std::string front =
        content_of(zstd_default(training, c.capacity / 2));
    ASSERT_GT(content.size(), front.size());
    EXPECT_LE(content.size(), c.capacity - 256) << "room for zstd's tables";
    // zstd's default content first, cut at its beginning by no more than
    // the newest samples overflow the room.
    std::size_t cut = 0;
    // Drops bytes from the beginning of the front until the rest equals the beginning of the
    // content. For a front of 3900 bytes and a cut of 100, content[0, 3800) is compared with
    // front[100, 3900). Without a match the cut grows to the whole front.
    while (cut < front.size() &&
           content.compare(0, front.size() - cut, front, cut) != 0) {
      ++cut;
    }
    EXPECT_LT(cut, 1500U) << "zstd's default content first";
    // The samples were collected in log order, so the last one is the newest. It belongs at the
    // end, where zstd's offsets back to it are shortest.
    const std::string_view newest = training.back();
    EXPECT_EQ(
        content.compare(content.size() - newest.size(), newest.size(), newest),
        0)
        << "the newest training sample last";
    // Whole newest samples fill the room after the front.
    std::size_t whole = 0;
    for (auto i = training.rbegin(); i != training.rend(); ++i) {
      // Searching from front.size() keeps matches inside the default's content out of the count.
      // When the front was cut, a sample beginning slightly earlier is missed, which can only
      // lower the count. The first miss ends the run of newest samples.
      if (content.find(*i, front.size()) == std::string::npos) break;
      ++whole;
    }
    EXPECT_GE(whole, 2U);
  }
}

TEST(TunedTraining, TakesWholeTrainingSamplesForOneCandidate) {
  // Records that repeat themselves, as whole samples pay on.
  Samples samples;
  for (std::size_t i = 0; i < 400; ++i) {
    // The tick differs in each record, so the samples are distinct, while the entity and the state
    // repeat and give the trainer something to gain.
    samples.push_back("{\"entity\":" + std::to_string(i % 37) +
                      ",\"state\":\"" + (i % 3 ? "moving" : "idle") +
                      "\",\"tick\":" + std::to_string(1000 + i) + "}");
  }
  const StateSampleBuffer buffer = buffer_of(samples);
  const StateDictionarySearch search =
      search_state_dictionary(buffer, 2048, 3, 4, in_order);
  const StateDictionaryCandidate& whole =
      only(search, StateDictionaryTrainer::WHOLE_SAMPLES);
  ASSERT_EQ(whole.error, "");
  // Held-out contents are compared rather than indices, because the dictionary's bytes do not tell
  // which index they came from.
  std::set<std::string> held = contents_of(samples, search.newest_validation);
  const std::set<std::string> spread =
      contents_of(samples, search.spread_validation);
  held.insert(spread.begin(), spread.end());
  // From its end, the content is whole samples, none held out for
  // validation, and the cut-off end of one where it begins.
  std::string content = content_of(whole.dictionary);
  ASSERT_FALSE(content.empty());
  std::size_t whole_samples = 0;
  while (!content.empty()) {
    // A sample matches when the content ends with it. Ticks are unique and braces stand only at a
    // record's two ends, so at most one sample can match.
    const auto last = std::find_if(
        samples.begin(), samples.end(), [&](const std::string& sample) {
          return content.size() >= sample.size() &&
                 content.compare(content.size() - sample.size(), sample.size(),
                                 sample) == 0;
        });
    // No sample ends here, so what is left should be the cut piece checked below.
    if (last == samples.end()) break;
    EXPECT_EQ(held.count(*last), 0U) << *last;
    // Takes the matched sample off the end. No sample is empty, so the content shrinks each time
    // and the loop ends.
    content.resize(content.size() - last->size());
    ++whole_samples;
  }
  EXPECT_GT(whole_samples, 10U);
  // The rest must be the tail of one longer sample. If the whole samples used up the content
  // exactly, the rest is empty and passes as the empty tail of any of them.
  EXPECT_TRUE(std::any_of(samples.begin(), samples.end(),
                          [&](const std::string& sample) {
                            return sample.size() > content.size() &&
                                   sample.compare(
                                       sample.size() - content.size(),
                                       content.size(), content) == 0;
                          }))
      << "left over: " << content;
}

// The winner follows the rule: the default, unless a candidate has more
// than 0.5 % fewer bytes on each validation set; then the fewest bytes on
// the newest set, the earliest on a tie.
void expect_the_rules_winner(const StateDictionarySearch& search) {
  // The default has to stand at index 0 for this check to mean anything; other tests establish
  // that.
  const StateDictionaryCandidate& plain = search.candidates.front();
  // A failed ASSERT here returns from this helper alone, and the calling test goes on. Past this
  // line the default has figures, so the rule has something to compare the others with.
  ASSERT_EQ(plain.error, "");
  // Whole numbers instead of a factor of 0.995, so the border is exact. Against a default of 1000,
  // 995 * 200 = 199000 is not below 1000 * 199 = 199000, so 995 does not beat it; 994 gives 198800
  // and does.
  const auto beats = [&](const StateDictionaryCandidate& candidate) {
    return candidate.error.empty() &&
           candidate.newest_packet_bytes * 200 <
               plain.newest_packet_bytes * 199 &&
           candidate.spread_packet_bytes * 200 <
               plain.spread_packet_bytes * 199;
  };
  const StateDictionaryCandidate& winner = search.candidates[search.winner];
  if (search.winner != 0) {
    EXPECT_TRUE(beats(winner)) << "won on one set alone, or by too little";
  }
  for (std::size_t i = 1; i < search.candidates.size(); ++i) {
    const StateDictionaryCandidate& other = search.candidates[i];
    // Candidates that do not beat the default on both sets may have fewer bytes on the newest one
    // without having won.
    if (!beats(other) || i == search.winner) continue;
    // One candidate that beats the default is enough to rule the default out as the winner.
    ASSERT_NE(search.winner, 0U) << "candidate " << i << " beats the default";
    EXPECT_TRUE(winner.newest_packet_bytes < other.newest_packet_bytes ||
                (winner.newest_packet_bytes == other.newest_packet_bytes &&
                 search.winner < i))
        << "candidate " << i << " has fewer bytes on the newest set";
  }
}

// The byte counts the search reports are worked out again with plain zstd for each trained
// candidate, over two capacities and two levels, so the scoring is not checked against itself.
TEST(TunedTraining, ScoresEveryCandidateOnBothValidationSets) {
  const Samples samples = tarnwick_test::training_samples();
  const StateSampleBuffer buffer = buffer_of(samples);
  const std::uint64_t capacities[] = {1024, 8192};
  const int levels[] = {1, 9};
  for (const std::uint64_t capacity : capacities) {
    for (const int level : levels) {
      SCOPED_TRACE(testing::Message()
                   << "capacity " << capacity << ", level " << level);
      const StateDictionarySearch search =
          search_state_dictionary(buffer, capacity, level, 11, in_order);
      const std::vector<std::string_view> newest =
          picked(samples, search.newest_validation);
      const std::vector<std::string_view> spread =
          picked(samples, search.spread_validation);
      // The grid as documented: zstd's default first, one candidate of it
      // with the newest, one of whole samples, one of the newest, then
      // fastCover with d = 6 and 8
      // over one ascending range of segment sizes, 16 to 8192.
      ASSERT_EQ(search.candidates.size(), 28U);
      const StateDictionaryCandidate& plain = search.candidates.front();
      EXPECT_EQ(plain.trainer, StateDictionaryTrainer::ZSTD_DEFAULT);
      EXPECT_EQ(plain.d, 8U);
      EXPECT_EQ(only(search, StateDictionaryTrainer::DEFAULT_AND_NEWEST).d, 8U);
      EXPECT_EQ(only(search, StateDictionaryTrainer::WHOLE_SAMPLES).d, 8U);
      EXPECT_EQ(only(search, StateDictionaryTrainer::NEWEST_SAMPLES).d, 0U);
      // The segment sizes seen for each d, indexed by d / 8: 6 gives 0 and 8 gives 1. The ASSERT
      // on d below keeps the index in range.
      std::set<unsigned> ks[2];
      // Stays null until the first fastCover candidate, which is how the loop notices another
      // trainer's candidate standing after one.
      const StateDictionaryCandidate* previous = nullptr;
      for (const StateDictionaryCandidate& candidate : search.candidates) {
        if (candidate.trainer != StateDictionaryTrainer::FASTCOVER) {
          EXPECT_EQ(candidate.k, 0U);
          EXPECT_EQ(previous, nullptr) << "fastCover comes last";
          continue;
        }
        ASSERT_TRUE(candidate.d == 6 || candidate.d == 8) << candidate.d;
        EXPECT_TRUE(ks[candidate.d / 8].insert(candidate.k).second)
            << "d=" << candidate.d << " k=" << candidate.k << " twice";
        // Sizes are compared within one d; where d changes, the range starts again from its
        // smallest size.
        if (previous != nullptr && previous->d == candidate.d) {
          EXPECT_GT(candidate.k, previous->k);
        }
        previous = &candidate;
      }
      EXPECT_EQ(ks[0], ks[1]);
      EXPECT_EQ(ks[0].size(), 12U);
      EXPECT_EQ(*ks[0].begin(), 16U);
      EXPECT_EQ(*ks[0].rbegin(), 8192U);

      for (std::size_t i = 0; i < search.candidates.size(); ++i) {
        const StateDictionaryCandidate& candidate = search.candidates[i];
        SCOPED_TRACE(
            testing::Message()
            << "candidate " << i << ": "
            << Network::state_dictionary_trainer_name(candidate.trainer)
            << " d=" << candidate.d << " k=" << candidate.k);
        // Reached at capacity 1024 by the larger segment sizes. At 8192 the largest size equals
        // the capacity and still trains. A refusal is kept with its candidate and does not end the
        // search.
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
        // Packets are made at the level the search was given, as the same dictionary gives other
        // sizes at another level.
        EXPECT_EQ(candidate.newest_packet_bytes,
                  plain_packet_bytes(candidate.dictionary, level, newest));
        EXPECT_EQ(candidate.spread_packet_bytes,
                  plain_packet_bytes(candidate.dictionary, level, spread));
      }
      expect_the_rules_winner(search);
      EXPECT_LE(search.dictionary.size(), capacity);
      // Both entry points must agree byte for byte. Comparing inside EXPECT_TRUE keeps kilobytes
      // of binary data out of a failure message.
      EXPECT_TRUE(search.dictionary ==
                  train_tuned_state_dictionary(buffer, capacity, level, 11));
    }
  }
}

// Tries the rule alone on made-up figures, without training, so that borders and ties which real
// samples seldom hit are covered.
TEST(TunedTraining, PrefersACandidateOnlyWhenItBeatsTheDefaultOnBothSets) {
  // (newest, spread) packet bytes; the default first; -1 marks a refusal.
  const struct {
    const char* name;
    std::vector<std::pair<long, long>> figures;
    std::size_t winner;
  } cases[] = {
      {"none beats it", {{1000, 1000}, {1000, 1000}, {1200, 900}}, 0},
      {"on the newest alone", {{1000, 1000}, {500, 1000}, {100, 1001}}, 0},
      {"on the spread alone", {{1000, 1000}, {1000, 500}, {1001, 100}}, 0},
      {"by 0.5 % at most", {{1000, 1000}, {995, 995}, {999, 900}}, 0},
      {"by more on both", {{1000, 1000}, {995, 995}, {994, 994}}, 2},
      {"the fewest on the newest",
       {{1000, 1000}, {900, 700}, {800, 990}, {850, 600}},
       2},
      {"a tie to the earliest", {{1000, 1000}, {900, 800}, {900, 700}}, 1},
      {"a refusal takes no part", {{1000, 1000}, {-1, -1}, {990, 980}}, 2},
      {"without the default, the fewest on both",
       {{-1, -1}, {100, 100}, {10, 150}, {90, 80}},
       2},
      {"every one refused", {{-1, -1}, {-1, -1}}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<StateDictionaryCandidate> candidates;
    for (const auto& [newest, spread] : c.figures) {
      StateDictionaryCandidate candidate;
      // A refusal is told by its error text; the byte counts keep their initial values and must
      // not be taken for a score.
      if (newest < 0) {
        candidate.error = "refused";
      } else {
        candidate.newest_packet_bytes = static_cast<std::uint64_t>(newest);
        candidate.spread_packet_bytes = static_cast<std::uint64_t>(spread);
      }
      candidates.push_back(candidate);
    }
    EXPECT_EQ(Network::winner_of(candidates, 0), c.winner);
  }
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
    const std::vector<bool> apart = apart_of(search, c.samples.size());
    std::vector<std::string_view> training;
    for (std::size_t index = 0; index < c.samples.size(); ++index) {
      // Log order is kept while the held-out samples are skipped. The same samples in another
      // order could train another dictionary.
      if (!apart[index]) training.emplace_back(c.samples[index]);
    }
    const Network::StateDictionaryCandidate& plain = search.candidates.front();
    ASSERT_EQ(plain.trainer, StateDictionaryTrainer::ZSTD_DEFAULT);
    // The candidate is trained at the full capacity, unlike the front of the combined one, which
    // gets half.
    EXPECT_TRUE(plain.dictionary == zstd_default(training, c.capacity));
    expect_the_rules_winner(search);
  }
}

TEST(TunedTraining, KeepsTheDefaultWhenNoCandidateBeatsIt) {
  // Bytes alike in nothing: no dictionary makes a packet smaller, every
  // candidate ties, and the tie goes to the default.
  Samples samples;
  for (std::uint_fast32_t i = 0; i < 500; ++i) {
    // The lengths run from 100 to 149 bytes, and the loop's number goes in as well, so the samples
    // differ from each other.
    samples.push_back(tarnwick_test::random_bytes(100 + i % 50, i));
  }
  const StateSampleBuffer buffer = buffer_of(samples);
  std::vector<std::string_view> all(samples.begin(), samples.end());
  // Trained on the complete log, held-out samples included, because the winner is trained again on
  // everything once it is chosen.
  const std::string plain = zstd_default(all, 4096);
  const StateDictionarySearch search =
      search_state_dictionary(buffer, 4096, 3, 2, in_order);
  ASSERT_EQ(search.winner, 0U);
  EXPECT_EQ(search.candidates.front().trainer,
            StateDictionaryTrainer::ZSTD_DEFAULT);
  EXPECT_TRUE(search.dictionary == plain) << "trained again in log order";
  EXPECT_TRUE(train_tuned_state_dictionary(buffer, 4096, 3, 2) == plain);

  // The caller's copy of the default is taken rather than trained again, at
  // the level the default is finalized for alone.
  EXPECT_TRUE(search_state_dictionary(buffer, 4096, 3, 2, in_order, &plain)
                  .dictionary == plain);
  // Not a dictionary at all, so getting these bytes back shows that the copy was handed through
  // and no training took its place.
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

TEST(TunedTraining, TrainsTheWinnerAgainOnTheNonEmptySamplesAlone) {
  // Bytes alike in nothing, so the default wins, among empty samples that
  // must not reach the trainer in the last training.
  Samples samples;
  for (std::uint_fast32_t i = 0; i < 500; ++i) {
    // Adds an empty sample ahead of every fourth random one, 125 of them, and the line after the
    // loop puts one more at the end of the log.
    if (i % 4 == 0) samples.emplace_back();
    samples.push_back(tarnwick_test::random_bytes(100 + i % 50, i));
  }
  samples.emplace_back();
  std::vector<std::string_view> non_empty;
  for (const std::string& sample : samples) {
    if (!sample.empty()) non_empty.emplace_back(sample);
  }
  const StateSampleBuffer buffer = buffer_of(samples);
  const StateDictionarySearch search =
      search_state_dictionary(buffer, 4096, 3, 2, in_order);
  ASSERT_EQ(search.winner, 0U);
  // The expected dictionary comes from the 500 non-empty samples in log order, including those
  // that were held out while the candidates were scored.
  EXPECT_TRUE(search.dictionary == zstd_default(non_empty, 4096));
}

TEST(TunedTraining, GivesTheSameBytesHoweverTheCandidatesRun) {
  const Samples samples = game_state_samples(600, 3);
  const StateSampleBuffer buffer = buffer_of(samples);
  const std::string expected =
      train_tuned_state_dictionary(buffer, 16384, 3, 42);
  // The winning dictionary alone could hide differences in the losing candidates, so this
  // reference keeps all of their dictionaries and byte counts for comparison.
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
    // Twice with each executor, since the threads may finish in another order the second time.
    for (int run = 0; run < 2; ++run) {
      const StateDictionarySearch search =
          search_state_dictionary(buffer, 16384, 3, 42, runner.run_all);
      EXPECT_TRUE(search.dictionary == expected);
      EXPECT_EQ(search.winner, reference.winner);
      // The lists are compared as they are, so the order of the indices has to be the same too,
      // not merely the samples chosen.
      EXPECT_EQ(search.newest_validation, reference.newest_validation);
      EXPECT_EQ(search.spread_validation, reference.spread_validation);
      ASSERT_EQ(search.candidates.size(), reference.candidates.size());
      for (std::size_t i = 0; i < search.candidates.size(); ++i) {
        EXPECT_TRUE(search.candidates[i].dictionary ==
                    reference.candidates[i].dictionary)
            << i;
        EXPECT_EQ(search.candidates[i].newest_packet_bytes,
                  reference.candidates[i].newest_packet_bytes)
            << i;
        EXPECT_EQ(search.candidates[i].spread_packet_bytes,
                  reference.candidates[i].spread_packet_bytes)
            << i;
      }
    }
  }
  // The counterpart of the checks above: a search that ignored its seed would pass them all, so
  // one that differs in nothing but the seed has to give other bytes.
  EXPECT_FALSE(search_state_dictionary(buffer, 16384, 3, 43, in_order)
                   .candidates[3]
                   .dictionary == reference.candidates[3].dictionary)
      << "another seed, another shuffle";
}

TEST(TunedTraining, EmptySamplesChangeNothing) {
  const Samples non_empty = game_state_samples(300, 9);
  Samples with_empty = {"", ""};
  // Maps an index in the plain log to the one in the padded log. It starts with two empty samples,
  // so sample 0 is at 2; three more follow it, so sample 1 is at 6.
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
  ASSERT_EQ(a.newest_validation.size(), b.newest_validation.size());
  for (std::size_t i = 0; i < a.newest_validation.size(); ++i) {
    // The sets hold indices into the caller's log with its empty samples counted, so equal choices
    // show up as different numbers that this mapping brings together.
    EXPECT_EQ(position[a.newest_validation[i]], b.newest_validation[i]);
  }
  ASSERT_EQ(a.spread_validation.size(), b.spread_validation.size());
  for (std::size_t i = 0; i < a.spread_validation.size(); ++i) {
    EXPECT_EQ(position[a.spread_validation[i]], b.spread_validation[i]);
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
    // The magic number 0xEC30A437 in little-endian order, which marks a dictionary in zstd's
    // format. Without it zstd would take the bytes as raw content.
    EXPECT_EQ(dictionary.substr(0, 4), "\x37\xA4\x30\xEC");
    // Digested at the level the dictionary was tuned for, so the round trip uses the pair as a
    // caller would.
    const Network::StatePacketDictionary digested(dictionary, level);
    Network::StatePacketCompressor compressor(digested);
    Network::StatePacketDecompressor decompressor(digested, 4096);
    // Both strings are reused for each sample, so left-over bytes of a longer one before would
    // show as a wrong state.
    std::string packet, state;
    for (const std::string& sample : fresh) {
      compressor.compress(sample, packet);
      decompressor.decompress(packet, state);
      ASSERT_EQ(state, sample);
    }
  }
}

// The search cannot see whether an executor did its work except by its results. A job left out
// must end in an error, or the winner would be chosen from an incomplete list.
TEST(TunedTraining, RefusesAnExecutorThatSkipsAJob) {
  const StateSampleBuffer buffer = buffer_of(game_state_samples(100));
  const struct {
    const char* name;
    Network::StateTrainingJobs run_all;
  } runners[] = {
      {"none", [](std::size_t, const Job&) {}},
      {"all but the last",
       [](std::size_t count, const Job& job) {
         // Written as i + 1 < count because count - 1 would wrap around for a count of 0. With 28
         // jobs it runs 0 to 26.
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

// Records of a service's event stream, each a line of JSON.
Samples event_records(std::size_t count, std::uint64_t seed) {
  const char* const events[] = {"login", "logout", "purchase", "view",
                                "search"};
  // The generator is seeded by the caller, so the same seed gives the same records on each run.
  Network::SplitMix64 random(seed);
  Samples records;
  for (std::size_t i = 0; i < count; ++i) {
    // The time rises by 3 with each record, which keeps the log in time order; the other fields
    // are drawn anew for each.
    records.push_back("{\"ts\":" + std::to_string(1700000000 + 3 * i) +
                      ",\"user\":\"user" + std::to_string(random.below(300)) +
                      "\",\"event\":\"" + events[random.below(5)] +
                      "\",\"ok\":" + (random.below(10) ? "true" : "false") +
                      ",\"latency_ms\":" + std::to_string(random.below(400)) +
                      "}");
  }
  return records;
}

// A host's metrics, one line of text each.
Samples metric_lines(std::size_t count, std::uint64_t seed) {
  const char* const names[] = {"cpu", "mem", "disk", "net_in", "net_out"};
  Network::SplitMix64 random(seed);
  Samples lines;
  for (std::size_t i = 0; i < count; ++i) {
    // One of twelve host names inside the line. This is separate from the fleet's three hosts, of
    // which this whole log is one.
    std::string line = "host=web-" + std::to_string(random.below(12));
    for (const char* name : names) {
      line +=
          std::string(" ") + name + "=" + std::to_string(random.below(1000));
    }
    lines.push_back(line + " t=" + std::to_string(1700000000 + 10 * i));
  }
  return lines;
}

// A fleet of three hosts of different kinds, each log in time order: the
// first three quarters of each merged host after host, as a merge of their
// logs writes them, and a later mix of the rest of all three.
struct Fleet {
  Samples merged;
  std::vector<std::size_t> host_starts;  // in `merged`
  Samples later;
};

// Each host's records stay in their own order in both parts. `hosts` must not be empty, since a
// host is drawn from it by number.
Fleet fleet_of(const std::vector<Samples>& hosts, std::uint64_t seed) {
  Fleet fleet;
  // For each host, the index of its first record not handed out yet; it starts where the merged
  // part stops.
  std::vector<std::size_t> next;
  for (const Samples& host : hosts) {
    fleet.host_starts.push_back(fleet.merged.size());
    // Divides first, so the cut is a multiple of three: 1200, 1600 and 3200 records give 900, 1200
    // and 2400. The merged log has 4500 records, its hosts start at 0, 900 and 2100, and 1500 are
    // left for the later mix.
    const std::size_t cut = host.size() / 4 * 3;
    fleet.merged.insert(fleet.merged.end(), host.begin(),
                        host.begin() + static_cast<std::ptrdiff_t>(cut));
    next.push_back(cut);
  }
  Network::SplitMix64 random(seed);
  // Each pass takes one record and then draws again. The loop ends with the pass that finds every
  // host used up, which leaves `more` false.
  for (bool more = true; more;) {
    more = false;
    const std::size_t host = random.below(hosts.size());
    for (std::size_t i = 0; i < hosts.size(); ++i) {
      // Starts at the host drawn and goes on around the list, so a host that has run out passes
      // its turn to the next one with records left.
      const std::size_t h = (host + i) % hosts.size();
      if (next[h] == hosts[h].size()) continue;
      fleet.later.push_back(hosts[h][next[h]++]);
      more = true;
      break;
    }
  }
  return fleet;
}

std::size_t host_of(const Fleet& fleet, std::size_t index) {
  // Finds the first host that starts after the index and steps back one. With starts 0, 900 and
  // 2100, index 899 gives host 0 and index 900 gives host 1. The first start is 0, so there is
  // always one to step back to.
  return static_cast<std::size_t>(std::upper_bound(fleet.host_starts.begin(),
                                                   fleet.host_starts.end(),
                                                   index) -
                                  fleet.host_starts.begin() - 1);
}

TEST(TunedTraining, OnAMergedFleetLogWinsOnlyWhatHoldsOnTheLaterMix) {
  const struct {
    std::uint64_t capacity;
    std::uint64_t seed;
  } cases[] = {{8192, 1}, {16384, 2}, {16384, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "capacity " << c.capacity << ", seed " << c.seed);
    // The last host's records are the smallest: a dictionary of its own
    // does least for the bytes of the other two.
    const Fleet fleet =
        fleet_of({game_state_samples(1200, c.seed), metric_lines(1600, c.seed),
                  event_records(3200, c.seed)},
                 c.seed);
    const StateSampleBuffer buffer = buffer_of(fleet.merged);
    const StateDictionarySearch search =
        search_state_dictionary(buffer, c.capacity, 3, c.seed, in_order);
    // The newest fifth is the last host's alone; the spread set holds every
    // host's share.
    for (const std::size_t index : search.newest_validation) {
      // The newest fifth of 4500 records is 900, well within the last host's 2400.
      ASSERT_EQ(host_of(fleet, index), 2U);
    }
    std::size_t per_host[3] = {0, 0, 0};
    for (const std::size_t index : search.spread_validation) {
      ++per_host[host_of(fleet, index)];
    }
    for (std::size_t host = 0; host < 3; ++host) {
      const std::size_t share =
          (host + 1 < 3 ? fleet.host_starts[host + 1] : fleet.merged.size()) -
          fleet.host_starts[host];
      // At least a tenth of each host's records, half of what an even fifth would bring: 90, 120
      // and 240 for the three hosts.
      EXPECT_GE(per_host[host] * 10, share) << "host " << host;
    }
    expect_the_rules_winner(search);
    const std::vector<std::string_view> later(fleet.later.begin(),
                                              fleet.later.end());
    // Both dictionaries come from the same merged log and are measured on records that neither has
    // seen, so the comparison shows whether the choice made on the validation sets carries over.
    const std::uint64_t plain = plain_packet_bytes(
        Network::train_state_dictionary(buffer, c.capacity), 3, later);
    const std::uint64_t tuned = plain_packet_bytes(search.dictionary, 3, later);
    if (search.winner == 0) {
      // The winner is trained again on the whole log, so a default that wins has to give the same
      // bytes as the untuned training.
      EXPECT_EQ(tuned, plain) << "the default is train_state_dictionary's";
    } else {
      EXPECT_LT(tuned, plain) << "won: "
                              << Network::state_dictionary_trainer_name(
                                     search.candidates[search.winner].trainer)
                              << " d=" << search.candidates[search.winner].d
                              << " k=" << search.candidates[search.winner].k;
    }
  }
}

TEST(TunedTraining, StillPrefersTheNewestOnALogOfStatesThatDrift) {
  // World states, each a step from the one before, in time order: the newest
  // beat zstd's training on both sets, and on the states that follow.
  const Samples states = tarnwick_test::world_states(500, 9);
  // The first 400 states train and validate; the 100 that follow serve for the last comparison
  // alone.
  const Samples training(states.begin(), states.begin() + 400);
  const std::vector<std::string_view> later(states.begin() + 400, states.end());
  const StateSampleBuffer buffer = buffer_of(training);
  const StateDictionarySearch search =
      search_state_dictionary(buffer, 16384, 3, 1, in_order);
  expect_the_rules_winner(search);
  // Guards against a rule so strict that the default wins everywhere: on this log another
  // candidate has to win.
  ASSERT_NE(search.winner, 0U);
  EXPECT_LT(plain_packet_bytes(search.dictionary, 3, later),
            plain_packet_bytes(Network::train_state_dictionary(buffer, 16384),
                               3, later));
}

TEST(TunedTraining, NamesEachTrainerAsTheToolsPrintIt) {
  const struct {
    StateDictionaryTrainer trainer;
    const char* name;
  } cases[] = {
      {StateDictionaryTrainer::ZSTD_DEFAULT, "default"},
      {StateDictionaryTrainer::DEFAULT_AND_NEWEST, "default+newest"},
      {StateDictionaryTrainer::WHOLE_SAMPLES, "samples"},
      {StateDictionaryTrainer::NEWEST_SAMPLES, "newest"},
      {StateDictionaryTrainer::FASTCOVER, "fastcover"},
  };
  for (const auto& c : cases) {
    // EXPECT_STREQ compares the characters; EXPECT_EQ on two C strings would compare their
    // addresses.
    EXPECT_STREQ(Network::state_dictionary_trainer_name(c.trainer), c.name);
  }
}

}  // namespace
