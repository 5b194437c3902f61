// The C API against the C++ API on the same bytes: the same packets both
// ways, the same verdict and message on every damaged packet, logs that each
// side and libzstd itself read back, and the statuses that only C++ can
// provoke (memory running out).

#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "network/state_packets.h"
#include "network/state_samples.h"
#include "network/state_stream_server.h"
#include "network/state_streams.h"
#include "network/tarnwick.h"
#include "tests/support/allocation_counter.h"
#include "tests/support/c_handles.h"
#include "tests/support/expectations.h"
#include "tests/support/log_oracle.h"
#include "tests/support/samples.h"
#include "tests/support/sanitizers.h"
#include "tests/support/scratch.h"
#include "tests/support/zstd.h"

namespace {

using tarnwick_test::CompressorFree;
using tarnwick_test::DecompressorFree;
using tarnwick_test::DictionaryFree;
using tarnwick_test::ReceiverFree;
using tarnwick_test::SenderFree;
using tarnwick_test::ServerFree;

using tarnwick_test::error_of;
using tarnwick_test::NO_ERROR;

using CDictionary = std::unique_ptr<tarnwick_dictionary, DictionaryFree>;
using CCompressor = std::unique_ptr<tarnwick_compressor, CompressorFree>;
using CDecompressor = std::unique_ptr<tarnwick_decompressor, DecompressorFree>;

// The decompressors refuse or accept states by this limit, c_decompress sizes its output by it,
// and the largest random state below is exactly this long, so the limit itself is exercised.
constexpr std::size_t MAX_STATE = 4096;

// Both APIs over one trained dictionary, the C side loaded from its file.
class CApiRoundTrip : public ::testing::Test {
 protected:
  // Each raw handle goes into its owner right after the assertion on its creation, so a later
  // ASSERT that leaves SetUp early still frees what was made before it. The plain pointer
  // `dictionary` stays usable for the two create calls because c_dictionary_ keeps the object
  // alive.
  void SetUp() override {
    const std::string path = dir_.file("game.dict");
    // The C side reads the compressed dictionary file while the C++ side takes raw_ directly. The
    // packets can only match if loading gives back the same dictionary, and if the level here is
    // the 3 that dictionary_ is built with.
    tarnwick_test::write_file(path,
                              Network::compress_state_dictionary_file(raw_));
    tarnwick_dictionary* dictionary = nullptr;
    ASSERT_EQ(tarnwick_dictionary_load(path.c_str(), 3, &dictionary),
              TARNWICK_OK)
        << tarnwick_last_error();
    c_dictionary_.reset(dictionary);
    tarnwick_compressor* compressor = nullptr;
    ASSERT_EQ(tarnwick_compressor_create(dictionary, &compressor), TARNWICK_OK);
    c_compressor_.reset(compressor);
    tarnwick_decompressor* decompressor = nullptr;
    ASSERT_EQ(
        tarnwick_decompressor_create(dictionary, MAX_STATE, &decompressor),
        TARNWICK_OK);
    c_decompressor_.reset(decompressor);
  }

  // The C API's packet, or its message.
  std::string c_compress(const std::string& state,
                         const std::string* baseline = nullptr) {
    // The C call writes into memory that the caller provides, so the packet starts at the longest
    // size a state of this length can need and is cut to the written size afterwards.
    std::string packet(
        Network::StatePacketCompressor::max_packet_size(state.size()), '\0');
    std::size_t size = 0;
    const tarnwick_status status =
        baseline == nullptr
            ? tarnwick_compress(c_compressor_.get(), state.data(), state.size(),
                                packet.data(), packet.size(), &size)
            : tarnwick_compress_delta(c_compressor_.get(), state.data(),
                                      state.size(), baseline->data(),
                                      baseline->size(), packet.data(),
                                      packet.size(), &size);
    // The failure text comes back in place of a packet, so a caller that compares the result with
    // the C++ packet fails and prints the C API's message.
    if (status != TARNWICK_OK) return "failed: " + last_error();
    packet.resize(size);
    return packet;
  }

  // The state the C API decodes, or NO_ERROR's counterpart: its message.
  std::string c_decompress(std::string_view packet, std::string& state,
                           const std::string* baseline = nullptr) {
    // The buffer is as large as the decompressor's own limit, so a state is not turned away merely
    // for want of room. On failure it keeps this full length and whatever was written to it, which
    // is why callers look at `state` only after NO_ERROR.
    state.assign(MAX_STATE, '\0');
    std::size_t size = 0;
    const tarnwick_status status =
        baseline == nullptr
            ? tarnwick_decompress(c_decompressor_.get(), packet.data(),
                                  packet.size(), state.data(), state.size(),
                                  &size)
            : tarnwick_decompress_delta(c_decompressor_.get(), packet.data(),
                                        packet.size(), baseline->data(),
                                        baseline->size(), state.data(),
                                        state.size(), &size);
    if (status == TARNWICK_OK) {
      state.resize(size);
      return NO_ERROR;
    }
    // A damaged packet has to be reported with the general error status. The message alone would
    // not show a call that returned, say, TARNWICK_INVALID_ARGUMENT.
    EXPECT_EQ(status, TARNWICK_ERROR);
    return last_error();
  }

