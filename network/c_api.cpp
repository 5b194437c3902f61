// The C API (include/network/tarnwick.h): each call forwards to the C++ API
// and turns what it throws into a status and the thread's last error, so
// that no exception ever reaches a C caller.

#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "network/error.h"
#include "network/state_dictionary.h"
#include "network/state_packets.h"
#include "network/state_sample_log.h"
#include "network/state_stream_server.h"
#include "network/state_streams.h"
#include "network/tarnwick.h"

// The handles: each owns the C++ object it stands for, and keeps the
// digested dictionary alive for as long as anything made from it lives.
struct tarnwick_dictionary {
  // Both functions that make this handle set it before handing the handle out, so a handle a
  // caller holds has a non-null pointer here, and the other calls dereference it unchecked. The
  // handles made from a dictionary copy this pointer, not the dictionary.
  std::shared_ptr<const Network::StatePacketDictionary> digested;
};

struct tarnwick_compressor {
  explicit tarnwick_compressor(
      std::shared_ptr<const Network::StatePacketDictionary> dictionary)
      : keep(std::move(dictionary)), compressor(*keep) {}
  // Must stay declared before `compressor`. Members are built in declaration order, so `*keep` is
  // valid when the compressor is constructed from it, and they are destroyed in reverse, so the
  // compressor goes before the dictionary it was given. The constructor reads `*keep` because its
  // parameter has already been moved from.
  std::shared_ptr<const Network::StatePacketDictionary> keep;
  Network::StatePacketCompressor compressor;
};

struct tarnwick_decompressor {
  tarnwick_decompressor(
      std::shared_ptr<const Network::StatePacketDictionary> dictionary,
      std::size_t max_state_size)
      : keep(std::move(dictionary)), decompressor(*keep, max_state_size) {}
  // Declared first for the same reason as in tarnwick_compressor: it is built before the
  // decompressor and destroyed after it.
  std::shared_ptr<const Network::StatePacketDictionary> keep;
  Network::StatePacketDecompressor decompressor;
};

struct tarnwick_stream_sender {
  tarnwick_stream_sender(
      std::shared_ptr<const Network::StatePacketDictionary> dictionary,
      const Network::StateStreamOptions& options)
      : keep(std::move(dictionary)), sender(*keep, options) {}
  // Comes before `sender`, which is built from `*keep`; swapping the two would dereference a
  // pointer that is not yet constructed.
  std::shared_ptr<const Network::StatePacketDictionary> keep;
  Network::StateStreamSender sender;
};

struct tarnwick_stream_receiver {
  tarnwick_stream_receiver(
      std::shared_ptr<const Network::StatePacketDictionary> dictionary,
      std::size_t max_state_size, std::size_t history)
      : keep(std::move(dictionary)), receiver(*keep, max_state_size, history) {}
  // Comes before `receiver`, so that it is set when the receiver is built and still held while the
  // receiver is destroyed.
  std::shared_ptr<const Network::StatePacketDictionary> keep;
  Network::StateStreamReceiver receiver;
};

struct tarnwick_stream_server {
  tarnwick_stream_server(
      std::shared_ptr<const Network::StatePacketDictionary> dictionary,
      const Network::StateStreamOptions& options)
      : keep(std::move(dictionary)), server(*keep, options) {}
  // Comes before `server`, under the same construction and destruction order as the other handles.
  std::shared_ptr<const Network::StatePacketDictionary> keep;
  Network::StateStreamServer server;
};

// Has no constructor of its own: the writer starts without a path, which tarnwick_writer_open
// supplies later. That is why creating and opening are two calls here and one for the reader.
struct tarnwick_writer {
  Network::StateSampleWriter writer;
};

struct tarnwick_reader {
  // The path is needed to construct the reader, so a failure to open surfaces as a throw out of
  // this constructor and no half-made handle exists.
  explicit tarnwick_reader(const char* path) : reader(path) {}
  Network::StateSampleReader reader;
};

