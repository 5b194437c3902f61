// tarnwick-evaluate-dictionary run as its users run it: the real binary, its
// exit status, its two output streams and the dictionary files it writes.
// Expected figures come from the library's own packet classes and from zstd
// called here, never from the tool's code.

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "network/state_packets.h"
#include "network/state_samples.h"
#include "tests/support/expectations.h"
#include "tests/support/json.h"
#include "tests/support/log_oracle.h"
#include "tests/support/process.h"
#include "tests/support/samples.h"
#include "tests/support/sanitizers.h"
#include "tests/support/scratch.h"
#include "tests/support/terminal.h"
#include "tests/support/zstd.h"

namespace {

using tarnwick_test::Json;
using tarnwick_test::JsonParser;
using tarnwick_test::log_content;
using tarnwick_test::random_bytes;
using tarnwick_test::read_file;
using tarnwick_test::TempDir;
using tarnwick_test::train_with_zdict;
using tarnwick_test::write_file;
using tarnwick_test::zstd_frame;

// Both paths come from macros set by the build. TOOL is also handed over as argv[0], so the usage,
// the warnings and the failures are all expected to begin with this very string.
const std::string TOOL = TARNWICK_EVALUATE_DICTIONARY;
const std::string COMPILER = TARNWICK_COMPILE_DICTIONARY;

// Compared byte for byte: the help must begin with this text and a usage error must end with it. A
// new option in the synopsis therefore has to be added here too, or every case of UsageTest fails.
std::string usage_text(const std::string& program) {
  return "Usage: " + program +
         " [--skip=N] [--max-samples=N] [--level=N] [--jobs=N]"
         " [--delta[=LAG]] [--link=TICKS[,LOSS]] [--seed=N] [--json]"
         " LOG DICTIONARY...\n"
         "       " +
         program +
         " [options] --train=SIZE[,SIZE...] [--train-samples=N]"
         " [--tune] [--output-dir=DIR] LOG\n";
}

// Binary entity snapshots of varying length with shared structure, an empty
// one now and then: a dictionary helps them, and the evaluation must count
// the empty ones as packets too.
std::vector<std::string> state_samples(std::size_t count) {
  std::vector<std::string> samples;
  // A fixed seed makes every run produce the same samples. They are drawn one after another, so a
  // longer list begins with the shorter one: the first 900 of 4100 samples are the first 900 of
  // 1201.
  std::uint64_t state = 99;
  const auto next = [&state] {
    state = state * 6364136223846793005u + 1442695040888963407u;
    // The low bits of such a generator are weak, so the upper 31 are taken. They fit an unsigned
    // int, and the multiplication above wraps modulo 2^64 as intended for unsigned values.
    return static_cast<unsigned>(state >> 33);
  };
  for (std::size_t i = 0; i < count; ++i) {
    std::string sample;
    // Indexes 7, 108, 209 and so on stay empty. With 1201 samples that makes twelve, the last at
    // 1118; the range 950 to 1152 used below holds two of them, 1017 and 1118.
    if (i % 101 != 7) {
      sample = "\xA5SNAP";
      const unsigned entities = 1 + next() % 12;
      for (unsigned e = 0; e < entities; ++e) {
        sample += "entity:" + std::to_string(1000 + next() % 40) +
                  ";kind=" + (next() % 3 ? "player" : "crate") +
                  ";pos=" + std::to_string(next() % 4096) + "," +
                  std::to_string(next() % 4096) +
                  ";hp=" + std::to_string(next() % 100) + "|";
      }
    }
    samples.push_back(sample);
  }
  return samples;
}

// ---- What the report must say, computed independently ----

struct Expected {
  std::string name;
  std::string id;  // empty: none
  // Size of the dictionary once unpacked, not of the file: a packed and a plain file of one
  // dictionary expect the same figure here.
  std::uint64_t dictionary_bytes = 0;
  // Equal to dictionary_bytes for a dictionary read from a file. For a trained one the test
  // overwrites it with the size asked for, which the trained result may fall short of.
  std::uint64_t capacity = 0;
  std::vector<std::uint64_t> sizes;  // per packet
  std::uint64_t total() const {
    std::uint64_t sum = 0;
    for (const std::uint64_t size : sizes) sum += size;
    return sum;
  }
};

// Takes its own copy because it sorts, while callers still need the sizes in packet order. For 203
// sizes p50 is rank ceil(101.5) = 102, the element at index 101, and p99 is rank ceil(200.97) =
// 201, at index 200. The list must not be empty.
std::uint64_t nearest_rank(std::vector<std::uint64_t> sizes, double p) {
  std::sort(sizes.begin(), sizes.end());
  const auto rank = static_cast<std::size_t>(
      std::ceil(p / 100 * static_cast<double>(sizes.size())));
  // Ranks count from 1. The lower bound keeps a rank of zero, as p = 0 would give, from wrapping
  // around to a huge index.
  return sizes[std::max<std::size_t>(rank, 1) - 1];
}

// A raw packet is the sample itself, so the total of this row is also the number of state bytes,
// and an empty sample counts as a packet of size zero.
Expected raw_row(const std::vector<std::string>& samples) {
  Expected row{"raw", "", 0, 0, {}};
  for (const std::string& sample : samples) row.sizes.push_back(sample.size());
  return row;
}

// Each sample alone, in the packet form but without a dictionary: zstd's
// frame with the content size and without checksum or dictionary id, its
// magic left off.
Expected no_dictionary_row(const std::vector<std::string>& samples, int level) {
  Expected row{"no dictionary", "", 0, 0, {}};
  const std::unique_ptr<ZSTD_CCtx, tarnwick_test::CCtxFree> context(
      ZSTD_createCCtx());
  // Parameters set on a context stay in force for every later ZSTD_compress2 call, so they are set
  // once, before the loop. Each call still starts a new frame that shares no history with the
  // sample before it.
  ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(context.get(), ZSTD_c_contentSizeFlag, 1);
  ZSTD_CCtx_setParameter(context.get(), ZSTD_c_checksumFlag, 0);
  for (const std::string& sample : samples) {
    // With a buffer of this size a single call always has room to finish the frame, even for data
    // that does not compress. An empty sample also gets a non-empty buffer, as its frame still has
    // a header and a block.
    std::string frame(ZSTD_compressBound(sample.size()), '\0');
    const std::size_t size =
        ZSTD_compress2(context.get(), frame.data(), frame.size(), sample.data(),
                       sample.size());
    EXPECT_FALSE(ZSTD_isError(size));
    row.sizes.push_back(size - 4);
  }
  return row;
}

// The expected figures for one dictionary, measured by compressing each sample with the library's
// classes. `raw` must be the unpacked dictionary, since the id and both sizes are taken from it,
// and `level` must be the one the tool is run with. The compressor is built from the dictionary
// and declared after it, so it is destroyed first.
Expected packet_row(const std::string& name, const std::string& raw,
                    const std::vector<std::string>& samples, int level) {
  const Network::StatePacketDictionary dictionary(raw, level);
  Network::StatePacketCompressor compressor(dictionary);
  Expected row{
      name, Network::state_dictionary_id(raw), raw.size(), raw.size(), {}};
  for (const std::string& sample : samples) {
    row.sizes.push_back(compressor.compress(sample).size());
  }
  return row;
}

// The smallest capacity within 1% of the best mean packet, earliest on a tie.
std::string expected_choice(const std::vector<Expected>& dictionaries) {
  // Totals stand in for means here: every row covers the same packets, so a ratio of totals is the
  // ratio of the means. The list must hold at least one row, because the result is read through
  // `chosen`.
  std::uint64_t best = UINT64_MAX;
  for (const Expected& row : dictionaries) best = std::min(best, row.total());
  const Expected* chosen = nullptr;
  for (const Expected& row : dictionaries) {
    // Whole numbers avoid rounding at the limit. With a best total of 10000, a row of 10100 gives
    // 100 * 100 = 10000 and is within, while 10101 gives 10100 and is not. The subtraction cannot
    // wrap, as `best` is the minimum.
    const bool within = (row.total() - best) * 100 <= best;
    // The strict comparison keeps the earlier row when two capacities are equal. The best row
    // itself is always within the limit, so something is chosen.
    if (within && (!chosen || row.capacity < chosen->capacity)) chosen = &row;
  }
  return chosen->name;
}

// Checks one JSON row against independently computed figures. `baseline` is the row without a
// dictionary, against which savings are counted; passing it as `expected` too checks that its own
// saving is zero. Both need at least one packet, and the baseline a total above zero, because they
// are divided by.
void expect_row(const Json& row, const Expected& expected,
                const Expected& baseline) {
  SCOPED_TRACE(expected.name);
  const double packets = static_cast<double>(expected.sizes.size());
  EXPECT_EQ(row["dictionary"].text, expected.name);
  if (expected.id.empty()) {
    EXPECT_TRUE(row["id"].is_null());
  } else {
    EXPECT_EQ(row["id"].text, expected.id);
  }
  EXPECT_EQ(row["dictionary_bytes"].whole(), expected.dictionary_bytes);
  EXPECT_EQ(row["packets"].whole(), expected.sizes.size());
  EXPECT_EQ(row["packet_bytes"].whole(), expected.total());
  EXPECT_EQ(row["p50_packet_bytes"].whole(), nearest_rank(expected.sizes, 50));
  EXPECT_EQ(row["p99_packet_bytes"].whole(), nearest_rank(expected.sizes, 99));
  // EXPECT_DOUBLE_EQ allows a difference of only four units in the last place, so the JSON has to
  // carry the mean at nearly full double precision. A figure rounded for display would fail.
  EXPECT_DOUBLE_EQ(row["mean_packet_bytes"].number,
                   static_cast<double>(expected.total()) / packets);
  // Converted before subtracting: the raw row is larger than the baseline, and the difference of
  // the unsigned totals would wrap instead of turning negative.
  const double saving = static_cast<double>(baseline.total()) -
                        static_cast<double>(expected.total());
  EXPECT_DOUBLE_EQ(row["saving_bytes_per_packet"].number, saving / packets);
  EXPECT_NEAR(row["saving_percent"].number,
              100 * saving / static_cast<double>(baseline.total()), 1e-9);
}

// What the tool says of a DICTIONARY file that zstd takes as raw content.
std::string raw_content_warning(const std::string& path) {
  // The tool's messages start with argv[0], which evaluate() sets to TOOL unless told otherwise.
  // The path must be spelled as on the command line.
  return TOOL + ": warning: " + path +
         ": not in zstd's dictionary format, used as raw content\n";
}

// Whether a row of the text report holds a field such as "-6.6%".
bool has_negative_percent(const std::string& row) {
  std::istringstream fields(row);
  for (std::string field; fields >> field;) {
    // The point must be the third character from the end, which leaves one character between it
    // and the percent sign. For "-6.6%" the size is 5 and the point is at 2, and 2 + 3 = 5.
    // "-6.66%" has size 6 and is refused.
    const std::size_t point = field.find('.');
    if (field.size() >= 5 && field.front() == '-' && field.back() == '%' &&
        point != std::string::npos && point + 3 == field.size() &&
        std::all_of(field.begin() + 1, field.end() - 1, [](char c) {
          return c == '.' || (c >= '0' && c <= '9');
        })) {
      return true;
    }
  }
  return false;
}

class EvaluateDictionaryTest : public ::testing::Test {
 protected:
  // Not a multiple of four, so the default split has to round: 1201 * 3 / 4 is 900, leaving 301
  // samples to evaluate. The failure case with --skip=1201 also relies on this number, and must
  // change with it.
  static constexpr std::size_t SAMPLE_COUNT = 1201;

