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

#include <cstdint>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "examples/example_options.h"
#include "examples/game_state_samples.h"
#include "network/state_samples.h"

namespace {

// Samples this short teach the dictionary trainer nothing.
constexpr std::size_t MIN_SAMPLE_SIZE = 8;

std::string usage(const char* program) {
  return std::string("Usage: ") + program +
         " LOG [COUNT [SEED]]\n"
         "Records COUNT states (default 20000) of the game world made from "
         "SEED\n(default 1) into the state sample log LOG.\n";
}

}  // namespace

int main(int argc, char** argv) {
  const char* program =
      ExampleOptions::program_name(argc, argv, "tarnwick-record-example");
  try {
    std::vector<std::string> operands;
    if (const auto status = ExampleOptions::parse(
            argc, argv, program, usage(program), {}, operands, 1, 3)) {
      return *status;
    }
    const std::string& log_path = operands[0];
    const std::uint64_t count =
        operands.size() > 1 ? ExampleOptions::number(operands[1], "COUNT")
                            : 20000;
    const std::uint64_t seed =
        operands.size() > 2 ? ExampleOptions::number(operands[2], "SEED") : 1;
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