  static std::string last_error() { return tarnwick_last_error(); }

  tarnwick_test::TempDir dir_;
  // Members are built in declaration order, and the order matters: dictionary_ is made from raw_,
  // and compressor_ and decompressor_ from dictionary_.
  const std::string& raw_ = tarnwick_test::trained_test_dictionary();
  const Network::StatePacketDictionary dictionary_{raw_, 3};
  Network::StatePacketCompressor compressor_{dictionary_};
  Network::StatePacketDecompressor decompressor_{dictionary_, MAX_STATE};
  // These stay empty until SetUp fills them. They are destroyed in reverse order, so the
  // compressor and the decompressor go before the dictionary they were created from.
  CDictionary c_dictionary_;
  CCompressor c_compressor_;
  CDecompressor c_decompressor_;
};

TEST_F(CApiRoundTrip, SameDictionaryId) {
  // The id is compared along three routes: the dictionary loaded from the compressed file, the C++
  // object, and the id read straight from the raw bytes.
  EXPECT_EQ(tarnwick_dictionary_id(c_dictionary_.get()), dictionary_.id());
  EXPECT_EQ(tarnwick_dictionary_id(c_dictionary_.get()),
            Network::state_dictionary_id(raw_));
}

// Each packet is first shown to be identical from both compressors and then decoded by the other
// side, so a failure tells whether compression or decompression differs.
TEST_F(CApiRoundTrip, SamePacketsBothWays) {
  const std::vector<std::string> states = tarnwick_test::world_states(6);
  const std::vector<std::string> samples =
      tarnwick_test::game_state_samples(40, 7);
  // The samples are joined by the cases at the edges: an empty state, a short one of random bytes
  // that hardly compresses, and a random one of exactly MAX_STATE bytes, which tests the packet
  // bound and the decoder's limit together.
  std::vector<std::string> plain(samples);
  plain.push_back("");
  plain.push_back(tarnwick_test::random_bytes(64, 3));
  plain.push_back(tarnwick_test::random_bytes(MAX_STATE, 4));
  for (const std::string& state : plain) {
    const std::string packet = c_compress(state);
    // This is an ASSERT because c_compress may have returned an error text, which would make no
    // sense as input to the decoder on the next line.
    ASSERT_EQ(packet, compressor_.compress(state));
    EXPECT_EQ(decompressor_.decompress(packet), state);
    std::string back;
    ASSERT_EQ(c_decompress(compressor_.compress(state), back), NO_ERROR);
    EXPECT_EQ(back, state);
  }
  // The loop starts at 1 since each state takes the one before it as its baseline; state 0 has
  // none.
  for (std::size_t i = 1; i < states.size(); ++i) {
    const std::string& baseline = states[i - 1];
    const std::string packet = c_compress(states[i], &baseline);
    ASSERT_EQ(packet, compressor_.compress_delta(states[i], baseline));
    EXPECT_EQ(decompressor_.decompress_delta(packet, baseline), states[i]);
    std::string back;
    // The C packet can be fed to the C decoder here, as the assertion above has proved it equal to
    // the C++ one.
    ASSERT_EQ(c_decompress(packet, back, &baseline), NO_ERROR);
    EXPECT_EQ(back, states[i]);
  }
}

// Every truncation and every single-byte change of a plain and a delta
// packet: the C API's verdict, message and state are the C++ API's.
TEST_F(CApiRoundTrip, SameVerdictOnDamagedPackets) {
  const std::vector<std::string> states = tarnwick_test::world_states(2, 5);
  // Cutting both states to at most 900 bytes keeps the packets short. The number of damaged copies
  // grows with the packet's length, and each copy is decoded twice.
  const std::string baseline = states[0].substr(0, 900);
  const std::string state = states[1].substr(0, 900);
  for (const bool delta : {false, true}) {
    // A null baseline makes c_decompress take the plain call, so the one sweep below serves both
    // kinds of packet.
    const std::string* against = delta ? &baseline : nullptr;
    const std::string packet = delta
                                   ? compressor_.compress_delta(state, baseline)
                                   : compressor_.compress(state);
    std::vector<std::string> damaged;
    // The cuts run from the empty packet to the packet without its last byte. The whole packet is
    // left out, as it is not damaged.
    for (std::size_t cut = 0; cut < packet.size(); ++cut) {
      damaged.push_back(packet.substr(0, cut));
    }
    for (std::size_t at = 0; at < packet.size(); ++at) {
      // `flip` is an XOR mask, so it starts at 1: a mask of 0 would leave the byte as it was. With
      // a share of 1 the step is 1 * 16 - 15 = 1 and all 255 other values of the byte are tried. A
      // share of 2 gives a step of 17, hence the 15 masks 1, 18, 35 and so on up to 239.
      for (unsigned flip = 1; flip < 256;
           flip += static_cast<unsigned>(
               tarnwick_test::SANITIZED_SWEEP_SHARE * 16 - 15)) {
        damaged.push_back(packet);
        damaged.back()[at] = static_cast<char>(
            static_cast<unsigned char>(damaged.back()[at]) ^ flip);
      }
    }
    // One surplus byte after an intact packet checks that both decoders treat trailing data alike.
    damaged.push_back(packet + '\0');
    for (const std::string& bytes : damaged) {
      std::string expected;
      // The C++ result sets the expectation, whatever it is: the test does not demand that a given
      // change be rejected, only that both sides agree on it. `expected` is filled only when
      // nothing was thrown.
      const std::string expected_error = error_of([&] {
        expected = delta ? decompressor_.decompress_delta(bytes, baseline)
                         : decompressor_.decompress(bytes);
      });
      std::string got;
      // Both sides give NO_ERROR for success, so this single comparison covers the verdict and the
      // wording of the message.
      ASSERT_EQ(c_decompress(bytes, got, against), expected_error)
          << (delta ? "delta" : "plain") << " packet of " << bytes.size();
      if (expected_error == NO_ERROR) {
        ASSERT_EQ(got, expected);
      }
    }
  }
}

// A stream with acknowledgements 4 ticks late, a fifth of them lost: the C
// sender's packets are the C++ sender's, byte for byte, and each side's
// receiver decodes the other's; then every truncation and a sweep of
// single-byte changes of its last packets get the same verdict, message
// and state from both receivers, which have decoded the same history.
TEST_F(CApiRoundTrip, SameStreamBothWays) {
  const std::vector<std::string> states = tarnwick_test::world_states(60, 9);
  // The receivers are created with the size of the longest state as their limit, and the C output
  // buffer has the same size, so the longest state fits with no byte to spare.
  std::size_t largest = 0;
  for (const std::string& state : states) {
    largest = std::max(largest, state.size());
  }
  Network::StateStreamSender cpp_sender(dictionary_, 16);
  Network::StateStreamReceiver cpp_receiver(dictionary_, largest, 16);
  tarnwick_stream_sender* sender = nullptr;
  tarnwick_stream_receiver* receiver = nullptr;
  ASSERT_EQ(tarnwick_stream_sender_create(c_dictionary_.get(), 16, &sender),
            TARNWICK_OK);
  const std::unique_ptr<tarnwick_stream_sender, SenderFree> c_sender(sender);
  ASSERT_EQ(tarnwick_stream_receiver_create(c_dictionary_.get(), largest, 16,
                                            &receiver),
            TARNWICK_OK);
  const std::unique_ptr<tarnwick_stream_receiver, ReceiverFree> c_receiver(
      receiver);

  // One buffer, long enough for the longest state's packet, serves every tick; `size` tells how
  // much of it the last call used.
  std::string bound_packet(Network::StateStreamSender::max_packet_size(largest),
                           '\0');
  std::string state(largest, '\0');
  std::vector<std::string> packets;
  for (std::size_t tick = 0; tick < states.size(); ++tick) {
    std::size_t size = 0;
    ASSERT_EQ(
        tarnwick_stream_send(sender, states[tick].data(), states[tick].size(),
                             bound_packet.data(), bound_packet.size(), &size),
        TARNWICK_OK);
    // The packet is copied out because the next tick overwrites the buffer, and the last packets
    // are needed again for the damage sweep.
    packets.push_back(bound_packet.substr(0, size));
    // Once the packets are known to be equal, the same bytes can stand for either sender's packet
    // in the two receives below.
    ASSERT_EQ(packets.back(), cpp_sender.send(states[tick])) << tick;
    // The C++ receiver takes the C packet, the C receiver the C++ one.
    const Network::StateStreamReceiver::Received got =
        cpp_receiver.receive(packets.back());
    // Sequence numbers count from 0, one for each state sent, so they equal the tick. The
    // acknowledgements below rely on this.
    EXPECT_EQ(got.sequence, tick);
    EXPECT_EQ(got.state, states[tick]);
    std::uint64_t sequence = 0;
    ASSERT_EQ(tarnwick_stream_receive(receiver, packets.back().data(),
                                      packets.back().size(), state.data(),
                                      state.size(), &size, &sequence),
              TARNWICK_OK);
    EXPECT_EQ(sequence, tick);
    EXPECT_EQ(state.substr(0, size), states[tick]);
    // The first condition keeps tick - 4 from wrapping below zero, and the second drops the
    // acknowledgement at ticks 5, 10, 15 and so on. At tick 5, state 1 goes unacknowledged; tick 6
    // then acknowledges state 2. Both senders must be told the same, or their choice of baseline
    // would part and the packets with it.
    if (tick >= 4 && tick % 5 != 0) {
      tarnwick_stream_acknowledge(sender, tick - 4);
      cpp_sender.acknowledge(tick - 4);
    }
  }

  // With 60 packets these are numbers 57 to 59, the ones closest to what the receivers decoded
  // last.
  for (std::size_t last = packets.size() - 3; last < packets.size(); ++last) {
    const std::string& packet = packets[last];
    std::vector<std::string> damaged;
    for (std::size_t cut = 0; cut < packet.size(); ++cut) {
      damaged.push_back(packet.substr(0, cut));
    }
    for (std::size_t at = 0; at < packet.size(); ++at) {
      damaged.push_back(packet);
      // One bit is flipped in each byte, and the bit moves along with the position: byte 0 has bit
      // 0 changed, byte 7 has bit 7, byte 8 has bit 0 again. This touches every byte with a single
      // damaged copy each.
      damaged.back()[at] =
          static_cast<char>(damaged.back()[at] ^ (1 << at % 8));
    }
    // Both receivers get the same damaged packets in the same order, so if one of them decodes and
    // alters what a receiver remembers, it does so on both sides and the later comparisons still
    // hold.
    for (const std::string& bytes : damaged) {
      std::string expected;
      std::uint64_t expected_sequence = 0;
      const std::string expected_error = error_of(
          [&] { expected_sequence = cpp_receiver.receive(bytes, expected); });
      std::size_t size = 0;
      std::uint64_t sequence = 0;
      const tarnwick_status status =
          tarnwick_stream_receive(receiver, bytes.data(), bytes.size(),
                                  state.data(), state.size(), &size, &sequence);
      if (expected_error == NO_ERROR) {
        ASSERT_EQ(status, TARNWICK_OK) << tarnwick_last_error();
        EXPECT_EQ(sequence, expected_sequence);
        EXPECT_EQ(state.substr(0, size), expected);
      } else {
        // The C API gives a missing baseline a status of its own, while every other failure here
        // is TARNWICK_ERROR. On the C++ side the test tells them apart by the message, so a change
        // to that text has to be made here as well.
        ASSERT_EQ(status, expected_error == "unknown state stream baseline"
                              ? TARNWICK_UNKNOWN_BASELINE
                              : TARNWICK_ERROR);
        EXPECT_EQ(tarnwick_last_error(), expected_error);
      }
    }
  }
}

TEST_F(CApiRoundTrip, LogWrittenFromCReadsBackEverywhere) {
  const std::vector<std::string> samples =
      tarnwick_test::game_state_samples(300, 2);
  const std::string path = dir_.file("c.log");
  tarnwick_writer* writer = nullptr;
  ASSERT_EQ(tarnwick_writer_create(&writer), TARNWICK_OK);
  ASSERT_EQ(tarnwick_writer_open(writer, path.c_str(), 0), TARNWICK_OK);
  for (const std::string& sample : samples) {
    ASSERT_EQ(tarnwick_writer_write(writer, sample.data(), sample.size()),
              TARNWICK_OK);
  }
  // The log is closed, and the result checked, before anything reads the file, because the readers
  // below expect a finished log.
  ASSERT_EQ(tarnwick_writer_close(writer), TARNWICK_OK);
  tarnwick_writer_free(writer);

  // Two readers take the file: the test's own oracle, which reports an error as text beside the
  // samples it found, and then the library's C++ reader.
  const tarnwick_test::oracle::Outcome oracle =
      tarnwick_test::oracle::read_log(tarnwick_test::read_file(path));
  EXPECT_EQ(oracle.error, "");
  EXPECT_EQ(oracle.samples, samples);
  EXPECT_EQ(Network::read_state_sample_file(path), samples);
}

TEST_F(CApiRoundTrip, ReaderTakesALogOfTheCppWriter) {
  const std::vector<std::string> samples =
      tarnwick_test::game_state_samples(200, 3);
  const std::string path = dir_.file("cpp.log");
  {
    // The inner scope destroys the writer before the C reader opens the file, so the log is
    // complete by then.
    Network::StateSampleWriter writer(path, 0);
    for (const std::string& sample : samples) writer.write_record(sample);
  }
  tarnwick_reader* reader = nullptr;
  ASSERT_EQ(tarnwick_reader_open(path.c_str(), &reader), TARNWICK_OK);
  std::vector<std::string> read;
  const void* sample = nullptr;
  std::size_t size = 0;
  tarnwick_status status = TARNWICK_OK;
  // Any status other than TARNWICK_OK ends the loop, a failure as well as the end of the log. The
  // check for TARNWICK_END afterwards is what tells a complete read from one that broke off.
  while ((status = tarnwick_reader_next(reader, &sample, &size)) ==
         TARNWICK_OK) {
    // The sample is copied at once, since the next call sets `sample` and `size` anew.
    read.emplace_back(static_cast<const char*>(sample), size);
  }
  tarnwick_reader_free(reader);
  EXPECT_EQ(status, TARNWICK_END);
  EXPECT_EQ(read, samples);
}

// Once warm, a packet through the C API takes nothing from the heap, as
// through the C++ API: plain, delta and stream, both ways. Warm means that
// the longest packet has been seen (a decompressor keeps a copy of it), so
// the states go round twice before they are counted.
TEST_F(CApiRoundTrip, WarmCallsAllocateNothing) {
  // Of one size: a larger state than any before may grow the histories.
  std::vector<std::string> states = tarnwick_test::world_states(40, 4);
  // MAX_STATE is the starting value for the minimum, and also keeps the common size within what
  // the decompressor and the buffers below allow.
  std::size_t smallest = MAX_STATE;
  for (const std::string& state : states) {
    smallest = std::min(smallest, state.size());
  }
  for (std::string& state : states) state.resize(smallest);
  tarnwick_stream_sender* sender = nullptr;
  tarnwick_stream_receiver* receiver = nullptr;
  ASSERT_EQ(tarnwick_stream_sender_create(c_dictionary_.get(), 4, &sender),
            TARNWICK_OK);
  const std::unique_ptr<tarnwick_stream_sender, SenderFree> own_sender(sender);
  ASSERT_EQ(tarnwick_stream_receiver_create(c_dictionary_.get(), MAX_STATE, 4,
                                            &receiver),
            TARNWICK_OK);
  const std::unique_ptr<tarnwick_stream_receiver, ReceiverFree> own_receiver(
      receiver);
  // The packet and state buffers are made once and shared by the three exchanges, so the test adds
  // no allocation of its own to the counted calls.
  std::string packet(Network::StateStreamSender::max_packet_size(MAX_STATE),
                     '\0');
  std::string state(MAX_STATE, '\0');
  // Sends one state through the plain, delta and stream calls in turn, stopping at the first that
  // fails. It takes states[tick - 1] as the baseline, so `tick` must be at least 1. The outcome is
  // returned as a bool because gtest's ASSERT macros need a function that returns void, and
  // because the counted region should hold little but the calls.
  const auto exchange = [&](std::size_t tick) {
    const std::string& s = states[tick];
    const std::string& b = states[tick - 1];
    std::size_t size = 0;
    std::size_t got = 0;
    std::uint64_t sequence = 0;
    bool ok =
        tarnwick_compress(c_compressor_.get(), s.data(), s.size(),
                          packet.data(), packet.size(), &size) == TARNWICK_OK &&
        tarnwick_decompress(c_decompressor_.get(), packet.data(), size,
                            state.data(), state.size(), &got) == TARNWICK_OK;
    ok = ok &&
         tarnwick_compress_delta(c_compressor_.get(), s.data(), s.size(),
                                 b.data(), b.size(), packet.data(),
                                 packet.size(), &size) == TARNWICK_OK &&
         tarnwick_decompress_delta(c_decompressor_.get(), packet.data(), size,
                                   b.data(), b.size(), state.data(),
                                   state.size(), &got) == TARNWICK_OK;
    ok = ok &&
         tarnwick_stream_send(sender, s.data(), s.size(), packet.data(),
                              packet.size(), &size) == TARNWICK_OK &&
         tarnwick_stream_receive(receiver, packet.data(), size, state.data(),
                                 state.size(), &got, &sequence) == TARNWICK_OK;
    // The state is acknowledged straight away, so the next one can be sent against it.
    tarnwick_stream_acknowledge(sender, sequence);
    // The three decodes write to the same buffer, so what is compared here is the last of them,
    // the stream's.
    return ok && std::string_view(state.data(), got) == s;
  };
  // A new round sends states[1] right after the last state of the round before. The second round
  // therefore also warms the stream for that jump, which the counted round makes once more.
  for (int round = 0; round < 2; ++round) {
    for (std::size_t tick = 1; tick < states.size(); ++tick) {
      ASSERT_TRUE(exchange(tick));
    }
  }
  for (std::size_t tick = 1; tick < states.size(); ++tick) {
    bool ok = false;
    // The assertions stand outside the counted lambda, so that nothing they allocate for a message
    // is charged to the API.
    const tarnwick_test::Allocations taken =
        tarnwick_test::allocations_of([&] { ok = exchange(tick); });
    ASSERT_TRUE(ok) << tarnwick_last_error();
    EXPECT_EQ(taken.count, 0U) << "tick " << tick;
  }
}

// A C server and a C++ server fed the same states and acknowledgements give
// the same packets, clients added and removed on the way; after prepare, two
// threads serve clients of their own at once, as the header allows; and once
// warm a tick through the C API takes nothing from the heap.
TEST_F(CApiRoundTrip, StreamServerAsTheCppOne) {
  std::vector<std::string> states = tarnwick_test::world_states(120, 9);
  // All states get the length of the first, shorter ones padded with zero bytes and longer ones
  // cut. One packet bound then holds for all of them, and no later state is larger than those
  // already seen when allocations are counted.
  for (std::string& state : states) state.resize(states[0].size());
  tarnwick_stream_server* made = nullptr;
  ASSERT_EQ(tarnwick_stream_server_create(c_dictionary_.get(), 16, &made),
            TARNWICK_OK);
  const std::unique_ptr<tarnwick_stream_server, ServerFree> server(made);
  Network::StateStreamServer cpp(dictionary_, 16);
  // Each client's acknowledgements lag by its own number of ticks.
  constexpr std::size_t CLIENTS = 6;
  // Clients 0 and 1 share a lag, as do 3 and 4, so that some clients stand at the same
  // acknowledged state while others differ. The last one's lag of 40 is well past the 16 that both
  // servers are created with.
  constexpr std::size_t LAGS[CLIENTS] = {1, 1, 3, 5, 5, 40};
  std::vector<std::uint64_t> c_clients(CLIENTS);
  std::vector<Network::StateStreamClient> cpp_clients(CLIENTS);
  // The tick each client was added at: it is served every tick from then.
  std::vector<std::size_t> since(CLIENTS);
  std::size_t now = 0;
  // Adds client k to both servers and expects the same id from each. `now` must hold the first
  // tick at which the client will be served, because the acknowledgements are counted from it.
  const auto add = [&](std::size_t k) {
    ASSERT_EQ(tarnwick_stream_server_add_client(server.get(), &c_clients[k]),
              TARNWICK_OK);
    cpp_clients[k] = cpp.add_client();
    EXPECT_EQ(c_clients[k], cpp_clients[k].id);
    since[k] = now;
  };
  for (std::size_t k = 0; k < CLIENTS; ++k) add(k);
  std::vector<std::string> packets(CLIENTS);
  const std::size_t bound =
      Network::StateStreamServer::max_packet_size(states[0].size());
  // The packets keep this full length throughout, with the used part in `sizes`, so serving never
  // has to resize a string.
  for (std::string& packet : packets) packet.resize(bound);
  std::vector<std::size_t> sizes(CLIENTS);
  std::string expected;
  std::vector<tarnwick_status> statuses(CLIENTS);
  // Serves the clients in [from, to). Each one touches only its own elements of `packets`, `sizes`
  // and `statuses`, and none of the vectors changes its length, so two threads may run this at
  // once on separate ranges. The statuses are stored and checked later by the main thread.
  const auto serve = [&](std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to; ++k) {
      statuses[k] = tarnwick_stream_server_serve(
          server.get(), c_clients[k], packets[k].data(), bound, &sizes[k]);
    }
  };
  // Runs one tick on both servers: publish, serve every client, compare, then acknowledge. The
  // result is gathered in `same` without assertions, so that the lambda can run inside the
  // allocation count.
  const auto tick = [&](std::size_t t, bool threads) {
    now = t;
    const std::string& state = states[t % states.size()];
    bool same = tarnwick_stream_server_publish(server.get(), state.data(),
                                               state.size()) == TARNWICK_OK;
    cpp.publish(state);
    if (threads) {
      // Prepare has to come after the publish and before the second thread starts. That thread
      // serves clients 0 to 2 while this one serves 3 to 5, and the join must precede the
      // comparisons, which read what both have written.
      same =
          same && tarnwick_stream_server_prepare(server.get()) == TARNWICK_OK;
      std::thread other(serve, 0, CLIENTS / 2);
      serve(CLIENTS / 2, CLIENTS);
      other.join();
    } else {
      serve(0, CLIENTS);
    }
    for (std::size_t k = 0; k < CLIENTS; ++k) {
      cpp.serve(cpp_clients[k], expected);
      same = same && statuses[k] == TARNWICK_OK &&
             std::string_view(packets[k].data(), sizes[k]) == expected;
      // A client acknowledges only ticks it was served, and the guard also keeps t - LAGS[k] from
      // wrapping. Client 2, replaced after tick 60, has since = 61 and a lag of 3, so its first
      // acknowledgement comes at tick 64 and names 61.
      if (t >= since[k] + LAGS[k]) {
        tarnwick_stream_server_acknowledge(server.get(), c_clients[k],
                                           t - LAGS[k]);
        cpp.acknowledge(cpp_clients[k], t - LAGS[k]);
      }
    }
    // Equal packets are not enough: the two servers must also agree on their packet counts and on
    // the next sequence number.
    return same &&
           tarnwick_stream_server_packets(server.get()) == cpp.packets() &&
           tarnwick_stream_server_next_sequence(server.get()) ==
               cpp.next_sequence();
  };
  // Every seventh tick, from tick 3 on, is served by two threads, the others by one. With 120
  // states the 150 ticks go through all of them and past the wrap back to state 0, so the later
  // counted ticks meet no transition for the first time.
  for (std::size_t t = 0; t < 150; ++t) {
    ASSERT_TRUE(tick(t, t % 7 == 3))
        << "tick " << t << ": " << tarnwick_last_error();
    if (t == 60) {
      // A client goes and another comes in its place.
      tarnwick_stream_server_remove_client(server.get(), c_clients[2]);
      cpp.remove_client(cpp_clients[2]);
      // The old id must be unknown once removed. This is checked before add(2) overwrites
      // c_clients[2] with the new client's id.
      EXPECT_EQ(tarnwick_stream_server_has_client(server.get(), c_clients[2]),
                0);
      // Tick t has already been published and served, so the new client's first tick is the next
      // one.
      now = t + 1;
      add(2);
    }
  }
  EXPECT_EQ(tarnwick_stream_server_clients(server.get()), CLIENTS);
  // The tick numbers carry on from the loop above, as the acknowledgements are computed from them.
  // The ticks run on one thread because starting a std::thread allocates by itself.
  for (std::size_t t = 150; t < 150 + states.size(); ++t) {
    bool ok = false;
    const tarnwick_test::Allocations taken =
        tarnwick_test::allocations_of([&] { ok = tick(t, false); });
    ASSERT_TRUE(ok) << tarnwick_last_error();
    EXPECT_EQ(taken.count, 0U) << "tick " << t;
  }
}

