// State streams: a sender and a receiver over links that lose, reorder and
// repeat packets and acknowledgements, baselines the receiver does not hold,
// damaged headers and packets, sequence numbers that wrap on the wire, and
// sends that do not fit. Every state decoded is checked against the one
// sent, and every packet against libzstd reading it as
// docs/state_stream_format.md says (tests/support/stream_packets.h).

#include "network/state_streams.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zstd.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "network/support/splitmix64.h"
#include "tests/support/expectations.h"
#include "tests/support/process.h"
#include "tests/support/samples.h"
#include "tests/support/scratch.h"
#include "tests/support/stream_packets.h"
#include "tests/support/zstd.h"

namespace {

using Network::StatePacketDictionary;
using Network::StateStreamReceiver;
using Network::StateStreamSender;
using tarnwick_test::error_of;
using tarnwick_test::NO_ERROR;
using tarnwick_test::parse_stream_header;
using tarnwick_test::StreamHeader;

constexpr std::size_t MAX_STATE = 4096;
const std::string UNKNOWN = "unknown state stream baseline";
const std::string CORRUPT_HEADER = "corrupt state stream packet: ";

const std::string& dictionary_bytes() {
  static const std::string dictionary =
      tarnwick_test::train_with_zdict(tarnwick_test::training_samples(), 8192)
          .dictionary;
  return dictionary;
}

// A world of `size` bytes whose entities move a little each tick; `seed`
// picks the world.
class MovingWorld {
 public:
  MovingWorld(std::size_t size, std::uint64_t seed)
      : random_(seed), state_(tarnwick_test::random_bytes(size, 7)) {
    for (std::size_t i = 0; i < state_.size(); i += 4) state_[i] = '\0';
  }
  const std::string& next() {
    for (int moves = 0; moves < 6 && !state_.empty(); ++moves) {
      state_[random_.below(state_.size())] =
          static_cast<char>(random_.next() & 0xFF);
    }
    return state_;
  }

 private:
  Network::SplitMix64 random_;
  std::string state_;
};

// One stream over a link: what the sender sent, by sequence number, what the
// receiver made of each datagram, checked against it and against libzstd.
class StreamFixture : public testing::Test {
 protected:
  StatePacketDictionary dictionary_{dictionary_bytes()};
  std::unique_ptr<ZSTD_DDict, tarnwick_test::DDictFree> digested_{
      ZSTD_createDDict(dictionary_bytes().data(), dictionary_bytes().size())};

