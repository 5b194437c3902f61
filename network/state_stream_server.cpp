// The state stream server: one history of published states shared by every
// client, and the packets of the newest state made once per baseline.

#include "network/state_stream_server.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "network/error.h"

namespace Network {
namespace {

constexpr std::uint64_t WIRE_MASK = STATE_STREAM_WIRE_SEQUENCES - 1;
constexpr unsigned KIND_SHIFT = 6;
constexpr std::uint32_t SHORT_DISTANCE_MAX = 0xFF;
constexpr unsigned SLOT_BITS = 32;

std::size_t header_size(std::uint32_t distance) {
  return distance == 0                    ? STATE_STREAM_PLAIN_HEADER_SIZE
         : distance <= SHORT_DISTANCE_MAX ? STATE_STREAM_PLAIN_HEADER_SIZE + 1
                                          : STATE_STREAM_PLAIN_HEADER_SIZE + 2;
}

void write_header(std::uint32_t wire_sequence, std::uint32_t distance,
                  char* out) {
  const unsigned kind = distance == 0                    ? 0
                        : distance <= SHORT_DISTANCE_MAX ? 1
                                                         : 2;
  out[0] = static_cast<char>(kind << KIND_SHIFT | wire_sequence >> 8);
  out[1] = static_cast<char>(wire_sequence & 0xFF);
  if (kind == 1) {
    out[2] = static_cast<char>(distance);
  } else if (kind == 2) {
    out[2] = static_cast<char>(distance >> 8);
    out[3] = static_cast<char>(distance & 0xFF);
  }
}

}  // namespace

StateStreamServer::StateStreamServer(const StatePacketDictionary& dictionary,
                                     std::size_t history)
    : compressor_(dictionary), slots_(history + 1), entries_(history + 1) {}

StateStreamServer::~StateStreamServer() = default;

std::size_t StateStreamServer::max_packet_size(std::size_t state_size) {
  return StateStreamSender::max_packet_size(state_size);
}

StateStreamClient StateStreamServer::add_client() {
  std::uint32_t index = 0;
  if (free_.empty()) {
    index = static_cast<std::uint32_t>(table_.size());
    table_.emplace_back();
    // Every slot can go back on the free list without allocating.
    free_.reserve(table_.capacity());
  } else {
    index = free_.back();
    free_.pop_back();
  }
  Client& client = table_[index];
  client.present = true;
  client.has_acknowledged = false;
  client.acknowledged = 0;
  ++client.uses;
  ++clients_;
  return {static_cast<std::uint64_t>(client.uses) << SLOT_BITS | index};
}

StateStreamServer::Client* StateStreamServer::find(StateStreamClient client) {
  const std::uint64_t index = client.id & 0xFFFFFFFFU;
  if (index >= table_.size()) return nullptr;
  Client& found = table_[index];
  return found.present && found.uses == client.id >> SLOT_BITS ? &found
                                                               : nullptr;
}

const StateStreamServer::Client* StateStreamServer::find(
    StateStreamClient client) const {
  return const_cast<StateStreamServer*>(this)->find(client);
}

void StateStreamServer::remove_client(StateStreamClient client) noexcept {
  Client* found = find(client);
  if (found == nullptr) return;
  found->present = false;
  free_.push_back(static_cast<std::uint32_t>(client.id & 0xFFFFFFFFU));
  --clients_;
}

bool StateStreamServer::has_client(StateStreamClient client) const {
  return find(client) != nullptr;
}

void StateStreamServer::acknowledge(StateStreamClient client,
                                    std::uint64_t sequence) noexcept {
  Client* found = find(client);
  if (found == nullptr) return;
  // Published, and held: the newest or one of the `history` before it.
  if (sequence >= next_ || sequence + history() + 1 < next_) return;
  if (found->has_acknowledged && sequence <= found->acknowledged) return;
  found->acknowledged = sequence;
  found->has_acknowledged = true;
}

void StateStreamServer::publish(std::string_view state) {
  Slot& slot = slots_[next_ % slots_.size()];
  const std::size_t size = DELTA_PACKET_PAD_SIZE + state.size();
  if (slot.padded.capacity() < size) {
    std::string(size, '\0').swap(slot.padded);
  } else {
    slot.padded.resize(size);
    std::memset(slot.padded.data(), 0, DELTA_PACKET_PAD_SIZE);
  }
  if (!state.empty()) {
    std::memcpy(slot.padded.data() + DELTA_PACKET_PAD_SIZE, state.data(),
                state.size());
  }
  slot.sequence = next_;
  ++next_;
  packets_used_ = 0;
  packet_count_ = 0;
}

std::uint32_t StateStreamServer::distance(const Client& client) const {
  const std::uint64_t newest = next_ - 1;
  if (!client.has_acknowledged || client.acknowledged >= newest ||
      client.acknowledged + history() < newest ||
      newest - client.acknowledged > STATE_STREAM_MAX_DISTANCE) {
    return 0;
  }
  return static_cast<std::uint32_t>(newest - client.acknowledged);
}

void StateStreamServer::make(std::uint32_t distance, Entry& entry) {
  const std::uint64_t newest = next_ - 1;
  const Slot& slot = slots_[newest % slots_.size()];
  const std::string_view state =
      std::string_view(slot.padded).substr(DELTA_PACKET_PAD_SIZE);
  const std::size_t header = header_size(distance);
  const std::size_t room =
      header + StatePacketCompressor::max_packet_size(state.size());
  if (packets_.size() - packets_used_ < room) {
    // Doubled, so that the packets of a warm server seldom need more.
    std::string larger(std::max(2 * packets_.size(), packets_used_ + room),
                       '\0');
    std::memcpy(larger.data(), packets_.data(), packets_used_);
    packets_.swap(larger);
  }
  char* out = packets_.data() + packets_used_;
  std::size_t size = 0;
  if (distance == 0) {
    size = compressor_.compress(state, out + header, room - header);
  } else {
    const Slot& baseline = slots_[(newest - distance) % slots_.size()];
    size = compressor_.compress_delta(
        state, std::string_view(baseline.padded).substr(DELTA_PACKET_PAD_SIZE),
        out + header, room - header);
  }
  write_header(static_cast<std::uint32_t>(newest & WIRE_MASK), distance, out);
  entry.stamp = next_;
  entry.offset = packets_used_;
  entry.size = header + size;
  packets_used_ += entry.size;
  ++packet_count_;
}

const StateStreamServer::Entry& StateStreamServer::packet_for(
    StateStreamClient client) {
  const Client* found = find(client);
  if (found == nullptr) {
    throw Error(ErrorKind::InvalidArgument, "unknown state stream client");
  }
  if (next_ == 0) {
    throw Error(ErrorKind::InvalidArgument, "no state stream state published");
  }
  const std::uint32_t d = distance(*found);
  Entry& entry = entries_[d];
  if (entry.stamp != next_) make(d, entry);
  return entry;
}

void StateStreamServer::prepare() {
  if (next_ == 0) return;
  for (std::size_t index = 0; index < table_.size(); ++index) {
    if (!table_[index].present) continue;
    const std::uint32_t d = distance(table_[index]);
    Entry& entry = entries_[d];
    if (entry.stamp != next_) make(d, entry);
  }
}

std::size_t StateStreamServer::serve(StateStreamClient client, char* packet,
                                     std::size_t capacity) {
  const Entry& entry = packet_for(client);
  if (entry.size > capacity) return 0;
  std::memcpy(packet, packets_.data() + entry.offset, entry.size);
  return entry.size;
}

void StateStreamServer::serve(StateStreamClient client, std::string& packet) {
  const Entry& entry = packet_for(client);
  packet.assign(packets_.data() + entry.offset, entry.size);
}

std::string StateStreamServer::serve(StateStreamClient client) {
  std::string packet;
  serve(client, packet);
  return packet;
}

}  // namespace Network
