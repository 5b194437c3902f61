// tarnwick-stream-client: receives the world that tarnwick-stream-server
// sends, through Network::StateStreamReceiver, acknowledges over the same
// socket, and checks every state it decodes against the server's own (it
// makes the same world from the same seed).
//
//   tarnwick-stream-client [--port=N] [--seed=N] [--dictionary=FILE]
//
// Exits 0 once the server says it is done and every state decoded was the
// server's, 1 on any difference or when the server goes silent for 5
// seconds.

#include <cstdint>
#include <iomanip>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>

#include "examples/stream_link.h"
#include "network/state_packets.h"
#include "network/state_streams.h"

namespace {

// The server's states by sequence number, made again from its seed.
class ServerWorld {
 public:
  explicit ServerWorld(std::uint64_t seed) : world_(seed) {}

  const std::string& state(std::uint64_t sequence) {
    while (made_ <= sequence) {
      states_[made_++] = world_.next();
      // Older states than this come too late to matter.
      if (states_.size() > 4096) states_.erase(states_.begin());
    }
    const auto found = states_.find(sequence);
    if (found == states_.end()) {
      throw std::runtime_error("state " + std::to_string(sequence) +
                               " arrived too late to check");
    }
    return found->second;
  }

 private:
  GameState::WorldStream world_;
  std::map<std::uint64_t, std::string> states_;
  std::uint64_t made_ = 0;
};

int run(int argc, char** argv) {
  std::string port = "47100", seed = "7", dictionary_path;
  if (!StreamLink::parse_options(argc, argv,
                                 {{"port", &port},
                                  {"seed", &seed},
                                  {"dictionary", &dictionary_path}})) {
    std::cerr << "usage: " << argv[0]
              << " [--port=N] [--seed=N] [--dictionary=FILE]\n";
    return 2;
  }
  const Network::StatePacketDictionary dictionary(
      StreamLink::dictionary_bytes(dictionary_path));
  StreamLink::Socket socket(0);
  socket.connect(
      static_cast<std::uint16_t>(StreamLink::number(port, "--port")));

  Network::StateStreamReceiver receiver(dictionary, StreamLink::MAX_STATE_SIZE);
  ServerWorld server(StreamLink::number(seed, "--seed"));
  std::string datagram, state;
  std::uint64_t datagrams = 0, decoded = 0, refused = 0, deltas = 0, bytes = 0,
                sent = 0;
  bool started = false;
  for (int silent_ms = 0;;) {
    if (!started) socket.send("H" + dictionary.id());
    if (!socket.receive(datagram, started ? 100 : 200)) {
      silent_ms += started ? 100 : 200;
      if (silent_ms >= (started ? 5000 : 10000)) {
        throw std::runtime_error("the server went silent");
      }
      continue;
    }
    silent_ms = 0;
    if (datagram == "X")
      throw std::runtime_error("the server's dictionary differs");
    if (datagram.size() == 9 && datagram[0] == 'E') {
      sent = StreamLink::read_big_endian(datagram, 1);
      break;
    }
    if (datagram.empty() || datagram[0] != 'S') continue;
    started = true;
    ++datagrams;
    const std::string_view packet = std::string_view(datagram).substr(1);
    bytes += packet.size();
    std::uint64_t sequence = 0;
    bool received = false;
    try {
      sequence = receiver.receive(packet, state);
      received = true;
    } catch (const std::runtime_error&) {
      // A baseline lost on the way, or damage: the next packets recover.
      ++refused;
    }
    if (received) {
      ++decoded;
      if (Network::read_state_stream_header(packet).delta()) ++deltas;
      // A state older than one already shown is late: a game would keep the
      // newer one; this client checks it all the same.
      if (state != server.state(sequence)) {
        throw std::runtime_error("state " + std::to_string(sequence) +
                                 " differs from the server's");
      }
    }
    std::uint64_t acknowledge = 0;
    if (receiver.acknowledgement(acknowledge)) {
      socket.send("A" + StreamLink::big_endian(acknowledge));
    }
  }
  std::cout << argv[0] << ": received " << datagrams << " of " << sent
            << " states, decoded " << decoded << " (" << deltas << " delta), "
            << refused << " refused, " << std::fixed << std::setprecision(1)
            << (datagrams == 0 ? 0.0
                               : static_cast<double>(bytes) /
                                     static_cast<double>(datagrams))
            << " bytes per packet, every state decoded equal to the server's"
            << std::endl;
  return decoded > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) { return StreamLink::main_of(argc, argv, run); }
