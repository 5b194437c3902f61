// Plain and delta packets as rows of one table, for the tests that hold both
// kinds to the same rule: each row decodes its kind of packet into a string.

#ifndef TARNWICK_TESTS_SUPPORT_PACKET_KINDS_H_
#define TARNWICK_TESTS_SUPPORT_PACKET_KINDS_H_

#include <string>
#include <string_view>

#include "network/state_packets.h"

namespace tarnwick_test {

struct PacketKind {
  const char* name;
  bool delta;

  // Plain packets ignore the baseline.
  void decode(Network::StatePacketDecompressor& decompressor,
              std::string_view packet, std::string_view baseline,
              std::string& state) const {
    if (delta) {
      decompressor.decompress_delta(packet, baseline, state);
    } else {
      decompressor.decompress(packet, state);
    }
  }
};

inline constexpr PacketKind PACKET_KINDS[] = {{"plain", false},
                                              {"delta", true}};

}  // namespace tarnwick_test

#endif  // TARNWICK_TESTS_SUPPORT_PACKET_KINDS_H_
