// Tarnwick state streams: a sender and a receiver that carry one stream of
// states from one peer to another, each state as the smallest of three
// packets: a patch of the bytes that changed or a delta packet, against the
// newest state the receiver has acknowledged, or a plain packet with the
// dictionary; with the bookkeeping every peer needs around them: sequence
// numbers, the rings of states sent and received, and a small header that
// names each packet's kind, number and baseline
// (docs/state_stream_format.md).
//
// A typical exchange, one sender and one receiver per stream and peer, over
// the dictionary both peers agreed on (a plain packet names it, and a
// receiver of another dictionary refuses it):
//
//   // Server, every tick:
//   Network::StateStreamSender sender(dictionary);           // history 64
//   char datagram[1200];
//   const std::size_t size = sender.send(state, datagram, sizeof datagram);
//   if (size == 0) { /* too large for one datagram: send a smaller state */ }
//   // ... and whenever an acknowledgement arrives:
//   sender.acknowledge(acknowledged_sequence);
//   // ... and whenever the client asks for a plain packet:
//   sender.request_plain();
//
//   // Client, for every datagram:
//   Network::StateStreamReceiver receiver(dictionary, 64 * 1024);
//   std::string state;
//   try {
//     const std::uint64_t sequence = receiver.receive(datagram, state);
//     if (sequence is newer than the last one shown) show(state);
//   } catch (const Network::Error& error) { /* drop the datagram */ }
//   std::uint64_t newest;
//   if (receiver.acknowledgement(newest)) send_acknowledgement(newest);
//   if (receiver.needs_plain()) ask_for_a_plain_packet();  // once a round trip
//
// Acknowledge the receiver's acknowledgement() after every datagram, even one
// it refused: it names a state the receiver holds, so any acknowledgement
// that arrives gives the sender a baseline that the receiver can use.
//
// What holds: no loss, however long, and no repeat, reordering or lateness
// of packets or acknowledgements up to 8191 states (a packet late by k
// arrives after one k states newer) ever returns a state under another
// number or decodes a packet against another baseline. A plain packet
// carries its whole sequence number: it is placed exactly however late it
// is, and a receiver that starts in the middle of a stream, or that lost
// everything, renumbers itself at the first one; a stale plain packet is
// returned under its own, older number and never becomes the newest. The
// sender names only a baseline at most STATE_STREAM_MAX_DISTANCE (8191)
// states back, and the receiver places a delta or patch packet by the state
// it names, among those no more than 16383 before the newest it decoded.
//
// What the transport must do: drop every packet that arrives 8192 or more
// states late (at 60 states a second, 136 seconds after it was sent): the
// receiver refuses such a packet as stale when it can tell, but one late by
// 16384 less its distance or more names the number of a newer state the
// receiver may hold, and may decode against it to wrong bytes. Acknowledge
// to a sender only what this stream's receiver returned (a receiver made
// anew, after a restart, starts with nothing to acknowledge). And check the
// packets' integrity: damage that leaves a valid packet is not detected.
//
// Thread safety: a sender or receiver is not synchronised; use each from one
// thread at a time. The dictionary may be shared by any number of them and
// must outlive them. Nothing here starts a thread, takes a lock or touches
// global state.
//
// Errors: every failure throws Network::Error (network/error.h), a
// std::runtime_error, of the kind and with the one-line message listed with
// each operation, and leaves the object as it was; running out of memory in
// the standard library throws std::bad_alloc. The messages of the packets
// inside have the kinds that network/state_packets.h gives.
//
// Memory: once warm (after the largest state has filled every slot of the
// history), no call allocates, zstd's own allocations included. A sender or
// receiver holds at most `history` states of the largest size it has seen,
// each behind DELTA_PACKET_PAD_SIZE bytes, one more such buffer for the
// state being coded, and zstd's context beside one frame of the longest
// packet; a sender also one patch and one delta packet of the largest state.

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

// The stream header's sizes: 3 bytes for a delta or patch packet whose
// baseline is at most 255 states older; 4 for a delta packet and 5 for a
// patch packet whose baseline is older; 7 for a plain packet of the first
// 16384 states, and one more for each further byte its sequence number
// takes, up to 14.
constexpr std::size_t STATE_STREAM_MAX_HEADER_SIZE = 14;
// A delta or patch packet's sequence number travels as its low 14 bits; a
// plain packet's whole.
constexpr std::uint64_t STATE_STREAM_WIRE_SEQUENCES = 1 << 14;
// The oldest baseline a header can name, in states before the packet's own:
// less than half of STATE_STREAM_WIRE_SEQUENCES, so that a receiver places
// every packet that arrives less than 8192 states late exactly.
constexpr std::uint64_t STATE_STREAM_MAX_DISTANCE = 8191;

