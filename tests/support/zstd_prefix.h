// What libzstd itself delivers from bytes that may be damaged or cut short,
// and the whole records of a state sample log's content: the independent
// bound on what any reader may hand over before it fails. For the tests and
// the fuzz harnesses.

#ifndef TARNWICK_TESTS_SUPPORT_ZSTD_PREFIX_H_
#define TARNWICK_TESTS_SUPPORT_ZSTD_PREFIX_H_

#include <zstd.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace tarnwick_test {

// The content that libzstd decodes from `bytes` before its first error, fed
// `step` bytes at a time and drained after each piece. Fed one byte at a
// time, it is the most that any decoder of these bytes may deliver.
inline std::string decoded_before_error(const std::string& bytes,
                                        std::size_t step) {
  struct Free {
    void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
  };
  const std::unique_ptr<ZSTD_DCtx, Free> context(ZSTD_createDCtx());
  std::string content;
  std::vector<char> buffer(ZSTD_DStreamOutSize());
  for (std::size_t at = 0; at < bytes.size(); at += step) {
    ZSTD_inBuffer in{bytes.data() + at, std::min(step, bytes.size() - at), 0};
    for (;;) {
      ZSTD_outBuffer out{buffer.data(), buffer.size(), 0};
      const std::size_t code = ZSTD_decompressStream(context.get(), &out, &in);
      if (ZSTD_isError(code)) return content;
      content.append(buffer.data(), out.pos);
      if (in.pos == in.size && out.pos < out.size) break;
    }
  }
  return content;
}

// The whole records of a log's content after its magic, up to the first
// that runs past the end; none when the magic is not there.
inline std::vector<std::string> whole_records(const std::string& content) {
  static const char magic[6] = {'M', 'S', 'M', 'P', '1', '\0'};
  std::vector<std::string> samples;
  if (content.size() < sizeof(magic) ||
      content.compare(0, sizeof(magic), magic, sizeof(magic)) != 0) {
    return samples;
  }
  std::size_t at = sizeof(magic);
  while (content.size() - at >= 4) {
    const auto* b = reinterpret_cast<const unsigned char*>(content.data() + at);
    const std::size_t size = std::size_t{b[0]} << 24 | std::size_t{b[1]} << 16 |
                             std::size_t{b[2]} << 8 | b[3];
    if (size > content.size() - at - 4) break;
    samples.push_back(content.substr(at + 4, size));
    at += 4 + size;
  }
  return samples;
}

// The whole records that libzstd decodes from `bytes` before its first
// error: given all the bytes at once or, when that gives fewer than
// `at_least`, fed one byte at a time.
inline std::vector<std::string> whole_records_before_error(
    const std::string& bytes, std::size_t at_least = 0) {
  std::vector<std::string> samples = whole_records(
      decoded_before_error(bytes, std::max<std::size_t>(bytes.size(), 1)));
  if (samples.size() < at_least) {
    samples = whole_records(decoded_before_error(bytes, 1));
  }
  return samples;
}

}  // namespace tarnwick_test

#endif  // TARNWICK_TESTS_SUPPORT_ZSTD_PREFIX_H_
