// The readers as they were before they split records while decoding: the
// file read whole, its zstd stream decoded whole, the content split after.
// Kept verbatim in what they check and in what order, as the oracle that the
// one-pass readers must agree with outcome for outcome. Test-only.

#ifndef TARNWICK_TESTS_LOG_READER_ORACLE_H_
#define TARNWICK_TESTS_LOG_READER_ORACLE_H_

#include <zstd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "network/state_samples.h"

namespace log_reader_oracle {

// Turns a log file into its list of samples and a dictionary file into its bytes, throwing
// std::runtime_error with a fixed message on bad input. Both readers pass the file's bytes through
// one decompressor, whose argument names the kind of file in its messages. As decoding ends before
// any content is looked at, a zstd error or truncation wins over a bad magic or a cut record.
struct DStreamFree {
  void operator()(ZSTD_DStream* stream) const { ZSTD_freeDStream(stream); }
};

inline std::string decompress_zstd_stream(const std::string& compressed,
                                          const char* what) {
  const std::unique_ptr<ZSTD_DStream, DStreamFree> context(
      ZSTD_createDStream());
  if (!context) {
    throw std::runtime_error(std::string("could not allocate zstd ") + what +
                             " decompressor");
  }
  std::string content;
  std::vector<char> buffer(ZSTD_DStreamOutSize());
  ZSTD_inBuffer input{compressed.data(), compressed.size(), 0};
  // No input counts as complete and yields empty content, so an empty sample file fails on its
  // magic, not as truncated.
  bool complete = compressed.empty();
  while (input.pos < input.size) {
    ZSTD_outBuffer output{buffer.data(), buffer.size(), 0};
    const std::size_t code =
        ZSTD_decompressStream(context.get(), &output, &input);
    if (ZSTD_isError(code)) {
      throw std::runtime_error(
          std::string("zstd ") + what +
          " decompression failed: " + ZSTD_getErrorName(code));
    }
    content.append(buffer.data(), output.pos);
    // Zero means a frame has just ended and been flushed. Further input starts another frame, so
    // only the last call decides, and joined frames decode as one content.
    complete = code == 0;
  }
  if (!complete) {
    throw std::runtime_error(std::string("truncated zstd ") + what);
  }
  return content;
}

inline std::vector<std::string> read_state_sample_file(
    const std::string& path, std::uint64_t max_samples = 0) {
  // The whole-file read itself is unchanged and shared.
  const std::string content =
      decompress_zstd_stream(Network::read_file_bytes(path), "sample file");
  // The six bytes compared include the literal's closing NUL.
  if (content.size() < 6 || std::memcmp(content.data(), "MSMP1", 6) != 0) {
    throw std::runtime_error("bad state sample file magic");
  }
  std::vector<std::string> samples;
  std::uint64_t position = 6;
  const std::uint64_t length = content.size();
  while (position < length) {
    // Checked before the next record is parsed, so a cut record beyond the limit goes unreported;
    // 0 means no limit.
    if (max_samples != 0 && samples.size() >= max_samples) break;
    if (position + 4 > length) {
      throw std::runtime_error("truncated state sample record");
    }
    const auto* b =
        reinterpret_cast<const unsigned char*>(content.data() + position);
    // Big-endian length: bytes 0, 0, 1, 2 give 258. Unsigned bytes avoid sign extension, and 64
    // bits keep the sum below from wrapping.
    const std::uint64_t payload = std::uint64_t{b[0]} << 24 |
                                  std::uint64_t{b[1]} << 16 |
                                  std::uint64_t{b[2]} << 8 | b[3];
    const std::uint64_t end = position + 4 + payload;
    if (end > length) throw std::runtime_error("truncated state sample record");
    samples.emplace_back(content.data() + position + 4,
                         static_cast<std::size_t>(payload));
    position = end;
  }
  return samples;
}

inline std::string read_state_dictionary_file(const std::string& path) {
  std::string bytes = Network::read_file_bytes(path);
  // Files shorter than the zstd frame magic, or without it, are returned unchanged as raw
  // dictionaries.
  if (bytes.size() >= 4 &&
      std::memcmp(bytes.data(), "\x28\xB5\x2F\xFD", 4) == 0) {
    return decompress_zstd_stream(bytes, "dictionary file");
  }
  return bytes;
}

}  // namespace log_reader_oracle

#endif  // TARNWICK_TESTS_LOG_READER_ORACLE_H_
