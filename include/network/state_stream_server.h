// Tarnwick state stream server: one stream of states sent to many clients at
// once, each client with a stream of its own as a StateStreamSender would
// make it, for a fraction of the work and memory of one sender per client.
//
// A server keeps one history of the states it publishes, shared by every
// client, and of each client only what it acknowledged. Clients whose
// acknowledgements name the same state get the very same packet, and the
// server codes each such packet once per published state: in one tick the
// clients' baselines are few (those whose round trips differ by less than a
// tick share one), so most clients cost a lookup and a copy.
//
//   Network::StateStreamServer server(dictionary);           // history 64
//   // A client connects, or goes:
//   const Network::StateStreamClient client = server.add_client();
//   server.remove_client(client);
//   // Every tick:
//   server.publish(world);
//   for (each connected client) {
//     char datagram[1200];
//     const std::size_t size = server.serve(client, datagram, sizeof datagram);
//     if (size != 0) send_to(client, datagram, size);
//   }
//   // ... and whenever an acknowledgement arrives from a client:
//   server.acknowledge(client, acknowledged_sequence);
//
// The clients decode with a StateStreamReceiver each, as from a sender, and
// acknowledge as its header says.
//
// What a client gets: serve gives the packet of the newest state published,
// byte for byte the packet that a StateStreamSender with the same dictionary
// and options (history, delta level) would send of it, were that sender the
// client's own: one that
// has sent every state published before (those the client was not served
// and those before it was added included), sends the newest when serve
// hands it to the client, and takes the client's acknowledgements at the
// same points as the server does. Sequence numbers are the server's: the
// first state published is 0, whenever a client joins. A client added after
// the first publish therefore starts with a plain packet numbered as the
// server numbers it, which carries its whole number: a receiver takes it as
// the start of its stream whatever the number.
//
// Thread safety: a server is not synchronised, and by default is used from
// one thread at a time: publish, add and remove clients, acknowledge and
// serve on that one thread. Nothing here starts a thread, takes a lock or
// touches global state. For serving on several threads at once, call
// prepare() after publish and the acknowledgements of the tick: it codes the
// packet of every client there is, once per baseline. Then serve may be
// called on several threads at once, each thread for clients of its own,
// until all of them return; no other call on the server may run meanwhile.
// Such serve calls only read the packets prepare made and the history, and
// write the caller's buffer and their client's own record of what it was
// sent. The dictionary may be shared by any number of
// servers, senders and receivers, and must outlive the server.
//
// Errors: every failure throws Network::Error (network/error.h) with the
// one-line message and the kind listed with each operation, and leaves the
// server as it was; running out of memory throws std::bad_alloc.
//
// Memory: the history, which holds the newest state and the `history`
// published before it, each of the largest size seen behind
// DELTA_PACKET_PAD_SIZE bytes; the packets of the newest state, at most one
// per distinct baseline (and one plain packet), in one buffer of at most
// twice the largest size that a state's packets have taken; a table of
// history + 1 entries that finds a packet by its baseline; the sender's
// coder (a zstd context for plain and one for delta packets, and a patch
// buffer); and about 40 bytes per client, kept for the largest number of
// clients the server has had at once.
// Once warm (the largest state has been through every slot of the history,
// and the packets of a state have taken their largest room), neither publish
// nor serve nor acknowledge allocates, zstd's own allocations included,
// while the states keep within a factor of three of each other in size:
// zstd gives back a workspace that has been more than three times too large
// for 128 frames in a row, and a server codes several frames a tick.

#ifndef TARNWICK_NETWORK_STATE_STREAM_SERVER_H_
#define TARNWICK_NETWORK_STATE_STREAM_SERVER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "network/export.h"
#include "network/state_packets.h"
#include "network/state_streams.h"

namespace Network {

// A client of one server, as add_client named it. The id is the client's
// slot in the low 32 bits and the slot's use count in the high 32: a removed
// client's id is not given out again until its slot has been taken 2^32
// times.
struct StateStreamClient {
  std::uint64_t id = 0;
  friend bool operator==(StateStreamClient a, StateStreamClient b) {
    return a.id == b.id;
  }
  friend bool operator!=(StateStreamClient a, StateStreamClient b) {
    return a.id != b.id;
  }
};

// The sending side of one stream to many clients.
class StateStreamServer {
 public:
  // Keeps the newest state and the `history` published before it: the
  // baselines that a StateStreamSender with this history could use. A
  // history of 0 keeps no baseline: every packet is plain. Throws
  // "could not allocate zstd state packet compressor".
  TARNWICK_NETWORK_API explicit StateStreamServer(
      const StatePacketDictionary& dictionary, std::size_t history = 64);
  // The same with a sender's options: the packets are those of a
  // StateStreamSender made with them. Also throws "compression level out of
  // range: " + the level (InvalidArgument), as the sender does.
  TARNWICK_NETWORK_API StateStreamServer(
      const StatePacketDictionary& dictionary,
      const StateStreamOptions& options);
  TARNWICK_NETWORK_API ~StateStreamServer();
  TARNWICK_NETWORK_API StateStreamServer(StateStreamServer&& other) noexcept;
  TARNWICK_NETWORK_API StateStreamServer& operator=(
      StateStreamServer&& other) noexcept;

