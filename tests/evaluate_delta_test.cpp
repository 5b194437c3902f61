// tarnwick-evaluate-dictionary --delta run as its users run it, on a stream
// whose states follow one another: the delta row against delta packets made
// here with the library, and every figure of it computed here again.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "network/internal/state_patch.h"
#include "network/state_packets.h"
#include "network/state_samples.h"
#include "network/state_streams.h"
#include "network/support/splitmix64.h"
#include "tests/support/expectations.h"
#include "tests/support/json.h"
#include "tests/support/log_oracle.h"
#include "tests/support/process.h"
#include "tests/support/samples.h"
#include "tests/support/scratch.h"
#include "tests/support/zstd.h"

namespace {

using tarnwick_test::Json;
using tarnwick_test::JsonParser;

// Runs the evaluation tool as a separate process on a recorded log of states and checks the row it
// reports for delta packets. The fixture keeps the log both in memory and as a compressed file;
// the tool reads the file, while the helpers compress the same states from memory with the
// library. The two sets of sizes must lead to the same totals, percentiles and savings.
// Parameterised cases vary lag, start, count and level in the JSON report, and two further tests
// cover several jobs and the text output.
const std::string TOOL = TARNWICK_EVALUATE_DICTIONARY;

// Takes a copy because it sorts. The rank is rounded up and counts from 1: for five sizes, p = 50
// gives 2.5, so the third smallest, and p = 99 gives the largest. The list must not be empty.
std::uint64_t nearest_rank(std::vector<std::uint64_t> sizes, double p) {
  std::sort(sizes.begin(), sizes.end());
  const auto rank = static_cast<std::size_t>(
      std::ceil(p / 100 * static_cast<double>(sizes.size())));
  return sizes[std::max<std::size_t>(rank, 1) - 1];
}

std::uint64_t total(const std::vector<std::uint64_t>& sizes) {
  std::uint64_t sum = 0;
  for (const std::uint64_t size : sizes) sum += size;
  return sum;
}

// Rounds as printf does and keeps trailing zeros, so fixed(0.5, 3) is "0.500"; the text tests
// compare whole lines and need the same digits.
std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof(text), "%.*f", decimals, value);
  return text;
}

// Each test gets a fresh fixture, with its own directory and a log of 600 states recorded before
// the body runs.
class EvaluateDeltaTest : public ::testing::Test {
 protected:
  void SetUp() override { record(tarnwick_test::world_states(600, 3)); }

  // Replaces the log in memory and overwrites the file together, so the two never differ. A test
  // may call it again for a longer log.
  void record(std::vector<std::string> states) {
    log = std::move(states);
    log_path = dir.file("world.log");
    tarnwick_test::write_file(
        log_path, tarnwick_test::zstd_frame(tarnwick_test::log_content(log)));
  }

