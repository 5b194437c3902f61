// The frame coding that state packets and state streams share: a packet is a
// zstd frame less its magic, coded with the dictionary or against a padded
// history, and checked before a byte of it is decoded
// (docs/state_packet_format.md). StatePacketCompressor and StateStreamSender
// each hold an Encoder, StatePacketDecompressor and StateStreamReceiver each
// a Decoder; private to the library.
//
// The rules both sides rely on:
// - A padded history is DELTA_PACKET_PAD_SIZE zero bytes followed by the
//   baseline. pad_buffer and padded are the one way to make one.
// - An Encoder's packet() is valid until its next compress call.
// - A Decoder decodes only a packet that its check accepted, into exactly
//   the size check returned.
// - fit is the one rule that sizes an output buffer, so that none takes more
//   than it needs.

#ifndef TARNWICK_NETWORK_INTERNAL_PACKET_FRAMES_H_
#define TARNWICK_NETWORK_INTERNAL_PACKET_FRAMES_H_

#include <zstd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "network/internal/zstd_frame.h"
#include "network/state_packets.h"

namespace Network {

// The digested dictionaries, as zstd takes them; valid while the dictionary
// lives.
struct StatePacketDictionary::Digests {
  static const ZSTD_CDict* compression(
      const StatePacketDictionary& dictionary) {
    return dictionary.compression_.get();
  }
  static const ZSTD_DDict* decompression(
      const StatePacketDictionary& dictionary) {
    return dictionary.decompression_.get();
  }
};

}  // namespace Network

namespace Network::PacketFrames {

// The longest packet of a state of `state_size` bytes, whatever the
// dictionary or history: ZSTD_compressBound(state_size) less the magic.
// Throws "state packet compression failed: " + zstd's error name for a size
// zstd cannot compress at all.
std::size_t max_packet_size(std::size_t state_size);

// Sizes `buffer` to `size` bytes, reusing its storage: a string grown in
// place may take twice what it needs, a fresh one takes the size exactly.
void refit(std::string& buffer, std::size_t size);
inline void fit(std::string& buffer, std::size_t size) {
  if (buffer.capacity() < size) {
    refit(buffer, size);
  } else {
    buffer.resize(size);
  }
}

// Sizes `buffer` to the pad and `size` bytes after it, the pad zeroed;
// returns where the `size` bytes go.
char* pad_buffer(std::string& buffer, std::size_t size);

// Puts the pad and then `baseline` into `history`; returns the history.
std::string_view padded(std::string_view baseline, std::string& history);

// The header every packet of the encoder has, for a state within zstd's
// window: a single segment, neither a dictionary id nor a checksum, and the
// reserved bit clear, so Frame_Header_Descriptor and the content size alone.
constexpr unsigned LEAN_MASK =
    ZstdFrame::SINGLE_SEGMENT_BIT | ZstdFrame::RESERVED_BIT |
    ZstdFrame::CHECKSUM_BIT | ZstdFrame::DICTIONARY_ID_FLAG_MASK;
constexpr std::size_t LEAN_CONTENT_SIZE_SIZES[] = {1, 2, 4, 8};

inline bool is_lean(unsigned char descriptor) {
  return (descriptor & LEAN_MASK) == ZstdFrame::SINGLE_SEGMENT_BIT;
}

// A lean header's length, counted from the descriptor.
inline std::size_t lean_header_size(unsigned char descriptor) {
  return 1 + LEAN_CONTENT_SIZE_SIZES[descriptor >>
                                     ZstdFrame::CONTENT_SIZE_FLAG_SHIFT];
}

// A lean header's content size, from its `width` bytes at `field`: the
// widths of small states spelled out, for the check of every packet.
inline std::uint64_t lean_content_size(const char* field, std::size_t width) {
  const auto byte = [field](std::size_t at) {
    return std::uint64_t{static_cast<unsigned char>(field[at])};
  };
  if (width == 1) return byte(0);
  if (width == 2) return (byte(0) | byte(1) << 8) + 256;
  return ZstdFrame::content_size(field, width);
}

// memcpy, with the sizes of most packets (8 to 64 bytes) copied as two
// overlapping moves of a constant size, which the compiler inlines: a call
// of memcpy costs as much again for them.
inline void copy_bytes(char* to, const char* from, std::size_t size) {
  const auto two = [&](auto width) {
    constexpr std::size_t WIDTH = decltype(width)::value;
    std::memcpy(to, from, WIDTH);
    std::memcpy(to + size - WIDTH, from + size - WIDTH, WIDTH);
  };
  if (size < 8 || size > 64) {
    if (size != 0) std::memcpy(to, from, size);
  } else if (size <= 16) {
    two(std::integral_constant<std::size_t, 8>());
  } else if (size <= 32) {
    two(std::integral_constant<std::size_t, 16>());
  } else {
    two(std::integral_constant<std::size_t, 32>());
  }
}

// Compresses states into packets. Every failure throws
// "state packet compression failed: " + zstd's error name.
class Encoder {
 public:
  // Throws "could not allocate zstd state packet compressor".
  explicit Encoder(const StatePacketDictionary& dictionary);
  // Delta packets at `delta_level` (in ZSTD_minCLevel() to ZSTD_maxCLevel()),
  // plain ones at the dictionary's level.
  Encoder(const StatePacketDictionary& dictionary, int delta_level);

