/* Tarnwick's C API: state packets, delta packets, state streams and state
 * sample logs for programs and languages that cannot call C++. It is C99,
 * compiles as C++ too, and lives in the same library as the C++ API
 * (libtarnwick-network), which it wraps call for call.
 *
 * Conventions, as zstd's own C API has them:
 *   - Every object is an opaque handle made by its *_create (or *_open or
 *     *_load) function and released by its *_free function. Free of a null
 *     handle does nothing.
 *   - Sizes are size_t; a buffer is a pointer and its size or capacity. A
 *     null pointer is accepted wherever its size is 0.
 *   - Every call that can fail returns a tarnwick_status: TARNWICK_OK (0) on
 *     success, a negative value on a failure, so that `if (status < 0)` or
 *     `if (status != TARNWICK_OK)` tests it at once. Output arguments are
 *     written only on success.
 *   - After a failure, tarnwick_last_error() gives its one-line message: the
 *     very text that the C++ API throws for it (the messages listed below
 *     come from there), or one of the C API's own. A message is never needed
 *     to tell the failures apart: the status does that.
 *   - No C++ exception ever leaves a call, std::bad_alloc included (that is
 *     TARNWICK_OUT_OF_MEMORY).
 *
 * Typical use, in every peer:
 *
 *   tarnwick_dictionary* dictionary = NULL;
 *   tarnwick_compressor* compressor = NULL;
 *   tarnwick_decompressor* decompressor = NULL;
 *   if (tarnwick_dictionary_load("game_state.dict", 3, &dictionary) < 0 ||
 *       tarnwick_compressor_create(dictionary, &compressor) < 0 ||
 *       tarnwick_decompressor_create(dictionary, 65536, &decompressor) < 0) {
 *     fprintf(stderr, "%s\n", tarnwick_last_error());
 *   }
 *   // Peers compare tarnwick_dictionary_id(dictionary) when they connect.
 *   size_t packet_size = 0, state_size = 0;
 *   tarnwick_compress(compressor, state, state_len, packet, sizeof packet,
 *                     &packet_size);
 *   tarnwick_decompress(decompressor, packet, packet_size, state_out,
 *                       sizeof state_out, &state_size);
 *   tarnwick_decompressor_free(decompressor);
 *   tarnwick_compressor_free(compressor);
 *   tarnwick_dictionary_free(dictionary);
 *
 * Thread safety, as in the C++ headers: a dictionary is immutable once made
 * and may be used by any number of threads at once, and freed on any thread.
 * A compressor, decompressor, stream sender, receiver or server, writer or
 * reader is not synchronised: calls on one must not overlap (but for a
 * server's serve calls after its prepare, as said there); separate ones are
 * independent. tarnwick_last_error() is per thread. Nothing here starts a
 * thread, takes a lock, or keeps state beyond its handles and the calling
 * thread's last error.
 *
 * Lifetimes: a compressor, decompressor, sender, receiver or server keeps
 * the dictionary it was made with alive, so the dictionary handle may be freed
 * before them. A buffer is only read or written during the call it is passed
 * to, except where a call says otherwise.
 */

#ifndef TARNWICK_NETWORK_TARNWICK_H_
#define TARNWICK_NETWORK_TARNWICK_H_

/* A C header: C's headers and typedefs, also when C++ reads it. */
/* NOLINTBEGIN(modernize-deprecated-headers,modernize-use-using) */
#include <stddef.h>
#include <stdint.h>

#include "network/export.h"