  // The state the packet holds by libzstd, given what was sent: the header
  // read by hand, the baseline looked up by its distance, a patch applied by
  // the support's reader.
  std::string zstd_state(const std::string& packet, std::uint64_t sequence,
                         const std::map<std::uint64_t, std::string>& sent) {
    const tarnwick_test::ZstdDecode decoded = tarnwick_test::decode_sent_packet(
        packet, sequence,
        [&](std::uint64_t s) -> const std::string& { return sent.at(s); },
        digested_.get(), tarnwick_test::dictionary_check(dictionary_.id()),
        MAX_STATE);
    EXPECT_EQ(decoded.error, "");
    return decoded.state;
  }
};

struct Link {
  const char* name;
  std::size_t ticks;
  std::size_t sender_history;
  std::size_t receiver_history;
  unsigned loss;        // percent of packets lost
  unsigned ack_loss;    // percent of acknowledgements lost
  unsigned duplicated;  // percent of packets that arrive twice
  unsigned reordered;   // percent held back 1 to 4 ticks
  std::size_t ack_lag;  // ticks before an acknowledgement arrives
  double min_delta;     // share of the packets sent against a baseline
  double max_delta;
};

class StreamLinkTest : public StreamFixture,
                       public testing::WithParamInterface<Link> {};

TEST_P(StreamLinkTest, EveryStateDecodedIsTheStateSent) {
  const Link& link = GetParam();
  StateStreamSender sender(dictionary_, link.sender_history);
  StateStreamReceiver receiver(dictionary_, MAX_STATE, link.receiver_history);
  MovingWorld world(700, 3);
  Network::SplitMix64 random(11);
  const auto chance = [&](unsigned percent) {
    return random.below(100) < percent;
  };

  std::map<std::uint64_t, std::string> sent;
  std::vector<bool> acknowledged_by_sender;  // by sequence
  struct InFlight {
    std::size_t due;
    std::string packet;
  };
  std::deque<InFlight> packets;
  struct Ack {
    std::size_t due;
    std::uint64_t sequence;
  };
  std::deque<Ack> acks;
  std::size_t deltas = 0, decoded = 0, refused = 0, header_bytes = 0;
  std::string packet, state;

  for (std::size_t tick = 0; tick < link.ticks; ++tick) {
    while (!acks.empty() && acks.front().due <= tick) {
      sender.acknowledge(acks.front().sequence);
      if (acks.front().sequence < acknowledged_by_sender.size()) {
        acknowledged_by_sender[acks.front().sequence] = true;
      }
      acks.pop_front();
    }
    const std::uint64_t sequence = sender.next_sequence();
    ASSERT_EQ(sequence, tick);
    sent[sequence] = world.next();
    acknowledged_by_sender.push_back(false);
    sender.send(sent[sequence], packet);
    const StreamHeader header = parse_stream_header(packet);
    ASSERT_EQ(header.error, "");
    header_bytes += header.size;
    if (!header.plain) {
      ++deltas;
      ASSERT_LE(header.distance, sequence);
      // Only ever against a state the receiver acknowledged.
      ASSERT_TRUE(acknowledged_by_sender[sequence - header.distance]) << tick;
      EXPECT_EQ(header.size, header.distance <= 255 ? 3u
                             : header.delta         ? 4u
                                                    : 5u);
    } else {
      EXPECT_EQ(header.size, 7u);
    }
    ASSERT_EQ(zstd_state(packet, sequence, sent), sent[sequence]) << tick;

    if (!chance(link.loss)) {
      const std::size_t delay =
          chance(link.reordered) ? 1 + random.below(4) : 0;
      packets.push_back({tick + delay, packet});
      if (chance(link.duplicated)) packets.push_back({tick + delay, packet});
    }
    // What arrives this tick, in the order it arrives.
    for (auto it = packets.begin(); it != packets.end();) {
      if (it->due > tick) {
        ++it;
        continue;
      }
      std::uint64_t received = 0;
      // The string form and the view form in turn.
      const std::string message = error_of([&] {
        if (tick % 2 == 0) {
          received = receiver.receive(it->packet, state);
        } else {
          state.clear();
          state = receiver.receive_view(it->packet, received);
        }
      });
      if (message == NO_ERROR) {
        ++decoded;
        ASSERT_EQ(state, sent.at(received)) << "sequence " << received;
        ASSERT_EQ(received % 16384,
                  parse_stream_header(it->packet).wire_sequence);
      } else {
        ASSERT_EQ(message, UNKNOWN) << tick;
        EXPECT_EQ(state, "");
        ++refused;
      }
      std::uint64_t newest = 0;
      if (receiver.acknowledgement(newest) && !chance(link.ack_loss)) {
        acks.push_back({tick + link.ack_lag, newest});
      }
      it = packets.erase(it);
    }
  }
  const double share =
      static_cast<double>(deltas) / static_cast<double>(link.ticks);
  EXPECT_GE(share, link.min_delta);
  EXPECT_LE(share, link.max_delta);
  if (link.loss == 0 && link.reordered == 0 &&
      link.receiver_history >= link.sender_history) {
    EXPECT_EQ(refused, 0u);
  }
  EXPECT_GT(decoded, link.ticks * (100 - link.loss) / 200);
  RecordProperty("header_bytes", static_cast<int>(header_bytes));
}

INSTANTIATE_TEST_SUITE_P(
    Links, StreamLinkTest,
    testing::Values(
        Link{"perfect", 300, 64, 64, 0, 0, 0, 0, 1, 0.99, 1.0},
        Link{"late_acknowledgements", 300, 64, 64, 0, 0, 0, 0, 20, 0.9, 0.94},
        Link{"lossy", 1500, 64, 64, 10, 10, 5, 10, 6, 0.9, 1.0},
        Link{"hostile", 1500, 64, 64, 40, 50, 20, 30, 20, 0.5, 1.0},
        Link{"short_receiver_history", 800, 64, 4, 20, 20, 10, 20, 3, 0.3, 1.0},
        Link{"acknowledgements_older_than_the_history", 200, 8, 8, 0, 0, 0, 0,
             9, 0.0, 0.0},
        Link{"no_history", 200, 0, 0, 10, 0, 5, 5, 1, 0.0, 0.0},
        Link{"baselines_past_255_states", 600, 400, 400, 0, 0, 0, 0, 300, 0.4,
             0.5},
        // The last distance of the 3-byte header, and the first of the
        // 4-byte one.
        Link{"baselines_255_states_back", 300, 300, 300, 0, 0, 0, 0, 255, 0.1,
             0.2},
        Link{"baselines_256_states_back", 300, 300, 300, 0, 0, 0, 0, 256, 0.1,
             0.2}),
    [](const testing::TestParamInfo<Link>& param) { return param.param.name; });

// A stream that the receiver has partly followed, and packets that name a
// baseline it does not hold: refused, and the history left as it was.
TEST_F(StreamFixture, UnknownBaselinesAreRefusedAndChangeNothing) {
  MovingWorld world(300, 5);
  std::vector<std::string> states;
  for (std::size_t i = 0; i < 40; ++i) states.push_back(world.next());

  struct Case {
    const char* name;
    std::size_t receiver_history;
    std::vector<std::size_t> delivered;  // what the receiver decodes
    std::size_t acknowledged;  // what the sender is told before state 20
  };
  const Case cases[] = {
      {"evicted", 4, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 2},
      // Its slot still has it, but it is older than the history.
      {"evicted behind a gap", 4, {0, 1, 2, 9}, 2},
      {"never received", 64, {0, 1, 2, 4, 5}, 3},
      {"newer than any decoded", 64, {0, 1, 2, 3, 4, 5}, 15},
      {"nothing decoded yet", 64, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StateStreamSender sender(dictionary_, 64);
    StateStreamReceiver receiver(dictionary_, MAX_STATE, c.receiver_history);
    std::vector<std::string> packets;
    for (std::size_t i = 0; i < 20; ++i)
      packets.push_back(sender.send(states[i]));
    sender.acknowledge(c.acknowledged);
    const std::string last = sender.send(states[20]);
    ASSERT_FALSE(parse_stream_header(last).plain);
    ASSERT_EQ(parse_stream_header(last).distance, 20u - c.acknowledged);
    for (const std::size_t i : c.delivered) {
      ASSERT_EQ(receiver.receive(packets[i]).state, states[i]);
    }
    std::vector<bool> held;
    for (std::uint64_t q = 0; q < 30; ++q) held.push_back(receiver.holds(q));
    std::uint64_t newest = 99, after = 99;
    const bool any = receiver.acknowledgement(newest);

    std::string state = "left over";
    EXPECT_EQ(error_of([&] { receiver.receive(last, state); }), UNKNOWN);
    EXPECT_EQ(state, "");
    char buffer[MAX_STATE];
    std::uint64_t sequence = 77;
    EXPECT_EQ(error_of([&] {
                receiver.receive(last, buffer, sizeof buffer, sequence);
              }),
              UNKNOWN);
    EXPECT_EQ(sequence, 77u);
    for (std::uint64_t q = 0; q < 30; ++q) {
      EXPECT_EQ(receiver.holds(q), held[q]) << q;
    }
    EXPECT_EQ(receiver.acknowledgement(after), any);
    EXPECT_EQ(after, newest);
  }

  // A header that names a state before the stream's first: distance 5 from
  // state 2, the rest a real delta packet.
  StateStreamSender sender(dictionary_);
  StateStreamReceiver receiver(dictionary_, MAX_STATE);
  for (std::size_t i = 0; i < 3; ++i) {
    receiver.receive(sender.send(states[i]));
    sender.acknowledge(i);
  }
  std::string packet = sender.send(states[3]);
  ASSERT_EQ(parse_stream_header(packet).wire_sequence, 3u);
  ASSERT_EQ(parse_stream_header(packet).distance, 1u);
  ASSERT_EQ(parse_stream_header(packet).size, 3u);
  packet[1] = '\x02';
  packet[2] = '\x05';
  EXPECT_EQ(error_of([&] { receiver.receive(packet); }), UNKNOWN);
}

TEST_F(StreamFixture, DamagedHeadersAreNamed) {
  StateStreamReceiver receiver(dictionary_, MAX_STATE);
  struct Case {
    std::string packet;
    std::string message;
  };
  const std::uint32_t check = tarnwick_test::dictionary_check(dictionary_.id());
  const auto id = [](std::uint32_t value) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
      out += static_cast<char>(value >> shift & 0xFF);
    }
    return out;
  };
  const std::string truncated = CORRUPT_HEADER + "truncated header";
  const std::string bad_plain = CORRUPT_HEADER + "bad plain header";
  const std::string zero = CORRUPT_HEADER + "zero baseline distance";
  const std::string far = CORRUPT_HEADER + "baseline too far";
  const std::string cut_packet =
      "corrupt state packet: " +
      std::string(ZSTD_getErrorName(
          ZSTD_findFrameCompressedSize("\x28\xB5\x2F\xFD", 4)));
  const Case cases[] = {
      {"", truncated},
      {std::string(1, '\0'), truncated},
      {std::string(2, '\0'), truncated},
      {std::string("\x40\x00", 2), truncated},
      {std::string("\x00\x00\x08", 3) + id(check).substr(0, 3), truncated},
      {std::string("\x00\x00\x28\x01", 4) + id(check).substr(0, 3), truncated},
      {std::string("\x80\x00\x01", 3), truncated},
      {std::string("\xC0\x00\x00\x01", 4), truncated},
      // The first format's plain packet: a state packet after 2 bytes.
      {std::string("\x00\x00\x20\x00\x01\x00\x00", 7), bad_plain},
      {std::string("\x00\x00\x09", 3) + id(check), bad_plain},
      {std::string("\x00\x00\x18", 3) + id(check), bad_plain},
      // 7 bytes above the low 14 bits: 50 of them hold, the 51st does not.
      {std::string("\x00\x00\xE8\x04\x00\x00\x00\x00\x00\x00", 10) + id(check),
       bad_plain},
      {std::string("\x00\x00\xE8\x03\xFF\xFF\xFF\xFF\xFF\xFF", 10) + id(check),
       cut_packet},
      {std::string("\x00\x00\x08", 3) + id(check ^ 1),
       "state stream packet of another dictionary"},
      {std::string("\x00\x00\x08", 3) + id(check ^ 0x80000000U),
       "state stream packet of another dictionary"},
      {std::string("\x00\x00\x08", 3) + id(check), cut_packet},
      {std::string("\x40\x05\x00\x20\x00\x01\x00\x00", 8), zero},
      {std::string("\x80\x05\x00\x00\x20\x00\x01\x00\x00", 9), zero},
      {std::string("\xC0\x05\x00\x00\x00", 5), zero},
      {std::string("\x80\x05\x20\x00", 4), far},
      {std::string("\xC0\x05\x00\x20\x00", 5), far},
      {std::string("\x80\x05\xFF\xFF", 4), far},
      // The farthest a header names; nothing is decoded yet.
      {std::string("\x80\x05\x1F\xFF", 4), UNKNOWN},
      {std::string("\xC0\x05\x00\x1F\xFF", 5), UNKNOWN},
      {std::string("\xFF\xFF\xFF", 3), UNKNOWN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.packet));
    EXPECT_EQ(error_of([&] { receiver.receive(c.packet); }), c.message);
    EXPECT_EQ(error_of([&] { Network::read_state_stream_header(c.packet); }),
              c.message.compare(0, CORRUPT_HEADER.size(), CORRUPT_HEADER) == 0
                  ? c.message
                  : NO_ERROR);
    std::uint64_t newest = 0;
    EXPECT_FALSE(receiver.acknowledgement(newest));
  }
}