// The three ways a stream packet carries its state.
enum class StateStreamKind : unsigned char {
  // A state packet with the dictionary; needs nothing the receiver holds.
  Plain,
  // A delta packet against the baseline the header names.
  Delta,
  // The bytes in which the state differs from the baseline the header
  // names, without zstd; a state equal to its baseline is the header alone.
  Patch,
};

// What a stream packet's header says.
struct StateStreamHeader {
  StateStreamKind kind = StateStreamKind::Plain;
  // The low 14 bits of the state's sequence number.
  std::uint32_t wire_sequence = 0;
  // A plain packet's whole sequence number; 0 for the other kinds, whose
  // number the receiver reckons.
  std::uint64_t sequence = 0;
  // A plain packet's first 32 bits of its dictionary's id (its first 8 hex
  // digits); 0 for the other kinds.
  std::uint32_t dictionary = 0;
  // 0 for a plain packet; for a delta or patch packet, how many states
  // before this one its baseline is (1 to STATE_STREAM_MAX_DISTANCE).
  std::uint32_t distance = 0;
  // The header's length; the state packet or patch follows it.
  std::size_t size = 0;
  bool plain() const { return kind == StateStreamKind::Plain; }
  bool delta() const { return kind == StateStreamKind::Delta; }
  bool patch() const { return kind == StateStreamKind::Patch; }
};

// Reads the header at the front of `packet`. Throws Error of kind
// CorruptPacket with
// "corrupt state stream packet: truncated header" when the packet ends
// inside it (an empty packet included),
// "corrupt state stream packet: bad plain header" for a plain header whose
// third byte is not one this format writes (a packet of the stream format's
// first version, for one) or whose sequence number passes 64 bits,
// "corrupt state stream packet: zero baseline distance" for a delta or
// patch packet that names itself as its baseline, and
// "corrupt state stream packet: baseline too far" for one that names a
// baseline more than STATE_STREAM_MAX_DISTANCE states back.
TARNWICK_NETWORK_API StateStreamHeader
read_state_stream_header(std::string_view packet);

// The zstd level of delta packets unless the sender is told otherwise.
constexpr int STATE_STREAM_DEFAULT_DELTA_LEVEL = 6;

// What a sender is asked to do beside its dictionary.
struct StateStreamOptions {
  // How many of the last states sent it keeps as baselines; 0 keeps none,
  // and every packet is plain.
  std::size_t history = 64;
  // The zstd level of delta packets, ZSTD_minCLevel() to ZSTD_maxCLevel();
  // plain packets take the dictionary's.
  int delta_level = STATE_STREAM_DEFAULT_DELTA_LEVEL;
};

// The sending side of one stream. It numbers the states it sends 0, 1, 2, …
// and keeps the last `history` of them.
class StateStreamSender {
 public:
  // Delta packets at STATE_STREAM_DEFAULT_DELTA_LEVEL. A history of 0 keeps
  // nothing: every packet is plain. Throws OutOfMemory
  // "could not allocate zstd state packet compressor".
  TARNWICK_NETWORK_API explicit StateStreamSender(
      const StatePacketDictionary& dictionary, std::size_t history = 64);
  // The same with `options`; also throws InvalidArgument
  // "compression level out of range: " + the level, for a delta level
  // outside ZSTD_minCLevel()..ZSTD_maxCLevel().
  TARNWICK_NETWORK_API StateStreamSender(
      const StatePacketDictionary& dictionary,
      const StateStreamOptions& options);
  TARNWICK_NETWORK_API ~StateStreamSender();
  TARNWICK_NETWORK_API StateStreamSender(StateStreamSender&& other) noexcept;
  TARNWICK_NETWORK_API StateStreamSender& operator=(
      StateStreamSender&& other) noexcept;

  // The longest stream packet of a state of `state_size` bytes:
  // STATE_STREAM_MAX_HEADER_SIZE + StatePacketCompressor::max_packet_size.
  // Throws as that does for a size zstd cannot compress.
  TARNWICK_NETWORK_API static std::size_t max_packet_size(
      std::size_t state_size);

  // Codes `state` as the next state of the stream, and then keeps it under
  // its sequence number, evicting the oldest beyond `history`. When the
  // receiver has acknowledged a state that this sender still holds, at most
  // STATE_STREAM_MAX_DISTANCE states old (and none was asked for plain since,
  // see request_plain), the packet is the smallest of the patch and the
  // delta packet against it and the plain packet, by the cheap rules of
  // docs/state_stream_format.md ("The sender's choice"); otherwise it is
  // plain. Throws CompressionFailed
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
  // never sent, no longer held, older than one acknowledged before, or sent
  // before the last request_plain changes nothing; none throws.
  TARNWICK_NETWORK_API void acknowledge(std::uint64_t sequence) noexcept;

