// The samples that tarnwick-test-unclosed-writer records, so that a test can
// tell which of them a recovered log holds. Test-only.

#ifndef TARNWICK_TESTS_UNCLOSED_WRITER_H_
#define TARNWICK_TESTS_UNCLOSED_WRITER_H_

#include <cstdint>
#include <string>

namespace unclosed_writer {

// Sample `index` of the sequence: now and then empty, now and then larger
// than a stdio buffer, otherwise tens to hundreds of bytes.
inline std::string sample(std::uint64_t index) {
  if (index % 61 == 13) return "";
  std::string text = "{\"tick\":" + std::to_string(index) + ",\"data\":\"";
  const std::size_t size = index % 97 == 5 ? 20000 : index * 37 % 400;
  for (std::size_t i = 0; i < size; ++i) {
    text += static_cast<char>('a' + (index * 7 + i * i) % 26);
  }
  return text + "\"}";
}

}  // namespace unclosed_writer

#endif  // TARNWICK_TESTS_UNCLOSED_WRITER_H_
