// The frame coding of packets and streams: zstd frames without their magic,
// coded with the dictionary or against a padded history, and checked before
// they are decoded.

#include "network/internal/packet_frames.h"

#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "network/error.h"
#include "network/internal/zstd_frame.h"
#include "network/support/zstd_error.h"

namespace Network::PacketFrames {
namespace {

using ZstdFrame::BLOCK_HEADER_SIZE;
using ZstdFrame::MAGIC;
using ZstdFrame::MAGIC_SIZE;
using ZstdFrame::MAX_HEADER_SIZE;

[[noreturn]] void throw_compression_error(std::size_t code) {
  // The one size that zstd refuses to compress is past ZSTD_compressBound's.
  const ErrorKind kind =
      ZSTD_getErrorCode(code) == ZSTD_error_srcSize_wrong
          ? ErrorKind::SizeOutOfRange
          : zstd_error_kind(code, ErrorKind::CompressionFailed);
  throw Error(kind, std::string("state packet compression failed: ") +
                        ZSTD_getErrorName(code));
}

[[noreturn]] void throw_corrupt(const char* zstd_error_name) {
  throw Error(ErrorKind::CorruptPacket,
              std::string("corrupt state packet: ") + zstd_error_name);
}

// zstd's names for the two ways a frame's blocks fail to end where the packet
// does. It has no stable call that names an error code, so each is taken from
// its verdict on a frame that shows it: one that stops right after its magic,
// and one whose only block has the reserved type.
const char* wrong_source_size() {
  return ZSTD_getErrorName(ZSTD_findFrameCompressedSize(MAGIC, MAGIC_SIZE));
}

const char* corruption_detected() {
  char frame[MAGIC_SIZE + 5] = {0, 0, 0, 0, '\x20', '\x00', '\x07', 0, 0};
  std::memcpy(frame, MAGIC, MAGIC_SIZE);
  return ZSTD_getErrorName(ZSTD_findFrameCompressedSize(frame, sizeof(frame)));
}

// The frame of the empty state (RFC 8878: a single segment, a 1-byte content
// size of 0, one last raw block of 0 bytes), which resets what a frame leaves
// in a decompression context.
constexpr char EMPTY_FRAME[] = {MAGIC[0], MAGIC[1], MAGIC[2], MAGIC[3], '\x20',
                                '\x00',   '\x01',   '\x00',   '\x00'};

// zstd reports the content sizes 2^64 - 2 and 2^64 - 1 as its error and
// unknown-size values. A header claims one of them when it has the 8-byte
// field and is valid once the field is zeroed.
bool claims_reserved_size(const char* header, std::size_t size) {
  if (size <= MAGIC_SIZE) return false;
  const ZstdFrame::Descriptor descriptor(
      static_cast<unsigned char>(header[MAGIC_SIZE]));
  if (descriptor.content_size_size != 8) return false;
  const std::size_t field = MAGIC_SIZE + descriptor.content_size_offset();
  if (size < field + 8) return false;
  char zeroed[MAX_HEADER_SIZE];
  std::memcpy(zeroed, header, size);
  std::memset(zeroed + field, 0, 8);
  return ZSTD_getFrameContentSize(zeroed, size) == 0;
}

// What a packet's header says: the size it claims, the header's length
// (without the magic) and whether a checksum ends the frame.
struct PacketHeader {
  unsigned long long claim = 0;
  std::size_t size = 0;
  bool checksum = false;
};

// Reads the header from the packet alone, never from more than its first
// MAX_HEADER_SIZE - MAGIC_SIZE bytes, so that an oversized claim is refused
// before anything grows.
PacketHeader read_header(std::string_view packet) {
  if (!packet.empty()) {
    // zstd checks a single-segment header (the form every packet of a state
    // within zstd's window takes) for its reserved bit and its length alone,
    // so one that passes both here claims what zstd would read.
    const ZstdFrame::Descriptor descriptor(
        static_cast<unsigned char>(packet[0]));
    if (descriptor.single_segment && !descriptor.reserved &&
        packet.size() >= descriptor.header_size()) {
      return {ZstdFrame::content_size(
                  packet.data() + descriptor.content_size_offset(),
                  descriptor.content_size_size),
              descriptor.header_size(), descriptor.checksum};
    }
  }
  // Any other header goes to zstd, from a copy of the header alone.
  char header[MAX_HEADER_SIZE];
  std::memcpy(header, MAGIC, MAGIC_SIZE);
  const std::size_t header_size =
      MAGIC_SIZE + std::min(packet.size(), sizeof(header) - MAGIC_SIZE);
  if (header_size > MAGIC_SIZE) {
    std::memcpy(header + MAGIC_SIZE, packet.data(), header_size - MAGIC_SIZE);
  }
  const unsigned long long claim =
      ZSTD_getFrameContentSize(header, header_size);
  if (claim == ZSTD_CONTENTSIZE_ERROR || claim == ZSTD_CONTENTSIZE_UNKNOWN) {
    if (claims_reserved_size(header, header_size)) {
      throw Error(ErrorKind::SizeOutOfRange, "state packet too large");
    }
    if (claim == ZSTD_CONTENTSIZE_UNKNOWN) {
      throw Error(ErrorKind::CorruptPacket,
                  "corrupt state packet: no content size");
    }
    // The header is cut short or invalid; zstd names which.
    throw_corrupt(
        ZSTD_getErrorName(ZSTD_findFrameCompressedSize(header, header_size)));
  }
  // zstd read a whole, valid header, so the packet holds its descriptor.
  const ZstdFrame::Descriptor descriptor(static_cast<unsigned char>(packet[0]));
  return {claim, descriptor.header_size(), descriptor.checksum};
}

// Checks that the frame ends exactly where the packet does, by its block
// headers, as ZSTD_findFrameCompressedSize would on the whole frame: zstd
// alone would decode a frame, or skip a skippable frame, that follows.
void check_frame_length(std::string_view packet, const PacketHeader& header) {
  std::size_t at = header.size;
  for (bool last = false; !last;) {
    if (packet.size() - at < BLOCK_HEADER_SIZE) {
      throw_corrupt(wrong_source_size());
    }
    const ZstdFrame::BlockHeader block(packet.data() + at);
    if (block.type == ZstdFrame::BlockHeader::RESERVED) {
      throw_corrupt(corruption_detected());
    }
    at += BLOCK_HEADER_SIZE;
    if (packet.size() - at < block.content_size()) {
      throw_corrupt(wrong_source_size());
    }
    at += block.content_size();
    last = block.last;
  }
  if (header.checksum) {
    if (packet.size() - at < ZstdFrame::CHECKSUM_SIZE) {
      throw_corrupt(wrong_source_size());
    }
    at += ZstdFrame::CHECKSUM_SIZE;
  }
  if (at != packet.size()) throw_corrupt(wrong_source_size());
}

void check_parameter(ZSTD_CCtx* context, ZSTD_cParameter parameter, int value) {
  const std::size_t code = ZSTD_CCtx_setParameter(context, parameter, value);
  if (ZSTD_isError(code)) throw_compression_error(code);
}

// RFC 8878's Block_Maximum_Size at most, and the largest window zstd 1.5.4
// decodes by default: within both, zstd decodes any frame of raw blocks.
constexpr std::size_t MAX_BLOCK_SIZE = std::size_t{1} << 17;
constexpr std::size_t MAX_WINDOW_SIZE = std::size_t{1} << 27;

// A frame of raw blocks alone, the form zstd gives an incompressible state,
// holds the state's bytes as they stand, block after block, with no
// reference to the dictionary or the history: copying them makes zstd's
// bytes and its verdict without its setup or the copy behind the magic,
// which cost more than the decoding. Any other frame, or one that zstd
// might refuse, is left to zstd; returns whether the state was copied.
bool copy_raw_blocks(std::string_view packet, char* state, std::size_t claim) {
  const auto first_byte = static_cast<unsigned char>(packet[0]);
  if (is_lean(first_byte)) {
    const std::size_t at = lean_header_size(first_byte);
    const ZstdFrame::BlockHeader block(packet.data() + at);
    if (block.type != ZstdFrame::BlockHeader::RAW) return false;
    if (block.last && block.size == claim && claim <= MAX_BLOCK_SIZE) {
      if (claim != 0) {
        std::memcpy(state, packet.data() + at + BLOCK_HEADER_SIZE, claim);
      }
      return true;
    }
  }
  const ZstdFrame::Descriptor descriptor(first_byte);
  if (!descriptor.single_segment || descriptor.checksum ||
      descriptor.dictionary_id_size != 0 || claim > MAX_WINDOW_SIZE) {
    return false;
  }
  const std::size_t first = descriptor.header_size();
  std::size_t total = 0;
  for (std::size_t at = first, last = 0; last == 0;) {
    const ZstdFrame::BlockHeader block(packet.data() + at);
    if (block.type != ZstdFrame::BlockHeader::RAW ||
        block.size > MAX_BLOCK_SIZE || block.size > claim - total) {
      return false;
    }
    total += block.size;
    at += BLOCK_HEADER_SIZE + block.size;
    last = block.last ? 1 : 0;
  }
  if (total != claim) return false;
  for (std::size_t at = first, copied = 0; copied < claim;) {
    const ZstdFrame::BlockHeader block(packet.data() + at);
    at += BLOCK_HEADER_SIZE;
    std::memcpy(state + copied, packet.data() + at, block.size);
    at += block.size;
    copied += block.size;
  }
  return true;
}

// zstd takes a dictionary of 8 bytes or more that begins with this magic
// (0xEC30A437, little-endian) for one in its own format.
bool looks_like_zstd_dictionary(std::string_view bytes) {
  static constexpr char DICTIONARY_MAGIC[] = {'\x37', '\xA4', '\x30', '\xEC'};
  return bytes.size() >= 8 &&
         std::memcmp(bytes.data(), DICTIONARY_MAGIC, 4) == 0;
}

}  // namespace

std::size_t max_packet_size(std::size_t state_size) {
  // zstd's bound holds for any frame it makes of that many bytes, the longest
  // header included, whatever the dictionary or prefix.
  const std::size_t bound = ZSTD_compressBound(state_size);
  if (ZSTD_isError(bound)) throw_compression_error(bound);
  return bound - MAGIC_SIZE;
}

void refit(std::string& buffer, std::size_t size) {
  std::string(size, '\0').swap(buffer);
}

char* pad_buffer(std::string& buffer, std::size_t size) {
  fit(buffer, DELTA_PACKET_PAD_SIZE + size);
  std::memset(buffer.data(), 0, DELTA_PACKET_PAD_SIZE);
  return buffer.data() + DELTA_PACKET_PAD_SIZE;
}

std::string_view padded(std::string_view baseline, std::string& history) {
  if (!baseline.empty()) {
    std::memcpy(pad_buffer(history, baseline.size()), baseline.data(),
                baseline.size());
  } else {
    pad_buffer(history, 0);
  }
  return history;
}

Encoder::Encoder(const StatePacketDictionary& dictionary)
    : Encoder(dictionary, dictionary.level()) {}

Encoder::Encoder(const StatePacketDictionary& dictionary, int delta_level)
    : dictionary_(StatePacketDictionary::Digests::compression(dictionary)),
      context_(ZSTD_createCCtx()) {
  if (!context_) {
    throw Error(ErrorKind::OutOfMemory,
                "could not allocate zstd state packet compressor");
  }
  // The receiver knows the dictionary by the id agreed on at connection and
  // the packet's integrity by the transport's own checks; the content size
  // lets it refuse an oversized state before allocating.
  check_parameter(context_.get(), ZSTD_c_dictIDFlag, 0);
  check_parameter(context_.get(), ZSTD_c_checksumFlag, 0);
  check_parameter(context_.get(), ZSTD_c_contentSizeFlag, 1);
  // The level of delta frames; plain frames take the dictionary's own, which
  // a referred dictionary puts before the context's.
  check_parameter(context_.get(), ZSTD_c_compressionLevel, delta_level);
  // The dictionary's level and tables stay referred to for every plain frame.
  const std::size_t code = ZSTD_CCtx_refCDict(context_.get(), dictionary_);
  if (ZSTD_isError(code)) throw_compression_error(code);
}

std::size_t Encoder::compress(std::string_view state) {
  if (dictionary_dropped_) {
    const std::size_t code = ZSTD_CCtx_refCDict(context_.get(), dictionary_);
    if (ZSTD_isError(code)) throw_compression_error(code);
    dictionary_dropped_ = false;
  }
  return compress_frame(state);
}

std::size_t Encoder::compress_padded(std::string_view state,
                                     std::string_view history) {
  // Referring to a prefix drops the dictionary until it is referred to
  // again; the prefix itself serves one frame.
  dictionary_dropped_ = true;
  const std::size_t code =
      ZSTD_CCtx_refPrefix(context_.get(), history.data(), history.size());
  if (ZSTD_isError(code)) throw_compression_error(code);
  return compress_frame(state);
}

std::size_t Encoder::compress_delta(std::string_view state,
                                    std::string_view baseline) {
  return compress_padded(state, padded(baseline, history_));
}

std::size_t Encoder::compress_frame(std::string_view state) {
  // With room for the worst case, zstd writes the frame in one pass.
  const std::size_t bound = MAGIC_SIZE + max_packet_size(state.size());
  if (frame_capacity_ < bound) {
    frame_.reset();
    frame_capacity_ = 0;
    frame_.reset(new char[bound]);
    frame_capacity_ = bound;
  }
  const std::size_t size =
      ZSTD_compress2(context_.get(), frame_.get(), frame_capacity_,
                     state.data(), state.size());
  if (ZSTD_isError(size)) throw_compression_error(size);
  return size - MAGIC_SIZE;
}

std::size_t Encoder::copy_packet(std::size_t size, char* out,
                                 std::size_t capacity) const {
  if (size > capacity) {
    throw Error(ErrorKind::BufferTooSmall, "state packet buffer too small");
  }
  std::memcpy(out, packet(), size);
  return size;
}

Decoder::Decoder(const StatePacketDictionary& dictionary,
                 std::size_t max_state_size)
    : dictionary_(StatePacketDictionary::Digests::decompression(dictionary)),
      context_(ZSTD_createDCtx()),
      max_state_size_(max_state_size),
      longest_packet_(std::numeric_limits<std::size_t>::max()) {
  // No frame that zstd makes of a state within the limit is longer.
  const std::size_t bound = ZSTD_compressBound(max_state_size);
  if (!ZSTD_isError(bound)) longest_packet_ = bound - MAGIC_SIZE;
  lean_claim_limit_ = std::min<std::uint64_t>(
      {max_state_size, ZSTD_CONTENTSIZE_ERROR - 1, std::string().max_size()});
  if (!context_) {
    throw Error(ErrorKind::OutOfMemory,
                "could not allocate zstd state packet decompressor");
  }
}

std::size_t Decoder::check_fully(std::string_view packet,
                                 std::size_t capacity) const {
  const PacketHeader header = read_header(packet);
  if (header.claim > max_state_size_ ||
      header.claim >= ZSTD_CONTENTSIZE_ERROR ||
      header.claim > std::string().max_size()) {
    throw Error(ErrorKind::SizeOutOfRange, "state packet too large");
  }
  const auto size = static_cast<std::size_t>(header.claim);
  check_frame_length(packet, header);
  // A longer frame is padded, with empty blocks for instance, and would cost
  // a copy that grows with the packet instead of the state.
  if (packet.size() > longest_packet_) {
    throw Error(ErrorKind::SizeOutOfRange, "state packet too large");
  }
  if (size > capacity) {
    throw Error(ErrorKind::BufferTooSmall, "state packet buffer too small");
  }
  return size;
}

void Decoder::grow_frame(std::size_t frame_size) {
  // Exactly the size: never more than MAGIC_SIZE + longest_packet_.
  frame_.reset();
  frame_capacity_ = 0;
  frame_.reset(new char[frame_size]);
  frame_capacity_ = frame_size;
  std::memcpy(frame_.get(), MAGIC, MAGIC_SIZE);
}

// zstd 1.5.4 decodes the sequences of a frame's first compressed block with
// one of two decoders, chosen by whether the dictionary is new to the context
// ("cold": its end is not where the context's last frame left it), and the
// two refuse different damaged blocks. So that no verdict depends on what a
// context decoded before, every frame here is decoded warm:
// - a plain frame, after the context has decoded a delta frame, follows the
//   empty frame decoded with the dictionary, which puts the dictionary's end
//   back;
// - a delta frame takes its history as a dictionary through
//   ZSTD_decompress_usingDict, which zstd never counts as cold. The pad's
//   zero bytes never begin zstd's dictionary magic, so zstd takes every
//   history as raw content.
void Decoder::decode(std::string_view packet, char* state, std::size_t claim) {
  if (may_hold_raw_blocks(packet) && copy_raw_blocks(packet, state, claim)) {
    return;
  }
  const std::size_t frame_size = put_frame(packet);
  if (dictionary_cold_) warm_dictionary();
  check_decoded(
      ZSTD_decompress_usingDDict(context_.get(), state, claim, frame_.get(),
                                 frame_size, dictionary_),
      claim);
}

void Decoder::warm_dictionary() {
  ZSTD_decompress_usingDDict(context_.get(), nullptr, 0, EMPTY_FRAME,
                             sizeof(EMPTY_FRAME), dictionary_);
  dictionary_cold_ = false;
}

void Decoder::refuse_decoded(std::size_t decoded) {
  if (ZSTD_isError(decoded)) throw_corrupt(ZSTD_getErrorName(decoded));
  throw_corrupt(wrong_source_size());
}

void Decoder::decode_padded(std::string_view packet, std::string_view history,
                            char* state, std::size_t claim) {
  if (may_hold_raw_blocks(packet) && copy_raw_blocks(packet, state, claim)) {
    return;
  }
  check_decoded(decode_frame(put_frame(packet), history, state, claim), claim);
}

// The baseline sits right before the state in the history, so a frame that
// never refers to the pad decodes to the same bytes against the baseline
// alone, where it lies: zstd refuses any match that would reach before it.
// Only a frame that zstd refuses so (one that does refer to the pad, or a
// damaged one) costs the copy behind the pad, and its verdict is the padded
// one. A baseline that zstd would take for a dictionary of its own format
// goes behind the pad at once.
void Decoder::decode_delta(std::string_view packet, std::string_view baseline,
                           char* state, std::size_t claim) {
  if (may_hold_raw_blocks(packet) && copy_raw_blocks(packet, state, claim)) {
    return;
  }
  if (!looks_like_zstd_dictionary(baseline)) {
    const std::size_t decoded =
        decode_frame(put_frame(packet), baseline, state, claim);
    if (decoded == claim) return;
  }
  decode_behind_pad(packet, baseline, state, claim);
}

void Decoder::decode_behind_pad(std::string_view packet,
                                std::string_view baseline, char* state,
                                std::size_t claim) {
  check_decoded(
      decode_frame(put_frame(packet), padded(baseline, history_), state, claim),
      claim);
}

}  // namespace Network::PacketFrames