namespace {

// The one piece of state outside the handles: what the last failing call on
// this thread said. `text` points into `message`, or at a literal when
// copying the message itself ran out of memory.
struct LastError {
  // Owns the characters that `text` normally points at, so changing it can invalidate a pointer
  // handed out earlier.
  std::string message;
  // Starts at an empty literal rather than null, so tarnwick_last_error returns a readable string
  // even before anything has failed on the thread.
  const char* text = "";
};
// Being per thread, the text has to be read on the thread whose call failed. Successful calls do
// not clear it, so it tells something about a call only when that call returned a failure set
// through fail().
thread_local LastError last_error;

// A literal, so pointing `text` at it needs no allocation. It serves both as the message for
// std::bad_alloc and as the fallback when storing some other message fails.
constexpr const char* OUT_OF_MEMORY = "out of memory";
constexpr std::string_view BUFFER_TOO_SMALL = "state packet buffer too small";

// Makes `message` followed by `detail` the thread's last error.
tarnwick_status fail(tarnwick_status status, std::string_view message,
                     std::string_view detail = {}) noexcept {
  LastError& error = last_error;
  // Building the message can itself allocate and throw. As fail() is noexcept, an exception
  // leaving it would end the program, so it is caught here.
  try {
    // The two parts are joined in place: "null argument: " followed by "out" gives "null argument:
    // out". An empty `detail` leaves the message as it is.
    error.message.assign(message);
    error.message.append(detail);
    // Taken after both edits, since either may have moved the string's storage.
    error.text = error.message.c_str();
  } catch (...) {
    // The message may be half built at this point, so `text` leaves it alone and points at the
    // literal. The status is still the one passed in, so the text can say "out of memory" beside a
    // different status.
    error.text = OUT_OF_MEMORY;
  }
  // Handing the status back lets callers record the error and return it in one statement.
  return status;
}

// The status that a failure of this kind reports. zstd running out of memory
// stays TARNWICK_ERROR, with its own message: the status's "out of memory"
// is the standard library's.
tarnwick_status status_of(Network::ErrorKind kind) noexcept {
  // Only kinds that a C caller can tell apart by status are listed. A new kind falls to the
  // default and reports TARNWICK_ERROR until it gets a case here.
  switch (kind) {
    case Network::ErrorKind::BufferTooSmall:
      return TARNWICK_BUFFER_TOO_SMALL;
    case Network::ErrorKind::UnknownBaseline:
      return TARNWICK_UNKNOWN_BASELINE;
    case Network::ErrorKind::WrongDictionary:
      return TARNWICK_WRONG_DICTIONARY;
    case Network::ErrorKind::StalePacket:
      return TARNWICK_STALE_PACKET;
    default:
      return TARNWICK_ERROR;
  }
}

// The entry points call this before entering guarded(), so a rejected call has neither touched the
// C++ object nor written an output. When several arguments are null, the first one checked is the
// one named.
tarnwick_status null_argument(const char* name) noexcept {
  return fail(TARNWICK_INVALID_ARGUMENT, "null argument: ", name);
}

// The status of the exception in flight: the kinds that have a status of
// their own get it, every other failure is TARNWICK_ERROR.
tarnwick_status current_failure() noexcept {
  // Rethrowing lets one list of handlers sort the exceptions of all the guarded calls. It is valid
  // only while a catch handler is running, as in guarded(); with no exception in flight, `throw;`
  // would terminate the program.
  try {
    throw;
  } catch (const std::bad_alloc&) {
    // Handlers are tried in order, and std::bad_alloc derives from std::exception, so it has to be
    // caught before the general handler or it would lose its own status.
    return fail(TARNWICK_OUT_OF_MEMORY, OUT_OF_MEMORY);
  } catch (const Network::Error& error) {
    // fail() copies the text while the exception is still alive, so the last error does not depend
    // on the exception object afterwards.
    return fail(status_of(error.kind()), error.what());
  } catch (const std::exception& error) {
    return fail(TARNWICK_ERROR, error.what());
  } catch (...) {
    // Something thrown that is not a std::exception offers no text to copy, so a fixed message
    // stands in.
    return fail(TARNWICK_ERROR, "unknown failure");
  }
}

// Runs `body`, which returns nothing and reports failures by throwing.
template <typename Body>
tarnwick_status guarded(Body&& body) noexcept {
  // The body runs once, before guarded() returns, which is why the lambdas can capture the
  // caller's locals and arguments by reference. Anything the body wrote before throwing stays
  // written, so the callers assign their outputs as the last step or after checking the status.
  try {
    std::forward<Body>(body)();
    return TARNWICK_OK;
  } catch (...) {
    return current_failure();
  }
}

// Makes a view and copies nothing, so the caller's memory has to stay valid while the view is in
// use. A null pointer with size 0 becomes an empty view; missing() has to rule out null with any
// other size first.
std::string_view bytes(const void* data, std::size_t size) {
  return {static_cast<const char*>(data), size};
}

// A buffer whose pointer may be null only when its size is 0.
bool missing(const void* data, std::size_t size) {
  // For example, (null, 0) is accepted as an empty buffer, (null, 5) is reported as missing, and a
  // non-null pointer passes with any size, 0 included.
  return data == nullptr && size != 0;
}

Network::StateStreamOptions stream_options(std::size_t history,
                                           int delta_level) {
  // Starts from the C++ defaults, so any option not set below keeps the value the C++ API gives
  // it.
  Network::StateStreamOptions options;
  options.history = history;
  options.delta_level = delta_level;
  return options;
}
// The C header carries its own copy of the default level. The build stops here if the two drift
// apart, so the creators without a level parameter match the C++ default.
static_assert(TARNWICK_STREAM_DEFAULT_DELTA_LEVEL ==
              Network::STATE_STREAM_DEFAULT_DELTA_LEVEL);

// The C++ API's caller-buffer forms take a char pointer even for 0 bytes.
char* out_bytes(void* data) {
  // Stands in for a null buffer. The callers have already passed the buffer through missing(), so
  // null arrives here only with capacity 0 and there is no room to write into this byte. Being
  // static, it outlives the call.
  static char none;
  return data == nullptr ? &none : static_cast<char*>(data);
}

}  // namespace

