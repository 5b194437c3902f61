// Tarnwick state streams: a sender and a receiver that carry one stream of
// states from one peer to another as delta packets, each against the newest
// state the receiver has acknowledged, with the bookkeeping every peer needs
// around them: sequence numbers, the rings of states sent and received, and
// a small header that names each packet's kind and baseline
// (docs/state_stream_format.md).
//
// A typical exchange, one sender and one receiver per stream and peer, over
// the dictionary both peers agreed on (compare dictionary.id() when they
// connect):
//
//   // Server, every tick:
//   Network::StateStreamSender sender(dictionary);           // history 64
//   char datagram[1200];
//   const std::size_t size = sender.send(state, datagram, sizeof datagram);
//   if (size == 0) { /* too large for one datagram: send a smaller state */ }
//   // ... and whenever an acknowledgement arrives:
//   sender.acknowledge(acknowledged_sequence);
//
//   // Client, for every datagram:
//   Network::StateStreamReceiver receiver(dictionary, 64 * 1024);
//   std::string state;
//   try {
//     const std::uint64_t sequence = receiver.receive(datagram, state);
//     if (sequence is newer than the last one shown) show(state);
//   } catch (const std::runtime_error& error) { /* drop the datagram */ }
//   std::uint64_t newest;
//   if (receiver.acknowledgement(newest)) send_acknowledgement(newest);
//
// Acknowledge the receiver's acknowledgement() after every datagram, even one
// it refused: it names a state the receiver holds, so any acknowledgement
// that arrives gives the sender a baseline that the receiver can use.
// Losses, reordering, duplicates and lost or late acknowledgements never make
// a state decode wrong: the sender codes only against a state that was
// acknowledged and that it still holds, and the receiver decodes only
// against the state the header names, if it holds it.
//
// Thread safety: a sender or receiver is not synchronised; use each from one
// thread at a time. The dictionary may be shared by any number of them and
// must outlive them. Nothing here starts a thread, takes a lock or touches
// global state.
//
// Errors: every failure throws Network::Error (network/error.h), a
// std::runtime_error, with the one-line message listed with each operation,
// and leaves the object as it was; running out of memory in the standard
// library throws std::bad_alloc. The messages of the packets inside have the
// kinds that network/state_packets.h gives; the streams' own:
//   UnknownBaseline: "unknown state stream baseline".
//   CorruptPacket: "corrupt state stream packet: " + what is wrong.
//
// Memory: once warm (after the largest state has filled every slot of the
// history), no call allocates, zstd's own allocations included. A sender or
// receiver holds at most `history` states of the largest size it has seen,
// each behind DELTA_PACKET_PAD_SIZE bytes, one more such buffer for the
// state being coded, and zstd's context beside one frame of the longest packet.

#ifndef TARNWICK_NETWORK_STATE_STREAMS_H_
#define TARNWICK_NETWORK_STATE_STREAMS_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "network/export.h"
#include "network/state_packets.h"

