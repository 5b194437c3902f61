// State packets: round trips, the frame as plain zstd reads it, and hostile
// packets.

#include "network/state_packets.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <zdict.h>
#include <zstd.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "network/state_samples.h"
#include "tests/support/expectations.h"
#include "tests/support/packet_frames.h"
#include "tests/support/packet_oracle.h"
#include "tests/support/reader_messages.h"
#include "tests/support/samples.h"
#include "tests/support/sanitizers.h"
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
using States = std::vector<std::string>;

constexpr std::size_t MAX_STATE = 4096;
const std::string& MAGIC = tarnwick_test::FRAME_MAGIC;
const std::string TOO_LARGE = "state packet too large";
const std::string NO_SIZE = "corrupt state packet: no content size";
const std::string CORRUPT = "corrupt state packet: ";

std::string repeated(const std::string& piece, std::size_t size) {
  std::string bytes;
  while (bytes.size() < size) bytes += piece;
  bytes.resize(size);
  return bytes;
}

struct Corpus {
  const char* name;
  States states;
};

// Sizes go up and down within each corpus, so that reused buffers shrink and
// grow between packets.
std::vector<Corpus> corpora() {
  States game = training_samples();
  game.insert(game.begin() + 7, "");
  return {
      {"empty states", {"", "", ""}},
      {"game states", game},
      {"incompressible",
       {random_bytes(1, 1), random_bytes(2, 2), random_bytes(3, 3),
        random_bytes(MAX_STATE, 4), random_bytes(63, 5), random_bytes(64, 6),
        random_bytes(65, 7), random_bytes(1000, 8), ""}},
      {"highly repetitive",
       {std::string(MAX_STATE, '\0'), "x", repeated("ab", MAX_STATE),
        std::string(MAX_STATE - 1, 'a'), repeated("{\"tick\":", 300)}},
  };
}

// What plain zstd makes of a packet once its magic is back, into
// `capacity` bytes: the state, or zstd's error name. The dictionary is
// digested, as the receiver holds it (it lets offsets reach into the
// dictionary's table header, which the raw form skips, and a hostile packet
// can tell the two apart), and the packet oracle decodes it.
tarnwick_test::ZstdDecode plain_decode(const std::string& packet,
                                       const std::string& dictionary,
                                       std::size_t capacity) {
  const std::unique_ptr<ZSTD_DDict, tarnwick_test::DDictFree> digested(
      ZSTD_createDDict(dictionary.data(), dictionary.size()));
  return tarnwick_test::zstd_decode_frame(packet, digested.get(), nullptr,
                                          capacity);
}

// The frame header as RFC 8878 lays it out, the magic being cut off.
struct Header {
  bool single_segment = false;
  bool checksum = false;
  bool reserved = false;
  unsigned dictionary_id_size = 0;
  unsigned content_size_size = 0;
  std::uint64_t content_size = 0;
};

Header parse_header(const std::string& packet) {
  static constexpr unsigned DID_SIZE[] = {0, 1, 2, 4};
  static constexpr unsigned FCS_SIZE[] = {0, 2, 4, 8};
  Header header;
  const auto descriptor = static_cast<unsigned char>(packet.at(0));
  header.single_segment = (descriptor & 0x20) != 0;
  header.reserved = (descriptor & 0x08) != 0;
  header.checksum = (descriptor & 0x04) != 0;
  header.dictionary_id_size = DID_SIZE[descriptor & 3];
  header.content_size_size = FCS_SIZE[descriptor >> 6];
  if (header.content_size_size == 0 && header.single_segment) {
    header.content_size_size = 1;
  }
  const std::size_t field =
      1 + (header.single_segment ? 0 : 1) + header.dictionary_id_size;
  for (unsigned byte = 0; byte < header.content_size_size; ++byte) {
    header.content_size |=
        std::uint64_t{static_cast<unsigned char>(packet.at(field + byte))}
        << (8 * byte);
  }
  if (header.content_size_size == 2) header.content_size += 256;
  return header;
}

// The message decompress throws for `packet`, or NO_ERROR with `state` set.
std::string decompress_outcome(StatePacketDecompressor& decompressor,
                               const std::string& packet, std::string& state) {
  state = "left over from before";
  const std::string message =
      error_of([&] { decompressor.decompress(packet, state); });
  if (message != NO_ERROR) {
    EXPECT_EQ(state, "") << "after: " << message;
  }
  return message;
}

