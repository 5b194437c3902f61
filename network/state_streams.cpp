// State streams: sequence-numbered plain and delta packets behind a small
// header, with the rings of states each side keeps.

#include "network/state_streams.h"

#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "network/error.h"
#include "network/internal/packet_frames.h"

namespace Network {
namespace {

// The header's first byte: the kind in bits 7-6, then the sequence number's
// bits 13-8; the second byte holds its bits 7-0. A delta packet's baseline
// distance follows, in 1 or 2 bytes, most significant first.
enum Kind : unsigned { PLAIN = 0, DELTA_SHORT = 1, DELTA_LONG = 2 };
constexpr unsigned KIND_SHIFT = 6;
constexpr std::uint64_t WIRE_MASK = STATE_STREAM_WIRE_SEQUENCES - 1;
constexpr std::uint32_t SHORT_DISTANCE_MAX = 0xFF;

[[noreturn]] void throw_corrupt_header(const char* what) {
  throw Error(ErrorKind::CorruptPacket,
              std::string("corrupt state stream packet: ") + what);
}

void write_header(const StateStreamHeader& header, char* out) {
  const unsigned kind = !header.delta()                         ? PLAIN
                        : header.distance <= SHORT_DISTANCE_MAX ? DELTA_SHORT
                                                                : DELTA_LONG;
  out[0] = static_cast<char>(kind << KIND_SHIFT | header.wire_sequence >> 8);
  out[1] = static_cast<char>(header.wire_sequence & 0xFF);
  if (kind == DELTA_SHORT) {
    out[2] = static_cast<char>(header.distance);
  } else if (kind == DELTA_LONG) {
    out[2] = static_cast<char>(header.distance >> 8);
    out[3] = static_cast<char>(header.distance & 0xFF);
  }
}

std::size_t header_size(std::uint32_t distance) {
  return distance == 0                    ? STATE_STREAM_PLAIN_HEADER_SIZE
         : distance <= SHORT_DISTANCE_MAX ? STATE_STREAM_PLAIN_HEADER_SIZE + 1
                                          : STATE_STREAM_PLAIN_HEADER_SIZE + 2;
}

}  // namespace

StateStreamHeader read_state_stream_header(std::string_view packet) {
  if (packet.size() < STATE_STREAM_PLAIN_HEADER_SIZE) {
    throw_corrupt_header("truncated header");
  }
  const auto first = static_cast<unsigned char>(packet[0]);
  const auto second = static_cast<unsigned char>(packet[1]);
  StateStreamHeader header;
  header.wire_sequence = static_cast<std::uint32_t>(
      (first & ((1U << KIND_SHIFT) - 1)) << 8 | second);
  const unsigned kind = first >> KIND_SHIFT;
  header.size = STATE_STREAM_PLAIN_HEADER_SIZE;
  if (kind == PLAIN) return header;
  if (kind != DELTA_SHORT && kind != DELTA_LONG) {
    throw_corrupt_header("reserved kind");
  }
  header.size += kind == DELTA_SHORT ? 1 : 2;
  if (packet.size() < header.size) throw_corrupt_header("truncated header");
  const auto third = static_cast<unsigned char>(packet[2]);
  header.distance =
      kind == DELTA_SHORT
          ? third
          : static_cast<std::uint32_t>(third << 8 |
                                       static_cast<unsigned char>(packet[3]));
  if (header.distance == 0) throw_corrupt_header("zero baseline distance");
  return header;
}

StateStreamSender::StateStreamSender(const StatePacketDictionary& dictionary,
                                     std::size_t history)
    : frames_(std::make_unique<PacketFrames::Encoder>(dictionary)),
      slots_(history) {}

StateStreamSender::~StateStreamSender() = default;
StateStreamSender::StateStreamSender(StateStreamSender&&) noexcept = default;
StateStreamSender& StateStreamSender::operator=(StateStreamSender&&) noexcept =
    default;

std::size_t StateStreamSender::max_packet_size(std::size_t state_size) {
  const std::size_t bound = StatePacketCompressor::max_packet_size(state_size);
  if (bound >
      std::numeric_limits<std::size_t>::max() - STATE_STREAM_MAX_HEADER_SIZE) {
    // zstd's bound already refuses such sizes; this keeps the sum exact.
    return std::numeric_limits<std::size_t>::max();
  }
  return STATE_STREAM_MAX_HEADER_SIZE + bound;
}

std::size_t StateStreamSender::code(std::string_view state,
                                    StateStreamHeader& header) {
  header.wire_sequence = static_cast<std::uint32_t>(next_ & WIRE_MASK);
  header.distance = 0;
  const std::size_t history = slots_.size();
  // Held: one of the last `history` states sent.
  if (has_acknowledged_ && acknowledged_ + history >= next_ &&
      next_ - acknowledged_ <= STATE_STREAM_MAX_DISTANCE) {
    const Slot& slot = slots_[acknowledged_ % history];
    if (slot.sequence == acknowledged_) {
      header.distance = static_cast<std::uint32_t>(next_ - acknowledged_);
      header.size = header_size(header.distance);
      return frames_->compress_padded(state, slot.padded);
    }
  }
  header.size = header_size(header.distance);
  return frames_->compress(state);
}

void StateStreamSender::write(const StateStreamHeader& header, std::size_t size,
                              char* packet) const {
  write_header(header, packet);
  std::memcpy(packet + header.size, frames_->packet(), size);
}

void StateStreamSender::record(std::string_view state) {
  if (!slots_.empty()) {
    Slot& slot = slots_[next_ % slots_.size()];
    char* kept = PacketFrames::pad_buffer(slot.padded, state.size());
    if (!state.empty()) std::memcpy(kept, state.data(), state.size());
    slot.sequence = next_;
  }
  ++next_;
}

std::string StateStreamSender::send(std::string_view state) {
  std::string packet;
  send(state, packet);
  return packet;
}

void StateStreamSender::send(std::string_view state, std::string& packet) {
  StateStreamHeader header;
  const std::size_t size = code(state, header);
  PacketFrames::fit(packet, header.size + size);
  write(header, size, packet.data());
  record(state);
}

std::size_t StateStreamSender::send(std::string_view state, char* packet,
                                    std::size_t capacity) {
  StateStreamHeader header;
  const std::size_t size = code(state, header);
  if (size > capacity || header.size > capacity - size) return 0;
  write(header, size, packet);
  record(state);
  return header.size + size;
}

void StateStreamSender::acknowledge(std::uint64_t sequence) noexcept {
  if (sequence >= next_ || sequence + slots_.size() < next_) return;
  if (has_acknowledged_ && sequence <= acknowledged_) return;
  acknowledged_ = sequence;
  has_acknowledged_ = true;
}

StateStreamReceiver::StateStreamReceiver(
    const StatePacketDictionary& dictionary, std::size_t max_state_size,
    std::size_t history)
    : frames_(
          std::make_unique<PacketFrames::Decoder>(dictionary, max_state_size)),
      slots_(history) {}

StateStreamReceiver::~StateStreamReceiver() = default;
StateStreamReceiver::StateStreamReceiver(StateStreamReceiver&&) noexcept =
    default;
StateStreamReceiver& StateStreamReceiver::operator=(
    StateStreamReceiver&&) noexcept = default;

std::size_t StateStreamReceiver::max_state_size() const {
  return frames_->max_state_size();
}

const StateStreamReceiver::Slot* StateStreamReceiver::held(
    std::uint64_t sequence) const {
  if (!has_newest_ || sequence > newest_ ||
      newest_ - sequence >= slots_.size()) {
    return nullptr;
  }
  const Slot& slot = slots_[sequence % slots_.size()];
  return slot.held && slot.sequence == sequence ? &slot : nullptr;
}

bool StateStreamReceiver::holds(std::uint64_t sequence) const {
  return held(sequence) != nullptr;
}

bool StateStreamReceiver::acknowledgement(std::uint64_t& sequence) const {
  if (!has_newest_) return false;
  sequence = newest_;
  return true;
}

// The number nearest the newest decoded whose low bits are on the wire; a
// stream's first packets count from 0, and no number is below it.
std::uint64_t StateStreamReceiver::resolve(std::uint32_t wire_sequence) const {
  const std::uint64_t reference = has_newest_ ? newest_ : 0;
  const std::uint64_t ahead = (wire_sequence - reference) & WIRE_MASK;
  if (ahead < STATE_STREAM_WIRE_SEQUENCES / 2) return reference + ahead;
  const std::uint64_t behind = STATE_STREAM_WIRE_SEQUENCES - ahead;
  return reference >= behind ? reference - behind : reference + ahead;
}

std::size_t StateStreamReceiver::decode(std::string_view packet,
                                        std::size_t capacity,
                                        std::uint64_t& sequence,
                                        const char*& state) {
  const StateStreamHeader header = read_state_stream_header(packet);
  const std::uint64_t number = resolve(header.wire_sequence);
  const std::string_view body = packet.substr(header.size);
  const Slot* baseline = nullptr;
  if (header.delta()) {
    baseline =
        header.distance > number ? nullptr : held(number - header.distance);
    if (baseline == nullptr) {
      throw Error(ErrorKind::UnknownBaseline, "unknown state stream baseline");
    }
  }
  const std::size_t size = frames_->check(body, capacity);
  char* decoded = PacketFrames::pad_buffer(scratch_, size);
  if (baseline != nullptr) {
    frames_->decode_padded(body, baseline->padded, decoded, size);
  } else {
    frames_->decode(body, decoded, size);
  }

  // A repeated state keeps the copy held; a late one within the history
  // fills its slot, which no newer state of the history can share.
  const std::size_t history = slots_.size();
  const bool newer = !has_newest_ || number > newest_;
  if (history > 0 && (newer || newest_ - number < history)) {
    Slot& slot = slots_[number % history];
    if (!slot.held || slot.sequence != number) {
      slot.padded.swap(scratch_);
      slot.sequence = number;
      slot.held = true;
      decoded = slot.padded.data() + DELTA_PACKET_PAD_SIZE;
    }
  }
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
  sequence = number;
  return size;
}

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
