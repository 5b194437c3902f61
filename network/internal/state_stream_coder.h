// The sender's half of a state stream that does not depend on its peer:
// given a state, its sequence number and the baseline the peer is known to
// hold (or none), the stream packet to send. StateStreamSender holds one
// beside its acknowledgements; a sender of one stream to many peers holds
// one and codes each (state, baseline) pair once, for every peer that holds
// that baseline, and gets the very bytes that a StateStreamSender of each
// peer would send. Private to the library.
//
// The rules, the same for every caller:
// - Without a baseline, the packet is plain: the state packet with the
//   dictionary, at the dictionary's level.
// - With one, the coder makes the patch, capped at the state's size. A patch
//   of at most PATCH_ALONE bytes is sent as it is: no zstd frame of a
//   nonempty state is that small beside it.
// - Otherwise it makes the delta packet at the delta level, and, when the
//   smaller of the two is still more than 1/PLAIN_TRIED of the state, the
//   plain packet too: the baseline then has little in common with the state,
//   as between messages of different types.
// - It sends the smallest packet, header included; of two of one size, the
//   patch before the delta before the plain packet, the cheaper to decode.
// - The choice depends on nothing but the state, the baseline's bytes and
//   distance, the dictionary and the delta level: no state is kept from
//   one call to the next but buffers.

#ifndef TARNWICK_NETWORK_INTERNAL_STATE_STREAM_CODER_H_
#define TARNWICK_NETWORK_INTERNAL_STATE_STREAM_CODER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "network/state_packets.h"
#include "network/state_streams.h"

namespace Network {

namespace PacketFrames {
class Encoder;
}

// A state the peer holds, as the sender keeps it.
struct StreamBaseline {
  std::uint64_t sequence = 0;
  // DELTA_PACKET_PAD_SIZE zero bytes, then the state.
  std::string_view padded;
};

class StateStreamCoder {
 public:
  static constexpr std::size_t PATCH_ALONE = 16;
  static constexpr std::size_t PLAIN_TRIED = 4;

  // Throws "could not allocate zstd state packet compressor".
  StateStreamCoder(const StatePacketDictionary& dictionary, int delta_level);
  ~StateStreamCoder();
  StateStreamCoder(StateStreamCoder&& other) noexcept;
  StateStreamCoder& operator=(StateStreamCoder&& other) noexcept;

  // Codes `state` as state `sequence` of its stream, against `baseline` when
  // it is set (its sequence must be one that StreamWire::may_refer allows);
  // returns the packet's size, header included. The packet stays in the
  // coder until the next call. Throws "state packet compression failed: " +
  // zstd's error name.
  std::size_t code(std::string_view state, std::uint64_t sequence,
                   const StreamBaseline* baseline);

  // The packet code made, and its parts.
  const StateStreamHeader& header() const { return header_; }
  std::size_t size() const { return header_.size + body_size_; }
  // Writes the packet's size() bytes at `out`.
  void write(char* out) const;

 private:
  // One zstd context for each kind: a context that serves both, its
  // workspace sized now for one and now for the other, gives it back to
  // zstd and takes it again every few hundred packets.
  std::unique_ptr<PacketFrames::Encoder> plain_;
  std::unique_ptr<PacketFrames::Encoder> delta_;
  std::uint32_t dictionary_check_;
  StateStreamHeader header_;
  const char* body_ = nullptr;
  std::size_t body_size_ = 0;
  std::string patch_;
};

}  // namespace Network

#endif  // TARNWICK_NETWORK_INTERNAL_STATE_STREAM_CODER_H_
