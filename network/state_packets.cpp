// State packets: zstd frames without their magic, compressed with an agreed
// dictionary or against a baseline the receiver holds.

#include "network/state_packets.h"

#include <zstd.h>

#include <limits>
#include <memory>
#include <string>

#include "network/error.h"
#include "network/internal/packet_frames.h"
#include "network/state_dictionary.h"

namespace Network {

// The range comes from the zstd library in use and both ends are allowed: negative levels pass,
// and so does 0, which zstd reads as its default level.
void check_compression_level(int level) {
  if (level < ZSTD_minCLevel() || level > ZSTD_maxCLevel()) {
    throw Error(ErrorKind::InvalidArgument,
                "compression level out of range: " + std::to_string(level));
  }
}

// An encoder refers to this digest by pointer and does not copy it, so the dictionary must outlive
// every compressor built on it. The same holds for the decompression digest below.
void StatePacketDictionary::CDictFree::operator()(ZSTD_CDict* d) const {
  ZSTD_freeCDict(d);
}
void StatePacketDictionary::DDictFree::operator()(ZSTD_DDict* d) const {
  ZSTD_freeDDict(d);
}

// The id is computed before the level is checked, so an error from the id comes first when both
// arguments are bad.
StatePacketDictionary::StatePacketDictionary(const std::string& dictionary,
                                             int level)
    : id_(state_dictionary_id(dictionary)), level_(level) {
  check_compression_level(level);
  // Both copy the bytes, so the caller's string may go. zstd returns null for
  // a dictionary in its own format whose tables it cannot load, and when
  // memory runs out; it tells the two apart nowhere.
  compression_.reset(
      ZSTD_createCDict(dictionary.data(), dictionary.size(), level));
  decompression_.reset(ZSTD_createDDict(dictionary.data(), dictionary.size()));
  // A throw here still destroys the members already built, so if only one digest was made it is
  // freed.
  if (!compression_ || !decompression_) {
    throw Error(ErrorKind::DictionaryRefused,
                "could not digest state packet dictionary");
  }
}

StatePacketDictionary::~StatePacketDictionary() = default;

// Inheriting the constructors lets make_unique pass its arguments straight on. The compressor
// passes the dictionary alone, which gives delta frames the dictionary's own level.
struct StatePacketCompressor::Frames : PacketFrames::Encoder {
  using Encoder::Encoder;
};

struct StatePacketDecompressor::Frames : PacketFrames::Decoder {
  using Decoder::Decoder;
};

StatePacketCompressor::StatePacketCompressor(
    const StatePacketDictionary& dictionary)
    : frames_(std::make_unique<Frames>(dictionary)) {}

// Defaulted here and not in the header because deleting Frames needs its full definition. A
// moved-from compressor holds no frames: only assign to it or destroy it.
StatePacketCompressor::~StatePacketCompressor() = default;
StatePacketCompressor::StatePacketCompressor(StatePacketCompressor&&) noexcept =
    default;
StatePacketCompressor& StatePacketCompressor::operator=(
    StatePacketCompressor&&) noexcept = default;

// Enough room for any packet of a state of that size. For 100 bytes zstd's bound is 163, less the
// 4 bytes of magic: 159.
std::size_t StatePacketCompressor::max_packet_size(std::size_t state_size) {
  return PacketFrames::max_packet_size(state_size);
}

std::string StatePacketCompressor::compress(std::string_view state) {
  std::string packet;
  compress(state, packet);
  return packet;
}

void StatePacketCompressor::compress(std::string_view state,
                                     std::string& packet) {
  // The packet is built in the encoder's own buffer and assigned afterwards, so a failed
  // compression leaves the caller's string as it was, and `state` may even view that string.
  const std::size_t size = frames_->compress(state);
  packet.assign(frames_->packet(), size);
}

std::size_t StatePacketCompressor::compress(std::string_view state,
                                            char* packet,
                                            std::size_t capacity) {
  // The capacity is compared with the finished packet, not with the worst case, so a buffer below
  // max_packet_size will do if the packet fits. Otherwise nothing is written to it.
  return frames_->copy_packet(frames_->compress(state), packet, capacity);
}

std::string StatePacketCompressor::compress_delta(std::string_view state,
                                                  std::string_view baseline) {
  std::string packet;
  compress_delta(state, baseline, packet);
  return packet;
}

// The receiver must decode with the same baseline bytes. The packet carries no checksum and does
// not say which baseline it needs, so the caller has to keep the two paired. Plain and delta calls
// may be mixed freely: the encoder refers to its dictionary again at the next plain frame.
void StatePacketCompressor::compress_delta(std::string_view state,
                                           std::string_view baseline,
                                           std::string& packet) {
  const std::size_t size = frames_->compress_delta(state, baseline);
  packet.assign(frames_->packet(), size);
}

std::size_t StatePacketCompressor::compress_delta(std::string_view state,
                                                  std::string_view baseline,
                                                  char* packet,
                                                  std::size_t capacity) {
  return frames_->copy_packet(frames_->compress_delta(state, baseline), packet,
                              capacity);
}

StatePacketDecompressor::StatePacketDecompressor(
    const StatePacketDictionary& dictionary, std::size_t max_state_size)
    : frames_(std::make_unique<Frames>(dictionary, max_state_size)) {}

StatePacketDecompressor::~StatePacketDecompressor() = default;
StatePacketDecompressor::StatePacketDecompressor(
    StatePacketDecompressor&&) noexcept = default;
StatePacketDecompressor& StatePacketDecompressor::operator=(
    StatePacketDecompressor&&) noexcept = default;

std::size_t StatePacketDecompressor::max_state_size() const {
  return frames_->max_state_size();
}

std::string StatePacketDecompressor::decompress(std::string_view packet) {
  std::string state;
  decompress(packet, state);
  return state;
}

void StatePacketDecompressor::decompress(std::string_view packet,
                                         std::string& state) {
  decompress_into(packet, nullptr, state);
}

std::size_t StatePacketDecompressor::decompress(std::string_view packet,
                                                char* state,
                                                std::size_t capacity) {
  // The check must come first: decode walks the block headers without testing them against the
  // packet's end, and writes as many bytes as the header claims. If decoding then fails, the
  // buffer may hold part of a state.
  const std::size_t size = frames_->check(packet, capacity);
  frames_->decode(packet, state, size);
  return size;
}

std::string StatePacketDecompressor::decompress_delta(
    std::string_view packet, std::string_view baseline) {
  std::string state;
  decompress_delta(packet, baseline, state);
  return state;
}

void StatePacketDecompressor::decompress_delta(std::string_view packet,
                                               std::string_view baseline,
                                               std::string& state) {
  decompress_into(packet, &baseline, state);
}

// `baseline` must not overlap the output buffer, since it is read while the state is being
// written, and read again if the first attempt is refused and repeated behind the pad.
std::size_t StatePacketDecompressor::decompress_delta(std::string_view packet,
                                                      std::string_view baseline,
                                                      char* state,
                                                      std::size_t capacity) {
  const std::size_t size = frames_->check(packet, capacity);
  frames_->decode_delta(packet, baseline, state, size);
  return size;
}

// A null `baseline` means a plain packet. An empty one is still a delta, coded against the zero
// pad alone, so the two cases must not be merged. Neither view may point into `state`, which is
// resized and overwritten before they are last read.
void StatePacketDecompressor::decompress_into(std::string_view packet,
                                              const std::string_view* baseline,
                                              std::string& state) {
  try {
    // A string can grow, so no capacity applies and the decoder's own state limit is what bounds
    // the size.
    const std::size_t size =
        frames_->check(packet, std::numeric_limits<std::size_t>::max());
    PacketFrames::fit(state, size);
    if (baseline == nullptr) {
      frames_->decode(packet, state.data(), size);
    } else {
      frames_->decode_delta(packet, *baseline, state.data(), size);
    }
  } catch (...) {
    // A refused packet leaves an empty string, not the previous state or half of a new one, even
    // when the check fails before `state` is touched.
    state.clear();
    throw;
  }
}

}  // namespace Network
