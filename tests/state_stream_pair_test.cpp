// A sender and a receiver together over links that lose, reorder, repeat and
// delay packets and acknowledgements, and at the edges of the window a
// header can tell: bursts of 8191 and 8192 lost, plain packets replayed
// thousands of states late, packets exactly `history` late, receivers that
// restart or start in the middle of a stream and ask for a plain packet.
// Every packet is checked against the model of docs/state_stream_format.md
// (tests/support/stream_model.h, through stream_pair.h): the baseline the
// sender names, the verdict, number and bytes the receiver gives, and the
// state the sender sent under that number.

#include <gtest/gtest.h>
#include <zstd.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "network/support/splitmix64.h"
#include "tests/support/state_shapes.h"
#include "tests/support/stream_model.h"
#include "tests/support/stream_pair.h"
#include "tests/support/zstd.h"

namespace {

using tarnwick_test::ModelVerdict;
using tarnwick_test::ReceiveForm;
using tarnwick_test::StreamPair;
using tarnwick_test::StreamPairSettings;

enum class Shape { counters, records, world, random, mixed, empty };

// The states of one stream in one of the shapes servers send, and three of
// their own: bytes that change wholly every time, messages of a few types
// and lengths (0 to 300 bytes), and the empty state.
class States {
 public:
  States(Shape shape, std::size_t size, std::uint64_t seed)
      : shape_(shape), size_(size), random_(seed) {
    if (shape == Shape::counters || shape == Shape::records ||
        shape == Shape::world) {
      const tarnwick_test::StateShape shaped =
          shape == Shape::counters  ? tarnwick_test::StateShape::counters
          : shape == Shape::records ? tarnwick_test::StateShape::records
                                    : tarnwick_test::StateShape::world;
      shaped_ =
          std::make_unique<tarnwick_test::ShapedStates>(shaped, size, seed);
    }
  }

  std::string next() {
    switch (shape_) {
      case Shape::counters:
      case Shape::records:
      case Shape::world:
        return shaped_->next();
      case Shape::random:
        return bytes(size_);
      case Shape::mixed: {
        static constexpr std::size_t LENGTHS[] = {0, 1, 7, 40, 41, 300};
        const std::size_t type = random_.below(6);
        std::string state = "type " + std::to_string(type) + ":";
        state += std::string(LENGTHS[type], static_cast<char>('a' + type));
        if (!state.empty() && random_.below(2) == 0) {
          state[random_.below(state.size())] ^= 1;
        }
        return type == 0 ? std::string() : state;
      }
      case Shape::empty:
        return std::string();
    }
    return std::string();
  }

 private:
  std::string bytes(std::size_t size) {
    std::string out(size, '\0');
    for (char& byte : out) byte = static_cast<char>(random_.next());
    return out;
  }