// Checks what the decompressor does with any bytes against what zstd itself
// says of them (tests/support/packet_oracle.h).
void expect_allowed_outcome(StatePacketDecompressor& decompressor,
                            const std::string& dictionary,
                            const std::string& packet) {
  std::string state;
  const std::string message = decompress_outcome(decompressor, packet, state);
  const std::unique_ptr<ZSTD_DDict, decltype(&ZSTD_freeDDict)> digested(
      ZSTD_createDDict(dictionary.data(), dictionary.size()), ZSTD_freeDDict);
  const tarnwick_test::ZstdDecode zstd = tarnwick_test::zstd_decode_packet(
      packet, digested.get(), nullptr, decompressor.max_state_size());
  EXPECT_EQ(
      tarnwick_test::packet_outcome_fault(
          message == NO_ERROR ? "" : message, message == NO_ERROR ? state : "",
          packet, decompressor.max_state_size(), zstd),
      "")
      << message;
}

class StatePacketsTest : public testing::Test {
 protected:
  // In use already, as the packet oracle's contexts are.
  StatePacketsTest() {
    decompressor_.decompress(compressor_.compress(training_samples()[0]));
  }

  // Made from a copy that is gone at once: the dictionary keeps its own.
  StatePacketDictionary dictionary_{std::string(trained_test_dictionary())};
  StatePacketCompressor compressor_{dictionary_};
  StatePacketDecompressor decompressor_{dictionary_, MAX_STATE};
};

TEST_F(StatePacketsTest, RoundTripsEveryShapeInBothForms) {
  const std::string random_dictionary = random_bytes(3000, 9);
  const struct {
    const char* name;
    std::string bytes;
  } dictionaries[] = {
      {"trained", trained_test_dictionary()},
      {"raw content", random_dictionary},
      {"empty", ""},
  };
  for (const auto& d : dictionaries) {
    const StatePacketDictionary dictionary(d.bytes);
    StatePacketCompressor compressor(dictionary);
    StatePacketDecompressor decompressor(dictionary, MAX_STATE);
    std::string packet, state;
    for (const Corpus& corpus : corpora()) {
      SCOPED_TRACE(std::string(d.name) + " dictionary, " + corpus.name);
      for (const std::string& original : corpus.states) {
        compressor.compress(original, packet);
        ASSERT_EQ(compressor.compress(original), packet) << original.size();
        decompressor.decompress(packet, state);
        ASSERT_EQ(state, original);
        ASSERT_EQ(decompressor.decompress(packet), original);
      }
    }
  }
}

// A compressor and a decompressor moved, either way, code as before the
// move, plain and delta packets alike.
TEST_F(StatePacketsTest, MovedCodersCodeAsBefore) {
  const std::vector<std::string> samples = training_samples();
  const std::string& baseline = samples[1];
  const std::string& state = samples[2];
  const std::string plain = compressor_.compress(state);
  const std::string delta = compressor_.compress_delta(state, baseline);
  StatePacketCompressor moved(std::move(compressor_));
  StatePacketDecompressor taken(std::move(decompressor_));
  EXPECT_EQ(moved.compress(state), plain);
  EXPECT_EQ(moved.compress_delta(state, baseline), delta);
  EXPECT_EQ(taken.decompress(plain), state);
  EXPECT_EQ(taken.decompress_delta(delta, baseline), state);
  EXPECT_EQ(taken.max_state_size(), MAX_STATE);
  StatePacketCompressor assigned(dictionary_);
  StatePacketDecompressor assigned_back(dictionary_, 1);
  assigned = std::move(moved);
  assigned_back = std::move(taken);
  EXPECT_EQ(assigned.compress_delta(state, baseline), delta);
  EXPECT_EQ(assigned.compress(state), plain);
  EXPECT_EQ(assigned_back.decompress_delta(delta, baseline), state);
  EXPECT_EQ(assigned_back.decompress(plain), state);
  EXPECT_EQ(assigned_back.max_state_size(), MAX_STATE);
}

