// The framing of a state sample log's content: the six bytes of the magic,
// then per sample a 4-byte big-endian length and its bytes. Shared by the
// benchmarks, their baselines and the bench helper programs.

#ifndef TARNWICK_BENCH_RECORD_FRAMING_H_
#define TARNWICK_BENCH_RECORD_FRAMING_H_

#include <cstddef>
#include <string>

namespace TarnwickBench {

constexpr char LOG_MAGIC[] = "MSMP1";  // with its NUL, six bytes
constexpr std::size_t LOG_MAGIC_SIZE = sizeof(LOG_MAGIC);
constexpr std::size_t RECORD_PREFIX_SIZE = 4;

inline void append_record(std::string& out, const std::string& payload) {
  const std::size_t size = payload.size();
  const char prefix[RECORD_PREFIX_SIZE] = {static_cast<char>(size >> 24 & 0xFF),
                                           static_cast<char>(size >> 16 & 0xFF),
                                           static_cast<char>(size >> 8 & 0xFF),
                                           static_cast<char>(size & 0xFF)};
  out.append(prefix, sizeof(prefix));
  out += payload;
}

// The payload length that the prefix at `prefix` gives.
inline std::size_t record_length(const char* prefix) {
  const auto* b = reinterpret_cast<const unsigned char*>(prefix);
  return std::size_t{b[0]} << 24 | std::size_t{b[1]} << 16 |
         std::size_t{b[2]} << 8 | std::size_t{b[3]};
}

}  // namespace TarnwickBench

#endif  // TARNWICK_BENCH_RECORD_FRAMING_H_