  TestProcess::Result evaluate(const std::vector<std::string>& args) const {
    // The first argument is the program's own name by convention; the options follow it.
    std::vector<std::string> argv{TOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    return TestProcess::run(TOOL, argv);
  }

  // Each of log[first .. first + count) as a delta packet against the state
  // `lag` before it, or none before the log's first; each packet decoded
  // again here.
  std::vector<std::uint64_t> delta_sizes(std::size_t first, std::size_t count,
                                         std::size_t lag, int level) const {
    const Network::StatePacketDictionary none(std::string(), level);
    Network::StatePacketCompressor compressor(none);
    Network::StatePacketDecompressor decompressor(none, 1 << 20);
    std::vector<std::uint64_t> sizes;
    std::string packet;
    std::string state;
    for (std::size_t i = first; i < first + count; ++i) {
      // The test guards the unsigned subtraction. With lag 8 and first 3, samples 3 to 7 have no
      // baseline, and sample 8 uses log[0], which lies before the evaluated range. The baseline is
      // a separate copy, so it never adjoins the state in memory.
      const std::string baseline = i >= lag ? log[i - lag] : "";
      compressor.compress_delta(log[i], baseline, packet);
      // Decoding needs the very baseline that was used to compress. A wrong packet is reported
      // here, and the sizes are still collected.
      decompressor.decompress_delta(packet, baseline, state);
      EXPECT_EQ(state, log[i]) << "sample " << i;
      sizes.push_back(packet.size());
    }
    return sizes;
  }

  std::vector<std::uint64_t> plain_sizes(
      std::size_t first, std::size_t count,
      const Network::StatePacketDictionary& dictionary) const {
    Network::StatePacketCompressor compressor(dictionary);
    std::vector<std::uint64_t> sizes;
    for (std::size_t i = first; i < first + count; ++i) {
      sizes.push_back(compressor.compress(log[i]).size());
    }
    return sizes;
  }

  tarnwick_test::TempDir dir;
  // The states in the file at log_path, in the same order; the helpers index it by log position.
  std::vector<std::string> log;
  std::string log_path;
};

// The delta row, and the "no dictionary" row it is compared with.
void expect_delta_row(const Json& row, std::uint64_t lag,
                      const std::vector<std::uint64_t>& sizes,
                      const std::vector<std::uint64_t>& baseline) {
  SCOPED_TRACE("delta " + std::to_string(lag));
  const auto packets = static_cast<double>(sizes.size());
  EXPECT_EQ(row["dictionary"].text, "delta " + std::to_string(lag));
  EXPECT_EQ(row["kind"].text, "delta");
  EXPECT_EQ(row["lag"].whole(), lag);
  // The row has no dictionary behind it, so whatever describes one is null, while the byte count
  // is a plain 0.
  EXPECT_TRUE(row["id"].is_null());
  EXPECT_TRUE(row["capacity"].is_null());
  EXPECT_TRUE(row["file"].is_null());
  EXPECT_TRUE(row["training_seconds"].is_null());
  EXPECT_EQ(row["dictionary_bytes"].whole(), 0u);
  EXPECT_EQ(row["packets"].whole(), sizes.size());
  EXPECT_EQ(row["packet_bytes"].whole(), total(sizes));
  EXPECT_EQ(row["p50_packet_bytes"].whole(), nearest_rank(sizes, 50));
  EXPECT_EQ(row["p99_packet_bytes"].whole(), nearest_rank(sizes, 99));
  EXPECT_DOUBLE_EQ(row["mean_packet_bytes"].number,
                   static_cast<double>(total(sizes)) / packets);
  // Converted before subtracting, as delta packets may be larger than the baseline and an unsigned
  // difference would wrap. With totals of 1,000 and 400 over 10 packets the saving is 60 bytes per
  // packet, or 60 percent.
  const double saving =
      static_cast<double>(total(baseline)) - static_cast<double>(total(sizes));
  EXPECT_DOUBLE_EQ(row["saving_bytes_per_packet"].number, saving / packets);
  EXPECT_NEAR(row["saving_percent"].number,
              100 * saving / static_cast<double>(total(baseline)), 1e-9);
  // Speeds differ from run to run, so they can only be checked for being positive.
  EXPECT_GT(row["compress_mb_per_s"].number, 0);
  EXPECT_GT(row["decompress_mb_per_s"].number, 0);
}

// The options for the tool and, beside them, the range, lag and level they must result in. The two
// have to be changed together: --skip=100 on 600 states means first 100 and count 500.
struct DeltaCase {
  const char* name;
  std::vector<std::string> options;
  std::size_t first, count, lag;
  int level;
};

// Found by GoogleTest through the type's namespace; it makes failures show the case's name instead
// of the bytes of the struct.
void PrintTo(const DeltaCase& param, std::ostream* out) { *out << param.name; }

class DeltaRowTest : public EvaluateDeltaTest,
                     public ::testing::WithParamInterface<DeltaCase> {};

TEST_P(DeltaRowTest, MatchesTheLibrarysDeltaPackets) {
  const DeltaCase& test = GetParam();
  // Trained on other states than the log holds, and written to a file that the tool is given by
  // path.
  const std::string raw =
      tarnwick_test::train_with_zdict(tarnwick_test::world_states(600, 9), 4096)
          .dictionary;
  tarnwick_test::write_file(dir.file("world.dict"), raw);
  std::vector<std::string> args = test.options;
  args.push_back("--json");
  args.push_back(log_path);
  args.push_back(dir.file("world.dict"));
  const TestProcess::Result result = evaluate(args);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  const Json report = JsonParser(result.out).document();
  EXPECT_EQ(report["first_sample"].whole(), test.first);
  const std::vector<Json>& rows = report["rows"].items;
  // Fatal on a mismatch, because the rows are read by position below.
  ASSERT_EQ(rows.size(), 4u) << "raw, no dictionary, the file, then delta";
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(rows[i]["lag"].is_null()) << i;
  }
  // Built at the case's level, since a dictionary digested at another level would give other
  // packet sizes.
  const Network::StatePacketDictionary none(std::string(), test.level);
  const Network::StatePacketDictionary dictionary(raw, test.level);
  const std::vector<std::uint64_t> baseline =
      plain_sizes(test.first, test.count, none);
  EXPECT_EQ(rows[1]["packet_bytes"].whole(), total(baseline));
  EXPECT_EQ(rows[2]["packet_bytes"].whole(),
            total(plain_sizes(test.first, test.count, dictionary)));
  expect_delta_row(rows[3], test.lag,
                   delta_sizes(test.first, test.count, test.lag, test.level),
                   baseline);
  // The choice is among dictionaries only.
  EXPECT_EQ(report["choice"]["dictionary"].text, dir.file("world.dict"));
}

