// The library side of the tuned-dictionary comparison (bench/tune_compare.py):
// one default training and one tuned training of the same capacity on the
// first TRAIN samples of a log, each written as a raw dictionary and timed.
//
//   tarnwick-bench-tune LOG TRAIN SIZE LEVEL SEED DEFAULT_OUT TUNED_OUT
//   tarnwick-bench-tune --write-game LOG COUNT SEED
//
// Prints one JSON object: the seconds of each training (the tuned one
// through train_tuned_state_dictionary, on this thread alone), the winning
// candidate and every candidate's packet bytes on each validation set.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <string>

#include "examples/game_state_samples.h"
#include "network/state_samples.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void write(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  if (!out.flush()) throw std::runtime_error("could not write " + path);
}

}  // namespace

// --write-game LOG COUNT SEED: a log of COUNT game-state snapshots of
// GameState::SampleStream(SEED), the corpus the comparison calls "game".
int write_game(const char* path, std::uint64_t count, std::uint64_t seed) {
  GameState::SampleStream stream(seed);
  Network::StateSampleWriter writer(path, 0);
  for (std::uint64_t i = 0; i < count; ++i) writer.write_record(stream.next());
  writer.close();
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--write-game") {
    try {
      return write_game(argv[2], std::strtoull(argv[3], nullptr, 10),
                        std::strtoull(argv[4], nullptr, 10));
    } catch (const std::exception& error) {
      std::cerr << "tarnwick-bench-tune: " << error.what() << "\n";
      return 1;
    }
  }
  if (argc != 8) {
    std::cerr << "Usage: tarnwick-bench-tune LOG TRAIN SIZE LEVEL SEED"
                 " DEFAULT_OUT TUNED_OUT\n";
    return 1;
  }
  try {
    const std::uint64_t train = std::strtoull(argv[2], nullptr, 10);
    const std::uint64_t size = std::strtoull(argv[3], nullptr, 10);
    const int level = std::atoi(argv[4]);
    const std::uint64_t seed = std::strtoull(argv[5], nullptr, 10);
    const Network::StateSampleBuffer buffer =
        Network::read_state_sample_buffer(argv[1], train);

    Clock::time_point start = Clock::now();
    const std::string plain = Network::train_state_dictionary(buffer, size);
    const double default_seconds = seconds_since(start);

    start = Clock::now();
    const Network::StateDictionarySearch search =
        Network::search_state_dictionary(
            buffer, size, level, seed,
            [](std::size_t count, const std::function<void(std::size_t)>& job) {
              for (std::size_t i = 0; i < count; ++i) job(i);
            });
    const double tuned_seconds = seconds_since(start);
    write(argv[6], plain);
    write(argv[7], search.dictionary);

    const Network::StateDictionaryCandidate& won =
        search.candidates[search.winner];
    std::cout << "{\"samples\": " << buffer.size()
              << ", \"default_seconds\": " << default_seconds
              << ", \"tuned_seconds\": " << tuned_seconds
              << ", \"newest_validation\": " << search.newest_validation.size()
              << ", \"spread_validation\": " << search.spread_validation.size()
              << ", \"winner\": \""
              << Network::state_dictionary_trainer_name(won.trainer)
              << " d=" << won.d << " k=" << won.k << "\", \"candidates\": [";
    for (std::size_t i = 0; i < search.candidates.size(); ++i) {
      const Network::StateDictionaryCandidate& c = search.candidates[i];
      std::cout << (i ? ", " : "") << "[\""
                << Network::state_dictionary_trainer_name(c.trainer) << "\", "
                << c.d << ", " << c.k << ", " << c.newest_packet_bytes << ", "
                << c.spread_packet_bytes << "]";
    }
    std::cout << "]}\n";
  } catch (const std::exception& error) {
    std::cerr << "tarnwick-bench-tune: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