  // Runs before each test, on a fixture of its own, so a test may replace the samples or the log
  // without touching the others. The log is stored as a zstd frame.
  void SetUp() override {
    samples = state_samples(SAMPLE_COUNT);
    log_path = dir.file("states.log");
    write_file(log_path, zstd_frame(log_content(samples)));
  }

  // Always executes TOOL; `program` changes only argv[0], the name the tool sees for itself.
  // Standard output and standard error are captured apart, and neither is a terminal.
  TestProcess::Result evaluate(const std::vector<std::string>& args,
                               const std::string& program = TOOL) const {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    return TestProcess::run(TOOL, argv);
  }

  // A trained raw dictionary of the first `count` samples.
  std::string trained(std::size_t count, std::size_t capacity) const {
    // `count` must not exceed the number of samples, or the range runs past the end. A training
    // error is recorded as a failure without ending the test, so the caller goes on with whatever
    // dictionary came back.
    const tarnwick_test::Trained result = train_with_zdict(
        std::vector<std::string>(samples.begin(),
                                 samples.begin() + static_cast<long>(count)),
        capacity);
    EXPECT_EQ(result.error, "");
    return result.dictionary;
  }

  // Mirrors --skip and --max-samples: a count beyond the end is cut down, so slice(1000, 4100) of
  // 4100 samples gives 3100. `from` must not exceed the number of samples, because the unsigned
  // difference would wrap.
  std::vector<std::string> slice(std::size_t from, std::size_t count) const {
    const auto begin = samples.begin() + static_cast<long>(from);
    return std::vector<std::string>(
        begin,
        begin + static_cast<long>(std::min(count, samples.size() - from)));
  }

