// State packets: zstd frames without their magic, compressed with an agreed
// dictionary.

#include "network/state_packets.h"

#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "network/state_samples.h"

namespace Network {
namespace {

// The frame magic 0xFD2FB528, little-endian, as every zstd frame begins.
constexpr char FRAME_MAGIC[] = {'\x28', '\xB5', '\x2F', '\xFD'};
constexpr std::size_t MAGIC_SIZE = sizeof(FRAME_MAGIC);

// The longest frame header RFC 8878 allows, magic included: enough for zstd
// to read a packet's content size from a copy on the stack.
constexpr std::size_t MAX_FRAME_HEADER_SIZE = 18;

[[noreturn]] void throw_compression_error(std::size_t code) {
  throw std::runtime_error(std::string("state packet compression failed: ") +
                           ZSTD_getErrorName(code));
}

[[noreturn]] void throw_corrupt(const char* reason) {
  throw std::runtime_error(std::string("corrupt state packet: ") + reason);
}

// zstd's name for bytes that do not end where a frame does. It has no stable
// call that names an error code, so it is taken from zstd's verdict on a
// frame that stops right after its magic.
const char* wrong_source_size() {
  return ZSTD_getErrorName(
      ZSTD_findFrameCompressedSize(FRAME_MAGIC, MAGIC_SIZE));
}

// zstd reports the content sizes 2^64 - 2 and 2^64 - 1 as its error and
// unknown-size values. A header claims one of them when it has the 8-byte
// field (RFC 8878 3.1.1.1) and is valid once the field is zeroed.
bool claims_reserved_size(const char* header, std::size_t size) {
  static constexpr std::size_t DICTIONARY_ID_SIZE[] = {0, 1, 2, 4};
  if (size <= MAGIC_SIZE) return false;
  const auto descriptor = static_cast<unsigned char>(header[MAGIC_SIZE]);
  if (descriptor >> 6 != 3) return false;
  const bool single_segment = (descriptor & 0x20) != 0;
  const std::size_t field = MAGIC_SIZE + 1 + (single_segment ? 0 : 1) +
                            DICTIONARY_ID_SIZE[descriptor & 3];
  if (size < field + 8) return false;
  char zeroed[MAX_FRAME_HEADER_SIZE];
  std::memcpy(zeroed, header, size);
  std::memset(zeroed + field, 0, 8);
  return ZSTD_getFrameContentSize(zeroed, size) == 0;
}

// A single-segment header (RFC 8878 3.1.1.1), the form every packet of a
// state within zstd's window takes, read straight from the packet. zstd
// checks such a header for its reserved bit and its length alone, so one that
// passes both here claims what zstd would read.
struct SingleSegmentHeader {
  unsigned long long claim = 0;
  std::size_t size = 0;
  bool checksum = false;
};

bool read_single_segment_header(std::string_view packet,
                                SingleSegmentHeader& header) {
  static constexpr std::size_t DICTIONARY_ID_SIZE[] = {0, 1, 2, 4};
  static constexpr std::size_t CONTENT_SIZE_SIZE[] = {1, 2, 4, 8};
  if (packet.empty()) return false;
  const auto descriptor = static_cast<unsigned char>(packet[0]);
  if ((descriptor & 0x20) == 0 || (descriptor & 0x08) != 0) return false;
  const std::size_t field = 1 + DICTIONARY_ID_SIZE[descriptor & 3];
  const std::size_t width = CONTENT_SIZE_SIZE[descriptor >> 6];
  if (packet.size() < field + width) return false;
  header.claim = 0;
  for (std::size_t byte = width; byte-- > 0;) {
    header.claim =
        header.claim << 8 | static_cast<unsigned char>(packet[field + byte]);
  }
  if (width == 2) header.claim += 256;
  header.size = field + width;
  header.checksum = (descriptor & 0x04) != 0;
  return true;
}

// Where the frame ends within the packet, by its block headers (RFC 8878
// 3.1.1.2): 3 bytes each, Last_Block in bit 0, Block_Type in bits 1-2 and
// Block_Size above, an RLE block holding 1 byte. 0 when a block runs past the
// packet or has the reserved type, which zstd then names.
std::size_t frame_length(std::string_view packet,
                         const SingleSegmentHeader& header) {
  std::size_t at = header.size;
  for (bool last = false; !last;) {
    if (packet.size() - at < 3) return 0;
    const std::uint32_t block =
        static_cast<std::uint32_t>(static_cast<unsigned char>(packet[at])) |
        static_cast<std::uint32_t>(static_cast<unsigned char>(packet[at + 1]))
            << 8 |
        static_cast<std::uint32_t>(static_cast<unsigned char>(packet[at + 2]))
            << 16;
    const std::uint32_t type = block >> 1 & 3;
    if (type == 3) return 0;
    const std::size_t content = type == 1 ? 1 : block >> 3;
    if (packet.size() - at - 3 < content) return 0;
    at += 3 + content;
    last = (block & 1) != 0;
  }
  if (header.checksum) {
    if (packet.size() - at < 4) return 0;
    at += 4;
  }
  return at;
}

void check_parameter(ZSTD_CCtx* context, ZSTD_cParameter parameter, int value) {
  const std::size_t code = ZSTD_CCtx_setParameter(context, parameter, value);
  if (ZSTD_isError(code)) throw_compression_error(code);
}

// Decodes `packet` into `state` through `frame`, the buffer that keeps the
// magic in front. `state` is left as it is until the packet has passed every
// check that comes before decoding.
void decode_packet(ZSTD_DCtx* context, std::size_t max_state_size,
                   std::string& frame, std::string_view packet,
                   std::string& state) {
  unsigned long long claim = 0;
  std::size_t length = 0;  // of the frame within the packet; 0: not known
  SingleSegmentHeader single;
  if (read_single_segment_header(packet, single)) {
    claim = single.claim;
    length = frame_length(packet, single);
  } else {
    // Any other header goes to zstd, from a copy of the header alone, so that
    // an oversized claim is refused before anything grows.
    char header[MAX_FRAME_HEADER_SIZE];
    std::memcpy(header, FRAME_MAGIC, MAGIC_SIZE);
    const std::size_t header_size =
        MAGIC_SIZE + std::min(packet.size(), sizeof(header) - MAGIC_SIZE);
    if (header_size > MAGIC_SIZE) {
      std::memcpy(header + MAGIC_SIZE, packet.data(), header_size - MAGIC_SIZE);
    }
    claim = ZSTD_getFrameContentSize(header, header_size);
    if (claim == ZSTD_CONTENTSIZE_ERROR || claim == ZSTD_CONTENTSIZE_UNKNOWN) {
      if (claims_reserved_size(header, header_size)) {
        throw std::runtime_error("state packet too large");
      }
      if (claim == ZSTD_CONTENTSIZE_UNKNOWN) throw_corrupt("no content size");
      // The header is cut short or invalid; zstd names which.
      throw_corrupt(
          ZSTD_getErrorName(ZSTD_findFrameCompressedSize(header, header_size)));
    }
  }
  if (claim > max_state_size || claim >= ZSTD_CONTENTSIZE_ERROR) {
    throw std::runtime_error("state packet too large");
  }

  // The magic stays at the front of the buffer between packets.
  frame.resize(MAGIC_SIZE);
  frame.append(packet);
  if (length == 0) {
    const std::size_t found =
        ZSTD_findFrameCompressedSize(frame.data(), frame.size());
    if (ZSTD_isError(found)) throw_corrupt(ZSTD_getErrorName(found));
    length = found - MAGIC_SIZE;
  }
  // zstd itself would decode a frame or a skippable frame that follows.
  if (length != packet.size()) throw_corrupt(wrong_source_size());

  // A string grown in place may take twice what it needs; a fresh one takes
  // the claim exactly.
  const auto size = static_cast<std::size_t>(claim);
  if (state.capacity() < size) {
    std::string(size, '\0').swap(state);
  } else {
    state.resize(size);
  }
  const std::size_t decoded = ZSTD_decompressDCtx(context, state.data(), size,
                                                  frame.data(), frame.size());
  if (ZSTD_isError(decoded) || decoded != size) {
    throw_corrupt(ZSTD_isError(decoded) ? ZSTD_getErrorName(decoded)
                                        : wrong_source_size());
  }
}

}  // namespace

void StatePacketDictionary::CDictFree::operator()(ZSTD_CDict* d) const {
  ZSTD_freeCDict(d);
}
void StatePacketDictionary::DDictFree::operator()(ZSTD_DDict* d) const {
  ZSTD_freeDDict(d);
}
void StatePacketCompressor::ContextFree::operator()(ZSTD_CCtx* c) const {
  ZSTD_freeCCtx(c);
}
void StatePacketDecompressor::ContextFree::operator()(ZSTD_DCtx* c) const {
  ZSTD_freeDCtx(c);
}

StatePacketDictionary::StatePacketDictionary(const std::string& dictionary,
                                             int level)
    : id_(state_dictionary_id(dictionary)), level_(level) {
  if (level < ZSTD_minCLevel() || level > ZSTD_maxCLevel()) {
    throw std::runtime_error("compression level out of range: " +
                             std::to_string(level));
  }
  // Both copy the bytes, so the caller's string may go. zstd returns null for
  // a dictionary in its own format whose tables it cannot load, and when
  // memory runs out; it tells the two apart nowhere.
  compression_.reset(
      ZSTD_createCDict(dictionary.data(), dictionary.size(), level));
  decompression_.reset(ZSTD_createDDict(dictionary.data(), dictionary.size()));
  if (!compression_ || !decompression_) {
    throw std::runtime_error("could not digest state packet dictionary");
  }
}

StatePacketDictionary::~StatePacketDictionary() = default;

StatePacketCompressor::StatePacketCompressor(
    const StatePacketDictionary& dictionary)
    : context_(ZSTD_createCCtx()) {
  if (!context_) {
    throw std::runtime_error("could not allocate zstd state packet compressor");
  }
  // The receiver knows the dictionary by the id agreed on at connection and
  // the packet's integrity by the transport's own checks; the content size
  // lets it refuse an oversized state before allocating.
  check_parameter(context_.get(), ZSTD_c_dictIDFlag, 0);
  check_parameter(context_.get(), ZSTD_c_checksumFlag, 0);
  check_parameter(context_.get(), ZSTD_c_contentSizeFlag, 1);
  // The dictionary's level and tables stay referred to for every frame.
  const std::size_t code =
      ZSTD_CCtx_refCDict(context_.get(), dictionary.compression_.get());
  if (ZSTD_isError(code)) throw_compression_error(code);
}

StatePacketCompressor::~StatePacketCompressor() = default;

std::string StatePacketCompressor::compress(std::string_view state) {
  std::string packet;
  compress(state, packet);
  return packet;
}

void StatePacketCompressor::compress(std::string_view state,
                                     std::string& packet) {
  // With room for the worst case, zstd writes the frame in one pass, straight
  // into the buffer.
  const std::size_t bound = ZSTD_compressBound(state.size());
  if (ZSTD_isError(bound)) throw_compression_error(bound);
  if (frame_.size() < bound) frame_.resize(bound);
  const std::size_t size = ZSTD_compress2(
      context_.get(), frame_.data(), frame_.size(), state.data(), state.size());
  if (ZSTD_isError(size)) throw_compression_error(size);
  packet.assign(frame_.data() + MAGIC_SIZE, size - MAGIC_SIZE);
}

StatePacketDecompressor::StatePacketDecompressor(
    const StatePacketDictionary& dictionary, std::size_t max_state_size)
    : context_(ZSTD_createDCtx()),
      max_state_size_(max_state_size),
      frame_(FRAME_MAGIC, MAGIC_SIZE) {
  // Referring to one dictionary fails only when zstd cannot allocate.
  if (!context_ || ZSTD_isError(ZSTD_DCtx_refDDict(
                       context_.get(), dictionary.decompression_.get()))) {
    throw std::runtime_error(
        "could not allocate zstd state packet decompressor");
  }
}

StatePacketDecompressor::~StatePacketDecompressor() = default;

std::string StatePacketDecompressor::decompress(std::string_view packet) {
  std::string state;
  decompress(packet, state);
  return state;
}

void StatePacketDecompressor::decompress(std::string_view packet,
                                         std::string& state) {
  try {
    decode_packet(context_.get(), max_state_size_, frame_, packet, state);
  } catch (...) {
    state.clear();
    throw;
  }
}

}  // namespace Network
