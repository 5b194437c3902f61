// Where a stream packet is in its stream: the wire rules as pure functions
// at each edge, the headers of docs/state_stream_format.md byte for byte,
// and streams pushed to the edges of what the header can tell: 8191 and
// 8192 states lost in a row, a packet late by 8191 and by 8192, a late state
// exactly `history` old, the farthest baseline a header names, a stale
// plain packet, a receiver that starts in the middle of a stream or holds
// another dictionary, and a receiver that asks for a plain packet. Every
// state decoded is checked against the one sent under its number.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "network/error.h"
#include "network/internal/state_patch.h"
#include "network/internal/state_stream_wire.h"
#include "network/state_packets.h"
#include "network/state_streams.h"
#include "network/support/splitmix64.h"
#include "tests/support/expectations.h"
#include "tests/support/samples.h"
#include "tests/support/stream_packets.h"
#include "tests/support/zstd.h"

namespace {

using Network::ErrorKind;
using Network::StatePacketDictionary;
using Network::StateStreamReceiver;
using Network::StateStreamSender;
using tarnwick_test::error_of;
using tarnwick_test::NO_ERROR;
using tarnwick_test::parse_stream_header;

// State `i`: its number in 8 bytes, then a little that stays the same.
std::string numbered(std::uint64_t i) {
  std::string state(24, 'x');
  for (std::size_t byte = 0; byte < 8; ++byte) {
    state[byte] = static_cast<char>(i >> (8 * byte) & 0xFF);
  }
  return state;
}

// The kind of the failure `call` throws, or nothing.
template <typename Call>
std::string kind_of(Call&& call) {
  try {
    call();
  } catch (const Network::Error& error) {
    return Network::error_kind_name(error.kind());
  }
  return NO_ERROR;
}

class SequenceTest : public testing::Test {
 protected:
  StatePacketDictionary dictionary_{std::string()};
};

TEST(StreamWireTest, TheBaselineIsTheNewestNumberWithItsLowBits) {
  struct Case {
    std::uint32_t wire;
    std::uint32_t distance;
    std::uint64_t newest;
    bool found;
    std::uint64_t baseline;
  };
  const Case cases[] = {
      {5, 1, 4, true, 4},
      {5, 1, 10, true, 4},
      {0, 1, 16383, true, 16383},  // across the wrap
      {0, 1, 16384, true, 16383},
      {1, 1, 16384, true, 16384},
      {2, 5, 2, false, 0},  // before state 0
      {2, 5, 16384 + 2, true, 16381},
      {16383, 8191, 8192, true, 8192},  // the farthest distance
      {8191, 8191, 0, true, 0},
      // The baseline 16383 behind the newest, the oldest that can be named.
      {1, 1, 16383, true, 0},
      {1, 1, 16383 + 16384, true, 16384},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.wire << " " << c.distance << " " << c.newest);
    std::uint64_t baseline = 77;
    EXPECT_EQ(Network::StreamWire::reckon_baseline(c.wire, c.distance, c.newest,
                                                   baseline),
              c.found);
    std::uint64_t oracle = 77;
    EXPECT_EQ(
        tarnwick_test::reckon_baseline(c.wire, c.distance, c.newest, oracle),
        c.found);
    if (c.found) {
      EXPECT_EQ(baseline, c.baseline);
      EXPECT_EQ(oracle, c.baseline);
    }
  }
  // Late by 8191: placed; late by 8192, the tie of the 14 bits: stale.
  EXPECT_FALSE(Network::StreamWire::is_stale(100000 - 8191, 100000));
  EXPECT_TRUE(Network::StreamWire::is_stale(100000 - 8192, 100000));
  EXPECT_FALSE(Network::StreamWire::is_stale(100001, 100000));
  // The sender's reach: 8191 back, not 8192, never itself or ahead.
  EXPECT_TRUE(Network::StreamWire::may_refer(8191, 0));
  EXPECT_FALSE(Network::StreamWire::may_refer(8192, 0));
  EXPECT_FALSE(Network::StreamWire::may_refer(5, 5));
  EXPECT_FALSE(Network::StreamWire::may_refer(5, 6));
}