  Shape shape_;
  std::size_t size_;
  Network::SplitMix64 random_;
  std::unique_ptr<tarnwick_test::ShapedStates> shaped_;
};

const std::string& raw_dictionary() {
  static const std::string dictionary = [] {
    std::string bytes;
    for (int i = 0; i < 40; ++i) bytes += "position velocity health tick ";
    return bytes;
  }();
  return dictionary;
}

// A link, one state a tick: each packet is lost, delivered at once or some
// ticks late, and maybe repeated; each acknowledgement the receiver makes
// after a datagram is lost or arrives some ticks later. A receiver that
// needs a plain packet for `plain_after` ticks in a row asks for one.
struct Link {
  const char* name;
  Shape shape;
  std::size_t size;
  std::size_t ticks;
  std::size_t sender_history;
  std::size_t receiver_history;
  unsigned loss;  // per cent of packets lost
  unsigned late;  // per cent delivered late, by 1 to max_late ticks
  std::size_t max_late;
  unsigned repeat;    // per cent delivered twice
  unsigned ack_loss;  // per cent of acknowledgements lost
  std::size_t max_ack_late;
  std::size_t plain_after;
  bool trained;
};

class StreamPairLinkTest : public testing::TestWithParam<Link> {};

// Runs `link` with `seed`; returns the pair's first fault.
std::string run_link(const Link& link, std::uint64_t seed,
                     std::uint64_t kinds[3]) {
  StreamPairSettings settings;
  settings.dictionary = link.trained ? tarnwick_test::trained_test_dictionary()
                                     : raw_dictionary();
  settings.sender_history = link.sender_history;
  settings.receiver_history = link.receiver_history;
  StreamPair pair(settings);
  States states(link.shape, link.size, seed);
  Network::SplitMix64 random(seed ^ 0x5EED);
  const auto percent = [&](unsigned p) { return random.below(100) < p; };

  std::multimap<std::size_t, StreamPair::Sent> packets;
  std::multimap<std::size_t, std::uint64_t> acks;
  std::size_t refused_for_baseline = 0;
  for (std::size_t tick = 0; tick < link.ticks && pair.ok(); ++tick) {
    for (auto ack = acks.begin(); ack != acks.end() && ack->first <= tick;) {
      pair.acknowledge(ack->second);
      ack = acks.erase(ack);
    }
    const StreamPair::Sent sent = pair.send(states.next());
    if (!percent(link.loss)) {
      const std::size_t due =
          tick + (percent(link.late) ? 1 + random.below(link.max_late) : 0);
      packets.emplace(due, sent);
      if (percent(link.repeat)) {
        packets.emplace(due + random.below(link.max_late + 1), sent);
      }
    }
    for (auto packet = packets.begin();
         packet != packets.end() && packet->first <= tick;) {
      const std::string& bytes = packet->second.packet;
      const ReceiveForm form = static_cast<ReceiveForm>(random.below(3));
      // Now and then a buffer one byte short of the state.
      std::size_t capacity = settings.max_state_size;
      if (form == ReceiveForm::buffer && random.below(8) == 0) {
        const std::string& state = pair.truth(packet->second.sequence);
        capacity = state.empty() ? 0 : state.size() - 1;
      }
      pair.deliver(bytes, form, capacity, &packet->second);
      std::uint64_t newest = 0;
      if (pair.acknowledgement(newest) && !percent(link.ack_loss)) {
        acks.emplace(tick + random.below(link.max_ack_late + 1), newest);
      }
      packet = packets.erase(packet);
    }
    refused_for_baseline =
        pair.receiver().needs_plain() ? refused_for_baseline + 1 : 0;
    if (refused_for_baseline > link.plain_after) {
      pair.request_plain();
      refused_for_baseline = 0;
    }
  }
  for (int i = 0; i < 3; ++i) kinds[i] = pair.kinds()[i];
  if (pair.ok() && pair.accepted() == 0 && link.loss < 100) {
    return "nothing decoded";
  }
  return pair.fault();
}

TEST_P(StreamPairLinkTest, EveryPacketIsTheModelsAndEveryStateTheSenders) {
  const Link& link = GetParam();
  std::uint64_t totals[3] = {0, 0, 0};
  for (std::uint64_t seed = 1; seed <= 3; ++seed) {
    std::uint64_t kinds[3];
    const std::string fault = run_link(link, seed, kinds);
    EXPECT_EQ(fault, "") << link.name << ", seed " << seed;
    for (int i = 0; i < 3; ++i) totals[i] += kinds[i];
  }
  // Acknowledgements get through on every link, so the sender codes
  // against baselines: the run exercised more than plain packets.
  if (link.sender_history > 0 && link.receiver_history > 0) {
    EXPECT_GT(totals[1] + totals[2], 0U) << link.name;
  }
}

// clang-format off
const Link LINKS[] = {
  // name                   shape            size  ticks hist  rhist loss late max rep ackl ackmax plain trained
  {"counters_clean",        Shape::counters,   64,  600,   64,   64,  0,  0,   1,  0,  0,   0,   4, false},
  {"counters_lossy",        Shape::counters,  256,  900,   64,   64, 20, 20,   9, 10, 30,   5,   4, true},
  {"records_reordered",     Shape::records,  2048,  500,   64,   64,  5, 40,  30,  5, 10,  10,   8, true},
  {"world_lossy",           Shape::world,    1300,  400,   64,   64, 25, 25,  12, 10, 40,   8,   4, false},
  {"random_late",           Shape::random,    128,  600,   16,   16, 10, 30,  40, 10, 20,   3,   6, false},
  {"mixed_repeats",         Shape::mixed,       0, 1200,   64,   64, 10, 20,  20, 30, 20,   6,   4, true},
  {"empty_states",          Shape::empty,       0,  500,    8,    8, 30, 30,  12, 20, 50,   4,   2, false},
  {"tiny_histories",        Shape::counters,   40,  800,    1,    1, 15, 20,   4, 10, 20,   2,   3, false},
  {"no_sender_history",     Shape::records,   512,  200,    0,   64, 10, 10,   4, 10,  0,   0,   3, false},
  {"no_receiver_history",   Shape::counters,   64,  300,   64,    0, 10, 10,   4, 10,  0,   0,   3, false},
  {"large_histories_late",  Shape::counters,   48, 6000, 9000, 9000, 10, 10, 4000, 5, 30, 200,  50, false},
  {"lost_acknowledgements", Shape::world,     600,  500,   64,   64,  5, 10,  10,  5, 95,  40,  20, true},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Links, StreamPairLinkTest, testing::ValuesIn(LINKS),
                         [](const testing::TestParamInfo<Link>& param) {
                           return param.param.name;
                         });

// A pair over a perfect link whose acknowledgements arrive at once, with
// hooks for the edges below.
class StreamPairEdgeTest : public testing::Test {
 protected:
  static StreamPairSettings settings(std::size_t sender_history,
                                     std::size_t receiver_history) {
    StreamPairSettings made;
    made.dictionary = raw_dictionary();
    made.sender_history = sender_history;
    made.receiver_history = receiver_history;
    made.max_state_size = 4096;
    return made;
  }