  // For a receiver that holds no state the stream refers to (one that
  // restarted, or whose needs_plain() says so): every packet from the next
  // on is plain until the receiver acknowledges one of them.
  TARNWICK_NETWORK_API void request_plain() noexcept;

  // The sequence number the next send gives its state.
  std::uint64_t next_sequence() const { return next_; }
  std::size_t history() const { return slots_.size(); }
  int delta_level() const { return delta_level_; }

 private:
  struct Slot {
    std::uint64_t sequence = 0;
    // DELTA_PACKET_PAD_SIZE zero bytes, then the state.
    std::string padded;
  };

  // Codes `state` into the coder; returns the packet's size.
  std::size_t code(std::string_view state);
  // Keeps `state` as the one sent under next_, and moves on.
  void record(std::string_view state);

  // The packet coder and the peer's acknowledgements, defined inside the
  // library.
  struct Coder;
  struct Peer;
  std::unique_ptr<Coder> coder_;
  std::unique_ptr<Peer> peer_;
  std::vector<Slot> slots_;
  std::uint64_t next_ = 0;
  int delta_level_;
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
// number. A plain packet's number is on the wire whole; a delta or patch
// packet's is its baseline's and its distance: the baseline is the newest
// state at or before the newest decoded whose number has the packet's low
// 14 bits less the distance (docs/state_stream_format.md, "Sequence
// numbers").
class StateStreamReceiver {
 public:
  // Throws OutOfMemory "could not allocate zstd state packet decompressor".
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
  // Throws, checking in this order and changing nothing held:
  //   the messages of read_state_stream_header (CorruptPacket);
  //   WrongDictionary "state stream packet of another dictionary" for a
  //   plain packet whose dictionary is not this receiver's;
  //   UnknownBaseline "unknown state stream baseline" for a delta or patch
  //   packet before any state is decoded, or whose baseline would come
  //   before state 0;
  //   StalePacket "stale state stream packet" for one whose number comes out
  //   8192 or more before the newest decoded;
  //   UnknownBaseline "unknown state stream baseline" for one whose baseline
  //   this receiver does not hold: never decoded, lost, or evicted. Nothing
  //   is decoded against another state;
  //   otherwise, for the state packet after a plain or delta header,
  //   StatePacketDecompressor's messages: SizeOutOfRange "state packet too
  //   large" beyond max_state_size, CorruptPacket "corrupt state packet: no
  //   content size" and "corrupt state packet: " + zstd's error name; for
  //   the patch after a patch header, SizeOutOfRange "state packet too
  //   large" and CorruptPacket "corrupt state stream packet: bad patch".
  TARNWICK_NETWORK_API Received receive(std::string_view packet);
  // The same into `state`, whose storage is reused; returns the sequence
  // number. On a failure `state` is left empty.
  TARNWICK_NETWORK_API std::uint64_t receive(std::string_view packet,
                                             std::string& state);
  // The same into the `capacity` bytes at `state` (which may be null when
  // `capacity` is 0); returns the state's size, sets `sequence`, and never
  // writes past `capacity`. Also throws BufferTooSmall
  // "state packet buffer too small" when the state would not fit, before
  // anything is decoded. On a failure `sequence` is left alone.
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

  // Whether the last packet placed in the stream (one that was not refused
  // for its header, its dictionary or as stale) was refused for an unknown
  // baseline: the sender refers to states this receiver does not hold.
  // Acknowledgements mend that once one of a held state reaches the sender;
  // a receiver that has nothing to acknowledge, or that stays refused for
  // longer than an acknowledgement takes to arrive, asks the sender for a
  // plain packet (StateStreamSender::request_plain).
  bool needs_plain() const { return needs_plain_; }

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
  // The number of the packet with `header`, and its baseline for a delta or
  // patch packet; throws as receive does.
  std::uint64_t place(const StateStreamHeader& header, const Slot*& baseline);
  // The slot that holds state `sequence`, or null.
  const Slot* held(std::uint64_t sequence) const;

  // The frame decoder, defined inside the library.
  struct Frames;
  std::unique_ptr<Frames> frames_;
  std::vector<Slot> slots_;
  std::string scratch_;
  std::uint64_t newest_ = 0;
  std::uint32_t dictionary_check_;
  bool has_newest_ = false;
  bool needs_plain_ = false;
};

}  // namespace Network

#endif  // TARNWICK_NETWORK_STATE_STREAMS_H_