// The examples of docs/state_stream_format.md, made by a sender.
TEST_F(SequenceTest, TheFormatDocumentsHeadersAreTheSendersBytes) {
  const std::uint32_t id = tarnwick_test::dictionary_check(dictionary_.id());
  std::string id_bytes;
  for (int shift = 24; shift >= 0; shift -= 8) {
    id_bytes += static_cast<char>(id >> shift & 0xFF);
  }
  StateStreamSender sender(dictionary_, 0);
  const auto header_of = [&](std::uint64_t upto) {
    std::string packet;
    while (sender.next_sequence() <= upto) sender.send(numbered(0), packet);
    return packet.substr(0, parse_stream_header(packet).size);
  };
  EXPECT_EQ(header_of(0), std::string("\x00\x00\x08", 3) + id_bytes);
  EXPECT_EQ(header_of(16383), std::string("\x3F\xFF\x08", 3) + id_bytes);
  EXPECT_EQ(header_of(16384), std::string("\x00\x00\x28\x01", 4) + id_bytes);
  // Further numbers, as the sender writes them, and as they read back.
  struct Far {
    std::uint64_t sequence;
    std::string header;
  };
  const Far far[] = {
      {4194303, std::string("\x3F\xFF\x28\xFF", 4)},
      {4194304, std::string("\x00\x00\x48\x01\x00", 5)},
      {UINT64_MAX, std::string("\x3F\xFF\xE8\x03\xFF\xFF\xFF\xFF\xFF\xFF", 10)},
  };
  for (const Far& f : far) {
    Network::StateStreamHeader header;
    header.sequence = f.sequence;
    header.dictionary = id;
    ASSERT_EQ(Network::StreamWire::header_size(header), f.header.size() + 4);
    std::string bytes(f.header.size() + 4, '\0');
    Network::StreamWire::write_header(header, bytes.data());
    EXPECT_EQ(bytes, f.header + id_bytes) << f.sequence;
    const tarnwick_test::StreamHeader read = parse_stream_header(bytes);
    EXPECT_EQ(read.error, "");
    EXPECT_EQ(read.sequence, f.sequence);
    EXPECT_EQ(Network::read_state_stream_header(bytes).sequence, f.sequence);
  }

  // The patch examples: baseline "abcd" 3 states before state 8.
  struct Patch {
    std::string state;
    std::string packet;
  };
  const Patch patches[] = {
      {"abcd", std::string("\xC0\x08\x03", 3)},
      {"abzd", std::string("\xC0\x08\x03\x00\x02\x01\x7A", 7)},
      {"ab", std::string("\xC0\x08\x03\x03", 4)},
      {"abcdxy", std::string("\xC0\x08\x03\x04\x04\x02\x78\x79", 8)},
  };
  for (const Patch& p : patches) {
    SCOPED_TRACE(p.state);
    StateStreamSender patcher(dictionary_, 8);
    for (int i = 0; i < 8; ++i) patcher.send(i == 5 ? "abcd" : "other");
    patcher.acknowledge(5);
    EXPECT_EQ(patcher.send(p.state), p.packet);
    StateStreamReceiver receiver(dictionary_, 64);
    StateStreamSender twin(dictionary_, 8);
    for (int i = 0; i < 8; ++i) {
      receiver.receive(twin.send(i == 5 ? "abcd" : "other"));
    }
    EXPECT_EQ(receiver.receive(p.packet).state, p.state);
  }
}

// A stream of `states` states over a link that loses the `lost` states
// after state `from`, every other state acknowledged as soon as it
// arrives; each decoded state is checked against its number.
struct Burst {
  const char* name;
  std::size_t history;
  std::uint64_t from;
  std::uint64_t lost;
};

class LossBurstTest : public SequenceTest,
                      public testing::WithParamInterface<Burst> {};

