// Delta packets: a state compressed against a baseline the receiver holds.
// Round trips against every kind of baseline, the frame as plain zstd reads
// it, and hostile packets against right and wrong baselines.

// The receiver that no one here wrote loads the baseline as a raw-content
// dictionary, which only zstd's advanced API can force.
#define ZSTD_STATIC_LINKING_ONLY
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "network/state_packets.h"
#include "tests/support/expectations.h"
#include "tests/support/packet_frames.h"
#include "tests/support/packet_kinds.h"
#include "tests/support/packet_oracle.h"
#include "tests/support/reader_messages.h"
#include "tests/support/samples.h"
#include "tests/support/zstd.h"

namespace {

using Network::StatePacketCompressor;
using Network::StatePacketDecompressor;
using Network::StatePacketDictionary;
using tarnwick_test::claiming;
using tarnwick_test::error_of;
using tarnwick_test::NO_ERROR;
using tarnwick_test::random_bytes;
using tarnwick_test::raw_block;
using tarnwick_test::trained_test_dictionary;
using tarnwick_test::training_samples;

constexpr std::size_t MAX_STATE = 8192;
const std::string& MAGIC = tarnwick_test::FRAME_MAGIC;

// `state` with every `stride`-th byte changed: what the next tick of a
// stream looks like.
std::string moved(std::string state, std::size_t stride) {
  for (std::size_t i = stride / 2; i < state.size(); i += stride) {
    state[i] = static_cast<char>(state[i] + 1);
  }
  return state;
}

struct Pair {
  std::string name;
  std::string state;
  std::string baseline;
};

// A state beside baselines of every kind: equal, similar, unrelated, empty,
// longer and shorter than the state, and the reverse.
std::vector<Pair> pairs() {
  const std::vector<std::string> samples = training_samples();
  const std::string game = samples[3] + samples[4] + samples[5];
  const std::string noise = random_bytes(1500, 21);
  std::vector<Pair> made = {
      {"equal", game, game},
      {"similar", moved(game, 40), game},
      {"unrelated", game, random_bytes(700, 22)},
      {"empty baseline", game, ""},
      {"empty state", "", game},
      {"both empty", "", ""},
      {"longer baseline", game, game + samples[6] + samples[7]},
      {"shorter baseline", game, game.substr(0, game.size() / 3)},
      {"incompressible, similar", moved(noise, 100), noise},
      {"incompressible, unrelated", noise, random_bytes(1500, 23)},
      {"state at the limit", std::string(MAX_STATE, 'x'), game},
      {"baseline beyond the limit", game, std::string(3 * MAX_STATE, 'y')},
  };
  // A baseline that begins as a dictionary in zstd's own format would: it is
  // still raw content.
  made.push_back({"baseline with zstd's dictionary magic", moved(game, 30),
                  "\x37\xA4\x30\xEC" + game});
  // States whose frames refer to the pad's zero bytes themselves.
  made.push_back(
      {"state begins with the pad", std::string(8, '\0') + game, game});
  made.push_back(
      {"zeros against a short baseline", std::string(300, '\0'), "abc"});
  made.push_back({"baseline is the trained dictionary",
                  moved(trained_test_dictionary().substr(0, 2000), 50),
                  trained_test_dictionary()});
  return made;
}

// What plain zstd makes of a packet once its magic is back, decoding into
// `capacity` bytes: the state, or zstd's error name.
struct PlainDecode {
  std::string state;
  std::string error;
};

enum class Baseline {
  prefix,          // ZSTD_DCtx_refPrefix
  raw_dictionary,  // ZSTD_DCtx_loadDictionary_advanced, ZSTD_dct_rawContent
  using_dict,      // ZSTD_decompress_usingDict on a fresh context
};

PlainDecode plain_decode(const std::string& packet, const std::string& baseline,
                         std::size_t capacity, Baseline as) {
  const std::string frame = MAGIC + packet;
  const std::string history = tarnwick_test::delta_history(baseline);
  const std::unique_ptr<ZSTD_DCtx, tarnwick_test::DCtxFree> context(
      ZSTD_createDCtx());
  PlainDecode result;
  result.state.assign(capacity, '\0');
  std::size_t code = 0;
  switch (as) {
    case Baseline::prefix:
      code = ZSTD_DCtx_refPrefix(context.get(), history.data(), history.size());
      break;
    case Baseline::raw_dictionary:
      code = ZSTD_DCtx_loadDictionary_advanced(context.get(), history.data(),
                                               history.size(), ZSTD_dlm_byCopy,
                                               ZSTD_dct_rawContent);
      break;
    case Baseline::using_dict:
      break;
  }
  if (!ZSTD_isError(code)) {
    code = as == Baseline::using_dict
               ? ZSTD_decompress_usingDict(context.get(), result.state.data(),
                                           capacity, frame.data(), frame.size(),
                                           history.data(), history.size())
               : ZSTD_decompressDCtx(context.get(), result.state.data(),
                                     capacity, frame.data(), frame.size());
  }
  if (ZSTD_isError(code)) {
    result.error = ZSTD_getErrorName(code);
    result.state.clear();
  } else {
    result.state.resize(code);
  }
  return result;
}

// The bare loop's frame: zstd's prefix API with the packet's parameters, and
// the pad before the baseline.
std::string prefix_frame(const std::string& state, const std::string& baseline,
                         int level) {
  const std::string history = tarnwick_test::delta_history(baseline);
  const std::unique_ptr<ZSTD_CCtx, tarnwick_test::CCtxFree> context(
      ZSTD_createCCtx());
  for (const auto& [parameter, value] :
       {std::pair{ZSTD_c_compressionLevel, level},
        {ZSTD_c_dictIDFlag, 0},
        {ZSTD_c_checksumFlag, 0},
        {ZSTD_c_contentSizeFlag, 1}}) {
    if (ZSTD_isError(ZSTD_CCtx_setParameter(context.get(), parameter, value))) {
      throw std::runtime_error("zstd refused a parameter");
    }
  }
  ZSTD_CCtx_refPrefix(context.get(), history.data(), history.size());
  std::string frame(ZSTD_compressBound(state.size()), '\0');
  const std::size_t size = ZSTD_compress2(
      context.get(), frame.data(), frame.size(), state.data(), state.size());
  if (ZSTD_isError(size)) throw std::runtime_error(ZSTD_getErrorName(size));
  frame.resize(size);
  return frame;
}

const std::string TOO_LARGE = "state packet too large";
const std::string CORRUPT = "corrupt state packet: ";
const std::string NO_SIZE = "corrupt state packet: no content size";
const std::string TOO_SMALL = "state packet buffer too small";

// Decodes `packet` against `baseline` from exact-size heap copies of both,
// so that ASan sees any read past either, into a caller buffer of the limit
// with guard bytes after it and into a string, and holds both outcomes to
// the packet oracle (tests/support/packet_oracle.h). Returns the message,
// or NO_ERROR.
std::string expect_allowed_delta_outcome(StatePacketDecompressor& decompressor,
                                         const std::string& packet,
                                         const std::string& baseline) {
  const std::unique_ptr<char[]> packet_copy(new char[packet.size() + 1]);
  std::copy(packet.begin(), packet.end(), packet_copy.get());
  const std::unique_ptr<char[]> baseline_copy(new char[baseline.size() + 1]);
  std::copy(baseline.begin(), baseline.end(), baseline_copy.get());
  const std::string_view packet_view(packet_copy.get(), packet.size());
  const std::string_view baseline_view(baseline_copy.get(), baseline.size());

  constexpr std::size_t GUARD = 64;
  const std::size_t limit = decompressor.max_state_size();
  std::vector<char> buffer(limit + GUARD, '\x5A');
  std::size_t size = 0;
  const std::string message = error_of([&] {
    size = decompressor.decompress_delta(packet_view, baseline_view,
                                         buffer.data(), limit);
  });
  EXPECT_EQ(std::string(buffer.data() + limit, GUARD),
            std::string(GUARD, '\x5A'))
      << "written past the limit";
  std::string state = "left over";
  EXPECT_EQ(error_of([&] {
              decompressor.decompress_delta(packet_view, baseline_view, state);
            }),
            message);

  const tarnwick_test::ZstdDecode zstd = tarnwick_test::zstd_decode_packet(
      packet_view, nullptr, &baseline_view, limit);
  const std::string outcome = message == NO_ERROR ? "" : message;
  EXPECT_EQ(tarnwick_test::packet_outcome_fault(outcome, state, packet_view,
                                                limit, zstd),
            "")
      << message;
  if (message == NO_ERROR) {
    EXPECT_EQ(std::string(buffer.data(), size), state);
  }
  return message;
}

class StatePacketDeltaTest : public testing::Test {
 protected:
  StatePacketDictionary dictionary_{trained_test_dictionary()};
  StatePacketCompressor compressor_{dictionary_};
  StatePacketDecompressor decompressor_{dictionary_, MAX_STATE};
};

TEST_F(StatePacketDeltaTest, RoundTripsAgainstEveryBaselineInEveryForm) {
  std::string packet, state;
  std::vector<char> buffer;
  for (const Pair& p : pairs()) {
    SCOPED_TRACE(p.name);
    compressor_.compress_delta(p.state, p.baseline, packet);
    EXPECT_EQ(compressor_.compress_delta(p.state, p.baseline), packet);
    buffer.assign(StatePacketCompressor::max_packet_size(p.state.size()), '\0');
    const std::size_t size = compressor_.compress_delta(
        p.state, p.baseline, buffer.data(), buffer.size());
    EXPECT_EQ(std::string(buffer.data(), size), packet);

    decompressor_.decompress_delta(packet, p.baseline, state);
    EXPECT_EQ(state, p.state);
    EXPECT_EQ(decompressor_.decompress_delta(packet, p.baseline), p.state);
    buffer.assign(p.state.size(), '\0');
    const std::size_t decoded = decompressor_.decompress_delta(
        packet, p.baseline, buffer.data(), buffer.size());
    EXPECT_EQ(std::string(buffer.data(), decoded), p.state);
  }
}

// The packet is the bare loop's frame less its magic: the same compression
// at the dictionary's level, 4 bytes shorter, a header with the content size
// and neither a dictionary id nor a checksum.
TEST(StatePacketDeltaFrame, IsZstdsPrefixFrameWithoutTheMagic) {
  for (const int level : {ZSTD_minCLevel(), -1, 1, 3, 9, 19}) {
    SCOPED_TRACE(level);
    const StatePacketDictionary dictionary(trained_test_dictionary(), level);
    StatePacketCompressor compressor(dictionary);
    for (const Pair& p : pairs()) {
      SCOPED_TRACE(p.name);
      const std::string frame = prefix_frame(p.state, p.baseline, level);
      const std::string packet = compressor.compress_delta(p.state, p.baseline);
      EXPECT_EQ(packet.size() + 4, frame.size());
      EXPECT_EQ(MAGIC + packet, frame);
      const auto descriptor = static_cast<unsigned char>(packet.at(0));
      EXPECT_EQ(descriptor & 3, 0) << "a dictionary id";
      EXPECT_EQ(descriptor & 4, 0) << "a checksum";
      const tarnwick_test::PacketClaim claim =
          tarnwick_test::claim_of(packet, MAX_STATE);
      EXPECT_TRUE(claim.readable && claim.one_frame);
      EXPECT_EQ(claim.size, p.state.size());
      EXPECT_EQ(ZSTD_getDictID_fromFrame(frame.data(), frame.size()), 0u);
    }
  }
}

TEST_F(StatePacketDeltaTest, DecodesWithPlainZstdAgainstTheBaseline) {
  for (const Pair& p : pairs()) {
    SCOPED_TRACE(p.name);
    const std::string packet = compressor_.compress_delta(p.state, p.baseline);
    // The pad's zero bytes keep zstd's auto-detection from taking any
    // baseline for a dictionary of its own format, so every call reads it.
    for (const Baseline as :
         {Baseline::prefix, Baseline::raw_dictionary, Baseline::using_dict}) {
      const PlainDecode plain =
          plain_decode(packet, p.baseline, p.state.size(), as);
      EXPECT_EQ(plain.error, "") << static_cast<int>(as);
      EXPECT_EQ(plain.state, p.state) << static_cast<int>(as);
    }
  }
}

// A plain packet made after delta packets is the same bytes as before them,
// and the receiver decodes either kind whatever came before.
TEST_F(StatePacketDeltaTest, PlainPacketsAreUnchangedBetweenDeltaPackets) {
  const std::vector<std::string> samples = training_samples();
  std::vector<std::string> before;
  StatePacketCompressor fresh(dictionary_);
  for (std::size_t i = 0; i < 20; ++i)
    before.push_back(fresh.compress(samples[i]));
  std::string packet, state;
  for (std::size_t i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    const std::string delta =
        compressor_.compress_delta(samples[i], samples[i + 1]);
    compressor_.compress(samples[i], packet);
    EXPECT_EQ(packet, before[i]);
    std::vector<char> buffer(
        StatePacketCompressor::max_packet_size(samples[i].size()));
    EXPECT_EQ(std::string(buffer.data(),
                          compressor_.compress(samples[i], buffer.data(),
                                               buffer.size())),
              before[i]);
    EXPECT_EQ(decompressor_.decompress_delta(delta, samples[i + 1]),
              samples[i]);
    decompressor_.decompress(packet, state);
    EXPECT_EQ(state, samples[i]);
    EXPECT_EQ(decompressor_.decompress_delta(delta, samples[i + 1]),
              samples[i]);
  }
}

// Decoding a stream the way a peer does: each state against the one before.
TEST_F(StatePacketDeltaTest, RoundTripsAStreamThatMovesALittle) {
  std::string previous, packet, state;
  std::string current = training_samples()[0];
  std::size_t delta_bytes = 0, plain_bytes = 0;
  for (int tick = 0; tick < 200; ++tick) {
    compressor_.compress_delta(current, previous, packet);
    delta_bytes += packet.size();
    plain_bytes += compressor_.compress(current).size();
    decompressor_.decompress_delta(packet, previous, state);
    ASSERT_EQ(state, current) << tick;
    previous = current;
    current = moved(current, 50 + static_cast<std::size_t>(tick % 7));
  }
  // The point of a delta: far fewer bytes than the dictionary alone.
  EXPECT_LT(delta_bytes * 2, plain_bytes);
}

// A few delta packets, from states that change a little to ones that change
// completely, each with its baseline.
std::vector<Pair> sweep_pairs() {
  const std::vector<std::string> samples = training_samples();
  return {
      {"similar", moved(samples[10], 25), samples[10]},
      {"unrelated", samples[11], samples[12]},
      {"empty baseline", samples[13], ""},
      {"incompressible", random_bytes(90, 31), random_bytes(120, 32)},
      {"long runs", std::string(700, 'a') + "b", std::string(300, 'a')},
      // zstd would load this baseline as a dictionary of its own format,
      // tables and repeat offsets included: it must stay raw content.
      {"baseline is a zstd dictionary",
       moved(trained_test_dictionary().substr(4000, 120), 7),
       trained_test_dictionary()},
  };
}

TEST_F(StatePacketDeltaTest, EveryTruncationIsCorrupt) {
  for (const Pair& p : sweep_pairs()) {
    const std::string packet = compressor_.compress_delta(p.state, p.baseline);
    for (std::size_t size = 0; size < packet.size(); ++size) {
      SCOPED_TRACE(testing::Message()
                   << p.name << ": " << size << " of " << packet.size());
      const std::string message = expect_allowed_delta_outcome(
          decompressor_, packet.substr(0, size), p.baseline);
      ASSERT_THAT(message, testing::StartsWith(CORRUPT));
      EXPECT_NE(message, NO_SIZE);
    }
  }
}

TEST_F(StatePacketDeltaTest, EverySingleByteChangeIsSafe) {
  for (const Pair& p : sweep_pairs()) {
    const std::string packet = compressor_.compress_delta(p.state, p.baseline);
    for (std::size_t position = 0; position < packet.size(); ++position) {
      for (int change = 1; change < 256; ++change) {
        SCOPED_TRACE(testing::Message()
                     << p.name << ": byte " << position << " ^ " << change);
        std::string changed = packet;
        changed[position] = static_cast<char>(changed[position] ^ change);
        expect_allowed_delta_outcome(decompressor_, changed, p.baseline);
        if (testing::Test::HasFailure()) return;
      }
    }
  }
}

// The receiver holds another baseline than the sender used: some packets
// decode to wrong bytes, nothing reads or writes out of bounds.
TEST_F(StatePacketDeltaTest, WrongBaselinesNeverReachPastTheirBuffers) {
  int wrong = 0;
  for (const Pair& p : sweep_pairs()) {
    const std::string packet = compressor_.compress_delta(p.state, p.baseline);
    const std::string others[] = {
        "",
        p.baseline.substr(0, p.baseline.size() / 2),
        p.baseline.substr(p.baseline.size() / 2),
        moved(p.baseline, 3),
        p.baseline + p.baseline,
        std::string(1, 'q'),
        random_bytes(5000, 33),
    };
    for (const std::string& other : others) {
      if (other == p.baseline) continue;
      SCOPED_TRACE(testing::Message()
                   << p.name << " against " << other.size() << " other bytes");
      if (expect_allowed_delta_outcome(decompressor_, packet, other) ==
              NO_ERROR &&
          decompressor_.decompress_delta(packet, other) != p.state) {
        ++wrong;
      }
    }
  }
  // Nothing in a packet names its baseline.
  EXPECT_GT(wrong, 0);
}

TEST_F(StatePacketDeltaTest, RefusesClaimsNoStateMayHold) {
  const std::string baseline = training_samples()[2];
  for (const std::uint64_t claim :
       {std::uint64_t{MAX_STATE + 1}, std::uint64_t{1} << 32,
        std::uint64_t{1} << 62, ~std::uint64_t{1}, ~std::uint64_t{0}}) {
    for (const std::string& rest :
         {std::string(), raw_block("x"), std::string(100, '\xFF')}) {
      SCOPED_TRACE(testing::Message() << claim << " + " << rest.size());
      std::string state = "left over";
      EXPECT_EQ(error_of([&] {
                  decompressor_.decompress_delta(claiming(claim) + rest,
                                                 baseline, state);
                }),
                TOO_LARGE);
      EXPECT_EQ(state, "");
    }
  }
  // No limit at all: a claim that no std::string can hold is still too
  // large, whichever form decodes it.
  StatePacketDecompressor unlimited(dictionary_, SIZE_MAX);
  const std::string state;
  for (const std::uint64_t claim :
       {std::uint64_t{state.max_size()} + 1, std::uint64_t{1} << 62,
        std::uint64_t{1} << 63, ~std::uint64_t{1}}) {
    SCOPED_TRACE(claim);
    const std::string packet = claiming(claim) + raw_block("");
    EXPECT_EQ(error_of([&] { unlimited.decompress(packet); }), TOO_LARGE);
    EXPECT_EQ(error_of([&] { unlimited.decompress_delta(packet, baseline); }),
              TOO_LARGE);
    char byte = 0;
    EXPECT_EQ(error_of([&] { unlimited.decompress(packet, &byte, 1); }),
              TOO_LARGE);
  }
}

// Caller buffers of exactly the size needed, one byte less, and
// max_packet_size; nothing is written past the capacity.
TEST_F(StatePacketDeltaTest, CallerBuffersOfExactlyTheSizeAndOneLess) {
  constexpr std::size_t GUARD = 16;
  const auto guarded = [](std::size_t capacity) {
    return std::vector<char>(capacity + GUARD, '\x5A');
  };
  const auto guard_intact = [](const std::vector<char>& buffer) {
    return std::string(buffer.end() - GUARD, buffer.end()) ==
           std::string(GUARD, '\x5A');
  };
  for (const Pair& p : pairs()) {
    SCOPED_TRACE(p.name);
    struct Form {
      const char* name;
      std::string packet;
      std::function<std::size_t(char*, std::size_t)> compress;
      std::function<std::size_t(const std::string&, char*, std::size_t)>
          decompress;
    };
    const Form forms[] = {
        {"plain", compressor_.compress(p.state),
         [&](char* out, std::size_t capacity) {
           return compressor_.compress(p.state, out, capacity);
         },
         [&](const std::string& packet, char* out, std::size_t capacity) {
           return decompressor_.decompress(packet, out, capacity);
         }},
        {"delta", compressor_.compress_delta(p.state, p.baseline),
         [&](char* out, std::size_t capacity) {
           return compressor_.compress_delta(p.state, p.baseline, out,
                                             capacity);
         },
         [&](const std::string& packet, char* out, std::size_t capacity) {
           return decompressor_.decompress_delta(packet, p.baseline, out,
                                                 capacity);
         }},
    };
    for (const Form& form : forms) {
      SCOPED_TRACE(form.name);
      const std::size_t bound =
          StatePacketCompressor::max_packet_size(p.state.size());
      EXPECT_EQ(bound, ZSTD_compressBound(p.state.size()) - 4);
      EXPECT_LE(form.packet.size(), bound);
      for (const std::size_t capacity : {form.packet.size(), bound}) {
        std::vector<char> buffer = guarded(capacity);
        ASSERT_EQ(form.compress(buffer.data(), capacity), form.packet.size());
        EXPECT_EQ(std::string(buffer.data(), form.packet.size()), form.packet);
        EXPECT_TRUE(guard_intact(buffer));
      }
      if (!form.packet.empty()) {
        std::vector<char> buffer = guarded(form.packet.size() - 1);
        EXPECT_EQ(error_of([&] {
                    form.compress(buffer.data(), form.packet.size() - 1);
                  }),
                  TOO_SMALL);
        EXPECT_TRUE(guard_intact(buffer));
      }

      std::vector<char> state = guarded(p.state.size());
      ASSERT_EQ(form.decompress(form.packet, state.data(), p.state.size()),
                p.state.size());
      EXPECT_EQ(std::string(state.data(), p.state.size()), p.state);
      EXPECT_TRUE(guard_intact(state));
      if (!p.state.empty()) {
        std::vector<char> short_state = guarded(p.state.size() - 1);
        EXPECT_EQ(error_of([&] {
                    form.decompress(form.packet, short_state.data(),
                                    p.state.size() - 1);
                  }),
                  TOO_SMALL);
        EXPECT_EQ(std::string(short_state.begin(), short_state.end()),
                  std::string(p.state.size() - 1 + GUARD, '\x5A'))
            << "written before the check";
      }
    }
  }
  // Corrupt and too large come before too small.
  char byte = 0;
  EXPECT_EQ(error_of([&] {
              decompressor_.decompress(claiming(MAX_STATE + 1), &byte, 1);
            }),
            TOO_LARGE);
  EXPECT_THAT(error_of([&] {
                decompressor_.decompress(
                    claiming(5) + raw_block("abcde").substr(0, 6), &byte, 1);
              }),
              testing::StartsWith(CORRUPT));
  EXPECT_EQ(StatePacketCompressor::max_packet_size(0),
            ZSTD_compressBound(0) - 4);
  EXPECT_THAT(
      error_of([] { StatePacketCompressor::max_packet_size(SIZE_MAX); }),
      testing::StartsWith("state packet compression failed: "));
}

// Frames padded with empty blocks past the longest packet zstd makes of a
// state within the limit (max_packet_size of the limit) are refused as too
// large, before anything is copied; up to that length they decode as zstd
// decodes them, plain or delta.
TEST_F(StatePacketDeltaTest, RefusesFramesPaddedPastTheLongestPacket) {
  const std::string baseline = "0123456789abcdef";
  const auto padded = [](std::uint64_t claim, const std::string& last,
                         std::size_t length) {
    std::string packet = claiming(claim);
    while (packet.size() + 3 + last.size() + 3 <= length) {
      packet += raw_block("", false);
    }
    return packet + raw_block(last);
  };
  for (const std::size_t limit :
       {std::size_t{0}, std::size_t{16}, std::size_t{300}, std::size_t{5000}}) {
    StatePacketDecompressor decompressor(dictionary_, limit);
    const std::size_t longest = StatePacketCompressor::max_packet_size(limit);
    for (const std::size_t claim : {limit / 2, limit}) {
      const std::string content = random_bytes(claim, 50);
      for (const std::size_t length :
           {longest - 2, longest, longest + 1, longest + 3, longest + 3000}) {
        SCOPED_TRACE(testing::Message()
                     << claim << " bytes in " << length << ", limit " << limit);
        const std::string packet = padded(claim, content, length);
        for (const tarnwick_test::PacketKind& kind :
             tarnwick_test::PACKET_KINDS) {
          std::string state = "left over";
          const std::string message = error_of(
              [&] { kind.decode(decompressor, packet, baseline, state); });
          if (packet.size() <= longest) {
            EXPECT_EQ(message, NO_ERROR) << kind.name;
            EXPECT_EQ(state, content);
            EXPECT_EQ(
                plain_decode(packet, baseline, claim, Baseline::using_dict)
                    .state,
                content);
          } else {
            EXPECT_EQ(message, TOO_LARGE) << kind.name;
            EXPECT_EQ(state, "");
          }
        }
      }
    }
  }
  // Stray bytes are named as before, however many.
  const std::string packet = compressor_.compress_delta(baseline, "");
  for (const std::size_t stray :
       {std::size_t{1}, std::size_t{100}, std::size_t{100000}}) {
    EXPECT_EQ(
        error_of([&] {
          decompressor_.decompress_delta(packet + std::string(stray, '\0'), "");
        }),
        CORRUPT +
            plain_decode(packet + "x", "", 16, Baseline::using_dict).error)
        << stray;
  }
}

// zstd 1.5.4 judges some damaged blocks by whether its context has decoded
// with the same dictionary before. The receiver's verdict on every packet is
// the same whatever it decoded before: freshly made, after plain and delta
// packets, after failures, after a packet decoded from pieces.
TEST(StatePacketVerdicts, DoNotDependOnWhatWasDecodedBefore) {
  for (const std::string& raw : {std::string(), trained_test_dictionary()}) {
    SCOPED_TRACE(raw.empty() ? "empty dictionary" : "trained dictionary");
    const StatePacketDictionary dictionary(raw);
    StatePacketCompressor compressor(dictionary);
    const std::vector<std::string> samples = training_samples();
    const std::string baseline = samples[20];
    const std::string plain = compressor.compress(samples[21]);
    const std::string delta = compressor.compress_delta(samples[21], baseline);
    std::string long_packet = claiming(3);
    for (int block = 0; block < 40; ++block) {
      long_packet += raw_block("", false);
    }
    long_packet += raw_block("abc");
    const std::string magic_baseline = "\x37\xA4\x30\xEC" + baseline;
    const std::string magic_delta =
        compressor.compress_delta(samples[21], magic_baseline);
    // Each history leaves zstd's context in another state.
    const std::vector<std::function<void(StatePacketDecompressor&)>> histories =
        {
            [](StatePacketDecompressor&) {},
            [&](StatePacketDecompressor& d) { d.decompress(plain); },
            [&](StatePacketDecompressor& d) {
              d.decompress_delta(delta, baseline);
            },
            [&](StatePacketDecompressor& d) {
              d.decompress_delta(delta, baseline);
              error_of(
                  [&] { d.decompress(plain.substr(0, plain.size() - 1)); });
            },
            [&](StatePacketDecompressor& d) {
              error_of([&] { d.decompress_delta(delta, "other"); });
            },
            [&](StatePacketDecompressor& d) { d.decompress(long_packet); },
            [&](StatePacketDecompressor& d) {
              d.decompress_delta(long_packet, baseline);
            },
            [&](StatePacketDecompressor& d) {
              d.decompress_delta(magic_delta, magic_baseline);
            },
            // Delta and plain packets interleaved, with failures between.
            [&](StatePacketDecompressor& d) {
              d.decompress_delta(magic_delta, magic_baseline);
              d.decompress(plain);
              error_of([&] { d.decompress_delta(delta, magic_baseline); });
              d.decompress_delta(delta, baseline);
              d.decompress(plain);
              d.decompress_delta(magic_delta, magic_baseline);
            },
        };

    // zstd's own verdict, from a fresh context and from one that has decoded
    // a packet with the dictionary.
    const std::unique_ptr<ZSTD_DDict, decltype(&ZSTD_freeDDict)> digested(
        ZSTD_createDDict(raw.data(), raw.size()), ZSTD_freeDDict);
    const auto zstd_refuses = [&](const std::string& packet, bool warm) {
      const std::string frame = MAGIC + packet;
      const std::unique_ptr<ZSTD_DCtx, tarnwick_test::DCtxFree> context(
          ZSTD_createDCtx());
      std::string out(MAX_STATE, '\0');
      if (warm) {
        const std::string good = MAGIC + plain;
        ZSTD_decompress_usingDDict(context.get(), out.data(), out.size(),
                                   good.data(), good.size(), digested.get());
      }
      return ZSTD_isError(ZSTD_decompress_usingDDict(
          context.get(), out.data(), out.size(), frame.data(), frame.size(),
          digested.get()));
    };

    // Plain packets on which the two verdicts differ are rare: about one
    // single-bit change in 30,000 of small packets of few letters, with the
    // empty dictionary. Found by a fixed search.
    struct Candidate {
      std::string packet;
      const tarnwick_test::PacketKind* kind;
    };
    const tarnwick_test::PacketKind* const plain_kind =
        &tarnwick_test::PACKET_KINDS[0];
    std::vector<Candidate> candidates;
    int zstd_differs = 0;
    if (raw.empty()) {
      std::mt19937 random(2);
      for (int string = 0; string < 600 && zstd_differs < 3; ++string) {
        std::string state(8 + random() % 60, '\0');
        for (char& c : state) c = "abcab"[random() % 5];
        const std::string packet = compressor.compress(state);
        for (std::size_t position = 0; position < packet.size(); ++position) {
          for (int bit = 0; bit < 8; ++bit) {
            std::string changed = packet;
            changed[position] =
                static_cast<char>(changed[position] ^ (1 << bit));
            const bool fresh = zstd_refuses(changed, false);
            if (fresh != zstd_refuses(changed, true)) {
              ++zstd_differs;
              candidates.push_back({changed, plain_kind});
            }
          }
        }
      }
      EXPECT_GT(zstd_differs, 0) << "no packet shows what the test is about";
    }
    for (const tarnwick_test::PacketKind& kind : tarnwick_test::PACKET_KINDS) {
      const std::string& packet = kind.delta ? delta : plain;
      for (std::size_t position = 0; position < packet.size(); ++position) {
        for (int bit = 0; bit < 8; ++bit) {
          std::string changed = packet;
          changed[position] = static_cast<char>(changed[position] ^ (1 << bit));
          candidates.push_back({changed, &kind});
        }
      }
    }

    for (std::size_t i = 0; i < candidates.size(); ++i) {
      const Candidate& candidate = candidates[i];
      std::string first;
      for (std::size_t h = 0; h < histories.size(); ++h) {
        StatePacketDecompressor decompressor(dictionary, MAX_STATE);
        histories[h](decompressor);
        std::string state;
        const std::string message = error_of([&] {
          candidate.kind->decode(decompressor, candidate.packet, baseline,
                                 state);
        });
        const std::string outcome = message + "|" + state;
        if (h == 0) {
          first = outcome;
          // The verdict is that of a context in use, as zstd's is for every
          // packet but the first.
          if (!candidate.kind->delta) {
            EXPECT_EQ(message != NO_ERROR, zstd_refuses(candidate.packet, true))
                << "candidate " << i << ": " << message;
          }
        }
        ASSERT_EQ(outcome, first)
            << "candidate " << i << " (" << candidate.kind->name
            << ") after history " << h;
      }
    }
  }
}

// The empty state and the empty baseline through null pointers of size 0,
// as the C API passes them, in every form (UBSan checks what the library
// hands on).
TEST(StatePacketNullPointers, OfSizeZeroAreEmptyBuffers) {
  const StatePacketDictionary dictionary(trained_test_dictionary());
  StatePacketCompressor compressor(dictionary);
  StatePacketDecompressor decompressor(dictionary, MAX_STATE);
  const std::string_view none(nullptr, 0);
  std::vector<char> packet(StatePacketCompressor::max_packet_size(0));
  for (const tarnwick_test::PacketKind& kind : tarnwick_test::PACKET_KINDS) {
    SCOPED_TRACE(kind.name);
    const std::size_t size =
        kind.delta ? compressor.compress_delta(none, none, packet.data(),
                                               packet.size())
                   : compressor.compress(none, packet.data(), packet.size());
    const std::string made(packet.data(), size);
    EXPECT_EQ(made, kind.delta ? compressor.compress_delta("", "")
                               : compressor.compress(""));
    EXPECT_EQ(kind.delta ? decompressor.decompress_delta(made, none, nullptr, 0)
                         : decompressor.decompress(made, nullptr, 0),
              0u);
    std::string state = "left over";
    kind.decode(decompressor, made, none, state);
    EXPECT_EQ(state, "");
  }
  // A baseline of bytes, a state of none, and the reverse.
  const std::string baseline = training_samples()[0];
  const std::string delta = compressor.compress_delta(none, baseline);
  EXPECT_EQ(decompressor.decompress_delta(delta, baseline, nullptr, 0), 0u);
  const std::string from_none = compressor.compress_delta(baseline, none);
  EXPECT_EQ(decompressor.decompress_delta(from_none, none), baseline);
}

// A frame of raw blocks holds its state as it stands, and the decompressor
// copies such a frame rather than decoding it: its bytes and verdict are
// still zstd's, for every header that zstd reads otherwise (a dictionary
// id, a checksum, a window, a wide or a stray size field) and for blocks
// that do not add up to the claim, at zstd's block size and one byte past.
TEST(StatePacketRawFrames, DecodeAsZstdDecodesThem) {
  constexpr std::size_t BLOCK = 128 * 1024;
  constexpr std::size_t LIMIT = 2 * BLOCK + 16;
  const std::string raw = trained_test_dictionary();
  const StatePacketDictionary dictionary(raw);
  const std::unique_ptr<ZSTD_DDict, tarnwick_test::DDictFree> digested(
      ZSTD_createDDict(raw.data(), raw.size()));
  StatePacketDecompressor decompressor(dictionary, LIMIT);
  const std::string baseline = random_bytes(300, 41);
  const std::string bytes = random_bytes(BLOCK + 1, 42);
  const auto first = [&](std::size_t size) { return bytes.substr(0, size); };

  // Headers by descriptor, claiming `size`; fields little-endian.
  const auto field = [](std::uint64_t value, std::size_t width) {
    std::string out;
    for (std::size_t byte = 0; byte < width; ++byte) {
      out += static_cast<char>(value >> (8 * byte) & 0xFF);
    }
    return out;
  };
  // Each within the claims its field can hold.
  const struct {
    const char* name;
    std::uint64_t least, most;
    std::function<std::string(std::uint64_t)> header;
  } headers[] = {
      {"1-byte size", 0, 255,
       [&](std::uint64_t n) { return "\x20" + field(n, 1); }},
      {"2-byte size", 256, 65791,
       [&](std::uint64_t n) { return "\x60" + field(n - 256, 2); }},
      {"4-byte size", 0, LIMIT,
       [&](std::uint64_t n) { return "\xA0" + field(n, 4); }},
      {"8-byte size", 0, LIMIT, [](std::uint64_t n) { return claiming(n); }},
      {"unused bit set", 0, LIMIT,
       [&](std::uint64_t n) { return "\xF0" + field(n, 8); }},
      {"dictionary id", 0, LIMIT,
       [&](std::uint64_t n) { return "\xE1\x07" + field(n, 8); }},
      {"zero dictionary id", 0, LIMIT,
       [&](std::uint64_t n) { return "\xE1" + field(0, 1) + field(n, 8); }},
      {"window of 1 MiB", 0, LIMIT,
       [&](std::uint64_t n) { return "\xC0\x50" + field(n, 8); }},
  };
  const struct {
    const char* name;
    std::uint64_t claim;
    std::string blocks;
  } frames[] = {
      {"empty", 0, raw_block("")},
      {"one byte", 1, raw_block("q")},
      {"one block", 300, raw_block(first(300))},
      {"the largest block", BLOCK, raw_block(first(BLOCK))},
      {"one byte past it", BLOCK + 1, raw_block(first(BLOCK + 1))},
      {"two blocks", BLOCK + 1,
       raw_block(first(BLOCK), false) + raw_block("z")},
      {"an empty block between", 301,
       raw_block(first(300), false) + raw_block("", false) + raw_block("y")},
      {"a block short of the claim", 301, raw_block(first(300))},
      {"a block past the claim", 299, raw_block(first(300))},
      {"blocks past the claim", 300,
       raw_block(first(200), false) + raw_block(first(101))},
      {"blocks short of the claim", 302,
       raw_block(first(200), false) + raw_block(first(101))},
      {"an RLE block after", 304,
       raw_block(first(300), false) + std::string("\x23\x00\x00", 3) + "r"},
      {"nothing but the claim", 0, raw_block("", false) + raw_block("")},
  };
  for (const tarnwick_test::PacketKind& kind : tarnwick_test::PACKET_KINDS) {
    for (const auto& header : headers) {
      for (const auto& frame : frames) {
        if (frame.claim < header.least || frame.claim > header.most) continue;
        SCOPED_TRACE(std::string(kind.name) + ", " + header.name + ", " +
                     frame.name);
        const std::string packet = header.header(frame.claim) + frame.blocks;
        const std::string_view against = baseline;
        const tarnwick_test::ZstdDecode zstd =
            tarnwick_test::zstd_decode_packet(
                packet, digested.get(), kind.delta ? &against : nullptr, LIMIT);
        const std::string expected =
            zstd.error.empty() ? NO_ERROR : CORRUPT + zstd.error;
        std::string state = "left over";
        EXPECT_EQ(error_of([&] {
                    kind.decode(decompressor, packet, baseline, state);
                  }),
                  expected);
        EXPECT_EQ(state, zstd.state);
        std::vector<char> buffer(frame.claim + 1, '\x5A');
        std::size_t size = 0;
        EXPECT_EQ(error_of([&] {
                    size = kind.delta ? decompressor.decompress_delta(
                                            packet, baseline, buffer.data(),
                                            frame.claim)
                                      : decompressor.decompress(
                                            packet, buffer.data(), frame.claim);
                  }),
                  expected);
        if (zstd.error.empty()) {
          EXPECT_EQ(std::string(buffer.data(), size), zstd.state);
        }
        EXPECT_EQ(buffer.back(), '\x5A');
      }
    }
  }
}

// With a checksum, which the decompressor leaves to zstd: a raw frame that
// zstd made, as it stands and with its checksum damaged.
TEST(StatePacketRawFrames, WithAChecksumAreZstds) {
  const StatePacketDictionary dictionary("");
  StatePacketDecompressor decompressor(dictionary, MAX_STATE);
  const std::string state = random_bytes(500, 43);
  const std::unique_ptr<ZSTD_CCtx, tarnwick_test::CCtxFree> context(
      ZSTD_createCCtx());
  ZSTD_CCtx_setParameter(context.get(), ZSTD_c_checksumFlag, 1);
  std::string frame(ZSTD_compressBound(state.size()), '\0');
  frame.resize(ZSTD_compress2(context.get(), frame.data(), frame.size(),
                              state.data(), state.size()));
  const std::string packet = frame.substr(MAGIC.size());
  // A 2-byte size, one raw block, the checksum.
  ASSERT_EQ(packet.size(), 3 + 3 + state.size() + 4);
  EXPECT_EQ(decompressor.decompress(packet), state);
  EXPECT_EQ(decompressor.decompress_delta(packet, "any baseline"), state);
  std::string damaged = packet;
  damaged.back() = static_cast<char>(damaged.back() ^ 1);
  const std::string wrong =
      CORRUPT +
      plain_decode(damaged, "x", state.size(), Baseline::using_dict).error;
  EXPECT_NE(wrong, CORRUPT);
  EXPECT_EQ(error_of([&] { decompressor.decompress(damaged); }), wrong);
  EXPECT_EQ(error_of([&] { decompressor.decompress_delta(damaged, "x"); }),
            wrong);
}

}  // namespace