  // A plain packet of `state`, with the dictionary; returns its size.
  std::size_t compress(std::string_view state);
  // A delta packet of `state` against `history`, a padded history, which
  // serves this one frame; returns its size.
  std::size_t compress_padded(std::string_view state, std::string_view history);
  // The same against `baseline`, which it pads into storage of its own.
  std::size_t compress_delta(std::string_view state, std::string_view baseline);

  // The packet the last compress call made.
  const char* packet() const { return frame_.get() + ZstdFrame::MAGIC_SIZE; }
  // Copies the packet of `size` bytes into the `capacity` bytes at `out`;
  // throws "state packet buffer too small" when it does not fit.
  std::size_t copy_packet(std::size_t size, char* out,
                          std::size_t capacity) const;

 private:
  struct ContextFree {
    void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
  };
  std::size_t compress_frame(std::string_view state);

  const ZSTD_CDict* dictionary_;
  std::unique_ptr<ZSTD_CCtx, ContextFree> context_;
  // The whole frame, magic included; it keeps the largest size it has had,
  // so that a warm encoder never allocates. Never filled: only what zstd
  // writes of it is touched, so that room for a huge state's worst case
  // costs no memory beyond its packet.
  std::unique_ptr<char[]> frame_;
  std::size_t frame_capacity_ = 0;
  // The pad and the last baseline of compress_delta.
  std::string history_;
  // A delta frame replaced the dictionary in the context for one frame.
  bool dictionary_dropped_ = false;
};

// Checks and decodes packets that come off the network, whatever their
// bytes: it never reads past the packet or the history, never writes past
// the size that check returned, and keeps at most one copy of the longest
// packet it accepted beside zstd's context.
class Decoder {
 public:
  // Throws "could not allocate zstd state packet decompressor".
  Decoder(const StatePacketDictionary& dictionary, std::size_t max_state_size);

  std::size_t max_state_size() const { return max_state_size_; }

  // Checks the packet's header, its claim against max_state_size and
  // `capacity`, and that its frame ends where the packet does; returns the
  // size it claims. Throws the messages of StatePacketDecompressor, and
  // "state packet buffer too small" for a claim within the limit beyond
  // `capacity`.
  std::size_t check(std::string_view packet, std::size_t capacity) const {
    // A lean header and one last block that ends the packet pass every
    // check at once; anything else takes the whole way, which names the
    // failure.
    if (!packet.empty() && is_lean(static_cast<unsigned char>(packet[0]))) {
      const std::size_t at =
          lean_header_size(static_cast<unsigned char>(packet[0]));
      if (packet.size() >= at + ZstdFrame::BLOCK_HEADER_SIZE) {
        const ZstdFrame::BlockHeader block(packet.data() + at);
        const std::uint64_t claim =
            lean_content_size(packet.data() + 1, at - 1);
        if (block.last && block.type != ZstdFrame::BlockHeader::RESERVED &&
            packet.size() - at - ZstdFrame::BLOCK_HEADER_SIZE ==
                block.content_size() &&
            claim <= lean_claim_limit_ && claim <= capacity &&
            packet.size() <= longest_packet_) {
          return static_cast<std::size_t>(claim);
        }
      }
    }
    return check_fully(packet, capacity);
  }