// A sender made with a delta level through the C API sends the packets of
// a C++ sender with those options, at the last levels that hold, each of
// the kind that the C++ header reader gives; the first level past either
// end fails as the C++ constructor does.
TEST_F(CApiRoundTrip, StreamLevelsAsTheCppOnes) {
  const std::vector<std::string> states = tarnwick_test::world_states(30, 5);
  // Counts the packets of each kind over all four levels together; no single level has to produce
  // every kind. A kind that did not occur reads as 0.
  std::map<int, std::size_t> kinds;
  for (const int level : {ZSTD_minCLevel(), 1, 9, ZSTD_maxCLevel()}) {
    tarnwick_stream_sender* made = nullptr;
    ASSERT_EQ(tarnwick_stream_sender_create_with_level(c_dictionary_.get(), 8,
                                                       level, &made),
              TARNWICK_OK)
        << level;
    const std::unique_ptr<tarnwick_stream_sender, SenderFree> sender(made);
    EXPECT_EQ(tarnwick_stream_sender_delta_level(sender.get()), level);
    Network::StateStreamOptions options;
    options.history = 8;
    options.delta_level = level;
    Network::StateStreamSender cpp(dictionary_, options);
    std::string packet(Network::StateStreamSender::max_packet_size(MAX_STATE),
                       '\0');
    for (std::size_t i = 0; i < states.size(); ++i) {
      std::size_t size = 0;
      ASSERT_EQ(
          tarnwick_stream_send(sender.get(), states[i].data(), states[i].size(),
                               packet.data(), packet.size(), &size),
          TARNWICK_OK);
      EXPECT_EQ(std::string_view(packet.data(), size), cpp.send(states[i]))
          << "level " << level << ", state " << i;
      tarnwick_stream_kind kind = TARNWICK_STREAM_PLAIN;
      ASSERT_EQ(tarnwick_stream_packet_kind(packet.data(), size, &kind),
                TARNWICK_OK);
      // The two enumerations are compared by number, which is sound because the static_asserts
      // below tie each C name to its C++ counterpart.
      EXPECT_EQ(static_cast<int>(kind),
                static_cast<int>(Network::read_state_stream_header(
                                     std::string_view(packet.data(), size))
                                     .kind))
          << "level " << level << ", state " << i;
      ++kinds[kind];
      // Acknowledgements come two states late and after the send, so states 0 to 2 go out with
      // nothing acknowledged and state 3 is the first that can build on an acknowledged one, state
      // 0.
      if (i >= 2) {
        tarnwick_stream_acknowledge(sender.get(), i - 2);
        cpp.acknowledge(i - 2);
      }
    }
  }
  // Every kind came up, each in its C name.
  EXPECT_GT(kinds[TARNWICK_STREAM_PLAIN], 0U);
  EXPECT_GT(kinds[TARNWICK_STREAM_DELTA], 0U);
  EXPECT_GT(kinds[TARNWICK_STREAM_PATCH], 0U);
  static_assert(TARNWICK_STREAM_PLAIN ==
                static_cast<int>(Network::StateStreamKind::Plain));
  static_assert(TARNWICK_STREAM_DELTA ==
                static_cast<int>(Network::StateStreamKind::Delta));
  static_assert(TARNWICK_STREAM_PATCH ==
                static_cast<int>(Network::StateStreamKind::Patch));
  // These are the levels just outside the range zstd reports. The sender and the server must both
  // refuse them with the same message, which names the level, and leave the handles null, so there
  // is nothing to free.
  for (const int level : {ZSTD_minCLevel() - 1, ZSTD_maxCLevel() + 1}) {
    tarnwick_stream_sender* sender = nullptr;
    tarnwick_stream_server* server = nullptr;
    const std::string message =
        "compression level out of range: " + std::to_string(level);
    EXPECT_EQ(tarnwick_stream_sender_create_with_level(c_dictionary_.get(), 8,
                                                       level, &sender),
              TARNWICK_ERROR);
    EXPECT_EQ(last_error(), message);
    EXPECT_EQ(tarnwick_stream_server_create_with_level(c_dictionary_.get(), 8,
                                                       level, &server),
              TARNWICK_ERROR);
    EXPECT_EQ(last_error(), message);
    EXPECT_EQ(sender, nullptr);
    EXPECT_EQ(server, nullptr);
  }
}

