// The state stream server: one history of published states shared by every
// client, and the packets of the newest state made once per baseline.

#include "network/state_stream_server.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "network/error.h"
#include "network/internal/packet_frames.h"
#include "network/internal/state_stream_acknowledgements.h"
#include "network/internal/state_stream_coder.h"

namespace Network {
namespace {

constexpr unsigned SLOT_BITS = 32;
constexpr std::uint64_t SLOT_MASK = 0xFFFFFFFFU;

}  // namespace

struct StateStreamServer::State {
  struct Slot {
    std::uint64_t sequence = 0;
    // DELTA_PACKET_PAD_SIZE zero bytes, then the state.
    std::string padded;
  };
  struct Client {
    StreamAcknowledgements acknowledgements;
    // The sequence number of the next state this client's sender would
    // send: one past the newest served to it.
    std::uint64_t next = 0;
    std::uint32_t uses = 0;
    bool present = false;
  };
  // Where a packet of the newest state is in `packets`, found by the
  // distance of its baseline (0 for the plain packet).
  struct Entry {
    // 1 + the sequence number of the state the packet is of; NONE for none.
    static constexpr std::uint64_t NONE = ~std::uint64_t{0};
    std::uint64_t stamp = NONE;
    std::size_t offset = 0;
    std::size_t size = 0;
  };

  State(const StatePacketDictionary& dictionary,
        const StateStreamOptions& options)
      : coder(dictionary, options.delta_level),
        slots(options.history + 1),
        entries(options.history + 1),
        history_size(options.history),
        reach(std::min<std::size_t>(options.history,
                                    STATE_STREAM_MAX_DISTANCE)) {}

  std::size_t history() const { return history_size; }
  std::uint64_t newest() const { return next - 1; }

  Client* find(StateStreamClient client) {
    const std::uint64_t index = client.id & SLOT_MASK;
    if (index >= table.size()) return nullptr;
    Client& found = table[index];
    return found.present && found.uses == client.id >> SLOT_BITS ? &found
                                                                 : nullptr;
  }

  // The baseline distance of the newest state's packet for `client`, 0 for
  // a plain packet.
  std::uint32_t distance(const Client& client) const {
    std::uint64_t baseline = 0;
    if (!client.acknowledgements.baseline(newest(), reach, baseline)) {
      return 0;
    }
    return static_cast<std::uint32_t>(newest() - baseline);
  }

  // `client`'s packet of the newest state if it is made already, or null.
  const Entry* made(const Client& client) const {
    const Entry& entry = entries[distance(client)];
    return entry.stamp == next ? &entry : nullptr;
  }

  // The newest state's packet against the state `distance` before it: made
  // into `packets` if there is none yet.
  const Entry& packet(std::uint32_t distance) {
    Entry& entry = entries[distance];
    if (entry.stamp == next) return entry;
    return make(distance, entry);
  }

  const Entry& make(std::uint32_t distance, Entry& entry) {
    const Slot& slot = slots[newest() % slots.size()];
    const std::string_view state =
        std::string_view(slot.padded).substr(DELTA_PACKET_PAD_SIZE);
    StreamBaseline baseline;
    baseline.sequence = newest() - distance;
    baseline.padded = slots[baseline.sequence % slots.size()].padded;
    const std::size_t size =
        coder.code(state, newest(), distance == 0 ? nullptr : &baseline);
    const std::size_t used = packets_used + size;
    if (packets.size() < used) {
      // Doubled, so that the packets of a warm server seldom need more.
      std::string larger(std::max(2 * packets.size(), used), '\0');
      std::memcpy(larger.data(), packets.data(), packets_used);
      packets.swap(larger);
    }
    coder.write(packets.data() + packets_used);
    entry.stamp = next;
    entry.offset = packets_used;
    entry.size = size;
    packets_used = used;
    ++packet_count;
    return entry;
  }

  // `client`'s packet of the newest state, made if need be. Throws as serve
  // does.
  std::pair<Client*, const Entry*> packet_for(StateStreamClient client) {
    Client* found = find(client);
    const Entry* entry = found == nullptr ? nullptr : made(*found);
    if (entry != nullptr) return {found, entry};
    return make_for(found);
  }

  // The slow way of packet_for, kept out of the way of the fast one.
  std::pair<Client*, const Entry*> make_for(Client* found) {
    if (found == nullptr) {
      throw Error(ErrorKind::InvalidArgument, "unknown state stream client");
    }
    if (next == 0) {
      throw Error(ErrorKind::InvalidArgument,
                  "no state stream state published");
    }
    return {found, &packet(distance(*found))};
  }

