// tarnwick-stream-server: sends a moving game world to one client over UDP
// on 127.0.0.1, one state per tick, through Network::StateStreamSender.
// It drops a share of its own datagrams, as a lossy link would, and codes
// each state against the newest one the client acknowledged.
//
//   tarnwick-stream-server [--port=N] [--states=N] [--loss=PERCENT]
//                          [--tick-ms=N] [--seed=N] [--dictionary=FILE]
//
// It waits up to 10 seconds for the client's hello, sends --states states
// (default 1000) every --tick-ms milliseconds (default 5), then tells the
// client it is done, prints one line and exits.

#include <chrono>
#include <cstdint>
#include <iomanip>
#include <iostream>
#include <string>
#include <vector>

#include "examples/stream_link.h"
#include "network/state_packets.h"
#include "network/state_streams.h"
#include "network/support/splitmix64.h"

namespace {

int run(int argc, char** argv) {
  std::string port = "47100", states = "1000", loss = "10", tick_ms = "5",
              seed = "7", dictionary_path;
  if (!StreamLink::parse_options(argc, argv,
                                 {{"port", &port},
                                  {"states", &states},
                                  {"loss", &loss},
                                  {"tick-ms", &tick_ms},
                                  {"seed", &seed},
                                  {"dictionary", &dictionary_path}})) {
    std::cerr << "usage: " << argv[0]
              << " [--port=N] [--states=N] [--loss=PERCENT] [--tick-ms=N]"
                 " [--seed=N] [--dictionary=FILE]\n";
    return 2;
  }
  const std::uint64_t state_count = StreamLink::number(states, "--states");
  const std::uint64_t loss_percent = StreamLink::number(loss, "--loss");
  const auto tick = static_cast<int>(StreamLink::number(tick_ms, "--tick-ms"));
  if (loss_percent > 99) throw std::runtime_error("bad --loss: " + loss);

  const Network::StatePacketDictionary dictionary(
      StreamLink::dictionary_bytes(dictionary_path));
  StreamLink::Socket socket(
      static_cast<std::uint16_t>(StreamLink::number(port, "--port")));
  std::cout << argv[0] << ": listening on 127.0.0.1:" << socket.port()
            << std::endl;

  // The hello names the client's dictionary; another one is refused.
  std::string datagram;
  std::uint16_t client_port = 0;
  if (!socket.receive(datagram, 10000, &client_port)) {
    throw std::runtime_error("no client said hello within 10 seconds");
  }
  socket.connect(client_port);
  if (datagram != "H" + dictionary.id()) {
    socket.send("X");
    throw std::runtime_error("the client's dictionary differs");
  }

  Network::StateStreamSender sender(dictionary);
  GameState::WorldStream world(StreamLink::number(seed, "--seed"));
  Network::SplitMix64 drops(StreamLink::number(seed, "--seed") + 1);
  std::string packet(1 + StreamLink::DATAGRAM_BUDGET, 'S');
  std::uint64_t dropped = 0, bytes = 0, deltas = 0, acknowledgements = 0;
  for (std::uint64_t i = 0; i < state_count; ++i) {
    const std::string state = world.next();
    packet.resize(1 + StreamLink::DATAGRAM_BUDGET);
    std::size_t size =
        sender.send(state, packet.data() + 1, StreamLink::DATAGRAM_BUDGET);
    if (size == 0) {
      // Too large for the budget: loopback takes a larger datagram, where a
      // game would send a smaller state.
      packet.resize(1 +
                    Network::StateStreamSender::max_packet_size(state.size()));
      size = sender.send(state, packet.data() + 1, packet.size() - 1);
    }
    packet.resize(1 + size);
    bytes += size;
    if (Network::read_state_stream_header(packet.substr(1)).delta()) ++deltas;
    if (drops.below(100) < loss_percent) {
      ++dropped;
    } else {
      socket.send(packet);
    }
    // Acknowledgements until the next tick is due.
    const auto next_tick =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(tick);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          next_tick - std::chrono::steady_clock::now());
      if (left.count() <= 0 ||
          !socket.receive(datagram, static_cast<int>(left.count()))) {
        break;
      }
      if (datagram.size() == 9 && datagram[0] == 'A') {
        sender.acknowledge(StreamLink::read_big_endian(datagram, 1));
        ++acknowledgements;
      }
    }
  }
  for (int repeat = 0; repeat < 5; ++repeat) {
    socket.send("E" + StreamLink::big_endian(state_count));
  }
  std::cout << argv[0] << ": sent " << state_count << " states, dropped "
            << dropped << ", " << deltas << " delta and "
            << state_count - deltas << " plain, " << std::fixed
            << std::setprecision(1)
            << (state_count == 0 ? 0.0
                                 : static_cast<double>(bytes) /
                                       static_cast<double>(state_count))
            << " bytes per packet, " << acknowledgements << " acknowledgements"
            << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return StreamLink::main_of(argc, argv, run); }