// Cases that don't set a level expect 3, the tool's default. A lag of 5000 on 600 states leaves
// each state without a baseline, so the row is still complete but nothing is gained from earlier
// states.
INSTANTIATE_TEST_SUITE_P(
    EvaluateDictionary, DeltaRowTest,
    ::testing::Values(
        // The first sample of the log has no baseline.
        DeltaCase{"LagOneFromTheStart", {"--delta"}, 0, 600, 1, 3},
        // The first five baselines are empty, the next ones lie before the
        // evaluated samples.
        DeltaCase{"BaselinesBeforeTheEvaluated",
                  {"--delta=8", "--skip=3", "--max-samples=300", "--level=6"},
                  3,
                  300,
                  8,
                  6},
        // Where zstd would parse a state that follows its baseline in the
        // log's memory otherwise than one a peer holds apart.
        DeltaCase{"LagOneAtLevelSix",
                  {"--delta", "--level=6", "--max-samples=400"},
                  0,
                  400,
                  1,
                  6},
        DeltaCase{"LagLongerThanTheLog", {"--delta=5000"}, 0, 600, 5000, 3},
        DeltaCase{
            "LagOfThirty", {"--delta=30", "--skip=100"}, 100, 500, 30, 3}),
    [](const ::testing::TestParamInfo<DeltaCase>& param) {
      // Test names must be unique and may hold only letters, digits and underscores, so the case
      // names are single words.
      return std::string(param.param.name);
    });

TEST_F(EvaluateDeltaTest, StretchesOnThreadsOfALongerLog) {
  record(tarnwick_test::world_states(2100, 5));
  // 2,050 evaluated samples don't divide evenly by 7 jobs. The expected sizes are made in a single
  // pass, so splitting the work must not cost any sample its baseline.
  const TestProcess::Result result =
      evaluate({"--json", "--jobs=7", "--delta=2", "--train=2048",
                "--train-samples=50", log_path});
  ASSERT_EQ(result.status, 0) << result.err;
  const Json report = JsonParser(result.out).document();
  const std::vector<Json>& rows = report["rows"].items;
  ASSERT_EQ(rows.size(), 4u);
  const Network::StatePacketDictionary none(std::string(), 3);
  // The first two baselines are training samples.
  expect_delta_row(rows[3], 2, delta_sizes(50, 2050, 2, 3),
                   plain_sizes(50, 2050, none));
}