  // Sends and delivers one state, acknowledging at once.
  static StreamPair::Sent step(StreamPair& pair, States& states) {
    StreamPair::Sent sent = pair.send(states.next());
    deliver(pair, sent);
    return sent;
  }
  static ModelVerdict deliver(StreamPair& pair, const StreamPair::Sent& sent) {
    const ModelVerdict verdict =
        pair.deliver(sent.packet, ReceiveForm::string, 0, &sent);
    std::uint64_t newest = 0;
    if (pair.acknowledgement(newest)) pair.acknowledge(newest);
    return verdict;
  }
  static void lose(StreamPair& pair, States& states, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) pair.send(states.next());
  }
};

struct Burst {
  std::size_t lost;
  std::size_t history;
  // What the first packet after the burst is: plain, or against the last
  // state acknowledged before it.
  bool plain_next;
};

// Bursts around the widest distance a header names, with the default
// history and with histories wider than the distance: the first packet
// after is plain exactly when the baseline would be 8192 back, every state
// after decodes under its number to its bytes, and the stream goes back to
// deltas and patches.
TEST_F(StreamPairEdgeTest, BurstsOfLossAroundTheWidestDistance) {
  const Burst bursts[] = {
      {8190, 20000, false}, {8191, 20000, true},  {8192, 20000, true},
      {8200, 20000, true},  {16383, 20000, true}, {16384, 20000, true},
      {8190, 64, true},     {8191, 64, true},     {8192, 64, true},
      {8200, 64, true},     {63, 64, false},      {64, 64, true},
  };
  for (const Burst& burst : bursts) {
    SCOPED_TRACE(std::to_string(burst.lost) + " lost, history " +
                 std::to_string(burst.history));
    StreamPair pair(settings(burst.history, burst.history));
    States states(Shape::counters, 24, burst.lost);
    // Across the wire's wrap too: the burst starts past state 16384.
    for (int i = 0; i < 30; ++i) step(pair, states);
    lose(pair, states, 16400 + burst.lost % 7);
    for (int i = 0; i < 30; ++i) step(pair, states);
    lose(pair, states, burst.lost);
    const StreamPair::Sent first = step(pair, states);
    EXPECT_EQ(tarnwick_test::read_model_header(first.packet).kind ==
                  tarnwick_test::ModelHeader::plain,
              burst.plain_next);
    std::uint64_t before[3];
    for (int i = 0; i < 3; ++i) before[i] = pair.kinds()[i];
    for (int i = 0; i < 40; ++i) step(pair, states);
    EXPECT_EQ(pair.kinds()[0] - before[0], 0U) << "plain after recovery";
    EXPECT_EQ(pair.accepted(), pair.delivered());
    EXPECT_EQ(pair.fault(), "");
  }
}

struct Late {
  std::size_t late;  // newer states decoded before it arrives
  std::size_t history;
  bool plain;           // the late packet is plain (else a delta or patch)
  const char* message;  // the receiver's refusal, or "" when decoded
};

