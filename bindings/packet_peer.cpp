// The C++ peer of the language bindings' tests (C#, Python): it makes and
// reads the packets of a list of states through the C++ API alone, so that
// what a binding exchanges with it is what a C++ peer on the other end of a
// link would.
//
//   packet_peer encode DICT STATES DIR   writes DIR/plain.bin, DIR/delta.bin,
//                                        DIR/stream.bin, DIR/server.bin
//   packet_peer decode DICT STATES DIR   checks DIR's packets against STATES
//   packet_peer bench DICT STATES ROUNDS one round trip per state, timed
//
// STATES and the packet files are records of a 4-byte little-endian length
// and that many bytes. A delta packet i refers to state i - 1; the stream's
// sender has each state acknowledged ACK_LAG ticks after it was sent (as
// the binding's tests do), with a history of 16. The server (history 16)
// publishes each state and serves it to SERVER_LAGS.size() clients, the
// packets of one state one after the other; client k acknowledges each
// state SERVER_LAGS[k] ticks after it was served. Exits 0 when every packet
// decoded to its state, 1 with a line on standard error else.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "network/state_packets.h"
#include "network/state_samples.h"
#include "network/state_stream_server.h"
#include "network/state_streams.h"

namespace {

using Records = std::vector<std::string>;

constexpr std::uint64_t ACK_LAG = 2;
constexpr std::size_t HISTORY = 16;
// Two clients of one lag: they share a packet.
constexpr std::uint64_t SERVER_LAGS[] = {1, 3, 3};
constexpr std::size_t SERVER_CLIENTS = std::size(SERVER_LAGS);

Records read_records(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  const std::string bytes((std::istreambuf_iterator<char>(in)),
                          std::istreambuf_iterator<char>());
  Records records;
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (bytes.size() - at < 4) throw std::runtime_error("cut length: " + path);
    std::size_t size = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      size |= std::size_t{static_cast<unsigned char>(bytes[at + i])} << (8 * i);
    }
    at += 4;
    if (bytes.size() - at < size)
      throw std::runtime_error("cut record: " + path);
    records.push_back(bytes.substr(at, size));
    at += size;
  }
  return records;
}

