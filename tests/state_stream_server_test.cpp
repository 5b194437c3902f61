// The state stream server: every client's packet against a StateStreamSender
// of its own fed the same states and acknowledgements, byte for byte, over
// links that lose, delay and reorder packets and acknowledgements while
// clients come and go; each packet decoded by a receiver; the packets of a
// state made once per baseline; the sender's edges of the history and the
// header; the client table; caller buffers; serving on several threads.

#include "network/state_stream_server.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "network/error.h"
#include "network/state_streams.h"
#include "network/support/splitmix64.h"
#include "tests/support/expectations.h"
#include "tests/support/samples.h"
#include "tests/support/state_shapes.h"
#include "tests/support/stream_packets.h"
#include "tests/support/zstd.h"

namespace {

using Network::StatePacketDictionary;
using Network::StateStreamClient;
using Network::StateStreamReceiver;
using Network::StateStreamSender;
using Network::StateStreamServer;
using tarnwick_test::error_of;
using tarnwick_test::NO_ERROR;
using tarnwick_test::parse_stream_header;
using tarnwick_test::StateShape;

constexpr std::size_t MAX_STATE = 8192;
const std::string UNKNOWN_CLIENT = "unknown state stream client";

const std::string& dictionary_bytes() {
  static const std::string dictionary =
      tarnwick_test::train_with_zdict(tarnwick_test::training_samples(), 8192)
          .dictionary;
  return dictionary;
}

// One client as the test sees it: its handle in the server, the sender that
// stands for it, its receiver, and what is on the way in both directions.
struct Peer {
  StateStreamClient client;
  std::unique_ptr<StateStreamSender> sender;
  std::unique_ptr<StateStreamReceiver> receiver;
  std::size_t lag = 0;  // ticks before an acknowledgement arrives
  unsigned loss = 0;    // percent, each way
  struct Packet {
    std::size_t due;
    std::string bytes;
  };
  std::deque<Packet> packets;
  struct Ack {
    std::size_t due;
    unsigned phase;  // 0 before publish, 1 before serve, 2 after it
    std::uint64_t sequence;
    bool plain;  // a request for a plain packet instead
  };
  std::vector<Ack> acks;
};

struct Pattern {
  const char* name;
  StateShape shape;
  std::size_t state_size;
  std::size_t history;
  std::size_t ticks;
  std::size_t peers;
  std::size_t min_lag, max_lag;
  unsigned loss;       // percent, packets and acknowledgements each
  unsigned reordered;  // percent of acknowledgements 1 to 6 ticks later
  unsigned churn;      // per mille each tick: a client goes, one comes
  unsigned skipped;    // percent of clients not served in a tick
  // Per mille each tick: a client asks for a plain packet (it restarted).
  unsigned restarts;
};

class ServerPatternTest : public testing::TestWithParam<Pattern> {
 protected:
  StatePacketDictionary dictionary_{dictionary_bytes()};
  std::unique_ptr<ZSTD_DDict, tarnwick_test::DDictFree> digested_{
      ZSTD_createDDict(dictionary_bytes().data(), dictionary_bytes().size())};
};

TEST_P(ServerPatternTest, EveryPacketIsTheSendersAndDecodes) {
  const Pattern& p = GetParam();
  StateStreamServer server(dictionary_, p.history);
  tarnwick_test::ShapedStates shapes(p.shape, p.state_size, 17);
  Network::SplitMix64 random(p.ticks * 31 + p.history);
  const auto chance = [&](unsigned percent) {
    return random.below(100) < percent;
  };
  std::vector<std::string> published;
  std::vector<Peer> peers;
  // A client that joins when `sent` states have been published: its sender
  // stands for one that was sent each of them.
  const auto join = [&](std::size_t sent) {
    Peer peer;
    peer.client = server.add_client();
    peer.sender = std::make_unique<StateStreamSender>(dictionary_, p.history);
    for (std::size_t i = 0; i < sent; ++i) peer.sender->send(published[i]);
    peer.receiver =
        std::make_unique<StateStreamReceiver>(dictionary_, MAX_STATE, 64);
    peer.lag = p.min_lag + random.below(p.max_lag - p.min_lag + 1);
    peer.loss = p.loss;
    peers.push_back(std::move(peer));
  };
  for (std::size_t i = 0; i < p.peers; ++i) join(0);

  const auto deliver_acks = [&](std::size_t tick, unsigned phase) {
    for (Peer& peer : peers) {
      for (auto it = peer.acks.begin(); it != peer.acks.end();) {
        if (it->due == tick && it->phase == phase) {
          if (it->plain) {
            server.request_plain(peer.client);
            peer.sender->request_plain();
          } else {
            server.acknowledge(peer.client, it->sequence);
            peer.sender->acknowledge(it->sequence);
          }
          it = peer.acks.erase(it);
        } else {
          ++it;
        }
      }
    }
  };

  std::size_t deltas = 0, served = 0, decoded = 0, max_packets = 0;
  std::string packet, expected;
  std::vector<char> buffer(StateStreamServer::max_packet_size(MAX_STATE));
  for (std::size_t tick = 0; tick < p.ticks; ++tick) {
    deliver_acks(tick, 0);
    published.push_back(shapes.next());
    server.publish(published.back());
    ASSERT_EQ(server.next_sequence(), tick + 1);
    deliver_acks(tick, 1);
    if (random.below(1000) < p.churn && !peers.empty()) {
      const std::size_t gone = random.below(peers.size());
      server.remove_client(peers[gone].client);
      EXPECT_FALSE(server.has_client(peers[gone].client));
      peers.erase(peers.begin() + static_cast<std::ptrdiff_t>(gone));
      // Its replacement is sent this tick's state by the serve below.
      join(tick);
    }
    ASSERT_EQ(server.clients(), peers.size());

    std::set<std::uint32_t> distances;
    for (std::size_t i = 0; i < peers.size(); ++i) {
      Peer& peer = peers[i];
      if (chance(p.skipped)) continue;
      const std::string& state = published.back();
      // Its sender sends what the client was not served first.
      while (peer.sender->next_sequence() < tick) {
        peer.sender->send(published[peer.sender->next_sequence()]);
      }
      switch ((tick + i) % 3) {
        case 0:
          server.serve(peer.client, packet);
          break;
        case 1:
          packet = server.serve(peer.client);
          break;
        default:
          packet.assign(buffer.data(), server.serve(peer.client, buffer.data(),
                                                    buffer.size()));
      }
      // One byte short: neither side writes or records anything.
      ASSERT_GE(packet.size(), 2u);
      ASSERT_EQ(server.serve(peer.client, buffer.data(), packet.size() - 1),
                0u);
      ASSERT_EQ(peer.sender->send(state, buffer.data(), packet.size() - 1), 0u);
      expected.assign(buffer.data(),
                      peer.sender->send(state, buffer.data(), buffer.size()));
      ASSERT_EQ(packet, expected) << "tick " << tick << ", client " << i;
      const tarnwick_test::ZstdDecode oracle =
          tarnwick_test::decode_sent_packet(
              packet, tick,
              [&](std::uint64_t s) -> const std::string& {
                return published[s];
              },
              digested_.get(),
              tarnwick_test::dictionary_check(dictionary_.id()), MAX_STATE);
      ASSERT_EQ(oracle.error, "") << tick;
      ASSERT_EQ(oracle.state, state) << tick;
      ASSERT_EQ(peer.sender->next_sequence(), tick + 1);
      ++served;
      const tarnwick_test::StreamHeader header = parse_stream_header(packet);
      distances.insert(header.distance);
      if (!header.plain) ++deltas;
      if (!chance(peer.loss)) {
        peer.packets.push_back({tick + random.below(2), packet});
      }
    }
    // A client served twice gets the same packet, made no second time.
    if (!peers.empty()) {
      const std::size_t made = server.packets();
      const Peer& again = peers[random.below(peers.size())];
      if (server.has_client(again.client)) {
        const std::string first = server.serve(again.client);
        EXPECT_EQ(server.serve(again.client), first);
        distances.insert(parse_stream_header(first).distance);
      }
      EXPECT_LE(server.packets(), made + 1);
    }
    EXPECT_EQ(server.packets(), distances.size()) << tick;
    max_packets = std::max(max_packets, server.packets());
    for (Peer& peer : peers) {
      for (auto it = peer.packets.begin(); it != peer.packets.end();) {
        if (it->due > tick) {
          ++it;
          continue;
        }
        std::string state;
        std::uint64_t sequence = 0;
        const std::string message = error_of(
            [&] { sequence = peer.receiver->receive(it->bytes, state); });
        if (message == NO_ERROR) {
          ++decoded;
          ASSERT_EQ(state, published.at(sequence)) << sequence;
        } else {
          ASSERT_EQ(message, "unknown state stream baseline");
        }
        const auto phase = static_cast<unsigned>(random.below(3));
        std::uint64_t newest = 0;
        if (peer.receiver->acknowledgement(newest) && !chance(peer.loss)) {
          const std::size_t late =
              chance(p.reordered) ? 1 + random.below(6) : 0;
          peer.acks.push_back({tick + peer.lag + late, phase, newest, false});
        }
        if (random.below(1000) < p.restarts) {
          // It starts again with nothing, and says so.
          peer.receiver =
              std::make_unique<StateStreamReceiver>(dictionary_, MAX_STATE, 64);
          peer.acks.push_back({tick + peer.lag, phase, 0, true});
        }
        it = peer.packets.erase(it);
      }
    }
    deliver_acks(tick, 2);
  }
  EXPECT_GT(decoded, served / 2);
  if (p.history >= p.max_lag + 8) {
    EXPECT_GT(deltas, served / 2);
  }
  RecordProperty("most_packets_of_a_state", static_cast<int>(max_packets));
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, ServerPatternTest,
    testing::Values(Pattern{"world_lags_2_to_15", StateShape::world, 1300, 64,
                            300, 24, 2, 15, 5, 10, 10, 5, 0},
                    Pattern{"records_lossy_reordered", StateShape::records, 700,
                            64, 300, 24, 1, 8, 25, 40, 20, 10, 5},
                    Pattern{"counters_churn", StateShape::counters, 256, 64,
                            300, 16, 2, 15, 5, 10, 100, 20, 10},
                    Pattern{"churn_4k", StateShape::churn, 4096, 64, 120, 12, 2,
                            15, 5, 10, 30, 5, 10},
                    // Acknowledgements at and past the edge of a short history.
                    Pattern{"history_shorter_than_lags", StateShape::world,
                            1300, 8, 300, 16, 5, 12, 5, 30, 10, 5, 5},
                    // Clients that restart often, each asking for a plain
                    // packet.
                    Pattern{"restarts", StateShape::world, 1300, 64, 300, 16, 2,
                            15, 5, 10, 10, 5, 60},
                    Pattern{"no_history", StateShape::records, 500, 0, 100, 8,
                            1, 3, 5, 0, 10, 5, 10}),
    [](const testing::TestParamInfo<Pattern>& param) {
      return param.param.name;
    });

// A state of `size` bytes that differs from its neighbours: the `i`-th.
std::string numbered(std::size_t i, std::size_t size = 64) {
  std::string state = tarnwick_test::random_bytes(size, 5);
  for (std::size_t at = 0; at < size; at += 16) {
    state[at] = static_cast<char>(i);
    if (at + 1 < size) state[at + 1] = static_cast<char>(i >> 8);
  }
  return state;
}

// The kind of the Network::Error that `call` throws.
template <typename Call>
Network::ErrorKind kind_of(Call&& call) {
  try {
    call();
  } catch (const Network::Error& error) {
    return error.kind();
  }
  ADD_FAILURE() << "no Network::Error";
  return Network::ErrorKind::CompressionFailed;
}

class ServerTest : public testing::Test {
 protected:
  StatePacketDictionary dictionary_{dictionary_bytes()};
};

// The edges of what a baseline may be, each on the server and on a sender
// with the same history: the states 0 .. before - 1 published and sent, the
// acknowledgements, then states up to `last`, whose packet is compared.
TEST_F(ServerTest, BaselinesEndWhereTheSendersDo) {
  struct Case {
    const char* name;
    std::size_t history;
    std::uint64_t before;
    std::vector<std::uint64_t> acknowledged;
    std::uint64_t last;
    std::uint32_t distance;  // of the last packet; 0: plain
  };
  const Case cases[] = {
      {"the oldest held", 8, 9, {1}, 9, 8},
      {"one past the history, refused", 8, 9, {0}, 9, 0},
      {"held when taken, evicted before use", 8, 9, {1}, 10, 0},
      {"the newest itself serves the next", 8, 10, {9}, 10, 1},
      // Served again: the acknowledgement came after the state was sent.
      {"the newest itself is no baseline for itself", 8, 10, {9}, 9, 0},
      {"not served yet", 8, 10, {10}, 10, 0},
      {"an older one after a newer", 8, 10, {6, 4}, 10, 4},
      {"a repeat", 8, 10, {6, 6}, 10, 4},
      {"a newer one after an older", 8, 10, {4, 6}, 10, 4},
      {"no history", 0, 10, {9}, 10, 0},
      {"history of one", 1, 10, {9}, 10, 1},
      {"history of one, two back", 1, 10, {8}, 10, 0},
      {"255 back, 3-byte header", 300, 299, {44}, 299, 255},
      {"256 back, 4- or 5-byte header", 300, 299, {43}, 299, 256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StateStreamServer server(dictionary_, c.history);
    StateStreamSender sender(dictionary_, c.history);
    const StateStreamClient client = server.add_client();
    for (std::uint64_t i = 0; i < c.before; ++i) {
      server.publish(numbered(i));
      server.serve(client);
      sender.send(numbered(i));
    }
    for (const std::uint64_t sequence : c.acknowledged) {
      server.acknowledge(client, sequence);
      sender.acknowledge(sequence);
    }
    std::string packet;
    for (std::uint64_t i = c.before; i <= c.last; ++i) {
      server.publish(numbered(i));
      packet = server.serve(client);
      ASSERT_EQ(packet, sender.send(numbered(i))) << i;
    }
    if (c.last < c.before) {
      // No new state: the newest's packet, which the sender made before the
      // acknowledgements; the server makes it again after them.
      packet = server.serve(client);
    }
    const tarnwick_test::StreamHeader header = parse_stream_header(packet);
    EXPECT_EQ(header.distance, c.distance);
    EXPECT_EQ(header.size, c.distance == 0     ? 7u
                           : c.distance <= 255 ? 3u
                           : header.delta      ? 4u
                                               : 5u);
  }
}

// A client that asks for a plain packet gets plain ones, as from a sender
// asked the same, until it acknowledges a state sent after it asked; an
// acknowledgement of one sent before counts for nothing.
TEST_F(ServerTest, PlainRequestsAsTheSendersDo) {
  StateStreamServer server(dictionary_, 16);
  StateStreamSender sender(dictionary_, 16);
  const StateStreamClient client = server.add_client();
  const StateStreamClient other = server.add_client();
  std::string packet;
  const auto tick = [&](std::uint64_t i) {
    server.publish(numbered(i));
    packet = server.serve(client);
    EXPECT_EQ(packet, sender.send(numbered(i))) << i;
    server.serve(other);
    return parse_stream_header(packet);
  };
  for (std::uint64_t i = 0; i < 10; ++i) {
    tick(i);
    server.acknowledge(client, i);
    sender.acknowledge(i);
    server.acknowledge(other, i);
  }
  server.request_plain(client);
  sender.request_plain();
  server.request_plain(StateStreamClient{});  // nobody: nothing happens
  EXPECT_TRUE(tick(10).plain);
  // Sent before the request.
  server.acknowledge(client, 9);
  sender.acknowledge(9);
  EXPECT_TRUE(tick(11).plain);
  server.acknowledge(client, 10);
  sender.acknowledge(10);
  const tarnwick_test::StreamHeader after = tick(12);
  EXPECT_FALSE(after.plain);
  EXPECT_EQ(after.distance, 2u);
  // The other client's baseline stayed.
  EXPECT_EQ(parse_stream_header(server.serve(other)).distance, 3u);
}

// A server made with a sender's options makes that sender's packets, at
// the delta levels at both ends of zstd's range; a level out of range is
// refused as the sender refuses it.
TEST_F(ServerTest, OptionsAsTheSendersDo) {
  for (const int level : {ZSTD_minCLevel(), 1, ZSTD_maxCLevel()}) {
    SCOPED_TRACE(level);
    Network::StateStreamOptions options;
    options.history = 12;
    options.delta_level = level;
    StateStreamServer server(dictionary_, options);
    StateStreamSender sender(dictionary_, options);
    EXPECT_EQ(server.history(), 12u);
    const StateStreamClient client = server.add_client();
    tarnwick_test::ShapedStates world(StateShape::world, 1300, 8);
    for (std::uint64_t tick = 0; tick < 40; ++tick) {
      const std::string& state = world.next();
      server.publish(state);
      ASSERT_EQ(server.serve(client), sender.send(state)) << tick;
      if (tick >= 3) {
        server.acknowledge(client, tick - 3);
        sender.acknowledge(tick - 3);
      }
    }
  }
  Network::StateStreamOptions options;
  options.delta_level = ZSTD_maxCLevel() + 1;
  const std::string refused =
      error_of([&] { StateStreamSender(dictionary_, options); });
  EXPECT_EQ(error_of([&] { StateStreamServer(dictionary_, options); }),
            refused);
  EXPECT_EQ(refused, "compression level out of range: " +
                         std::to_string(ZSTD_maxCLevel() + 1));
}

// The farthest baseline a header can name, and one past it, with a history
// longer than both.
TEST_F(ServerTest, BaselinesEndAtTheHeadersReach) {
  constexpr std::uint64_t FAR = Network::STATE_STREAM_MAX_DISTANCE;
  StateStreamServer server(dictionary_, FAR + 10);
  StateStreamSender within(dictionary_, FAR + 10),
      beyond(dictionary_, FAR + 10);
  const StateStreamClient near_client = server.add_client();
  const StateStreamClient far_client = server.add_client();
  std::string near_packet, far_packet;
  for (std::uint64_t i = 0; i <= FAR + 1; ++i) {
    const std::string state(1, static_cast<char>(i));
    server.publish(state);
    server.serve(near_client, near_packet);
    server.serve(far_client, far_packet);
    ASSERT_EQ(near_packet, within.send(state)) << i;
    ASSERT_EQ(far_packet, beyond.send(state)) << i;
    if (i == 1) {
      server.acknowledge(near_client, 1);
      within.acknowledge(1);
      server.acknowledge(far_client, 0);
      beyond.acknowledge(0);
    }
  }
  EXPECT_EQ(parse_stream_header(near_packet).distance, FAR);
  EXPECT_TRUE(parse_stream_header(far_packet).plain);
}

// Past the 14 bits of the wire: the packets stay the sender's, and a
// receiver that followed from the start decodes every one.
TEST_F(ServerTest, SequenceNumbersWrapOnTheWireAsTheSendersDo) {
  StateStreamServer server(dictionary_, 16);
  struct Follower {
    StateStreamClient client;
    StateStreamSender sender;
    StateStreamReceiver receiver;
    std::size_t lag;
    std::deque<std::uint64_t> acks;
  };
  std::vector<std::unique_ptr<Follower>> followers;
  for (const std::size_t lag :
       {std::size_t{1}, std::size_t{3}, std::size_t{7}}) {
    followers.push_back(std::make_unique<Follower>(
        Follower{server.add_client(),
                 StateStreamSender(dictionary_, 16),
                 StateStreamReceiver(dictionary_, MAX_STATE, 16),
                 lag,
                 {}}));
  }
  constexpr std::uint64_t TICKS = Network::STATE_STREAM_WIRE_SEQUENCES + 300;
  for (std::uint64_t tick = 0; tick < TICKS; ++tick) {
    const std::string state = numbered(tick, 40);
    server.publish(state);
    for (const auto& f : followers) {
      const std::string packet = server.serve(f->client);
      ASSERT_EQ(packet, f->sender.send(state)) << tick;
      std::string decoded;
      ASSERT_EQ(f->receiver.receive(packet, decoded), tick);
      ASSERT_EQ(decoded, state);
      f->acks.push_back(tick);
      if (f->acks.size() > f->lag) {
        server.acknowledge(f->client, f->acks.front());
        f->sender.acknowledge(f->acks.front());
        f->acks.pop_front();
      }
    }
  }
}

// Within one state, one packet per distinct baseline: 600 clients in five
// groups that acknowledged five states, plus clients with none.
TEST_F(ServerTest, EachBaselinesPacketIsMadeOnce) {
  StateStreamServer server(dictionary_);
  tarnwick_test::ShapedStates world(StateShape::world, 1300, 3);
  std::vector<std::string> states;
  for (int i = 0; i < 20; ++i) {
    states.push_back(world.next());
    server.publish(states.back());
  }
  std::vector<StateStreamClient> clients;
  for (int i = 0; i < 600; ++i) clients.push_back(server.add_client());
  for (std::size_t i = 0; i < clients.size(); ++i) {
    if (i % 6 != 5) server.acknowledge(clients[i], 10 + 2 * (i % 6));
  }
  EXPECT_EQ(server.packets(), 0u);
  std::vector<std::string> packets;
  for (const StateStreamClient client : clients) {
    packets.push_back(server.serve(client));
  }
  EXPECT_EQ(server.packets(), 6u);
  for (std::size_t i = 0; i < clients.size(); ++i) {
    EXPECT_EQ(packets[i], packets[i % 6]) << i;
    if (i < 6) {
      StateStreamSender sender(dictionary_);
      for (std::size_t s = 0; s + 1 < states.size(); ++s)
        sender.send(states[s]);
      if (i != 5) sender.acknowledge(10 + 2 * i);
      EXPECT_EQ(packets[i], sender.send(states.back())) << i;
    }
  }
  // The next state drops them all.
  server.publish(world.next());
  EXPECT_EQ(server.packets(), 0u);
  server.prepare();
  EXPECT_EQ(server.packets(), 6u);
  server.serve(clients[3]);
  EXPECT_EQ(server.packets(), 6u);
}

TEST_F(ServerTest, ClientsComeAndGo) {
  StateStreamServer server(dictionary_, 8);
  StateStreamServer other(dictionary_, 8);
  EXPECT_EQ(server.clients(), 0u);
  EXPECT_EQ(error_of([&] { server.serve(StateStreamClient{}); }),
            UNKNOWN_CLIENT);
  const StateStreamClient a = server.add_client();
  const StateStreamClient b = server.add_client();
  EXPECT_NE(a, b);
  EXPECT_EQ(server.clients(), 2u);
  // Nothing to serve before the first state, whoever asks.
  EXPECT_EQ(error_of([&] { server.serve(a); }),
            "no state stream state published");
  EXPECT_EQ(kind_of([&] { server.serve(a); }),
            Network::ErrorKind::InvalidArgument);
  EXPECT_EQ(kind_of([&] { server.serve(StateStreamClient{}); }),
            Network::ErrorKind::InvalidArgument);
  for (std::size_t i = 0; i < 4; ++i) {
    server.publish(numbered(i));
    server.serve(a);
    server.serve(b);
  }
  server.acknowledge(a, 2);
  server.acknowledge(b, 1);

  server.remove_client(a);
  EXPECT_FALSE(server.has_client(a));
  EXPECT_TRUE(server.has_client(b));
  EXPECT_EQ(server.clients(), 1u);
  char buffer[256];
  EXPECT_EQ(error_of([&] { server.serve(a, buffer, sizeof buffer); }),
            UNKNOWN_CLIENT);
  std::string packet = "left";
  EXPECT_EQ(error_of([&] { server.serve(a, packet); }), UNKNOWN_CLIENT);
  EXPECT_EQ(packet, "left");
  server.acknowledge(a, 3);  // changes nothing, throws nothing
  server.remove_client(a);   // likewise
  EXPECT_EQ(server.clients(), 1u);

  // A's slot again, under another id, with nothing acknowledged: plain. It
  // was sent no state yet, so an acknowledgement of the newest, which it
  // cannot hold, counts for nothing, then or later.
  const StateStreamClient c = server.add_client();
  EXPECT_NE(c, a);
  EXPECT_EQ(c.id & 0xFFFFFFFFU, a.id & 0xFFFFFFFFU);
  EXPECT_FALSE(server.has_client(a));
  server.acknowledge(c, 3);
  EXPECT_TRUE(parse_stream_header(server.serve(c)).plain);
  server.publish(numbered(4));
  EXPECT_TRUE(parse_stream_header(server.serve(c)).plain);
  server.acknowledge(c, 4);
  server.publish(numbered(5));
  EXPECT_EQ(parse_stream_header(server.serve(c)).distance, 1u);
  server.serve(b);
  // B was served 4 but acknowledged only 1 (before it was served 4).
  EXPECT_EQ(parse_stream_header(server.serve(b)).distance, 4u);
  EXPECT_EQ(error_of([&] { server.serve(a); }), UNKNOWN_CLIENT);
  // Ids of slots this server never had, and of another server's client.
  EXPECT_EQ(error_of([&] { server.serve(StateStreamClient{b.id + 5}); }),
            UNKNOWN_CLIENT);
  const StateStreamClient stranger = other.add_client();
  other.add_client();
  other.add_client();
  EXPECT_EQ(
      error_of([&] {
        server.serve(StateStreamClient{(stranger.id & ~0xFFFFFFFFULL) | 2});
      }),
      UNKNOWN_CLIENT);
  EXPECT_EQ(server.clients(), 2u);
}

// The caller-buffer form: the packet fits in exactly its size, and one byte
// less writes nothing at all and changes nothing.
TEST_F(ServerTest, CallerBuffersAreNeverOverrun) {
  StateStreamServer server(dictionary_);
  const StateStreamClient plain = server.add_client();
  const StateStreamClient delta = server.add_client();
  tarnwick_test::ShapedStates world(StateShape::world, 1300, 9);
  for (int i = 0; i < 5; ++i) {
    server.publish(world.next());
    server.serve(plain);
    server.serve(delta);
  }
  server.acknowledge(delta, 2);
  for (const StateStreamClient client : {plain, delta}) {
    const std::string packet = server.serve(client);
    std::vector<char> buffer(packet.size() + 16, '#');
    EXPECT_EQ(server.serve(client, buffer.data(), packet.size() - 1), 0u);
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()),
              std::string(buffer.size(), '#'));
    EXPECT_EQ(server.serve(client, buffer.data(), 0), 0u);
    ASSERT_EQ(server.serve(client, buffer.data(), packet.size()),
              packet.size());
    EXPECT_EQ(std::string(buffer.data(), packet.size()), packet);
    EXPECT_EQ(
        std::string(buffer.begin() + static_cast<std::ptrdiff_t>(packet.size()),
                    buffer.end()),
        std::string(16, '#'));
  }
  // The bound holds for the state that compresses worst.
  const std::string noise = tarnwick_test::random_bytes(4096, 2);
  server.publish(noise);
  std::vector<char> bound(StateStreamServer::max_packet_size(noise.size()));
  EXPECT_GT(server.serve(plain, bound.data(), bound.size()), noise.size());
  EXPECT_EQ(StateStreamServer::max_packet_size(noise.size()),
            StateStreamSender::max_packet_size(noise.size()));
}