// A packet held back while `late` newer states are decoded: a delta or
// patch decodes while fewer than 8192 came after it and its baseline is
// held, and is stale from 8192 on; a plain packet is placed right however
// late, and never becomes the newest. A late state is kept when fewer than
// `history` states came after it.
TEST_F(StreamPairEdgeTest, LatePacketsAtTheWindowsEdges) {
  const Late cases[] = {
      {8191, 20000, false, ""},
      {8192, 20000, false, "stale state stream packet"},
      {8191, 64, false, "unknown state stream baseline"},
      {8192, 64, false, "stale state stream packet"},
      {16000, 20000, false, "stale state stream packet"},
      {8193, 64, true, ""},
      {16384, 64, true, ""},
      {16385, 20000, true, ""},
      {30000, 64, true, ""},
      {62, 64, false, ""},
      {63, 64, false, "unknown state stream baseline"},
      {64, 64, true, ""},
      {63, 64, true, ""},
      {1, 1, true, ""},
  };
  for (const Late& late : cases) {
    SCOPED_TRACE(std::to_string(late.late) + " late, history " +
                 std::to_string(late.history) +
                 (late.plain ? ", plain" : ", delta or patch"));
    StreamPair pair(settings(late.history, late.history));
    States states(Shape::records, 96, late.late);
    for (int i = 0; i < 20; ++i) step(pair, states);
    if (late.plain) pair.request_plain();
    const StreamPair::Sent held = pair.send(states.next());
    EXPECT_EQ(tarnwick_test::read_model_header(held.packet).kind ==
                  tarnwick_test::ModelHeader::plain,
              late.plain);
    for (std::size_t i = 0; i < late.late; ++i) step(pair, states);
    std::uint64_t newest = 0;
    ASSERT_TRUE(pair.receiver().acknowledgement(newest));
    const ModelVerdict verdict = deliver(pair, held);
    EXPECT_EQ(verdict.message, late.message);
    if (verdict.accepted) {
      EXPECT_EQ(verdict.sequence, held.sequence);
    }
    std::uint64_t after = 0;
    pair.receiver().acknowledgement(after);
    EXPECT_EQ(after, newest) << "a late packet became the newest";
    EXPECT_EQ(pair.receiver().holds(held.sequence),
              verdict.accepted && late.late < late.history);
    // The stream goes on from the newest, whatever came late.
    for (int i = 0; i < 5; ++i) step(pair, states);
    EXPECT_EQ(pair.fault(), "");
  }
}

// What the transport must drop: a patch 16384 states late names the number
// of the newest state and its baseline's, and a receiver that holds them
// takes it under that number. The model says so too; the pair checks no
// state of a packet this late against the sender's.
TEST_F(StreamPairEdgeTest, APacket16384LateIsTakenForANewerState) {
  StreamPair pair(settings(20000, 20000));
  // Bytes that change wholly: the patch replaces them all.
  States states(Shape::random, 96, 3);
  for (int i = 0; i < 20; ++i) step(pair, states);
  const StreamPair::Sent held = pair.send(states.next());
  const tarnwick_test::ModelHeader header =
      tarnwick_test::read_model_header(held.packet);
  ASSERT_EQ(header.kind, tarnwick_test::ModelHeader::patch);
  ASSERT_EQ(header.distance, 1U);
  for (int i = 0; i < 16384; ++i) step(pair, states);
  const ModelVerdict verdict = deliver(pair, held);
  ASSERT_TRUE(verdict.accepted) << verdict.message;
  EXPECT_EQ(verdict.sequence, held.sequence + 16384);
  EXPECT_EQ(verdict.state, pair.truth(held.sequence));
  EXPECT_EQ(pair.fault(), "");
}

