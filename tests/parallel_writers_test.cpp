// Many writers at once, each in its own thread on its own path, and the free
// functions called from many threads on shared inputs: every result is
// exactly what one thread alone gets. The tsan preset runs this under
// ThreadSanitizer.

#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "network/state_samples.h"
#include "tests/support/samples.h"
#include "tests/support/scratch.h"

namespace {

// Sixteen threads use each of the four minimum sizes below four times, and split evenly between
// the two ways of closing a writer.
constexpr std::size_t THREADS = 16;

// Samples of varied sizes, empty ones included, different in every thread.
std::vector<std::string> samples_of(std::size_t thread) {
  // The seed differs for each thread and is fixed by its number, so calling this again for the
  // same thread must give the same samples; the expected lists rely on that.
  std::vector<std::string> samples =
      tarnwick_test::game_state_samples(150, thread + 1);
  // Thread 3 empties samples 3, 13, 23 and so on. Thread 13 empties the same positions, but in
  // samples from another seed.
  for (std::size_t i = thread % 10; i < samples.size(); i += 10) {
    samples[i].clear();
  }
  return samples;
}

TEST(ParallelWriters, EveryLogReadsBackExactly) {
  const tarnwick_test::TempDir dir;
  std::vector<std::string> paths;
  // Sized before the threads start, so each thread assigns to its own element without a lock and
  // nothing is reallocated under it.
  std::vector<std::vector<std::string>> expected(THREADS);
  std::vector<std::vector<std::string>> read_in_thread(THREADS);
  for (std::size_t t = 0; t < THREADS; ++t) {
    paths.push_back(dir.file("writer-" + std::to_string(t)));
    // The minimum runs through 0, 150, 300 and 450 bytes. Shorter samples are left out by the
    // writer, so empty ones are expected back only where it is 0.
    const std::size_t min_size = t % 4 * 150;
    for (const std::string& sample : samples_of(t)) {
      if (sample.size() >= min_size) expected[t].push_back(sample);
    }
  }

  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < THREADS; ++t) {
    // The index is captured by value because the loop changes it while the thread runs. The rest
    // is shared by reference and outlives the joins.
    threads.emplace_back([&, t] {
      {
        Network::StateSampleWriter writer(paths[t], t % 4 * 150);
        for (const std::string& sample : samples_of(t)) {
          writer.write_record(sample);
        }
        if (t % 2 == 0) writer.close();  // the others close by destruction
      }
      // The inner block has ended the writer's life by now, so the logs of odd threads, closed by
      // the destructor, are complete before they are read.
      read_in_thread[t] = Network::read_state_sample_file(paths[t]);
    });
  }
  for (std::thread& thread : threads) thread.join();

  for (std::size_t t = 0; t < THREADS; ++t) {
    EXPECT_EQ(read_in_thread[t], expected[t]) << "writer " << t;
    // Read once more after the joins, with no writer running, to check the finished file as well
    // as what its own thread saw.
    EXPECT_EQ(Network::read_state_sample_file(paths[t]), expected[t])
        << "writer " << t;
  }
}

TEST(ParallelWriters, SharedInputsGiveEveryThreadTheSameResults) {
  const tarnwick_test::TempDir dir;
  const std::string log = dir.file("shared.log");
  const std::string dictionary_file = dir.file("shared.dict");
  std::vector<std::string> samples;
  for (std::size_t t = 0; t < 4; ++t) {
    for (const std::string& sample : samples_of(t)) samples.push_back(sample);
  }
  {
    // The block closes the log before any thread opens it. A minimum of 0 keeps the empty samples,
    // so the log holds the whole list.
    Network::StateSampleWriter writer(log, 0);
    for (const std::string& sample : samples) writer.write_record(sample);
  }
  const std::string dictionary = Network::train_state_dictionary(samples, 4096);
  const std::string packed =
      Network::compress_state_dictionary_file(dictionary);
  tarnwick_test::write_file(dictionary_file, packed);

  struct Results {
    std::vector<std::string> samples;
    std::string trained;
    std::string packed;
    std::string loaded;
    std::string id;
  };
  std::vector<Results> results(THREADS);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < THREADS; ++t) {
    // Each thread trains on the samples it read itself but loads the dictionary packed before the
    // threads began, so a training that differs does not also upset the loaded result.
    threads.emplace_back([&, t] {
      Results& r = results[t];
      r.samples = Network::read_state_sample_file(log);
      r.trained = Network::train_state_dictionary(r.samples, 4096);
      r.packed = Network::compress_state_dictionary_file(r.trained);
      r.loaded = Network::read_state_dictionary_file(dictionary_file);
      r.id = Network::state_dictionary_id(r.loaded);
    });
  }
  for (std::thread& thread : threads) thread.join();

  for (std::size_t t = 0; t < THREADS; ++t) {
    EXPECT_EQ(results[t].samples, samples) << t;
    EXPECT_EQ(results[t].trained, dictionary) << t;
    EXPECT_EQ(results[t].packed, packed) << t;
    EXPECT_EQ(results[t].loaded, dictionary) << t;
    EXPECT_EQ(results[t].id, Network::state_dictionary_id(dictionary)) << t;
  }
}

}  // namespace
