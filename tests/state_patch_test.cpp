// Patches: every state coded against its baseline comes back byte for byte
// through an independent reader of the format (tests/support/
// stream_packets.h); the layouts of docs/state_stream_format.md byte for
// byte; the limit of the encoder to the byte; and hostile patches refused at
// the first byte past each bound.

#include "network/internal/state_patch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "network/error.h"
#include "network/support/splitmix64.h"
#include "tests/support/expectations.h"
#include "tests/support/samples.h"
#include "tests/support/stream_packets.h"

namespace {

using Network::StatePatch::NO_PATCH;
using tarnwick_test::error_of;
using tarnwick_test::NO_ERROR;

// These three are compared as whole messages, so rewording an error in the library fails the tests
// here. BAD covers a malformed patch, while TOO_LARGE and TOO_SMALL tell the caller's limit apart
// from the capacity of its buffer.
const std::string BAD = "corrupt state stream packet: bad patch";
const std::string TOO_LARGE = "state packet too large";
const std::string TOO_SMALL = "state packet buffer too small";

std::string encode(const std::string& state, const std::string& baseline) {
  // The spare 64 bytes leave room for the length change and run counts when nearly every byte
  // differs and the patch outgrows the state.
  std::string out(state.size() + 64, '\0');
  const std::size_t size =
      Network::StatePatch::encode(state, baseline, out.data(), out.size());
  EXPECT_NE(size, NO_PATCH);
  // EXPECT_NE lets the test go on after a failure, so NO_PATCH must not reach resize as if it were
  // a length.
  out.resize(size == NO_PATCH ? 0 : size);
  return out;
}

// The library's reading of a patch, as the receiver makes it.
std::string apply(const std::string& patch, const std::string& baseline,
                  std::size_t limit, std::size_t capacity, std::string& state) {
  // The check comes first because it yields the size to allocate, and apply then writes exactly
  // that many bytes. If the check throws, the caller's state stays as it was.
  return error_of([&] {
    const std::size_t size =
        Network::StatePatch::check(patch, baseline.size(), limit, capacity);
    // A nonzero fill makes a byte that apply forgets to write show up as a mismatch, even where
    // the right value is zero.
    state.assign(size, '\x5A');
    Network::StatePatch::apply(patch, baseline, state.data(), size);
  });
}

// Values are taken as int so that 0x80 and above can stand in a braced list without a narrowing
// error. Zero bytes are kept, which a C string literal would cut off.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (const int value : values) out += static_cast<char>(value);
  return out;
}

// An empty patch field has two meanings: where state equals baseline it is the expected patch,
// otherwise it says that the layout is not pinned and only the round trip is tested.
struct Shape {
  const char* name;
  std::string baseline;
  std::string state;
  // The patch byte for byte, where the case pins it.
  std::string patch;
};