namespace Network {

// The stream header's sizes: 2 bytes for a plain packet, 3 for a delta
// packet whose baseline is at most 255 states older, 4 for one up to 65535
// states older.
constexpr std::size_t STATE_STREAM_PLAIN_HEADER_SIZE = 2;
constexpr std::size_t STATE_STREAM_MAX_HEADER_SIZE = 4;
// Sequence numbers travel as their low 14 bits.
constexpr std::uint64_t STATE_STREAM_WIRE_SEQUENCES = 1 << 14;
// The oldest baseline a header can name, in states before the packet's own.
constexpr std::uint64_t STATE_STREAM_MAX_DISTANCE = 0xFFFF;

// What a stream packet's header says.
struct StateStreamHeader {
  // The low 14 bits of the state's sequence number.
  std::uint32_t wire_sequence = 0;
  // 0 for a plain packet; for a delta packet, how many states before this
  // one its baseline is (1 to STATE_STREAM_MAX_DISTANCE).
  std::uint32_t distance = 0;
  // The header's length; the state packet follows it.
  std::size_t size = 0;
  bool delta() const { return distance != 0; }
};

// Reads the header at the front of `packet`. Throws
// "corrupt state stream packet: truncated header" when the packet ends
// inside it (an empty packet included),
// "corrupt state stream packet: reserved kind" for the kind no sender writes,
// and "corrupt state stream packet: zero baseline distance" for a delta
// packet that names itself as its baseline.
TARNWICK_NETWORK_API StateStreamHeader
read_state_stream_header(std::string_view packet);

// The sending side of one stream. It numbers the states it sends 0, 1, 2, …
// and keeps the last `history` of them.
class StateStreamSender {
 public:
  // A history of 0 keeps nothing: every packet is plain. Throws
  // "could not allocate zstd state packet compressor".
  TARNWICK_NETWORK_API explicit StateStreamSender(
      const StatePacketDictionary& dictionary, std::size_t history = 64);
  TARNWICK_NETWORK_API ~StateStreamSender();
  TARNWICK_NETWORK_API StateStreamSender(StateStreamSender&& other) noexcept;
  TARNWICK_NETWORK_API StateStreamSender& operator=(
      StateStreamSender&& other) noexcept;

  // The longest stream packet of a state of `state_size` bytes:
  // STATE_STREAM_MAX_HEADER_SIZE + StatePacketCompressor::max_packet_size.
  // Throws as that does for a size zstd cannot compress.
  TARNWICK_NETWORK_API static std::size_t max_packet_size(
      std::size_t state_size);

  // Codes `state` as the next state of the stream: a delta packet against
  // the newest state the receiver acknowledged that this sender still holds
  // (and that is at most STATE_STREAM_MAX_DISTANCE states old), or else a
  // plain packet with the dictionary. Then keeps the state under its
  // sequence number, evicting the oldest beyond `history`. Throws
  // "state packet compression failed: " + zstd's error name, and then
  // records nothing.
  TARNWICK_NETWORK_API std::string send(std::string_view state);
  // The same into `packet`, whose storage is reused.
  TARNWICK_NETWORK_API void send(std::string_view state, std::string& packet);
  // The same into the `capacity` bytes at `packet`; returns the packet's size
  // and never writes past `capacity`. When the packet does not fit it
  // returns 0, records nothing and leaves the stream as it was: no exception.
  // A capacity of max_packet_size(state.size()) always fits.
  TARNWICK_NETWORK_API std::size_t send(std::string_view state, char* packet,
                                        std::size_t capacity);

  // Takes the receiver's acknowledgement of state `sequence`. One of a state
  // never sent, no longer held, or older than one acknowledged before
  // changes nothing; none throws.
  TARNWICK_NETWORK_API void acknowledge(std::uint64_t sequence) noexcept;

  // The sequence number the next send gives its state.
  std::uint64_t next_sequence() const { return next_; }
  std::size_t history() const { return slots_.size(); }

 private:
  struct Slot {
    std::uint64_t sequence = 0;
    // DELTA_PACKET_PAD_SIZE zero bytes, then the state.
    std::string padded;
  };

  // Compresses `state` against the baseline, if any; returns the header and
  // the packet's size.
  std::size_t code(std::string_view state, StateStreamHeader& header);
  // Writes the header before the packet that code made.
  void write(const StateStreamHeader& header, std::size_t size,
             char* packet) const;
  // Keeps `state` as the one sent under next_, and moves on.
  void record(std::string_view state);

