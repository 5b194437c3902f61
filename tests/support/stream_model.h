// Both ends of a state stream as docs/state_stream_format.md describes them,
// written from that document (and state_packet_format.md, which it refers to
// for the packets after a plain or delta header) with plain zstd calls and
// nothing of the library: a receiver that reads each header by hand, places
// the packet by its wire bits, applies a patch with every bound the document
// lists and decodes the rest with libzstd, and says what it makes of the
// packet (a sequence number and a state, or the message and kind of its
// refusal); and the bookkeeping of a sender, which says what baseline its
// next packet must name, and the patch it would write. What the pair test
// and the pair fuzz harness hold StateStreamSender and StateStreamReceiver
// to.

#ifndef TARNWICK_TESTS_SUPPORT_STREAM_MODEL_H_
#define TARNWICK_TESTS_SUPPORT_STREAM_MODEL_H_

#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "network/error.h"
#include "tests/support/zstd.h"

namespace tarnwick_test {

// The first 32 bits of a raw dictionary's id: its FNV-1a hash with the
// format's offset basis, of which the id is the 16 hex digits.
inline std::uint32_t model_dictionary_check(std::string_view raw) {
  std::uint64_t h = 0x14650fb0739d0383U;
  for (const char byte : raw) {
    h ^= static_cast<unsigned char>(byte);
    h *= 0x100000001b3U;
  }
  return static_cast<std::uint32_t>(h >> 32);
}

struct ModelHeader {
  enum Kind { plain, delta, patch } kind = plain;
  // Empty when the header is valid; else the text after
  // "corrupt state stream packet: ".
  std::string fault;
  std::uint32_t low = 0;
  std::uint64_t sequence = 0;
  std::uint32_t dictionary = 0;
  std::uint32_t distance = 0;
  std::size_t size = 0;
};

inline ModelHeader read_model_header(std::string_view packet) {
  ModelHeader header;
  const auto at = [&](std::size_t i) -> std::uint32_t {
    return static_cast<unsigned char>(packet[i]);
  };
  const auto fault = [&](const char* what) {
    header.fault = what;
    return header;
  };
  if (packet.size() < 2) return fault("truncated header");
  header.low = (at(0) & 0x3F) << 8 | at(1);
  const std::uint32_t kind = at(0) >> 6;
  if (packet.size() < 3) return fault("truncated header");
  if (kind == 0) {
    if ((at(2) & 0x1F) != 0x08) return fault("bad plain header");
    const std::uint32_t bytes = at(2) >> 5;
    header.size = 3 + bytes + 4;
    if (packet.size() < header.size) return fault("truncated header");
    std::uint64_t high = 0;
    for (std::uint32_t i = 0; i < bytes; ++i) high = high << 8 | at(3 + i);
    if (high >= std::uint64_t{1} << 50) return fault("bad plain header");
    header.sequence = high << 14 | header.low;
    for (std::uint32_t i = 0; i < 4; ++i) {
      header.dictionary = header.dictionary << 8 | at(3 + bytes + i);
    }
    return header;
  }
  bool wide = kind == 2;
  std::size_t field = 2;
  header.kind = kind == 3 ? ModelHeader::patch : ModelHeader::delta;
  if (kind == 3 && at(2) == 0) {
    wide = true;
    field = 3;
  }
  header.size = field + (wide ? 2 : 1);
  if (packet.size() < header.size) return fault("truncated header");
  header.distance = wide ? at(field) << 8 | at(field + 1) : at(field);
  if (header.distance == 0) return fault("zero baseline distance");
  if (header.distance > 8191) return fault("baseline too far");
  return header;
}

// A varint of the patch format at `at` within `bytes`: false when it runs
// past them, or past 64 bits (more than 10 bytes, or a tenth above 1).
inline bool read_model_varint(std::string_view bytes, std::size_t& at,
                              std::uint64_t& value) {
  value = 0;
  for (unsigned i = 0; i < 10; ++i) {
    if (at >= bytes.size()) return false;
    const std::uint64_t byte = static_cast<unsigned char>(bytes[at++]);
    if (i == 9 && byte > 1) return false;
    value |= (byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) return true;
  }
  return false;
}

inline void write_model_varint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out += static_cast<char>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  out += static_cast<char>(value);
}