std::vector<Shape> shapes() {
  const std::string base = tarnwick_test::random_bytes(300, 1);
  std::vector<Shape> out;
  const auto changed = [&](std::initializer_list<std::size_t> at) {
    std::string state = base;
    // Inverting all bits guarantees that the byte differs from the baseline, whatever the random
    // value was, so the run positions below are exact.
    for (const std::size_t i : at) state[i] = static_cast<char>(~state[i]);
    return state;
  };
  out.push_back({"equal", base, base, ""});
  out.push_back({"both empty", "", "", ""});
  out.push_back({"the first byte", base, changed({0}),
                 bytes({0x00, 0x00, 0x01}) + changed({0})[0]});
  // The equal count is 299, which takes two varint bytes: the low seven bits 0x2B with the
  // continuation bit give 0xAB, then 0x02.
  out.push_back({"the last byte", base, changed({299}),
                 bytes({0x00, 0xAB, 0x02, 0x01}) + changed({299})[299]});
  // Equal runs of 1 and 2 bytes go with the bytes around them; one of 3
  // starts a new run.
  out.push_back({"a gap of one", base, changed({10, 12}),
                 bytes({0x00, 0x0A, 0x03}) + changed({10, 12}).substr(10, 3)});
  // A gap of two costs two bytes either way, as literals or as the two counts of a new run, and
  // the tie goes to one run. At three the new run is shorter.
  out.push_back({"a gap of two", base, changed({10, 13}),
                 bytes({0x00, 0x0A, 0x04}) + changed({10, 13}).substr(10, 4)});
  out.push_back({"a gap of three", base, changed({10, 14}),
                 bytes({0x00, 0x0A, 0x01}) + changed({10, 14})[10] +
                     bytes({0x03, 0x01}) + changed({10, 14})[14]});
  // The length change is zigzag coded: n becomes 2n and -n becomes 2n - 1. Here 290 - 300 = -10
  // gives 19, or 0x13. The equal tail needs no run.
  out.push_back({"cut short", base, base.substr(0, 290), bytes({0x13})});
  out.push_back({"cut to nothing", base, "", bytes({0xD7, 0x04})});
  // Growth is compared against zero bytes, so +5 codes as 10 and no run follows.
  out.push_back({"grown by zero bytes", base, base + std::string(5, '\0'),
                 bytes({0x0A})});
  // The change of +3 codes as 6, then 300 equal bytes are skipped and three literals follow.
  out.push_back(
      {"grown", base, base + "xyz", bytes({0x06, 0xAC, 0x02, 0x03}) + "xyz"});
  out.push_back({"from nothing", "", "ab", bytes({0x04, 0x00, 0x02}) + "ab"});
  out.push_back({"every byte", base, tarnwick_test::random_bytes(300, 2), ""});
  out.push_back({"shorter and changed", base, changed({5}).substr(0, 100), ""});
  return out;
}

TEST(StatePatchTest, EveryStateComesBackFromItsPatch) {
  for (const Shape& shape : shapes()) {
    SCOPED_TRACE(shape.name);
    const std::string patch = encode(shape.state, shape.baseline);
    // Without the second condition, the equal shapes would be taken as unpinned and a needless
    // nonempty patch would pass.
    if (!shape.patch.empty() || shape.state == shape.baseline) {
      EXPECT_EQ(testing::PrintToString(patch),
                testing::PrintToString(shape.patch));
    }
    const tarnwick_test::PatchResult oracle =
        tarnwick_test::apply_patch(patch, shape.baseline, 1 << 20);
    EXPECT_EQ(oracle.error, "");
    // Comparing inside EXPECT_TRUE keeps long binary strings out of the failure output.
    EXPECT_TRUE(oracle.state == shape.state);
    std::string state;
    EXPECT_EQ(apply(patch, shape.baseline, 1 << 20, 1 << 20, state), NO_ERROR);
    EXPECT_TRUE(state == shape.state);
  }
}

// Random states against random baselines of sparse, dense and shifted
// changes and length changes, each through the oracle.
TEST(StatePatchTest, RandomEditsComeBackThroughTheOracle) {
  // The fixed seed makes a failing round repeatable.
  Network::SplitMix64 random(5);
  for (int round = 0; round < 3000; ++round) {
    const std::size_t size = random.below(600);
    std::string baseline = tarnwick_test::random_bytes(
        size, static_cast<std::uint_fast32_t>(round));
    if (round % 3 == 0) {
      // Zeros at the even positions give the baseline many bytes that match the zeros used for
      // growth.
      for (std::size_t i = 0; i < baseline.size(); i += 2) baseline[i] = '\0';
    }
    std::string state = baseline;
    const std::size_t edits = random.below(round % 5 == 0 ? 200 : 6);
    // An empty state has no position to edit. An edit may also draw the value already there, so
    // the number of changed bytes can be lower than edits.
    for (std::size_t e = 0; e < edits && !state.empty(); ++e) {
      state[random.below(state.size())] =
          static_cast<char>(random.next() & 0xFF);
    }
    // The new length may cut the state or extend it with zeros. Some rounds, such as 9, also take
    // the append below.
    if (round % 4 == 1) state.resize(random.below(700), '\0');
    if (round % 7 == 2)
      state += tarnwick_test::random_bytes(
          20, static_cast<std::uint_fast32_t>(round + 1));
    SCOPED_TRACE(round);
    const std::string patch = encode(state, baseline);
    ASSERT_TRUE(tarnwick_test::apply_patch(patch, baseline, 1 << 20).state ==
                state);
    std::string decoded;
    ASSERT_EQ(apply(patch, baseline, 1 << 20, 1 << 20, decoded), NO_ERROR);
    ASSERT_TRUE(decoded == state);
    // Never longer than the state and the few bytes of its counts.
    ASSERT_LE(patch.size(), state.size() + 12);
  }
}

