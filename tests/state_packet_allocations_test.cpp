// What the packet and stream types take from the heap: nothing once their
// buffers are warm, and never more than the limit for a state. Counts every
// allocation, zstd's included, where glibc allows, and what goes through
// operator new elsewhere (tests/support/allocation_counter.h).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "network/state_packets.h"
#include "network/state_stream_server.h"
#include "network/state_streams.h"
#include "tests/support/allocation_counter.h"
#include "tests/support/expectations.h"
#include "tests/support/packet_frames.h"
#include "tests/support/packet_kinds.h"
#include "tests/support/samples.h"
#include "tests/support/zstd.h"

namespace {

using tarnwick_test::Allocations;
using tarnwick_test::allocations_of;

const std::string& dictionary_bytes() {
  static const std::string dictionary =
      tarnwick_test::train_with_zdict(tarnwick_test::training_samples(), 8192)
          .dictionary;
  return dictionary;
}

TEST(StatePacketAllocations, WarmBuffersTakeNone) {
  const Network::StatePacketDictionary dictionary(dictionary_bytes());
  Network::StatePacketCompressor compressor(dictionary);
  Network::StatePacketDecompressor decompressor(dictionary, 4096);
  std::vector<std::string> states = tarnwick_test::training_samples();
  states.push_back("");
  states.push_back(tarnwick_test::random_bytes(4096, 3));
  states.push_back(std::string(4096, 'a'));

  std::string packet, state;
  for (const std::string& original : states) {  // warm: the largest seen
    compressor.compress(original, packet);
    decompressor.decompress(packet, state);
  }
  for (const std::string& original : states) {
    const Allocations compressing =
        allocations_of([&] { compressor.compress(original, packet); });
    const Allocations decompressing =
        allocations_of([&] { decompressor.decompress(packet, state); });
    ASSERT_EQ(state, original);
    ASSERT_EQ(compressing.count, 0u) << original.size() << " bytes";
    ASSERT_EQ(decompressing.count, 0u) << original.size() << " bytes";
  }
}

TEST(StatePacketAllocations, StateNeverTakesMoreThanTheLimit) {
  constexpr std::size_t LIMIT = 1 << 20;
  const Network::StatePacketDictionary dictionary(dictionary_bytes());
  Network::StatePacketCompressor compressor(dictionary);
  Network::StatePacketDecompressor decompressor(dictionary, LIMIT);

  // A string grown in place would double past the limit.
  const std::string at_limit(LIMIT, 'q');
  const std::string packet = compressor.compress(at_limit);
  std::string state(LIMIT / 2 + 1, 'x');
  const Allocations grown =
      allocations_of([&] { decompressor.decompress(packet, state); });
  EXPECT_EQ(state, at_limit);
  EXPECT_LE(grown.largest, LIMIT + 1);

  // Refused before the state is allocated at all.
  const std::string over = compressor.compress(std::string(LIMIT + 1, 'q'));
  const Allocations refused = allocations_of([&] {
    EXPECT_EQ(tarnwick_test::error_of([&] { decompressor.decompress(over); }),
              "state packet too large");
  });
  EXPECT_LT(refused.largest, 4096u);
}

// Delta packets, and the caller-buffer forms of both kinds: nothing from the
// heap once warm on a stream, neither through operator new nor through
// malloc. zstd sizes its compression workspace by the sizes of state and
// baseline, and gives it back once it has been more than three times too
// large for 128 frames in a row: streams of states that keep to their sizes
// stay within what they had.
TEST(StatePacketAllocations, WarmDeltaAndCallerBufferFormsTakeNone) {
  if (!tarnwick_test::counts_every_malloc()) {
    GTEST_SKIP() << "malloc is counted only with glibc and no sanitizer";
  }
  const Network::StatePacketDictionary dictionary(dictionary_bytes());
  const std::vector<std::string> samples = tarnwick_test::training_samples();
  // Each stream: states, each against the one before it.
  std::vector<std::vector<std::string>> streams(4);
  streams[0].assign(samples.begin(), samples.begin() + 200);
  streams[0].insert(streams[0].begin() + 50, "");
  std::string noise = tarnwick_test::random_bytes(4096, 5);
  std::string letters(4096, 'a');
  for (std::size_t tick = 0; tick < 200; ++tick) {
    noise[tick * 13 % noise.size()] = static_cast<char>(tick);
    letters[tick * 17 % letters.size()] = static_cast<char>('a' + tick % 26);
    streams[1].push_back(noise);
    streams[2].push_back(letters);
    streams[3].push_back(tick % 2 == 0 ? "" : "x");
  }

  for (std::size_t s = 0; s < streams.size(); ++s) {
    const std::vector<std::string>& stream = streams[s];
    Network::StatePacketCompressor compressor(dictionary);
    Network::StatePacketDecompressor decompressor(dictionary, 4096);
    std::vector<std::string> plain;
    for (const std::string& state : stream) {
      plain.push_back(compressor.compress(state));
    }
    std::string packet, state;
    std::vector<char> packet_buffer(
        Network::StatePacketCompressor::max_packet_size(4096));
    std::vector<char> state_buffer(4096);
    const auto one = [&](std::size_t i) {
      const std::string_view baseline =
          i == 0 ? std::string_view() : std::string_view(stream[i - 1]);
      compressor.compress_delta(stream[i], baseline, packet);
      decompressor.decompress_delta(packet, baseline, state);
      const std::size_t size = compressor.compress_delta(
          stream[i], baseline, packet_buffer.data(), packet_buffer.size());
      const std::size_t decoded = decompressor.decompress_delta(
          std::string_view(packet_buffer.data(), size), baseline,
          state_buffer.data(), state_buffer.size());
      compressor.compress(stream[i], packet_buffer.data(),
                          packet_buffer.size());
      decompressor.decompress(plain[i], state_buffer.data(),
                              state_buffer.size());
      return state == stream[i] &&
             std::string_view(state_buffer.data(), decoded) == stream[i];
    };
    for (std::size_t i = 0; i < stream.size(); ++i) ASSERT_TRUE(one(i));
    for (std::size_t i = 0; i < stream.size(); ++i) {
      bool same = false;
      const Allocations used = allocations_of([&] { same = one(i); });
      ASSERT_TRUE(same);
      ASSERT_EQ(used.count, 0u) << "stream " << s << ", state " << i << " of "
                                << stream[i].size() << " bytes";
    }
  }
}

// A hostile packet costs nothing in proportion to its length: a valid packet
// with 16 MiB of zeros after it is refused before it is copied, a claim that
// no string can hold is refused without allocating, and a valid frame far
// longer than its state keeps nothing of that length.
TEST(StatePacketAllocations, HostilePacketsCostNoMoreThanTheLimit) {
  constexpr std::size_t LIMIT = 4096;
  const Network::StatePacketDictionary dictionary(dictionary_bytes());
  Network::StatePacketCompressor compressor(dictionary);
  Network::StatePacketDecompressor decompressor(dictionary, LIMIT);
  const std::string baseline = tarnwick_test::training_samples()[0];
  decompressor.decompress(compressor.compress(baseline));

  const std::string zeros_after =
      compressor.compress("") + std::string(16u << 20, '\0');
  const std::string delta_zeros_after =
      compressor.compress_delta(baseline, baseline) +
      std::string(16u << 20, '\0');
  for (const tarnwick_test::PacketKind& kind : tarnwick_test::PACKET_KINDS) {
    std::string state;
    const Allocations taken = allocations_of([&] {
      EXPECT_THAT(tarnwick_test::error_of([&] {
                    kind.decode(decompressor,
                                kind.delta ? delta_zeros_after : zeros_after,
                                baseline, state);
                  }),
                  testing::StartsWith("corrupt state packet: "));
    });
    EXPECT_LT(taken.largest, 4096u) << kind.name;
  }

  Network::StatePacketDecompressor unlimited(dictionary, SIZE_MAX);
  const std::string claim_of_2_62 =
      tarnwick_test::claiming(std::uint64_t{1} << 62) +
      tarnwick_test::raw_block("");
  for (const tarnwick_test::PacketKind& kind : tarnwick_test::PACKET_KINDS) {
    std::string state;
    const Allocations taken = allocations_of([&] {
      EXPECT_EQ(tarnwick_test::error_of([&] {
                  kind.decode(unlimited, claim_of_2_62, baseline, state);
                }),
                "state packet too large");
    });
    // Only the exception and its message.
    EXPECT_LT(taken.largest, 256u) << kind.name;
  }

  // A valid frame of a 4096-byte state in 20,000 empty raw blocks and 4096
  // one-byte RLE blocks: 76 KiB of packet, far longer than any zstd makes of
  // such a state, refused before anything of that length is taken.
  std::string long_frame(1, '\x60');         // single segment, 2-byte size
  long_frame += std::string("\x00\x0F", 2);  // 4096 - 256
  for (int block = 0; block < 20000; ++block) {
    long_frame += std::string(3, '\0');
  }
  for (std::size_t block = 0; block < LIMIT; ++block) {
    long_frame +=
        std::string(block + 1 == LIMIT ? "\x0B\x00\x00" : "\x0A\x00\x00", 3) +
        "r";
  }
  ASSERT_GT(long_frame.size(), 16 * LIMIT);
  for (const tarnwick_test::PacketKind& kind : tarnwick_test::PACKET_KINDS) {
    std::string state;
    const Allocations taken = allocations_of([&] {
      EXPECT_EQ(tarnwick_test::error_of([&] {
                  kind.decode(decompressor, long_frame, baseline, state);
                }),
                "state packet too large");
    });
    EXPECT_LT(taken.largest, 256u) << kind.name;
  }
}

// A sender and a receiver over a link that loses a packet in five, with
// acknowledgements two ticks late and states of 64 to 4096 bytes, in every
// form: once every slot of both histories has held the largest state, no
// tick takes anything from the heap, zstd included.
TEST(StateStreamAllocations, WarmSenderAndReceiverTakeNone) {
  if (!tarnwick_test::counts_every_malloc()) {
    GTEST_SKIP() << "malloc is counted only with glibc and no sanitizer";
  }
  constexpr std::size_t LARGEST = 4096;
  const Network::StatePacketDictionary dictionary(dictionary_bytes());
  Network::StateStreamSender sender(dictionary, 8);
  Network::StateStreamReceiver receiver(dictionary, LARGEST, 8);
  // Five sizes, so that the largest visits every slot of eight.
  const std::size_t sizes[] = {LARGEST, 64, 1000, 300, 2048};
  std::string world = tarnwick_test::random_bytes(LARGEST, 9);
  std::string packet, state;
  std::vector<char> packet_buffer(
      Network::StateStreamSender::max_packet_size(LARGEST));
  // A patch's size follows the bytes that changed, so the longest packet
  // may come late: room for it from the start.
  packet.reserve(packet_buffer.size());
  std::vector<char> state_buffer(LARGEST);
  std::vector<std::uint64_t> acknowledgements(2, 0);
  std::uint64_t tick = 0;
  const auto one = [&] {
    world[tick * 31 % LARGEST] = static_cast<char>(tick);
    const std::string_view sent(world.data(), sizes[tick % 5]);
    sender.acknowledge(acknowledgements[tick % 2]);
    std::string_view datagram;
    if (tick % 2 == 0) {
      sender.send(sent, packet);
      datagram = packet;
    } else {
      datagram = std::string_view(
          packet_buffer.data(),
          sender.send(sent, packet_buffer.data(), packet_buffer.size()));
    }
    bool same = true;
    if (tick % 5 != 4) {
      std::uint64_t sequence = 0;
      if (tick % 3 == 0) {
        sequence = receiver.receive(datagram, state);
        same = state == sent;
      } else if (tick % 3 == 1) {
        same = receiver.receive_view(datagram, sequence) == sent;
      } else {
        const std::size_t size = receiver.receive(
            datagram, state_buffer.data(), state_buffer.size(), sequence);
        same = std::string_view(state_buffer.data(), size) == sent;
      }
      same = same && sequence == tick;
      receiver.acknowledgement(acknowledgements[tick % 2]);
    }
    ++tick;
    return same;
  };
  for (int warm = 0; warm < 200; ++warm) ASSERT_TRUE(one());
  for (int measured = 0; measured < 400; ++measured) {
    bool same = false;
    const Allocations used = allocations_of([&] { same = one(); });
    ASSERT_TRUE(same) << tick;
    ASSERT_EQ(used.count, 0u) << "tick " << tick << " bytes " << used.largest;
  }
}

// A server of 40 clients whose acknowledgements come back 1 to 10 ticks
// late, one in seven lost, states of 2 to 4 KiB, one client leaving and
// another joining every tick, served in every form: once the history has
// held the largest state in every slot and the packets of a state have had
// their largest room, no tick takes anything from the heap, zstd included.
// A server codes several frames a tick, so zstd's 128 frames in a row of a
// workspace three times too large (see the sender's test above) come
// sooner: the sizes here stay within that factor of each other.
TEST(StateStreamAllocations, WarmServerTakesNone) {
  if (!tarnwick_test::counts_every_malloc()) {
    GTEST_SKIP() << "malloc is counted only with glibc and no sanitizer";
  }
  constexpr std::size_t LARGEST = 4096;
  const Network::StatePacketDictionary dictionary(dictionary_bytes());
  Network::StateStreamServer server(dictionary, 8);
  const std::size_t sizes[] = {LARGEST, 2048, 3000, 2500, 3500};
  std::string world = tarnwick_test::random_bytes(LARGEST, 9);
  std::vector<Network::StateStreamClient> clients;
  for (int i = 0; i < 40; ++i) clients.push_back(server.add_client());
  std::string packet;
  std::vector<char> buffer(
      Network::StateStreamServer::max_packet_size(LARGEST));
  std::uint64_t tick = 0;
  const auto one = [&] {
    world[tick * 31 % LARGEST] = static_cast<char>(tick);
    server.publish(std::string_view(world.data(), sizes[tick % 5]));
    server.remove_client(clients[tick % clients.size()]);
    clients[tick % clients.size()] = server.add_client();
    for (std::size_t c = 0; c < clients.size(); ++c) {
      const std::uint64_t late = 1 + c % 10;
      if (tick >= late && (tick + c) % 7 != 0) {
        server.acknowledge(clients[c], tick - late);
      }
    }
    if (tick % 2 == 0) server.prepare();
    std::size_t bytes = 0;
    for (std::size_t c = 0; c < clients.size(); ++c) {
      if (c % 2 == 0) {
        server.serve(clients[c], packet);
        bytes += packet.size();
      } else {
        bytes += server.serve(clients[c], buffer.data(), buffer.size());
      }
    }
    ++tick;
    return bytes;
  };
  for (int warm = 0; warm < 300; ++warm) ASSERT_GT(one(), 0u);
  for (int measured = 0; measured < 400; ++measured) {
    std::size_t bytes = 0;
    const Allocations used = allocations_of([&] { bytes = one(); });
    ASSERT_GT(bytes, 0u);
    ASSERT_EQ(used.count, 0u) << "tick " << tick;
  }
}

}  // namespace
