// Scoring the tuned search's candidates on held-out packets.

#include "network/internal/dictionary_scoring.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "network/state_packets.h"

namespace Network {
namespace {

// A gain within this share of the baseline's bytes is taken for noise: on
// logs whose later packets differ from every held-out slice (files in path
// order), smaller gains on validation were losses on what came next.
constexpr std::uint64_t MARGIN_DENOMINATOR = 200;

std::uint64_t both_sets(const StateDictionaryCandidate& candidate) {
  return candidate.newest_packet_bytes + candidate.spread_packet_bytes;
}

bool clearly_fewer(std::uint64_t bytes, std::uint64_t baseline) {
  return bytes * MARGIN_DENOMINATOR < baseline * (MARGIN_DENOMINATOR - 1);
}

// Beats the baseline on each set: no slice of the log alone may choose it.
bool beats_on_both(const StateDictionaryCandidate& candidate,
                   const StateDictionaryCandidate& baseline) {
  return clearly_fewer(candidate.newest_packet_bytes,
                       baseline.newest_packet_bytes) &&
         clearly_fewer(candidate.spread_packet_bytes,
                       baseline.spread_packet_bytes);
}

}  // namespace

std::uint64_t packet_bytes(StatePacketCompressor& compressor,
                           const SampleIndex& samples,
                           const std::vector<std::size_t>& indices) {
  std::string packet;
  std::uint64_t total = 0;
  for (const std::size_t index : indices) {
    compressor.compress(samples[index], packet);
    total += packet.size();
  }
  return total;
}

std::size_t winner_of(const std::vector<StateDictionaryCandidate>& candidates,
                      std::size_t baseline) {
  const bool has_baseline =
      baseline < candidates.size() && candidates[baseline].error.empty();
  std::size_t winner = has_baseline ? baseline : candidates.size();
  for (std::size_t index = 0; index < candidates.size(); ++index) {
    const StateDictionaryCandidate& candidate = candidates[index];
    if (index == baseline || !candidate.error.empty()) continue;
    if (!has_baseline) {
      if (winner == candidates.size() ||
          both_sets(candidate) < both_sets(candidates[winner])) {
        winner = index;
      }
      continue;
    }
    // Among those that beat the baseline on both, the newest fifth ranks:
    // the nearest to the packets to come on a log in time order.
    if (beats_on_both(candidate, candidates[baseline]) &&
        (winner == baseline || candidate.newest_packet_bytes <
                                   candidates[winner].newest_packet_bytes)) {
      winner = index;
    }
  }
  return winner;
}

}  // namespace Network