// The patch that the document's sender writes of `state` against
// `baseline`: the change of length, then a run from each byte that differs
// from the baseline (cut or extended with zeros) up to the next 3 equal
// bytes.
inline std::string model_patch(std::string_view state,
                               std::string_view baseline) {
  std::string patch;
  if (state == baseline) return patch;
  if (state.size() >= baseline.size()) {
    write_model_varint(patch, 2 * (std::uint64_t{state.size()} -
                                   std::uint64_t{baseline.size()}));
  } else {
    write_model_varint(
        patch,
        2 * (std::uint64_t{baseline.size()} - std::uint64_t{state.size()}) - 1);
  }
  const auto differs = [&](std::size_t i) {
    const char old = i < baseline.size() ? baseline[i] : '\0';
    return state[i] != old;
  };
  std::size_t done = 0;
  std::size_t i = 0;
  while (i < state.size()) {
    if (!differs(i)) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    std::size_t end = i;  // one past the last byte that differs
    while (i < state.size()) {
      if (differs(i)) {
        end = ++i;
        continue;
      }
      std::size_t same = i;
      while (same < state.size() && !differs(same) && same - i < 3) ++same;
      if (same - i >= 3 || same == state.size()) break;
      i = same;
    }
    write_model_varint(patch, start - done);
    write_model_varint(patch, end - start);
    patch.append(state.substr(start, end - start));
    done = end;
    i = end;
  }
  return patch;
}

// What a receiver made of a packet: a state under its number, or a refusal.
struct ModelVerdict {
  bool accepted = false;
  std::uint64_t sequence = 0;
  std::string state;
  std::string message;
  Network::ErrorKind kind = Network::ErrorKind::CorruptPacket;
  // Of a packet whose header was read: what it was.
  ModelHeader header;
  // Of a delta or patch packet placed in the stream: its baseline's number.
  std::uint64_t baseline = 0;
};

inline bool operator==(const ModelVerdict& a, const ModelVerdict& b) {
  return a.accepted == b.accepted && a.message == b.message &&
         (!a.accepted || (a.sequence == b.sequence && a.state == b.state)) &&
         (a.accepted || a.kind == b.kind);
}

inline std::string describe(const ModelVerdict& verdict) {
  if (!verdict.accepted) {
    return std::string("refused (") + Network::error_kind_name(verdict.kind) +
           ") \"" + verdict.message + "\"";
  }
  return "state " + std::to_string(verdict.sequence) + " of " +
         std::to_string(verdict.state.size()) + " bytes";
}

// The receiver of the format document, holding the states it decoded within
// `history` of the newest.
class StreamReceiverModel {
 public:
  StreamReceiverModel(const std::string& raw_dictionary,
                      std::size_t max_state_size, std::size_t history)
      : check_(model_dictionary_check(raw_dictionary)),
        dictionary_(
            ZSTD_createDDict(raw_dictionary.data(), raw_dictionary.size())),
        context_(ZSTD_createDCtx()),
        limit_(max_state_size),
        history_(history) {
    if (!dictionary_ || !context_) throw std::bad_alloc();
  }

  // What the packet comes to for a caller whose buffer holds `capacity`
  // bytes (SIZE_MAX: a string that grows), and then keeps a state decoded.
  ModelVerdict receive(std::string_view packet,
                       std::size_t capacity = SIZE_MAX) {
    ModelVerdict verdict = judge(packet, capacity);
    if (verdict.accepted) keep(verdict.sequence, verdict.state);
    return verdict;
  }

