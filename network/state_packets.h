// Tarnwick state packets: one serialized state compressed on its own with the
// dictionary that both peers agreed on, in a frame cut down for the network.
//
// A state packet is one zstd frame (RFC 8878) with its 4-byte magic number
// removed. Its header records the content size and carries neither a
// dictionary id nor a checksum, which saves 8 bytes per packet against zstd's
// default dictionary frame (docs/state_packet_format.md).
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
// Errors: every failure throws std::runtime_error with the one-line message
// listed with each operation; running out of memory throws std::bad_alloc.

#ifndef TARNWICK_NETWORK_STATE_PACKETS_H_
#define TARNWICK_NETWORK_STATE_PACKETS_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "network/export.h"

// zstd's digested dictionaries and contexts, from <zstd.h>.
struct ZSTD_CDict_s;
struct ZSTD_DDict_s;
struct ZSTD_CCtx_s;
struct ZSTD_DCtx_s;

namespace Network {

// A raw dictionary (as read_state_dictionary_file returns it) digested once,
// for compression at one level and for decompression.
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

 private:
  friend class StatePacketCompressor;
  friend class StatePacketDecompressor;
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
  StatePacketCompressor(StatePacketCompressor&&) noexcept = default;
  StatePacketCompressor& operator=(StatePacketCompressor&&) noexcept = default;

  // Returns the packet of `state` (which may be empty).
  // Throws "state packet compression failed: " + zstd's error name.
  TARNWICK_NETWORK_API std::string compress(std::string_view state);

  // The same into `packet`, whose storage is reused: once it has held the
  // largest packet, no call allocates.
  TARNWICK_NETWORK_API void compress(std::string_view state,
                                     std::string& packet);

 private:
  struct ContextFree {
    TARNWICK_NETWORK_API void operator()(ZSTD_CCtx_s* context) const;
  };

  std::unique_ptr<ZSTD_CCtx_s, ContextFree> context_;
  // The whole frame, magic included, before the magic is cut off; it keeps
  // the largest size it has had, so that a warm compressor never allocates.
  std::string frame_;
};

// Decompresses packets that come off the network. Their bytes are treated as
// hostile: whatever they are, it never reads past the packet, never allocates
// more than `max_state_size` bytes for the state, and never crashes. One per
// thread; the dictionary must outlive it.
class StatePacketDecompressor {
 public:
  // Throws "could not allocate zstd state packet decompressor".
  TARNWICK_NETWORK_API StatePacketDecompressor(
      const StatePacketDictionary& dictionary, std::size_t max_state_size);
  TARNWICK_NETWORK_API ~StatePacketDecompressor();
  StatePacketDecompressor(StatePacketDecompressor&&) noexcept = default;
  StatePacketDecompressor& operator=(StatePacketDecompressor&&) noexcept =
      default;

  // Returns the state that `packet` holds. Throws exactly one of:
  //   "state packet too large" when the header claims more than
  //   max_state_size bytes (checked before anything is allocated);
  //   "corrupt state packet: no content size" when the header omits it;
  //   "corrupt state packet: " + zstd's error name for anything else zstd
  //   refuses: an empty or truncated packet, stray bytes after the frame, a
  //   bad header, or data that does not decode with this dictionary.
  TARNWICK_NETWORK_API std::string decompress(std::string_view packet);

  // The same into `state`, whose storage is reused. On a failure `state` is
  // left empty.
  TARNWICK_NETWORK_API void decompress(std::string_view packet,
                                       std::string& state);

  std::size_t max_state_size() const { return max_state_size_; }

 private:
  struct ContextFree {
    TARNWICK_NETWORK_API void operator()(ZSTD_DCtx_s* context) const;
  };

  std::unique_ptr<ZSTD_DCtx_s, ContextFree> context_;
  std::size_t max_state_size_;
  // The packet with its magic put back, as zstd decodes it.
  std::string frame_;
};

}  // namespace Network

#endif  // TARNWICK_NETWORK_STATE_PACKETS_H_