// A receiver made anew in the middle of a stream, past the wire's wrap:
// every delta and patch is refused for its baseline and needs_plain() says
// so; the plain packet asked for renumbers it exactly, and acknowledgements
// from before the request change nothing.
TEST_F(StreamPairEdgeTest, ARestartedReceiverAsksForAPlainPacket) {
  for (const std::size_t history : {std::size_t{64}, std::size_t{20000}}) {
    SCOPED_TRACE("history " + std::to_string(history));
    StreamPair pair(settings(history, history));
    States states(Shape::world, 700, history);
    for (int i = 0; i < 100; ++i) step(pair, states);
    lose(pair, states, 16384 + 100);
    for (int i = 0; i < 100; ++i) step(pair, states);
    std::uint64_t old_ack = 0;
    ASSERT_TRUE(pair.receiver().acknowledgement(old_ack));

    pair.restart_receiver();
    const StreamPair::Sent refused = pair.send(states.next());
    EXPECT_EQ(deliver(pair, refused).message, "unknown state stream baseline");
    EXPECT_TRUE(pair.receiver().needs_plain());
    std::uint64_t none = 0;
    EXPECT_FALSE(pair.receiver().acknowledgement(none));

    pair.request_plain();
    // An acknowledgement from before the request, arriving after it.
    pair.acknowledge(old_ack);
    const StreamPair::Sent plain = step(pair, states);
    EXPECT_EQ(tarnwick_test::read_model_header(plain.packet).kind,
              tarnwick_test::ModelHeader::plain);
    EXPECT_FALSE(pair.receiver().needs_plain());
    std::uint64_t newest = 0;
    ASSERT_TRUE(pair.receiver().acknowledgement(newest));
    EXPECT_EQ(newest, plain.sequence);
    const StreamPair::Sent next = step(pair, states);
    EXPECT_NE(tarnwick_test::read_model_header(next.packet).kind,
              tarnwick_test::ModelHeader::plain);
    for (int i = 0; i < 20; ++i) step(pair, states);
    EXPECT_EQ(pair.accepted(), pair.delivered() - 1);
    EXPECT_EQ(pair.fault(), "");
  }
}

// Every single-bit change and every cut of packets of each kind, each
// delivered to a receiver that has decoded the stream up to the packet:
// the receiver judges each as the model does, whatever the damage makes of
// it (another kind, number, distance or length, a patch past its bounds, a
// frame zstd refuses). A receiver that takes damage is not the stream's
// again, so the stream goes on with one made anew and given the same
// packets.
TEST_F(StreamPairEdgeTest, DamagedPacketsAreJudgedAsTheModelJudgesThem) {
  for (const Shape shape : {Shape::world, Shape::counters, Shape::mixed}) {
    SCOPED_TRACE(static_cast<int>(shape));
    StreamPair pair(settings(64, 64));
    States states(shape, 300, 11);
    std::vector<StreamPair::Sent> stream;
    const auto replay = [&] {
      pair.restart_receiver();
      for (const StreamPair::Sent& sent : stream) {
        pair.deliver(sent.packet, ReceiveForm::string, 0, &sent);
      }
    };
    bool damaged[3] = {false, false, false};
    std::uint64_t mutants = 0;
    for (int i = 0; i < 80 && pair.ok(); ++i) {
      const StreamPair::Sent sent = pair.send(states.next());
      const auto kind = tarnwick_test::read_model_header(sent.packet).kind;
      if (!damaged[kind] && sent.packet.size() > 3) {
        damaged[kind] = true;
        const std::string& packet = sent.packet;
        for (std::size_t bit = 0; bit < 8 * packet.size(); ++bit) {
          std::string mutant = packet;
          mutant[bit / 8] = static_cast<char>(mutant[bit / 8] ^ 1 << bit % 8);
          pair.deliver(mutant, static_cast<ReceiveForm>(bit % 3), 200);
          ++mutants;
          if (bit % 64 == 63) replay();
        }
        for (std::size_t cut = 0; cut < packet.size(); ++cut) {
          pair.deliver(packet.substr(0, cut), ReceiveForm::string, 0);
          ++mutants;
        }
        replay();
      }
      stream.push_back(sent);
      deliver(pair, sent);
    }
    EXPECT_TRUE(damaged[0] && (damaged[1] || damaged[2]));
    EXPECT_GT(mutants, 300U);
    EXPECT_EQ(pair.fault(), "");
  }
}

struct HandMade {
  const char* name;
  // The datagram from the header's first two bytes for the newest state's
  // successor (`next` is its low 14 bits), against the newest state, of
  // `size` bytes.
  std::string (*make)(std::uint32_t next, std::size_t size);
  const char* message;  // "" when it decodes
};