// The last error is the calling thread's: a failure on another thread
// leaves it as it was.
TEST(CApi, LastErrorIsPerThread) {
  std::size_t bound = 0;
  // The null size pointer fails on this thread first and leaves a message here, which the other
  // thread must neither see nor replace.
  ASSERT_EQ(tarnwick_max_packet_size(1, nullptr), TARNWICK_INVALID_ARGUMENT);
  std::string other;
  // The thread starts with an empty message, makes one call that succeeds and then one that fails.
  // It is joined within the same statement, so `other` is complete when it is read below.
  std::thread([&] {
    EXPECT_STREQ(tarnwick_last_error(), "");
    EXPECT_EQ(tarnwick_max_packet_size(1, &bound), TARNWICK_OK);
    tarnwick_reader* reader = nullptr;
    EXPECT_EQ(tarnwick_reader_open(nullptr, &reader),
              TARNWICK_INVALID_ARGUMENT);
    // The text is copied into a string while the thread is still running, since the message
    // belongs to that thread.
    other = tarnwick_last_error();
  }).join();
  EXPECT_EQ(other, "null argument: path");
  EXPECT_STREQ(tarnwick_last_error(), "null argument: size");
}

// Running out of memory inside a call is a status, never an exception.
TEST(CApi, OutOfMemoryIsAStatus) {
#if defined(TARNWICK_SANITIZED)
  GTEST_SKIP() << "the sanitizers abort on an allocation this large";
#else
  const char byte = 0;
  tarnwick_dictionary* dictionary = nullptr;
  // The claimed size is 2^46 bytes, or 64 TiB, with a single real byte behind the pointer. The
  // call must therefore fail on the allocation, before it reads the input.
  EXPECT_EQ(
      tarnwick_dictionary_create(&byte, std::size_t{1} << 46, 3, &dictionary),
      TARNWICK_OUT_OF_MEMORY);
  EXPECT_STREQ(tarnwick_last_error(), "out of memory");
  EXPECT_EQ(dictionary, nullptr);
#endif
}

}  // namespace