TEST_F(EvaluateDeltaTest, TextComparesTheDeltaRowWithTheBestDictionary) {
  // Two capacities trained on the first 400 states; the rest evaluated.
  const TestProcess::Result result =
      evaluate({"--train=1024,8192", "--train-samples=400", "--delta=3",
                "--output-dir=" + dir.path(), log_path});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  std::vector<std::string> lines;
  // A fatal assertion inside a helper only leaves the helper; this wrapper ends the test as well,
  // before the lines are indexed.
  ASSERT_NO_FATAL_FAILURE(tarnwick_test::split_lines(result.out, lines));
  ASSERT_EQ(lines.size(), 9u) << result.out;

  // The best of the two dictionaries, from their files.
  std::string best_name;
  // Starts at the largest value so that the first capacity is always taken; on a tie the smaller
  // capacity keeps its place.
  std::uint64_t best = UINT64_MAX;
  for (const char* capacity : {"1024", "8192"}) {
    const Network::StatePacketDictionary dictionary(
        Network::read_state_dictionary_file(dir.file(capacity) + ".dict"));
    const std::uint64_t bytes = total(plain_sizes(400, 200, dictionary));
    if (bytes < best) {
      best = bytes;
      best_name = capacity;
    }
  }
  const std::vector<std::uint64_t> delta = delta_sizes(400, 200, 3, 3);
  // Searching backwards from position 0 can match only at the start of the line, so this is a
  // prefix test.
  EXPECT_EQ(lines[6].rfind("delta 3 ", 0), 0u) << lines[6];
  // The spaces on both sides keep a mean of 12.3 from being found inside 112.3.
  EXPECT_NE(lines[6].find(
                " " + fixed(static_cast<double>(total(delta)) / 200, 1) + " "),
            std::string::npos)
      << lines[6];
  EXPECT_EQ(lines[7].rfind("smallest capacity within 1% of the best: ", 0), 0u)
      << lines[7];
  EXPECT_EQ(
      lines[8],
      "delta 3: mean packet " +
          fixed(static_cast<double>(total(delta)) / 200, 1) + " bytes, " +
          fixed(static_cast<double>(total(delta)) / static_cast<double>(best),
                3) +
          " times the best dictionary's " +
          fixed(static_cast<double>(best) / 200, 1) + " bytes (" + best_name +
          ")");
  // Where states follow one another, the previous one beats any dictionary.
  EXPECT_LT(total(delta), best);
}

// ---- --link: the stream classes over a link that is late and loses ----

// The link that docs/evaluation_report.md describes, modelled here with the
// library's packet classes and patch coder alone: the sender codes each
// state against the newest acknowledged state it still holds (its TICKS + 64
// last) and at most 8191 states back, as the smallest of the patch, the
// delta packet and the plain packet by the choice that
// docs/state_stream_format.md gives, with stream headers of 3 bytes for a
// baseline at most 255 states back, 4 (delta) or 5 (patch) beyond, and 7 for
// a plain packet of the first 16384 states. Two splitmix64 draws per sample
// from --seed: a draw below LOSS out of 100 loses the packet, the second its
// acknowledgement, which reaches the sender TICKS samples after its state
// was sent.
// Plain packets go with `shipped`, the dictionary the report would have a
// peer hold.
struct LinkModel {
  std::vector<std::uint64_t> sizes;
  std::uint64_t plain = 0;
  std::uint64_t delta = 0;
  std::uint64_t patch = 0;
  std::uint64_t arrived = 0;
};

