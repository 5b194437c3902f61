// Private to the library: how the tuned search scores its candidates and
// chooses among them. Not installed.

#ifndef TARNWICK_NETWORK_INTERNAL_DICTIONARY_SCORING_H_
#define TARNWICK_NETWORK_INTERNAL_DICTIONARY_SCORING_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "network/internal/dictionary_samples.h"
#include "network/state_dictionary.h"
#include "network/state_packets.h"

namespace Network {

// The bytes of the state packets of the samples at `indices`, one each,
// exactly as peers would send them with the compressor's dictionary.
std::uint64_t packet_bytes(StatePacketCompressor& compressor,
                           const SampleIndex& samples,
                           const std::vector<std::size_t>& indices);

// The winner among the candidates: the one at `baseline` (zstd's default)
// unless another has more than 0.5 % fewer packet bytes than it on each
// validation set; among those, the fewest bytes on the newest set, the
// earliest on a tie. Candidates with an error take no part; when the
// baseline has one, the fewest bytes on both sets together win.
// candidates.size() when every candidate has an error.
std::size_t winner_of(const std::vector<StateDictionaryCandidate>& candidates,
                      std::size_t baseline);

}  // namespace Network

#endif  // TARNWICK_NETWORK_INTERNAL_DICTIONARY_SCORING_H_