  void expect_failure(const TestProcess::Result& result,
                      const std::string& message,
                      const std::string& program = TOOL) const {
    TestProcess::expect_tool_failure(result, program, message);
  }

  TempDir dir;
  std::vector<std::string> samples;
  std::string log_path;
};

// ---- The first form ----

TEST_F(EvaluateDictionaryTest, JsonMatchesTheLibrarysPackets) {
  // A packed and a raw file of one dictionary (a tie: the first is chosen), a
  // smaller one, and a raw-content dictionary that a random prefix makes
  // larger while hardly helping.
  const std::string big = trained(900, 4096);
  // Trained from the same 900 samples as the larger one. The evaluated range starts at 950, so
  // neither dictionary has seen the samples it is measured on.
  const std::string small = trained(900, 1024);
  std::string content;
  for (std::size_t i = 0; i < 20; ++i) content += samples[i];
  const std::string padded = random_bytes(3000, 5) + content;
  write_file(dir.file("big.dict"), zstd_frame(big, 19));
  write_file(dir.file("big.raw"), big);
  write_file(dir.file("small.dict"), zstd_frame(small, 19));
  write_file(dir.file("padded.raw"), padded);
  write_file(dir.file("content.raw"), content);

  // Differs from the tool's default of 3, so the figures can only match if --level takes effect.
  constexpr int LEVEL = 5;
  const std::vector<std::string> evaluated = slice(950, 203);
  const struct {
    std::string name;
    std::string raw;
    bool raw_content;  // not in zstd's dictionary format
  } files[] = {{"big.dict", big, false},
               {"big.raw", big, false},
               {"small.dict", small, false},
               {"padded.raw", padded, true},
               {"content.raw", content, true}};
  std::vector<std::string> args = {
      "--json",    "--skip=950", "--max-samples=203",
      "--level=5", "--jobs=3",   log_path};
  std::vector<Expected> dictionaries;
  std::string warnings;
  for (const auto& file : files) {
    args.push_back(dir.file(file.name));
    // The row is named by the path as given on the command line. Arguments, expected rows and
    // warnings are built in the same loop because the tool must keep all three in command-line
    // order.
    dictionaries.push_back(
        packet_row(dir.file(file.name), file.raw, evaluated, LEVEL));
    if (file.raw_content) warnings += raw_content_warning(dir.file(file.name));
  }

  const TestProcess::Result result = evaluate(args);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, warnings) << "stderr is no terminal: no progress";
  const Json report = JsonParser(result.out).document();
  EXPECT_EQ(report["log"].text, log_path);
  EXPECT_EQ(report["level"].whole(), 5u);
  EXPECT_EQ(report["first_sample"].whole(), 950u);
  EXPECT_TRUE(report["training_samples"].is_null());
  EXPECT_EQ(report["evaluated_samples"].whole(), 203u);

  const Expected raw = raw_row(evaluated);
  const Expected baseline = no_dictionary_row(evaluated, LEVEL);
  const std::vector<Json>& rows = report["rows"].items;
  // Two fixed rows come first, raw and without a dictionary, then one for each dictionary. The
  // index 2 + i used below depends on this, hence a check that stops the test.
  ASSERT_EQ(rows.size(), 2 + dictionaries.size());
  expect_row(rows[0], raw, baseline);
  expect_row(rows[1], baseline, baseline);
  for (std::size_t i = 0; i < dictionaries.size(); ++i) {
    expect_row(rows[2 + i], dictionaries[i], baseline);
    EXPECT_EQ(rows[2 + i]["capacity"].whole(), dictionaries[i].capacity);
    // Speeds differ from run to run, so no more can be asked than that something was measured.
    EXPECT_GT(rows[2 + i]["compress_mb_per_s"].number, 0);
    EXPECT_GT(rows[2 + i]["decompress_mb_per_s"].number, 0);
    EXPECT_TRUE(rows[2 + i]["training_seconds"].is_null());
    // The type is checked apart from the value because the next line compares text only, and a
    // JSON string "true" would satisfy that as well as the boolean.
    EXPECT_EQ(rows[2 + i]["raw_content"].type, Json::BOOL);
    EXPECT_EQ(rows[2 + i]["raw_content"].text == "true", files[i].raw_content);
  }
  EXPECT_TRUE(rows[0]["raw_content"].is_null());
  EXPECT_TRUE(rows[1]["raw_content"].is_null());
  std::uint64_t state_bytes = 0;
  for (const std::string& sample : evaluated) state_bytes += sample.size();
  // State bytes are counted before compression, so every row must report the same sum, whatever
  // its dictionary.
  for (const Json& row : rows) {
    EXPECT_EQ(row["state_bytes"].whole(), state_bytes);
  }
  EXPECT_TRUE(rows[0]["compress_mb_per_s"].is_null());
  EXPECT_EQ(report["choice"]["dictionary"].text, expected_choice(dictionaries));
}

