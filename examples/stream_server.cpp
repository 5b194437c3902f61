// tarnwick-stream-server: sends a moving game world to its clients over UDP
// on 127.0.0.1, one state per tick, through one Network::StateStreamServer:
// each client's packet is coded against the newest state that client
// acknowledged, once for all the clients that acknowledged the same one. It
// drops a share of its own datagrams to each client, as a lossy link would.
// The protocol is docs/stream_example_protocol.md.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iomanip>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "examples/example_options.h"
#include "examples/stream_link.h"
#include "network/state_packets.h"
#include "network/state_stream_server.h"
#include "network/state_streams.h"
#include "network/support/splitmix64.h"

namespace {

// Publishes one world state per tick and, between ticks, reads what the clients send back. run()
// checks the options, binds the socket and lets Server::serve_until() collect hellos until enough
// clients have joined; after that a tick is one Server::send() followed by serve_until() with the
// next tick's deadline. The first byte tells datagrams apart: take() handles H, A and P coming in,
// while S, X and E go out. Nothing here starts a thread, so the client list and the reused packet
// buffer are touched by one caller at a time.
constexpr int HELLO_WAIT_MS = 10000;

std::string usage(const char* program) {
  return std::string("Usage: ") + program +
         " [OPTION...]\n"
         "Sends a moving game world over UDP on 127.0.0.1 to the clients "
         "that say hello,\none state stream packet per tick and client; a "
         "client may join at any time.\n"
         "  --port=N           the UDP port to listen on (default 47100; 0: "
         "any free one)\n"
         "  --clients=N        the clients to wait for, up to 10 seconds, "
         "before the\n"
         "                     first state (default 1)\n"
         "  --states=N         the states to send (default 1000)\n"
         "  --tick-ms=N        milliseconds between states (default 5)\n"
         "  --loss=PERCENT     the share of each client's datagrams dropped "
         "(default 10)\n"
         "  --seed=N           the world and the drops (default 7; the "
         "clients' --seed)\n"
         "  --dictionary=FILE  the dictionary file to use (default: one "
         "trained at start,\n"
         "                     the same in every client)\n"
         "  --write-dictionary=FILE\n"
         "                     write the dictionary used as a dictionary "
         "file\n"
         "  -h, --help         show this text\n";
}

// One client: its address, its place in the stream and what it was sent.
struct Client {
  Client(std::uint16_t port_, Network::StateStreamClient stream_,
         std::uint64_t drop_seed)
      : port(port_), stream(stream_), drops(drop_seed) {}

  // Identifies the client: find() compares nothing else, as all peers are on 127.0.0.1.
  std::uint16_t port;
  Network::StateStreamClient stream;
  // Drawn from once per state, whether or not the datagram is then dropped, so the drops follow
  // from the seed and the number of states alone.
  Network::SplitMix64 drops;
  // sent and bytes include the dropped packets; bytes leaves out the leading S.
  std::uint64_t sent = 0, dropped = 0, bytes = 0, deltas = 0, patches = 0,
                plain_requests = 0, acknowledgements = 0;
};

// Keeps references to the dictionary and the socket, so both must outlive it; run() declares them
// first.
class Server {
 public:
  Server(const char* program, const Network::StatePacketDictionary& dictionary,
         StreamLink::Socket& socket, std::uint64_t seed,
         std::uint64_t loss_percent)
      : program_(program),
        dictionary_(dictionary),
        stream_(dictionary),
        socket_(socket),
        seed_(seed),
        loss_percent_(loss_percent) {}

  std::size_t clients() const { return clients_.size(); }

  // Takes the datagrams that arrive until `deadline`, and those already
  // waiting when it has passed.
  void serve_until(std::chrono::steady_clock::time_point deadline) {
    std::string datagram;
    std::uint16_t from = 0;
    while (socket_.receive(datagram, StreamLink::milliseconds_until(deadline),
                           &from)) {
      take(datagram, from);
    }
  }