// The encoder's limit: the patch's own size fits, one byte less does not,
// and nothing is written past the limit.
TEST(StatePatchTest, TheLimitHoldsToTheByte) {
  for (const Shape& shape : shapes()) {
    SCOPED_TRACE(shape.name);
    const std::string patch = encode(shape.state, shape.baseline);
    constexpr std::size_t GUARD = 16;
    // For an empty patch, size minus one wraps to the largest size_t, which the check below skips.
    for (const std::size_t limit : {patch.size(), patch.size() - 1}) {
      if (limit > patch.size()) continue;  // the empty patch less one
      std::string out(limit + GUARD, '\x5A');
      // The encoder is told only the limit, not the guard bytes behind it, so a write past the
      // limit lands in memory the test owns and can inspect.
      const std::size_t size = Network::StatePatch::encode(
          shape.state, shape.baseline, out.data(), limit);
      EXPECT_EQ(size, limit == patch.size() ? patch.size() : NO_PATCH) << limit;
      EXPECT_EQ(out.substr(limit), std::string(GUARD, '\x5A'));
      if (size != NO_PATCH) {
        EXPECT_EQ(out.substr(0, size), patch);
      }
    }
  }
}

// Patches from the network: each bound at its last value that holds and its
// first that fails, against a baseline of 4 bytes.
TEST(StatePatchTest, HostilePatchesAreRefusedAtEachBound) {
  // With four bytes, a change of -4 codes as 0x07 and leaves nothing, while -5 codes as 0x09 and
  // is refused. Likewise 0x08 grows to 8 and 0x0A to 9, one on each side of the limit.
  const std::string baseline = "abcd";
  struct Case {
    const char* name;
    std::string patch;
    std::size_t limit;
    std::size_t capacity;
    std::string message;  // NO_ERROR: the oracle's state
  };
  const std::size_t any = 1 << 20;
  // A tenth varint byte has room for bit 63 alone, so 0x01 is accepted there and 0x02 is not. In
  // the two huge-count cases the count is UINT64_MAX, and adding the 1 beside it wraps to 0, so a
  // bound tested on the plain sum would let them through. The two runs put A at 0, skip one byte
  // and put C at 2, giving AbCd.
  const Case cases[] = {
      {"empty: the baseline", "", any, any, NO_ERROR},
      {"empty, the baseline past the limit", "", 3, any, TOO_LARGE},
      {"empty, the baseline past the capacity", "", any, 3, TOO_SMALL},
      {"cut to nothing", bytes({0x07}), any, any, NO_ERROR},
      {"cut past nothing", bytes({0x09}), any, any, BAD},
      {"grown to the limit", bytes({0x08}), 8, any, NO_ERROR},
      {"grown past the limit", bytes({0x0A}), 8, any, TOO_LARGE},
      {"grown past the capacity", bytes({0x0A}), any, 8, TOO_SMALL},
      {"a change cut short", bytes({0x80}), any, any, BAD},
      {"a ten-byte change of bit 63",
       bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}), any,
       any, TOO_LARGE},
      {"a ten-byte change past 64 bits",
       bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02}), any,
       any, BAD},
      {"an eleven-byte varint",
       bytes(
           {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}),
       any, any, BAD},
      {"a long form of 0", bytes({0x80, 0x00}), any, any, NO_ERROR},
      {"a run to the end", bytes({0x00, 0x03, 0x01, 'z'}), any, any, NO_ERROR},
      {"a run past the end", bytes({0x00, 0x04, 0x01, 'z'}), any, any, BAD},
      {"bytes to the end", bytes({0x00, 0x00, 0x04}) + "wxyz", any, any,
       NO_ERROR},
      {"bytes past the end", bytes({0x00, 0x00, 0x05}) + "vwxyz", any, any,
       BAD},
      {"bytes past the patch", bytes({0x00, 0x00, 0x03}) + "xy", any, any, BAD},
      {"a run cut after its equal count", bytes({0x00, 0x01}), any, any, BAD},
      {"runs of nothing", bytes({0x00, 0x00, 0x00, 0x04, 0x00}), any, any,
       NO_ERROR},
      {"two runs", bytes({0x00, 0x00, 0x01, 'A', 0x01, 0x01, 'C'}), any, any,
       NO_ERROR},
      {"a huge equal count",
       bytes({0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01,
              0x01, 'x'}),
       any, any, BAD},
      {"a huge count after a run",
       bytes({0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
              0x01}),
       any, any, BAD},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string state;
    const std::string message =
        apply(c.patch, baseline, c.limit, c.capacity, state);
    EXPECT_EQ(message, c.message);
    // The oracle has a single bound, so it gets the tighter of the two. Its error wording is its
    // own, hence only the presence of an error is compared.
    const tarnwick_test::PatchResult oracle = tarnwick_test::apply_patch(
        c.patch, baseline, std::min(c.limit, c.capacity));
    if (c.message == NO_ERROR) {
      EXPECT_EQ(oracle.error, "");
      EXPECT_TRUE(state == oracle.state);
    } else {
      EXPECT_NE(oracle.error, "");
    }
    // Running check alone must give the same message as check followed by apply, which shows that
    // a bad patch is refused before any output is written.
    const std::string kind = error_of([&] {
      try {
        Network::StatePatch::check(c.patch, baseline.size(), c.limit,
                                   c.capacity);
      } catch (const Network::Error& error) {
        EXPECT_EQ(error.kind(), c.message == BAD
                                    ? Network::ErrorKind::CorruptPacket
                                : c.message == TOO_LARGE
                                    ? Network::ErrorKind::SizeOutOfRange
                                    : Network::ErrorKind::BufferTooSmall);
        // Rethrowing hands the error on to error_of, otherwise the refusal would be lost and the
        // message comparison below would fail.
        throw;
      }
    });
    EXPECT_EQ(kind, c.message);
  }
}

TEST(StatePatchTest, VarintsTakeSevenBitsAByte) {
  struct Case {
    std::uint64_t value;
    // This member hides the helper of the same name only inside Case, so the calls in the table
    // still reach the helper.
    std::string bytes;
  };
  // Low bits come first: 300 splits into 0x2C, sent as 0xAC with the continuation bit, and 0x02.
  // UINT64_MAX fills nine bytes with 63 bits and leaves one bit for the tenth.
  const Case cases[] = {
      {0, bytes({0x00})},
      {127, bytes({0x7F})},
      {128, bytes({0x80, 0x01})},
      {300, bytes({0xAC, 0x02})},
      {UINT64_MAX,
       bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
  };
  for (const Case& c : cases) {
    char out[Network::StatePatch::MAX_VARINT_SIZE];
    const std::size_t size = Network::StatePatch::put_varint(c.value, out);
    EXPECT_EQ(std::string(out, size), c.bytes) << c.value;
    // The size computed in advance must agree with what put_varint really writes.
    EXPECT_EQ(Network::StatePatch::varint_size(c.value), c.bytes.size());
  }
}

}  // namespace
