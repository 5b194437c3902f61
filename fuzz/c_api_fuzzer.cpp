// Every call of the C API (tarnwick.h), driven by the input as a C caller
// off the network would: hostile packets, buffers of every capacity around
// the one needed, null pointers where the size is 0 and where it is not,
// acknowledgements that name any state. Each call must return a status it
// documents, with its message; write its outputs only on success and never
// past a capacity (each buffer is a heap block of exactly its size); and
// never decode a stream packet of this sender to another state than the one
// sent under that number.
//
// Input: a byte choosing the dictionary (bits 0-1: none, raw content,
// trained, or the next input bytes, a length byte first), the level (bits
// 2-4) and the receiver's limit (bits 5-7); a byte choosing the history;
// then operations, each an opcode byte and the bytes it reads. Missing bytes
// read as 0.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "examples/game_state_samples.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/harness_dictionaries.h"
#include "network/tarnwick.h"
#include "tests/support/c_handles.h"

namespace {

using tarnwick_test::CompressorFree;
using tarnwick_test::DecompressorFree;
using tarnwick_test::DictionaryFree;
using tarnwick_test::ReaderFree;
using tarnwick_test::ReceiverFree;
using tarnwick_test::SenderFree;
using tarnwick_test::ServerFree;
using tarnwick_test::WriterFree;

using FuzzSupport::fail;
using FuzzSupport::RAW_DICTIONARY;
using FuzzSupport::trained_dictionary;

// Turns the input into a session of C API calls and calls fail() when a result breaks a rule
// checked here. LLVMFuzzerTestOneInput() has Session::start() make the lasting handles from the
// first bytes, then runs steps picked by an opcode byte. The steps share those handles and a
// record of what they made: compress() feeds decompress(), send() feeds receive() and
// kind_and_plain(), and acknowledge() carries numbers back from the receiver to the sender. Many
// outputs are preset to sentinels, so that a failed call that wrote one is noticed.
constexpr std::size_t LIMITS[] = {0, 1, 16, 64, 300, 1024, 4096, 65536};
// High levels, whose contexts take hundreds of megabytes, are the packet
// fuzzer's; two are out of range.
constexpr int LEVELS[] = {3, 1, -5, 9, 0, 23, -200000, 6};
// How many states the sender, the receiver and the server are asked to keep. With 0 a decoded
// state need not be held, and the checks on held states are skipped.
constexpr std::size_t HISTORIES[] = {0, 1, 2, 3, 8, 64, 256, 5};
// Put into a size before a call; if the call fails, the value must still be there.
constexpr std::size_t SENTINEL = 0x5A5A5A5A;
constexpr std::uint64_t SEQUENCE_SENTINEL = 0xA5A5A5A5A5A5A5A5;

// The input, read from the front; past its end every byte is 0.
class Input {
 public:
  // Keeps the pointer without copying, so the data must outlive this object.
  Input(const std::uint8_t* data, std::size_t size)
      : data_(data), size_(size) {}