TEST_F(EvaluateDictionaryTest, TextShowsTheSameRowsAndTheChoice) {
  // Raw-content dictionaries: on these samples a random prefix makes the
  // first one larger without changing a packet, so the best (the first, on
  // the tie) is not the smallest within 1% of it.
  std::string content;
  for (std::size_t i = 0; i < 20; ++i) content += samples[i];
  const std::string padded = random_bytes(3000, 5) + content;
  write_file(dir.file("padded.raw"), padded);
  write_file(dir.file("content.raw"), content);
  const std::vector<std::string> evaluated = slice(950, 203);
  const std::vector<Expected> dictionaries = {
      packet_row(dir.file("padded.raw"), padded, evaluated, 5),
      packet_row(dir.file("content.raw"), content, evaluated, 5)};
  // The premise of the test. Both dictionaries produce equal totals, so both lie within 1% of the
  // best, and the choice must fall on content.raw, which is second but 3000 bytes smaller. If a
  // change to the samples breaks the tie, this stops the test before it misleads.
  ASSERT_EQ(dictionaries[0].total(), dictionaries[1].total());

  const TestProcess::Result result =
      evaluate({"--skip=950", "--max-samples=203", "--level=5", log_path,
                dir.file("padded.raw"), dir.file("content.raw")});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, raw_content_warning(dir.file("padded.raw")) +
                            raw_content_warning(dir.file("content.raw")));

  std::vector<std::string> lines;
  ASSERT_NO_FATAL_FAILURE(tarnwick_test::split_lines(result.out, lines));
  // One summary line, one line of headings, two rows without a dictionary, two with one, and the
  // choice. The fixed indexes below rely on this count.
  ASSERT_EQ(lines.size(), 7u) << result.out;
  // rfind with position 0 looks at the start of the line only, so comparing its result with 0 asks
  // whether the line begins with the text. The rest of the line is left open.
  EXPECT_EQ(lines[0].rfind(log_path + ": " + std::to_string(evaluated.size()) +
                               " samples evaluated",
                           0),
            0u)
      << lines[0];
  EXPECT_EQ(lines[1].rfind("dictionary", 0), 0u);
  EXPECT_EQ(lines[2].rfind("raw ", 0), 0u);
  EXPECT_EQ(lines[3].rfind("no dictionary ", 0), 0u);
  // Raw states are larger than compressed ones: a negative saving, shown so.
  EXPECT_TRUE(has_negative_percent(lines[2])) << lines[2];
  for (std::size_t i = 0; i < dictionaries.size(); ++i) {
    const std::string& line = lines[4 + i];
    ASSERT_EQ(line.rfind(dictionaries[i].name + " ", 0), 0u) << line;
    // Columns are padded with spaces, so the id starts at the first other character after the
    // name.
    const std::size_t id =
        line.find_first_not_of(' ', dictionaries[i].name.size());
    // Seventeen characters are sixteen of id and the space that ends it, so a longer id in the
    // report does not pass as its own prefix.
    EXPECT_EQ(line.compare(id, 17, dictionaries[i].id + " "), 0) << line;
    // The spaces on both sides make the mean a whole field: " 45.6 " is not found inside "145.6".
    // One decimal is the precision the table shows.
    char mean[32];
    std::snprintf(mean, sizeof(mean), " %.1f ",
                  static_cast<double>(dictionaries[i].total()) /
                      static_cast<double>(evaluated.size()));
    EXPECT_NE(line.find(mean), std::string::npos) << line << " lacks" << mean;
  }
  const std::string chosen = expected_choice(dictionaries);
  EXPECT_EQ(chosen, dir.file("content.raw"));
  EXPECT_EQ(lines[6].rfind("smallest capacity within 1% of the best: " +
                               chosen + " (capacity ",
                           0),
            0u)
      << lines[6];
}

// zstd takes any bytes that do not begin with its dictionary magic, and any
// shorter than 8, as raw content: a log given by mistake loads. Each such
// file is warned of, once, in order, and its JSON row says so.
TEST_F(EvaluateDictionaryTest, WarnsOfEachFileTakenAsRawContent) {
  // Stored both plain and packed below. The packed file starts with zstd's frame magic rather than
  // the dictionary magic, yet no warning is expected for it, since what counts is the dictionary
  // inside.
  const std::string trained_raw = trained(900, 1024);
  const struct {
    const char* name;
    std::string bytes;
    bool raw_content;
  } files[] = {
      {"trained.raw", trained_raw, false},
      {"trained.dict", zstd_frame(trained_raw, 19), false},
      {"empty.raw", "", true},
      {"short-magic.raw", std::string("\x37\xA4\x30\xEC\0\0\0", 7), true},
      {"the.log", read_file(log_path), true},
  };
  std::vector<std::string> args = {"--json", "--skip=1000", log_path};
  std::string warnings;
  for (const auto& file : files) {
    write_file(dir.file(file.name), file.bytes);
    args.push_back(dir.file(file.name));
    if (file.raw_content) warnings += raw_content_warning(dir.file(file.name));
  }
  const TestProcess::Result result = evaluate(args);
  ASSERT_EQ(result.status, 0) << result.err;
  // Compares the whole of standard error, so a missing, repeated or misplaced warning fails, as
  // does one for either trained file.
  EXPECT_EQ(result.err, warnings);
  const Json report = JsonParser(result.out).document();
  const std::vector<Json>& rows = report["rows"].items;
  ASSERT_EQ(rows.size(), 2 + std::size(files));
  for (std::size_t i = 0; i < std::size(files); ++i) {
    SCOPED_TRACE(files[i].name);
    EXPECT_EQ(rows[2 + i]["raw_content"].type, Json::BOOL);
    EXPECT_EQ(rows[2 + i]["raw_content"].text == "true", files[i].raw_content);
  }
}

TEST_F(EvaluateDictionaryTest, ThreadsSplittingTheSamplesChangeNoFigure) {
  // Enough samples for each row to be measured in stretches on many threads.
  samples = state_samples(4100);
  // SetUp has already written a log of 1201 samples, so it has to be written again for the new
  // list. Skipping 1000 of the 4100 leaves 3100 to evaluate.
  write_file(log_path, zstd_frame(log_content(samples)));
  const std::string dictionary = trained(900, 2048);
  write_file(dir.file("d.dict"), dictionary);
  const std::vector<std::string> evaluated = slice(1000, samples.size());
  const Expected baseline = no_dictionary_row(evaluated, 3);
  const Expected expected =
      packet_row(dir.file("d.dict"), dictionary, evaluated, 3);
  // Both runs are held to the same independently computed rows, so they also agree with each
  // other. A sample lost or counted twice where two threads' shares meet would show in the packet
  // count or the total.
  for (const char* jobs : {"--jobs=1", "--jobs=7"}) {
    SCOPED_TRACE(jobs);
    const TestProcess::Result result =
        evaluate({"--json", jobs, "--skip=1000", log_path, dir.file("d.dict")});
    ASSERT_EQ(result.status, 0) << result.err;
    const Json report = JsonParser(result.out).document();
    const std::vector<Json>& rows = report["rows"].items;
    ASSERT_EQ(rows.size(), 3u);
    expect_row(rows[1], baseline, baseline);
    expect_row(rows[2], expected, baseline);
  }
}

// ---- The second form ----

