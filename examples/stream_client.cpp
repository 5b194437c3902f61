// tarnwick-stream-client: receives the world that tarnwick-stream-server
// sends, through Network::StateStreamReceiver, acknowledges over its own
// socket, and checks every state it decodes against the server's own (it
// makes the same world from the same seed). It can play a worse link of its
// own: drop a share of what arrives, and hold its acknowledgements back; and
// a client that restarts, which asks the server for a plain packet.
// The protocol is docs/stream_example_protocol.md.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "examples/example_options.h"
#include "examples/stream_link.h"
#include "network/state_packets.h"
#include "network/state_sample_log.h"
#include "network/state_streams.h"
#include "network/support/splitmix64.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int HELLO_EVERY_MS = 200;
constexpr int STARTED_SILENCE_MS = 5000;
constexpr int HELLO_SILENCE_MS = 10000;

std::string usage(const char* program) {
  return std::string("Usage: ") + program +
         " [OPTION...]\n"
         "Receives the game world that tarnwick-stream-server sends, checks "
         "every state\nit decodes against the server's, and acknowledges "
         "them.\n"
         "  --port=N           the server's UDP port on 127.0.0.1 (default "
         "47100)\n"
         "  --seed=N           the server's --seed (default 7)\n"
         "  --dictionary=FILE  the server's dictionary file (default: the "
         "one both train)\n"
         "  --loss=PERCENT     drop this share of the states that arrive "
         "(default 0)\n"
         "  --delay-ms=N       send each acknowledgement N milliseconds "
         "late (default 0)\n"
         "  --restart-at=N     start again with an empty receiver once "
         "state N is\n"
         "                     decoded, as a client that restarted would\n"
         "  --decoded=LOG      keep every state decoded in a state sample "
         "log, each\n"
         "                     record its 8-byte sequence number, most "
         "significant byte\n"
         "                     first, then the state\n"
         "  -h, --help         show this text\n";
}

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

// The datagrams to the server, held back `delay` before they leave, as a
// longer way back would hold them.
class WayBack {
 public:
  WayBack(StreamLink::Socket& socket, std::uint64_t delay_ms)
      : socket_(socket), delay_(delay_ms) {}

  std::chrono::milliseconds delay() const { return delay_; }

  void add(std::string datagram) {
    if (delay_.count() == 0) {
      socket_.send(datagram);
    } else {
      waiting_.emplace_back(Clock::now() + delay_, std::move(datagram));
    }
  }

  // Sends those that are due; returns the milliseconds until the next one,
  // or `otherwise` when none waits.
  int send_due(int otherwise) {
    while (!waiting_.empty() && waiting_.front().first <= Clock::now()) {
      socket_.send(waiting_.front().second);
      waiting_.pop_front();
    }
    if (waiting_.empty()) return otherwise;
    return std::min(otherwise,
                    StreamLink::milliseconds_until(waiting_.front().first));
  }

 private:
  StreamLink::Socket& socket_;
  std::chrono::milliseconds delay_;
  std::deque<std::pair<Clock::time_point, std::string>> waiting_;
};

// When to ask for a plain packet: while the receiver says it needs one, and
// it has nothing to acknowledge or has been refused for longer than an
// acknowledgement takes to arrive; again at most once in that time.
class PlainRequests {
 public:
  explicit PlainRequests(std::chrono::milliseconds wait) : wait_(wait) {}

  // After each packet; true when a request is to go.
  bool due(const Network::StateStreamReceiver& receiver) {
    const auto now = Clock::now();
    if (!receiver.needs_plain()) {
      refused_ = false;
      return false;
    }
    if (!refused_) refused_since_ = now;
    refused_ = true;
    std::uint64_t held = 0;
    if (receiver.acknowledgement(held) && now - refused_since_ < wait_) {
      return false;
    }
    if (requests_ > 0 && now - last_ < wait_) return false;
    last_ = now;
    ++requests_;
    return true;
  }

  std::uint64_t requests() const { return requests_; }

 private:
  std::chrono::milliseconds wait_;
  bool refused_ = false;
  Clock::time_point refused_since_, last_;
  std::uint64_t requests_ = 0;
};