void write_records(const std::string& path, const Records& records) {
  std::ofstream out(path, std::ios::binary);
  for (const std::string& record : records) {
    for (std::size_t i = 0; i < 4; ++i) {
      out.put(static_cast<char>(record.size() >> (8 * i) & 0xFF));
    }
    out << record;
  }
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

std::size_t largest(const Records& states) {
  std::size_t size = 0;
  for (const std::string& state : states) size = std::max(size, state.size());
  return size;
}

int encode(const Network::StatePacketDictionary& dictionary,
           const Records& states, const std::string& dir) {
  Network::StatePacketCompressor compressor(dictionary);
  Network::StateStreamSender sender(dictionary, HISTORY);
  Records plain;
  Records delta;
  Records stream;
  for (std::size_t i = 0; i < states.size(); ++i) {
    plain.push_back(compressor.compress(states[i]));
    if (i > 0) {
      delta.push_back(compressor.compress_delta(states[i], states[i - 1]));
    }
    stream.push_back(sender.send(states[i]));
    if (i >= ACK_LAG) sender.acknowledge(i - ACK_LAG);
  }
  write_records(dir + "/plain.bin", plain);
  write_records(dir + "/delta.bin", delta);
  write_records(dir + "/stream.bin", stream);
  Network::StateStreamServer server(dictionary, HISTORY);
  std::vector<Network::StateStreamClient> clients;
  for (std::size_t k = 0; k < SERVER_CLIENTS; ++k) {
    clients.push_back(server.add_client());
  }
  Records served;
  for (std::size_t i = 0; i < states.size(); ++i) {
    server.publish(states[i]);
    for (std::size_t k = 0; k < SERVER_CLIENTS; ++k) {
      served.push_back(server.serve(clients[k]));
      if (i >= SERVER_LAGS[k])
        server.acknowledge(clients[k], i - SERVER_LAGS[k]);
    }
  }
  write_records(dir + "/server.bin", served);
  std::cout << "encoded " << plain.size() << " plain, " << delta.size()
            << " delta, " << stream.size() << " stream and " << served.size()
            << " server packets\n";
  return 0;
}

int decode(const Network::StatePacketDictionary& dictionary,
           const Records& states, const std::string& dir) {
  Network::StatePacketDecompressor decompressor(dictionary, largest(states));
  Network::StateStreamReceiver receiver(dictionary, largest(states), HISTORY);
  const Records plain = read_records(dir + "/plain.bin");
  const Records delta = read_records(dir + "/delta.bin");
  const Records stream = read_records(dir + "/stream.bin");
  const Records served = read_records(dir + "/server.bin");
  if (plain.size() != states.size() || delta.size() + 1 != states.size() ||
      stream.size() != states.size() ||
      served.size() != states.size() * SERVER_CLIENTS) {
    throw std::runtime_error("packet counts differ from the states'");
  }
  for (std::size_t i = 0; i < states.size(); ++i) {
    if (decompressor.decompress(plain[i]) != states[i]) {
      throw std::runtime_error("plain packet " + std::to_string(i) +
                               " differs");
    }
    if (i > 0 && decompressor.decompress_delta(delta[i - 1], states[i - 1]) !=
                     states[i]) {
      throw std::runtime_error("delta packet " + std::to_string(i) +
                               " differs");
    }
    const Network::StateStreamReceiver::Received got =
        receiver.receive(stream[i]);
    if (got.sequence != i || got.state != states[i]) {
      throw std::runtime_error("stream packet " + std::to_string(i) +
                               " differs");
    }
  }
  for (std::size_t k = 0; k < SERVER_CLIENTS; ++k) {
    Network::StateStreamReceiver client(dictionary, largest(states), HISTORY);
    for (std::size_t i = 0; i < states.size(); ++i) {
      const Network::StateStreamReceiver::Received got =
          client.receive(served[i * SERVER_CLIENTS + k]);
      if (got.sequence != i || got.state != states[i]) {
        throw std::runtime_error("server packet " + std::to_string(i) +
                                 " of client " + std::to_string(k) +
                                 " differs");
      }
    }
  }
  std::cout << "decoded " << plain.size() << " plain, " << delta.size()
            << " delta, " << stream.size() << " stream and " << served.size()
            << " server packets\n";
  return 0;
}

// Nanoseconds per round trip into reused buffers, over `rounds` passes:
// plain and delta (compress and decompress), then stream (send, receive and
// acknowledge, each state acknowledged at once).
int bench(const Network::StatePacketDictionary& dictionary,
          const Records& states, int rounds) {
  Network::StatePacketCompressor compressor(dictionary);
  Network::StatePacketDecompressor decompressor(dictionary, largest(states));
  std::string packet;
  std::string state;
  Network::StateStreamSender sender(dictionary, HISTORY);
  Network::StateStreamReceiver receiver(dictionary, largest(states), HISTORY);
  std::vector<char> datagram(
      Network::StateStreamSender::max_packet_size(largest(states)));
  std::vector<char> received(largest(states));
  {
    const auto start = std::chrono::steady_clock::now();
    for (int round = 0; round < rounds; ++round) {
      for (const std::string& next : states) {
        const std::size_t size =
            sender.send(next, datagram.data(), datagram.size());
        std::uint64_t sequence = 0;
        receiver.receive(std::string_view(datagram.data(), size),
                         received.data(), received.size(), sequence);
        sender.acknowledge(sequence);
      }
    }
    const std::chrono::duration<double, std::nano> took =
        std::chrono::steady_clock::now() - start;
    const auto packets = static_cast<double>(states.size()) * rounds;
    std::cout << "stream " << took.count() / packets << "\n";
  }
  for (const bool delta : {false, true}) {
    std::size_t packets = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int round = 0; round < rounds; ++round) {
      for (std::size_t i = delta ? 1 : 0; i < states.size(); ++i) {
        if (delta) {
          compressor.compress_delta(states[i], states[i - 1], packet);
          decompressor.decompress_delta(packet, states[i - 1], state);
        } else {
          compressor.compress(states[i], packet);
          decompressor.decompress(packet, state);
        }
        ++packets;
      }
    }
    const std::chrono::duration<double, std::nano> took =
        std::chrono::steady_clock::now() - start;
    std::cout << (delta ? "delta" : "plain") << " "
              << took.count() / static_cast<double>(packets) << "\n";
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc != 5)
      throw std::runtime_error(
          "usage: encode|decode|bench DICT STATES DIR|ROUNDS");
    const std::string command = argv[1];
    const Network::StatePacketDictionary dictionary(
        Network::read_state_dictionary_file(argv[2]));
    const Records states = read_records(argv[3]);
    if (command == "encode") return encode(dictionary, states, argv[4]);
    if (command == "decode") return decode(dictionary, states, argv[4]);
    if (command == "bench")
      return bench(dictionary, states, std::stoi(argv[4]));
    throw std::runtime_error("unknown command " + command);
  } catch (const std::exception& error) {
    std::cerr << argv[0] << ": " << error.what() << "\n";
    return 1;
  }
}