#ifdef __cplusplus
#define TARNWICK_NOEXCEPT noexcept
extern "C" {
#else
#define TARNWICK_NOEXCEPT
#endif

/* What a call returns. Failures are negative. */
typedef enum tarnwick_status {
  TARNWICK_OK = 0,
  /* Not a failure: tarnwick_reader_next has no more samples, or
   * tarnwick_stream_acknowledgement nothing to acknowledge yet. */
  TARNWICK_END = 1,
  /* Any failure not named below: a corrupt or hostile packet, a file that
   * cannot be opened, a zstd error, ...; the message says which. */
  TARNWICK_ERROR = -1,
  /* The caller's buffer cannot hold the result; nothing else is wrong, and
   * the same call with a larger buffer can succeed. The message is "state
   * packet buffer too small". */
  TARNWICK_BUFFER_TOO_SMALL = -2,
  /* Memory ran out (std::bad_alloc); the message is "out of memory". */
  TARNWICK_OUT_OF_MEMORY = -3,
  /* A required pointer is null (a handle, an output argument, or a buffer
   * whose size is not 0); nothing was done. The message is
   * "null argument: " + the parameter's name. */
  TARNWICK_INVALID_ARGUMENT = -4,
  /* tarnwick_stream_receive only: the baseline that the packet names is not
   * held (never decoded, lost, or too old); nothing was decoded. The message
   * is "unknown state stream baseline". */
  TARNWICK_UNKNOWN_BASELINE = -5,
  /* tarnwick_stream_receive only: a plain packet made with another
   * dictionary than the receiver's; nothing was decoded. The peers disagree
   * on their dictionary. The message is "state stream packet of another
   * dictionary". */
  TARNWICK_WRONG_DICTIONARY = -6,
  /* tarnwick_stream_receive only: a delta or patch packet that arrived 8192
   * or more states late; nothing was decoded, and the datagram is to be
   * dropped. The message is "stale state stream packet". */
  TARNWICK_STALE_PACKET = -7
} tarnwick_status;

/* The message of the last call on this thread that failed, as described
 * above; "" when none has failed. The text stays valid until the next failing
 * call on this thread. Successful calls leave it as it is. Never fails, never
 * returns NULL. */
TARNWICK_NETWORK_API const char* tarnwick_last_error(void) TARNWICK_NOEXCEPT;

/* ----- Dictionaries --------------------------------------------------- */

/* A raw zstd dictionary digested for compression at `level` and for
 * decompression (Network::StatePacketDictionary). */
typedef struct tarnwick_dictionary tarnwick_dictionary;

/* Digests the `size` bytes at `dictionary` (a raw dictionary, as
 * tarnwick-compile-dictionary's file holds it unpacked; 0 bytes for "no
 * dictionary") for `level` (3 is zstd's default) and sets *out.
 * Fails with TARNWICK_ERROR and "compression level out of range: " + level,
 * or "could not digest state packet dictionary" when zstd refuses the bytes;
 * TARNWICK_INVALID_ARGUMENT; TARNWICK_OUT_OF_MEMORY. */
TARNWICK_NETWORK_API tarnwick_status
tarnwick_dictionary_create(const void* dictionary, size_t size, int level,
                           tarnwick_dictionary** out) TARNWICK_NOEXCEPT;

/* Loads a dictionary file (packed or raw, as read_state_dictionary_file
 * takes it) at `path` and digests it as tarnwick_dictionary_create does.
 * Fails with TARNWICK_ERROR and "could not open file: " + path, "could not
 * read file: " + path, "could not allocate zstd dictionary file
 * decompressor", "zstd dictionary file decompression failed: " + zstd's error
 * name, "truncated zstd dictionary file", or the messages of
 * tarnwick_dictionary_create. Only reads the file. */
TARNWICK_NETWORK_API tarnwick_status tarnwick_dictionary_load(
    const char* path, int level, tarnwick_dictionary** out) TARNWICK_NOEXCEPT;

TARNWICK_NETWORK_API void tarnwick_dictionary_free(
    tarnwick_dictionary* dictionary) TARNWICK_NOEXCEPT;

/* The dictionary id: 16 lower-case hexadecimal digits and a NUL, what peers
 * compare; valid while the handle lives. NULL for a null handle. */
TARNWICK_NETWORK_API const char* tarnwick_dictionary_id(
    const tarnwick_dictionary* dictionary) TARNWICK_NOEXCEPT;

/* The level it was digested for; 0 for a null handle. */
TARNWICK_NETWORK_API int tarnwick_dictionary_level(
    const tarnwick_dictionary* dictionary) TARNWICK_NOEXCEPT;

/* ----- State packets and delta packets -------------------------------- */

/* Sets *size to the largest plain or delta packet of a state of `state_size`
 * bytes: a capacity with which tarnwick_compress and tarnwick_compress_delta
 * never give TARNWICK_BUFFER_TOO_SMALL. A stream packet adds its header to
 * this: size a stream datagram by tarnwick_stream_max_packet_size.
 * Fails with TARNWICK_ERROR and "state packet compression failed: " + zstd's
 * error name for a size zstd cannot compress at all. */
TARNWICK_NETWORK_API tarnwick_status
tarnwick_max_packet_size(size_t state_size, size_t* size) TARNWICK_NOEXCEPT;

/* Compresses states into packets (Network::StatePacketCompressor). */
typedef struct tarnwick_compressor tarnwick_compressor;

/* Fails with TARNWICK_ERROR and "could not allocate zstd state packet
 * compressor"; TARNWICK_INVALID_ARGUMENT; TARNWICK_OUT_OF_MEMORY. */
TARNWICK_NETWORK_API tarnwick_status
tarnwick_compressor_create(const tarnwick_dictionary* dictionary,
                           tarnwick_compressor** out) TARNWICK_NOEXCEPT;

TARNWICK_NETWORK_API void tarnwick_compressor_free(
    tarnwick_compressor* compressor) TARNWICK_NOEXCEPT;

/* Writes the packet of the `state_size` bytes at `state` into the `capacity`
 * bytes at `packet` and sets *packet_size. Never writes past `capacity`.
 * Fails with TARNWICK_BUFFER_TOO_SMALL when the packet does not fit (a
 * capacity of tarnwick_max_packet_size rules it out); TARNWICK_ERROR and
 * "state packet compression failed: " + zstd's error name;
 * TARNWICK_INVALID_ARGUMENT; TARNWICK_OUT_OF_MEMORY. Once warm, it allocates
 * nothing. */
TARNWICK_NETWORK_API tarnwick_status tarnwick_compress(
    tarnwick_compressor* compressor, const void* state, size_t state_size,
    void* packet, size_t capacity, size_t* packet_size) TARNWICK_NOEXCEPT;

/* The same as a delta packet: the state compressed against the
 * `baseline_size` bytes at `baseline`, a state the receiver already holds
 * (docs/state_packet_format.md). The same failures. */
TARNWICK_NETWORK_API tarnwick_status tarnwick_compress_delta(
    tarnwick_compressor* compressor, const void* state, size_t state_size,
    const void* baseline, size_t baseline_size, void* packet, size_t capacity,
    size_t* packet_size) TARNWICK_NOEXCEPT;

/* Decompresses packets that come off the network
 * (Network::StatePacketDecompressor). Their bytes are treated as hostile:
 * whatever they are, it never reads past the packet or the baseline, never
 * writes past the caller's capacity, never allocates more than
 * `max_state_size` bytes for a state, and never crashes. */
typedef struct tarnwick_decompressor tarnwick_decompressor;

/* Fails with TARNWICK_ERROR and "could not allocate zstd state packet
 * decompressor"; TARNWICK_INVALID_ARGUMENT; TARNWICK_OUT_OF_MEMORY. */
TARNWICK_NETWORK_API tarnwick_status tarnwick_decompressor_create(
    const tarnwick_dictionary* dictionary, size_t max_state_size,
    tarnwick_decompressor** out) TARNWICK_NOEXCEPT;

TARNWICK_NETWORK_API void tarnwick_decompressor_free(
    tarnwick_decompressor* decompressor) TARNWICK_NOEXCEPT;

/* The limit it was made with; 0 for a null handle. */
TARNWICK_NETWORK_API size_t tarnwick_decompressor_max_state_size(
    const tarnwick_decompressor* decompressor) TARNWICK_NOEXCEPT;

/* Writes the state that the `packet_size` bytes at `packet` hold into the
 * `capacity` bytes at `state` and sets *state_size. Never writes past
 * `capacity`; on a failure the bytes at `state` are unspecified.
 * Fails with TARNWICK_BUFFER_TOO_SMALL when the state, within the limit, is
 * longer than `capacity` (checked before anything is decoded; a capacity of
 * max_state_size rules it out); TARNWICK_ERROR and exactly one of
 *   "state packet too large" when the packet claims more than
 *   max_state_size bytes, or is longer than any packet of such a state;
 *   "corrupt state packet: no content size";
 *   "corrupt state packet: " + zstd's error name for anything else zstd
 *   refuses (an empty or truncated packet, stray bytes, a bad header, data
 *   that does not decode with this dictionary);
 * TARNWICK_INVALID_ARGUMENT; TARNWICK_OUT_OF_MEMORY. The verdict on a packet
 * never depends on the packets decoded before. A packet made with another
 * dictionary is not reliably detected: peers compare dictionary ids first. */
TARNWICK_NETWORK_API tarnwick_status tarnwick_decompress(
    tarnwick_decompressor* decompressor, const void* packet, size_t packet_size,
    void* state, size_t capacity, size_t* state_size) TARNWICK_NOEXCEPT;

/* The same for a delta packet, against the very baseline it was compressed
 * against, which must not overlap `state`. A packet decoded against another
 * baseline is not reliably detected; the stream functions below name the
 * baseline in the packet. The same failures. */
TARNWICK_NETWORK_API tarnwick_status tarnwick_decompress_delta(
    tarnwick_decompressor* decompressor, const void* packet, size_t packet_size,
    const void* baseline, size_t baseline_size, void* state, size_t capacity,
    size_t* state_size) TARNWICK_NOEXCEPT;

/* ----- State streams --------------------------------------------------
 * One sender and one receiver per stream and peer, over the dictionary both
 * peers agreed on (Network::StateStreamSender and StateStreamReceiver,
 * network/state_streams.h; the wire format is docs/state_stream_format.md).
 * The sender numbers its states 0, 1, 2, ... and codes each as the smallest
 * of a patch and a delta packet against the newest state the receiver
 * acknowledged that it still holds, and a plain packet; a header of 3 to 14
 * bytes names the kind, the sequence number (whole in a plain packet) and
 * the baseline. A typical exchange:
 *
 *   sender, every tick:
 *     tarnwick_stream_send(sender, state, state_size, datagram,
 *                          sizeof datagram, &size);
 *     ... and for every acknowledgement that arrives:
 *     tarnwick_stream_acknowledge(sender, acknowledged);
 *   receiver, for every datagram:
 *     if (tarnwick_stream_receive(receiver, datagram, size, state,
 *                                 sizeof state, &state_size, &sequence) ==
 *         TARNWICK_OK) { ... }
 *     if (tarnwick_stream_acknowledgement(receiver, &newest) == TARNWICK_OK)
 *       send_acknowledgement(newest);   // after every datagram
 *     if (tarnwick_stream_receiver_needs_plain(receiver))
 *       ask_for_a_plain_packet();       // the sender calls
 *                                       // tarnwick_stream_request_plain
 *
 * Losses, reordering, duplicates and lost or late acknowledgements never make
 * a state decode wrong, for packets up to 8191 states late; the transport
 * drops later ones (network/state_streams.h says exactly what holds). */

/* The zstd level of a sender's delta packets unless it is made with
 * another: Network::STATE_STREAM_DEFAULT_DELTA_LEVEL. */
#define TARNWICK_STREAM_DEFAULT_DELTA_LEVEL 6

typedef struct tarnwick_stream_sender tarnwick_stream_sender;

/* A sender that keeps the last `history` states it sent (64 is usual; 0
 * keeps none, and every packet is plain). Fails with TARNWICK_ERROR and
 * "could not allocate zstd state packet compressor";
 * TARNWICK_INVALID_ARGUMENT; TARNWICK_OUT_OF_MEMORY. */
TARNWICK_NETWORK_API tarnwick_status tarnwick_stream_sender_create(
    const tarnwick_dictionary* dictionary, size_t history,
    tarnwick_stream_sender** out) TARNWICK_NOEXCEPT;

/* The same with delta packets at `delta_level` (plain packets take the
 * dictionary's); tarnwick_stream_sender_create takes
 * TARNWICK_STREAM_DEFAULT_DELTA_LEVEL. Also fails with TARNWICK_ERROR and
 * "compression level out of range: " + the level. */
TARNWICK_NETWORK_API tarnwick_status tarnwick_stream_sender_create_with_level(
    const tarnwick_dictionary* dictionary, size_t history, int delta_level,
    tarnwick_stream_sender** out) TARNWICK_NOEXCEPT;

TARNWICK_NETWORK_API void tarnwick_stream_sender_free(
    tarnwick_stream_sender* sender) TARNWICK_NOEXCEPT;

/* Sets *size to the longest stream packet of a state of `state_size` bytes:
 * the header's 14 bytes at most, plus tarnwick_max_packet_size. Fails as
 * tarnwick_max_packet_size does. */
TARNWICK_NETWORK_API tarnwick_status tarnwick_stream_max_packet_size(
    size_t state_size, size_t* size) TARNWICK_NOEXCEPT;

/* Codes the `state_size` bytes at `state` as the stream's next state (its
 * sequence number is tarnwick_stream_sender_next_sequence before the call)
 * into the `capacity` bytes at `packet`, sets *packet_size, and keeps the
 * state, evicting the oldest beyond the history. Never writes past
 * `capacity`. Fails with TARNWICK_BUFFER_TOO_SMALL when the packet does not
 * fit, and then records nothing and leaves the stream as it was, so that a
 * smaller state can be sent instead (tarnwick_stream_max_packet_size always
 * fits); TARNWICK_ERROR and "state packet compression failed: " + zstd's
 * error name, recording nothing; TARNWICK_INVALID_ARGUMENT;
 * TARNWICK_OUT_OF_MEMORY. Once warm, it allocates nothing. */
TARNWICK_NETWORK_API tarnwick_status tarnwick_stream_send(
    tarnwick_stream_sender* sender, const void* state, size_t state_size,
    void* packet, size_t capacity, size_t* packet_size) TARNWICK_NOEXCEPT;

/* Takes the receiver's acknowledgement of state `sequence`. One of a state
 * never sent, no longer held, or older than one acknowledged before changes
 * nothing; so does a null sender. Never fails. */
TARNWICK_NETWORK_API void tarnwick_stream_acknowledge(
    tarnwick_stream_sender* sender, uint64_t sequence) TARNWICK_NOEXCEPT;

/* For a receiver that holds no state the stream refers to (one that
 * restarted, or whose tarnwick_stream_receiver_needs_plain says so): every
 * packet from the next on is plain until the receiver acknowledges one of
 * them. A null sender changes nothing. Never fails. */
TARNWICK_NETWORK_API void tarnwick_stream_request_plain(
    tarnwick_stream_sender* sender) TARNWICK_NOEXCEPT;

/* The sequence number the next send gives its state; 0 for a null sender. */
TARNWICK_NETWORK_API uint64_t tarnwick_stream_sender_next_sequence(
    const tarnwick_stream_sender* sender) TARNWICK_NOEXCEPT;

/* The zstd level of its delta packets; 0 for a null sender. */
TARNWICK_NETWORK_API int tarnwick_stream_sender_delta_level(
    const tarnwick_stream_sender* sender) TARNWICK_NOEXCEPT;

typedef struct tarnwick_stream_receiver tarnwick_stream_receiver;

/* A receiver of states of at most `max_state_size` bytes that keeps the last
 * `history` states it decoded (the sender's history is usual). Fails with
 * TARNWICK_ERROR and "could not allocate zstd state packet decompressor";
 * TARNWICK_INVALID_ARGUMENT; TARNWICK_OUT_OF_MEMORY. */
TARNWICK_NETWORK_API tarnwick_status tarnwick_stream_receiver_create(
    const tarnwick_dictionary* dictionary, size_t max_state_size,
    size_t history, tarnwick_stream_receiver** out) TARNWICK_NOEXCEPT;

TARNWICK_NETWORK_API void tarnwick_stream_receiver_free(
    tarnwick_stream_receiver* receiver) TARNWICK_NOEXCEPT;

/* Decodes the stream packet of `packet_size` bytes at `packet` into the
 * `capacity` bytes at `state`, and sets *state_size and *sequence (its
 * sequence number). A packet that repeats a state already decoded, or that
 * is older than the newest, is decoded again and returned with its number;
 * it never corrupts the history. Never writes past `capacity`. Fails,
 * changing nothing, with
 *   TARNWICK_ERROR and "corrupt state stream packet: " + what is wrong with
 *   the header ("truncated header", "bad plain header", "zero baseline
 *   distance", "baseline too far") or the patch ("bad patch");
 *   TARNWICK_WRONG_DICTIONARY and "state stream packet of another
 *   dictionary" for a plain packet of another dictionary;
 *   TARNWICK_UNKNOWN_BASELINE and "unknown state stream baseline" when the
 *   packet is a delta or patch against a state this receiver does not hold
 *   (never decoded, lost or evicted): nothing is decoded against another
 *   state;
 *   TARNWICK_STALE_PACKET and "stale state stream packet" for a delta or
 *   patch packet that arrived 8192 or more states late;
 *   TARNWICK_BUFFER_TOO_SMALL when the state would not fit, before anything
 *   is decoded (a capacity of max_state_size rules it out);
 *   TARNWICK_ERROR and the messages of tarnwick_decompress for the packet
 *   after the header;
 *   TARNWICK_INVALID_ARGUMENT; TARNWICK_OUT_OF_MEMORY. */
TARNWICK_NETWORK_API tarnwick_status tarnwick_stream_receive(
    tarnwick_stream_receiver* receiver, const void* packet, size_t packet_size,
    void* state, size_t capacity, size_t* state_size,
    uint64_t* sequence) TARNWICK_NOEXCEPT;

/* The same without a copy: sets *state and *state_size to the state where
 * the receiver keeps it, valid until the next call on this receiver or its
 * free, and *sequence to its number. The same failures, but for
 * TARNWICK_BUFFER_TOO_SMALL. */
TARNWICK_NETWORK_API tarnwick_status tarnwick_stream_receive_view(
    tarnwick_stream_receiver* receiver, const void* packet, size_t packet_size,
    const void** state, size_t* state_size,
    uint64_t* sequence) TARNWICK_NOEXCEPT;

/* Sets *sequence to the sequence number to acknowledge, the newest state
 * decoded, and returns TARNWICK_OK; returns TARNWICK_END, leaving *sequence
 * alone, before any state is decoded. TARNWICK_INVALID_ARGUMENT for null
 * arguments. Call it after every datagram, even one that was refused. */
TARNWICK_NETWORK_API tarnwick_status
tarnwick_stream_acknowledgement(const tarnwick_stream_receiver* receiver,
                                uint64_t* sequence) TARNWICK_NOEXCEPT;

/* 1 when the last packet placed in the stream (one not refused for its
 * header, its dictionary or as stale) was refused for an unknown baseline:
 * the sender refers to states this receiver does not hold. Acknowledgements
 * mend that once one of a held state reaches the sender; a receiver that
 * has nothing to acknowledge, or stays refused for longer than an
 * acknowledgement takes to arrive, asks its sender for a plain packet
 * (tarnwick_stream_request_plain). 0 otherwise, and for a null receiver. */
TARNWICK_NETWORK_API int tarnwick_stream_receiver_needs_plain(
    const tarnwick_stream_receiver* receiver) TARNWICK_NOEXCEPT;

/* The three ways a stream packet carries its state. */
typedef enum tarnwick_stream_kind {
  /* A state packet with the dictionary: needs nothing the receiver holds. */
  TARNWICK_STREAM_PLAIN = 0,
  /* A delta packet against the baseline the header names. */
  TARNWICK_STREAM_DELTA = 1,
  /* The bytes that differ from the baseline the header names, without
   * zstd. */
  TARNWICK_STREAM_PATCH = 2
} tarnwick_stream_kind;

/* Reads the header of the stream packet of `packet_size` bytes at `packet`
 * and sets *kind to its kind. Fails with TARNWICK_ERROR and the header
 * messages of tarnwick_stream_receive ("corrupt state stream packet: " +
 * "truncated header", "bad plain header", "zero baseline distance" or
 * "baseline too far"); TARNWICK_INVALID_ARGUMENT. Reads only the header. */
TARNWICK_NETWORK_API tarnwick_status
tarnwick_stream_packet_kind(const void* packet, size_t packet_size,
                            tarnwick_stream_kind* kind) TARNWICK_NOEXCEPT;

/* 1 when state `sequence` is held (and so may be a baseline), else 0; 0 for
 * a null receiver. */
TARNWICK_NETWORK_API int tarnwick_stream_receiver_holds(
    const tarnwick_stream_receiver* receiver,
    uint64_t sequence) TARNWICK_NOEXCEPT;

/* ----- State stream servers ------------------------------------------
 * One stream of states sent to many clients (Network::StateStreamServer,
 * network/state_stream_server.h): one history of the states it publishes,
 * shared by every client, and of each client only what it acknowledged.
 * Each client's packet of the newest state is byte for byte the one a
 * stream sender of its own would send (the client decodes it with a stream
 * receiver), and clients whose acknowledgements name the same state get the
 * very same packet, coded once. A typical tick:
 *
 *   tarnwick_stream_server_publish(server, world, world_size);
 *   for (each client) {
 *     if (tarnwick_stream_server_serve(server, client, datagram,
 *                                      sizeof datagram, &size) == TARNWICK_OK)
 *       send_to(client, datagram, size);
 *   }
 *   ... and for every acknowledgement that arrives from a client:
 *   tarnwick_stream_server_acknowledge(server, client, acknowledged);
 *
 * A client is named by a uint64_t that tarnwick_stream_server_add_client
 * gives; a removed client's number is not given out again for 2^32 uses of
 * its slot. Sequence numbers are the server's: the first state published is
 * 0, whenever a client joins. */

typedef struct tarnwick_stream_server tarnwick_stream_server;

/* A server that keeps the newest state and the `history` published before
 * it (64 is usual; 0 keeps none, and every packet is plain). Fails with
 * TARNWICK_ERROR and "could not allocate zstd state packet compressor";
 * TARNWICK_INVALID_ARGUMENT; TARNWICK_OUT_OF_MEMORY. */
TARNWICK_NETWORK_API tarnwick_status tarnwick_stream_server_create(
    const tarnwick_dictionary* dictionary, size_t history,
    tarnwick_stream_server** out) TARNWICK_NOEXCEPT;

/* The same with delta packets at `delta_level`: the packets are those of a
 * sender made with tarnwick_stream_sender_create_with_level. Also fails
 * with TARNWICK_ERROR and "compression level out of range: " + the level. */
TARNWICK_NETWORK_API tarnwick_status tarnwick_stream_server_create_with_level(
    const tarnwick_dictionary* dictionary, size_t history, int delta_level,
    tarnwick_stream_server** out) TARNWICK_NOEXCEPT;

TARNWICK_NETWORK_API void tarnwick_stream_server_free(
    tarnwick_stream_server* server) TARNWICK_NOEXCEPT;

/* Adds a client that has acknowledged nothing (its first packet is plain)
 * and sets *client to its number. Clients may be added and removed at any
 * time. Fails with TARNWICK_INVALID_ARGUMENT or TARNWICK_OUT_OF_MEMORY;
 * allocates only when the server has more clients at once than ever
 * before. */
TARNWICK_NETWORK_API tarnwick_status tarnwick_stream_server_add_client(
    tarnwick_stream_server* server, uint64_t* client) TARNWICK_NOEXCEPT;

/* Forgets `client`. One not in the server (removed already, or never
 * given), or a null server, changes nothing. Never fails. */
TARNWICK_NETWORK_API void tarnwick_stream_server_remove_client(
    tarnwick_stream_server* server, uint64_t client) TARNWICK_NOEXCEPT;

/* 1 when `client` is in the server, else 0; 0 for a null server. */
TARNWICK_NETWORK_API int tarnwick_stream_server_has_client(
    const tarnwick_stream_server* server, uint64_t client) TARNWICK_NOEXCEPT;

/* How many clients are in the server; 0 for a null server. */
TARNWICK_NETWORK_API size_t tarnwick_stream_server_clients(
    const tarnwick_stream_server* server) TARNWICK_NOEXCEPT;

/* Takes `client`'s acknowledgement of state `sequence`, by the rules of the
 * client's own sender: one of a state not served to it yet, no longer held,
 * or not newer than one acknowledged before changes nothing; so does an
 * unknown client or a null server. Never fails. */
TARNWICK_NETWORK_API void tarnwick_stream_server_acknowledge(
    tarnwick_stream_server* server, uint64_t client,
    uint64_t sequence) TARNWICK_NOEXCEPT;

/* For a client that holds no state the stream refers to, as
 * tarnwick_stream_request_plain: its packets are plain from the next served
 * on, until it acknowledges one of them. An unknown client or a null server
 * changes nothing. Never fails. */
TARNWICK_NETWORK_API void tarnwick_stream_server_request_plain(
    tarnwick_stream_server* server, uint64_t client) TARNWICK_NOEXCEPT;

/* Keeps the `state_size` bytes at `state` as the newest state, numbered
 * tarnwick_stream_server_next_sequence before the call, and drops the
 * packets of the state before it; nothing is coded here. Fails with
 * TARNWICK_INVALID_ARGUMENT or TARNWICK_OUT_OF_MEMORY, changing nothing.
 * Once warm, it allocates nothing. */
TARNWICK_NETWORK_API tarnwick_status tarnwick_stream_server_publish(
    tarnwick_stream_server* server, const void* state,
    size_t state_size) TARNWICK_NOEXCEPT;

/* Codes every client's packet of the newest state, as the first serve for
 * each would. Needed only to serve on several threads at once: after it,
 * tarnwick_stream_server_serve may be called on several threads at once,
 * each thread for clients of its own, until all of them return, and no
 * other call on the server may run meanwhile. Fails as
 * tarnwick_stream_server_serve does for a state, keeping the packets made
 * until then. */
TARNWICK_NETWORK_API tarnwick_status tarnwick_stream_server_prepare(
    tarnwick_stream_server* server) TARNWICK_NOEXCEPT;

/* Writes `client`'s packet of the newest state into the `capacity` bytes at
 * `packet` and sets *packet_size; never writes past `capacity`. The packet
 * counts as sent to the client. Fails, changing nothing, with
 * TARNWICK_BUFFER_TOO_SMALL ("state packet buffer too small") when it does
 * not fit (tarnwick_stream_max_packet_size of the state's size always
 * fits); TARNWICK_ERROR and "unknown state stream client" for a client not
 * in the server, "no state stream state published" before the first
 * publish, or "state packet compression failed: " + zstd's error name;
 * TARNWICK_INVALID_ARGUMENT; TARNWICK_OUT_OF_MEMORY. Once warm, it
 * allocates nothing. */
TARNWICK_NETWORK_API tarnwick_status tarnwick_stream_server_serve(
    tarnwick_stream_server* server, uint64_t client, void* packet,
    size_t capacity, size_t* packet_size) TARNWICK_NOEXCEPT;

/* The sequence number the next publish gives its state (the newest state
 * is the one before it); 0 for a null server. */
TARNWICK_NETWORK_API uint64_t tarnwick_stream_server_next_sequence(
    const tarnwick_stream_server* server) TARNWICK_NOEXCEPT;

/* How many packets the newest state has been coded into so far: at most one
 * per distinct baseline among the clients served, plus the plain one; 0 for
 * a null server. */
TARNWICK_NETWORK_API size_t tarnwick_stream_server_packets(
    const tarnwick_stream_server* server) TARNWICK_NOEXCEPT;

/* ----- State sample logs ---------------------------------------------- */

/* Records state samples into a state sample log
 * (Network::StateSampleWriter). A writer is Closed or Open. */
typedef struct tarnwick_writer tarnwick_writer;

/* Sets *out to a Closed writer. Fails with TARNWICK_INVALID_ARGUMENT or
 * TARNWICK_OUT_OF_MEMORY. */
TARNWICK_NETWORK_API tarnwick_status
tarnwick_writer_create(tarnwick_writer** out) TARNWICK_NOEXCEPT;

/* Closes the log as tarnwick_writer_close does, dropping any failure of
 * closing: call tarnwick_writer_close first to see it. */
TARNWICK_NETWORK_API void tarnwick_writer_free(tarnwick_writer* writer)
    TARNWICK_NOEXCEPT;

/* Closes the current log, then starts a new one at `path` (created, or
 * truncated when it exists). Samples shorter than `min_size` bytes will be
 * dropped silently. Fails with TARNWICK_ERROR and what close fails with (the
 * new path is not touched); "could not open state sample log: " + strerror
 * text, the writer staying Closed; "could not allocate zstd sample
 * compressor"; or a write error as tarnwick_writer_write has them;
 * TARNWICK_INVALID_ARGUMENT; TARNWICK_OUT_OF_MEMORY. */
TARNWICK_NETWORK_API tarnwick_status
tarnwick_writer_open(tarnwick_writer* writer, const char* path,
                     size_t min_size) TARNWICK_NOEXCEPT;

/* Appends one record holding the `size` bytes at `sample`, unless the writer
 * is Closed or the sample is shorter than the minimum (then nothing is
 * written and TARNWICK_OK returned). Fails with TARNWICK_ERROR and "state
 * sample is too large to frame" (nothing written), "zstd sample compression
 * failed: " + zstd's error name, or "write state sample log: " + strerror
 * text (the log is then damaged); TARNWICK_INVALID_ARGUMENT;
 * TARNWICK_OUT_OF_MEMORY. */
TARNWICK_NETWORK_API tarnwick_status tarnwick_writer_write(
    tarnwick_writer* writer, const void* sample, size_t size) TARNWICK_NOEXCEPT;

/* Hands every record written so far to the operating system (no fsync); the
 * frame is not ended. Fails as tarnwick_writer_write does, or with
 * "flush state sample log: " + strerror text; the writer stays Open. */
TARNWICK_NETWORK_API tarnwick_status
tarnwick_writer_flush(tarnwick_writer* writer) TARNWICK_NOEXCEPT;

/* Ends the frame and closes the file: the log is complete. Closing a Closed
 * writer does nothing. Fails as tarnwick_writer_write does while ending the
 * frame (the writer stays Open and a later close tries again), or with
 * "close state sample log: " + strerror text (the writer is Closed). */
TARNWICK_NETWORK_API tarnwick_status
tarnwick_writer_close(tarnwick_writer* writer) TARNWICK_NOEXCEPT;

/* Reads a state sample log as a stream, one sample at a time, in file order,
 * in bounded memory (Network::StateSampleReader). */
typedef struct tarnwick_reader tarnwick_reader;

/* Opens the log at `path`. Fails with TARNWICK_ERROR and "could not open
 * file: " + path or "could not allocate zstd sample file decompressor";
 * TARNWICK_INVALID_ARGUMENT; TARNWICK_OUT_OF_MEMORY. */
TARNWICK_NETWORK_API tarnwick_status
tarnwick_reader_open(const char* path, tarnwick_reader** out) TARNWICK_NOEXCEPT;

TARNWICK_NETWORK_API void tarnwick_reader_free(tarnwick_reader* reader)
    TARNWICK_NOEXCEPT;

/* Sets *sample and *size to the next sample and returns TARNWICK_OK; the
 * bytes stay valid until the next call on this reader or its free, and may
 * be empty (then *sample may be anything). Returns TARNWICK_END at the end
 * of a complete log, and again on every later call. Fails with
 * TARNWICK_ERROR and "could not read file: " + path, "zstd sample file
 * decompression failed: " + zstd's error name, "truncated zstd sample file",
 * "bad state sample file magic" or "truncated state sample record", after
 * handing over every sample before the damage; once failed, every later call
 * fails the same way. TARNWICK_INVALID_ARGUMENT; TARNWICK_OUT_OF_MEMORY. */
TARNWICK_NETWORK_API tarnwick_status
tarnwick_reader_next(tarnwick_reader* reader, const void** sample,
                     size_t* size) TARNWICK_NOEXCEPT;

#ifdef __cplusplus
}
#endif
/* NOLINTEND(modernize-deprecated-headers,modernize-use-using) */

#endif /* TARNWICK_NETWORK_TARNWICK_H_ */