LinkModel model_link(const std::vector<std::string>& states,
                     std::uint64_t ticks, unsigned loss, std::uint64_t seed,
                     const Network::StatePacketDictionary& shipped) {
  const Network::StatePacketDictionary none(std::string(), 3);
  Network::StatePacketCompressor compressor(none);
  Network::StatePacketCompressor plain_compressor(shipped);
  const std::uint64_t history = ticks + 64;
  LinkModel link;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> in_flight;  // at, seq
  bool acknowledged = false;
  std::uint64_t newest = 0;
  Network::SplitMix64 random(seed);
  std::string packet;
  for (std::uint64_t i = 0; i < states.size(); ++i) {
    for (const auto& [at, sequence] : in_flight) {
      if (at == i && (!acknowledged || sequence > newest)) {
        acknowledged = true;
        newest = sequence;
      }
    }
    const std::uint64_t plain_header = 7 + (i >= 16384 ? 1 : 0);
    plain_compressor.compress(states[i], packet);
    const std::uint64_t plain = packet.size() + plain_header;
    std::uint64_t size = plain;
    bool based = false;
    bool patched_kind = false;
    if (acknowledged && i - newest <= history && i - newest <= 8191) {
      based = true;
      const std::string& state = states[i];
      const std::uint64_t distance = i - newest;
      std::string patch(state.size() + 16, '\0');
      const std::size_t patched = Network::StatePatch::encode(
          state, states[newest], patch.data(), patch.size());
      const std::uint64_t patch_size = patched + (distance <= 255 ? 3 : 5);
      if (patched <= 16) {
        size = patch_size;
        patched_kind = true;
      } else {
        compressor.compress_delta(state, states[newest], packet);
        size = packet.size() + (distance <= 255 ? 3 : 4);
        if (patched != Network::StatePatch::NO_PATCH && patch_size <= size) {
          size = patch_size;
          patched_kind = true;
        }
        if (size * 4 > state.size() && plain < size) based = false;
      }
    }
    if (!based) {
      size = plain;
      ++link.plain;
    } else {
      ++(patched_kind ? link.patch : link.delta);
    }
    link.sizes.push_back(size);
    const bool packet_lost = random.below(100) < loss;
    const bool acknowledgement_lost = random.below(100) < loss;
    if (packet_lost) continue;
    ++link.arrived;
    if (!acknowledgement_lost) in_flight.emplace_back(i + ticks, i);
  }
  return link;
}

TEST_F(EvaluateDeltaTest, LinkRowsAreThoseOfTheModel) {
  const struct {
    std::uint64_t ticks;
    unsigned loss;
    std::uint64_t seed;
    std::vector<std::string> options;
    std::size_t first;
  } cases[] = {
      {1, 0, 0, {}, 0},
      {6, 0, 0, {"--skip=100"}, 100},
      {300, 0, 0, {}, 0},    // 4-byte headers
      {65535, 0, 0, {}, 0},  // every packet plain
      {6, 20, 7, {}, 0},
      {3, 50, 1, {"--train=2048", "--train-samples=100"}, 100},
      {2, 99, 5, {}, 0},
  };
  for (const auto& c : cases) {
    const std::string link =
        "--link=" + std::to_string(c.ticks) + "," + std::to_string(c.loss);
    SCOPED_TRACE(link + " --seed=" + std::to_string(c.seed));
    std::vector<std::string> args = c.options;
    args.insert(args.end(),
                {"--json", link, "--seed=" + std::to_string(c.seed), log_path});
    const bool trained = !c.options.empty() && c.options[0] == "--train=2048";
    if (trained) {
      args.insert(args.begin(), "--output-dir=" + dir.path());
    } else {
      const std::string raw = tarnwick_test::train_with_zdict(
                                  tarnwick_test::world_states(300, 9), 2048)
                                  .dictionary;
      tarnwick_test::write_file(dir.file("world.dict"), raw);
      args.push_back(dir.file("world.dict"));
    }
    const TestProcess::Result result = evaluate(args);
    ASSERT_EQ(result.status, 0) << result.err;
    // The one dictionary of the report, which a peer would be given.
    const Network::StatePacketDictionary shipped(
        Network::read_state_dictionary_file(
            dir.file(trained ? "2048.dict" : "world.dict")));
    const Json report = JsonParser(result.out).document();
    const Json& row = report["rows"].items.back();
    const std::vector<std::string> evaluated(
        log.begin() + static_cast<std::ptrdiff_t>(c.first), log.end());
    const LinkModel expected =
        model_link(evaluated, c.ticks, c.loss, c.seed, shipped);
    EXPECT_EQ(row["dictionary"].text, "link " + std::to_string(c.ticks) + " " +
                                          std::to_string(c.loss) + "%");
    EXPECT_EQ(row["kind"].text, "link");
    EXPECT_EQ(row["ticks"].whole(), c.ticks);
    EXPECT_EQ(row["loss"].whole(), c.loss);
    EXPECT_TRUE(row["lag"].is_null());
    EXPECT_TRUE(row["id"].is_null());
    EXPECT_EQ(row["packets"].whole(), evaluated.size());
    EXPECT_EQ(row["packet_bytes"].whole(), total(expected.sizes));
    EXPECT_EQ(row["p50_packet_bytes"].whole(),
              nearest_rank(expected.sizes, 50));
    EXPECT_EQ(row["p99_packet_bytes"].whole(),
              nearest_rank(expected.sizes, 99));
    EXPECT_EQ(row["plain_packets"].whole(), expected.plain);
    EXPECT_EQ(row["delta_packets"].whole(), expected.delta);
    EXPECT_EQ(row["patch_packets"].whole(), expected.patch);
    EXPECT_EQ(row["plain_packets"].whole() + row["delta_packets"].whole() +
                  row["patch_packets"].whole(),
              evaluated.size());
    EXPECT_EQ(row["arrived_packets"].whole(), expected.arrived);
    EXPECT_GT(row["compress_mb_per_s"].number, 0);
    for (const Json& other : report["rows"].items) {
      if (&other == &row) continue;
      EXPECT_TRUE(other["ticks"].is_null()) << other["dictionary"].text;
      EXPECT_TRUE(other["loss"].is_null());
      EXPECT_TRUE(other["plain_packets"].is_null());
      EXPECT_TRUE(other["delta_packets"].is_null());
      EXPECT_TRUE(other["patch_packets"].is_null());
    }
  }
}