// More than a million states, with the sequence number's 14 wire bits
// wrapping every 16384, and runs of up to 8000 lost packets across a wrap.
TEST_F(StreamFixture, SequenceNumbersWrapOnTheWire) {
  StateStreamSender sender(dictionary_, 2);
  StateStreamReceiver receiver(dictionary_, MAX_STATE, 2);
  constexpr std::uint64_t STATES = 1100000;
  std::string packet, state;
  std::uint64_t decoded = 0, deltas = 0;
  for (std::uint64_t i = 0; i < STATES; ++i) {
    std::string sample(8, '\0');
    for (std::size_t byte = 0; byte < 8; ++byte) {
      sample[byte] = static_cast<char>(i >> (8 * byte) & 0xFF);
    }
    sender.send(sample, packet);
    // Lost: the 8000 states before each 65536th, and every 7th.
    const std::uint64_t in_block = i % 65536;
    if (in_block >= 65536 - 8000 || i % 7 == 3) continue;
    const std::uint64_t sequence = receiver.receive(packet, state);
    ASSERT_EQ(sequence, i);
    ASSERT_EQ(state, sample);
    if (!parse_stream_header(packet).plain) ++deltas;
    ++decoded;
    sender.acknowledge(sequence);
  }
  EXPECT_GT(decoded, STATES * 3 / 4);
  EXPECT_GT(deltas, decoded / 2);
}

