// Tarnwick state packets: one serialized state compressed on its own with the
// dictionary that both peers agreed on, in a frame cut down for the network.
//
// A state packet is one zstd frame (RFC 8878) with its 4-byte magic number
// removed. Its header records the content size and carries neither a
// dictionary id nor a checksum, which saves 8 bytes per packet against zstd's
// default dictionary frame (docs/state_packet_format.md). A delta packet is
// the same kind of frame, compressed against a baseline, a state that the
// receiver already holds, instead of the dictionary: when consecutive states
// of a stream are mostly the same bytes, it is several times smaller.
//
// Typical use, in every peer:
//
//   const Network::StatePacketDictionary dictionary(
//       Network::read_state_dictionary_file("game_state.dict"));
//   // Peers compare dictionary.id() when they connect.
//   Network::StatePacketCompressor compressor(dictionary);      // per thread
//   Network::StatePacketDecompressor decompressor(dictionary, 64 * 1024);
//   std::string packet, state;
//   compressor.compress(outgoing_state, packet);   // buffer reused
//   decompressor.decompress(received_packet, state);
//   // Once the peer has acknowledged `acked`, a state of the same stream:
//   compressor.compress_delta(outgoing_state, acked, packet);
//   decompressor.decompress_delta(received_packet, acked, state);
//
// A packet made with another dictionary is not reliably detected: it carries
// no dictionary id and no checksum, and may decode to wrong bytes. Peers must
// compare dictionary ids when they connect, and only then exchange packets.
//
// Thread safety: a StatePacketDictionary is immutable once made and may be
// shared by any number of threads. A compressor or decompressor is not
// synchronised: use one per thread. Nothing here starts a thread, takes a
// lock or touches global state.
//
// Errors: every failure throws Network::Error (network/error.h), a
// std::runtime_error, with the one-line message listed with each operation;
// running out of memory in the standard library throws std::bad_alloc. The
// kinds (Network::ErrorKind) of the messages:
//   BufferTooSmall: "state packet buffer too small".
//   SizeOutOfRange: "state packet too large".
//   CorruptPacket: "corrupt state packet: " + what is wrong.
//   InvalidArgument: "compression level out of range: " + level.
//   DictionaryRefused: "could not digest state packet dictionary".
//   OutOfMemory: "could not allocate zstd state packet compressor" and
//     "... decompressor".
//   "state packet compression failed: " + zstd's error name is SizeOutOfRange
//     for a state too large for zstd, OutOfMemory when zstd runs out of
//     memory, CompressionFailed otherwise.

#ifndef TARNWICK_NETWORK_STATE_PACKETS_H_
#define TARNWICK_NETWORK_STATE_PACKETS_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "network/error.h"
#include "network/export.h"

// zstd's digested dictionaries, from <zstd.h>.
struct ZSTD_CDict_s;
struct ZSTD_DDict_s;

namespace Network {

// A delta frame refers to this many zero bytes followed by the baseline, as
// one raw-content prefix: zstd's match finder then reaches the baseline's
// first byte, and no baseline reads as a dictionary of zstd's own format.
constexpr std::size_t DELTA_PACKET_PAD_SIZE = 8;

// Throws "compression level out of range: " + level (InvalidArgument) unless
// ZSTD_minCLevel() <= level <= ZSTD_maxCLevel(). It is the check of every
// call that takes a level (StatePacketDictionary, search_state_dictionary),
// for a caller that must refuse a level before its work begins. Allocates
// nothing but the error.
TARNWICK_NETWORK_API void check_compression_level(int level);

// A raw dictionary (as read_state_dictionary_file returns it) digested once,
// for compression at one level and for decompression.
//
// The empty dictionary stands for none: its packets are exactly zstd's frames
// of the state at that level without a dictionary (ZSTD_compress2 with the
// frame options above), less the magic. That is the form to measure "no
// dictionary" with.
class StatePacketDictionary {
 public:
  // Throws "compression level out of range: " + level when `level` is outside
  // ZSTD_minCLevel()..ZSTD_maxCLevel(), and
  // "could not digest state packet dictionary" when zstd refuses the bytes.
  TARNWICK_NETWORK_API explicit StatePacketDictionary(
      const std::string& dictionary, int level = 3);
  TARNWICK_NETWORK_API ~StatePacketDictionary();

