// Arbitrary bytes as a state packet off the network. The first byte picks the
// dictionary (bit 0: raw content or trained), the receiver's limit (bits
// 1-3) and the kind of packet (bit 4: delta). A plain packet is the rest of
// the input; a delta packet's input goes on with a 2-byte little-endian
// baseline length, the baseline (cut short where the input ends), then the
// packet. The decompressor must end in a state that zstd agrees with, within
// the limit, or in exactly one of its three messages, and the reason must be
// the one that zstd's view of the header calls for (or, for a frame longer
// than any packet of a state within the limit, its length). Whatever a delta
// packet decodes to, and the input's own bytes, come back the same through a
// delta packet of their own, which zstd decodes with the pad and the
// baseline as its prefix.

#include <zstd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/harness_dictionaries.h"
#include "network/state_packets.h"
#include "tests/support/packet_frames.h"
#include "tests/support/packet_oracle.h"
#include "tests/support/zstd.h"

namespace {

using FuzzSupport::fail;
using FuzzSupport::RAW_DICTIONARY;
using FuzzSupport::trained_dictionary;

constexpr std::size_t LIMITS[] = {0, 1, 16, 64, 300, 1024, 4096, 65536};

// One dictionary with a decompressor per limit, each kept across inputs so
// that its buffers are reused as in a peer. Beside them, zstd's own contexts:
// zstd 1.5.4 picks its sequence decoder by whether the context has just
// changed dictionary, and the two may judge a damaged block differently. The
// decompressor always judges as a context in use does, so the reference for
// plain packets has decoded with the dictionary before, and the one for delta
// packets only ever decodes with ZSTD_decompress_usingDict, which zstd never
// counts as a change.
struct Receiver {
  explicit Receiver(std::string bytes)
      : raw(std::move(bytes)),
        dictionary(raw),
        digested(ZSTD_createDDict(raw.data(), raw.size()), ZSTD_freeDDict),
        compressor(dictionary),
        plain_reference(ZSTD_createDCtx()),
        delta_reference(ZSTD_createDCtx()),
        prefix_reference(ZSTD_createDCtx()) {
    for (const std::size_t limit : LIMITS) {
      decompressors.emplace_back(dictionary, limit);
    }
    const std::string frame =
        tarnwick_test::FRAME_MAGIC + compressor.compress("warm");
    char state[4];
    ZSTD_decompress_usingDDict(plain_reference.get(), state, sizeof(state),
                               frame.data(), frame.size(), digested.get());
  }
  std::string raw;
  Network::StatePacketDictionary dictionary;
  std::unique_ptr<ZSTD_DDict, decltype(&ZSTD_freeDDict)> digested;
  Network::StatePacketCompressor compressor;
  std::vector<Network::StatePacketDecompressor> decompressors;
  std::unique_ptr<ZSTD_DCtx, tarnwick_test::DCtxFree> plain_reference;
  std::unique_ptr<ZSTD_DCtx, tarnwick_test::DCtxFree> delta_reference;
  std::unique_ptr<ZSTD_DCtx, tarnwick_test::DCtxFree> prefix_reference;
};

// A delta packet of `state` against `baseline` must come back the same, from
// the decompressor and from zstd given the baseline as a prefix.
void check_delta_round_trip(Receiver& receiver,
                            Network::StatePacketDecompressor& decompressor,
                            std::string_view state, std::string_view baseline) {
  const std::string packet =
      receiver.compressor.compress_delta(state, baseline);
  if (state.size() <= decompressor.max_state_size() &&
      decompressor.decompress_delta(packet, baseline) != state) {
    fail("delta round trip differs");
  }
  const std::string frame = tarnwick_test::FRAME_MAGIC + packet;
  ZSTD_DCtx* context = receiver.prefix_reference.get();
  std::string decoded(state.size(), '\0');
  const std::string history =
      tarnwick_test::delta_history(std::string(baseline));
  if (ZSTD_isError(
          ZSTD_DCtx_refPrefix(context, history.data(), history.size())) ||
      ZSTD_decompressDCtx(context, decoded.data(), decoded.size(), frame.data(),
                          frame.size()) != state.size() ||
      decoded != state) {
    fail("zstd does not decode a delta packet with its baseline as prefix");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  static Receiver receivers[] = {Receiver(RAW_DICTIONARY),
                                 Receiver(trained_dictionary())};
  static std::string state;
  if (size == 0) return 0;
  Receiver& receiver = receivers[data[0] & 1];
  const std::size_t choice = data[0] >> 1 & 7;
  const std::size_t limit = LIMITS[choice];
  const bool delta = (data[0] & 0x10) != 0;
  Network::StatePacketDecompressor& decompressor =
      receiver.decompressors[choice];
  // Its own copy, so that a read past the packet or the baseline is a read
  // past the buffer.
  const std::uint8_t* rest = data + 1;
  std::size_t rest_size = size - 1;
  std::size_t baseline_size = 0;
  if (delta) {
    const std::size_t claimed =
        rest_size < 2 ? 0 : std::size_t{rest[0]} | std::size_t{rest[1]} << 8;
    const std::size_t skipped = std::min<std::size_t>(rest_size, 2);
    rest += skipped;
    rest_size -= skipped;
    baseline_size = std::min(claimed, rest_size);
  }
  const std::unique_ptr<char[]> baseline_bytes(new char[baseline_size]);
  std::copy(rest, rest + baseline_size, baseline_bytes.get());
  const std::string_view baseline_view(baseline_bytes.get(), baseline_size);
  const std::size_t packet_size = rest_size - baseline_size;
  const std::unique_ptr<char[]> bytes(new char[packet_size]);
  std::copy(rest + baseline_size, rest + rest_size, bytes.get());
  const std::string_view packet(bytes.get(), packet_size);
  const std::string_view* baseline = delta ? &baseline_view : nullptr;

  std::string message;
  try {
    if (delta) {
      decompressor.decompress_delta(packet, baseline_view, state);
    } else {
      decompressor.decompress(packet, state);
    }
  } catch (const Network::Error& error) {
    message = error.what();
    // A packet is refused as corrupt, or as larger than the limit.
    FuzzSupport::expect_kind(error, message == tarnwick_test::PACKET_TOO_LARGE
                                        ? Network::ErrorKind::SizeOutOfRange
                                        : Network::ErrorKind::CorruptPacket);
    if (!state.empty()) fail("a failure left a state behind");
  }

  const tarnwick_test::ZstdDecode expected = tarnwick_test::zstd_decode_packet(
      packet, receiver.digested.get(), baseline, limit,
      delta ? receiver.delta_reference.get() : receiver.plain_reference.get());
  const std::string fault = tarnwick_test::packet_outcome_fault(
      message, state, packet, limit, expected);
  if (!fault.empty()) fail(fault);

  if (delta) {
    check_delta_round_trip(receiver, decompressor, packet, baseline_view);
  }
  if (message.empty()) {
    // Whatever decodes comes back the same through a packet of its own.
    if (delta) {
      const std::string decoded = state;
      check_delta_round_trip(receiver, decompressor, decoded, baseline_view);
    } else {
      const std::string again = receiver.compressor.compress(state);
      if (decompressor.decompress(again) != state) fail("round trip differs");
    }
  }
  return 0;
}
