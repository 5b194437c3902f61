// Arbitrary bytes as the dictionary that a StatePacketDictionary digests: a
// raw content, or zstd's dictionary format with tables of any kind. It must
// be refused exactly when zstd refuses the bytes (or the level is out of
// range), with the kind and message that state_packets.h gives; once made,
// its id is the bytes' id, and its packets are zstd's own frames with the
// same dictionary and options, less the magic, which zstd decodes to the
// state, as the decompressor does; delta packets decode against their
// baseline, through zstd given the pad and the baseline as its prefix.
//
// Input: a byte choosing the level (bits 0-2) and whether the bytes begin
// with zstd's dictionary magic (bit 3); a 2-byte little-endian length; the
// dictionary's bytes; then a state.

#include <zstd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "examples/game_state_samples.h"
#include "fuzz/fuzz_support.h"
#include "network/error.h"
#include "network/state_dictionary.h"
#include "network/state_packets.h"
#include "tests/support/packet_frames.h"
#include "tests/support/zstd.h"

namespace {

using FuzzSupport::fail;

constexpr int LEVELS[] = {3, 1, -7, 9, 0, 23, -200000, 12};
constexpr std::size_t LIMIT = 1 << 16;
const std::string DICTIONARY_MAGIC("\x37\xA4\x30\xEC", 4);

// zstd's frame of `state` with the dictionary, as the packets are made:
// content size, no checksum, no dictionary id.
std::string zstd_packet(const ZSTD_CDict* digested, int level,
                        std::string_view state) {
  const std::unique_ptr<ZSTD_CCtx, tarnwick_test::CCtxFree> context(
      ZSTD_createCCtx());
  if (!context) fail("no zstd context");
  ZSTD_CCtx_setParameter(context.get(), ZSTD_c_dictIDFlag, 0);
  ZSTD_CCtx_setParameter(context.get(), ZSTD_c_checksumFlag, 0);
  ZSTD_CCtx_setParameter(context.get(), ZSTD_c_contentSizeFlag, 1);
  ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_refCDict(context.get(), digested);
  std::string frame(ZSTD_compressBound(state.size()), '\0');
  const std::size_t size = ZSTD_compress2(
      context.get(), frame.data(), frame.size(), state.data(), state.size());
  if (ZSTD_isError(size)) fail(std::string("zstd: ") + ZSTD_getErrorName(size));
  return frame.substr(tarnwick_test::FRAME_MAGIC.size(),
                      size - tarnwick_test::FRAME_MAGIC.size());
}

// What zstd decodes `packet` to with `frame_dictionary`, or with the pad and
// `baseline` as its prefix when there is one.
std::string zstd_decoded(const ZSTD_DDict* frame_dictionary,
                         const std::string* baseline, const std::string& packet,
                         std::size_t size) {
  const std::unique_ptr<ZSTD_DCtx, tarnwick_test::DCtxFree> context(
      ZSTD_createDCtx());
  if (!context) fail("no zstd context");
  const std::string frame = tarnwick_test::FRAME_MAGIC + packet;
  std::string state(size, '\0');
  std::size_t decoded = 0;
  if (baseline == nullptr) {
    decoded = ZSTD_decompress_usingDDict(context.get(), state.data(),
                                         state.size(), frame.data(),
                                         frame.size(), frame_dictionary);
  } else {
    const std::string history = tarnwick_test::delta_history(*baseline);
    ZSTD_DCtx_refPrefix(context.get(), history.data(), history.size());
    decoded = ZSTD_decompressDCtx(context.get(), state.data(), state.size(),
                                  frame.data(), frame.size());
  }
  if (ZSTD_isError(decoded) || decoded != size) {
    fail("zstd does not decode the packet");
  }
  return state;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size < 3) return 0;
  const int level = LEVELS[data[0] & 7];
  const std::size_t length =
      std::min<std::size_t>(data[1] | std::size_t{data[2]} << 8, size - 3);
  std::string bytes(reinterpret_cast<const char*>(data + 3), length);
  if (data[0] & 8) bytes = DICTIONARY_MAGIC + bytes;
  const std::string state(reinterpret_cast<const char*>(data + 3 + length),
                          size - 3 - length);

  const bool in_range = level >= ZSTD_minCLevel() && level <= ZSTD_maxCLevel();
  const std::unique_ptr<ZSTD_CDict, tarnwick_test::CDictFree> zstd_compression(
      in_range ? ZSTD_createCDict(bytes.data(), bytes.size(), level) : nullptr);
  const std::unique_ptr<ZSTD_DDict, tarnwick_test::DDictFree>
      zstd_decompression(ZSTD_createDDict(bytes.data(), bytes.size()));
  const bool zstd_takes = zstd_compression && zstd_decompression;

  std::unique_ptr<Network::StatePacketDictionary> dictionary;
  try {
    dictionary = std::make_unique<Network::StatePacketDictionary>(bytes, level);
  } catch (const Network::Error& error) {
    if (!in_range) {
      FuzzSupport::expect_kind(error, Network::ErrorKind::InvalidArgument);
      if (error.what() !=
          "compression level out of range: " + std::to_string(level)) {
        fail(std::string("another message: ") + error.what());
      }
      return 0;
    }
    FuzzSupport::expect_kind(error, Network::ErrorKind::DictionaryRefused);
    if (std::string(error.what()) !=
        "could not digest state packet dictionary") {
      fail(std::string("another message: ") + error.what());
    }
    if (zstd_takes) fail("refused what zstd takes");
    return 0;
  }
  if (!in_range) fail("a level out of range taken");
  if (!zstd_takes) fail("took what zstd refuses");
  if (dictionary->id() != Network::state_dictionary_id(bytes)) {
    fail("another id");
  }
  if (dictionary->level() != level) fail("another level");

  Network::StatePacketCompressor compressor(*dictionary);
  Network::StatePacketDecompressor decompressor(*dictionary, LIMIT);
  static GameState::WorldStream world(9);
  static const std::string baseline = world.next();
  static const std::string known = world.next();
  for (const std::string* each : {&state, &known}) {
    const std::string packet = compressor.compress(*each);
    if (packet != zstd_packet(zstd_compression.get(), level, *each)) {
      fail("a packet other than zstd's frame");
    }
    if (zstd_decoded(zstd_decompression.get(), nullptr, packet, each->size()) !=
            *each ||
        decompressor.decompress(packet) != *each) {
      fail("a packet that does not decode to its state");
    }
    const std::string delta = compressor.compress_delta(*each, baseline);
    if (zstd_decoded(nullptr, &baseline, delta, each->size()) != *each ||
        decompressor.decompress_delta(delta, baseline) != *each) {
      fail("a delta packet that does not decode to its state");
    }
  }
  return 0;
}
