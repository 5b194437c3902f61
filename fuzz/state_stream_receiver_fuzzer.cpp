// Arbitrary datagrams to a StateStreamReceiver that holds some history. The
// first byte picks the receiver's history (bits 0-2), its limit (bits 3-5)
// and how many states of a known stream it has decoded first (bits 6-7);
// then come the datagrams, each a length byte and that many bytes (cut short
// where the input ends). The known stream's state i is the JSON text that
// make_corpus.sh writes for it, sent by a StateStreamSender that is told of
// each state as soon as it is sent.
//
// Every datagram, known or not, is held to a model of the receiver written
// from docs/state_stream_format.md alone: the header read by hand, the
// plain packet's dictionary, the baseline reckoned from its wire bits and
// held or not, the state packet after the header as libzstd decodes it
// against the pad and the baseline (tests/support/packet_oracle.h), and a
// patch applied byte by byte (tests/support/stream_packets.h). The
// caller-buffer form must then give the same outcome as the string form, and
// the states the receiver holds and the sequence it acknowledges must be the
// model's.

#include <zstd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/harness_dictionaries.h"
#include "network/state_packets.h"
#include "network/state_streams.h"
#include "tests/support/packet_oracle.h"
#include "tests/support/stream_packets.h"
#include "tests/support/zstd.h"

namespace {

using FuzzSupport::fail;
using FuzzSupport::RAW_DICTIONARY;

constexpr std::size_t HISTORIES[] = {0, 1, 2, 3, 8, 64, 256, 5};
constexpr std::size_t LIMITS[] = {0, 16, 64, 128, 256, 1024, 4096, 65536};
constexpr std::size_t PROLOGUES[] = {0, 1, 3, 6};

std::string known_state(std::size_t i) {
  return "{\"tick\":" + std::to_string(i) + ",\"player\":1,\"position\":[" +
         std::to_string(i) + ",0,0],\"velocity\":[1,0,0],\"health\":100}";
}

struct Shared {
  Shared()
      : dictionary(RAW_DICTIONARY),
        digested(ZSTD_createDDict(RAW_DICTIONARY, sizeof(RAW_DICTIONARY) - 1),
                 ZSTD_freeDDict),
        reference(ZSTD_createDCtx()) {
    Network::StateStreamSender sender(dictionary);
    for (std::size_t i = 0; i < PROLOGUES[3]; ++i) {
      known.push_back(sender.send(known_state(i)));
      sender.acknowledge(i);
    }
  }
  Network::StatePacketDictionary dictionary;
  std::unique_ptr<ZSTD_DDict, decltype(&ZSTD_freeDDict)> digested;
  std::unique_ptr<ZSTD_DCtx, tarnwick_test::DCtxFree> reference;
  std::vector<std::string> known;
};

Shared& shared() {
  static Shared made;
  return made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size == 0) return 0;
  Shared& s = shared();
  const std::size_t history = HISTORIES[data[0] & 7];
  const std::size_t limit = LIMITS[data[0] >> 3 & 7];
  const std::size_t prologue = PROLOGUES[data[0] >> 6];
  Network::StateStreamReceiver receiver(s.dictionary, limit, history);
  tarnwick_test::StreamModel model(
      history, tarnwick_test::dictionary_check(s.dictionary.id()));

  std::vector<std::string> datagrams(
      s.known.begin(), s.known.begin() + static_cast<std::ptrdiff_t>(prologue));
  for (std::size_t at = 1; at < size;) {
    const std::size_t length = std::min<std::size_t>(data[at], size - at - 1);
    datagrams.emplace_back(reinterpret_cast<const char*>(data + at + 1),
                           length);
    at += 1 + length;
  }

  std::string state;
  std::vector<char> buffer(limit + 1);
  for (const std::string& bytes : datagrams) {
    // Its own copy, so that a read past the datagram is a read past the
    // buffer.
    const std::unique_ptr<char[]> copy(new char[bytes.size()]);
    std::copy(bytes.begin(), bytes.end(), copy.get());
    const std::string_view datagram(copy.get(), bytes.size());

    std::string message;
    Network::ErrorKind kind{};
    std::uint64_t sequence = 0;
    try {
      sequence = receiver.receive(datagram, state);
    } catch (const Network::Error& error) {
      message = error.what();
      kind = error.kind();
      if (!state.empty()) fail("a failure left a state behind");
    }

    // The model's expectation.
    const tarnwick_test::StreamModel::Expected expected =
        model.expect(datagram, limit);
    if (!expected.message.empty()) {
      if (message != expected.message) {
        fail("expected " + expected.message + ", yet: " + message);
      }
    } else if (expected.zstd_body) {
      std::string_view baseline;
      if (expected.baseline != nullptr) baseline = *expected.baseline;
      const tarnwick_test::ZstdDecode zstd = tarnwick_test::zstd_decode_packet(
          expected.body, s.digested.get(),
          expected.baseline != nullptr ? &baseline : nullptr, limit,
          s.reference.get());
      const std::string fault = tarnwick_test::packet_outcome_fault(
          message, state, expected.body, limit, zstd);
      if (!fault.empty()) fail(fault);
    } else if (!message.empty() || state != expected.state) {
      fail("a patch decodes otherwise: " + message);
    }
    if (message.empty() && sequence != expected.sequence) {
      fail("another sequence number");
    }
    if (!message.empty() && kind != tarnwick_test::stream_error_kind(message)) {
      fail("another kind for: " + message);
    }

    // The caller-buffer form, on the same datagram again: the same outcome,
    // unless the first decode moved the history past its baseline.
    if (message.empty()) model.decoded(sequence, state);
    const std::string expected_again =
        message.empty() ? model.expect(datagram, limit).message : message;
    const Network::ErrorKind expected_again_kind =
        message.empty() ? tarnwick_test::stream_error_kind(expected_again)
                        : kind;
    std::string again_message;
    Network::ErrorKind again_kind{};
    std::uint64_t again_sequence = 0;
    std::size_t again_size = 0;
    try {
      again_size =
          receiver.receive(datagram, buffer.data(), limit, again_sequence);
    } catch (const Network::Error& error) {
      again_message = error.what();
      again_kind = error.kind();
    }
    if (again_message != expected_again ||
        (!again_message.empty() && again_kind != expected_again_kind)) {
      fail("the caller-buffer form says otherwise: " + again_message);
    }
    if (again_message.empty() &&
        (again_sequence != sequence ||
         std::string_view(buffer.data(), again_size) != state)) {
      fail("the caller-buffer form decodes otherwise");
    }

    std::uint64_t acknowledged = 0, modelled = 0;
    if (receiver.acknowledgement(acknowledged) !=
            model.acknowledgement(modelled) ||
        acknowledged != modelled) {
      fail("another acknowledgement");
    }
    for (const auto& entry : model.states()) {
      if (receiver.holds(entry.first) != model.holds(entry.first)) {
        fail("another history");
      }
    }
    if (receiver.holds(model.newest() + 1)) fail("holds a future state");
  }
  return 0;
}