TEST_F(EvaluateDictionaryTest, TrainsTheCompilersDictionaries) {
  const std::string out_dir = dir.file("dictionaries");
  // The directory has to exist beforehand: the tool reports a missing --output-dir as an error and
  // does not create it.
  ASSERT_EQ(::mkdir(out_dir.c_str(), 0755), 0);
  // The default split: the first floor(3n/4) samples train.
  const std::size_t training = SAMPLE_COUNT * 3 / 4;
  const TestProcess::Result result =
      evaluate({"--train=4096,1024", "--output-dir=" + out_dir, "--json",
                "--jobs=2", log_path});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  const Json report = JsonParser(result.out).document();
  EXPECT_EQ(report["training_samples"].whole(), training);
  EXPECT_EQ(report["first_sample"].whole(), training);
  EXPECT_EQ(report["evaluated_samples"].whole(), SAMPLE_COUNT - training);

  // The count is larger than what remains, so slice() cuts it to the 301 samples after the
  // training ones.
  const std::vector<std::string> evaluated = slice(training, SAMPLE_COUNT);
  const std::vector<Json>& rows = report["rows"].items;
  ASSERT_EQ(rows.size(), 4u);
  const Expected baseline = no_dictionary_row(evaluated, 3);
  for (const char* size : {"4096", "1024"}) {
    SCOPED_TRACE(size);
    const std::string file = out_dir + "/" + size + ".dict";
    const std::string compiled = dir.file(std::string("compiled-") + size);
    // The compiler is limited to the same first 900 samples and the same size, so its file must
    // equal the tool's to the byte. It writes outside out_dir, so neither program can overwrite
    // the other's file.
    const TestProcess::Result compiler = TestProcess::run(
        COMPILER, {COMPILER, "--max-samples=" + std::to_string(training),
                   std::string("--dict-size=") + size, log_path, compiled});
    ASSERT_EQ(compiler.status, 0) << compiler.err;
    // Comparing inside EXPECT_TRUE keeps two binary files out of the failure message.
    EXPECT_TRUE(read_file(file) == read_file(compiled))
        << "not the compiler's dictionary file";

    // Rows follow the order of the --train list, larger size first, and not the order of capacity.
    const Json& row = rows[std::string(size) == "4096" ? 2 : 3];
    const std::string raw = Network::read_state_dictionary_file(file);
    // A trained row is named by its size alone, with the path in a separate field. Its
    // dictionary_bytes is the real size of the dictionary, while the capacity, set on the next
    // line, is the size requested.
    Expected expected = packet_row(size, raw, evaluated, 3);
    expected.capacity = std::stoull(size);
    expect_row(row, expected, baseline);
    EXPECT_EQ(row["capacity"].whole(), expected.capacity);
    EXPECT_EQ(row["file"].text, file);
    // A short training may be measured as zero, so zero is allowed.
    EXPECT_GE(row["training_seconds"].number, 0);
  }
}

TEST_F(EvaluateDictionaryTest, SkipAndLimitApplyAfterTheTrainingSamples) {
  const TestProcess::Result result =
      evaluate({"--train=1024", "--train-samples=600", "--skip=100",
                "--max-samples=50", "--json", log_path});
  ASSERT_EQ(result.status, 0) << result.err;
  const Json report = JsonParser(result.out).document();
  EXPECT_EQ(report["training_samples"].whole(), 600u);
  // 600 training samples plus 100 skipped: evaluation starts at index 700 and, with the limit of
  // 50, ends at 749.
  EXPECT_EQ(report["first_sample"].whole(), 700u);
  const std::vector<std::string> evaluated = slice(700, 50);
  const Json& row = report["rows"].items.at(2);
  // Training here on exactly the first 600 samples ties the tool to the same set: the id is
  // computed from the dictionary's bytes, so training on other samples would give another id as
  // well as other packet sizes.
  Expected expected = packet_row("1024", trained(600, 1024), evaluated, 3);
  expected.capacity = 1024;
  expect_row(row, expected, no_dictionary_row(evaluated, 3));
}

// ---- Usage and errors ----

struct UsageCase {
  // Becomes part of the test's name in GoogleTest, so it must be unique within the table and use
  // only letters, digits and underscores.
  const char* name;
  std::vector<std::string> args;  // "LOG" stands for the fixture's log
  int status;
};

// GoogleTest finds this by the type of its argument, so it has to stay in the same namespace as
// the struct. Without it, parameters would be printed as raw bytes.
void PrintTo(const UsageCase& param, std::ostream* out) { *out << param.name; }

class UsageTest : public EvaluateDictionaryTest,
                  public ::testing::WithParamInterface<UsageCase> {};

TEST_P(UsageTest, PrintsTheUsageAndNoReport) {
  std::vector<std::string> args = GetParam().args;
  for (std::string& arg : args) {
    // Only a whole argument is replaced here. FailureTest needs placeholders inside longer
    // arguments and expands them differently.
    if (arg == "LOG") arg = log_path;
  }
  const TestProcess::Result result = evaluate(args);
  EXPECT_EQ(result.status, GetParam().status);
  EXPECT_EQ(result.out, "");
  const std::string usage = usage_text(TOOL);
  if (GetParam().status == 0) {
    // The help: the usage first, then the options.
    EXPECT_EQ(result.err.rfind(usage, 0), 0u) << result.err;
    // Help succeeds but still goes to standard error, which leaves standard output empty as in the
    // error cases.
    EXPECT_NE(result.err.find("--output-dir=DIR"), std::string::npos);
    return;
  }
  // getopt_long's own complaint may come first.
  ASSERT_GE(result.err.size(), usage.size()) << result.err;
  // Only the end is compared, so a complaint may come before the usage but nothing may follow it.
  // The size check above keeps the subtraction from wrapping on short output.
  EXPECT_EQ(result.err.substr(result.err.size() - usage.size()), usage);
}

// The two help cases also test order. In one, --help must take effect before the unknown option
// after it is complained about; in the other, -h must be found although it follows a path.
INSTANTIATE_TEST_SUITE_P(
    EvaluateDictionary, UsageTest,
    ::testing::Values(
        UsageCase{"NoArguments", {}, 1}, UsageCase{"NoDictionary", {"LOG"}, 1},
        UsageCase{"TrainWithDictionary", {"--train=1024", "LOG", "LOG"}, 1},
        UsageCase{"TrainWithoutLog", {"--train=1024"}, 1},
        UsageCase{"OutputDirWithoutTrain", {"--output-dir=x", "LOG", "LOG"}, 1},
        UsageCase{
            "TrainSamplesWithoutTrain", {"--train-samples=5", "LOG", "LOG"}, 1},
        UsageCase{"EmptyLogPath", {"", "LOG"}, 1},
        UsageCase{"UnknownOption", {"--bogus", "LOG", "LOG"}, 1},
        UsageCase{"MissingValue", {"LOG", "LOG", "--skip"}, 1},
        UsageCase{"Help", {"--help", "--bogus"}, 0},
        UsageCase{"ShortHelp", {"LOG", "-h"}, 0}),
    [](const ::testing::TestParamInfo<UsageCase>& param) {
      return std::string(param.param.name);
    });