// A send into a buffer too small for its packet returns 0 and changes
// nothing: the packets after it are those of a sender that never tried.
TEST_F(StreamFixture, ASendThatDoesNotFitChangesNothing) {
  MovingWorld world(1500, 9);
  StateStreamSender sender(dictionary_, 4);
  StateStreamSender twin(dictionary_, 4);
  constexpr std::size_t GUARD = 32;
  for (int tick = 0; tick < 12; ++tick) {
    SCOPED_TRACE(tick);
    const std::string state =
        tick == 5 ? tarnwick_test::random_bytes(1500, 4) : world.next();
    const std::string expected = twin.send(state);
    const std::uint64_t next = sender.next_sequence();
    for (const std::size_t capacity :
         {std::size_t{0}, std::size_t{1}, std::size_t{3}, expected.size() / 2,
          expected.size() - 1}) {
      std::vector<char> buffer(capacity + GUARD, '\x5A');
      EXPECT_EQ(sender.send(state, buffer.data(), capacity), 0u) << capacity;
      EXPECT_EQ(std::string(buffer.begin(), buffer.end()),
                std::string(capacity + GUARD, '\x5A'));
      EXPECT_EQ(sender.next_sequence(), next);
    }
    std::vector<char> buffer(StateStreamSender::max_packet_size(state.size()));
    const std::size_t size = sender.send(state, buffer.data(), expected.size());
    ASSERT_EQ(std::string(buffer.data(), size), expected);
    EXPECT_LE(size, buffer.size());
    if (tick % 3 != 2) {
      sender.acknowledge(next);
      twin.acknowledge(next);
    }
  }
  EXPECT_EQ(StateStreamSender::max_packet_size(100),
            ZSTD_compressBound(100) - 4 + 14);
}