// Without loss, "link K 0%" is at most "delta K" with the header on every
// packet, but for the first K states, which go plain for want of an
// acknowledgement: each of the others is the delta packet or a smaller one.
TEST_F(EvaluateDeltaTest, ALosslessLinkIsTheDeltaRowPlusItsHeaders) {
  for (const std::uint64_t k : {1U, 6U, 40U}) {
    SCOPED_TRACE(k);
    const std::string lag = std::to_string(k);
    const TestProcess::Result result = evaluate(
        {"--json", "--delta=" + lag, "--link=" + lag, log_path, log_path});
    ASSERT_EQ(result.status, 0) << result.err;
    const Json report = JsonParser(result.out).document();
    const std::vector<Json>& rows = report["rows"].items;
    ASSERT_EQ(rows.size(), 5u);
    const Json& delta = rows[3];
    const Json& link = rows[4];
    ASSERT_EQ(delta["kind"].text, "delta");
    ASSERT_EQ(link["kind"].text, "link");
    // The delta row's first K states go against an empty baseline.
    // The first k go plain with the one dictionary given: the log itself.
    const Network::StatePacketDictionary shipped(
        Network::read_state_dictionary_file(log_path));
    const std::vector<std::uint64_t> plain = plain_sizes(0, k, shipped);
    const std::vector<std::uint64_t> unbased = delta_sizes(0, k, k, 3);
    // The link sends the delta packet or a smaller one.
    EXPECT_LE(link["packet_bytes"].whole() + total(unbased),
              delta["packet_bytes"].whole() + total(plain) + 7 * k +
                  3 * (log.size() - k));
    EXPECT_GE(link["plain_packets"].whole(), k);
    EXPECT_EQ(link["arrived_packets"].whole(), log.size());
  }
}

TEST_F(EvaluateDeltaTest, OneSeedOneLink) {
  std::vector<std::uint64_t> arrived;
  for (const char* seed : {"--seed=4", "--seed=4", "--seed=5"}) {
    const TestProcess::Result result =
        evaluate({"--json", "--link=4,30", seed, log_path, log_path});
    ASSERT_EQ(result.status, 0) << result.err;
    const Json row = JsonParser(result.out).document()["rows"].items.back();
    arrived.push_back(row["arrived_packets"].whole());
    // 600 packets, each lost with probability 0.3: within 6 sigma of 420.
    EXPECT_NEAR(static_cast<double>(arrived.back()), 420, 6 * 11.3);
  }
  EXPECT_EQ(arrived[0], arrived[1]);
  EXPECT_NE(arrived[0], arrived[2]);
}

}  // namespace
