// Arbitrary bytes as a state packet off the network. The first byte picks the
// dictionary (bit 0: raw content or trained) and the receiver's limit (bits
// 1-3); the rest is the packet. The decompressor must end in a state that
// zstd agrees with, within the limit, or in exactly one of its three
// messages, and the reason must be the one that zstd's view of the header
// calls for.

#include <zdict.h>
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

#include "examples/game_state_samples.h"
#include "fuzz/fuzz_support.h"
#include "network/state_packets.h"
#include "tests/support/reader_messages.h"

namespace {

using FuzzSupport::fail;

constexpr std::size_t LIMITS[] = {0, 1, 16, 64, 300, 1024, 4096, 65536};

// The raw-content dictionary that make_corpus.sh writes for the seeds.
const char RAW_DICTIONARY[] =
    "{\"tick\":0,\"player\":1,\"position\":[0,0,0],\"velocity\":[0,0,0],"
    "\"health\":100}";

std::string trained_dictionary() {
  GameState::SampleStream stream(11);
  std::string joined;
  std::vector<std::size_t> sizes;
  for (int i = 0; i < 2000; ++i) {
    const std::string sample = stream.next();
    joined += sample;
    sizes.push_back(sample.size());
  }
  std::string dictionary(4096, '\0');
  const std::size_t size =
      ZDICT_trainFromBuffer(dictionary.data(), dictionary.size(), joined.data(),
                            sizes.data(), static_cast<unsigned>(sizes.size()));
  if (ZDICT_isError(size)) fail("training the harness's dictionary failed");
  dictionary.resize(size);
  return dictionary;
}

struct DCtxFree {
  void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

// One dictionary with a decompressor per limit, each kept across inputs so
// that its buffers are reused as in a peer. Beside each, zstd's own context
// that decodes exactly when it does: zstd picks its sequence decoder by
// whether the context has just changed dictionary, and the two may judge a
// damaged block differently, so only contexts with the same history agree.
struct Receiver {
  explicit Receiver(std::string bytes)
      : raw(std::move(bytes)),
        dictionary(raw),
        digested(ZSTD_createDDict(raw.data(), raw.size()), ZSTD_freeDDict),
        compressor(dictionary) {
    for (const std::size_t limit : LIMITS) {
      decompressors.emplace_back(dictionary, limit);
      references.emplace_back(ZSTD_createDCtx());
    }
  }
  std::string raw;
  Network::StatePacketDictionary dictionary;
  std::unique_ptr<ZSTD_DDict, decltype(&ZSTD_freeDDict)> digested;
  Network::StatePacketCompressor compressor;
  std::vector<Network::StatePacketDecompressor> decompressors;
  std::vector<std::unique_ptr<ZSTD_DCtx, DCtxFree>> references;
};

// What zstd's one-shot decoder makes of the frame, into `capacity` bytes.
bool zstd_decodes(ZSTD_DCtx* context, const std::string& frame,
                  const ZSTD_DDict* dictionary, std::size_t capacity,
                  std::string& state) {
  state.assign(capacity, '\0');
  const std::size_t size = ZSTD_decompress_usingDDict(
      context, state.data(), capacity, frame.data(), frame.size(), dictionary);
  if (ZSTD_isError(size)) return false;
  state.resize(size);
  return true;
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
  Network::StatePacketDecompressor& decompressor =
      receiver.decompressors[choice];
  // Its own copy, so that a read past the packet is a read past the buffer.
  const std::unique_ptr<char[]> bytes(new char[size - 1]);
  std::copy(data + 1, data + size, bytes.get());
  const std::string_view packet(bytes.get(), size - 1);

  std::string message;
  try {
    decompressor.decompress(packet, state);
  } catch (const std::runtime_error& error) {
    message = error.what();
    if (!state.empty()) fail("a failure left a state behind");
  }

  const std::string frame =
      std::string("\x28\xB5\x2F\xFD", 4) + std::string(packet);
  const unsigned long long claim =
      ZSTD_getFrameContentSize(frame.data(), frame.size());
  const bool claim_readable =
      claim != ZSTD_CONTENTSIZE_ERROR && claim != ZSTD_CONTENTSIZE_UNKNOWN;
  const bool one_frame =
      ZSTD_findFrameCompressedSize(frame.data(), frame.size()) == frame.size();
  std::string expected;
  const bool decodes = claim_readable && claim <= limit && one_frame &&
                       zstd_decodes(receiver.references[choice].get(), frame,
                                    receiver.digested.get(),
                                    static_cast<std::size_t>(claim), expected);

  if (message.empty()) {
    if (!decodes) fail("decoded what zstd refuses");
    if (state != expected) fail("decoded other bytes than zstd");
    if (state.size() > limit) fail("a state above the limit");
    // Whatever decodes comes back the same through a packet of its own.
    const std::string again = receiver.compressor.compress(state);
    if (decompressor.decompress(again) != state) fail("round trip differs");
    return 0;
  }
  if (decodes) fail("refused what zstd decodes: " + message);
  const std::string corrupt = "corrupt state packet: ";
  if (message == "state packet too large") {
    if (claim_readable && claim <= limit) fail("too large within the limit");
  } else if (message == corrupt + "no content size") {
    if (claim != ZSTD_CONTENTSIZE_UNKNOWN) fail("no content size, yet one");
  } else if (message.compare(0, corrupt.size(), corrupt) != 0 ||
             !ReaderMessages::is_zstd_error_name(
                 message.substr(corrupt.size()))) {
    fail("unexpected message: " + message);
  } else if (claim_readable && claim > limit) {
    fail("corrupt, yet its claim is above the limit: " + message);
  }
  return 0;
}
