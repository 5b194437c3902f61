// Stream packets as docs/state_stream_format.md lays them out, read without
// the library: the header by hand, the packet after it by libzstd with the
// magic put back, against the dictionary or the pad and the baseline. What
// the tests of the stream classes and the receiver's fuzz harness hold the
// library to.

#ifndef TARNWICK_TESTS_SUPPORT_STREAM_PACKETS_H_
#define TARNWICK_TESTS_SUPPORT_STREAM_PACKETS_H_

#include <zstd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "tests/support/packet_frames.h"
#include "tests/support/zstd.h"

namespace tarnwick_test {

struct StreamHeader {
  // Empty when the header is valid; else the text after
  // "corrupt state stream packet: ".
  std::string error;
  bool delta = false;
  std::uint32_t wire_sequence = 0;  // 14 bits
  std::uint32_t distance = 0;
  std::size_t size = 0;
};

inline StreamHeader parse_stream_header(std::string_view packet) {
  StreamHeader header;
  if (packet.size() < 2) {
    header.error = "truncated header";
    return header;
  }
  const auto byte = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(packet[i]));
  };
  const std::uint32_t kind = byte(0) >> 6;
  header.wire_sequence = (byte(0) & 0x3F) << 8 | byte(1);
  header.size = kind == 0 ? 2 : kind == 1 ? 3 : 4;
  if (kind == 3) {
    header.error = "reserved kind";
  } else if (packet.size() < header.size) {
    header.error = "truncated header";
  } else if (kind != 0) {
    header.delta = true;
    header.distance = kind == 1 ? byte(2) : byte(2) << 8 | byte(3);
    if (header.distance == 0) header.error = "zero baseline distance";
  }
  return header;
}

// What libzstd makes of the state packet after a stream header, decoding
// into at most `limit` bytes: the state, or zstd's error name. A delta
// packet is decoded against the pad and `baseline` as raw content
// (ZSTD_decompress_usingDict: the pad's zeros are no dictionary magic), a
// plain one with `dictionary` by a context that has decoded a frame with it
// before, as zstd judges every packet but a context's first.
struct ZstdDecode {
  std::string state;
  std::string error;
};

inline ZstdDecode zstd_decode_packet(std::string_view packet,
                                     const ZSTD_DDict* dictionary,
                                     const std::string* baseline,
                                     std::size_t limit) {
  const std::string frame = FRAME_MAGIC + std::string(packet);
  ZstdDecode result;
  const unsigned long long claim =
      ZSTD_getFrameContentSize(frame.data(), frame.size());
  if (claim == ZSTD_CONTENTSIZE_ERROR || claim == ZSTD_CONTENTSIZE_UNKNOWN) {
    result.error = "no readable content size";
    return result;
  }
  if (claim > limit) {
    result.error = "above the limit";
    return result;
  }
  if (ZSTD_findFrameCompressedSize(frame.data(), frame.size()) !=
      frame.size()) {
    result.error = "not one frame";
    return result;
  }
  const std::unique_ptr<ZSTD_DCtx, DCtxFree> context(ZSTD_createDCtx());
  result.state.assign(static_cast<std::size_t>(claim), '\0');
  std::size_t code = 0;
  if (baseline == nullptr) {
    // RFC 8878: a single segment, a content size of 0, one last raw block.
    const std::string empty =
        FRAME_MAGIC + std::string("\x20\x00", 2) + raw_block("");
    ZSTD_decompress_usingDDict(context.get(), nullptr, 0, empty.data(),
                               empty.size(), dictionary);
    code = ZSTD_decompress_usingDDict(context.get(), result.state.data(),
                                      result.state.size(), frame.data(),
                                      frame.size(), dictionary);
  } else {
    const std::string history = delta_history(*baseline);
    code = ZSTD_decompress_usingDict(
        context.get(), result.state.data(), result.state.size(), frame.data(),
        frame.size(), history.data(), history.size());
  }
  if (ZSTD_isError(code)) {
    result.error = ZSTD_getErrorName(code);
    result.state.clear();
  } else if (code != claim) {
    result.error = "fewer bytes than claimed";
    result.state.clear();
  }
  return result;
}

}  // namespace tarnwick_test

#endif  // TARNWICK_TESTS_SUPPORT_STREAM_PACKETS_H_
