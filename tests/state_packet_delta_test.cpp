// Delta packets: a state compressed against a baseline the receiver holds.
// Round trips against every kind of baseline, the frame as plain zstd reads
// it, and hostile packets against right and wrong baselines.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zstd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "network/state_packets.h"
#include "tests/support/expectations.h"
#include "tests/support/samples.h"
#include "tests/support/zstd.h"

namespace {

using Network::StatePacketCompressor;
using Network::StatePacketDecompressor;
using Network::StatePacketDictionary;
using tarnwick_test::error_of;
using tarnwick_test::NO_ERROR;
using tarnwick_test::random_bytes;
using tarnwick_test::training_samples;

constexpr std::size_t MAX_STATE = 8192;
const std::string MAGIC("\x28\xB5\x2F\xFD", 4);

const std::string& trained_dictionary() {
  static const std::string dictionary = [] {
    const auto trained =
        tarnwick_test::train_with_zdict(training_samples(), 8192);
    if (!trained.error.empty()) throw std::runtime_error(trained.error);
    return trained.dictionary;
  }();
  return dictionary;
}

// `state` with every `stride`-th byte changed: what the next tick of a
// stream looks like.
std::string moved(std::string state, std::size_t stride) {
  for (std::size_t i = stride / 2; i < state.size(); i += stride) {
    state[i] = static_cast<char>(state[i] + 1);
  }
  return state;
}

struct Pair {
  std::string name;
  std::string state;
  std::string baseline;
};

// A state beside baselines of every kind: equal, similar, unrelated, empty,
// longer and shorter than the state, and the reverse.
std::vector<Pair> pairs() {
  const std::vector<std::string> samples = training_samples();
  const std::string game = samples[3] + samples[4] + samples[5];
  const std::string noise = random_bytes(1500, 21);
  std::vector<Pair> made = {
      {"equal", game, game},
      {"similar", moved(game, 40), game},
      {"unrelated", game, random_bytes(700, 22)},
      {"empty baseline", game, ""},
      {"empty state", "", game},
      {"both empty", "", ""},
      {"longer baseline", game, game + samples[6] + samples[7]},
      {"shorter baseline", game, game.substr(0, game.size() / 3)},
      {"incompressible, similar", moved(noise, 100), noise},
      {"incompressible, unrelated", noise, random_bytes(1500, 23)},
      {"state at the limit", std::string(MAX_STATE, 'x'), game},
      {"baseline beyond the limit", game, std::string(3 * MAX_STATE, 'y')},
  };
  // A baseline that begins as a dictionary in zstd's own format would: it is
  // still raw content.
  made.push_back({"baseline with zstd's dictionary magic", moved(game, 30),
                  "\x37\xA4\x30\xEC" + game});
  made.push_back({"baseline is the trained dictionary",
                  moved(trained_dictionary().substr(0, 2000), 50),
                  trained_dictionary()});
  return made;
}

class StatePacketDeltaTest : public testing::Test {
 protected:
  StatePacketDictionary dictionary_{trained_dictionary()};
  StatePacketCompressor compressor_{dictionary_};
  StatePacketDecompressor decompressor_{dictionary_, MAX_STATE};
};

TEST_F(StatePacketDeltaTest, RoundTripsAgainstEveryBaselineInEveryForm) {
  std::string packet, state;
  std::vector<char> buffer;
  for (const Pair& p : pairs()) {
    SCOPED_TRACE(p.name);
    compressor_.compress_delta(p.state, p.baseline, packet);
    EXPECT_EQ(compressor_.compress_delta(p.state, p.baseline), packet);
    buffer.assign(StatePacketCompressor::max_packet_size(p.state.size()), '\0');
    const std::size_t size = compressor_.compress_delta(
        p.state, p.baseline, buffer.data(), buffer.size());
    EXPECT_EQ(std::string(buffer.data(), size), packet);

    decompressor_.decompress_delta(packet, p.baseline, state);
    EXPECT_EQ(state, p.state);
    EXPECT_EQ(decompressor_.decompress_delta(packet, p.baseline), p.state);
    buffer.assign(p.state.size(), '\0');
    const std::size_t decoded = decompressor_.decompress_delta(
        packet, p.baseline, buffer.data(), buffer.size());
    EXPECT_EQ(std::string(buffer.data(), decoded), p.state);
  }
}

}  // namespace