TEST_F(StatePacketsTest, DecodesWithPlainZstdOnceTheMagicIsBack) {
  for (const Corpus& corpus : corpora()) {
    SCOPED_TRACE(corpus.name);
    for (const std::string& original : corpus.states) {
      const std::string packet = compressor_.compress(original);
      const std::string frame = MAGIC + packet;
      const Header header = parse_header(packet);
      EXPECT_EQ(header.dictionary_id_size, 0u);
      EXPECT_FALSE(header.checksum);
      EXPECT_FALSE(header.reserved);
      ASSERT_NE(header.content_size_size, 0u);
      EXPECT_EQ(header.content_size, original.size());
      EXPECT_EQ(ZSTD_getDictID_fromFrame(frame.data(), frame.size()), 0u);
      EXPECT_EQ(ZSTD_findFrameCompressedSize(frame.data(), frame.size()),
                frame.size());
      const tarnwick_test::ZstdDecode plain =
          plain_decode(packet, trained_test_dictionary(), original.size());
      EXPECT_EQ(plain.error, "");
      EXPECT_EQ(plain.state, original);
    }
  }
}

// The packet is zstd's own dictionary frame at the same level, less the
// magic and the dictionary id: the same compression, 8 bytes shorter.
TEST(StatePacketFrame, IsZstdsDictionaryFrameWithoutMagicAndId) {
  const std::string& raw = trained_test_dictionary();
  ASSERT_GE(ZDICT_getDictID(raw.data(), raw.size()), 65536u)
      << "the id would not take 4 bytes";
  const States samples = training_samples();
  States states(samples.begin(), samples.begin() + 20);
  states.push_back("");
  states.push_back(random_bytes(700, 10));
  states.push_back(std::string(MAX_STATE, 'z'));
  const std::unique_ptr<ZSTD_CCtx, tarnwick_test::CCtxFree> context(
      ZSTD_createCCtx());
  for (const int level :
       {ZSTD_minCLevel(), -1, 1, 3, 9, 19, ZSTD_maxCLevel()}) {
    SCOPED_TRACE(level);
    const StatePacketDictionary dictionary(raw, level);
    EXPECT_EQ(dictionary.level(), level);
    StatePacketCompressor compressor(dictionary);
    const std::unique_ptr<ZSTD_CDict, decltype(&ZSTD_freeCDict)> cdict(
        ZSTD_createCDict(raw.data(), raw.size(), level), ZSTD_freeCDict);
    for (const std::string& state : states) {
      std::string frame(ZSTD_compressBound(state.size()), '\0');
      const std::size_t size =
          ZSTD_compress_usingCDict(context.get(), frame.data(), frame.size(),
                                   state.data(), state.size(), cdict.get());
      ASSERT_FALSE(ZSTD_isError(size));
      frame.resize(size);
      // Descriptor without its id flag, window descriptor if any, then what
      // follows the 4-byte id.
      const auto descriptor = static_cast<unsigned char>(frame[4]);
      ASSERT_EQ(descriptor & 3, 3);
      const std::size_t window = (descriptor & 0x20) ? 0 : 1;
      const std::string expected = static_cast<char>(descriptor & ~3u) +
                                   frame.substr(5, window) +
                                   frame.substr(5 + window + 4);
      const std::string packet = compressor.compress(state);
      EXPECT_EQ(packet.size() + 8, frame.size());
      EXPECT_EQ(packet, expected) << state.size() << " bytes";
    }
  }
}

