// tarnwick-record-example: records the states of a game world into a state
// sample log, one per tick, as a game server's networking layer would while
// it runs. Each state is a small step from the one before: entities that
// move a little each tick.
//
//   tarnwick-record-example LOG [COUNT [SEED]]
//
// COUNT states (default 20000) from GameState::WorldStream(SEED) (default 1)
// go to LOG; the log is then ready for tarnwick-compile-dictionary and
// tarnwick-evaluate-dictionary.

#include <charconv>
#include <cstdint>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <string>
#include <system_error>

#include "examples/game_state_samples.h"
#include "network/state_samples.h"

namespace {

// Samples this short teach the dictionary trainer nothing.
constexpr std::size_t MIN_SAMPLE_SIZE = 8;

std::uint64_t parse_number(const char* what, const std::string& text) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || stop != end) {
    throw std::runtime_error(std::string("bad ") + what + ": " + text);
  }
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  const char* program = argc > 0 ? argv[0] : "tarnwick-record-example";
  if (argc < 2 || argc > 4) {
    std::cerr << "Usage: " << program << " LOG [COUNT [SEED]]\n";
    return 1;
  }
  try {
    const std::string log_path = argv[1];
    const std::uint64_t count =
        argc > 2 ? parse_number("count", argv[2]) : 20000;
    const std::uint64_t seed = argc > 3 ? parse_number("seed", argv[3]) : 1;

    GameState::WorldStream stream(seed);
    Network::StateSampleWriter writer(log_path, MIN_SAMPLE_SIZE);
    std::uint64_t raw_bytes = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::string sample = stream.next();
      raw_bytes += sample.size();
      writer.write_record(sample);
    }
    // The destructor would close too, but it has to drop a failure; an
    // explicit close reports one.
    writer.close();

    std::cout << "recorded " << count << " samples (" << raw_bytes
              << " bytes) to " << log_path << "\n";
    return 0;
  } catch (const std::exception& error) {
    std::cerr << program << ": " << error.what() << "\n";
    return 1;
  }
}