  // Whether a delta or patch packet's baseline is missing, as needs_plain()
  // tells, is the one thing judging a packet changes.
  ModelVerdict judge(std::string_view packet, std::size_t capacity = SIZE_MAX) {
    ModelVerdict verdict;
    verdict.header = read_model_header(packet);
    const ModelHeader& header = verdict.header;
    const auto refuse = [&](std::string message, Network::ErrorKind kind) {
      verdict.message = std::move(message);
      verdict.kind = kind;
      return verdict;
    };
    if (!header.fault.empty()) {
      return refuse("corrupt state stream packet: " + header.fault,
                    Network::ErrorKind::CorruptPacket);
    }
    const std::string_view body = packet.substr(header.size);
    const std::string* baseline = nullptr;
    if (header.kind == ModelHeader::plain) {
      if (header.dictionary != check_) {
        return refuse("state stream packet of another dictionary",
                      Network::ErrorKind::WrongDictionary);
      }
      verdict.sequence = header.sequence;
    } else {
      const std::uint64_t low = (header.low + 16384 - header.distance) % 16384;
      const std::uint64_t behind = (newest_ + 16384 - low % 16384) % 16384;
      if (!decoded_ || behind > newest_) {
        needs_plain_ = true;
        return refuse("unknown state stream baseline",
                      Network::ErrorKind::UnknownBaseline);
      }
      const std::uint64_t base = newest_ - behind;
      verdict.baseline = base;
      verdict.sequence = base + header.distance;
      if (verdict.sequence < newest_ && newest_ - verdict.sequence >= 8192) {
        return refuse("stale state stream packet",
                      Network::ErrorKind::StalePacket);
      }
      if (!holds(base)) {
        needs_plain_ = true;
        return refuse("unknown state stream baseline",
                      Network::ErrorKind::UnknownBaseline);
      }
      baseline = &states_.at(base);
    }
    // Placed: whatever follows, the receiver is no longer missing a
    // baseline.
    needs_plain_ = false;
    std::string error;
    if (header.kind == ModelHeader::patch) {
      error = apply_patch(body, *baseline, capacity, verdict.state);
    } else {
      error = decode_frame(body, baseline, capacity, verdict.state);
    }
    if (!error.empty()) {
      verdict.state.clear();
      Network::ErrorKind kind = Network::ErrorKind::CorruptPacket;
      if (error == "state packet too large") {
        kind = Network::ErrorKind::SizeOutOfRange;
      } else if (error == "state packet buffer too small") {
        kind = Network::ErrorKind::BufferTooSmall;
      }
      return refuse(error, kind);
    }
    verdict.accepted = true;
    return verdict;
  }

  bool holds(std::uint64_t sequence) const {
    return decoded_ && sequence <= newest_ && newest_ - sequence < history_ &&
           states_.count(sequence) != 0;
  }
  bool acknowledgement(std::uint64_t& sequence) const {
    if (decoded_) sequence = newest_;
    return decoded_;
  }
  bool needs_plain() const { return needs_plain_; }
  std::uint64_t newest() const { return newest_; }
  const std::map<std::uint64_t, std::string>& states() const { return states_; }

 private:
  void keep(std::uint64_t sequence, const std::string& state) {
    if (!decoded_ || sequence > newest_) {
      newest_ = sequence;
      decoded_ = true;
    }
    // A repeat keeps the copy held; a late state within the window is
    // taken.
    if (newest_ - sequence < history_ && states_.count(sequence) == 0) {
      states_.emplace(sequence, state);
    }
    while (!states_.empty() && newest_ - states_.begin()->first >= history_) {
      states_.erase(states_.begin());
    }
  }