  // Compressors and decompressors refer to it, so it stays where it is made.
  StatePacketDictionary(const StatePacketDictionary&) = delete;
  StatePacketDictionary& operator=(const StatePacketDictionary&) = delete;

  // state_dictionary_id of the raw dictionary: what peers compare.
  const std::string& id() const { return id_; }
  int level() const { return level_; }

  // How the library's frame coders reach the digested dictionaries; defined
  // inside the library and of no use outside it.
  struct Digests;

 private:
  struct CDictFree {
    TARNWICK_NETWORK_API void operator()(ZSTD_CDict_s* dictionary) const;
  };
  struct DDictFree {
    TARNWICK_NETWORK_API void operator()(ZSTD_DDict_s* dictionary) const;
  };

  std::unique_ptr<ZSTD_CDict_s, CDictFree> compression_;
  std::unique_ptr<ZSTD_DDict_s, DDictFree> decompression_;
  std::string id_;
  int level_;
};

// Compresses states into packets. One per thread; the dictionary must outlive
// it.
class StatePacketCompressor {
 public:
  // Throws "could not allocate zstd state packet compressor".
  TARNWICK_NETWORK_API explicit StatePacketCompressor(
      const StatePacketDictionary& dictionary);
  TARNWICK_NETWORK_API ~StatePacketCompressor();
  TARNWICK_NETWORK_API StatePacketCompressor(
      StatePacketCompressor&& other) noexcept;
  TARNWICK_NETWORK_API StatePacketCompressor& operator=(
      StatePacketCompressor&& other) noexcept;

  // The largest packet, plain or delta, of a state of `state_size` bytes:
  // ZSTD_compressBound(state_size) - 4. Protocols size their datagrams with
  // it. Throws "state packet compression failed: " + zstd's error name for a
  // size zstd cannot compress at all.
  TARNWICK_NETWORK_API static std::size_t max_packet_size(
      std::size_t state_size);

  // Returns the packet of `state` (which may be empty).
  // Throws "state packet compression failed: " + zstd's error name.
  TARNWICK_NETWORK_API std::string compress(std::string_view state);

  // The same into `packet`, whose storage is reused: once it has held the
  // largest packet, no call allocates.
  TARNWICK_NETWORK_API void compress(std::string_view state,
                                     std::string& packet);

  // The same into the `capacity` bytes at `packet`; returns the packet's
  // size and never writes past `capacity`. Throws "state packet buffer too
  // small" when the packet does not fit, which a capacity of
  // max_packet_size(state.size()) rules out. Once the compressor has made a
  // packet of a state this large, no call allocates.
  TARNWICK_NETWORK_API std::size_t compress(std::string_view state,
                                            char* packet, std::size_t capacity);

  // Delta packets: `state` compressed against `baseline`, a state that the
  // receiver already holds (typically the last one of the same stream that
  // it acknowledged). The packet is one zstd frame that refers to
  // DELTA_PACKET_PAD_SIZE zero bytes followed by the baseline as its prefix
  // (raw content), at the dictionary's level, with the magic cut off, the
  // content size present and neither a dictionary id nor a checksum; the
  // trained dictionary is not used. The baseline may be empty, and of any
  // length. Plain packets made after a delta packet are the same bytes as
  // before it. Same messages and buffer rules as compress. The pad and the
  // baseline are copied into storage the compressor keeps, and zstd sizes
  // its workspace by the sizes of state and baseline, so a warm compressor
  // allocates nothing while they stay within the sizes it has seen; zstd
  // gives back a workspace that has been more than three times too large
  // for 128 frames in a row.
  TARNWICK_NETWORK_API std::string compress_delta(std::string_view state,
                                                  std::string_view baseline);
  TARNWICK_NETWORK_API void compress_delta(std::string_view state,
                                           std::string_view baseline,
                                           std::string& packet);
  TARNWICK_NETWORK_API std::size_t compress_delta(std::string_view state,
                                                  std::string_view baseline,
                                                  char* packet,
                                                  std::size_t capacity);

