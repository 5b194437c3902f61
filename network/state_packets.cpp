// State packets: zstd frames without their magic, compressed with an agreed
// dictionary.

#include "network/state_packets.h"

#include <zstd.h>

#include <algorithm>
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

void check_parameter(ZSTD_CCtx* context, ZSTD_cParameter parameter, int value) {
  const std::size_t code = ZSTD_CCtx_setParameter(context, parameter, value);
  if (ZSTD_isError(code)) throw_compression_error(code);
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
    : dictionary_(&dictionary), context_(ZSTD_createCCtx()) {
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
      ZSTD_CCtx_refCDict(context_.get(), dictionary_->compression_.get());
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
    : dictionary_(&dictionary),
      context_(ZSTD_createDCtx()),
      max_state_size_(max_state_size),
      frame_(FRAME_MAGIC, MAGIC_SIZE) {
  // Referring to one dictionary fails only when zstd cannot allocate.
  if (!context_ || ZSTD_isError(ZSTD_DCtx_refDDict(
                       context_.get(), dictionary_->decompression_.get()))) {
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
  state.clear();

  // The claim is read from a copy of the header alone, so that an oversized
  // one is refused before anything grows.
  char header[MAX_FRAME_HEADER_SIZE];
  std::memcpy(header, FRAME_MAGIC, MAGIC_SIZE);
  const std::size_t header_size =
      MAGIC_SIZE + std::min(packet.size(), sizeof(header) - MAGIC_SIZE);
  if (header_size > MAGIC_SIZE) {
    std::memcpy(header + MAGIC_SIZE, packet.data(), header_size - MAGIC_SIZE);
  }
  const unsigned long long claim =
      ZSTD_getFrameContentSize(header, header_size);
  if (claim == ZSTD_CONTENTSIZE_ERROR || claim == ZSTD_CONTENTSIZE_UNKNOWN) {
    if (claims_reserved_size(header, header_size)) {
      throw std::runtime_error("state packet too large");
    }
    if (claim == ZSTD_CONTENTSIZE_UNKNOWN) throw_corrupt("no content size");
    // The header is cut short or invalid; zstd names which.
    throw_corrupt(
        ZSTD_getErrorName(ZSTD_findFrameCompressedSize(header, header_size)));
  }
  if (claim > max_state_size_) {
    throw std::runtime_error("state packet too large");
  }

  // The magic stays at the front of the buffer between packets.
  frame_.resize(MAGIC_SIZE);
  frame_.append(packet);
  const std::size_t frame_size =
      ZSTD_findFrameCompressedSize(frame_.data(), frame_.size());
  if (ZSTD_isError(frame_size)) throw_corrupt(ZSTD_getErrorName(frame_size));
  // zstd itself would decode a frame or a skippable frame that follows.
  if (frame_size != frame_.size()) throw_corrupt(wrong_source_size());

  // A string grown in place may take twice what it needs; a fresh one takes
  // the claim exactly.
  const auto size = static_cast<std::size_t>(claim);
  if (state.capacity() < size) {
    std::string(size, '\0').swap(state);
  } else {
    state.resize(size);
  }
  const std::size_t decoded = ZSTD_decompressDCtx(
      context_.get(), state.data(), size, frame_.data(), frame_.size());
  if (ZSTD_isError(decoded) || decoded != size) {
    state.clear();
    throw_corrupt(ZSTD_isError(decoded) ? ZSTD_getErrorName(decoded)
                                        : wrong_source_size());
  }
}

}  // namespace Network
