// The tree's support, shared by the library and the merge tool: the byte
// layout of a state sample log's content (docs/state_sample_log_format.md)
// and its length codec, for the log's readers and its writers
// (state_sample_framing.h). Reached through the source root; not installed.

#ifndef TARNWICK_NETWORK_SUPPORT_STATE_SAMPLE_FORMAT_H_
#define TARNWICK_NETWORK_SUPPORT_STATE_SAMPLE_FORMAT_H_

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

// The payload length in the field at `field`.
inline std::uint32_t read_record_length(const char* field) {
  const auto* b = reinterpret_cast<const unsigned char*>(field);
  return static_cast<std::uint32_t>(b[0]) << 24 |
         static_cast<std::uint32_t>(b[1]) << 16 |
         static_cast<std::uint32_t>(b[2]) << 8 |
         static_cast<std::uint32_t>(b[3]);
}

// Writes the length field of a payload of `size` bytes (at most
// MAX_RECORD_PAYLOAD) at `field`.
inline void put_record_length(char* field, std::uint64_t size) {
  field[0] = static_cast<char>(size >> 24 & 0xFF);
  field[1] = static_cast<char>(size >> 16 & 0xFF);
  field[2] = static_cast<char>(size >> 8 & 0xFF);
  field[3] = static_cast<char>(size & 0xFF);
}

}  // namespace Network

#endif  // TARNWICK_NETWORK_SUPPORT_STATE_SAMPLE_FORMAT_H_
