// The one-buffer sample list: its layout, its views, reading a log straight
// into it, and training from it exactly as from the list of strings.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "network/state_samples.h"
#include "tests/support/expectations.h"
#include "tests/support/log_oracle.h"
#include "tests/support/sample_buffer.h"
#include "tests/support/samples.h"
#include "tests/support/scratch.h"
#include "tests/support/zstd.h"

namespace {

using Network::StateSampleBuffer;
using Network::StateSampleView;
using tarnwick_test::buffer_of;
using tarnwick_test::error_of;
using tarnwick_test::log_content;
using tarnwick_test::random_bytes;
using tarnwick_test::TempDir;
using tarnwick_test::training_samples;
using tarnwick_test::write_file;
using tarnwick_test::zstd_frames;
using Samples = std::vector<std::string>;

// Holds the one-buffer sample list to plain vectors of strings made from the same data. buffer_of
// turns such a vector into a buffer by appending, as_list copies a view back into owned strings,
// and expect_layout compares a buffer with its vector in both forms. The log tests compare what is
// read with the samples the log was made from, and the training tests run the buffer form beside
// the list form, so a difference in result or message fails the test.
Samples as_list(StateSampleView view) {
  Samples samples;
  for (const std::string_view sample : view) samples.emplace_back(sample);
  return samples;
}

// What the layout must be: every payload back to back, one size each.
void expect_layout(const StateSampleBuffer& buffer, const Samples& samples) {
  // Sizes are compared as well as bytes, because the bytes alone cannot tell {"ab", "c"} from
  // {"a", "bc"}: both join to "abc".
  std::string joined;
  std::vector<std::size_t> sizes;
  for (const std::string& sample : samples) {
    joined += sample;
    sizes.push_back(sample.size());
  }
  EXPECT_EQ(buffer.size(), samples.size());
  EXPECT_EQ(buffer.empty(), samples.empty());
  // Compared inside EXPECT_TRUE, so a mismatch in a buffer of many megabytes does not print both
  // sides in full.
  EXPECT_TRUE(buffer.bytes() == joined);
  EXPECT_EQ(buffer.sizes(), sizes);
  EXPECT_EQ(as_list(buffer.view()), samples);
  Samples iterated;
  // Iterates the buffer itself, where the check above went through view(); the two must yield the
  // same samples.
  for (const std::string_view sample : buffer) iterated.emplace_back(sample);
  EXPECT_EQ(iterated, samples);
}

TEST(StateSampleBufferTest, HoldsPayloadsBackToBackBesideTheirSizes) {
  // The third sample needs its explicit length, since a plain literal would end at its first NUL.
  // Joined, the five samples make 3 + 0 + 3 + 0 + 5 = 11 bytes, and only the sizes show where the
  // two empty ones lie.
  const Samples samples = {"abc", "", std::string("\0z\0", 3), "", "hello"};
  expect_layout(buffer_of(samples), samples);
  expect_layout(StateSampleBuffer(), {});
}

// Growth remaps a large block instead of copying it; every byte must come
// through, past the sizes where the storage moves to its own mapping.
TEST(StateSampleBufferTest, GrowsToManyMegabytesKeepingEveryByte) {
  Samples samples;
  std::mt19937 engine(7);
  for (int i = 0; i < 4000; ++i) {
    samples.push_back(random_bytes(engine() % 9000, engine()));
  }
  // One append of 9 MiB among samples under 9000 bytes makes the storage grow far more in one step
  // than the small appends around it do.
  samples.insert(samples.begin() + 2000, random_bytes(9 << 20, 3));
  expect_layout(buffer_of(samples), samples);
}

TEST(StateSampleBufferTest, MovesLeaveTheSourceEmpty) {
  const Samples samples = {"abc", "", "defg"};
  StateSampleBuffer source = buffer_of(samples);
  StateSampleBuffer moved(std::move(source));
  expect_layout(moved, samples);
  expect_layout(source, {});  // NOLINT: checked on purpose

  // The target already holds a sample, so the assignment has to drop "old" as well as take over
  // the new content.
  StateSampleBuffer assigned = buffer_of({"old"});
  assigned = std::move(moved);
  expect_layout(assigned, samples);
  expect_layout(moved, {});  // NOLINT: checked on purpose
  // A moved-from buffer must be usable as well as empty: this append has to start again at the
  // first sample.
  source.append("again");
  expect_layout(source, {"again"});
}

// Samples taken from the buffer itself, whole or in part, while appending
// moves its bytes again and again (the asan preset shows any stale read).
TEST(StateSampleBufferTest, AppendsViewsOfItsOwnBytes) {
  const struct {
    const char* name;
    std::string_view (*pick)(const StateSampleBuffer& buffer);
  } picks[] = {
      {"every byte", [](const StateSampleBuffer& b) { return b.bytes(); }},
      {"first sample", [](const StateSampleBuffer& b) { return *b.begin(); }},
      {"last half",
       [](const StateSampleBuffer& b) {
         // From 100 bytes this picks the upper 50, so the buffer grows by half each round: 100,
         // 150, 225 and so on.
         return b.bytes().substr(b.bytes().size() / 2);
       }},
      {"last byte",
       [](const StateSampleBuffer& b) {
         // Needs a buffer that is not empty, or the subtraction would wrap; the 100-byte first
         // sample ensures that.
         return b.bytes().substr(b.bytes().size() - 1);
       }},
  };
  for (const auto& pick : picks) {
    SCOPED_TRACE(pick.name);
    Samples expected = {random_bytes(100, 8)};
    StateSampleBuffer buffer = buffer_of(expected);
    // From 100 bytes to well past a megabyte, so that growth moves the block.
    while (buffer.bytes().size() < (std::size_t{3} << 20)) {
      // The view is picked afresh each round, because the append below may move the bytes it
      // points to. For the same reason its copy goes into expected before the append, while the
      // view is still valid.
      const std::string_view own = pick.pick(buffer);
      expected.emplace_back(own);
      buffer.append(own);
      // Ends the picks that grow slowly. Doubling passes 3 MiB after 15 appends, but "last byte"
      // adds one byte a round and would need millions; it stops at 61 samples and 160 bytes.
      if (buffer.size() > 60) break;
    }
    expect_layout(buffer, expected);
  }
}

TEST(StateSampleViewTest, FirstAndSubviewCutAtSampleBoundaries) {
  const Samples samples = {"a", "", "bcd", "efgh", ""};
  const StateSampleBuffer buffer = buffer_of(samples);
  const StateSampleView view = buffer;
  // Runs two past the sample count to pin the clamping. At n = 3 the halves are {"a", "", "bcd"}
  // and {"efgh", ""}; at 6 and 7 first gives all five samples and subview none.
  for (std::size_t n = 0; n <= samples.size() + 2; ++n) {
    SCOPED_TRACE(n);
    const auto cut = static_cast<std::ptrdiff_t>(std::min(n, samples.size()));
    EXPECT_EQ(as_list(view.first(n)),
              Samples(samples.begin(), samples.begin() + cut));
    EXPECT_EQ(as_list(view.subview(n)),
              Samples(samples.begin() + cut, samples.end()));
  }
  EXPECT_EQ(as_list(view.subview(1).first(3)), Samples({"", "bcd", "efgh"}));
  EXPECT_TRUE(StateSampleView().empty());
}

// ---- read_state_sample_buffer ----

TEST(ReadStateSampleBufferTest, ReadsLargeLogsAsTheListFormDoes) {
  // A payload of many decoder chunks among small ones, and records cut
  // across frames.
  Samples samples = {"", "first"};
  std::mt19937 engine(11);
  for (int i = 0; i < 20000; ++i) {
    samples.push_back(random_bytes(engine() % 700, engine()));
  }
  samples.push_back(std::string(12 << 20, 'x'));
  samples.push_back("");
  const std::string content = log_content(samples);
  TempDir dir;
  const std::string path = dir.file("log");
  write_file(path, zstd_frames(content, {5, 1000001, 7000003, 9000000}, 1));
  expect_layout(Network::read_state_sample_buffer(path), samples);
  // The limits fall on chosen records: 1 takes just the leading empty sample, 20002 stops right
  // before the 12 MiB payload, and 20003 includes it but leaves out the final empty one.
  for (const std::uint64_t max : {1u, 20002u, 20003u}) {
    SCOPED_TRACE(max);
    const Samples first(samples.begin(),
                        samples.begin() + static_cast<std::ptrdiff_t>(max));
    expect_layout(Network::read_state_sample_buffer(path, max), first);
  }
}

// ---- train_state_dictionary from a buffer ----

TEST(TrainFromBufferTest, SameChecksAndMessagesAsTheListForm) {
  const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
  const struct {
    Samples samples;
    std::uint64_t dict_size;
  } cases[] = {
      {{}, 0},
      {{}, huge},
      {{""}, 0},
      {{"abc"}, 0},
      {{"", ""}, 1},
      {Samples(500, ""), huge},
      {{"ab", "cd"}, 1024},  // the trainer refuses
      {training_samples(), 255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.samples.size() << " samples, size " << c.dict_size);
    const std::string expected = error_of(
        [&] { Network::train_state_dictionary(c.samples, c.dict_size); });
    // Without this check, a case that neither form refuses would also compare equal and prove
    // nothing about the messages.
    ASSERT_NE(expected, tarnwick_test::NO_ERROR);
    EXPECT_EQ(error_of([&] {
                Network::train_state_dictionary(buffer_of(c.samples),
                                                c.dict_size);
              }),
              expected);
  }
}

TEST(TrainFromBufferTest, ByteIdenticalToTheListFormEmptySamplesSkipped) {
  const Samples corpus = training_samples();
  Samples with_empties;
  for (std::size_t i = 0; i < corpus.size(); ++i) {
    // Puts an empty sample before corpus entries 0, 7, 14 and so on; with the one appended after
    // the loop, empties stand at the start, in between and at the end.
    if (i % 7 == 0) with_empties.emplace_back();
    with_empties.push_back(corpus[i]);
  }
  with_empties.emplace_back();
  const std::string expected = Network::train_state_dictionary(corpus, 4096);
  // Two empty results would also compare equal below, so the reference must hold something first.
  ASSERT_FALSE(expected.empty());
  EXPECT_TRUE(Network::train_state_dictionary(buffer_of(corpus), 4096) ==
              expected);
  EXPECT_TRUE(Network::train_state_dictionary(buffer_of(with_empties), 4096) ==
              expected);
  EXPECT_TRUE(Network::train_state_dictionary(with_empties, 4096) == expected);

  // A stretch of a buffer trains as that stretch alone.
  const StateSampleBuffer buffer = buffer_of(with_empties);
  // Takes up to 300 samples from index 30 on. Empties sit at multiples of eight in with_empties,
  // so the stretch has some inside it, at 32, 40 and onwards.
  const StateSampleView middle = buffer.view().subview(30).first(300);
  EXPECT_TRUE(Network::train_state_dictionary(middle, 2048) ==
              Network::train_state_dictionary(as_list(middle), 2048));
}

}  // namespace