// The empty state, given and taken through null pointers of size 0, as the
// C API passes them: sent plain and then as deltas against itself, received
// into no buffer and viewed (UBSan checks what the library hands on).
TEST_F(StreamFixture, EmptyStatesPassThroughNullPointers) {
  StateStreamSender sender(dictionary_, 4);
  StateStreamSender twin(dictionary_, 4);
  StateStreamReceiver receiver(dictionary_, MAX_STATE, 4);
  const std::string_view none(nullptr, 0);
  std::vector<char> packet(StateStreamSender::max_packet_size(0));
  for (std::uint64_t tick = 0; tick < 3; ++tick) {
    SCOPED_TRACE(tick);
    const std::size_t size = sender.send(none, packet.data(), packet.size());
    ASSERT_NE(size, 0u);
    const std::string_view sent(packet.data(), size);
    EXPECT_EQ(parse_stream_header(std::string(sent)).plain, tick == 0);
    std::uint64_t sequence = 99;
    EXPECT_EQ(receiver.receive(sent, nullptr, 0, sequence), 0u);
    EXPECT_EQ(sequence, tick);
    EXPECT_EQ(receiver.receive_view(sent, sequence).size(), 0u);
    std::string state = "left over";
    EXPECT_EQ(receiver.receive(sent, state), tick);
    EXPECT_EQ(state, "");
    std::string twin_packet;
    twin.send(none, twin_packet);
    EXPECT_EQ(twin_packet, sent);
    sender.acknowledge(tick);
    twin.acknowledge(tick);
  }
}