int run(const char* program, int argc, char** argv) {
  std::string port = "47100", seed = "7", dictionary_path, loss = "0",
              delay_ms = "0", decoded_path, restart_at;
  std::vector<std::string> operands;
  if (const auto status =
          ExampleOptions::parse(argc, argv, program, usage(program),
                                {{"port", &port},
                                 {"seed", &seed},
                                 {"dictionary", &dictionary_path},
                                 {"loss", &loss},
                                 {"delay-ms", &delay_ms},
                                 {"decoded", &decoded_path},
                                 {"restart-at", &restart_at}},
                                operands)) {
    return *status;
  }
  using ExampleOptions::number;
  const std::uint64_t port_number = number(port, "--port");
  const std::uint64_t world_seed = number(seed, "--seed");
  const std::uint64_t loss_percent = number(loss, "--loss");
  const std::uint64_t delay = number(delay_ms, "--delay-ms");
  if (port_number == 0 || port_number > 65535) {
    throw std::runtime_error("bad --port: " + port);
  }
  if (loss_percent > 99) throw std::runtime_error("bad --loss: " + loss);
  if (delay > 60000) throw std::runtime_error("bad --delay-ms: " + delay_ms);
  const bool restarts = !restart_at.empty();
  const std::uint64_t restart_sequence =
      restarts ? number(restart_at, "--restart-at") : 0;
  bool restarted = false;

  const Network::StatePacketDictionary dictionary(
      StreamLink::dictionary_bytes(dictionary_path));
  std::unique_ptr<Network::StateSampleWriter> decoded_log;
  if (!decoded_path.empty()) {
    decoded_log = std::make_unique<Network::StateSampleWriter>(decoded_path, 0);
  }
  StreamLink::Socket socket(0);
  socket.connect(static_cast<std::uint16_t>(port_number));

  Network::StateStreamReceiver receiver(dictionary, StreamLink::MAX_STATE_SIZE);
  ServerWorld server(world_seed);
  WayBack way_back(socket, delay);
  // A round trip's worth, give or take a tick.
  PlainRequests plain_requests(way_back.delay() +
                               std::chrono::milliseconds(50));
  // Drawn once per state that arrives, from a seed apart from the server's.
  Network::SplitMix64 drops(world_seed + 1000);
  std::string datagram, state, record;
  std::uint64_t arrived = 0, dropped = 0, decoded = 0, refused = 0, deltas = 0,
                patches = 0, bytes = 0, sent = 0;
  bool started = false;
  auto last_heard = Clock::now();
  auto next_hello = Clock::now();
  for (;;) {
    if (!started && Clock::now() >= next_hello) {
      socket.send("H" + dictionary.id());
      next_hello = Clock::now() + std::chrono::milliseconds(HELLO_EVERY_MS);
    }
    const int wait = way_back.send_due(
        started ? 100 : StreamLink::milliseconds_until(next_hello));
    if (!socket.receive(datagram, wait)) {
      const auto silent = Clock::now() - last_heard;
      if (silent >= std::chrono::milliseconds(started ? STARTED_SILENCE_MS
                                                      : HELLO_SILENCE_MS)) {
        throw std::runtime_error("the server went silent");
      }
      continue;
    }
    last_heard = Clock::now();
    if (datagram == "X")
      throw std::runtime_error("the server's dictionary differs");
    if (datagram.size() == 9 && datagram[0] == 'E') {
      sent = StreamLink::read_big_endian(datagram, 1);
      break;
    }
    if (datagram.empty() || datagram[0] != 'S') continue;
    started = true;
    ++arrived;
    if (drops.below(100) < loss_percent) {
      ++dropped;
      continue;
    }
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
      const Network::StateStreamHeader header =
          Network::read_state_stream_header(packet);
      if (header.delta()) ++deltas;
      if (header.patch()) ++patches;
      // A state older than one already shown is late: a game would keep the
      // newer one; this client checks it all the same.
      if (state != server.state(sequence)) {
        throw std::runtime_error("state " + std::to_string(sequence) +
                                 " differs from the server's");
      }
      if (decoded_log) {
        record = StreamLink::big_endian(sequence);
        record += state;
        decoded_log->write_record(record);
      }
      if (restarts && !restarted && sequence >= restart_sequence) {
        // What it held is gone, and the server does not know it.
        receiver = Network::StateStreamReceiver(dictionary,
                                                StreamLink::MAX_STATE_SIZE);
        restarted = true;
      }
    }
    std::uint64_t acknowledge = 0;
    if (receiver.acknowledgement(acknowledge)) {
      way_back.add("A" + StreamLink::big_endian(acknowledge));
    }
    if (plain_requests.due(receiver)) way_back.add("P");
  }
  if (decoded_log) decoded_log->close();
  const std::uint64_t kept = arrived - dropped;
  std::cout << program << ": 127.0.0.1:" << socket.port() << ": received "
            << arrived << " of " << sent << " states, dropped " << dropped
            << ", decoded " << decoded << " (" << deltas << " delta, "
            << patches << " patch), " << refused << " refused, "
            << plain_requests.requests() << " plain requests, " << std::fixed
            << std::setprecision(1)
            << (kept == 0
                    ? 0.0
                    : static_cast<double>(bytes) / static_cast<double>(kept))
            << " bytes per packet, "
            << (decoded > 0 ? "every state decoded equal to the server's"
                            : "nothing decoded")
            << std::endl;
  return decoded > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  return StreamLink::main_of(argc, argv, "tarnwick-stream-client", run);
}