// Every option in the help, each with its default, and each in the man page
// that the help names.
TEST_F(EvaluateDictionaryTest, HelpListsEveryOptionWithItsDefault) {
  // One row for each long option except --help. A new option needs a row here, an entry in the
  // help and one in the man page, or the count at the end or one of the searches fails.
  struct Entry {
    const char* option;  // as the help spells it
    const char* in_man;  // as the man page source spells it
    const char* default_text;
  };
  const std::vector<Entry> entries = {
      {"--skip=N", "\\-\\-skip=", "default 0"},
      {"--max-samples=N", "\\-\\-max\\-samples=", "default 0, all"},
      {"--level=N", "\\-\\-level=", "default 3"},
      {"--jobs=N", "\\-\\-jobs=", "default one per CPU"},
      {"--delta[=LAG]", "\\-\\-delta", "LAG default 1"},
      {"--link=TICKS[,LOSS]", "\\-\\-link=", "LOSS default 0"},
      {"--json", "\\-\\-json", "default a text table"},
      {"--train=SIZE[,SIZE...]", "\\-\\-train=", "default none"},
      {"--train-samples=N", "\\-\\-train\\-samples=", "default 3/4"},
      {"--tune", "\\-\\-tune", "default none"},
      {"--seed=N", "\\-\\-seed=", "default 0"},
      {"--output-dir=DIR", "\\-\\-output\\-dir=", "default none written"},
  };
  const TestProcess::Result result = evaluate({"--help"});
  ASSERT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  const std::string& help = result.err;
  // Located relative to this source file, so the path the compiler put in __FILE__ must still be
  // valid from the directory the test runs in.
  const std::string man = read_file(
      std::string(__FILE__).substr(0, std::string(__FILE__).rfind('/')) +
      "/../man/tarnwick-evaluate-dictionary.1");
  for (const Entry& entry : entries) {
    SCOPED_TRACE(entry.option);
    // Entries start on a new line with two spaces of indent. That, with the value's spelling,
    // keeps --train=SIZE from matching the --train-samples entry or a mention in running text.
    const std::size_t at = help.find("\n  " + std::string(entry.option));
    ASSERT_NE(at, std::string::npos) << help;
    // The entry runs to the next option.
    const std::size_t next = help.find("\n  -", at + 1);
    // Looking only inside the option's own entry stops another option's default from counting. For
    // the last entry `next` is npos, and substr then simply runs to the end of the help.
    EXPECT_NE(help.substr(at, next - at).find(entry.default_text),
              std::string::npos)
        << help.substr(at, next - at);
    EXPECT_NE(man.find(entry.in_man), std::string::npos);
  }
  EXPECT_NE(help.find("\n  -h, --help"), std::string::npos);
  EXPECT_NE(help.find("tarnwick-evaluate-dictionary(1)"), std::string::npos);
  // No option in the help that the table above lacks.
  std::size_t listed = 0;
  // The increment steps past each match, or the search would find the same one forever. The -h,
  // --help entry begins with a single dash, so it is not counted.
  for (std::size_t at = 0; (at = help.find("\n  --", at)) != std::string::npos;
       ++at) {
    ++listed;
  }
  EXPECT_EQ(listed, entries.size()) << help;
}

struct FailureCase {
  const char* name;
  std::vector<std::string> args;  // LOG, DICT: the fixture's files
  std::string message;            // DIR: the scratch directory
};

void PrintTo(const FailureCase& param, std::ostream* out) {
  *out << param.name;
}

class FailureTest : public EvaluateDictionaryTest,
                    public ::testing::WithParamInterface<FailureCase> {};

// Every file a case may name is created each time, so that the one failure under test is the only
// thing wrong. Arguments and expected message go through the same expansion, so the paths in both
// agree.
TEST_P(FailureTest, SaysWhatFailedInOneLine) {
  write_file(dir.file("good.dict"), trained(900, 1024));
  // zstd's dictionary magic with nothing sensible after it.
  write_file(dir.file("bad.dict"),
             std::string("\x37\xA4\x30\xEC", 4) + random_bytes(200, 9));
  write_file(dir.file("not.log"), "not zstd at all");
  ASSERT_EQ(::mkdir(dir.file("taken").c_str(), 0755), 0);
  // A directory under the name of the file to be written: the output directory itself passes the
  // check, and only opening the dictionary file fails.
  ASSERT_EQ(::mkdir(dir.file("taken/1024.dict").c_str(), 0755), 0);
  const std::pair<std::string, std::string> words[] = {
      {"NOTLOG", dir.file("not.log")},
      {"LOG", log_path},
      {"GOOD", dir.file("good.dict")},
      {"BAD", dir.file("bad.dict")},
      {"DIR", dir.path()}};
  // One pass from left to right, so that a scratch path holding a placeholder
  // word (under such a TMPDIR) is never expanded again.
  const auto expand = [&](const std::string& text) {
    std::string expanded;
    for (std::size_t at = 0; at < text.size();) {
      // At each position a placeholder is taken whole or one character is copied. NOTLOG is
      // matched at its N and skipped entirely, so the LOG inside it is never replaced. Matching
      // respects case, so "bad" and "directory" in the messages stay as they are.
      const auto word =
          std::find_if(std::begin(words), std::end(words), [&](const auto& w) {
            return text.compare(at, w.first.size(), w.first) == 0;
          });
      if (word == std::end(words)) {
        expanded += text[at++];
      } else {
        expanded += word->second;
        at += word->first.size();
      }
    }
    return expanded;
  };
  std::vector<std::string> args;
  for (const std::string& arg : GetParam().args) args.push_back(expand(arg));
  expect_failure(evaluate(args), expand(GetParam().message));
}

