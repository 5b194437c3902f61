// What tarnwick-stream-server and tarnwick-stream-client share: the world
// they exchange, the dictionary they agree on, the datagrams of their small
// protocol (docs/stream_example_protocol.md), and a UDP socket on 127.0.0.1
// that closes itself.

#ifndef TARNWICK_EXAMPLES_STREAM_LINK_H_
#define TARNWICK_EXAMPLES_STREAM_LINK_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "examples/example_options.h"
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

// Writes `dictionary` as a dictionary file at `path`, which
// Network::read_state_dictionary_file, the programs' --dictionary and any
// zstd decoder read.
inline void write_dictionary_file(const std::string& path,
                                  const std::string& dictionary) {
  const std::string packed =
      Network::compress_state_dictionary_file(dictionary);
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(packed.data(), static_cast<std::streamsize>(packed.size()));
  file.close();
  if (!file) throw std::runtime_error("could not write " + path);
}

// The milliseconds to wait for `deadline`, rounded up: a wait rounded down
// would end before the deadline, and at once when less than 1 ms is left.
inline int milliseconds_until(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Both programs' main: `run` with the program's name, any failure reported
// on stderr as exit status 1.
inline int main_of(int argc, char** argv, const char* name,
                   int (*run)(const char*, int, char**)) {
  const char* program = ExampleOptions::program_name(argc, argv, name);
  try {
    return run(program, argc, argv);
  } catch (const std::exception& error) {
    std::cerr << program << ": " << error.what() << "\n";
    return 1;
  }
}

// A UDP socket bound to 127.0.0.1:`port` (0: one the system picks).
class Socket {
 public:
  explicit Socket(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    if (fd_ < 0) fail("could not open a UDP socket");
    // Room for a burst of datagrams while this process waits for the CPU;
    // the system may grant less.
    const int buffer = 1 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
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

  // A full socket buffer loses the datagram, as a network would.
  void send(const std::string& datagram) {
    ::send(fd_, datagram.data(), datagram.size(), 0);
  }
  void send_to(std::uint16_t port, const std::string& datagram) {
    const sockaddr_in address = loopback(port);
    ::sendto(fd_, datagram.data(), datagram.size(), 0,
             reinterpret_cast<const sockaddr*>(&address), sizeof address);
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