// The empty dictionary means no dictionary: its packets are zstd's frames at
// the same level without one, less the magic, for every shape and size of
// state, the sizes around zstd's block and parameter boundaries included.
TEST(StatePacketFrame, EmptyDictionaryMakesZstdsFramesWithoutADictionary) {
  const States samples = training_samples();
  std::string game;
  while (game.size() < (3u << 20)) game += samples[game.size() % 97];
  const States states = {
      "",
      "a",
      samples[0],
      samples[1] + samples[2],
      random_bytes(1000, 40),
      repeated("0123456789", 64 * 1024),
      game.substr(0, 128 * 1024 - 1),
      game.substr(0, 128 * 1024),
      game.substr(0, 128 * 1024 + 1),
      game.substr(0, 256 * 1024 + 17),
      random_bytes(300 * 1024, 41),
      game,
  };
  const std::unique_ptr<ZSTD_CCtx, tarnwick_test::CCtxFree> context(
      ZSTD_createCCtx());
  for (const int level :
       {ZSTD_minCLevel(), -5, -1, 0, 1, 2, 3, 5, 9, 16, 19, ZSTD_maxCLevel()}) {
    SCOPED_TRACE(level);
    const StatePacketDictionary none("", level);
    StatePacketCompressor compressor(none);
    ZSTD_CCtx_reset(context.get(), ZSTD_reset_session_and_parameters);
    for (const auto& [parameter, value] :
         {std::pair{ZSTD_c_compressionLevel, level},
          {ZSTD_c_dictIDFlag, 0},
          {ZSTD_c_checksumFlag, 0},
          {ZSTD_c_contentSizeFlag, 1}}) {
      ASSERT_FALSE(ZSTD_isError(
          ZSTD_CCtx_setParameter(context.get(), parameter, value)));
    }
    for (const std::string& state : states) {
      // The slowest levels on the largest states add nothing but time.
      if (level >= 16 && state.size() > (256u << 10)) continue;
      std::string frame(ZSTD_compressBound(state.size()), '\0');
      const std::size_t size =
          ZSTD_compress2(context.get(), frame.data(), frame.size(),
                         state.data(), state.size());
      ASSERT_FALSE(ZSTD_isError(size));
      frame.resize(size);
      EXPECT_EQ(MAGIC + compressor.compress(state), frame)
          << state.size() << " bytes";
    }
  }
}

TEST(StatePacketDictionaryTest, IsNamedByTheIdOfItsRawBytes) {
  for (const std::string& raw :
       {trained_test_dictionary(), random_bytes(100, 11), std::string()}) {
    const StatePacketDictionary dictionary(raw);
    EXPECT_EQ(dictionary.id(), Network::state_dictionary_id(raw));
    EXPECT_EQ(dictionary.level(), 3);
  }
}

// The dictionary and check_compression_level, which every caller of a
// level goes through, take the same levels.
TEST(StatePacketDictionaryTest, AcceptsExactlyZstdsLevelRange) {
  for (const int level : {ZSTD_minCLevel(), 0, ZSTD_maxCLevel()}) {
    EXPECT_EQ(error_of([&] {
                StatePacketDictionary(trained_test_dictionary(), level);
              }),
              NO_ERROR)
        << level;
    EXPECT_EQ(error_of([&] { Network::check_compression_level(level); }),
              NO_ERROR)
        << level;
  }
  for (const int level :
       {INT_MIN, ZSTD_minCLevel() - 1, ZSTD_maxCLevel() + 1, INT_MAX}) {
    const std::string message =
        "compression level out of range: " + std::to_string(level);
    EXPECT_EQ(error_of([&] {
                StatePacketDictionary(trained_test_dictionary(), level);
              }),
              message);
    try {
      Network::check_compression_level(level);
      ADD_FAILURE() << level << " passed";
    } catch (const Network::Error& error) {
      EXPECT_EQ(error.what(), message);
      EXPECT_EQ(error.kind(), Network::ErrorKind::InvalidArgument);
    }
  }
}

TEST(StatePacketDictionaryTest, RefusesWhatZstdCannotLoad) {
  const std::string& raw = trained_test_dictionary();
  std::string garbled_tables = raw;
  for (std::size_t i = 8; i < 40; ++i) garbled_tables[i] = '\xFF';
  for (const std::string& bytes :
       {raw.substr(0, 8), raw.substr(0, 60), garbled_tables}) {
    // Only the header of zstd's dictionary format, with tables that are cut
    // short or broken: zstd itself refuses it.
    const std::unique_ptr<ZSTD_DDict, decltype(&ZSTD_freeDDict)> plain(
        ZSTD_createDDict(bytes.data(), bytes.size()), ZSTD_freeDDict);
    ASSERT_EQ(plain, nullptr) << bytes.size();
    EXPECT_EQ(error_of([&] { StatePacketDictionary{bytes}; }),
              "could not digest state packet dictionary");
  }
}

