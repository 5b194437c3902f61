// Helpers of the fuzz harnesses: the library reads whole files, so each input
// goes to a scratch file first; what a read should give is stated here again,
// independently of the library, as the log format defines it.

#ifndef TARNWICK_FUZZ_FUZZ_SUPPORT_H_
#define TARNWICK_FUZZ_FUZZ_SUPPORT_H_

#include <zstd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tests/support/scratch.h"

namespace FuzzSupport {

[[noreturn]] inline void fail(const std::string& what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what.c_str());
  std::abort();
}

// One file per harness process, in a scratch directory of its own, in memory
// when /dev/shm can take it.
class ScratchFile {
 public:
  explicit ScratchFile(const std::string& name) : path_(dir_.file(name)) {}

  const std::string& path() const { return path_; }

  void write(const void* data, std::size_t size) const {
    tarnwick_test::write_file(
        path_, std::string(static_cast<const char*>(data), size));
  }

 private:
  const tarnwick_test::TempDir dir_{tarnwick_test::memory_temp_parent(),
                                    "tarnwick-fuzz"};
  const std::string path_;
};

// What reading a log's content must give: its samples (at most `max_samples`
// when that is not 0), or the one message that the first fault calls for.
using ParseResult = std::variant<std::vector<std::string>, std::string>;

inline ParseResult parse_log_content(const std::string& content,
                                     std::uint64_t max_samples) {
  static const char magic[6] = {'M', 'S', 'M', 'P', '1', '\0'};
  if (content.size() < sizeof(magic) ||
      content.compare(0, sizeof(magic), magic, sizeof(magic)) != 0) {
    return std::string("bad state sample file magic");
  }
  std::vector<std::string> samples;
  std::size_t rest = content.size() - sizeof(magic);
  const unsigned char* at =
      reinterpret_cast<const unsigned char*>(content.data()) + sizeof(magic);
  while (rest > 0 && (max_samples == 0 || samples.size() < max_samples)) {
    if (rest < 4) return std::string("truncated state sample record");
    const std::uint64_t length = std::uint64_t{at[0]} << 24 |
                                 std::uint64_t{at[1]} << 16 |
                                 std::uint64_t{at[2]} << 8 | at[3];
    if (length > rest - 4) return std::string("truncated state sample record");
    samples.emplace_back(reinterpret_cast<const char*>(at + 4), length);
    at += 4 + length;
    rest -= 4 + length;
  }
  return samples;
}

// The joined content of the zstd frames in `bytes`, decoded frame by frame
// with zstd's one-shot API; nothing when a frame is bad, cut short or does not
// record its size.
inline std::optional<std::string> decompress_frames(const std::string& bytes) {
  std::string content;
  std::size_t at = 0;
  while (at < bytes.size()) {
    const char* frame = bytes.data() + at;
    const std::size_t left = bytes.size() - at;
    const std::size_t frame_size = ZSTD_findFrameCompressedSize(frame, left);
    if (ZSTD_isError(frame_size)) return std::nullopt;
    const unsigned long long size = ZSTD_getFrameContentSize(frame, left);
    if (size == ZSTD_CONTENTSIZE_UNKNOWN || size == ZSTD_CONTENTSIZE_ERROR ||
        size > (std::uint64_t{1} << 30)) {
      return std::nullopt;
    }
    std::string part(static_cast<std::size_t>(size), '\0');
    const std::size_t got =
        ZSTD_decompress(part.data(), part.size(), frame, frame_size);
    if (ZSTD_isError(got) || got != part.size()) return std::nullopt;
    content += part;
    at += frame_size;
  }
  return content;
}

}  // namespace FuzzSupport

#endif  // TARNWICK_FUZZ_FUZZ_SUPPORT_H_
