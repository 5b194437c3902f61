// The one oracle of state packets, plain and delta, for the tests and the
// fuzz harnesses: what libzstd makes of a packet once its magic is back, and
// whether a decompressor's outcome on it (its message, the state it left)
// is one that the packet format allows.

#ifndef TARNWICK_TESTS_SUPPORT_PACKET_ORACLE_H_
#define TARNWICK_TESTS_SUPPORT_PACKET_ORACLE_H_

#include <zstd.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "tests/support/packet_frames.h"
#include "tests/support/reader_messages.h"
#include "tests/support/zstd.h"

namespace tarnwick_test {

inline const std::string PACKET_TOO_LARGE = "state packet too large";
inline const std::string PACKET_CORRUPT = "corrupt state packet: ";
inline const std::string PACKET_NO_SIZE =
    "corrupt state packet: no content size";

// What a packet's header claims, as zstd reads it, beside a receiver's
// limit.
struct PacketClaim {
  bool readable = false;
  unsigned long long size = 0;
  // Exactly one frame, nothing after it.
  bool one_frame = false;
  // Longer than any packet zstd makes of a state within the limit.
  bool padded = false;
};

inline PacketClaim claim_of(std::string_view packet, std::size_t limit) {
  const std::string frame = FRAME_MAGIC + std::string(packet);
  PacketClaim claim;
  claim.size = ZSTD_getFrameContentSize(frame.data(), frame.size());
  claim.readable = claim.size != ZSTD_CONTENTSIZE_ERROR &&
                   claim.size != ZSTD_CONTENTSIZE_UNKNOWN;
  claim.one_frame =
      ZSTD_findFrameCompressedSize(frame.data(), frame.size()) == frame.size();
  claim.padded = packet.size() > ZSTD_compressBound(limit) - 4;
  return claim;
}

// What libzstd decodes from a packet once its magic is back, into
// `capacity` bytes: the state, or zstd's error name. A delta packet is
// decoded against the pad and `baseline` as raw content
// (ZSTD_decompress_usingDict: the pad's zeros are no dictionary magic), a
// plain one with `dictionary` by a context that has decoded a frame with it
// before, as zstd judges every packet but a context's first: zstd picks its
// sequence decoder by whether the context has just taken the dictionary, and
// the two may judge a damaged block differently. The claim is not looked at.
// `context` may be given, to be reused.
struct ZstdDecode {
  std::string state;
  std::string error;
};

inline ZstdDecode zstd_decode_frame(std::string_view packet,
                                    const ZSTD_DDict* dictionary,
                                    const std::string_view* baseline,
                                    std::size_t capacity,
                                    ZSTD_DCtx* context = nullptr) {
  std::unique_ptr<ZSTD_DCtx, DCtxFree> owned;
  if (context == nullptr) {
    owned.reset(ZSTD_createDCtx());
    context = owned.get();
  }
  const std::string frame = FRAME_MAGIC + std::string(packet);
  ZstdDecode result;
  result.state.assign(capacity, '\0');
  std::size_t code = 0;
  if (baseline == nullptr) {
    // RFC 8878: a single segment, a content size of 0, one last raw block.
    const std::string empty =
        FRAME_MAGIC + std::string("\x20\x00", 2) + raw_block("");
    ZSTD_decompress_usingDDict(context, nullptr, 0, empty.data(), empty.size(),
                               dictionary);
    code = ZSTD_decompress_usingDDict(context, result.state.data(),
                                      result.state.size(), frame.data(),
                                      frame.size(), dictionary);
  } else {
    const std::string history = delta_history(std::string(*baseline));
    code = ZSTD_decompress_usingDict(
        context, result.state.data(), result.state.size(), frame.data(),
        frame.size(), history.data(), history.size());
  }
  if (ZSTD_isError(code)) {
    result.error = ZSTD_getErrorName(code);
    result.state.clear();
  } else {
    result.state.resize(code);
  }
  return result;
}

// What libzstd decodes from a packet within `limit` bytes, as
// zstd_decode_frame does, once its header's claim is checked: the state, or
// why not (zstd's error name, or the claim's fault).
inline ZstdDecode zstd_decode_packet(std::string_view packet,
                                     const ZSTD_DDict* dictionary,
                                     const std::string_view* baseline,
                                     std::size_t limit,
                                     ZSTD_DCtx* context = nullptr) {
  ZstdDecode result;
  const PacketClaim claim = claim_of(packet, limit);
  if (!claim.readable) {
    result.error = "no readable content size";
  } else if (claim.size > limit) {
    result.error = "above the limit";
  } else if (!claim.one_frame) {
    result.error = "not one frame";
  } else if (claim.padded) {
    result.error = "longer than any packet of a state within the limit";
  }
  if (!result.error.empty()) return result;

  result = zstd_decode_frame(packet, dictionary, baseline,
                             static_cast<std::size_t>(claim.size), context);
  if (result.error.empty() && result.state.size() != claim.size) {
    result.error = "fewer bytes than claimed";
    result.state.clear();
  }
  return result;
}

// Empty when a decompressor that ended with `message` (empty for none),
// leaving `state`, within `limit`, did what the format allows on `packet`,
// of which libzstd made `zstd`; otherwise what it did wrong.
inline std::string packet_outcome_fault(const std::string& message,
                                        const std::string& state,
                                        std::string_view packet,
                                        std::size_t limit,
                                        const ZstdDecode& zstd) {
  const PacketClaim claim = claim_of(packet, limit);
  if (message.empty()) {
    if (!zstd.error.empty()) return "decoded what zstd refuses: " + zstd.error;
    if (state != zstd.state) return "decoded other bytes than zstd";
    if (state.size() > limit) return "a state above the limit";
    return "";
  }
  if (!state.empty()) return "a failure left a state behind";
  if (zstd.error.empty()) return "refused what zstd decodes: " + message;
  if (message == PACKET_TOO_LARGE) {
    if (claim.readable && claim.size <= limit &&
        !(claim.one_frame && claim.padded)) {
      return "too large within the limit";
    }
    return "";
  }
  if (message == PACKET_NO_SIZE) {
    return claim.size == ZSTD_CONTENTSIZE_UNKNOWN ? ""
                                                  : "no content size, yet one";
  }
  if (message.compare(0, PACKET_CORRUPT.size(), PACKET_CORRUPT) != 0 ||
      !ReaderMessages::is_zstd_error_name(
          message.substr(PACKET_CORRUPT.size()))) {
    return "unexpected message: " + message;
  }
  if (claim.readable && claim.size > limit) {
    return "corrupt, yet its claim is above the limit: " + message;
  }
  return "";
}

}  // namespace tarnwick_test

#endif  // TARNWICK_TESTS_SUPPORT_PACKET_ORACLE_H_
