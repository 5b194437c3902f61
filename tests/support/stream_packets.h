// Stream packets as docs/state_stream_format.md lays them out, read without
// the library: the header by hand, the baseline and sequence number reckoned
// from the wire bits, and a patch applied byte by byte; the state packet
// after a plain or delta header is packet_oracle.h's. What the tests of the
// stream classes and the receiver's fuzz harness hold the library to.

#ifndef TARNWICK_TESTS_SUPPORT_STREAM_PACKETS_H_
#define TARNWICK_TESTS_SUPPORT_STREAM_PACKETS_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "network/error.h"
#include "tests/support/packet_oracle.h"

namespace tarnwick_test {

struct StreamHeader {
  // Empty when the header is valid; else the text after
  // "corrupt state stream packet: ".
  std::string error;
  bool plain = false;
  bool delta = false;
  bool patch = false;
  std::uint32_t wire_sequence = 0;  // 14 bits
  std::uint64_t sequence = 0;       // plain packets only
  std::uint32_t dictionary = 0;     // plain packets only
  std::uint32_t distance = 0;
  std::size_t size = 0;
};

inline StreamHeader parse_stream_header(std::string_view packet) {
  StreamHeader header;
  const auto byte = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(packet[i]));
  };
  if (packet.size() < 3) {
    header.error = "truncated header";
    return header;
  }
  const std::uint32_t kind = byte(0) >> 6;
  header.wire_sequence = (byte(0) & 0x3F) << 8 | byte(1);
  if (kind == 0) {
    header.plain = true;
    const std::uint32_t count = byte(2) >> 5;
    if ((byte(2) & 0x1F) != 0x08) {
      header.error = "bad plain header";
      return header;
    }
    header.size = 3 + count + 4;
    if (packet.size() < header.size) {
      header.error = "truncated header";
      return header;
    }
    // The bytes after the low 14 bits hold at most 50 more.
    std::uint64_t high = 0;
    for (std::uint32_t i = 0; i < count; ++i) high = high * 256 + byte(3 + i);
    if (high >= std::uint64_t{1} << 50) {
      header.error = "bad plain header";
      return header;
    }
    header.sequence = high * 16384 + header.wire_sequence;
    for (std::uint32_t i = 0; i < 4; ++i) {
      header.dictionary = header.dictionary << 8 | byte(3 + count + i);
    }
    return header;
  }
  std::size_t at = 2;
  if (kind == 3) {
    header.patch = true;
    if (byte(2) == 0) at = 3;
  } else {
    header.delta = true;
  }
  const bool two_bytes = kind == 2 || (kind == 3 && at == 3);
  header.size = at + (two_bytes ? 2 : 1);
  if (packet.size() < header.size) {
    header.error = "truncated header";
    return header;
  }
  header.distance = two_bytes ? byte(at) << 8 | byte(at + 1) : byte(at);
  if (header.distance == 0) {
    header.error = "zero baseline distance";
  } else if (header.distance > 8191) {
    header.error = "baseline too far";
  }
  return header;
}

// The baseline of a delta or patch packet with low bits `wire` and distance
// `distance` to a receiver whose newest decoded number is `newest`: the
// newest number up to `newest` whose low 14 bits are wire - distance. False
// when it would be below 0.
inline bool reckon_baseline(std::uint32_t wire, std::uint32_t distance,
                            std::uint64_t newest, std::uint64_t& baseline) {
  const std::uint64_t low = (wire + 16384 - distance) % 16384;
  const std::uint64_t behind = (newest % 16384 + 16384 - low) % 16384;
  if (behind > newest) return false;
  baseline = newest - behind;
  return true;
}

// The state a patch makes of `baseline`, or an error: "too large" past
// `limit`, "bad patch" for anything the format refuses.
struct PatchResult {
  std::string error;
  std::string state;
};