  StateStreamCoder coder;
  std::vector<Slot> slots;
  std::vector<Entry> entries;
  // The newest state's packets, each with its stream header.
  std::string packets;
  std::size_t packets_used = 0;
  std::size_t packet_count = 0;
  std::vector<Client> table;
  std::vector<std::uint32_t> free;
  std::size_t history_size;
  // How far back a baseline may be: the history, within the header's reach.
  std::size_t reach;
  std::size_t clients = 0;
  std::uint64_t next = 0;
};

namespace {

StateStreamOptions with_history(std::size_t history) {
  StateStreamOptions options;
  options.history = history;
  return options;
}

}  // namespace

StateStreamServer::StateStreamServer(const StatePacketDictionary& dictionary,
                                     std::size_t history)
    : StateStreamServer(dictionary, with_history(history)) {}

StateStreamServer::StateStreamServer(const StatePacketDictionary& dictionary,
                                     const StateStreamOptions& options)
    : state_(std::make_unique<State>(dictionary, options)) {}

StateStreamServer::~StateStreamServer() = default;
StateStreamServer::StateStreamServer(StateStreamServer&&) noexcept = default;
StateStreamServer& StateStreamServer::operator=(StateStreamServer&&) noexcept =
    default;

std::size_t StateStreamServer::max_packet_size(std::size_t state_size) {
  return StateStreamSender::max_packet_size(state_size);
}

StateStreamClient StateStreamServer::add_client() {
  State& s = *state_;
  std::uint32_t index = 0;
  if (s.free.empty()) {
    index = static_cast<std::uint32_t>(s.table.size());
    s.table.emplace_back();
    // Every slot can go back on the free list without allocating.
    s.free.reserve(s.table.capacity());
  } else {
    index = s.free.back();
    s.free.pop_back();
  }
  State::Client& client = s.table[index];
  client.acknowledgements = StreamAcknowledgements();
  // Its sender has sent every state but the newest, its first packet.
  client.next = s.next == 0 ? 0 : s.newest();
  client.present = true;
  ++client.uses;
  ++s.clients;
  return {static_cast<std::uint64_t>(client.uses) << SLOT_BITS | index};
}

void StateStreamServer::remove_client(StateStreamClient client) noexcept {
  State::Client* found = state_->find(client);
  if (found == nullptr) return;
  found->present = false;
  state_->free.push_back(static_cast<std::uint32_t>(client.id & SLOT_MASK));
  --state_->clients;
}

bool StateStreamServer::has_client(StateStreamClient client) const {
  return state_->find(client) != nullptr;
}

std::size_t StateStreamServer::clients() const { return state_->clients; }

void StateStreamServer::acknowledge(StateStreamClient client,
                                    std::uint64_t sequence) noexcept {
  State::Client* found = state_->find(client);
  if (found == nullptr) return;
  found->acknowledgements.acknowledge(sequence, found->next, state_->history());
}

void StateStreamServer::request_plain(StateStreamClient client) noexcept {
  State::Client* found = state_->find(client);
  if (found == nullptr) return;
  found->acknowledgements.request_plain(found->next);
}

void StateStreamServer::publish(std::string_view state) {
  State& s = *state_;
  State::Slot& slot = s.slots[s.next % s.slots.size()];
  char* kept = PacketFrames::pad_buffer(slot.padded, state.size());
  if (!state.empty()) std::memcpy(kept, state.data(), state.size());
  slot.sequence = s.next;
  ++s.next;
  s.packets_used = 0;
  s.packet_count = 0;
}

void StateStreamServer::prepare() {
  State& s = *state_;
  if (s.next == 0) return;
  for (const State::Client& client : s.table) {
    if (client.present) s.packet(s.distance(client));
  }
}

std::size_t StateStreamServer::serve(StateStreamClient client, char* packet,
                                     std::size_t capacity) {
  // The lookup and the copy are the whole of most calls: written out here,
  // so that nothing but the copy is a call.
  State& s = *state_;
  State::Client* found = s.find(client);
  const State::Entry* entry = found == nullptr ? nullptr : s.made(*found);
  if (entry == nullptr) std::tie(found, entry) = s.make_for(found);
  if (entry->size > capacity) return 0;
  std::memcpy(packet, s.packets.data() + entry->offset, entry->size);
  found->next = s.next;
  return entry->size;
}

void StateStreamServer::serve(StateStreamClient client, std::string& packet) {
  const auto [found, entry] = state_->packet_for(client);
  PacketFrames::fit(packet, entry->size);
  std::memcpy(packet.data(), state_->packets.data() + entry->offset,
              entry->size);
  found->next = state_->next;
}

std::string StateStreamServer::serve(StateStreamClient client) {
  std::string packet;
  serve(client, packet);
  return packet;
}

std::size_t StateStreamServer::packets() const { return state_->packet_count; }

std::uint64_t StateStreamServer::next_sequence() const { return state_->next; }

std::size_t StateStreamServer::history() const { return state_->history(); }

}  // namespace Network