 private:
  // The frame coder, defined inside the library.
  struct Frames;
  std::unique_ptr<Frames> frames_;
};

// Decompresses packets that come off the network. Their bytes are treated as
// hostile: whatever they are, it never reads past the packet or the
// baseline, never allocates more than `max_state_size` bytes for the state,
// and never crashes. Of its own it keeps, between packets, one copy of the
// longest packet it accepted, which is never longer than
// ZSTD_compressBound(max_state_size) bytes, beside zstd's decompression
// context. Its verdict on a packet never depends on the packets it decoded
// before. One per thread; the dictionary must outlive it.
class StatePacketDecompressor {
 public:
  // Throws "could not allocate zstd state packet decompressor".
  TARNWICK_NETWORK_API StatePacketDecompressor(
      const StatePacketDictionary& dictionary, std::size_t max_state_size);
  TARNWICK_NETWORK_API ~StatePacketDecompressor();
  TARNWICK_NETWORK_API StatePacketDecompressor(
      StatePacketDecompressor&& other) noexcept;
  TARNWICK_NETWORK_API StatePacketDecompressor& operator=(
      StatePacketDecompressor&& other) noexcept;

  // Returns the state that `packet` holds. Throws exactly one of:
  //   "state packet too large" when the header claims more than
  //   max_state_size bytes, or more than a std::string can hold (checked
  //   before anything is allocated), or when the packet is longer than any
  //   that zstd makes of a state within the limit
  //   (StatePacketCompressor::max_packet_size(max_state_size)), which only
  //   padding, such as empty blocks, can make;
  //   "corrupt state packet: no content size" when the header omits it;
  //   "corrupt state packet: " + zstd's error name for anything else zstd
  //   refuses: an empty or truncated packet, stray bytes after the frame, a
  //   bad header, or data that does not decode with this dictionary.
  // zstd 1.5.4 judges some damaged compressed blocks by whether its context
  // has just taken the dictionary; the verdict here is always that of a
  // context in use, as zstd's own is for every packet after the first.
  TARNWICK_NETWORK_API std::string decompress(std::string_view packet);

  // The same into `state`, whose storage is reused. On a failure `state` is
  // left empty.
  TARNWICK_NETWORK_API void decompress(std::string_view packet,
                                       std::string& state);

  // The same into the `capacity` bytes at `state`; returns the state's size
  // and never writes past `capacity`. Throws "state packet buffer too small"
  // when the claimed size, within max_state_size, exceeds `capacity`, before
  // anything is decoded; otherwise the messages above. On a failure the
  // bytes at `state` are unspecified.
  TARNWICK_NETWORK_API std::size_t decompress(std::string_view packet,
                                              char* state,
                                              std::size_t capacity);

  // Delta packets (StatePacketCompressor::compress_delta), decoded against
  // `baseline`, which must be the very bytes the sender compressed against
  // and must not overlap the state's storage. The same checks, messages and
  // buffer rules as decompress. A frame that refers to the pad itself (or a
  // damaged one) has the pad and the baseline copied into storage the
  // decompressor keeps, so a warm one allocates nothing while baselines
  // stay within the sizes it has seen.
  //
  // A packet decoded against another baseline is not reliably detected, just
  // as a packet made with another dictionary: it may be refused or may
  // decode, without any error, to wrong bytes of the claimed length. The
  // protocol tells the receiver which baseline a packet refers to, for
  // example by the sequence number of a state the receiver acknowledged.
  TARNWICK_NETWORK_API std::string decompress_delta(std::string_view packet,
                                                    std::string_view baseline);
  TARNWICK_NETWORK_API void decompress_delta(std::string_view packet,
                                             std::string_view baseline,
                                             std::string& state);
  TARNWICK_NETWORK_API std::size_t decompress_delta(std::string_view packet,
                                                    std::string_view baseline,
                                                    char* state,
                                                    std::size_t capacity);

  TARNWICK_NETWORK_API std::size_t max_state_size() const;

 private:
  // The string forms: check, size `state` to the claim, decode.
  void decompress_into(std::string_view packet,
                       const std::string_view* baseline, std::string& state);

  // The frame decoder, defined inside the library.
  struct Frames;
  std::unique_ptr<Frames> frames_;
};

}  // namespace Network

#endif  // TARNWICK_NETWORK_STATE_PACKETS_H_