// A sender and a receiver moved, either way, carry on the stream where it
// stood: the same packets as a twin that stayed put, against the baselines
// acknowledged before the move.
TEST_F(StreamFixture, MovedSenderAndReceiverCarryOnTheStream) {
  MovingWorld world(300, 5);
  StateStreamSender twin(dictionary_, 8);
  std::vector<StateStreamSender> senders;
  senders.emplace_back(dictionary_, 8);
  std::vector<StateStreamReceiver> receivers;
  receivers.emplace_back(dictionary_, MAX_STATE, 8);
  for (int tick = 0; tick < 12; ++tick) {
    SCOPED_TRACE(tick);
    if (tick % 4 == 1) {
      senders.push_back(std::move(senders.back()));
      receivers.push_back(std::move(receivers.back()));
    } else if (tick % 4 == 3) {
      StateStreamSender sender(dictionary_);
      sender = std::move(senders.back());
      senders.back() = std::move(sender);
      StateStreamReceiver receiver(dictionary_, 1);
      receiver = std::move(receivers.back());
      receivers.back() = std::move(receiver);
    }
    const std::string& state = world.next();
    const std::string packet = senders.back().send(state);
    EXPECT_EQ(packet, twin.send(state));
    EXPECT_EQ(parse_stream_header(packet).plain, tick == 0);
    const StateStreamReceiver::Received received =
        receivers.back().receive(packet);
    EXPECT_EQ(received.state, state);
    EXPECT_EQ(received.sequence, static_cast<std::uint64_t>(tick));
    EXPECT_EQ(receivers.back().max_state_size(), MAX_STATE);
    std::uint64_t newest = 0;
    ASSERT_TRUE(receivers.back().acknowledgement(newest));
    senders.back().acknowledge(newest);
    twin.acknowledge(newest);
  }
}

// Acknowledgements that must change nothing: of a state never sent, one no
// longer held, one older than the newest acknowledged.
TEST_F(StreamFixture, AcknowledgementsChooseTheNewestHeldBaseline) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> acknowledged;
    std::uint32_t distance;  // of state 10's packet; 0 for plain
  };
  const Case cases[] = {
      {"none", {}, 0},
      {"the last", {9}, 1},
      {"the newest of several", {4, 8, 6}, 2},
      {"never sent", {10}, 0},
      {"far in the future", {UINT64_MAX}, 0},
      {"no longer held", {5}, 0},
      {"the oldest held", {6}, 4},
      {"a newer one after one not held", {3, 7}, 3},
  };
  MovingWorld world(200, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StateStreamSender sender(dictionary_, 4);
    for (int i = 0; i < 10; ++i) sender.send(world.next());
    for (const std::uint64_t sequence : c.acknowledged) {
      sender.acknowledge(sequence);
    }
    const StreamHeader header = parse_stream_header(sender.send(world.next()));
    EXPECT_EQ(header.distance, c.distance);
    EXPECT_EQ(header.wire_sequence, 10u);
  }
}