  // "Patch packets": the checks in the document's order, each before a
  // byte is written.
  std::string apply_patch(std::string_view patch, const std::string& baseline,
                          std::size_t capacity, std::string& state) const {
    const std::string bad = "corrupt state stream packet: bad patch";
    std::uint64_t length = baseline.size();
    std::size_t at = 0;
    if (!patch.empty()) {
      std::uint64_t change = 0;
      if (!read_model_varint(patch, at, change)) return bad;
      if (change % 2 == 1) {
        const std::uint64_t less = change / 2 + 1;
        if (less > length) return bad;
        length -= less;
      } else if (change / 2 > UINT64_MAX - length) {
        // Past 64 bits is past every limit.
        return "state packet too large";
      } else {
        length += change / 2;
      }
    }
    if (length > limit_) return "state packet too large";
    if (length > capacity) return "state packet buffer too small";
    std::uint64_t position = 0;
    std::size_t begin = at;
    // Every run checked before the state is made.
    while (at < patch.size()) {
      std::uint64_t equal = 0;
      std::uint64_t replaced = 0;
      if (!read_model_varint(patch, at, equal) ||
          !read_model_varint(patch, at, replaced)) {
        return bad;
      }
      if (equal > length - position || replaced > length - position - equal ||
          replaced > patch.size() - at) {
        return bad;
      }
      position += equal + replaced;
      at += static_cast<std::size_t>(replaced);
    }
    state.assign(baseline, 0, std::min<std::uint64_t>(length, baseline.size()));
    state.resize(static_cast<std::size_t>(length), '\0');
    position = 0;
    at = begin;
    while (at < patch.size()) {
      std::uint64_t equal = 0;
      std::uint64_t replaced = 0;
      read_model_varint(patch, at, equal);
      read_model_varint(patch, at, replaced);
      position += equal;
      state.replace(static_cast<std::size_t>(position),
                    static_cast<std::size_t>(replaced), patch.data() + at,
                    static_cast<std::size_t>(replaced));
      position += replaced;
      at += static_cast<std::size_t>(replaced);
    }
    return "";
  }

  // What a frame header (RFC 8878, 3.1.1.1) claims, read by hand: whether
  // the header is all there, whether it has a content size, and which.
  struct FrameClaim {
    bool whole = false;
    bool present = false;
    std::uint64_t size = 0;
  };
  static FrameClaim claim_of(std::string_view frame) {
    FrameClaim claim;
    if (frame.empty()) return claim;
    const unsigned descriptor = static_cast<unsigned char>(frame[0]);
    const bool single = (descriptor & 0x20) != 0;
    static constexpr std::size_t ID_BYTES[] = {0, 1, 2, 4};
    static constexpr std::size_t SIZE_BYTES[] = {0, 2, 4, 8};
    std::size_t size_bytes = SIZE_BYTES[descriptor >> 6];
    if (size_bytes == 0 && single) size_bytes = 1;
    const std::size_t at = 1 + (single ? 0 : 1) + ID_BYTES[descriptor & 3];
    claim.present = size_bytes != 0;
    if (frame.size() < at + size_bytes) return claim;
    claim.whole = true;
    for (std::size_t i = size_bytes; i-- > 0;) {
      claim.size = claim.size << 8 | static_cast<unsigned char>(frame[at + i]);
    }
    if (size_bytes == 2) claim.size += 256;
    return claim;
  }