  bool done() const { return at_ >= size_; }
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::size_t number() {
    // Read in a statement of its own, since the operands of | may be evaluated in either order.
    // The bytes 1 and 2 give 258; the range is 0 to 65535.
    const std::size_t high = byte();
    return high << 8 | byte();
  }
  std::string bytes(std::size_t count) {
    // Asks for no more than is left: 20 bytes wanted with 10 left gives 10, and at the end an
    // empty string. The inner min keeps the subtraction from wrapping around.
    count = std::min(count, size_ - std::min(at_, size_));
    std::string taken(reinterpret_cast<const char*>(data_ + at_), count);
    at_ += count;
    return taken;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// A caller's buffer: a heap block of exactly its capacity, so that a write
// past it is a write past the block; or null, for a capacity of 0 (or, to
// test the refusal, for one that is not 0).
class Buffer {
 public:
  // A capacity of 0 without null still gives a non-null pointer, so both forms of an empty buffer
  // can be handed over.
  Buffer(std::size_t capacity, bool null)
      : capacity_(capacity),
        block_(null ? nullptr : std::make_unique<char[]>(capacity)) {}
  void* data() { return block_.get(); }
  std::size_t capacity() const { return capacity_; }
  bool null() const { return block_ == nullptr; }
  // The size must not exceed the capacity, so callers compare the two before they call this.
  std::string bytes(std::size_t size) const { return {block_.get(), size}; }

 private:
  std::size_t capacity_;
  std::unique_ptr<char[]> block_;
};

// Bytes to hand over as an input buffer, in a block of their own; a null
// pointer for none when `null`.
class Bytes {
 public:
  // The block has exactly the size of the bytes, so reading past the input is reading past the
  // block. With null the size stays as it was, which makes a null pointer of some size possible.
  Bytes(const std::string& bytes, bool null)
      : size_(bytes.size()),
        block_(null ? nullptr : std::make_unique<char[]>(bytes.size())) {
    if (block_) std::copy(bytes.begin(), bytes.end(), block_.get());
  }
  const void* data() const { return block_.get(); }
  std::size_t size() const { return size_; }
  // A null pointer counts as a bad argument only together with a size; null with 0 bytes is a
  // valid empty input.
  bool refused() const { return block_ == nullptr && size_ != 0; }

 private:
  std::size_t size_;
  std::unique_ptr<char[]> block_;
};

// A capacity around `needed`, as the input picks it.
std::size_t capacity_around(Input& in, std::size_t needed) {
  // For 100 bytes needed the choices are 0, 99, 100, 101, anything from 0 to 255, and 100 to 115
  // for the last three values. Five of the eight suffice, so calls often succeed while the edges
  // are still met.
  switch (in.byte() % 8) {
    case 0:
      return 0;
    case 1:
      return needed == 0 ? 0 : needed - 1;
    case 2:
      return needed;
    case 3:
      return needed + 1;
    case 4:
      return in.byte();
    default:
      return needed + in.byte() % 16;
  }
}

// Copies the message into a string, so it can be compared with that of a later call.
std::string last_error() { return tarnwick_last_error(); }

// Checks what every failing call must give: a documented status and its
// message. `may` lists the statuses beyond TARNWICK_ERROR,
// TARNWICK_OUT_OF_MEMORY and TARNWICK_INVALID_ARGUMENT that this call has.
void check_failure(tarnwick_status status, const char* call,
                   std::initializer_list<tarnwick_status> may = {}) {
  // Read first, before another call of the API could replace it.
  const std::string message = last_error();
  if (message.empty())
    fail(std::string(call) + ": a failure without a message");
  switch (status) {
    // These two may come from any call, with any message that is not empty.
    case TARNWICK_ERROR:
    case TARNWICK_OUT_OF_MEMORY:
      return;
    case TARNWICK_INVALID_ARGUMENT:
      // rfind with position 0 tests whether the message starts with these words; the name of the
      // argument may follow.
      if (message.rfind("null argument: ", 0) != 0) {
        fail(std::string(call) + ": invalid argument, yet " + message);
      }
      return;
    default:
      break;
  }
  // A status the caller did not list fails here, and so do TARNWICK_OK and TARNWICK_END unless
  // listed, since neither is a failure.
  if (std::find(may.begin(), may.end(), status) == may.end()) {
    fail(std::string(call) + ": an undocumented status " +
         std::to_string(static_cast<int>(status)));
  }
  // The statuses from here on have one fixed message each, compared whole, so a changed wording in
  // the library must be changed here too.
  if (status == TARNWICK_BUFFER_TOO_SMALL &&
      message != "state packet buffer too small") {
    fail(std::string(call) + ": buffer too small, yet " + message);
  }
  if (status == TARNWICK_UNKNOWN_BASELINE &&
      message != "unknown state stream baseline") {
    fail(std::string(call) + ": unknown baseline, yet " + message);
  }
  if (status == TARNWICK_WRONG_DICTIONARY &&
      message != "state stream packet of another dictionary") {
    fail(std::string(call) + ": wrong dictionary, yet " + message);
  }
  if (status == TARNWICK_STALE_PACKET &&
      message != "stale state stream packet") {
    fail(std::string(call) + ": stale packet, yet " + message);
  }
}

// One run: the handles the input works with, and what the harness knows of
// what it sent.
class Session {
 public:
  // Both references must outlive the session.
  Session(Input& in, const FuzzSupport::ScratchFile& file)
      : in_(in), file_(file) {}

  // Makes the handles; false when the dictionary is refused, as it may be.
  bool start() {
    // Static, so the training is done once per process and not once per input.
    static const std::string trained = trained_dictionary();
    // A setup byte of 0xAE, for example, gives bits 0-1 = 2, the trained dictionary; bits 2-4 = 3,
    // level 9; and bits 5-7 = 5, a limit of 1024 bytes.
    const std::uint8_t setup = in_.byte();
    std::string raw;
    switch (setup & 3) {
      case 1:
        raw = RAW_DICTIONARY;
        break;
      case 2:
        raw = trained;
        break;
      case 3:
        // The length byte can ask for up to 255 bytes; the string is shorter when the input ends
        // first, and may be empty.
        raw = in_.bytes(in_.byte());
        break;
      default:
        break;
    }
    const int level = LEVELS[setup >> 2 & 7];
    limit_ = LIMITS[setup >> 5 & 7];
    history_ = HISTORIES[in_.byte() % 8];

    tarnwick_dictionary* dictionary = nullptr;
    // Only the choice of no dictionary passes a null pointer. Empty bytes under choice 3 go in as
    // a non-null pointer with size 0.
    const Bytes bytes(raw, raw.empty() && (setup & 3) == 0);
    const tarnwick_status made = tarnwick_dictionary_create(
        bytes.data(), bytes.size(), level, &dictionary);
    // A refusal is a valid outcome and ends the run, provided it has a proper status and leaves
    // the output pointer null.
    if (made != TARNWICK_OK) {
      check_failure(made, "tarnwick_dictionary_create");
      if (dictionary != nullptr) fail("a refused dictionary was handed out");
      return false;
    }
    dictionary_.reset(dictionary);
    if (tarnwick_dictionary_level(dictionary) != level) fail("another level");
    const char* id = tarnwick_dictionary_id(dictionary);
    if (id == nullptr || std::strlen(id) != 16) fail("an id of another form");

    tarnwick_compressor* compressor = nullptr;
    tarnwick_decompressor* decompressor = nullptr;
    tarnwick_stream_sender* sender = nullptr;
    tarnwick_stream_receiver* receiver = nullptr;
    tarnwick_writer* writer = nullptr;
    // Once the dictionary exists none of these may fail, whatever limit and history were picked, 0
    // included. The chain stops at the first refusal, so last_error() is that call's message.
    if (tarnwick_compressor_create(dictionary, &compressor) != TARNWICK_OK ||
        tarnwick_decompressor_create(dictionary, limit_, &decompressor) !=
            TARNWICK_OK ||
        tarnwick_stream_sender_create(dictionary, history_, &sender) !=
            TARNWICK_OK ||
        tarnwick_stream_receiver_create(dictionary, limit_, history_,
                                        &receiver) != TARNWICK_OK ||
        tarnwick_writer_create(&writer) != TARNWICK_OK) {
      fail("a handle was refused: " + last_error());
    }
    // The server, with the dictionary's level for its delta packets.
    tarnwick_stream_server* server = nullptr;
    // The server has a stream of its own: its packets are not given to receiver_, and its numbers
    // are unrelated to those of sender_.
    if (tarnwick_stream_server_create_with_level(dictionary, history_, level,
                                                 &server) != TARNWICK_OK) {
      fail("a server was refused: " + last_error());
    }
    server_.reset(server);
    compressor_.reset(compressor);
    decompressor_.reset(decompressor);
    sender_.reset(sender);
    receiver_.reset(receiver);
    writer_.reset(writer);
    // The handles keep the dictionary alive without it, sometimes.
    if (in_.byte() & 1) dictionary_.reset();
    // Asked after the dictionary may have been freed, so the call also shows that the handle still
    // works without it.
    if (tarnwick_decompressor_max_state_size(decompressor) != limit_) {
      fail("another limit");
    }
    return true;
  }

  void step() {
    // Opcodes 0 to 12, 14 and 15 have steps of their own; 13 is the one left for the default.
    switch (in_.byte() % 16) {
      case 0:
        compress(false);
        break;
      case 1:
        compress(true);
        break;
      case 2:
        decompress(false);
        break;
      case 3:
        decompress(true);
        break;
      case 4:
        send();
        break;
      case 5:
        acknowledge();
        break;
      case 6:
        receive(false);
        break;
      case 7:
        receive(true);
        break;
      case 8:
        bounds();
        break;
      case 9:
        write_log();
        break;
      case 10:
        read_log();
        break;
      case 11:
        load_dictionary();
        break;
      case 12:
        null_handles();
        break;
      case 14:
        serve();
        break;
      case 15:
        kind_and_plain();
        break;
      default:
        null_outputs();
        break;
    }
  }

 private:
  // A state: a known world state, or bytes of the input.
  std::string state() {
    const std::uint8_t pick = in_.byte();
    // The upper seven bits are the length: a pick of 11 takes 5 bytes, and 1 takes none, which is
    // how empty states come up.
    if (pick & 1) return in_.bytes(pick >> 1 & 0x7F);
    static GameState::WorldStream world(3);
    static std::vector<std::string> states;
    while (states.size() < 8) states.push_back(world.next());
    // Bits 1 to 3 choose among the eight states, so a pick of 6 gives states[3]. The set is made
    // once from a fixed seed, so the choice means the same state in every run.
    return states[pick >> 1 & 7];
  }

  // A packet: one made here before, cut or with a byte changed, or input.
  std::string packet(const std::vector<std::string>& made) {
    // The low two bits choose: 0 takes bytes of the input, 1 an unchanged packet, 2 a cut one and
    // 3 one with a changed byte. Until a packet has been made, the input is used whatever they
    // say.
    const std::uint8_t pick = in_.byte();
    if (made.empty() || (pick & 3) == 0) return in_.bytes(in_.byte());
    std::string chosen = made[in_.byte() % made.size()];
    if ((pick & 3) == 2 && !chosen.empty()) {
      // The remainder is below the old length, so the packet does get shorter, down to nothing.
      chosen.resize(in_.byte() % chosen.size());
    } else if ((pick & 3) == 3 && !chosen.empty()) {
      // The | 1 keeps the mask from being 0, so the byte really changes. C++17 evaluates the right
      // side of ^= first, so the input gives the mask before the position.
      chosen[in_.byte() % chosen.size()] ^= static_cast<char>(in_.byte() | 1);
    }
    return chosen;
  }

  // Compresses a state into a buffer that may be too small or null, then decompresses a successful
  // packet and compares. For a plain packet the baseline is empty and is not passed on.
  void compress(bool delta) {
    const std::string state_bytes = state();
    const std::string baseline_bytes = delta ? state() : std::string();
    std::size_t bound = 0;
    if (tarnwick_max_packet_size(state_bytes.size(), &bound) != TARNWICK_OK) {
      fail("no bound for a small state");
    }
    // Bit 0 makes the state pointer null, bit 1 the baseline's and bit 2 the output's.
    const std::uint8_t nulls = in_.byte();
    const Bytes input(state_bytes, nulls & 1);
    const Bytes baseline(baseline_bytes, nulls & 2);
    Buffer out(capacity_around(in_, bound), nulls & 4);
    std::size_t size = SENTINEL;
    const tarnwick_status status =
        delta ? tarnwick_compress_delta(compressor_.get(), input.data(),
                                        input.size(), baseline.data(),
                                        baseline.size(), out.data(),
                                        out.capacity(), &size)
              : tarnwick_compress(compressor_.get(), input.data(), input.size(),
                                  out.data(), out.capacity(), &size);
    // Worked out from the arguments alone, before looking at the status, so that the two can be
    // held against each other.
    const bool refused = input.refused() || baseline.refused() ||
                         (out.null() && out.capacity() != 0);
    if (status != TARNWICK_OK) {
      check_failure(status, "tarnwick_compress", {TARNWICK_BUFFER_TOO_SMALL});
      if (size != SENTINEL) fail("a failed compress wrote its size");
      // Tested in both directions: a bad pointer must give this status, and this status must have
      // a bad pointer behind it.
      if (refused != (status == TARNWICK_INVALID_ARGUMENT)) {
        fail("a null buffer refused otherwise: " + last_error());
      }
      // The bound is a promise: a buffer of at least that size may never be called too small.
      if (status == TARNWICK_BUFFER_TOO_SMALL && out.capacity() >= bound) {
        fail("too small, yet the bound");
      }
      return;
    }
    if (refused) fail("a null buffer of some size taken");
    // Has to precede out.bytes(size), which would otherwise read past the block.
    if (size > out.capacity() || size > bound) fail("a packet past its bound");
    const std::string made = out.bytes(size);
    packets_.push_back(made);
    // Keyed by the packet's bytes, so decompress() can find the matching baseline; if two
    // baselines give equal packets, the later one is kept.
    if (delta) baselines_[made] = baseline_bytes;
    // What it made decodes to the state, within the limit.
    std::string back(limit_, '\0');
    std::size_t back_size = 0;
    const tarnwick_status decoded =
        delta
            ? tarnwick_decompress_delta(decompressor_.get(), made.data(),
                                        made.size(), baseline_bytes.data(),
                                        baseline_bytes.size(), back.data(),
                                        back.size(), &back_size)
            : tarnwick_decompress(decompressor_.get(), made.data(), made.size(),
                                  back.data(), back.size(), &back_size);
    // The limit decides: with a limit of 16, a state of 16 bytes must come back unchanged, and one
    // of 17 must give TARNWICK_ERROR even though its packet is sound. With a limit of 0 only the
    // empty state decodes.
    if (state_bytes.size() <= limit_) {
      if (decoded != TARNWICK_OK || back.substr(0, back_size) != state_bytes) {
        fail("a packet made here does not decode to its state: " +
             last_error());
      }
    } else if (decoded != TARNWICK_ERROR) {
      fail("a state above the limit decoded");
    }
  }

  // Decompresses packets that may be damaged. No result is expected, so success is held only to
  // the size limits and failure to its status and untouched size.
  void decompress(bool delta) {
    const std::string packet_bytes = packet(packets_);
    std::string baseline_bytes;
    if (delta) {
      // An altered packet is normally not found and gets a state picked by the input as its
      // baseline. The extra byte is read only when the lookup succeeds.
      const auto known = baselines_.find(packet_bytes);
      baseline_bytes = known != baselines_.end() && (in_.byte() & 1)
                           ? known->second
                           : state();
    }
    const std::uint8_t nulls = in_.byte();
    const Bytes input(packet_bytes, nulls & 1);
    const Bytes baseline(baseline_bytes, nulls & 2);
    Buffer out(capacity_around(in_, limit_), nulls & 4);
    std::size_t size = SENTINEL;
    const tarnwick_status status =
        delta ? tarnwick_decompress_delta(decompressor_.get(), input.data(),
                                          input.size(), baseline.data(),
                                          baseline.size(), out.data(),
                                          out.capacity(), &size)
              : tarnwick_decompress(decompressor_.get(), input.data(),
                                    input.size(), out.data(), out.capacity(),
                                    &size);
    const bool refused = input.refused() || baseline.refused() ||
                         (out.null() && out.capacity() != 0);
    if (status != TARNWICK_OK) {
      check_failure(status, "tarnwick_decompress", {TARNWICK_BUFFER_TOO_SMALL});
      if (size != SENTINEL) fail("a failed decompress wrote its size");
      if (refused != (status == TARNWICK_INVALID_ARGUMENT)) {
        fail("a null buffer refused otherwise: " + last_error());
      }
      // A buffer as large as the limit holds any state allowed, so a larger state must be reported
      // in another way than as a lack of room.
      if (status == TARNWICK_BUFFER_TOO_SMALL && out.capacity() >= limit_) {
        fail("too small, yet the limit");
      }
      return;
    }
    if (refused) fail("a null buffer of some size taken");
    if (size > out.capacity() || size > limit_) fail("a state past its bound");
  }

  // Sends one state on the sender's stream and, on success only, records it for receive() under
  // the number it was sent with.
  void send() {
    const std::string state_bytes = state();
    std::size_t bound = 0;
    if (tarnwick_stream_max_packet_size(state_bytes.size(), &bound) !=
        TARNWICK_OK) {
      fail("no stream bound for a small state");
    }
    const std::uint8_t nulls = in_.byte();
    const Bytes input(state_bytes, nulls & 1);
    Buffer out(capacity_around(in_, bound), nulls & 2);
    // The number this send will use if it succeeds; taken beforehand because a success moves it
    // on.
    const std::uint64_t next =
        tarnwick_stream_sender_next_sequence(sender_.get());
    std::size_t size = SENTINEL;
    const tarnwick_status status =
        tarnwick_stream_send(sender_.get(), input.data(), input.size(),
                             out.data(), out.capacity(), &size);
    const bool refused = input.refused() || (out.null() && out.capacity() != 0);
    if (status != TARNWICK_OK) {
      check_failure(status, "tarnwick_stream_send",
                    {TARNWICK_BUFFER_TOO_SMALL});
      if (size != SENTINEL) fail("a failed send wrote its size");
      if (refused != (status == TARNWICK_INVALID_ARGUMENT)) {
        fail("a null buffer refused otherwise: " + last_error());
      }
      if (status == TARNWICK_BUFFER_TOO_SMALL && out.capacity() >= bound) {
        fail("too small, yet the stream bound");
      }
      // A failure must not use up a number. Otherwise sent_ would no longer match the numbers in
      // later packets.
      if (tarnwick_stream_sender_next_sequence(sender_.get()) != next) {
        fail("a failed send moved the stream on");
      }
      return;
    }
    if (refused) fail("a null buffer of some size taken");
    // Unlike a plain compressed packet, a stream packet of 0 bytes is ruled out, even for an empty
    // state.
    if (size == 0 || size > out.capacity() || size > bound) {
      fail("a stream packet past its bound");
    }
    if (tarnwick_stream_sender_next_sequence(sender_.get()) != next + 1) {
      fail("a send did not move the stream on by one");
    }
    // receive() looks here for what a decoded number must contain.
    sent_[next] = state_bytes;
    stream_packets_.push_back(out.bytes(size));
  }

  // A server's step: a client added or removed, a state published, a
  // client served into a buffer around the bound, an acknowledgement or a
  // request for a plain packet. Every status is one serve documents, and a
  // packet served decodes with a receiver of the server's dictionary.
  void serve() {
    // Bits 0-1 at 0 add a client, bit 2 takes the client's number from the input, bits 3-4 choose
    // the action and bit 5 publishes before serving. A byte of 0x39 picks a client added earlier,
    // publishes a state and serves it.
    const std::uint8_t what = in_.byte();
    // Without a client there is nothing to pick below, so the first call always tries to add one.
    if ((what & 3) == 0 || clients_.empty()) {
      std::uint64_t client = SEQUENCE_SENTINEL;
      const tarnwick_status status =
          tarnwick_stream_server_add_client(server_.get(), &client);
      if (status != TARNWICK_OK) {
        check_failure(status, "tarnwick_stream_server_add_client");
        return;
      }
      if (tarnwick_stream_server_has_client(server_.get(), client) != 1) {
        fail("a client added is not in the server");
      }
      // Entries stay after a removal, so later steps also use clients the server no longer has.
      clients_.push_back(client);
      return;
    }
    const std::uint64_t client =
        (what & 4) ? in_.number() : clients_[in_.byte() % clients_.size()];
    switch (what >> 3 & 3) {
      case 0:
        // The client may be unknown already; removing it again must be harmless and leave it
        // absent.
        tarnwick_stream_server_remove_client(server_.get(), client);
        if (tarnwick_stream_server_has_client(server_.get(), client) != 0) {
          fail("a removed client is still in the server");
        }
        return;
      case 1:
        // The range of 0 to 511 covers the numbers a run of at most 256 steps can publish, and
        // others that it never did.
        tarnwick_stream_server_acknowledge(server_.get(), client,
                                           in_.number() % 512);
        return;
      case 2:
        tarnwick_stream_server_request_plain(server_.get(), client);
        return;
      default:
        break;
    }
    if (what & 32) {
      const std::string next_state = state();
      const std::uint8_t nulls = in_.byte();
      const Bytes input(next_state, nulls & 1);
      const std::uint64_t next =
          tarnwick_stream_server_next_sequence(server_.get());
      const tarnwick_status status = tarnwick_stream_server_publish(
          server_.get(), input.data(), input.size());
      if (status != TARNWICK_OK) {
        check_failure(status, "tarnwick_stream_server_publish");
        // The one refusal accepted is that of a null pointer with a size.
        if (!input.refused()) fail("a publish refused: " + last_error());
        if (tarnwick_stream_server_next_sequence(server_.get()) != next) {
          fail("a refused publish moved the server on");
        }
        return;
      }
      // Kept because serve() takes no state, while the bound below depends on its size.
      published_ = next_state;
      // A flag of its own, since an empty state may be published too and published_ alone would
      // not show it.
      has_published_ = true;
    }
    std::size_t bound = 0;
    // Before the first publish this is the bound of an empty state; the serve that follows must
    // then fail.
    if (tarnwick_stream_max_packet_size(published_.size(), &bound) !=
        TARNWICK_OK) {
      fail("no stream bound for a small state");
    }
    const std::uint8_t nulls = in_.byte();
    Buffer out(capacity_around(in_, bound), nulls & 2);
    std::size_t size = SENTINEL;
    const tarnwick_status status = tarnwick_stream_server_serve(
        server_.get(), client, out.data(), out.capacity(), &size);
    const bool refused = out.null() && out.capacity() != 0;
    // Asked of the server itself, as clients_ also lists removed clients and the input may have
    // named one by chance.
    const bool known =
        tarnwick_stream_server_has_client(server_.get(), client) == 1;
    if (status != TARNWICK_OK) {
      check_failure(status, "tarnwick_stream_server_serve",
                    {TARNWICK_BUFFER_TOO_SMALL});
      if (size != SENTINEL) fail("a failed serve wrote its size");
      if (refused != (status == TARNWICK_INVALID_ARGUMENT)) {
        fail("a null buffer refused otherwise: " + last_error());
      }
      if (status == TARNWICK_BUFFER_TOO_SMALL && out.capacity() >= bound) {
        fail("too small, yet the stream bound");
      }
      // With a known client and a published state, a general error can only be a failure of the
      // compression.
      if (status == TARNWICK_ERROR && known && has_published_ &&
          last_error().rfind("state packet compression failed: ", 0) != 0) {
        fail("a known client refused: " + last_error());
      }
      return;
    }
    if (refused) fail("a null buffer of some size taken");
    // Success needs both a client the server knows and a state to send it.
    if (!known || !has_published_) fail("served what cannot be served");
    if (size == 0 || size > out.capacity() || size > bound) {
      fail("a server packet past its bound");
    }
    // Of the packet's content the header is what gets checked; which of the three kinds it names
    // is left open.
    tarnwick_stream_kind kind = TARNWICK_STREAM_PATCH;
    if (tarnwick_stream_packet_kind(out.data(), size, &kind) != TARNWICK_OK) {
      fail("a server packet without a header: " + last_error());
    }
  }

  // A packet's kind from its header, a request for a plain packet, and the
  // receiver's need of one.
  void kind_and_plain() {
    // Taken from the packets of send(), often cut or altered, so the header may be incomplete.
    const std::string packet_bytes = packet(stream_packets_);
    const std::uint8_t nulls = in_.byte();
    const Bytes input(packet_bytes, nulls & 1);
    // A sentinel beside the three kinds, within the values the type holds.
    tarnwick_stream_kind kind = static_cast<tarnwick_stream_kind>(3);
    const tarnwick_status status =
        tarnwick_stream_packet_kind(input.data(), input.size(), &kind);
    if (status != TARNWICK_OK) {
      check_failure(status, "tarnwick_stream_packet_kind");
      if (kind != static_cast<tarnwick_stream_kind>(3)) {
        fail("a failed kind wrote its kind");
      }
      if (input.refused() != (status == TARNWICK_INVALID_ARGUMENT)) {
        fail("a null packet refused otherwise: " + last_error());
      }
    } else if (kind != TARNWICK_STREAM_PLAIN && kind != TARNWICK_STREAM_DELTA &&
               kind != TARNWICK_STREAM_PATCH) {
      fail("a kind of no name");
    }
    // Only asks for it; the next send() steps then run with the request pending.
    if (nulls & 2) tarnwick_stream_request_plain(sender_.get());
    const int needs = tarnwick_stream_receiver_needs_plain(receiver_.get());
    if (needs != 0 && needs != 1) fail("needs plain neither 0 nor 1");
    // The sender was created without a level, so it must report the default whatever level the
    // dictionary has.
    if (tarnwick_stream_sender_delta_level(sender_.get()) !=
        TARNWICK_STREAM_DEFAULT_DELTA_LEVEL) {
      fail("another default delta level");
    }
  }

  void acknowledge() {
    // Without the input's number this stays 0. Either value may name a state never sent, which the
    // sender must bear.
    std::uint64_t sequence = in_.byte() & 1 ? in_.number() : 0;
    // Replaces the number with the receiver's newest, as a real peer would report it. If the
    // receiver has decoded nothing yet, there is nothing to acknowledge and the step ends.
    if ((in_.byte() & 1) && tarnwick_stream_acknowledgement(
                                receiver_.get(), &sequence) == TARNWICK_END) {
      return;
    }
    tarnwick_stream_acknowledge(sender_.get(), sequence);
  }

  // Gives the receiver a packet, either into a buffer or, with view, by a pointer the library
  // returns; the checks afterwards are the same for both.
  void receive(bool view) {
    const std::string packet_bytes = packet(stream_packets_);
    // Decided by the bytes and not by how the packet was picked, so a damaged packet does not
    // count as the sender's own.
    const bool ours = std::find(stream_packets_.begin(), stream_packets_.end(),
                                packet_bytes) != stream_packets_.end();
    const std::uint8_t nulls = in_.byte();
    const Bytes input(packet_bytes, nulls & 1);
    std::size_t size = SENTINEL;
    std::uint64_t sequence = SEQUENCE_SENTINEL;
    std::string decoded;
    tarnwick_status status;
    bool refused = input.refused();
    // A view has no buffer of the caller's, so its capacity counts as the limit; a view that
    // reports a buffer too small therefore fails below.
    std::size_t capacity = limit_;
    if (view) {
      // The address of a local variable serves as the sentinel, as the library has no reason to
      // return it.
      const void* state_view = &size;
      status = tarnwick_stream_receive_view(receiver_.get(), input.data(),
                                            input.size(), &state_view, &size,
                                            &sequence);
      if (status != TARNWICK_OK && state_view != &size) {
        fail("a failed view wrote its state");
      }
      if (status == TARNWICK_OK) {
        // Copied at once, before the receiver is called again below.
        decoded.assign(static_cast<const char*>(state_view), size);
      }
    } else {
      Buffer out(capacity_around(in_, limit_), nulls & 2);
      capacity = out.capacity();
      refused = refused || (out.null() && out.capacity() != 0);
      status =
          tarnwick_stream_receive(receiver_.get(), input.data(), input.size(),
                                  out.data(), out.capacity(), &size, &sequence);
      // Guards the copy only; a size above the capacity is reported further down.
      if (status == TARNWICK_OK && size <= out.capacity()) {
        decoded = out.bytes(size);
      }
    }
    if (status != TARNWICK_OK) {
      check_failure(status, "tarnwick_stream_receive",
                    {TARNWICK_BUFFER_TOO_SMALL, TARNWICK_UNKNOWN_BASELINE,
                     TARNWICK_WRONG_DICTIONARY, TARNWICK_STALE_PACKET});
      // Both outputs must be untouched, not just the size: a caller might otherwise acknowledge a
      // state it never got.
      if (size != SENTINEL || sequence != SEQUENCE_SENTINEL) {
        fail("a failed receive wrote an output");
      }
      if (refused != (status == TARNWICK_INVALID_ARGUMENT)) {
        fail("a null buffer refused otherwise: " + last_error());
      }
      if (status == TARNWICK_BUFFER_TOO_SMALL && capacity >= limit_) {
        fail("too small, yet the limit");
      }
      // A packet of this sender's is never corrupt: it decodes, or names a
      // baseline not held, or holds a state above the limit.
      if (ours && status == TARNWICK_ERROR &&
          last_error() != "state packet too large") {
        fail("a stream packet of this sender refused: " + last_error());
      }
      return;
    }
    if (refused) fail("a null buffer of some size taken");
    if (size > capacity || size > limit_) fail("a state past its bound");
    // After state 7 has been decoded the newest must be at least 7. A late packet 5 that still
    // decodes leaves it at 7, so newest may be greater than sequence.
    std::uint64_t newest = 0;
    if (tarnwick_stream_acknowledgement(receiver_.get(), &newest) !=
            TARNWICK_OK ||
        newest < sequence) {
      fail("a state decoded beyond the newest acknowledged");
    }
    // The newest state can be the baseline of the next packets, so a receiver with a history must
    // keep it.
    if (newest == sequence && history_ != 0 &&
        tarnwick_stream_receiver_holds(receiver_.get(), sequence) == 0) {
      fail("the newest state decoded and not held");
    }
    // A packet of this sender's decodes to the state sent under its number.
    const auto sent = sent_.find(sequence);
    // Applies to unaltered packets alone. An altered one that still decodes is held to the size
    // and acknowledgement rules above, not to a content.
    if (ours && (sent == sent_.end() || sent->second != decoded)) {
      fail("a stream packet of this sender decoded to another state");
    }
  }

  void bounds() {
    // Sizes from small to past what zstd takes.
    const std::size_t size =
        in_.byte() & 1 ? in_.number()
                       : SIZE_MAX - static_cast<std::size_t>(in_.number());
    std::size_t plain = SENTINEL, stream = SENTINEL;
    const tarnwick_status plain_status = tarnwick_max_packet_size(size, &plain);
    const tarnwick_status stream_status =
        tarnwick_stream_max_packet_size(size, &stream);
    // Both must accept and refuse the same sizes, so a size one of them can bound is never refused
    // by the other.
    if (plain_status != stream_status) fail("the two bounds disagree");
    if (plain_status != TARNWICK_OK) {
      check_failure(plain_status, "tarnwick_max_packet_size");
      if (plain != SENTINEL || stream != SENTINEL) {
        fail("a failed bound wrote its size");
      }
      return;
    }
    // The stream bound must be strictly larger than the plain one, as a stream packet has a header
    // in addition.
    if (plain < size || stream <= plain) fail("a bound below the state");
    std::uint64_t sequence = SEQUENCE_SENTINEL;
    const tarnwick_status newest =
        tarnwick_stream_acknowledgement(receiver_.get(), &sequence);
    // A receiver that has decoded nothing answers TARNWICK_END and leaves the number alone.
    if (newest == TARNWICK_END) {
      if (sequence != SEQUENCE_SENTINEL) fail("END wrote the sequence");
    } else if (newest != TARNWICK_OK ||
               (history_ != 0 && tarnwick_stream_receiver_holds(
                                     receiver_.get(), sequence) == 0)) {
      fail("an acknowledgement of a state not held");
    }
  }

  void write_log() {
    // The actions come in any order, so writes before an open, second opens and repeated closes
    // all occur. They may fail, but only with a proper status and message.
    switch (in_.byte() % 5) {
      case 0: {
        // Half of the paths lie in a directory named after the scratch file that nothing here
        // creates, which tries the failure to open.
        const std::string path =
            in_.byte() & 1 ? file_.path() + ".none/log" : file_.path();
        const tarnwick_status status =
            tarnwick_writer_open(writer_.get(), path.c_str(), in_.byte() % 8);
        if (status != TARNWICK_OK)
          check_failure(status, "tarnwick_writer_open");
        break;
      }
      case 1: {
        const std::string sample = state();
        const Bytes input(sample, in_.byte() & 1);
        const tarnwick_status status =
            tarnwick_writer_write(writer_.get(), input.data(), input.size());
        // Which failure a null sample gets is left open here, unlike in compress(); only taking it
        // as a success is ruled out.
        if (status != TARNWICK_OK) {
          check_failure(status, "tarnwick_writer_write");
        } else if (input.refused()) {
          fail("a null sample of some size taken");
        }
        break;
      }
      case 2: {
        const tarnwick_status status = tarnwick_writer_flush(writer_.get());
        if (status != TARNWICK_OK)
          check_failure(status, "tarnwick_writer_flush");
        break;
      }
      case 3: {
        const tarnwick_status status = tarnwick_writer_close(writer_.get());
        if (status != TARNWICK_OK)
          check_failure(status, "tarnwick_writer_close");
        break;
      }
      default:
        // The log's bytes from the input instead.
        const std::string bytes = in_.bytes(in_.byte());
        // Goes around the writer, which may still have the log open, so read_log() also meets
        // files that no writer produced.
        file_.write(bytes.data(), bytes.size());
        break;
    }
  }

  void read_log() {
    tarnwick_reader* opened = nullptr;
    const tarnwick_status status =
        tarnwick_reader_open(file_.path().c_str(), &opened);
    if (status != TARNWICK_OK) {
      check_failure(status, "tarnwick_reader_open");
      if (opened != nullptr) fail("a failed open handed out a reader");
      return;
    }
    const std::unique_ptr<tarnwick_reader, ReaderFree> reader(opened);
    // At most 64 samples are read, which bounds the time a long log can take.
    for (int i = 0; i < 64; ++i) {
      // Set anew in each round, since a successful call overwrites both outputs. The address of a
      // local variable stands for an untouched pointer.
      const void* sample = &opened;
      std::size_t size = SENTINEL;
      const tarnwick_status next =
          tarnwick_reader_next(reader.get(), &sample, &size);
      if (next == TARNWICK_OK) continue;
      if (sample != &opened || size != SENTINEL) {
        fail("a reader that ended wrote an output");
      }
      if (next == TARNWICK_END) {
        // The end must be lasting: asking again gives the end again and not an error or a sample.
        if (tarnwick_reader_next(reader.get(), &sample, &size) !=
            TARNWICK_END) {
          fail("not the end again");
        }
        return;
      }
      check_failure(next, "tarnwick_reader_next");
      // Kept as a copy because the next call sets its own message; status and text must both
      // repeat.
      const std::string first = last_error();
      if (tarnwick_reader_next(reader.get(), &sample, &size) != next ||
          last_error() != first) {
        fail("a reader that failed fails otherwise again");
      }
      return;
    }
  }

  void load_dictionary() {
    const std::string bytes = in_.bytes(in_.byte());
    // A name of its own, so the dictionary does not overwrite the log.
    const std::string path = file_.path() + ".dict";
    tarnwick_test::write_file(path, bytes);
    tarnwick_dictionary* loaded = nullptr;
    const tarnwick_status status =
        tarnwick_dictionary_load(path.c_str(), LEVELS[in_.byte() % 8], &loaded);
    if (status != TARNWICK_OK) {
      check_failure(status, "tarnwick_dictionary_load");
      if (loaded != nullptr) fail("a failed load handed out a dictionary");
      return;
    }
    // Freed without being used; the step tests the loading of arbitrary bytes, not the coding with
    // them.
    tarnwick_dictionary_free(loaded);
  }

  // Every call on a null handle: a refusal, or the documented value.
  void null_handles() {
    char byte = 0;
    std::size_t size = SENTINEL;
    std::uint64_t sequence = SEQUENCE_SENTINEL;
    const void* view = nullptr;
    // The calls in the braces run from first to last and share the outputs, which are checked once
    // after all of them. A new call that takes a handle belongs in this list or among the checks
    // below it.
    const tarnwick_status statuses[] = {
        tarnwick_compress(nullptr, &byte, 1, &byte, 1, &size),
        tarnwick_compress_delta(nullptr, &byte, 1, &byte, 1, &byte, 1, &size),
        tarnwick_decompress(nullptr, &byte, 1, &byte, 1, &size),
        tarnwick_decompress_delta(nullptr, &byte, 1, &byte, 1, &byte, 1, &size),
        tarnwick_stream_send(nullptr, &byte, 1, &byte, 1, &size),
        tarnwick_stream_receive(nullptr, &byte, 1, &byte, 1, &size, &sequence),
        tarnwick_stream_receive_view(nullptr, &byte, 1, &view, &size,
                                     &sequence),
        tarnwick_stream_acknowledgement(nullptr, &sequence),
        tarnwick_writer_open(nullptr, "x", 0),
        tarnwick_writer_write(nullptr, &byte, 1),
        tarnwick_writer_flush(nullptr),
        tarnwick_writer_close(nullptr),
        tarnwick_reader_next(nullptr, &view, &size),
        tarnwick_compressor_create(nullptr, nullptr),
        tarnwick_decompressor_create(nullptr, 1, nullptr),
        tarnwick_stream_sender_create(nullptr, 1, nullptr),
        tarnwick_stream_receiver_create(nullptr, 1, 1, nullptr),
        tarnwick_stream_sender_create_with_level(nullptr, 1, 3, nullptr),
        tarnwick_stream_server_create(nullptr, 1, nullptr),
        tarnwick_stream_server_create_with_level(nullptr, 1, 3, nullptr),
        tarnwick_stream_server_add_client(nullptr, &sequence),
        tarnwick_stream_server_publish(nullptr, &byte, 1),
        tarnwick_stream_server_prepare(nullptr),
        tarnwick_stream_server_serve(nullptr, 0, &byte, 1, &size),
    };
    for (const tarnwick_status status : statuses) {
      if (status != TARNWICK_INVALID_ARGUMENT) fail("a null handle taken");
      check_failure(status, "a call on a null handle");
    }
    if (size != SENTINEL || sequence != SEQUENCE_SENTINEL || view != nullptr) {
      fail("a call on a null handle wrote an output");
    }
    // These give no status to check; they only have to return.
    tarnwick_stream_acknowledge(nullptr, in_.number());
    tarnwick_stream_request_plain(nullptr);
    tarnwick_stream_server_remove_client(nullptr, in_.number());
    tarnwick_stream_server_acknowledge(nullptr, in_.number(), in_.number());
    tarnwick_stream_server_request_plain(nullptr, in_.number());
    // The chain stops at the first wrong value, so the numbers from the input are read only as far
    // as it gets.
    if (tarnwick_stream_sender_delta_level(nullptr) != 0 ||
        tarnwick_stream_receiver_needs_plain(nullptr) != 0 ||
        tarnwick_stream_server_has_client(nullptr, in_.number()) != 0 ||
        tarnwick_stream_server_clients(nullptr) != 0 ||
        tarnwick_stream_server_packets(nullptr) != 0 ||
        tarnwick_stream_server_next_sequence(nullptr) != 0) {
      fail("a null handle's value");
    }
    // Freeing null must do nothing, as with free(); the other free functions follow at the end.
    tarnwick_stream_server_free(nullptr);
    if (tarnwick_dictionary_id(nullptr) != nullptr ||
        tarnwick_dictionary_level(nullptr) != 0 ||
        tarnwick_decompressor_max_state_size(nullptr) != 0 ||
        tarnwick_stream_sender_next_sequence(nullptr) != 0 ||
        tarnwick_stream_receiver_holds(nullptr, in_.number()) != 0) {
      fail("a null handle's value");
    }
    tarnwick_dictionary_free(nullptr);
    tarnwick_compressor_free(nullptr);
    tarnwick_decompressor_free(nullptr);
    tarnwick_stream_sender_free(nullptr);
    tarnwick_stream_receiver_free(nullptr);
    tarnwick_writer_free(nullptr);
    tarnwick_reader_free(nullptr);
  }

  // Null output arguments on live handles: refused, with nothing done.
  void null_outputs() {
    // A single byte that need not be a valid packet: the missing output must be refused before the
    // content is judged.
    char byte = 'x';
    char out[64];
    std::size_t size = 0;
    std::uint64_t sequence = 0;
    // Compared after the calls, because the refused send in the list must not use up a number.
    const std::uint64_t next =
        tarnwick_stream_sender_next_sequence(sender_.get());
    const tarnwick_status statuses[] = {
        tarnwick_compress(compressor_.get(), &byte, 1, out, sizeof out,
                          nullptr),
        tarnwick_decompress(decompressor_.get(), &byte, 1, out, sizeof out,
                            nullptr),
        tarnwick_stream_send(sender_.get(), &byte, 1, out, sizeof out, nullptr),
        tarnwick_stream_receive(receiver_.get(), &byte, 1, out, sizeof out,
                                &size, nullptr),
        tarnwick_stream_receive_view(receiver_.get(), &byte, 1, nullptr, &size,
                                     &sequence),
        tarnwick_stream_acknowledgement(receiver_.get(), nullptr),
        tarnwick_max_packet_size(1, nullptr),
        tarnwick_stream_max_packet_size(1, nullptr),
        tarnwick_writer_open(writer_.get(), nullptr, 0),
        tarnwick_reader_open(file_.path().c_str(), nullptr),
        tarnwick_reader_open(nullptr, nullptr),
        tarnwick_dictionary_create(&byte, 1, 3, nullptr),
        tarnwick_dictionary_load(nullptr, 3, nullptr),
        tarnwick_writer_create(nullptr),
        tarnwick_stream_packet_kind(&byte, 1, nullptr),
        tarnwick_stream_server_add_client(server_.get(), nullptr),
        tarnwick_stream_server_serve(server_.get(), 0, out, sizeof out,
                                     nullptr),
    };
    for (const tarnwick_status status : statuses) {
      if (status != TARNWICK_INVALID_ARGUMENT) fail("a null output taken");
      check_failure(status, "a call with a null output");
    }
    if (tarnwick_stream_sender_next_sequence(sender_.get()) != next) {
      fail("a refused send moved the stream on");
    }
  }

  Input& in_;
  const FuzzSupport::ScratchFile& file_;
  std::size_t limit_ = 0;
  std::size_t history_ = 0;
  // Declared before the handles made from it, so it is destroyed after them, unless start() has
  // already let it go. Steps must not count on it being set.
  std::unique_ptr<tarnwick_dictionary, DictionaryFree> dictionary_;
  std::unique_ptr<tarnwick_compressor, CompressorFree> compressor_;
  std::unique_ptr<tarnwick_decompressor, DecompressorFree> decompressor_;
  std::unique_ptr<tarnwick_stream_sender, SenderFree> sender_;
  std::unique_ptr<tarnwick_stream_receiver, ReceiverFree> receiver_;
  std::unique_ptr<tarnwick_writer, WriterFree> writer_;
  std::unique_ptr<tarnwick_stream_server, ServerFree> server_;
  // The numbers of all clients ever added, removed ones included.
  std::vector<std::uint64_t> clients_;
  std::string published_;
  bool has_published_ = false;
  // Successful results of compress(), plain and delta together, so decompress() also tries one
  // kind as the other.
  std::vector<std::string> packets_;
  std::map<std::string, std::string> baselines_;
  std::vector<std::string> stream_packets_;
  // The state sent under each number, filled only by successful sends.
  std::map<std::uint64_t, std::string> sent_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  // Static, so one scratch file serves all inputs of the process.
  static const FuzzSupport::ScratchFile file("c-api.log");
  Input in(data, size);
  Session session(in, file);
  // False means a refused dictionary, which is no failure, so the run just ends.
  if (!session.start()) return 0;
  // Stops when the input is used up; a step begun with too few bytes goes on with zeros. The cap
  // of 256 keeps a long input from running on.
  for (int steps = 0; steps < 256 && !in.done(); ++steps) session.step();
  return 0;
}