// Every truncation and every single-byte change of a few stream packets, each
// fed to a receiver that has followed the stream up to them: never a crash,
// never past the limit, and what decodes is what libzstd decodes from the
// header as it reads.
TEST_F(StreamFixture, DamagedPacketsDecodeAsZstdSaysOrAreRefused) {
  MovingWorld world(200, 8);
  std::map<std::uint64_t, std::string> sent;
  StateStreamSender sender(dictionary_);
  std::vector<std::string> packets;
  for (std::uint64_t i = 0; i < 5; ++i) {
    sent[i] = world.next();
    packets.push_back(sender.send(sent[i]));
    if (i == 1 || i == 3) sender.acknowledge(i);
  }
  // Plain, delta against the last state, delta against one three older.
  const std::size_t victims[] = {0, 2, 4};
  constexpr std::size_t LIMIT = 256;
  for (const std::size_t victim : victims) {
    const std::string& packet = packets[victim];
    std::vector<std::string> mutants;
    for (std::size_t size = 0; size < packet.size(); ++size) {
      mutants.push_back(packet.substr(0, size));
    }
    for (std::size_t position = 0; position < packet.size(); ++position) {
      for (int change = 1; change < 256; ++change) {
        std::string changed = packet;
        changed[position] = static_cast<char>(changed[position] ^ change);
        mutants.push_back(changed);
      }
    }
    for (const std::string& mutant : mutants) {
      StateStreamReceiver receiver(dictionary_, LIMIT);
      for (std::size_t i = 0; i < victim; ++i) receiver.receive(packets[i]);
      std::string state;
      std::uint64_t sequence = 0;
      const std::string message =
          error_of([&] { sequence = receiver.receive(mutant, state); });

      // The expectation, from the format document's receiver that has
      // decoded the same states.
      tarnwick_test::StreamModel model(
          64, tarnwick_test::dictionary_check(dictionary_.id()));
      for (std::size_t i = 0; i < victim; ++i) model.decoded(i, sent[i]);
      const tarnwick_test::StreamModel::Expected expected =
          model.expect(mutant, LIMIT);
      SCOPED_TRACE(testing::PrintToString(mutant));
      if (!expected.message.empty()) {
        ASSERT_EQ(message, expected.message);
      } else if (expected.zstd_body) {
        std::string_view baseline;
        if (expected.baseline != nullptr) baseline = *expected.baseline;
        const tarnwick_test::ZstdDecode zstd =
            tarnwick_test::zstd_decode_packet(
                expected.body, digested_.get(),
                expected.baseline != nullptr ? &baseline : nullptr, LIMIT);
        ASSERT_EQ(tarnwick_test::packet_outcome_fault(
                      message == NO_ERROR ? "" : message, state, expected.body,
                      LIMIT, zstd),
                  "");
      } else {
        ASSERT_EQ(message, NO_ERROR);
        ASSERT_TRUE(state == expected.state);
      }
      if (message == NO_ERROR) {
        ASSERT_EQ(sequence, expected.sequence);
      }
      ASSERT_LE(state.size(), LIMIT);
    }
  }
}