extern "C" {

// The pointer stays good until the next failure on the same thread rewrites the message, so a
// caller that wants to keep the text must copy it.
const char* tarnwick_last_error(void) noexcept { return last_error.text; }

// ----- Dictionaries -----

tarnwick_status tarnwick_dictionary_create(const void* dictionary, size_t size,
                                           int level,
                                           tarnwick_dictionary** out) noexcept {
  if (missing(dictionary, size)) return null_argument("dictionary");
  if (out == nullptr) return null_argument("out");
  return guarded([&] {
    // The unique_ptr owns the handle until release(), so if digesting throws, the handle is freed
    // and `*out` keeps its old value.
    auto made = std::make_unique<tarnwick_dictionary>();
    // The bytes are copied into a string first, so the caller may free or reuse its buffer once
    // the call returns.
    made->digested = std::make_shared<const Network::StatePacketDictionary>(
        std::string(bytes(dictionary, size)), level);
    *out = made.release();
  });
}

tarnwick_status tarnwick_dictionary_load(const char* path, int level,
                                         tarnwick_dictionary** out) noexcept {
  if (path == nullptr) return null_argument("path");
  if (out == nullptr) return null_argument("out");
  // Reading the file and digesting it share one guarded body, so either failure comes back as a
  // status with `*out` untouched.
  return guarded([&] {
    auto made = std::make_unique<tarnwick_dictionary>();
    made->digested = std::make_shared<const Network::StatePacketDictionary>(
        Network::read_state_dictionary_file(path), level);
    *out = made.release();
  });
}

void tarnwick_dictionary_free(tarnwick_dictionary* dictionary) noexcept {
  // Deleting null does nothing. This drops only the handle's own share of the digested dictionary:
  // compressors, decompressors, senders, receivers and servers made from it keep theirs, so the
  // handles may be freed in any order.
  delete dictionary;
}

const char* tarnwick_dictionary_id(
    const tarnwick_dictionary* dictionary) noexcept {
  // A null handle gives a null pointer, not an empty string, and leaves the last error alone.
  return dictionary == nullptr ? nullptr : dictionary->digested->id().c_str();
}

int tarnwick_dictionary_level(const tarnwick_dictionary* dictionary) noexcept {
  return dictionary == nullptr ? 0 : dictionary->digested->level();
}

// ----- State packets -----

tarnwick_status tarnwick_max_packet_size(size_t state_size,
                                         size_t* size) noexcept {
  // Needs no handle: the bound comes from a static function and depends on the state size alone
  // among the arguments.
  if (size == nullptr) return null_argument("size");
  return guarded([&] {
    *size = Network::StatePacketCompressor::max_packet_size(state_size);
  });
}

tarnwick_status tarnwick_compressor_create(
    const tarnwick_dictionary* dictionary, tarnwick_compressor** out) noexcept {
  if (dictionary == nullptr) return null_argument("dictionary");
  if (out == nullptr) return null_argument("out");
  // Copies the shared pointer into the new handle, so the dictionary is digested once however many
  // compressors are made from it.
  return guarded([&] {
    *out =
        std::make_unique<tarnwick_compressor>(dictionary->digested).release();
  });
}

void tarnwick_compressor_free(tarnwick_compressor* compressor) noexcept {
  delete compressor;
}

tarnwick_status tarnwick_compress(tarnwick_compressor* compressor,
                                  const void* state, size_t state_size,
                                  void* packet, size_t capacity,
                                  size_t* packet_size) noexcept {
  if (compressor == nullptr) return null_argument("compressor");
  if (missing(state, state_size)) return null_argument("state");
  // A null packet is allowed with capacity 0; out_bytes() then supplies a pointer to pass on.
  if (missing(packet, capacity)) return null_argument("packet");
  if (packet_size == nullptr) return null_argument("packet_size");
  // The returned size is stored as it is, without the check for 0 that tarnwick_stream_send makes,
  // so a failure shows only as an exception. In that case the assignment does not happen and
  // `*packet_size` keeps its value.
  return guarded([&] {
    *packet_size = compressor->compressor.compress(bytes(state, state_size),
                                                   out_bytes(packet), capacity);
  });
}

tarnwick_status tarnwick_compress_delta(tarnwick_compressor* compressor,
                                        const void* state, size_t state_size,
                                        const void* baseline,
                                        size_t baseline_size, void* packet,
                                        size_t capacity,
                                        size_t* packet_size) noexcept {
  if (compressor == nullptr) return null_argument("compressor");
  if (missing(state, state_size)) return null_argument("state");
  // A null baseline of size 0 passes as an empty baseline, not as a request for a packet without
  // one; tarnwick_compress is the call for that.
  if (missing(baseline, baseline_size)) return null_argument("baseline");
  if (missing(packet, capacity)) return null_argument("packet");
  if (packet_size == nullptr) return null_argument("packet_size");
  return guarded([&] {
    *packet_size = compressor->compressor.compress_delta(
        bytes(state, state_size), bytes(baseline, baseline_size),
        out_bytes(packet), capacity);
  });
}

tarnwick_status tarnwick_decompressor_create(
    const tarnwick_dictionary* dictionary, size_t max_state_size,
    tarnwick_decompressor** out) noexcept {
  if (dictionary == nullptr) return null_argument("dictionary");
  if (out == nullptr) return null_argument("out");
  // The limit is handed on unchecked; whatever the constructor throws about it becomes the status.
  return guarded([&] {
    *out = std::make_unique<tarnwick_decompressor>(dictionary->digested,
                                                   max_state_size)
               .release();
  });
}

void tarnwick_decompressor_free(tarnwick_decompressor* decompressor) noexcept {
  delete decompressor;
}

size_t tarnwick_decompressor_max_state_size(
    const tarnwick_decompressor* decompressor) noexcept {
  // The 0 for a null handle comes without a status or a last error.
  return decompressor == nullptr ? 0
                                 : decompressor->decompressor.max_state_size();
}

tarnwick_status tarnwick_decompress(tarnwick_decompressor* decompressor,
                                    const void* packet, size_t packet_size,
                                    void* state, size_t capacity,
                                    size_t* state_size) noexcept {
  if (decompressor == nullptr) return null_argument("decompressor");
  if (missing(packet, packet_size)) return null_argument("packet");
  if (missing(state, capacity)) return null_argument("state");
  if (state_size == nullptr) return null_argument("state_size");
  // `capacity` is the room in the caller's buffer, separate from the limit the decompressor was
  // created with.
  return guarded([&] {
    *state_size = decompressor->decompressor.decompress(
        bytes(packet, packet_size), out_bytes(state), capacity);
  });
}

tarnwick_status tarnwick_decompress_delta(
    tarnwick_decompressor* decompressor, const void* packet, size_t packet_size,
    const void* baseline, size_t baseline_size, void* state, size_t capacity,
    size_t* state_size) noexcept {
  if (decompressor == nullptr) return null_argument("decompressor");
  if (missing(packet, packet_size)) return null_argument("packet");
  if (missing(baseline, baseline_size)) return null_argument("baseline");
  if (missing(state, capacity)) return null_argument("state");
  if (state_size == nullptr) return null_argument("state_size");
  // The baseline is passed in by the caller on each call; this handle type is given none to
  // remember. The stream calls further down take no baseline from the caller.
  return guarded([&] {
    *state_size = decompressor->decompressor.decompress_delta(
        bytes(packet, packet_size), bytes(baseline, baseline_size),
        out_bytes(state), capacity);
  });
}

// ----- State streams -----

tarnwick_status tarnwick_stream_sender_create(
    const tarnwick_dictionary* dictionary, size_t history,
    tarnwick_stream_sender** out) noexcept {
  // Checks nothing itself: the call it forwards to rejects a null dictionary or `out`, so both
  // creators report the same errors.
  return tarnwick_stream_sender_create_with_level(
      dictionary, history, TARNWICK_STREAM_DEFAULT_DELTA_LEVEL, out);
}

tarnwick_status tarnwick_stream_sender_create_with_level(
    const tarnwick_dictionary* dictionary, size_t history, int delta_level,
    tarnwick_stream_sender** out) noexcept {
  if (dictionary == nullptr) return null_argument("dictionary");
  if (out == nullptr) return null_argument("out");
  // The options are a temporary that lasts until the whole statement ends, and so through the
  // sender's construction.
  return guarded([&] {
    *out = std::make_unique<tarnwick_stream_sender>(
               dictionary->digested, stream_options(history, delta_level))
               .release();
  });
}

void tarnwick_stream_sender_free(tarnwick_stream_sender* sender) noexcept {
  delete sender;
}

tarnwick_status tarnwick_stream_max_packet_size(size_t state_size,
                                                size_t* size) noexcept {
  // Asks the stream sender for its bound, not the compressor. Buffers for tarnwick_stream_send
  // should be sized with this call rather than with tarnwick_max_packet_size.
  if (size == nullptr) return null_argument("size");
  return guarded(
      [&] { *size = Network::StateStreamSender::max_packet_size(state_size); });
}

tarnwick_status tarnwick_stream_send(tarnwick_stream_sender* sender,
                                     const void* state, size_t state_size,
                                     void* packet, size_t capacity,
                                     size_t* packet_size) noexcept {
  if (sender == nullptr) return null_argument("sender");
  if (missing(state, state_size)) return null_argument("state");
  if (missing(packet, capacity)) return null_argument("packet");
  if (packet_size == nullptr) return null_argument("packet_size");
  // Kept in a local so that the 0 of a refused packet never reaches the caller: `*packet_size` is
  // written only once there is a real packet.
  std::size_t size = 0;
  const tarnwick_status status = guarded([&] {
    size = sender->sender.send(bytes(state, state_size), out_bytes(packet),
                               capacity);
  });
  // An exception has already set its status and message, and must be returned before the test for
  // 0, since `size` is still 0 then and would be mistaken for a buffer that is too small.
  if (status != TARNWICK_OK) return status;
  // The sender refuses a packet that does not fit by returning 0: no stream
  // packet is empty.
  if (size == 0) return fail(TARNWICK_BUFFER_TOO_SMALL, BUFFER_TOO_SMALL);
  *packet_size = size;
  return TARNWICK_OK;
}

void tarnwick_stream_acknowledge(tarnwick_stream_sender* sender,
                                 uint64_t sequence) noexcept {
  // There is no status to carry a failure, so this is not run through guarded(). It relies on the
  // sender's call not throwing, because an exception leaving a noexcept function ends the program.
  // The same holds for the other calls here that return no status.
  if (sender != nullptr) sender->sender.acknowledge(sequence);
}

void tarnwick_stream_request_plain(tarnwick_stream_sender* sender) noexcept {
  if (sender != nullptr) sender->sender.request_plain();
}

uint64_t tarnwick_stream_sender_next_sequence(
    const tarnwick_stream_sender* sender) noexcept {
  // A null sender gives 0 instead of an error.
  return sender == nullptr ? 0 : sender->sender.next_sequence();
}

int tarnwick_stream_sender_delta_level(
    const tarnwick_stream_sender* sender) noexcept {
  return sender == nullptr ? 0 : sender->sender.delta_level();
}

tarnwick_status tarnwick_stream_receiver_create(
    const tarnwick_dictionary* dictionary, size_t max_state_size,
    size_t history, tarnwick_stream_receiver** out) noexcept {
  if (dictionary == nullptr) return null_argument("dictionary");
  if (out == nullptr) return null_argument("out");
  return guarded([&] {
    *out = std::make_unique<tarnwick_stream_receiver>(dictionary->digested,
                                                      max_state_size, history)
               .release();
  });
}

void tarnwick_stream_receiver_free(
    tarnwick_stream_receiver* receiver) noexcept {
  delete receiver;
}

tarnwick_status tarnwick_stream_receive(tarnwick_stream_receiver* receiver,
                                        const void* packet, size_t packet_size,
                                        void* state, size_t capacity,
                                        size_t* state_size,
                                        uint64_t* sequence) noexcept {
  if (receiver == nullptr) return null_argument("receiver");
  if (missing(packet, packet_size)) return null_argument("packet");
  if (missing(state, capacity)) return null_argument("state");
  if (state_size == nullptr) return null_argument("state_size");
  if (sequence == nullptr) return null_argument("sequence");
  // The receiver reports the sequence through a reference. A local takes it, so a value set before
  // a throw does not leak into the caller's `*sequence`.
  std::uint64_t number = 0;
  const tarnwick_status status = guarded([&] {
    *state_size = receiver->receiver.receive(
        bytes(packet, packet_size), out_bytes(state), capacity, number);
  });
  // Together with the assignment inside the body, this leaves both outputs unchanged when
  // receiving fails.
  if (status == TARNWICK_OK) *sequence = number;
  return status;
}

tarnwick_status tarnwick_stream_receive_view(
    tarnwick_stream_receiver* receiver, const void* packet, size_t packet_size,
    const void** state, size_t* state_size, uint64_t* sequence) noexcept {
  if (receiver == nullptr) return null_argument("receiver");
  if (missing(packet, packet_size)) return null_argument("packet");
  // Here `state` is where the pointer is stored, so null is never allowed, unlike the buffer of
  // tarnwick_stream_receive, which may be null at capacity 0.
  if (state == nullptr) return null_argument("state");
  if (state_size == nullptr) return null_argument("state_size");
  if (sequence == nullptr) return null_argument("sequence");
  std::uint64_t number = 0;
  std::string_view decoded;
  const tarnwick_status status = guarded([&] {
    // Nothing is copied into a caller's buffer, hence no capacity and no status for a short one
    // from this function itself. The caller gets the view's own pointer and must not free it.
    decoded =
        receiver->receiver.receive_view(bytes(packet, packet_size), number);
  });
  // The three outputs are set together after this check, so they always belong to the same packet.
  if (status != TARNWICK_OK) return status;
  *state = decoded.data();
  *state_size = decoded.size();
  *sequence = number;
  return TARNWICK_OK;
}

tarnwick_status tarnwick_stream_acknowledgement(
    const tarnwick_stream_receiver* receiver, uint64_t* sequence) noexcept {
  if (receiver == nullptr) return null_argument("receiver");
  if (sequence == nullptr) return null_argument("sequence");
  std::uint64_t newest = 0;
  // Having nothing to acknowledge is not a failure: TARNWICK_END is returned without setting the
  // last error, and `*sequence` is left alone.
  if (!receiver->receiver.acknowledgement(newest)) return TARNWICK_END;
  *sequence = newest;
  return TARNWICK_OK;
}

int tarnwick_stream_receiver_needs_plain(
    const tarnwick_stream_receiver* receiver) noexcept {
  // A null receiver counts as not needing a plain packet. The result is turned into exactly 1 or 0
  // for C callers.
  return receiver != nullptr && receiver->receiver.needs_plain() ? 1 : 0;
}

tarnwick_status tarnwick_stream_packet_kind(
    const void* packet, size_t packet_size,
    tarnwick_stream_kind* kind) noexcept {
  if (missing(packet, packet_size)) return null_argument("packet");
  if (kind == nullptr) return null_argument("kind");
  return guarded([&] {
    // Only the header is read, with no receiver involved, so asking for the kind does not advance
    // a stream. The switch has no default: a new StateStreamKind needs a case here, or `*kind`
    // would stay unwritten while the call returns TARNWICK_OK.
    switch (
        Network::read_state_stream_header(bytes(packet, packet_size)).kind) {
      case Network::StateStreamKind::Plain:
        *kind = TARNWICK_STREAM_PLAIN;
        break;
      case Network::StateStreamKind::Delta:
        *kind = TARNWICK_STREAM_DELTA;
        break;
      case Network::StateStreamKind::Patch:
        *kind = TARNWICK_STREAM_PATCH;
        break;
    }
  });
}

int tarnwick_stream_receiver_holds(const tarnwick_stream_receiver* receiver,
                                   uint64_t sequence) noexcept {
  // Null gives 0, the same answer as for a sequence that the receiver does not hold.
  return receiver != nullptr && receiver->receiver.holds(sequence) ? 1 : 0;
}

// ----- State stream servers -----

tarnwick_status tarnwick_stream_server_create(
    const tarnwick_dictionary* dictionary, size_t history,
    tarnwick_stream_server** out) noexcept {
  // Forwards like tarnwick_stream_sender_create, leaving the null checks to the call with a level.
  return tarnwick_stream_server_create_with_level(
      dictionary, history, TARNWICK_STREAM_DEFAULT_DELTA_LEVEL, out);
}

tarnwick_status tarnwick_stream_server_create_with_level(
    const tarnwick_dictionary* dictionary, size_t history, int delta_level,
    tarnwick_stream_server** out) noexcept {
  if (dictionary == nullptr) return null_argument("dictionary");
  if (out == nullptr) return null_argument("out");
  return guarded([&] {
    *out = std::make_unique<tarnwick_stream_server>(
               dictionary->digested, stream_options(history, delta_level))
               .release();
  });
}

void tarnwick_stream_server_free(tarnwick_stream_server* server) noexcept {
  delete server;
}

tarnwick_status tarnwick_stream_server_add_client(
    tarnwick_stream_server* server, uint64_t* client) noexcept {
  if (server == nullptr) return null_argument("server");
  if (client == nullptr) return null_argument("client");
  // Only the number inside the C++ client value crosses into C. The other server calls rebuild
  // that value from it with `{client}`, so the caller must pass back the number it received here.
  return guarded([&] { *client = server->server.add_client().id; });
}

void tarnwick_stream_server_remove_client(tarnwick_stream_server* server,
                                          uint64_t client) noexcept {
  if (server != nullptr) server->server.remove_client({client});
}

int tarnwick_stream_server_has_client(const tarnwick_stream_server* server,
                                      uint64_t client) noexcept {
  return server != nullptr && server->server.has_client({client}) ? 1 : 0;
}

size_t tarnwick_stream_server_clients(
    const tarnwick_stream_server* server) noexcept {
  return server == nullptr ? 0 : server->server.clients();
}

void tarnwick_stream_server_acknowledge(tarnwick_stream_server* server,
                                        uint64_t client,
                                        uint64_t sequence) noexcept {
  // The client is named as well as the sequence, because one server handle serves many clients,
  // where a sender handle needs only the sequence.
  if (server != nullptr) server->server.acknowledge({client}, sequence);
}

void tarnwick_stream_server_request_plain(tarnwick_stream_server* server,
                                          uint64_t client) noexcept {
  if (server != nullptr) server->server.request_plain({client});
}

tarnwick_status tarnwick_stream_server_publish(tarnwick_stream_server* server,
                                               const void* state,
                                               size_t state_size) noexcept {
  if (server == nullptr) return null_argument("server");
  if (missing(state, state_size)) return null_argument("state");
  // Takes the state once, without a client or a packet buffer; packets are fetched per client
  // through tarnwick_stream_server_serve.
  return guarded([&] { server->server.publish(bytes(state, state_size)); });
}

tarnwick_status tarnwick_stream_server_prepare(
    tarnwick_stream_server* server) noexcept {
  if (server == nullptr) return null_argument("server");
  return guarded([&] { server->server.prepare(); });
}

tarnwick_status tarnwick_stream_server_serve(tarnwick_stream_server* server,
                                             uint64_t client, void* packet,
                                             size_t capacity,
                                             size_t* packet_size) noexcept {
  if (server == nullptr) return null_argument("server");
  if (missing(packet, capacity)) return null_argument("packet");
  if (packet_size == nullptr) return null_argument("packet_size");
  // Held back from the caller for the same reason as in tarnwick_stream_send: a refusal must leave
  // `*packet_size` unchanged.
  std::size_t size = 0;
  const tarnwick_status status = guarded([&] {
    size = server->server.serve({client}, out_bytes(packet), capacity);
  });
  // Has to come before the test for 0, because a throw also leaves `size` at 0 and its own status
  // would be overwritten.
  if (status != TARNWICK_OK) return status;
  // As the sender, the server refuses a packet that does not fit by
  // returning 0: no stream packet is empty.
  if (size == 0) return fail(TARNWICK_BUFFER_TOO_SMALL, BUFFER_TOO_SMALL);
  *packet_size = size;
  return TARNWICK_OK;
}

uint64_t tarnwick_stream_server_next_sequence(
    const tarnwick_stream_server* server) noexcept {
  return server == nullptr ? 0 : server->server.next_sequence();
}

size_t tarnwick_stream_server_packets(
    const tarnwick_stream_server* server) noexcept {
  return server == nullptr ? 0 : server->server.packets();
}

// ----- State sample logs -----

tarnwick_status tarnwick_writer_create(tarnwick_writer** out) noexcept {
  // With no path or options to take, `out` is the only argument that can be wrong.
  if (out == nullptr) return null_argument("out");
  return guarded([&] { *out = std::make_unique<tarnwick_writer>().release(); });
}

void tarnwick_writer_free(tarnwick_writer* writer) noexcept { delete writer; }

tarnwick_status tarnwick_writer_open(tarnwick_writer* writer, const char* path,
                                     size_t min_size) noexcept {
  if (writer == nullptr) return null_argument("writer");
  if (path == nullptr) return null_argument("path");
  return guarded([&] { writer->writer.open(path, min_size); });
}

tarnwick_status tarnwick_writer_write(tarnwick_writer* writer,
                                      const void* sample,
                                      size_t size) noexcept {
  if (writer == nullptr) return null_argument("writer");
  if (missing(sample, size)) return null_argument("sample");
  // An empty sample, even as (null, 0), is passed on as an empty record and not rejected here.
  return guarded([&] { writer->writer.write_record(bytes(sample, size)); });
}

tarnwick_status tarnwick_writer_flush(tarnwick_writer* writer) noexcept {
  if (writer == nullptr) return null_argument("writer");
  return guarded([&] { writer->writer.flush(); });
}

tarnwick_status tarnwick_writer_close(tarnwick_writer* writer) noexcept {
  if (writer == nullptr) return null_argument("writer");
  // Closing explicitly returns a status. tarnwick_writer_free has no way to report one, so a
  // caller that needs to know whether closing worked should call this first.
  return guarded([&] { writer->writer.close(); });
}

tarnwick_status tarnwick_reader_open(const char* path,
                                     tarnwick_reader** out) noexcept {
  if (path == nullptr) return null_argument("path");
  if (out == nullptr) return null_argument("out");
  // If the constructor throws, make_unique releases the memory and `*out` is not assigned, so
  // there is nothing for the caller to free.
  return guarded(
      [&] { *out = std::make_unique<tarnwick_reader>(path).release(); });
}

void tarnwick_reader_free(tarnwick_reader* reader) noexcept { delete reader; }

tarnwick_status tarnwick_reader_next(tarnwick_reader* reader,
                                     const void** sample,
                                     size_t* size) noexcept {
  if (reader == nullptr) return null_argument("reader");
  if (sample == nullptr) return null_argument("sample");
  if (size == nullptr) return null_argument("size");
  // Kept apart from the status so that three outcomes can be told apart: a throw gives its error
  // status, `more` still false gives TARNWICK_END, and a record gives TARNWICK_OK. Reading a log
  // of two records to its end thus returns OK, OK, END.
  bool more = false;
  std::string_view next;
  const tarnwick_status status =
      guarded([&] { more = reader->reader.next(next); });
  if (status != TARNWICK_OK) return status;
  // The end is not an error: the last error and both outputs stay as they were. Loops should stop
  // on the status and not on a size of 0, since an empty record would have that size too.
  if (!more) return TARNWICK_END;
  *sample = next.data();
  *size = next.size();
  return TARNWICK_OK;
}

}  // extern "C"
