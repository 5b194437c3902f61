// Private to the library: dictionaries whose content is samples taken whole,
// finalized by zstd, two candidates of the tuned search. Not installed.

#ifndef TARNWICK_NETWORK_INTERNAL_DICTIONARY_CONTENT_H_
#define TARNWICK_NETWORK_INTERNAL_DICTIONARY_CONTENT_H_

#include <cstdint>
#include <string>

#include "network/internal/dictionary_samples.h"

namespace Network {

// The 8-byte runs by which whole samples are chosen.
constexpr unsigned WHOLE_SAMPLE_D = 8;

// Greedily, the sample whose d-mers not yet covered occur in the most other
// samples, per byte, up to the capacity; the first taken goes last, where
// offsets are cheapest. Throws "no sample shares a d-mer with another" when
// none does, or zstd's refusal to finalize.
std::string whole_samples(const JoinedSamples& samples, std::uint64_t dict_size,
                          int level);

// The newest samples, each content once, in log order up to the capacity
// less room for zstd's tables: on a stream of states that drift, the newest
// are the nearest to what comes next. `samples` are in log order. Behind
// `front`, when given: content that comes first, so that the newest samples
// keep the cheapest offsets.
std::string newest_samples(const JoinedSamples& samples,
                           std::uint64_t dict_size, int level,
                           const std::string& front = std::string());

// The content of a dictionary in zstd's format, after its entropy tables.
std::string content_of(const std::string& dictionary);

}  // namespace Network

#endif  // TARNWICK_NETWORK_INTERNAL_DICTIONARY_CONTENT_H_
