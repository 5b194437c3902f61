// Stream packets as docs/state_stream_format.md lays them out, read without
// the library: the header by hand, and the sequence number reckoned from its
// wire bits; the packet after the header is packet_oracle.h's. What the
// tests of the stream classes and the receiver's fuzz harness hold the
// library to.

#ifndef TARNWICK_TESTS_SUPPORT_STREAM_PACKETS_H_
#define TARNWICK_TESTS_SUPPORT_STREAM_PACKETS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tests/support/packet_oracle.h"

namespace tarnwick_test {

struct StreamHeader {
  // Empty when the header is valid; else the text after
  // "corrupt state stream packet: ".
  std::string error;
  bool delta = false;
  std::uint32_t wire_sequence = 0;  // 14 bits
  std::uint32_t distance = 0;
  std::size_t size = 0;
};

inline StreamHeader parse_stream_header(std::string_view packet) {
  StreamHeader header;
  if (packet.size() < 2) {
    header.error = "truncated header";
    return header;
  }
  const auto byte = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(packet[i]));
  };
  const std::uint32_t kind = byte(0) >> 6;
  header.wire_sequence = (byte(0) & 0x3F) << 8 | byte(1);
  header.size = kind == 0 ? 2 : kind == 1 ? 3 : 4;
  if (kind == 3) {
    header.error = "reserved kind";
  } else if (packet.size() < header.size) {
    header.error = "truncated header";
  } else if (kind != 0) {
    header.delta = true;
    header.distance = kind == 1 ? byte(2) : byte(2) << 8 | byte(3);
    if (header.distance == 0) header.error = "zero baseline distance";
  }
  return header;
}

// The sequence number whose low 14 bits are `wire` nearest `newest` (0 when
// nothing was decoded), never below 0.
inline std::uint64_t reckon_sequence(std::uint32_t wire, std::uint64_t newest) {
  const std::uint64_t ahead = (wire + 16384 - newest % 16384) % 16384;
  if (ahead < 8192) return newest + ahead;
  if (newest >= 16384 - ahead) return newest - (16384 - ahead);
  return newest + ahead;
}

}  // namespace tarnwick_test

#endif  // TARNWICK_TESTS_SUPPORT_STREAM_PACKETS_H_