// Several values sit just past a limit: level 23 is one above zstd's highest, 65536 one above the
// largest 16-bit number, --skip=1201 is the whole log, and 5000 training samples exceed it.
// Messages ending in a system error expect the C library's English wording.
INSTANTIATE_TEST_SUITE_P(
    EvaluateDictionary, FailureTest,
    ::testing::Values(
        FailureCase{"BadSkip", {"--skip=1k", "LOG", "GOOD"}, "bad --skip: 1k"},
        FailureCase{"BadLimit",
                    {"--max-samples=", "LOG", "GOOD"},
                    "bad --max-samples: "},
        FailureCase{"BadTrainList",
                    {"--train=1024,,2048", "LOG"},
                    "bad --train: 1024,,2048"},
        FailureCase{"RepeatedSize",
                    {"--train=1024,1024", "LOG"},
                    "bad --train: 1024,1024"},
        FailureCase{
            "BadJobs", {"--jobs=two", "LOG", "GOOD"}, "bad --jobs: two"},
        FailureCase{
            "BadLevel", {"--level=3x", "LOG", "GOOD"}, "bad --level: 3x"},
        FailureCase{"LevelOutOfRange",
                    {"--level=23", "LOG", "GOOD"},
                    "compression level out of range: 23"},
        FailureCase{"MissingLog",
                    {"DIR/none.log", "GOOD"},
                    "could not open file: DIR/none.log"},
        FailureCase{"NotALog",
                    {"NOTLOG", "GOOD"},
                    "NOTLOG: zstd sample file decompression failed: Unknown "
                    "frame descriptor"},
        FailureCase{"MissingDictionary",
                    {"LOG", "GOOD", "DIR/none.dict"},
                    "could not open file: DIR/none.dict"},
        FailureCase{"RefusedDictionary",
                    {"LOG", "GOOD", "BAD"},
                    "BAD: could not digest state packet dictionary"},
        FailureCase{"NothingLeftToEvaluate",
                    {"--skip=1201", "LOG", "GOOD"},
                    "no samples to evaluate"},
        FailureCase{"EverySampleTrains",
                    {"--train=1024", "--train-samples=5000", "LOG"},
                    "no samples to evaluate"},
        FailureCase{"TrainingRefused",
                    {"--train=1024,0", "LOG"},
                    "dictionary size must be greater than zero"},
        FailureCase{"MissingOutputDir",
                    {"--train=1024", "--output-dir=DIR/none", "LOG"},
                    "bad --output-dir: DIR/none: No such file or directory"},
        // Checked before the log is read, so before any training.
        FailureCase{"OutputDirBeforeTheLog",
                    {"--train=1024", "--output-dir=DIR/none", "DIR/none.log"},
                    "bad --output-dir: DIR/none: No such file or directory"},
        FailureCase{"OutputDirIsAFile",
                    {"--train=1024", "--output-dir=GOOD", "LOG"},
                    "bad --output-dir: GOOD: Not a directory"},
        FailureCase{"OutputFileIsADirectory",
                    {"--train=1024", "--output-dir=DIR/taken", "LOG"},
                    "DIR/taken/1024.dict: could not open dictionary file: Is "
                    "a directory"},
        // Not taken as no option at all.
        FailureCase{"EmptyOutputDir",
                    {"--train=1024", "--output-dir=", "LOG"},
                    "bad --output-dir: "},
        FailureCase{"ZeroLag", {"--delta=0", "LOG", "GOOD"}, "bad --delta: 0"},
        FailureCase{"BadLag", {"--delta=1x", "LOG", "GOOD"}, "bad --delta: 1x"},
        FailureCase{"EmptyLag", {"--delta=", "LOG", "GOOD"}, "bad --delta: "},
        FailureCase{"ZeroTicks", {"--link=0", "LOG", "GOOD"}, "bad --link: 0"},
        FailureCase{"NoTicks", {"--link=", "LOG", "GOOD"}, "bad --link: "},
        FailureCase{"NoLoss", {"--link=6,", "LOG", "GOOD"}, "bad --link: 6,"},
        FailureCase{
            "LossOfAll", {"--link=6,100", "LOG", "GOOD"}, "bad --link: 6,100"},
        FailureCase{
            "NegativeLoss", {"--link=6,-1", "LOG", "GOOD"}, "bad --link: 6,-1"},
        FailureCase{"TicksBeyondTheHeader",
                    {"--link=65536", "LOG", "GOOD"},
                    "bad --link: 65536"},
        FailureCase{"ThreeValues",
                    {"--link=6,5,1", "LOG", "GOOD"},
                    "bad --link: 6,5,1"}),
    [](const ::testing::TestParamInfo<FailureCase>& param) {
      return std::string(param.param.name);
    });

TEST_F(EvaluateDictionaryTest, RefusesAnOutputDirItMayNotWriteBeforeTraining) {
  // Root is not bound by permission bits, so the refusal expected below would not happen.
  if (::geteuid() == 0) {
    GTEST_SKIP() << "root may write in a directory without write permission";
  }
  const std::string locked = dir.file("locked");
  ASSERT_EQ(::mkdir(locked.c_str(), 0555), 0);
  expect_failure(evaluate({"--train=1024", "--output-dir=" + locked, log_path}),
                 "bad --output-dir: " + locked + ": Permission denied");
  // The check for write permission must leave nothing behind in the directory.
  EXPECT_TRUE(std::filesystem::is_empty(locked));
}

// A dictionary file that would be the log itself, through a symbolic link,
// a hard link or its own name, plain or tuned, in a directory given in
// either spelling: refused before the log is read (a log of two samples,
// whose reading or training would fail otherwise), with both paths named,
// and the log left as it was.
TEST_F(EvaluateDictionaryTest, RefusesToWriteADictionaryOverItsLog) {
  const std::string dicts = dir.file("dicts");
  ASSERT_EQ(::mkdir(dicts.c_str(), 0755), 0);
  const std::string log = dir.file("game.log");
  write_file(log, zstd_frame(log_content({"one sample", "and another"})));
  // The log's content before any run, against which it is compared after each case. Writing
  // through a symbolic or hard link would change the log itself.
  const std::string bytes = read_file(log);
  const struct {
    const char* name;
    std::string file;  // made as `how` says, naming the log
    // Anything other than "symlink" or "link" stores a copy of the log at `file`, and the case
    // then names that copy as its input.
    const char* how;
    std::vector<std::string> args;
    std::string input;  // as given
  } cases[] = {
      {"a symbolic link",
       dicts + "/4096.dict",
       "symlink",
       {"--train=4096", "--output-dir=" + dicts, log},
       log},
      {"a hard link",
       dicts + "/4096.dict",
       "link",
       {"--train=1024,4096", "--output-dir=" + dicts + "/", log},
       log},
      {"the tuned one",
       dicts + "/8192-tuned.dict",
       "symlink",
       {"--train=8192", "--tune", "--output-dir=" + dicts, log},
       log},
      {"its own name",
       dicts + "/4096.dict",
       "rename",
       {"--train=4096", "--output-dir=" + dicts, dicts + "/4096.dict"},
       dicts + "/4096.dict"},
  };
  // In the hard link case the clashing size is second in the list and the directory ends in a
  // slash, so every size must be checked, and the message must show the path without a doubled
  // slash.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Three cases use the same 4096.dict, and creating a link fails if the name exists. Removing a
    // link takes away only that name, not the log, and a file that is not there yet is no error.
    std::filesystem::remove(c.file);
    if (std::string(c.how) == "symlink") {
      ASSERT_EQ(::symlink(log.c_str(), c.file.c_str()), 0);
    } else if (std::string(c.how) == "link") {
      ASSERT_EQ(::link(log.c_str(), c.file.c_str()), 0);
    } else {
      write_file(c.file, bytes);
    }
    expect_failure(evaluate(c.args), c.file + ": is the input " + c.input);
    EXPECT_TRUE(read_file(c.input) == bytes);
    EXPECT_TRUE(read_file(log) == bytes);
  }
}