inline PatchResult apply_patch(std::string_view patch,
                               std::string_view baseline, std::size_t limit) {
  PatchResult result;
  if (patch.empty()) {
    if (baseline.size() > limit) {
      result.error = "too large";
    } else {
      result.state = std::string(baseline);
    }
    return result;
  }
  std::size_t at = 0;
  bool bad = false;
  // At most 10 bytes, and no bit past the 64th.
  const auto varint = [&]() -> std::uint64_t {
    std::uint64_t value = 0;
    for (int i = 0;; ++i) {
      if (at >= patch.size() || i == 10) {
        bad = true;
        return 0;
      }
      const std::uint64_t b = static_cast<unsigned char>(patch[at++]);
      if (i == 9 && (b & 0x7F) > 1) bad = true;
      value += (b & 0x7F) << (7 * i);
      if ((b & 0x80) == 0) return value;
    }
  };
  const std::uint64_t change = varint();
  if (bad) return {"bad patch", ""};
  std::uint64_t size = baseline.size();
  if (change % 2 == 0) {
    if (change / 2 > UINT64_MAX - size) return {"bad patch", ""};
    size += change / 2;
  } else {
    if (change / 2 + 1 > size) return {"bad patch", ""};
    size -= change / 2 + 1;
  }
  if (size > limit) return {"too large", ""};
  std::string state(baseline.substr(0, static_cast<std::size_t>(size)));
  state.resize(static_cast<std::size_t>(size), '\0');
  std::size_t position = 0;
  while (at < patch.size()) {
    const std::uint64_t equal = varint();
    const std::uint64_t replaced = varint();
    if (bad) return {"bad patch", ""};
    if (equal > state.size() - position ||
        replaced > state.size() - position - equal ||
        replaced > patch.size() - at) {
      return {"bad patch", ""};
    }
    position += static_cast<std::size_t>(equal);
    for (std::uint64_t i = 0; i < replaced; ++i)
      state[position++] = patch[at++];
  }
  result.state = std::move(state);
  return result;
}

inline const std::string STREAM_CORRUPT = "corrupt state stream packet: ";
inline const std::string UNKNOWN_BASELINE = "unknown state stream baseline";
inline const std::string STALE_PACKET = "stale state stream packet";
inline const std::string WRONG_DICTIONARY =
    "state stream packet of another dictionary";

// The kind of error that a receiver's message comes with.
inline Network::ErrorKind stream_error_kind(const std::string& message) {
  if (message == UNKNOWN_BASELINE) return Network::ErrorKind::UnknownBaseline;
  if (message == STALE_PACKET) return Network::ErrorKind::StalePacket;
  if (message == WRONG_DICTIONARY) return Network::ErrorKind::WrongDictionary;
  if (message == PACKET_TOO_LARGE) return Network::ErrorKind::SizeOutOfRange;
  if (message == "state packet buffer too small") {
    return Network::ErrorKind::BufferTooSmall;
  }
  return Network::ErrorKind::CorruptPacket;
}

// The first 8 hex digits of a dictionary id, as a plain packet names it.
inline std::uint32_t dictionary_check(const std::string& id) {
  return static_cast<std::uint32_t>(std::stoul(id.substr(0, 8), nullptr, 16));
}

// The state in `packet`, which a sender made as state `sequence`, decoded
// without the library from what was sent: the header read by hand, a patch
// applied to baseline_of(its baseline's number), a plain or delta packet
// decoded by libzstd with `dictionary` or against that baseline. `error`
// says what did not hold, a header that names another number or another
// dictionary than `check` included.
template <typename BaselineOf>
ZstdDecode decode_sent_packet(std::string_view packet, std::uint64_t sequence,
                              const BaselineOf& baseline_of,
                              const ZSTD_DDict* dictionary, std::uint32_t check,
                              std::size_t limit) {
  ZstdDecode decoded;
  const StreamHeader header = parse_stream_header(packet);
  if (!header.error.empty()) {
    decoded.error = header.error;
  } else if (header.wire_sequence != sequence % 16384) {
    decoded.error = "another number on the wire";
  } else if (header.plain &&
             (header.sequence != sequence || header.dictionary != check)) {
    decoded.error = "another number or dictionary in the plain header";
  } else if (!header.plain && header.distance > sequence) {
    decoded.error = "a baseline before the stream's first state";
  }
  if (!decoded.error.empty()) return decoded;
  const std::string_view body = packet.substr(header.size);
  if (header.patch) {
    const PatchResult patched =
        apply_patch(body, baseline_of(sequence - header.distance), limit);
    decoded.state = patched.state;
    decoded.error = patched.error;
    return decoded;
  }
  std::string_view baseline_bytes;
  const std::string_view* baseline = nullptr;
  if (header.delta) {
    baseline_bytes = baseline_of(sequence - header.distance);
    baseline = &baseline_bytes;
  }
  return zstd_decode_packet(body, dictionary, baseline, limit);
}

