// What tarnwick-stream-server and tarnwick-stream-client share: the world
// they exchange, the dictionary they agree on, the datagrams of their small
// protocol, and a UDP socket on 127.0.0.1 that closes itself.
//
// Datagrams, each starting with a byte that names it:
//   'H' + dictionary id   client -> server, until the first state arrives
//   'S' + stream packet   server -> client, one per tick
//   'A' + 8 bytes         client -> server, the sequence number to
//                         acknowledge, most significant byte first
//   'E' + 8 bytes         server -> client, the number of states sent
//   'X'                   server -> client: the dictionaries differ

#ifndef TARNWICK_EXAMPLES_STREAM_LINK_H_
#define TARNWICK_EXAMPLES_STREAM_LINK_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "examples/game_state_samples.h"
#include "network/state_dictionary.h"
#include "network/state_samples.h"

namespace StreamLink {

// The receiver's limit: larger than any world state.
constexpr std::size_t MAX_STATE_SIZE = 64 * 1024;
// What one datagram may carry on a usual link, as an application would
// budget it.
constexpr std::size_t DATAGRAM_BUDGET = 1400;

// The dictionary both peers use: read from `path`, or, when it is empty,
// trained the same way on both sides from world states they were not sent.
inline std::string dictionary_bytes(const std::string& path) {
  if (!path.empty()) return Network::read_state_dictionary_file(path);
  GameState::WorldStream training(1000);
  std::vector<std::string> samples;
  for (int i = 0; i < 300; ++i) samples.push_back(training.next());
  return Network::train_state_dictionary(samples, 16 * 1024);
}

inline std::string big_endian(std::uint64_t value) {
  std::string bytes;
  GameState::put_big_endian(bytes, value, 8);
  return bytes;
}

inline std::uint64_t read_big_endian(const std::string& bytes, std::size_t at) {
  std::uint64_t value = 0;
  for (std::size_t i = at; i < at + 8 && i < bytes.size(); ++i) {
    value = value << 8 | static_cast<unsigned char>(bytes[i]);
  }
  return value;
}

// "--name=value" options into `values`; anything else is a usage error.
inline bool parse_options(
    int argc, char** argv,
    std::vector<std::pair<std::string, std::string*>> names) {
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    bool known = false;
    for (auto& [name, value] : names) {
      const std::string prefix = "--" + name + "=";
      if (argument.compare(0, prefix.size(), prefix) == 0) {
        *value = argument.substr(prefix.size());
        known = true;
      }
    }
    if (!known) return false;
  }
  return true;
}

inline std::uint64_t number(const std::string& text, const char* what) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || text[0] == '-') {
    throw std::runtime_error(std::string("bad ") + what + ": " + text);
  }
  return value;
}

// Both programs' main: `run`, with any failure reported on stderr as exit
// status 1.
inline int main_of(int argc, char** argv, int (*run)(int, char**)) {
  try {
    return run(argc, argv);
  } catch (const std::exception& error) {
    std::cerr << argv[0] << ": " << error.what() << "\n";
    return 1;
  }
}

// A UDP socket bound to 127.0.0.1:`port` (0: one the system picks).
class Socket {
 public:
  explicit Socket(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    if (fd_ < 0) fail("could not open a UDP socket");
    sockaddr_in address = loopback(port);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) !=
        0) {
      const int error = errno;
      ::close(fd_);
      throw std::runtime_error(
          "could not bind 127.0.0.1:" + std::to_string(port) + ": " +
          std::strerror(error));
    }
  }
  ~Socket() { ::close(fd_); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  std::uint16_t port() const {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(address.sin_port);
  }

  // From now on, datagrams go to and come only from 127.0.0.1:`port`.
  void connect(std::uint16_t port) {
    sockaddr_in address = loopback(port);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) !=
        0) {
      fail("could not connect to 127.0.0.1");
    }
  }

  void send(const std::string& datagram) {
    // A full socket buffer loses the datagram, as a network would.
    ::send(fd_, datagram.data(), datagram.size(), 0);
  }

  // The next datagram within `timeout_ms`, and its sender's port; false when
  // none came.
  bool receive(std::string& datagram, int timeout_ms,
               std::uint16_t* from_port = nullptr) {
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, timeout_ms) <= 0) return false;
    datagram.resize(65536);
    sockaddr_in from{};
    socklen_t size = sizeof from;
    const ssize_t got = ::recvfrom(fd_, datagram.data(), datagram.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &size);
    if (got < 0) return false;
    datagram.resize(static_cast<std::size_t>(got));
    if (from_port != nullptr) *from_port = ntohs(from.sin_port);
    return true;
  }

 private:
  static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
  }
  [[noreturn]] static void fail(const char* what) {
    throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
  }

  int fd_;
};

}  // namespace StreamLink

#endif  // TARNWICK_EXAMPLES_STREAM_LINK_H_