  // "Reading a packet" of state_packet_format.md, with the magic put back:
  // the claimed size from the frame header, the frame's end, the longest
  // packet, the caller's buffer, then zstd.
  std::string decode_frame(std::string_view body, const std::string* baseline,
                           std::size_t capacity, std::string& state) {
    const std::string corrupt = "corrupt state packet: ";
    const std::string frame =
        std::string("\x28\xB5\x2F\xFD", 4) + std::string(body);
    const FrameClaim claim = claim_of(body);
    const unsigned long long size =
        ZSTD_getFrameContentSize(frame.data(), frame.size());
    // zstd's value for an error is also a size a header can hold.
    if (size == ZSTD_CONTENTSIZE_ERROR &&
        !(claim.whole && claim.present && claim.size == size)) {
      const std::size_t code =
          ZSTD_findFrameCompressedSize(frame.data(), frame.size());
      return corrupt + (ZSTD_isError(code) ? ZSTD_getErrorName(code)
                                           : "a header zstd cannot read");
    }
    if (!claim.present) return corrupt + "no content size";
    if (claim.size > limit_) return "state packet too large";
    const std::size_t end =
        ZSTD_findFrameCompressedSize(frame.data(), frame.size());
    if (ZSTD_isError(end)) return corrupt + ZSTD_getErrorName(end);
    if (end != frame.size()) {
      return corrupt + ZSTD_getErrorString(ZSTD_error_srcSize_wrong);
    }
    if (body.size() > ZSTD_compressBound(limit_) - 4) {
      return "state packet too large";
    }
    if (claim.size > capacity) return "state packet buffer too small";
    state.assign(static_cast<std::size_t>(claim.size), '\0');
    std::size_t code = 0;
    if (baseline == nullptr) {
      // A context that has just taken the dictionary may judge a damaged
      // first block otherwise than one in use: use it once first.
      const char empty[] = {'\x28', '\xB5', '\x2F', '\xFD', '\x20',
                            '\x00', '\x01', '\x00', '\x00'};
      ZSTD_decompress_usingDDict(context_.get(), nullptr, 0, empty,
                                 sizeof empty, dictionary_.get());
      code = ZSTD_decompress_usingDDict(context_.get(), state.data(),
                                        state.size(), frame.data(),
                                        frame.size(), dictionary_.get());
    } else {
      const std::string history = std::string(8, '\0') + *baseline;
      code = ZSTD_decompress_usingDict(context_.get(), state.data(),
                                       state.size(), frame.data(), frame.size(),
                                       history.data(), history.size());
    }
    if (ZSTD_isError(code)) return corrupt + ZSTD_getErrorName(code);
    if (code != state.size()) {
      return corrupt + ZSTD_getErrorString(ZSTD_error_corruption_detected);
    }
    return "";
  }

  std::uint32_t check_;
  std::unique_ptr<ZSTD_DDict, DDictFree> dictionary_;
  std::unique_ptr<ZSTD_DCtx, DCtxFree> context_;
  std::size_t limit_;
  std::size_t history_;
  std::map<std::uint64_t, std::string> states_;
  std::uint64_t newest_ = 0;
  bool decoded_ = false;
  bool needs_plain_ = false;
};

// The sender's bookkeeping of "What each side keeps": which state its next
// packet must be coded against, if any.
class StreamSenderModel {
 public:
  explicit StreamSenderModel(std::size_t history) : history_(history) {}

  void sent() { ++next_; }
  void acknowledge(std::uint64_t sequence) {
    if (sequence >= next_ || next_ - sequence > history_) return;
    if (acknowledged_ && sequence < acknowledged_sequence_) return;
    if (sequence < plain_from_) return;
    acknowledged_ = true;
    acknowledged_sequence_ = sequence;
  }
  void request_plain() {
    acknowledged_ = false;
    plain_from_ = next_;
  }
  // How many states back the next packet's baseline is; 0 for plain.
  std::uint64_t distance() const {
    if (!acknowledged_ || next_ - acknowledged_sequence_ > history_ ||
        next_ - acknowledged_sequence_ > 8191) {
      return 0;
    }
    return next_ - acknowledged_sequence_;
  }
  std::uint64_t next() const { return next_; }

 private:
  std::size_t history_;
  std::uint64_t next_ = 0;
  bool acknowledged_ = false;
  std::uint64_t acknowledged_sequence_ = 0;
  std::uint64_t plain_from_ = 0;
};

}  // namespace tarnwick_test

#endif  // TARNWICK_TESTS_SUPPORT_STREAM_MODEL_H_
