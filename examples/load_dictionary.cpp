// tarnwick-load-example: loads a dictionary file as a peer would at start-up,
// then shows what the dictionary buys: the states of a fresh game world,
// which it was not trained on, sent one by one as state packets at level 3,
// without and with the dictionary, and as delta packets, each against the
// state before it, which the receiving peer holds already.
//
//   tarnwick-load-example DICTIONARY [EXPECTED_ID]
//
// With EXPECTED_ID (the id that tarnwick-compile-dictionary printed), fails
// unless the loaded dictionary has that id, as a peer refuses another that
// announced a different one.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <iomanip>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "examples/example_options.h"
#include "examples/game_state_samples.h"
#include "network/state_packets.h"
#include "network/state_samples.h"

namespace {

constexpr int LEVEL = 3;
constexpr int FRESH_SAMPLES = 2000;
constexpr std::uint64_t FRESH_SEED = 2;  // tarnwick-record-example uses 1
// The receiver's limit: larger than any state the game sends.
constexpr std::size_t MAX_STATE_SIZE = 64 * 1024;

std::string usage(const char* program) {
  return std::string("Usage: ") + program +
         " DICTIONARY [EXPECTED_ID]\n"
         "Loads the dictionary file DICTIONARY and shows what it saves on the "
         "states\nof a fresh game world; with EXPECTED_ID, fails unless the "
         "dictionary has that\nid.\n";
}

// One sender and one receiver on a dictionary: packs each state, unpacks the
// packet as the other peer would, and counts the bytes that went over.
class Link {
 public:
  explicit Link(const Network::StatePacketDictionary& dictionary)
      : compressor_(dictionary), decompressor_(dictionary, MAX_STATE_SIZE) {}

  void send(const std::string& state) {
    compressor_.compress(state, packet_);
    decompressor_.decompress(packet_, received_);
    check(state);
  }

  // The first state goes with the dictionary: the receiver holds no state
  // of the stream yet. Each later one goes as a delta packet against the one
  // before, which the receiver decoded already (a real protocol sends it
  // against the latest state the receiver acknowledged, and says which).
  void send_delta(const std::string& state) {
    if (baseline_.empty()) {
      send(state);
    } else {
      compressor_.compress_delta(state, baseline_, packet_);
      decompressor_.decompress_delta(packet_, baseline_, received_);
      check(state);
    }
    baseline_ = received_;
  }

  std::size_t bytes() const { return bytes_; }

 private:
  void check(const std::string& state) {
    if (received_ != state) {
      throw std::runtime_error("a packet did not decompress to its state");
    }
    bytes_ += packet_.size();
  }

  Network::StatePacketCompressor compressor_;
  Network::StatePacketDecompressor decompressor_;
  std::string packet_, received_, baseline_;  // reused for every packet
  std::size_t bytes_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const char* program =
      ExampleOptions::program_name(argc, argv, "tarnwick-load-example");
  try {
    std::vector<std::string> operands;
    if (const auto status = ExampleOptions::parse(
            argc, argv, program, usage(program), {}, operands, 1, 2)) {
      return *status;
    }
    const std::string& path = operands[0];
    const std::string raw = Network::read_state_dictionary_file(path);
    // Digested once; every compressor and decompressor shares it.
    const Network::StatePacketDictionary dictionary(raw, LEVEL);
    std::cout << "loaded dictionary " << dictionary.id() << " (" << raw.size()
              << " bytes) from " << path << "\n";
    if (operands.size() > 1) {
      if (dictionary.id() != operands[1]) {
        throw std::runtime_error("dictionary id " + dictionary.id() +
                                 " differs from " + operands[1]);
      }
      std::cout << "id " << dictionary.id() << " matches the expected id\n";
    }

    // The same packets with an empty dictionary: what zstd alone does.
    const Network::StatePacketDictionary no_dictionary("", LEVEL);
    Link plain(no_dictionary), with_dictionary(dictionary), delta(dictionary);
    GameState::WorldStream stream(FRESH_SEED);
    std::size_t raw_bytes = 0;
    for (int i = 0; i < FRESH_SAMPLES; ++i) {
      const std::string state = stream.next();
      raw_bytes += state.size();
      plain.send(state);
      with_dictionary.send(state);
      delta.send_delta(state);
    }

    const auto mean = [](double total) { return total / FRESH_SAMPLES; };
    const auto row = [&](const char* label, std::size_t total) {
      std::cout << "  " << std::left << std::setw(26) << label << std::right
                << std::setw(7) << mean(static_cast<double>(total)) << "\n";
    };
    std::cout << std::fixed << std::setprecision(1) << FRESH_SAMPLES
              << " fresh states, mean bytes per packet:\n";
    row("raw", raw_bytes);
    row("level 3, no dictionary", plain.bytes());
    row("level 3, dictionary", with_dictionary.bytes());
    row("level 3, delta", delta.bytes());
    // Signed: a dictionary that does not fit the states makes packets larger,
    // often by less than a tenth of a byte.
    const double saved = static_cast<double>(plain.bytes()) -
                         static_cast<double>(with_dictionary.bytes());
    std::cout << std::setprecision(2) << "the dictionary saves " << mean(saved)
              << " bytes per packet ("
              << 100.0 * saved / static_cast<double>(plain.bytes()) << "%)\n";
    const double delta_saved =
        static_cast<double>(plain.bytes()) - static_cast<double>(delta.bytes());
    std::cout << "delta packets save " << mean(delta_saved)
              << " bytes per packet ("
              << 100.0 * delta_saved / static_cast<double>(plain.bytes())
              << "%)\n";
    return 0;
  } catch (const std::exception& error) {
    std::cerr << program << ": " << error.what() << "\n";
    return 1;
  }
}