  // Publishes `state` and sends it to every client, each packet the one
  // for that client's acknowledgements.
  void send(const std::string& state) {
    // Must come before the loop, as serve() codes the state published last.
    stream_.publish(state);
    for (const auto& client : clients_) {
      // Byte 0 is the S that packet_ starts with. No resize here goes below 1, so it survives, and
      // the stream packet is written from byte 1.
      packet_.resize(1 + StreamLink::DATAGRAM_BUDGET);
      std::size_t size = stream_.serve(client->stream, packet_.data() + 1,
                                       StreamLink::DATAGRAM_BUDGET);
      // A size of 0 means that the packet did not fit and nothing may be sent from the buffer yet.
      if (size == 0) {
        // Too large for the budget: loopback takes a larger datagram, where
        // a game would send a smaller state.
        packet_.resize(
            1 + Network::StateStreamServer::max_packet_size(state.size()));
        // Served again for the same state, now with room for the largest packet a state of this
        // size can need.
        size = stream_.serve(client->stream, packet_.data() + 1,
                             packet_.size() - 1);
      }
      // Cuts the buffer to what was written: a packet of 200 bytes goes out as 201.
      packet_.resize(1 + size);
      ++client->sent;
      client->bytes += size;
      const Network::StateStreamHeader header =
          Network::read_state_stream_header(
              std::string_view(packet_).substr(1));
      if (header.delta()) ++client->deltas;
      if (header.patch()) ++client->patches;
      // With --loss=10 a draw of 0 to 9 drops the datagram; with 0 no draw is low enough. The drop
      // comes after serve(), so the stream has coded the packet as if it had left, and only an
      // acknowledgement tells it what arrived.
      if (client->drops.below(100) < loss_percent_) {
        ++client->dropped;
      } else {
        socket_.send_to(client->port, packet_);
      }
    }
    // Served grows by one per client, coded by what the stream reports once for this state: three
    // clients sharing one baseline add 3 and 1.
    served_ += clients_.size();
    coded_ += stream_.packets();
  }

  // The packets served, and the packets coded for them.
  std::uint64_t served() const { return served_; }
  std::uint64_t coded() const { return coded_; }

  // Tells every client that the stream has ended, and prints a line for each.
  void finish() {
    // The end is repeated because a datagram can be lost and nobody confirms this one. It bypasses
    // the simulated drops and carries the number of states sent to that client, dropped ones
    // included.
    for (int repeat = 0; repeat < 5; ++repeat) {
      for (const auto& client : clients_) {
        socket_.send_to(client->port,
                        "E" + StreamLink::big_endian(client->sent));
      }
    }
    for (const auto& client : clients_) {
      // Plain packets are what remains after deltas and patches. With --states=0 nothing was sent,
      // and the average is printed as 0.0 instead of dividing by zero.
      std::cout << program_ << ": 127.0.0.1:" << client->port << ": sent "
                << client->sent << " states, dropped " << client->dropped
                << ", " << client->deltas << " delta, " << client->patches
                << " patch and "
                << client->sent - client->deltas - client->patches << " plain, "
                << std::fixed << std::setprecision(1)
                << (client->sent == 0 ? 0.0
                                      : static_cast<double>(client->bytes) /
                                            static_cast<double>(client->sent))
                << " bytes per packet, " << client->acknowledgements
                << " acknowledgements, " << client->plain_requests
                << " plain requests" << std::endl;
    }
  }

 private:
  void take(const std::string& datagram, std::uint16_t from) {
    Client* client = find(from);
    if (!datagram.empty() && datagram[0] == 'H') {
      // A repeated hello from a known port changes nothing; otherwise one client would be added
      // twice and served twice per tick.
      if (client != nullptr) return;
      // The hello carries the sender's dictionary id. A packet could not be decoded with another
      // dictionary, so a sender whose id differs is answered X and not added.
      if (datagram != "H" + dictionary_.id()) {
        socket_.send_to(from, "X");
        std::cerr << program_ << ": refused 127.0.0.1:" << from
                  << ": its dictionary differs" << std::endl;
        return;
      }
      // Each client's drops from a seed of its own, the first one's from
      // seed + 1.
      clients_.push_back(std::make_unique<Client>(from, stream_.add_client(),
                                                  seed_ + 1 + clients_.size()));
    } else if (client != nullptr && datagram.size() == 9 &&
               datagram[0] == 'A') {
      // The 9 bytes are the A and a big-endian number of 8: seven zero bytes and a 5 acknowledge
      // state 5. Other lengths, and senders that never said hello, are ignored.
      stream_.acknowledge(client->stream,
                          StreamLink::read_big_endian(datagram, 1));
      ++client->acknowledgements;
    } else if (client != nullptr && datagram == "P") {
      stream_.request_plain(client->stream);
      ++client->plain_requests;
    }
  }

  // Returns null for an unknown port. The pointer stays valid when clients_ grows, since the
  // vector holds owning pointers and not the clients themselves.
  Client* find(std::uint16_t port) {
    for (const auto& client : clients_) {
      if (client->port == port) return client.get();
    }
    return nullptr;
  }