  std::unique_ptr<PacketFrames::Encoder> frames_;
  std::vector<Slot> slots_;
  std::uint64_t next_ = 0;
  std::uint64_t acknowledged_ = 0;
  bool has_acknowledged_ = false;
};

// The receiving side of one stream. It decodes each stream packet against
// the baseline its header names, and keeps the last `history` states by
// sequence number: those within `history` of the newest it decoded.
//
// A packet arrives as any other whatever came before: one that repeats a
// state already decoded, or that is older than the newest, is decoded again
// (against its baseline, if still held) and returned with its sequence
// number. The history keeps the copy it holds of a repeated state, takes a
// late one that falls within it, and never holds two states under one
// number. Sequence numbers are reckoned from their 14 bits on the wire as
// the nearest to the newest decoded (to the first packets' when none is),
// which holds while fewer than 8192 states in a row are lost or reordered.
class StateStreamReceiver {
 public:
  // Throws "could not allocate zstd state packet decompressor".
  TARNWICK_NETWORK_API StateStreamReceiver(
      const StatePacketDictionary& dictionary, std::size_t max_state_size,
      std::size_t history = 64);
  TARNWICK_NETWORK_API ~StateStreamReceiver();
  TARNWICK_NETWORK_API StateStreamReceiver(
      StateStreamReceiver&& other) noexcept;
  TARNWICK_NETWORK_API StateStreamReceiver& operator=(
      StateStreamReceiver&& other) noexcept;

  struct Received {
    std::uint64_t sequence = 0;
    std::string state;
  };

  // Decodes one stream packet and returns its state and sequence number.
  // Throws, checking in this order and changing nothing:
  //   the messages of read_state_stream_header;
  //   "unknown state stream baseline" when the packet is a delta against a
  //   state this receiver does not hold: never decoded, lost, evicted, before
  //   the stream's first state, or newer than any decoded. Nothing is
  //   decoded against another state;
  //   otherwise StatePacketDecompressor's messages for the packet after the
  //   header: "state packet too large" beyond max_state_size,
  //   "corrupt state packet: no content size", "corrupt state packet: " +
  //   zstd's error name.
  TARNWICK_NETWORK_API Received receive(std::string_view packet);
  // The same into `state`, whose storage is reused; returns the sequence
  // number. On a failure `state` is left empty.
  TARNWICK_NETWORK_API std::uint64_t receive(std::string_view packet,
                                             std::string& state);
  // The same into the `capacity` bytes at `state`; returns the state's size,
  // sets `sequence`, and never writes past `capacity`. Also throws
  // "state packet buffer too small" when the state would not fit, before
  // anything is decoded.
  TARNWICK_NETWORK_API std::size_t receive(std::string_view packet, char* state,
                                           std::size_t capacity,
                                           std::uint64_t& sequence);

  // The same without a copy: returns the state where this receiver keeps
  // it, valid until the next call on it, and sets `sequence`. The same
  // messages as the string form.
  TARNWICK_NETWORK_API std::string_view receive_view(std::string_view packet,
                                                     std::uint64_t& sequence);

  // The sequence number to acknowledge: the newest state decoded, which this
  // receiver holds while its history is at least 1. Returns false, leaving
  // `sequence` alone, before any state is decoded.
  TARNWICK_NETWORK_API bool acknowledgement(std::uint64_t& sequence) const;

  // Whether state `sequence` is held, and so may be a baseline.
  TARNWICK_NETWORK_API bool holds(std::uint64_t sequence) const;

  TARNWICK_NETWORK_API std::size_t max_state_size() const;
  std::size_t history() const { return slots_.size(); }

 private:
  struct Slot {
    std::uint64_t sequence = 0;
    bool held = false;
    // DELTA_PACKET_PAD_SIZE zero bytes, then the state.
    std::string padded;
  };

  // Decodes into scratch_, checked against `capacity`, keeps the state if it
  // belongs in the history, and returns the state's size; `state` points to
  // it afterwards, in scratch_ or in the slot that took it.
  std::size_t decode(std::string_view packet, std::size_t capacity,
                     std::uint64_t& sequence, const char*& state);
  std::uint64_t resolve(std::uint32_t wire_sequence) const;
  // The slot that holds state `sequence`, or null.
  const Slot* held(std::uint64_t sequence) const;

  std::unique_ptr<PacketFrames::Decoder> frames_;
  std::vector<Slot> slots_;
  std::string scratch_;
  std::uint64_t newest_ = 0;
  bool has_newest_ = false;
};

}  // namespace Network

#endif  // TARNWICK_NETWORK_STATE_STREAMS_H_
