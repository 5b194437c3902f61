// Private to the library: the tuned search's candidates, each a trainer with
// its parameters, and their training. Not installed.

#ifndef TARNWICK_NETWORK_INTERNAL_DICTIONARY_CANDIDATES_H_
#define TARNWICK_NETWORK_INTERNAL_DICTIONARY_CANDIDATES_H_

#include <cstdint>
#include <string>
#include <vector>

#include "network/internal/dictionary_samples.h"
#include "network/state_dictionary.h"

namespace Network {

// Every candidate, zstd's default first.
std::vector<StateDictionaryCandidate> tuning_candidates();

// Whether the trainer takes its samples in log order rather than shuffled.
bool trains_in_log_order(StateDictionaryTrainer trainer);

// Whether the trainer is one of zstd's, not samples taken whole.
bool is_zstd_training(StateDictionaryTrainer trainer);

// The candidate's trainer with its parameters, finalized for the level.
// Throws "zstd dictionary training failed: " + zstd's error name, or the
// whole-sample dictionary's refusal.
std::string train_candidate(const StateDictionaryCandidate& candidate,
                            const JoinedSamples& samples,
                            std::uint64_t dict_size, int level);

}  // namespace Network

#endif  // TARNWICK_NETWORK_INTERNAL_DICTIONARY_CANDIDATES_H_