std::string wire(std::uint32_t kind, std::uint32_t low) {
  return {static_cast<char>(kind << 6 | (low >> 8 & 0x3F)),
          static_cast<char>(low & 0xFF)};
}
std::string varint(std::uint64_t value) {
  std::string out;
  tarnwick_test::write_model_varint(out, value);
  return out;
}
// A plain packet of the empty state with the raw dictionary, its frame
// padded with `blocks` empty raw blocks and carrying `bytes` zero bytes.
std::string padded_plain(std::uint32_t low, std::size_t blocks,
                         std::size_t bytes) {
  std::string packet = wire(0, low) + '\x08';
  const std::uint32_t check =
      tarnwick_test::model_dictionary_check(raw_dictionary());
  for (int shift = 24; shift >= 0; shift -= 8) {
    packet += static_cast<char>(check >> shift & 0xFF);
  }
  packet += '\x20';
  packet += static_cast<char>(bytes);
  for (std::size_t i = 0; i < blocks; ++i) packet += std::string(3, '\0');
  const std::uint32_t last = static_cast<std::uint32_t>(bytes) << 3 | 1;
  packet += static_cast<char>(last & 0xFF);
  packet += static_cast<char>(last >> 8 & 0xFF);
  packet += static_cast<char>(last >> 16 & 0xFF);
  return packet + std::string(bytes, '\0');
}
// The longest state packet a receiver of 64 bytes takes.
const std::size_t BOUND_64 = ZSTD_compressBound(64) - 4;