  const char* program_;
  const Network::StatePacketDictionary& dictionary_;
  Network::StateStreamServer stream_;
  StreamLink::Socket& socket_;
  std::uint64_t seed_;
  std::uint64_t loss_percent_;
  std::vector<std::unique_ptr<Client>> clients_;
  std::string packet_ = "S";  // reused for every packet
  std::uint64_t served_ = 0, coded_ = 0;
};

int run(const char* program, int argc, char** argv) {
  std::string port = "47100", clients = "1", states = "1000", loss = "10",
              tick_ms = "5", seed = "7", dictionary_path, write_path;
  std::vector<std::string> operands;
  // The parser writes into the strings above, so an option not given keeps its default. A status
  // returned here ends the program at once.
  if (const auto status =
          ExampleOptions::parse(argc, argv, program, usage(program),
                                {{"port", &port},
                                 {"clients", &clients},
                                 {"states", &states},
                                 {"loss", &loss},
                                 {"tick-ms", &tick_ms},
                                 {"seed", &seed},
                                 {"dictionary", &dictionary_path},
                                 {"write-dictionary", &write_path}},
                                operands)) {
    return *status;
  }
  using ExampleOptions::number;
  const std::uint64_t port_number = number(port, "--port");
  const std::uint64_t client_count = number(clients, "--clients");
  const std::uint64_t state_count = number(states, "--states");
  const std::uint64_t loss_percent = number(loss, "--loss");
  const std::uint64_t tick = number(tick_ms, "--tick-ms");
  const std::uint64_t world_seed = number(seed, "--seed");
  // Checked before the cast to 16 bits below, which would turn 65536 into 0 and so into any free
  // port.
  if (port_number > 65535) throw std::runtime_error("bad --port: " + port);
  if (client_count == 0) throw std::runtime_error("bad --clients: " + clients);
  // At 100 every state would be dropped, and no client could acknowledge one.
  if (loss_percent > 99) throw std::runtime_error("bad --loss: " + loss);
  if (tick > 60000) throw std::runtime_error("bad --tick-ms: " + tick_ms);

  const std::string raw = StreamLink::dictionary_bytes(dictionary_path);
  const Network::StatePacketDictionary dictionary(raw);
  std::cout << program << ": dictionary " << dictionary.id() << " ("
            << raw.size() << " bytes)";
  if (!write_path.empty()) {
    // Done before the listening line is printed, so whoever waits for that line finds the file
    // complete.
    StreamLink::write_dictionary_file(write_path, raw);
    std::cout << ", written to " << write_path;
  }
  std::cout << std::endl;
  StreamLink::Socket socket(static_cast<std::uint16_t>(port_number));
  // Asks the socket, not the option, because with --port=0 the system chose the number.
  std::cout << program << ": listening on 127.0.0.1:" << socket.port()
            << std::endl;

  Server server(program, dictionary, socket, world_seed, loss_percent);
  const auto hello_deadline = std::chrono::steady_clock::now() +
                              std::chrono::milliseconds(HELLO_WAIT_MS);
  while (server.clients() < client_count &&
         std::chrono::steady_clock::now() < hello_deadline) {
    // Waits in slices of 100 ms, because serve_until() returns only after its deadline: with one
    // wait of 10 seconds, a client that joined at once would still wait for all of it.
    server.serve_until(std::min(
        hello_deadline,
        std::chrono::steady_clock::now() + std::chrono::milliseconds(100)));
  }
  if (server.clients() < client_count) {
    throw std::runtime_error(std::to_string(server.clients()) + " of " +
                             std::to_string(client_count) +
                             " clients said hello within 10 seconds");
  }

  GameState::WorldStream world(world_seed);
  const auto start = std::chrono::steady_clock::now();
  auto next_tick = start;
  for (std::uint64_t i = 0; i < state_count; ++i) {
    server.send(world.next());
    // Counted from the previous tick and not from now, so delays do not add up. With 5 ms ticks
    // the deadlines are 5, 10 and 15 ms after the start; if the first send takes 7 ms,
    // serve_until() only empties the socket and the second deadline stays at 10.
    next_tick += std::chrono::milliseconds(tick);
    server.serve_until(next_tick);
  }
  // Taken before finish(), so the closing datagrams and output do not count.
  const std::chrono::duration<double> took =
      std::chrono::steady_clock::now() - start;
  server.finish();
  // A slow machine shows here: the ticks then took longer than they should.
  std::cout << program << ": " << state_count << " states to "
            << server.clients()
            << (server.clients() == 1 ? " client" : " clients")
            << ", one every " << tick << " ms, in " << std::fixed
            << std::setprecision(2) << took.count() << " s, " << server.coded()
            << " packets coded for the " << server.served() << " served"
            << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return StreamLink::main_of(argc, argv, "tarnwick-stream-server", run);
}