// One dictionary, a compressor and a decompressor in each thread.
TEST_F(StatePacketsTest, DictionaryIsSharedByThreads) {
  const States states = training_samples();
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int& failed : failures) {
    threads.emplace_back([&, failures_of_thread = &failed] {
      StatePacketCompressor compressor(dictionary_);
      StatePacketDecompressor decompressor(dictionary_, MAX_STATE);
      std::string packet, state;
      for (const std::string& original : states) {
        compressor.compress(original, packet);
        decompressor.decompress(packet, state);
        if (state != original) ++*failures_of_thread;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_THAT(failures, testing::Each(0));
}

TEST_F(StatePacketsTest, EveryTruncationIsCorrupt) {
  for (const std::string& original :
       {std::string(), training_samples()[5], random_bytes(300, 12),
        std::string(MAX_STATE, '\0')}) {
    const std::string packet = compressor_.compress(original);
    for (std::size_t size = 0; size < packet.size(); ++size) {
      SCOPED_TRACE(testing::Message() << size << " of " << packet.size());
      std::string state;
      const std::string cut = packet.substr(0, size);
      const std::string message = decompress_outcome(decompressor_, cut, state);
      ASSERT_THAT(message, testing::StartsWith(CORRUPT));
      EXPECT_NE(message, NO_SIZE);
      expect_allowed_outcome(decompressor_, trained_test_dictionary(), cut);
    }
  }
}

TEST_F(StatePacketsTest, EverySingleByteChangeIsSafe) {
  for (const std::string& original :
       {std::string(), training_samples()[9], random_bytes(40, 13),
        repeated("abc", 900)}) {
    const std::string packet = compressor_.compress(original);
    for (std::size_t position = 0; position < packet.size(); ++position) {
      for (int change = 1; change < 256; ++change) {
        SCOPED_TRACE(testing::Message() << "byte " << position << " ^ "
                                        << change << " of " << packet.size());
        std::string changed = packet;
        changed[position] = static_cast<char>(changed[position] ^ change);
        expect_allowed_outcome(decompressor_, trained_test_dictionary(),
                               changed);
        if (testing::Test::HasFailure()) return;
      }
    }
  }
}

// Blocks of every kind that a frame made elsewhere may hold: an RLE block
// takes one byte whatever it repeats, and a raw block's content may look like
// a block header.
TEST_F(StatePacketsTest, DecodesFramesOfSeveralBlocks) {
  const std::string rle_of_4 = std::string("\x22\x00\x00", 3) + "z";
  const std::string raw_of_3 =
      std::string("\x18\x00\x00", 3) + std::string("\x01\x00\x00", 3);
  const std::string packet = claiming(8) + rle_of_4 + raw_of_3 + raw_block("x");
  EXPECT_EQ(decompressor_.decompress(packet),
            std::string("zzzz\x01\x00\x00x", 8));
  EXPECT_EQ(plain_decode(packet, trained_test_dictionary(), 8).state,
            std::string("zzzz\x01\x00\x00x", 8));
}

TEST_F(StatePacketsTest, RefusesClaimsAboveTheLimitBeforeDecoding) {
  EXPECT_EQ(decompressor_.decompress(claiming(0) + raw_block("")), "");
  EXPECT_EQ(decompressor_.decompress(claiming(3) + raw_block("abc")), "abc");
  const std::string at_limit = random_bytes(MAX_STATE, 14);
  EXPECT_EQ(decompressor_.decompress(claiming(MAX_STATE) + raw_block(at_limit)),
            at_limit);
  EXPECT_EQ(decompressor_.decompress(compressor_.compress(at_limit)), at_limit);

  for (const std::uint64_t claim :
       {std::uint64_t{MAX_STATE + 1}, std::uint64_t{1} << 32,
        std::uint64_t{1} << 62, ~std::uint64_t{1}, ~std::uint64_t{0}}) {
    // Whatever follows the header: only the claim counts. Either segment
    // form, the second with a window descriptor of 1 KiB.
    for (const bool single_segment : {true, false}) {
      for (const std::string& rest :
           {std::string(), raw_block("x"), std::string("\xFF\xFF\xFF\xFF")}) {
        SCOPED_TRACE(testing::Message() << claim << " + " << rest.size()
                                        << (single_segment ? "" : ", window"));
        std::string header = claiming(claim);
        if (!single_segment) header.replace(0, 1, std::string("\xC0\x00", 2));
        EXPECT_EQ(error_of([&] { decompressor_.decompress(header + rest); }),
                  TOO_LARGE);
      }
    }
  }
  EXPECT_EQ(error_of([&] {
              decompressor_.decompress(
                  compressor_.compress(std::string(MAX_STATE + 1, 'a')));
            }),
            TOO_LARGE);
  // No limit at all: no string can hold these two claims either.
  StatePacketDecompressor unlimited(dictionary_, SIZE_MAX);
  for (const std::uint64_t claim : {~std::uint64_t{1}, ~std::uint64_t{0}}) {
    EXPECT_EQ(error_of([&] {
                unlimited.decompress(claiming(claim) + raw_block(""));
              }),
              TOO_LARGE);
  }
  StatePacketDecompressor nothing(dictionary_, 0);
  EXPECT_EQ(nothing.decompress(compressor_.compress("")), "");
  EXPECT_EQ(error_of([&] { nothing.decompress(compressor_.compress("a")); }),
            TOO_LARGE);
}

// Under an address-space limit far below the claims: a claim above
// max_state_size is refused without touching memory, and one within it that
// memory cannot hold ends in std::bad_alloc, never a crash.
TEST_F(StatePacketsTest, HugeClaimsUnderAMemoryLimit) {
#ifdef TARNWICK_SANITIZED
  GTEST_SKIP() << "address-space limits do not apply under sanitizers";
#endif
  constexpr rlim_t LIMIT = 256u << 20;
  const std::string zeros = compressor_.compress(std::string(LIMIT / 8, '\0'));
  const TestProcess::Result result = TestProcess::run_forked(
      [&] {
        for (const std::string& packet :
             {zeros, claiming(std::uint64_t{1} << 40) + raw_block(""),
              claiming(~std::uint64_t{0}) + raw_block("")}) {
          try {
            decompressor_.decompress(packet);
            return 2;
          } catch (const std::runtime_error& error) {
            if (error.what() != TOO_LARGE) return 3;
          } catch (...) {
            return 4;
          }
        }
        StatePacketDecompressor unlimited(dictionary_, std::size_t{1} << 40);
        try {
          unlimited.decompress(claiming(std::uint64_t{1} << 39) +
                               raw_block(""));
          return 5;
        } catch (const std::bad_alloc&) {
          return 0;
        } catch (...) {
          return 6;
        }
      },
      TestProcess::Limits{LIMIT});
  ASSERT_EQ(result.signal, 0) << "ended by signal " << result.signal;
  EXPECT_EQ(result.status, 0)
      << "2, 5: decoded; 3, 4: not refused as too large; 6: not bad_alloc";
}

TEST_F(StatePacketsTest, NamesWhatZstdRefuses) {
  const std::string packet = compressor_.compress(training_samples()[1]);
  const std::string empty_frame_packet = compressor_.compress("");
  // zstd's verdict, decoding into the claimed size as the receiver does.
  const auto refused = [](const std::string& bad, std::size_t claim) {
    return CORRUPT + plain_decode(bad, trained_test_dictionary(), claim).error;
  };
  // Window descriptor 0: no content size field at all.
  const std::string sizeless = std::string("\0\0", 2) + raw_block("abc");
  const std::string reserved_bit = std::string("\x28\x00", 2) + raw_block("");
  std::string reserved_bit_huge_claim = claiming(std::uint64_t{1} << 40);
  reserved_bit_huge_claim[0] |= 0x08;
  // A reserved block type, then bytes that would pass for stray ones.
  const std::string reserved_block =
      claiming(1) + std::string("\x07\x00\x00", 3) + "abc";
  const struct {
    const char* name;
    std::string packet;
    std::string message;
  } cases[] = {
      {"no content size", sizeless, NO_SIZE},
      {"claim of 0, 3 bytes", claiming(0) + raw_block("abc"),
       refused(claiming(0) + raw_block("abc"), 0)},
      {"claim of 3, no bytes", claiming(3) + raw_block(""),
       refused(claiming(3) + raw_block(""), 3)},
      {"reserved descriptor bit", reserved_bit, refused(reserved_bit, 0)},
      {"reserved descriptor bit, claim above the limit",
       reserved_bit_huge_claim + raw_block(""),
       refused(reserved_bit_huge_claim + raw_block(""), 0)},
      {"reserved block type", reserved_block, refused(reserved_block, 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string state;
    EXPECT_EQ(decompress_outcome(decompressor_, c.packet, state), c.message);
    expect_allowed_outcome(decompressor_, trained_test_dictionary(), c.packet);
  }

  // zstd's own name for bytes after a frame; it skips a skippable frame and
  // decodes a following frame, which the packet must not hold either.
  const std::string stray =
      CORRUPT +
      plain_decode(packet + "x", trained_test_dictionary(), MAX_STATE).error;
  ASSERT_NE(stray, CORRUPT);
  for (const std::string& after :
       {std::string("x"), std::string(7, '\0'),
        tarnwick_test::skippable_frame(""), MAGIC + empty_frame_packet,
        tarnwick_test::zstd_frame("more")}) {
    std::string state;
    EXPECT_EQ(decompress_outcome(decompressor_, packet + after, state), stray)
        << after.size() << " bytes after";
  }
}

// zstd's default dictionary frame, with a checksum, its magic cut off: the
// receiver reads the fields it does not need, and zstd checks them.
TEST_F(StatePacketsTest, ReadsFramesWithIdAndChecksum) {
  const std::string& raw = trained_test_dictionary();
  const std::unique_ptr<ZSTD_CCtx, tarnwick_test::CCtxFree> context(
      ZSTD_createCCtx());
  ASSERT_FALSE(ZSTD_isError(
      ZSTD_CCtx_setParameter(context.get(), ZSTD_c_checksumFlag, 1)));
  ASSERT_FALSE(ZSTD_isError(
      ZSTD_CCtx_loadDictionary(context.get(), raw.data(), raw.size())));
  const std::string other_raw = random_bytes(1000, 16);
  const StatePacketDictionary other(other_raw);
  StatePacketDecompressor stranger(other, MAX_STATE);
  for (const std::string& original :
       {std::string(), training_samples()[3], std::string(500, 'r')}) {
    std::string frame(ZSTD_compressBound(original.size()), '\0');
    const std::size_t size =
        ZSTD_compress2(context.get(), frame.data(), frame.size(),
                       original.data(), original.size());
    ASSERT_FALSE(ZSTD_isError(size));
    const std::string packet = frame.substr(4, size - 4);
    ASSERT_EQ(parse_header(packet).dictionary_id_size, 4u);
    ASSERT_TRUE(parse_header(packet).checksum);
    EXPECT_EQ(decompressor_.decompress(packet), original);

    std::string state;
    std::string damaged = packet;
    damaged.back() = static_cast<char>(damaged.back() ^ 1);
    EXPECT_EQ(decompress_outcome(decompressor_, damaged, state),
              CORRUPT + plain_decode(damaged, raw, original.size()).error);
    // zstd compares the frame's id with the receiver's dictionary.
    EXPECT_EQ(decompress_outcome(stranger, packet, state),
              CORRUPT + plain_decode(packet, other_raw, original.size()).error);
    for (std::size_t cut = 1; cut <= 4; ++cut) {
      EXPECT_THAT(
          decompress_outcome(decompressor_,
                             packet.substr(0, packet.size() - cut), state),
          testing::StartsWith(CORRUPT));
    }
  }
}

TEST_F(StatePacketsTest, AnotherDictionarysPacketsAreNotCaught) {
  // Raw content with the samples' own words, so that packets refer to it.
  std::string content;
  for (const std::string& sample : training_samples()) content += sample;
  const StatePacketDictionary other(content.substr(content.size() - 8192));
  StatePacketCompressor foreign(other);
  // Each either decodes to some bytes or is refused; nothing in the packet
  // tells the dictionaries apart, so some decode to wrong states.
  int wrong = 0;
  for (const std::string& original : training_samples()) {
    const std::string packet = foreign.compress(original);
    expect_allowed_outcome(decompressor_, trained_test_dictionary(), packet);
    std::string state;
    if (error_of([&] { decompressor_.decompress(packet, state); }) ==
            NO_ERROR &&
        state != original) {
      ++wrong;
    }
  }
  EXPECT_GT(wrong, 0);
}

}  // namespace