// Repeated and late packets decode again; the history keeps what it holds,
// takes a late state that falls within it, and a later delta against any held
// state still decodes right.
TEST_F(StreamFixture, RepeatedAndLatePacketsNeverCorruptTheHistory) {
  MovingWorld world(400, 2);
  std::map<std::uint64_t, std::string> sent;
  StateStreamSender sender(dictionary_, 16);
  std::vector<std::string> packets;
  for (std::uint64_t i = 0; i < 12; ++i) {
    sent[i] = world.next();
    packets.push_back(sender.send(sent[i]));
    sender.acknowledge(i == 0 ? 0 : i - 1);  // deltas two states back
  }
  StateStreamReceiver receiver(dictionary_, MAX_STATE, 8);
  const std::size_t order[] = {0, 1, 1, 2, 4, 3, 3, 5, 6, 0, 7, 9, 8, 10, 2};
  std::string state;
  for (const std::size_t i : order) {
    SCOPED_TRACE(i);
    const std::string message = error_of([&] {
      EXPECT_EQ(receiver.receive(packets[i], state), i);
      EXPECT_EQ(state, sent[i]);
    });
    if (i == 2 && message != NO_ERROR) {
      // State 2 is late by 8: its baseline left the history.
      EXPECT_EQ(message, UNKNOWN);
      continue;
    }
    ASSERT_EQ(message, NO_ERROR);
  }
  // Held: the 8 newest, 3 to 10; the late 3 and 8 among them.
  for (std::uint64_t q = 0; q < 12; ++q) {
    EXPECT_EQ(receiver.holds(q), q >= 3 && q <= 10) << q;
  }
  // A repeat damaged in transit that still decodes, to other bytes, leaves
  // the copy held alone.
  std::string damaged;
  for (std::size_t at = packets[6].size(); at-- > 3 && damaged.empty();) {
    std::string changed = packets[6];
    changed[at] = static_cast<char>(changed[at] ^ 0x01);
    StateStreamReceiver fresh(dictionary_, MAX_STATE, 8);
    for (std::size_t i = 0; i < 6; ++i) fresh.receive(packets[i]);
    std::string decoded;
    if (error_of([&] { fresh.receive(changed, decoded); }) == NO_ERROR &&
        decoded != sent[6]) {
      damaged = changed;
    }
  }
  ASSERT_FALSE(damaged.empty()) << "no damage that decodes";
  EXPECT_NE(receiver.receive(damaged).state, sent[6]);
  // Every held state serves as a baseline and gives back the right state.
  for (std::uint64_t q = 3; q <= 10; ++q) {
    StateStreamSender replay(dictionary_, 16);
    std::string packet;
    for (std::uint64_t i = 0; i <= 11; ++i) {
      replay.send(sent[i], packet);
      if (i == q) replay.acknowledge(q);
    }
    ASSERT_EQ(parse_stream_header(packet).distance, 11 - q);
    EXPECT_EQ(receiver.receive(packet).state, sent[11]) << q;
  }
}

// The shell commands of docs/state_stream_format.md, as they stand there,
// read a plain and a delta stream packet with the zstd command.
TEST_F(StreamFixture, TheFormatDocumentsCommandsDecodeWithTheZstdTool) {
  const auto sh = [](const std::string& script, const std::string& directory) {
    return TestProcess::run("/bin/sh", {"sh", "-c", script}, {}, directory);
  };
  if (sh("command -v zstd", "/").status != 0) {
    GTEST_SKIP() << "no zstd command on this machine";
  }
  const tarnwick_test::TempDir scratch;
  MovingWorld world(900, 4);
  const std::string first = world.next();
  // Shifted by a byte: no patch comes near the delta packet.
  const std::string second = "+" + first.substr(0, first.size() - 1);
  StateStreamSender sender(dictionary_);
  const std::string plain = sender.send(first);
  sender.acknowledge(0);
  const std::string delta = sender.send(second);
  ASSERT_TRUE(parse_stream_header(delta).delta);
  ASSERT_EQ(parse_stream_header(delta).size, 3u);
  ASSERT_EQ(parse_stream_header(plain).size, 7u);
  tarnwick_test::write_file(scratch.file("dict.raw"), dictionary_bytes());
  struct Case {
    std::string packet;
    std::string expected;
    const char* script;
  };
  const Case cases[] = {
      {plain, first,
       "{ printf '\\050\\265\\057\\375'; tail -c +8 packet.bin; } | "
       "zstd -d -D dict.raw -c > state.bin"},
      {delta, second,
       "{ head -c 8 /dev/zero; cat baseline.bin; } > history.bin\n"
       "{ printf '\\050\\265\\057\\375'; tail -c +4 packet.bin; } |\n"
       "  zstd -d --patch-from=history.bin -c > state.bin"},
  };
  tarnwick_test::write_file(scratch.file("baseline.bin"), first);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    tarnwick_test::write_file(scratch.file("packet.bin"), c.packet);
    const TestProcess::Result result = sh(c.script, scratch.path());
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(tarnwick_test::read_file(scratch.file("state.bin")) ==
                c.expected);
  }
}

}  // namespace