// After prepare, four threads serve 256 clients of 13 baselines at once:
// each gets the packet that serving them one by one gives.
TEST_F(ServerTest, PreparedPacketsServeFromSeveralThreads) {
  StateStreamServer server(dictionary_);
  tarnwick_test::ShapedStates world(StateShape::world, 1300, 4);
  std::vector<StateStreamClient> clients;
  for (int i = 0; i < 256; ++i) clients.push_back(server.add_client());
  for (std::size_t tick = 0; tick < 30; ++tick) {
    server.publish(world.next());
    for (std::size_t i = 0; i < clients.size(); ++i) {
      if (tick >= 2 + i % 13) {
        server.acknowledge(clients[i], tick - 2 - i % 13);
      }
    }
    server.prepare();
    const std::size_t made = server.packets();
    std::vector<std::string> together(clients.size());
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        std::vector<char> buffer(StateStreamServer::max_packet_size(1300));
        for (std::size_t i = t; i < clients.size(); i += 4) {
          together[i].assign(
              buffer.data(),
              server.serve(clients[i], buffer.data(), buffer.size()));
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(server.packets(), made);
    for (std::size_t i = 0; i < clients.size(); ++i) {
      ASSERT_EQ(together[i], server.serve(clients[i])) << i;
    }
    EXPECT_LE(made, 14u);
  }
}

}  // namespace
