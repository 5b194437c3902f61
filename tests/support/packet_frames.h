// Pieces of zstd frames written out by hand as RFC 8878 lays them out, for
// the tests of state packets: the magic a packet lacks, raw blocks and the
// header that claims a content size. Nothing here comes from zstd's encoder.

#ifndef TARNWICK_TESTS_SUPPORT_PACKET_FRAMES_H_
#define TARNWICK_TESTS_SUPPORT_PACKET_FRAMES_H_

#include <cstdint>
#include <string>

namespace tarnwick_test {

// The frame magic 0xFD2FB528, little-endian, that a packet's frame lacks.
inline const std::string FRAME_MAGIC("\x28\xB5\x2F\xFD", 4);

// What a delta packet's frame refers to: 8 zero bytes, then the baseline.
inline std::string delta_history(const std::string& baseline) {
  return std::string(8, '\0') + baseline;
}

// A raw block of `bytes`, the frame's last unless `last` is false.
inline std::string raw_block(const std::string& bytes, bool last = true) {
  const std::uint32_t header =
      static_cast<std::uint32_t>(bytes.size()) << 3 | (last ? 1 : 0);
  return std::string{static_cast<char>(header & 0xFF),
                     static_cast<char>(header >> 8 & 0xFF),
                     static_cast<char>(header >> 16 & 0xFF)} +
         bytes;
}

// A packet's header (single segment, the 8-byte content size field, no
// dictionary id, no checksum) claiming `size`.
inline std::string claiming(std::uint64_t size) {
  std::string header(1, '\xE0');
  for (int byte = 0; byte < 8; ++byte) {
    header += static_cast<char>(size >> (8 * byte) & 0xFF);
  }
  return header;
}

}  // namespace tarnwick_test

#endif  // TARNWICK_TESTS_SUPPORT_PACKET_FRAMES_H_