TEST_P(LossBurstTest, EveryStateAfterTheBurstKeepsItsNumber) {
  const Burst& burst = GetParam();
  StateStreamSender sender(dictionary_, burst.history);
  StateStreamReceiver receiver(dictionary_, 64, burst.history);
  const std::uint64_t states = burst.from + burst.lost + 2000;
  std::uint64_t based_after = 0, plain_after = 0, first_kind = 9;
  std::string packet, state;
  for (std::uint64_t i = 0; i < states; ++i) {
    sender.send(numbered(i), packet);
    if (i > burst.from && i <= burst.from + burst.lost) continue;
    const tarnwick_test::StreamHeader header = parse_stream_header(packet);
    if (i == burst.from + burst.lost + 1) {
      first_kind = header.plain ? 0 : 1;
      if (!header.plain) {
        // The farthest it may be: from the last state before the burst.
        EXPECT_LE(header.distance, 8191u);
      }
    }
    ASSERT_EQ(receiver.receive(packet, state), i);
    ASSERT_EQ(state, numbered(i));
    if (i > burst.from + burst.lost) {
      ++(header.plain ? plain_after : based_after);
    }
    std::uint64_t newest = 0;
    ASSERT_TRUE(receiver.acknowledgement(newest));
    ASSERT_EQ(newest, i);
    sender.acknowledge(newest);
  }
  // The stream recovers: acknowledgements count again after the burst.
  EXPECT_LE(plain_after, 2u);
  EXPECT_GE(based_after, 1998u);
  // After 8191 lost or more no acknowledged baseline is in reach.
  const bool within = burst.lost < 8191 && burst.lost < burst.history;
  EXPECT_EQ(first_kind, within ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Bursts, LossBurstTest,
    testing::Values(Burst{"lost_8190_history_20000", 20000, 20000, 8190},
                    Burst{"lost_8191_history_20000", 20000, 20000, 8191},
                    Burst{"lost_8192_history_20000", 20000, 20000, 8192},
                    Burst{"lost_8200_history_20000", 20000, 20000, 8200},
                    Burst{"lost_16384_history_20000", 20000, 20000, 16384},
                    Burst{"lost_8191_history_64", 64, 20000, 8191},
                    Burst{"lost_8192_history_64", 64, 20000, 8192},
                    Burst{"lost_8200_history_64", 64, 20000, 8200},
                    Burst{"lost_40000_history_64", 64, 100, 40000}),
    [](const testing::TestParamInfo<Burst>& param) {
      return param.param.name;
    });

// Packets that come again late: by 8191, placed under their own number; by
// 8192, stale, whatever the receiver holds.
TEST_F(SequenceTest, ALatePacketIsPlacedUpTo8191AndStaleFrom8192) {
  constexpr std::size_t HISTORY = 10000;
  StateStreamSender sender(dictionary_, HISTORY);
  StateStreamReceiver receiver(dictionary_, 64, HISTORY);
  StateStreamReceiver short_receiver(dictionary_, 64);
  std::vector<std::string> packets;
  constexpr std::uint64_t NEWEST = 9000;
  for (std::uint64_t i = 0; i <= NEWEST; ++i) {
    packets.push_back(sender.send(numbered(i)));
    receiver.receive(packets.back());
    short_receiver.receive(packets.back());
    sender.acknowledge(i);
  }
  struct Case {
    std::uint64_t late;
    std::string kind;
    std::string short_kind;  // with a history of 64
  };
  const Case cases[] = {
      {1, NO_ERROR, NO_ERROR},
      {63, NO_ERROR, "UnknownBaseline"},  // its baseline 64 back
      {8191, NO_ERROR, "UnknownBaseline"},
      {8192, "StalePacket", "StalePacket"},
      {8999, "StalePacket", "StalePacket"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.late);
    const std::string& packet = packets[NEWEST - c.late];
    ASSERT_FALSE(parse_stream_header(packet).plain);
    std::string state;
    std::uint64_t sequence = 0;
    EXPECT_EQ(kind_of([&] { sequence = receiver.receive(packet, state); }),
              c.kind);
    if (c.kind == NO_ERROR) {
      EXPECT_EQ(sequence, NEWEST - c.late);
      EXPECT_EQ(state, numbered(NEWEST - c.late));
    } else {
      EXPECT_EQ(error_of([&] { receiver.receive(packet); }),
                "stale state stream packet");
    }
    EXPECT_EQ(kind_of([&] { short_receiver.receive(packet, state); }),
              c.short_kind);
    std::uint64_t newest = 0;
    ASSERT_TRUE(receiver.acknowledgement(newest));
    EXPECT_EQ(newest, NEWEST);
    EXPECT_TRUE(receiver.holds(NEWEST));
  }
}

// A late state within the history fills its slot; one exactly `history`
// old does not, and the newest stays held, so that the acknowledgement
// names a state the receiver has.
TEST_F(SequenceTest, ALateStateExactlyHistoryOldTakesNoSlot) {
  constexpr std::size_t HISTORY = 8;
  StateStreamSender sender(dictionary_, 0);  // plain packets only
  std::vector<std::string> packets;
  for (std::uint64_t i = 0; i <= 20; ++i) {
    packets.push_back(sender.send(numbered(i)));
  }
  StateStreamReceiver receiver(dictionary_, 64, HISTORY);
  for (std::uint64_t i = 0; i <= 20; ++i) {
    if (i == 12 || i == 13) continue;
    receiver.receive(packets[i]);
  }
  EXPECT_FALSE(receiver.holds(13));
  EXPECT_EQ(receiver.receive(packets[13]).sequence, 13u);  // 7 late
  EXPECT_TRUE(receiver.holds(13));
  EXPECT_EQ(receiver.receive(packets[12]).sequence, 12u);  // 8 late
  EXPECT_FALSE(receiver.holds(12));
  for (std::uint64_t i = 13; i <= 20; ++i) {
    EXPECT_EQ(receiver.holds(i), i != 12) << i;
  }
  std::uint64_t newest = 0;
  ASSERT_TRUE(receiver.acknowledgement(newest));
  EXPECT_EQ(newest, 20u);
  EXPECT_TRUE(receiver.holds(newest));
  // A delta against the newest still decodes.
  StateStreamSender based(dictionary_, 64);
  std::string packet;
  for (std::uint64_t i = 0; i <= 21; ++i) {
    based.send(numbered(i), packet);
    if (i == 20) based.acknowledge(20);
  }
  ASSERT_EQ(parse_stream_header(packet).distance, 1u);
  EXPECT_EQ(receiver.receive(packet).state, numbered(21));
}

// The farthest baseline: 8191 back is named, 8192 back goes plain, and so
// does 65535 back, which the first format named.
TEST_F(SequenceTest, TheSenderNamesBaselinesUpTo8191Back) {
  struct Case {
    std::uint64_t back;
    bool plain;
    std::size_t max_header;
  };
  const Case cases[] = {
      {255, false, 3}, {256, false, 5},  {8191, false, 5},
      {8192, true, 7}, {65535, true, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.back);
    StateStreamSender sender(dictionary_, 70000);
    StateStreamReceiver receiver(dictionary_, 64, 70000);
    std::string packet;
    for (std::uint64_t i = 0; i < c.back; ++i) {
      sender.send(numbered(i), packet);
      receiver.receive(packet);
      if (i == 0) sender.acknowledge(0);
      // Keep the acknowledged state the first: none after it counts.
    }
    sender.send(numbered(c.back), packet);
    const tarnwick_test::StreamHeader header = parse_stream_header(packet);
    EXPECT_EQ(header.plain, c.plain);
    if (!c.plain) {
      EXPECT_EQ(header.distance, c.back);
    }
    EXPECT_LE(header.size, c.max_header);
    EXPECT_EQ(receiver.receive(packet).state, numbered(c.back));
  }
  // A header that names 65535 back, as the first format could.
  StateStreamReceiver receiver(dictionary_, 64);
  EXPECT_EQ(error_of([&] {
              receiver.receive(std::string("\x80\x05\xFF\xFF", 4) +
                               std::string(8, '\0'));
            }),
            "corrupt state stream packet: baseline too far");
}

// A plain packet 8193 states late, with the default history and a large
// one: returned under its own number, never the newest, and the states
// after it decode under theirs.
TEST_F(SequenceTest, AStalePlainPacketNeverBecomesTheNewest) {
  for (const std::size_t history : {std::size_t{64}, std::size_t{20000}}) {
    SCOPED_TRACE(history);
    StateStreamSender sender(dictionary_, history);
    StateStreamReceiver receiver(dictionary_, 64, history);
    std::string stale;
    std::string packet, state;
    constexpr std::uint64_t STALE = 100;
    for (std::uint64_t i = 0; i < STALE + 8193 + 20000; ++i) {
      if (i == STALE) sender.request_plain();
      sender.send(numbered(i), packet);
      if (i == STALE) {
        ASSERT_TRUE(parse_stream_header(packet).plain);
        stale = packet;
      }
      ASSERT_EQ(receiver.receive(packet, state), i);
      ASSERT_EQ(state, numbered(i));
      if (i == STALE + 8193) {
        std::uint64_t sequence = 0;
        ASSERT_EQ(receiver.receive(stale, state), STALE);
        ASSERT_EQ(state, numbered(STALE));
        ASSERT_TRUE(receiver.acknowledgement(sequence));
        ASSERT_EQ(sequence, i);
        EXPECT_EQ(receiver.holds(STALE), history > 8193);
      }
      std::uint64_t newest = 0;
      ASSERT_TRUE(receiver.acknowledgement(newest));
      sender.acknowledge(newest);
    }
    // The stream kept its baselines: the last packet is not plain.
    EXPECT_FALSE(parse_stream_header(packet).plain);
  }
  // The stale packet before state 0 was decoded: a plain packet far
  // ahead of a fresh receiver is placed as it says.
  StateStreamReceiver fresh(dictionary_, 64);
  StateStreamSender ahead(dictionary_, 0);
  std::string packet;
  for (std::uint64_t i = 0; i <= 30000; ++i) ahead.send(numbered(i), packet);
  EXPECT_EQ(fresh.receive(packet).sequence, 30000u);
}

// A receiver that starts after the stream has run 20000 states: the deltas
// name states it never had; it says so, its sender makes the next packet
// plain, and from that one on every state keeps its number.
TEST_F(SequenceTest, AReceiverThatStartsLateAsksForAPlainPacket) {
  StateStreamSender sender(dictionary_, 64);
  StateStreamReceiver first(dictionary_, 64);
  std::string packet, state;
  for (std::uint64_t i = 0; i < 20000; ++i) {
    sender.send(numbered(i), packet);
    first.receive(packet);
    sender.acknowledge(i);
  }
  StateStreamReceiver late(dictionary_, 64);
  EXPECT_FALSE(late.needs_plain());
  std::uint64_t i = 20000;
  sender.send(numbered(i++), packet);
  EXPECT_EQ(kind_of([&] { late.receive(packet, state); }), "UnknownBaseline");
  EXPECT_TRUE(late.needs_plain());
  std::uint64_t nothing = 0;
  EXPECT_FALSE(late.acknowledgement(nothing));
  sender.request_plain();
  // An acknowledgement of a state sent before the request changes nothing.
  sender.acknowledge(i - 1);
  sender.send(numbered(i), packet);
  ASSERT_TRUE(parse_stream_header(packet).plain);
  EXPECT_EQ(late.receive(packet, state), i);
  EXPECT_EQ(state, numbered(i));
  EXPECT_FALSE(late.needs_plain());
  std::uint64_t newest = 0;
  ASSERT_TRUE(late.acknowledgement(newest));
  sender.acknowledge(newest);
  for (++i; i < 20100; ++i) {
    sender.send(numbered(i), packet);
    EXPECT_FALSE(parse_stream_header(packet).plain) << i;
    ASSERT_EQ(late.receive(packet, state), i);
    ASSERT_EQ(state, numbered(i));
    ASSERT_TRUE(late.acknowledgement(newest));
    sender.acknowledge(newest);
  }
}

// A plain packet made with another dictionary is refused by its kind, and
// changes nothing.
TEST_F(SequenceTest, APlainPacketOfAnotherDictionaryIsRefused) {
  const StatePacketDictionary other(
      tarnwick_test::train_with_zdict(tarnwick_test::training_samples(), 4096)
          .dictionary);
  ASSERT_NE(tarnwick_test::dictionary_check(other.id()),
            tarnwick_test::dictionary_check(dictionary_.id()));
  StateStreamSender sender(other);
  StateStreamReceiver receiver(dictionary_, 64);
  const std::string packet = sender.send(numbered(0));
  EXPECT_EQ(kind_of([&] { receiver.receive(packet); }), "WrongDictionary");
  EXPECT_EQ(error_of([&] { receiver.receive(packet); }),
            "state stream packet of another dictionary");
  std::uint64_t newest = 0;
  EXPECT_FALSE(receiver.acknowledgement(newest));
  StateStreamReceiver right(other, 64);
  EXPECT_EQ(right.receive(packet).state, numbered(0));
}

// The delta level: plain packets are the dictionary's whatever it is, and a
// level out of zstd's range is refused.
TEST_F(SequenceTest, TheDeltaLevelIsTheSendersOwn) {
  for (const int level : {-5, 1, 3, 19}) {
    Network::StateStreamOptions options;
    options.delta_level = level;
    StateStreamSender sender(dictionary_, options);
    EXPECT_EQ(sender.delta_level(), level);
    StateStreamSender twin(dictionary_);
    EXPECT_EQ(sender.send(numbered(0)), twin.send(numbered(0)));
  }
  Network::StateStreamOptions options;
  options.delta_level = 23;
  EXPECT_EQ(kind_of([&] { StateStreamSender sender(dictionary_, options); }),
            "InvalidArgument");
  EXPECT_EQ(error_of([&] { StateStreamSender sender(dictionary_, options); }),
            "compression level out of range: 23");
  EXPECT_EQ(StateStreamSender(dictionary_).delta_level(),
            Network::STATE_STREAM_DEFAULT_DELTA_LEVEL);
}

// The sender's choice: for each pair of baseline and state, the packet is
// the one that the rules of docs/state_stream_format.md pick among the
// patch, the delta packet at the delta level and the plain packet, each
// made here on its own.
TEST_F(SequenceTest, TheSenderSendsTheSmallestKindByItsRules) {
  const StatePacketDictionary dictionary(
      tarnwick_test::train_with_zdict(tarnwick_test::training_samples(), 8192)
          .dictionary);
  const StatePacketDictionary delta_level(std::string(), 6);
  const std::string text = tarnwick_test::training_samples().at(3);
  std::string changed = text;
  changed[changed.size() / 2] = '#';
  std::string several = text;
  for (std::size_t i = 0; i < several.size(); i += 9) several[i] = '#';
  struct Case {
    const char* name;
    std::string baseline;
    std::string state;
    const char* kind;
  };
  const Case cases[] = {
      {"the same", text, text, "patch"},
      {"one byte", text, changed, "patch"},
      {"cut short", text, text.substr(0, text.size() - 3), "patch"},
      {"every ninth byte", text, several, ""},
      {"shifted by a byte", text, "+" + text, "delta"},
      {"another message", tarnwick_test::training_samples().at(7),
       tarnwick_test::random_bytes(200, 5) + text, ""},
      {"unrelated", tarnwick_test::random_bytes(600, 3), text, "plain"},
      {"empty to empty", "", "", "patch"},
  };
  Network::StatePacketCompressor plain_compressor(dictionary);
  Network::StatePacketCompressor delta_compressor(delta_level);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StateStreamSender sender(dictionary, 4);
    sender.send(c.baseline);
    sender.acknowledge(0);
    const std::string packet = sender.send(c.state);
    const tarnwick_test::StreamHeader header = parse_stream_header(packet);

    std::string patch(c.state.size() + 16, '\0');
    const std::size_t patched = Network::StatePatch::encode(
        c.state, c.baseline, patch.data(), patch.size());
    const std::string delta =
        delta_compressor.compress_delta(c.state, c.baseline);
    const std::string plain = plain_compressor.compress(c.state);
    std::string expected = "patch";
    std::size_t size = patched + 3;
    if (patched > 16) {
      expected = "delta";
      size = delta.size() + 3;
      if (patched != Network::StatePatch::NO_PATCH && patched + 3 <= size) {
        expected = "patch";
        size = patched + 3;
      }
      if (size * 4 > c.state.size() && plain.size() + 7 < size) {
        expected = "plain";
        size = plain.size() + 7;
      }
    }
    const std::string kind = header.plain   ? "plain"
                             : header.delta ? "delta"
                                            : "patch";
    EXPECT_EQ(kind, expected);
    if (c.kind[0] != '\0') {
      EXPECT_EQ(kind, c.kind);
    }
    EXPECT_EQ(packet.size(), size);
    const std::string body = packet.substr(header.size);
    const std::string made = kind == "plain"   ? plain
                             : kind == "delta" ? delta
                                               : patch.substr(0, patched);
    EXPECT_EQ(body, made);
    StateStreamReceiver receiver(dictionary, 1 << 16);
    StateStreamSender twin(dictionary, 4);
    receiver.receive(twin.send(c.baseline));
    EXPECT_TRUE(receiver.receive(packet).state == c.state);
  }

  // A tie of the patch and the delta packet goes to the patch: states with
  // a few bytes changed, searched for one whose two packets are one size.
  Network::SplitMix64 random(17);
  int ties = 0;
  for (int round = 0; round < 3000 && ties < 3; ++round) {
    std::string state = text;
    for (std::uint64_t n = 4 + random.below(12); n > 0; --n) {
      state[random.below(state.size())] =
          static_cast<char>('a' + random.below(26));
    }
    std::string patch(state.size() + 16, '\0');
    const std::size_t patched =
        Network::StatePatch::encode(state, text, patch.data(), patch.size());
    if (patched <= 16 || patched == Network::StatePatch::NO_PATCH ||
        patched != delta_compressor.compress_delta(state, text).size()) {
      continue;
    }
    ++ties;
    StateStreamSender sender(dictionary, 4);
    sender.send(text);
    sender.acknowledge(0);
    EXPECT_TRUE(parse_stream_header(sender.send(state)).patch) << round;
  }
  EXPECT_GT(ties, 0) << "no tie found";
}

}  // namespace
