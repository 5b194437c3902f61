// State streams: sequence-numbered plain, delta and patch packets behind a
// small header, with the rings of states each side keeps.

#include "network/state_streams.h"

#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "network/error.h"
#include "network/internal/packet_frames.h"
#include "network/internal/state_patch.h"
#include "network/internal/state_stream_acknowledgements.h"
#include "network/internal/state_stream_coder.h"
#include "network/internal/state_stream_wire.h"

namespace Network {
namespace {

// Lets the constructors that take only a history delegate to the one that takes options, with the
// other options at their defaults.
StateStreamOptions with_history(std::size_t history) {
  StateStreamOptions options;
  options.history = history;
  return options;
}

}  // namespace

struct StateStreamSender::Coder : StateStreamCoder {
  using StateStreamCoder::StateStreamCoder;
};

struct StateStreamSender::Peer : StreamAcknowledgements {};

struct StateStreamReceiver::Frames : PacketFrames::Decoder {
  using Decoder::Decoder;
};

StateStreamSender::StateStreamSender(const StatePacketDictionary& dictionary,
                                     std::size_t history)
    : StateStreamSender(dictionary, with_history(history)) {}

// A history of 0 leaves slots_ empty, and record then keeps no state at all.
StateStreamSender::StateStreamSender(const StatePacketDictionary& dictionary,
                                     const StateStreamOptions& options)
    : coder_(std::make_unique<Coder>(dictionary, options.delta_level)),
      peer_(std::make_unique<Peer>()),
      slots_(options.history),
      delta_level_(options.delta_level) {}

// Defaulted here, where Coder and Peer are complete types, because destroying their unique_ptrs
// needs that.
StateStreamSender::~StateStreamSender() = default;
StateStreamSender::StateStreamSender(StateStreamSender&&) noexcept = default;
StateStreamSender& StateStreamSender::operator=(StateStreamSender&&) noexcept =
    default;

// An upper bound for a packet of any kind, for sizing a buffer before send. It saturates instead
// of wrapping round.
std::size_t StateStreamSender::max_packet_size(std::size_t state_size) {
  const std::size_t bound = StatePacketCompressor::max_packet_size(state_size);
  if (bound >
      std::numeric_limits<std::size_t>::max() - STATE_STREAM_MAX_HEADER_SIZE) {
    // zstd's bound already refuses such sizes; this keeps the sum exact.
    return std::numeric_limits<std::size_t>::max();
  }
  return STATE_STREAM_MAX_HEADER_SIZE + bound;
}

// Codes against the baseline that peer_ names, or plain if it names none. Neither next_ nor the
// slots change here, so a send that stops after this step can be repeated under the same number.
std::size_t StateStreamSender::code(std::string_view state) {
  std::uint64_t sequence = 0;
  if (peer_->baseline(next_, slots_.size(), sequence)) {
    // State n lives in slot n % size until state n + size replaces it. With 4 slots, state 9 is in
    // slot 1 until 13 is recorded, so a baseline must be among the last slots_.size() states.
    const Slot& slot = slots_[sequence % slots_.size()];
    const StreamBaseline baseline{sequence, slot.padded};
    return coder_->code(state, next_, &baseline);
  }
  return coder_->code(state, next_, nullptr);
}

// Must run after code: the slot filled here may be that of the baseline just used, as when state
// 13 is coded against 9 with 4 slots.
void StateStreamSender::record(std::string_view state) {
  if (!slots_.empty()) {
    Slot& slot = slots_[next_ % slots_.size()];
    char* kept = PacketFrames::pad_buffer(slot.padded, state.size());
    if (!state.empty()) std::memcpy(kept, state.data(), state.size());
    slot.sequence = next_;
  }
  // The number advances even when no history is kept, since each packet sent needs its own.
  ++next_;
}

std::string StateStreamSender::send(std::string_view state) {
  std::string packet;
  send(state, packet);
  return packet;
}

void StateStreamSender::send(std::string_view state, std::string& packet) {
  const std::size_t size = code(state);
  PacketFrames::fit(packet, size);
  coder_->write(packet.data());
  // Recorded last, so that if coding or growing the packet throws, the state does not count as
  // sent.
  record(state);
}

std::size_t StateStreamSender::send(std::string_view state, char* packet,
                                    std::size_t capacity) {
  const std::size_t size = code(state);
  // Nothing is recorded, so the next send uses the same number. 0 cannot be mistaken for a
  // packet's size, as a header alone takes at least 3 bytes.
  if (size > capacity) return 0;
  coder_->write(packet);
  record(state);
  return size;
}

void StateStreamSender::acknowledge(std::uint64_t sequence) noexcept {
  peer_->acknowledge(sequence, next_, slots_.size());
}

void StateStreamSender::request_plain() noexcept {
  peer_->request_plain(next_);
}

StateStreamReceiver::StateStreamReceiver(
    const StatePacketDictionary& dictionary, std::size_t max_state_size,
    std::size_t history)
    : frames_(std::make_unique<Frames>(dictionary, max_state_size)),
      slots_(history),
      dictionary_check_(StreamWire::dictionary_check(dictionary.id())) {}

StateStreamReceiver::~StateStreamReceiver() = default;
StateStreamReceiver::StateStreamReceiver(StateStreamReceiver&&) noexcept =
    default;
StateStreamReceiver& StateStreamReceiver::operator=(
    StateStreamReceiver&&) noexcept = default;

std::size_t StateStreamReceiver::max_state_size() const {
  return frames_->max_state_size();
}

// Finds a state by number, or gives null if it is not in the ring. With 4 slots and newest 9, only
// 6 to 9 can be found. A history of 0 also returns early, before the modulo could divide by zero.
const StateStreamReceiver::Slot* StateStreamReceiver::held(
    std::uint64_t sequence) const {
  if (!has_newest_ || sequence > newest_ ||
      newest_ - sequence >= slots_.size()) {
    return nullptr;
  }
  const Slot& slot = slots_[sequence % slots_.size()];
  // The slot's own number must match too: if packet 8 was lost, slot 0 of 4 may still hold state
  // 4.
  return slot.held && slot.sequence == sequence ? &slot : nullptr;
}

bool StateStreamReceiver::holds(std::uint64_t sequence) const {
  return held(sequence) != nullptr;
}

// Gives the number to report to the sender, or false with `sequence` untouched before the first
// state has arrived.
bool StateStreamReceiver::acknowledgement(std::uint64_t& sequence) const {
  if (!has_newest_) return false;
  sequence = newest_;
  return true;
}

// Works out the full number of the packet's state and finds its baseline. For a plain packet
// `baseline` stays null, which is how decode tells the cases apart. The receiver's ring is not
// changed here.
std::uint64_t StateStreamReceiver::place(const StateStreamHeader& header,
                                         const Slot*& baseline) {
  if (header.plain()) {
    if (header.dictionary != dictionary_check_) {
      throw Error(ErrorKind::WrongDictionary,
                  "state stream packet of another dictionary");
    }
    // A plain header carries the whole number, so it needs no newest state to reckon from and can
    // start a stream.
    return header.sequence;
  }
  std::uint64_t base = 0;
  // newest_ means nothing before the first state, so has_newest_ is tested first. The last test
  // keeps base + distance from wrapping past 64 bits. Each failure to find a baseline sets
  // needs_plain_, as only a packet without one is sure to get the stream going again.
  if (!has_newest_ ||
      !StreamWire::reckon_baseline(header.wire_sequence, header.distance,
                                   newest_, base) ||
      base > std::numeric_limits<std::uint64_t>::max() - header.distance) {
    needs_plain_ = true;
    throw Error(ErrorKind::UnknownBaseline, "unknown state stream baseline");
  }
  const std::uint64_t number = base + header.distance;
  // Tested before the baseline is looked up, so that a packet that is merely late is reported as
  // stale and does not set needs_plain_.
  if (StreamWire::is_stale(number, newest_)) {
    throw Error(ErrorKind::StalePacket, "stale state stream packet");
  }
  baseline = held(base);
  if (baseline == nullptr) {
    needs_plain_ = true;
    throw Error(ErrorKind::UnknownBaseline, "unknown state stream baseline");
  }
  return number;
}

// Decodes into scratch_ and changes the ring and newest_ only once that has succeeded, so a bad
// body leaves the held states as they were. `state` points into this object, at a slot or at
// scratch_, and lasts until the next packet is decoded.
std::size_t StateStreamReceiver::decode(std::string_view packet,
                                        std::size_t capacity,
                                        std::uint64_t& sequence,
                                        const char*& state) {
  const StateStreamHeader header = read_state_stream_header(packet);
  const Slot* baseline = nullptr;
  const std::uint64_t number = place(header, baseline);
  needs_plain_ = false;
  const std::string_view body = packet.substr(header.size);
  std::size_t size = 0;
  char* decoded = nullptr;
  if (header.patch()) {
    // place either finds a baseline for a patch or throws, so the pointer is not null here.
    const std::string_view base =
        std::string_view(baseline->padded).substr(DELTA_PACKET_PAD_SIZE);
    size = StatePatch::check(body, base.size(), frames_->max_state_size(),
                             capacity);
    // Decoding straight into the target slot would not do, since the baseline may be in it: with 4
    // slots and newest 12, state 13 against baseline 9 goes to slot 1, where 9 still is.
    decoded = PacketFrames::pad_buffer(scratch_, size);
    StatePatch::apply(body, base, decoded, size);
  } else {
    size = frames_->check(body, capacity);
    decoded = PacketFrames::pad_buffer(scratch_, size);
    if (baseline != nullptr) {
      frames_->decode_padded(body, baseline->padded, decoded, size);
    } else {
      frames_->decode(body, decoded, size);
    }
  }

  // A repeated state keeps the copy held; a late one within the history
  // fills its slot, which no newer state of the history can share.
  const std::size_t history = slots_.size();
  const bool newer = !has_newest_ || number > newest_;
  // With 4 slots and newest 9, a late 7 is put in slot 3, but a late 5 is returned without being
  // kept, as its slot 1 belongs to 9. The subtraction cannot wrap, because it is reached only when
  // number is at most newest_.
  if (history > 0 && (newer || newest_ - number < history)) {
    Slot& slot = slots_[number % history];
    if (!slot.held || slot.sequence != number) {
      // Swapping saves a copy and hands the slot's old buffer to scratch_ for the next packet.
      // `decoded` has to be set again, as the state is now in the slot's string.
      slot.padded.swap(scratch_);
      slot.sequence = number;
      slot.held = true;
      decoded = slot.padded.data() + DELTA_PACKET_PAD_SIZE;
    }
  }
  // A late state leaves newest_ alone, so the acknowledged number does not go backwards.
  if (newer) {
    newest_ = number;
    has_newest_ = true;
  }
  sequence = number;
  state = decoded;
  return size;
}

StateStreamReceiver::Received StateStreamReceiver::receive(
    std::string_view packet) {
  Received received;
  received.sequence = receive(packet, received.state);
  return received;
}

// Copies the state out, so the result outlives later packets.
std::uint64_t StateStreamReceiver::receive(std::string_view packet,
                                           std::string& state) {
  try {
    std::uint64_t sequence = 0;
    const char* decoded = nullptr;
    const std::size_t size = decode(
        packet, std::numeric_limits<std::size_t>::max(), sequence, decoded);
    PacketFrames::fit(state, size);
    if (size != 0) std::memcpy(state.data(), decoded, size);
    return sequence;
  } catch (...) {
    // Cleared on failure, so that a string reused between calls does not pass off an earlier state
    // as this one.
    state.clear();
    throw;
  }
}

std::size_t StateStreamReceiver::receive(std::string_view packet, char* state,
                                         std::size_t capacity,
                                         std::uint64_t& sequence) {
  const char* decoded = nullptr;
  std::uint64_t number = 0;
  const std::size_t size = decode(packet, capacity, number, decoded);
  if (size != 0) std::memcpy(state, decoded, size);
  // Set last, so the caller's `sequence` is unchanged if decoding throws.
  sequence = number;
  return size;
}

// Spares the copy: the view is into a slot or scratch_, so the caller must be done with it before
// the next packet is received.
std::string_view StateStreamReceiver::receive_view(std::string_view packet,
                                                   std::uint64_t& sequence) {
  const char* decoded = nullptr;
  std::uint64_t number = 0;
  const std::size_t size =
      decode(packet, std::numeric_limits<std::size_t>::max(), number, decoded);
  sequence = number;
  return {decoded, size};
}

}  // namespace Network