// The most threads the tool ran at once, started on the CPUs of `cpus`;
// polled through /proc while it runs.
std::size_t most_threads(const std::vector<std::string>& argv,
                         const cpu_set_t& cpus) {
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  TestProcess::Limits on_cpus;
  on_cpus.cpus = &cpus;
  TestProcess::Child child(argv.at(0), argv, {-1, null, null}, on_cpus);
  ::close(null);
  // Linux lists one entry for each thread of the process in this directory.
  const std::string tasks = "/proc/" + std::to_string(child.pid()) + "/task";
  std::size_t most = 0;
  while (!child.ended()) {
    // The process may end between the check and the listing, and the directory vanishes with it.
    // The error code turns that into the end of the count instead of an exception, and a short
    // count cannot lower the maximum.
    std::error_code ignored;
    std::size_t threads = 0;
    for (std::filesystem::directory_iterator it(tasks, ignored), end;
         !ignored && it != end; it.increment(ignored)) {
      ++threads;
    }
    // A sampled figure: a thread that starts and ends between two polls is missed, so the result
    // is a lower bound. The tool needs enough work for its threads to outlive the half millisecond
    // between polls.
    most = std::max(most, threads);
    ::usleep(500);
  }
  EXPECT_EQ(child.wait().status, 0);
  return most;
}

TEST_F(EvaluateDictionaryTest, JobsDefaultToTheCpusItMayRunOn) {
#ifdef TARNWICK_THREAD_SANITIZED
  GTEST_SKIP() << "ThreadSanitizer's runtime starts threads of its own at "
                  "times of its choosing, so the tool's cannot be counted";
#endif
  cpu_set_t mine;
  CPU_ZERO(&mine);
  // A container or a CPU set may allow this process fewer CPUs than the machine has, and the sets
  // below may only use allowed ones.
  ASSERT_EQ(::sched_getaffinity(0, sizeof(mine), &mine), 0);
  cpu_set_t one;
  cpu_set_t two;
  CPU_ZERO(&one);
  CPU_ZERO(&two);
  // The first allowed CPU goes into both sets, the second into `two` only. With CPUs 2, 5 and 7
  // allowed, `one` becomes {2} and `two` becomes {2, 5}, and the loop stops there.
  for (std::size_t cpu = 0; cpu < CPU_SETSIZE && CPU_COUNT(&two) < 2; ++cpu) {
    if (!CPU_ISSET(cpu, &mine)) continue;
    if (CPU_COUNT(&one) == 0) CPU_SET(cpu, &one);
    CPU_SET(cpu, &two);
  }
  // Three trainings, then rows enough for threads of their own: on one CPU
  // all of it runs on the main thread, as with --jobs=1. (A sanitizer's
  // runtime may keep a thread of its own, hence the run to compare with.)
  const std::vector<std::string> argv = {TOOL, "--train=1024,2048,4096",
                                         log_path};
  const std::vector<std::string> one_job = {TOOL, "--train=1024,2048,4096",
                                            "--jobs=1", log_path};
  // Measured, not assumed to be 1, and with every allowed CPU available, so that only --jobs=1
  // holds the number of threads down.
  const std::size_t main_thread_only = most_threads(one_job, mine);
  EXPECT_EQ(most_threads(argv, one), main_thread_only);
  // Comes after the check on one CPU, which therefore still counts where the second part cannot
  // run.
  if (CPU_COUNT(&two) < 2) {
    GTEST_SKIP() << "this process may run on one CPU only";
  }
  // Only asks for more threads than before, because polling may miss some and the exact number
  // would not be reliable.
  EXPECT_GT(most_threads(argv, two), main_thread_only);
}

// ---- Progress, on a terminal only ----

TEST_F(EvaluateDictionaryTest, ShowsProgressOnATerminalOnly) {
  const std::vector<std::string> args = {"--train=1024", "--json", log_path};
  std::vector<std::string> argv{TOOL};
  argv.insert(argv.end(), args.begin(), args.end());
  tarnwick_test::PseudoTerminal pty;
  if (!pty.unavailable().empty()) {
    GTEST_SKIP() << "needs a pseudo-terminal, and none can be had here ("
                 << pty.unavailable() << ")";
  }
  // Same arguments in both runs; they differ in whether the output goes to a terminal, which is
  // what must turn the progress display on or off.
  const TestProcess::Result terminal =
      tarnwick_test::run_on_terminal(pty, argv);
  const TestProcess::Result piped = evaluate(args);
  ASSERT_EQ(terminal.status, 0) << terminal.err;
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_NE(terminal.err.find("training"), std::string::npos) << terminal.err;
  EXPECT_NE(terminal.err.find("evaluating"), std::string::npos) << terminal.err;
  EXPECT_EQ(piped.err, "");
  // The report itself is the same either way, speeds and times aside.
  const Json on_terminal = JsonParser(terminal.out).document();
  const Json on_pipe = JsonParser(piped.out).document();
  // The three rows are raw, without a dictionary, and the one trained to 1024. Only packet bytes
  // are compared, as they do not depend on timing.
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(on_terminal["rows"].items.at(i)["packet_bytes"].whole(),
              on_pipe["rows"].items.at(i)["packet_bytes"].whole());
  }
}

}  // namespace