  // The longest packet of a state of `state_size` bytes, the sender's:
  // StateStreamSender::max_packet_size.
  TARNWICK_NETWORK_API static std::size_t max_packet_size(
      std::size_t state_size);

  // A new client, which has acknowledged nothing: its first packet is plain.
  // Any number of clients may be added and removed at any time. Allocates
  // only when the server has more clients at once than ever before.
  TARNWICK_NETWORK_API StateStreamClient add_client();
  // Forgets `client`. A client not in the server (removed already, or of
  // another server) changes nothing.
  TARNWICK_NETWORK_API void remove_client(StateStreamClient client) noexcept;
  // Whether `client` is in the server.
  TARNWICK_NETWORK_API bool has_client(StateStreamClient client) const;
  // How many clients are in the server.
  TARNWICK_NETWORK_API std::size_t clients() const;

  // Takes `client`'s acknowledgement of state `sequence`, by the rules of
  // its sender (see the top of this header): one of a state not served to
  // it yet, of one more than `history` states before the next it would be
  // served, or of one not newer than one acknowledged before changes
  // nothing; none throws, and neither does an unknown client.
  TARNWICK_NETWORK_API void acknowledge(StateStreamClient client,
                                        std::uint64_t sequence) noexcept;

  // For a client that holds no state the stream refers to, as
  // StateStreamSender::request_plain: its packets are plain from the next
  // served on, until it acknowledges one of them. An unknown client changes
  // nothing.
  TARNWICK_NETWORK_API void request_plain(StateStreamClient client) noexcept;

  // Keeps `state` as the newest state, numbered next_sequence(), and moves
  // on: the packets of the state before it are dropped, and the oldest state
  // beyond the history evicted. Nothing is coded here.
  TARNWICK_NETWORK_API void publish(std::string_view state);

  // Codes, for every client in the server, its packet of the newest state,
  // as serve would on its first call for that client. Needed only to serve
  // on several threads at once (see the top of this header). Throws what
  // serve throws for a state, and keeps the packets made until then.
  TARNWICK_NETWORK_API void prepare();

  // `client`'s packet of the newest state, into the `capacity` bytes at
  // `packet`; returns its size and never writes past `capacity`. When the
  // packet does not fit it returns 0 and changes nothing: no exception. A
  // capacity of max_packet_size(state size) always fits. Throws, changing
  // nothing:
  //   "unknown state stream client" (InvalidArgument) for a client not in
  //   the server;
  //   "no state stream state published" (InvalidArgument) before the first
  //   publish;
  //   "state packet compression failed: " + zstd's error name, as the
  //   sender does.
  // The packet is the one the client's sender would make (see the top of
  // this header): against the newest state that the client acknowledged,
  // that the server still holds, that is at most STATE_STREAM_MAX_DISTANCE
  // states old and that was sent after the client's last request_plain, the
  // smallest of the patch, the delta packet and the plain packet by the
  // sender's rules (docs/state_stream_format.md); without such a state, the
  // plain packet. It is coded on the first call that needs it after publish
  // and copied on every other. A packet served counts as sent to the client;
  // one that did not fit, as not sent. The same state served again is coded
  // against the baseline the client's acknowledgements give by then: the
  // same bytes, unless the client acknowledged the newest state or asked
  // for a plain packet in between.
  TARNWICK_NETWORK_API std::size_t serve(StateStreamClient client, char* packet,
                                         std::size_t capacity);
  // The same into `packet`, whose storage is reused.
  TARNWICK_NETWORK_API void serve(StateStreamClient client,
                                  std::string& packet);
  TARNWICK_NETWORK_API std::string serve(StateStreamClient client);

  // How many packets the newest state has been coded into so far: at most
  // one per distinct baseline among the clients served, plus the plain one.
  TARNWICK_NETWORK_API std::size_t packets() const;

  // The sequence number the next publish gives its state; the newest state
  // is the one before it.
  TARNWICK_NETWORK_API std::uint64_t next_sequence() const;
  TARNWICK_NETWORK_API std::size_t history() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace Network

#endif  // TARNWICK_NETWORK_STATE_STREAM_SERVER_H_