// A receiver as the format document has it: the states it holds, and what
// it makes of the next packet.
class StreamModel {
 public:
  StreamModel(std::size_t history, std::uint32_t dictionary)
      : history_(history), dictionary_(dictionary) {}

  // What a packet comes to. `message` is set when the stream's own rules
  // refuse it, or when its patch does; otherwise `zstd_body` is set when
  // the state is zstd's to decode from the body (against `baseline` for a
  // delta packet), and `state` holds a patch's state.
  struct Expected {
    std::string message;
    bool zstd_body = false;
    std::string_view body;
    const std::string* baseline = nullptr;
    std::string state;
    std::uint64_t sequence = 0;
  };

  Expected expect(std::string_view packet, std::size_t limit) const {
    Expected expected;
    const StreamHeader header = parse_stream_header(packet);
    if (!header.error.empty()) {
      expected.message = STREAM_CORRUPT + header.error;
      return expected;
    }
    expected.body = packet.substr(header.size);
    if (header.plain) {
      if (header.dictionary != dictionary_) {
        expected.message = WRONG_DICTIONARY;
        return expected;
      }
      expected.zstd_body = true;
      expected.sequence = header.sequence;
      return expected;
    }
    std::uint64_t base = 0;
    if (!has_newest_ ||
        !reckon_baseline(header.wire_sequence, header.distance, newest_,
                         base) ||
        base > UINT64_MAX - header.distance) {
      expected.message = UNKNOWN_BASELINE;
      return expected;
    }
    expected.sequence = base + header.distance;
    if (expected.sequence < newest_ && newest_ - expected.sequence >= 8192) {
      expected.message = STALE_PACKET;
      return expected;
    }
    if (!holds(base)) {
      expected.message = UNKNOWN_BASELINE;
      return expected;
    }
    expected.baseline = &states_.at(base);
    if (header.delta) {
      expected.zstd_body = true;
      return expected;
    }
    const PatchResult patched =
        apply_patch(expected.body, *expected.baseline, limit);
    if (patched.error == "bad patch") {
      expected.message = STREAM_CORRUPT + "bad patch";
    } else if (!patched.error.empty()) {
      expected.message = PACKET_TOO_LARGE;
    } else {
      expected.state = patched.state;
    }
    return expected;
  }

  bool holds(std::uint64_t sequence) const {
    return has_newest_ && sequence <= newest_ &&
           newest_ - sequence < history_ && states_.count(sequence) != 0;
  }
  const std::string& state(std::uint64_t sequence) const {
    return states_.at(sequence);
  }
  std::uint64_t newest() const { return newest_; }
  bool acknowledgement(std::uint64_t& sequence) const {
    if (has_newest_) sequence = newest_;
    return has_newest_;
  }

  void decoded(std::uint64_t sequence, const std::string& state) {
    const bool newer = !has_newest_ || sequence > newest_;
    if (history_ > 0 && !holds(sequence) &&
        (newer || newest_ - sequence < history_)) {
      states_[sequence] = state;
    }
    if (newer) {
      newest_ = sequence;
      has_newest_ = true;
    }
    while (!states_.empty() && newest_ - states_.begin()->first >= history_) {
      states_.erase(states_.begin());
    }
  }
  const std::map<std::uint64_t, std::string>& states() const { return states_; }

 private:
  std::size_t history_;
  std::uint32_t dictionary_;
  std::map<std::uint64_t, std::string> states_;
  std::uint64_t newest_ = 0;
  bool has_newest_ = false;
};

}  // namespace tarnwick_test

#endif  // TARNWICK_TESTS_SUPPORT_STREAM_PACKETS_H_