// Packets made by hand at the bounds the format document sets, to a
// receiver of 64 bytes at most whose newest state is 40 bytes long: the
// last length that holds and the first that fails, each judged as the
// model judges it and as the document says.
TEST_F(StreamPairEdgeTest, HandMadePacketsAtTheFormatsBounds) {
  const HandMade cases[] = {
      {"patch_wide_distance_below_256",
       [](std::uint32_t next, std::size_t) {
         return wire(3, next) + std::string("\0\0\1", 3) + varint(0) +
                varint(1) + varint(1) + "x";
       },
       ""},
      {"patch_wide_distance_0",
       [](std::uint32_t next, std::size_t) {
         return wire(3, next) + std::string("\0\0\0", 3);
       },
       "corrupt state stream packet: zero baseline distance"},
      {"patch_wide_distance_8192",
       [](std::uint32_t next, std::size_t) {
         return wire(3, next) + std::string("\0\x20\0", 3);
       },
       "corrupt state stream packet: baseline too far"},
      {"patch_grows_to_the_limit",
       [](std::uint32_t next, std::size_t size) {
         return wire(3, next) + '\1' + varint(2 * (64 - size));
       },
       ""},
      {"patch_grows_past_the_limit",
       [](std::uint32_t next, std::size_t size) {
         return wire(3, next) + '\1' + varint(2 * (65 - size));
       },
       "state packet too large"},
      {"patch_shrinks_to_nothing",
       [](std::uint32_t next, std::size_t size) {
         return wire(3, next) + '\1' + varint(2 * size - 1);
       },
       ""},
      {"patch_shrinks_past_nothing",
       [](std::uint32_t next, std::size_t size) {
         return wire(3, next) + '\1' + varint(2 * size + 1);
       },
       "corrupt state stream packet: bad patch"},
      {"patch_run_to_the_end",
       [](std::uint32_t next, std::size_t size) {
         return wire(3, next) + '\1' + varint(0) + varint(size - 2) +
                varint(2) + "yz";
       },
       ""},
      {"patch_run_past_the_end",
       [](std::uint32_t next, std::size_t size) {
         return wire(3, next) + '\1' + varint(0) + varint(size - 1) +
                varint(2) + "yz";
       },
       "corrupt state stream packet: bad patch"},
      {"patch_bytes_past_the_packet",
       [](std::uint32_t next, std::size_t) {
         return wire(3, next) + '\1' + varint(0) + varint(0) + varint(3) + "yz";
       },
       "corrupt state stream packet: bad patch"},
      {"patch_run_cut_after_its_equal_count",
       [](std::uint32_t next, std::size_t) {
         return wire(3, next) + '\1' + varint(0) + varint(1);
       },
       "corrupt state stream packet: bad patch"},
      {"patch_varint_of_10_bytes_ending_in_1",
       [](std::uint32_t next, std::size_t) {
         // 2^64 - 1: shrinking by 2^63, past any baseline.
         return wire(3, next) + '\1' + std::string(9, '\xFF') + '\1';
       },
       "corrupt state stream packet: bad patch"},
      {"patch_varint_of_10_bytes_ending_in_0",
       [](std::uint32_t next, std::size_t) {
         // 2^63 - 2: growing by 2^62 - 1, past the limit.
         return wire(3, next) + '\1' + '\xFE' + std::string(7, '\xFF') + '\x7F';
       },
       "state packet too large"},
      {"patch_varint_tenth_byte_2",
       [](std::uint32_t next, std::size_t) {
         return wire(3, next) + '\1' + std::string(9, '\x80') + '\2';
       },
       "corrupt state stream packet: bad patch"},
      {"patch_varint_of_11_bytes",
       [](std::uint32_t next, std::size_t) {
         return wire(3, next) + '\1' + std::string(10, '\x80') + '\0';
       },
       "corrupt state stream packet: bad patch"},
      {"patch_longer_forms_of_counts",
       [](std::uint32_t next, std::size_t) {
         return wire(3, next) + '\1' +
                std::string("\x80\x00\x81\x00\x81\x80\x00", 7) + "q";
       },
       ""},
      {"plain_padded_to_the_bound",
       [](std::uint32_t next, std::size_t) {
         return padded_plain(next, (BOUND_64 - 5 - 20) / 3,
                             20 + (BOUND_64 - 5 - 20) % 3);
       },
       ""},
      {"plain_padded_past_the_bound",
       [](std::uint32_t next, std::size_t) {
         return padded_plain(next, (BOUND_64 - 5 - 20) / 3,
                             21 + (BOUND_64 - 5 - 20) % 3);
       },
       "state packet too large"},
      {"plain_number_in_more_bytes_than_it_needs",
       [](std::uint32_t next, std::size_t) {
         std::string packet = padded_plain(next, 0, 3);
         packet[2] = '\x48';
         return packet.insert(3, std::string("\0\0", 2));
       },
       ""},
      {"plain_number_of_64_bits",
       [](std::uint32_t next, std::size_t) {
         std::string packet = padded_plain(next, 0, 3);
         packet[2] = '\xE8';
         return packet.insert(3, "\x03\xFF\xFF\xFF\xFF\xFF\xFF");
       },
       ""},
      {"plain_number_past_64_bits",
       [](std::uint32_t next, std::size_t) {
         std::string packet = padded_plain(next, 0, 3);
         packet[2] = '\xE8';
         return packet.insert(3, std::string("\x04\0\0\0\0\0\0", 7));
       },
       "corrupt state stream packet: bad plain header"},
  };
  for (const HandMade& made : cases) {
    SCOPED_TRACE(made.name);
    StreamPairSettings narrow = settings(64, 64);
    narrow.max_state_size = 64;
    StreamPair pair(narrow);
    States states(Shape::random, 40, 5);
    for (int i = 0; i < 3; ++i) step(pair, states);
    const std::uint64_t next = pair.sender().next_sequence();
    const std::string datagram =
        made.make(static_cast<std::uint32_t>(next & 0x3FFF), 40);
    const ModelVerdict verdict = pair.deliver(datagram, ReceiveForm::string, 0);
    EXPECT_EQ(verdict.message, made.message);
    if (verdict.accepted && datagram[0] != 0) {
      EXPECT_EQ(verdict.sequence, next);
    }
    EXPECT_EQ(pair.fault(), "");
  }
}

// A receiver of another dictionary refuses every plain packet with its own
// kind, and so never holds a baseline for the rest.
TEST_F(StreamPairEdgeTest, AReceiverOfAnotherDictionaryDecodesNothing) {
  StreamPairSettings made = settings(64, 64);
  const std::string other = raw_dictionary() + "x";
  made.receiver_dictionary = &other;
  StreamPair pair(made);
  States states(Shape::counters, 64, 7);
  for (int i = 0; i < 30; ++i) {
    const ModelVerdict verdict = deliver(pair, pair.send(states.next()));
    EXPECT_EQ(verdict.kind, Network::ErrorKind::WrongDictionary);
    if (i % 10 == 5) pair.request_plain();
  }
  EXPECT_EQ(pair.accepted(), 0U);
  EXPECT_EQ(pair.fault(), "");
}

}  // namespace