  // Decodes a packet that check accepted into exactly `claim` bytes at
  // `state`: with the dictionary, against the padded `history`, or against
  // `baseline`, which it copies behind the pad only when the frame needs
  // it. Throws "corrupt state packet: " + zstd's error name.
  void decode(std::string_view packet, char* state, std::size_t claim);
  void decode_padded(std::string_view packet, std::string_view history,
                     char* state, std::size_t claim);
  void decode_delta(std::string_view packet, std::string_view baseline,
                    char* state, std::size_t claim);

 private:
  struct ContextFree {
    void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
  };

  std::size_t check_fully(std::string_view packet, std::size_t capacity) const;

  // Whether the checked `packet` may be a frame of raw blocks alone, which
  // is copied rather than decoded; a lean one tells by its first block.
  static bool may_hold_raw_blocks(std::string_view packet) {
    const auto descriptor = static_cast<unsigned char>(packet[0]);
    return !is_lean(descriptor) ||
           ZstdFrame::BlockHeader(packet.data() + lean_header_size(descriptor))
                   .type == ZstdFrame::BlockHeader::RAW;
  }

  // Puts the magic and the packet into frame_; returns the frame's size.
  std::size_t put_frame(std::string_view packet) {
    const std::size_t frame_size = ZstdFrame::MAGIC_SIZE + packet.size();
    if (frame_capacity_ < frame_size) grow_frame(frame_size);
    copy_bytes(frame_.get() + ZstdFrame::MAGIC_SIZE, packet.data(),
               packet.size());
    return frame_size;
  }
  void grow_frame(std::size_t frame_size);

  // Decodes frame_ against `dictionary`, raw content; returns zstd's result.
  std::size_t decode_frame(std::size_t frame_size, std::string_view dictionary,
                           char* state, std::size_t claim) {
    dictionary_cold_ = true;
    return ZSTD_decompress_usingDict(context_.get(), state, claim, frame_.get(),
                                     frame_size, dictionary.data(),
                                     dictionary.size());
  }
  // Decodes against the pad and `baseline`, copied behind it.
  void decode_behind_pad(std::string_view packet, std::string_view baseline,
                         char* state, std::size_t claim);
  // Puts the dictionary's end back in the context (see decode in the
  // source).
  void warm_dictionary();
  // No claim that check accepts is as large as one of zstd's error codes,
  // so a result equal to the claim is a success.
  static void check_decoded(std::size_t decoded, std::size_t claim) {
    if (decoded != claim) refuse_decoded(decoded);
  }
  [[noreturn]] static void refuse_decoded(std::size_t decoded);

  const ZSTD_DDict* dictionary_;
  std::unique_ptr<ZSTD_DCtx, ContextFree> context_;
  std::size_t max_state_size_;
  // StatePacketCompressor::max_packet_size(max_state_size_): no longer
  // packet is accepted.
  std::size_t longest_packet_;
  // The largest claim that check accepts: max_state_size_, unless zstd or a
  // std::string cannot hold that much.
  std::uint64_t lean_claim_limit_ = 0;
  // The packet with its magic put back, as zstd decodes it; never longer
  // than ZSTD_compressBound(max_state_size), the longest frame accepted.
  std::unique_ptr<char[]> frame_;
  std::size_t frame_capacity_ = 0;
  // The pad and the last baseline that decode_delta had to copy.
  std::string history_;
  // Whether zstd's context would take the dictionary as new to it (see
  // decode in the source).
  bool dictionary_cold_ = true;
};

}  // namespace Network::PacketFrames

#endif  // TARNWICK_NETWORK_INTERNAL_PACKET_FRAMES_H_
