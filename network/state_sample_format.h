// Private to the library: the byte layout that the state sample log writer
// and reader share. Not installed.

#ifndef TARNWICK_NETWORK_STATE_SAMPLE_FORMAT_H_
#define TARNWICK_NETWORK_STATE_SAMPLE_FORMAT_H_

#include <cstddef>
#include <cstdint>

namespace Network {

// "MSMP1" and its terminating zero byte open every log's content.
constexpr char SAMPLE_MAGIC[] = "MSMP1";
constexpr std::size_t SAMPLE_MAGIC_SIZE = sizeof(SAMPLE_MAGIC);
static_assert(SAMPLE_MAGIC_SIZE == 6, "the magic is six bytes on disk");

// Each record: a big-endian payload length, then the payload.
constexpr std::size_t RECORD_LENGTH_SIZE = 4;
constexpr std::uint64_t MAX_RECORD_PAYLOAD = 0xFFFFFFFFU;

}  // namespace Network

#endif  // TARNWICK_NETWORK_STATE_SAMPLE_FORMAT_H_
