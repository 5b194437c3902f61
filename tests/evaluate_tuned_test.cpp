// tarnwick-evaluate-dictionary --tune run as its users run it: the tuned rows
// and files against the library's tuned training on the same samples, every
// figure of those rows computed here again with plain zstd, the same bytes
// whatever --jobs is, and a search that never sees the evaluated samples.

#include <gtest/gtest.h>
#include <zstd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "network/state_packets.h"
#include "network/state_samples.h"
#include "tests/support/expectations.h"
#include "tests/support/json.h"
#include "tests/support/log_oracle.h"
#include "tests/support/process.h"
#include "tests/support/samples.h"
#include "tests/support/scratch.h"
#include "tests/support/terminal.h"
#include "tests/support/zstd.h"

namespace {

using tarnwick_test::Json;
using tarnwick_test::JsonParser;

// The build defines the macro with the tool's path. evaluate() uses this string both as the
// program to run and as argv[0], and the failure check in RefusesTuningOutsideTheTrainForm is
// given the same string.
const std::string TOOL = TARNWICK_EVALUATE_DICTIONARY;
constexpr std::size_t LOG_SAMPLES = 800;
// 800 / 4 * 3 is 600, so samples 0 to 599 train and 600 to 799 are evaluated. The tests pass no
// option for the split, and the progress texts in ShowsTheSearchOnATerminal spell out the 600, so
// they change together with this value.
constexpr std::size_t TRAINING = LOG_SAMPLES / 4 * 3;  // the tool's default

// The raw dictionary in a dictionary file, decoded with plain zstd.
std::string unpacked(const std::string& file) {
  const std::string packed = tarnwick_test::read_file(file);
  // zstd reports failure through two special values at the very top of the unsigned range. They
  // have to be ruled out before the size is used, or the string below would be asked for an
  // impossible length.
  const unsigned long long size =
      ZSTD_getFrameContentSize(packed.data(), packed.size());
  if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN) {
    throw std::runtime_error("not a dictionary file: " + file);
  }
  std::string raw(static_cast<std::size_t>(size), '\0');
  const std::size_t got =
      ZSTD_decompress(raw.data(), raw.size(), packed.data(), packed.size());
  // A frame that decodes without an error but to another length than its header promised is
  // refused as well, so a caller gets the whole dictionary or an exception.
  if (ZSTD_isError(got) || got != raw.size()) {
    throw std::runtime_error("bad dictionary file: " + file);
  }
  return raw;
}

// The packet sizes of `samples` from `first` on with `dictionary` at `level`,
// made with plain zstd.
std::vector<std::uint64_t> packet_sizes(const std::string& dictionary,
                                        int level,
                                        const std::vector<std::string>& samples,
                                        std::size_t first) {
  // Copies the tail of the log; `first` must not exceed samples.size(). With TRAINING as `first`
  // this leaves the 200 samples that the tool evaluates by default.
  const std::vector<std::string> evaluated(
      samples.begin() + static_cast<std::ptrdiff_t>(first), samples.end());
  return tarnwick_test::plain_packet_sizes(dictionary, level, evaluated);
}

std::uint64_t total(const std::vector<std::uint64_t>& sizes) {
  std::uint64_t sum = 0;
  for (const std::uint64_t size : sizes) sum += size;
  return sum;
}

class EvaluateTunedTest : public ::testing::Test {
 protected:
  // Runs before each test on a new fixture object with its own directory, which is why several
  // tests can use the same names, such as "out", without meeting each other's files.
  void SetUp() override {
    log = tarnwick_test::game_state_samples(LOG_SAMPLES, 5);
    log_path = write_log("game.log", log);
  }

  std::string write_log(const std::string& name,
                        const std::vector<std::string>& samples) const {
    const std::string path = dir.file(name);
    tarnwick_test::write_file(
        path, tarnwick_test::zstd_frame(tarnwick_test::log_content(samples)));
    return path;
  }

  // Takes the arguments without the program name, which is put in front here as argv[0].
  static TestProcess::Result evaluate(const std::vector<std::string>& args) {
    std::vector<std::string> argv{TOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    return TestProcess::run(TOOL, argv);
  }

  // A fresh output directory.
  std::string output_dir(const std::string& name) const {
    const std::string path = dir.file(name);
    // Creates one level only, so `name` must not hold a subdirectory that does not exist yet. The
    // tool is handed a directory that is already there.
    std::filesystem::create_directory(path);
    return path;
  }

  // The library's tuned dictionary of the log's training samples.
  std::string library_tuned(std::uint64_t capacity, int level,
                            std::uint64_t seed) const {
    // Has to append exactly the samples the tool trains on, in log order: the tests compare the
    // resulting dictionaries byte for byte, so a different split here would fail them even with a
    // correct tool.
    Network::StateSampleBuffer training;
    for (std::size_t i = 0; i < TRAINING; ++i) training.append(log[i]);
    return Network::train_tuned_state_dictionary(training, capacity, level,
                                                 seed);
  }

  tarnwick_test::TempDir dir;
  std::vector<std::string> log;
  std::string log_path;
};

TEST_F(EvaluateTunedTest, TunedRowsAreTheLibrarysTunedDictionaries) {
  // The first two cases differ only in --jobs and are held to the same library result, so passing
  // both shows that the number of jobs does not change the bytes. The other two vary the level and
  // the seed.
  const struct {
    const char* name;
    const char* jobs;
    int level;
    std::uint64_t seed;
  } cases[] = {
      {"one job", "--jobs=1", 3, 0},
      {"four jobs", "--jobs=4", 3, 0},
      {"level 7", "--jobs=3", 7, 0},
      {"seed 9", "--jobs=2", 3, 9},
  };
  const std::uint64_t capacities[] = {2048, 8192};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A directory per case, so that a file left by one case cannot stand in for one that the next
    // case failed to write.
    const std::string out = output_dir(std::string("out-") + c.name);
    std::vector<std::string> args = {"--train=2048,8192",
                                     "--tune",
                                     c.jobs,
                                     "--level=" + std::to_string(c.level),
                                     "--json",
                                     "--output-dir=" + out,
                                     log_path};
    // Seed 0 is tested by leaving the option out, which ties the tool's default seed to the
    // library's 0. The option text is fixed, so a nonzero seed in the table has to be 9.
    if (c.seed != 0) args.insert(args.begin(), "--seed=9");
    const TestProcess::Result result = evaluate(args);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    const Json report = JsonParser(result.out).document();
    EXPECT_EQ(report["training_samples"].whole(), TRAINING);
    const std::vector<Json>& rows = report["rows"].items;
    // Two rows without a tuned flag come first, then for each capacity the default dictionary and
    // after it the tuned one: 2 + 2 * 2 = 6.
    ASSERT_EQ(rows.size(), 6U);
    EXPECT_TRUE(rows[0]["tuned"].is_null());
    EXPECT_TRUE(rows[1]["tuned"].is_null());
    for (std::size_t i = 0; i < 4; ++i) {
      const Json& row = rows[2 + i];
      // Each capacity covers two values of i, the odd one being tuned. For i = 3 that is rows[5],
      // capacity 8192, name "8192 tuned" and file "8192-tuned.dict".
      const std::uint64_t capacity = capacities[i / 2];
      const bool tuned = i % 2 == 1;
      const std::string name =
          std::to_string(capacity) + (tuned ? " tuned" : "");
      SCOPED_TRACE(name);
      EXPECT_EQ(row["dictionary"].text, name);
      EXPECT_EQ(row["kind"].text, "dictionary");
      // The type is checked apart from the text because a JSON string "true" would have the same
      // text as the boolean.
      EXPECT_EQ(row["tuned"].type, Json::BOOL);
      EXPECT_EQ(row["tuned"].text == "true", tuned) << row["tuned"].text;
      EXPECT_EQ(row["capacity"].whole(), capacity);
      const std::string file = out + "/" + std::to_string(capacity) +
                               (tuned ? "-tuned" : "") + ".dict";
      EXPECT_EQ(row["file"].text, file);
      const std::string raw = unpacked(file);
      // The library's reader and plain zstd must agree on the file, so `raw` can serve below as
      // the reference for the id, the size and the packets.
      EXPECT_EQ(Network::read_state_dictionary_file(file), raw);
      if (tuned) {
        // Comparing inside EXPECT_TRUE keeps a failure from printing kilobytes of binary
        // dictionary, which EXPECT_EQ would do.
        EXPECT_TRUE(raw == library_tuned(capacity, c.level, c.seed))
            << "the tool's tuned dictionary is the library's";
      } else {
        Network::StateSampleBuffer training;
        for (std::size_t s = 0; s < TRAINING; ++s) training.append(log[s]);
        EXPECT_TRUE(raw == Network::train_state_dictionary(training, capacity));
      }
      EXPECT_EQ(row["id"].text, Network::state_dictionary_id(raw));
      EXPECT_EQ(row["dictionary_bytes"].whole(), raw.size());
      const std::vector<std::uint64_t> sizes =
          packet_sizes(raw, c.level, log, TRAINING);
      EXPECT_EQ(row["packets"].whole(), sizes.size());
      EXPECT_EQ(row["packet_bytes"].whole(), total(sizes));
      // EXPECT_DOUBLE_EQ allows only 4 units in the last place, so the JSON has to carry the mean
      // in practically full double precision; a rounded figure fails here.
      EXPECT_DOUBLE_EQ(row["mean_packet_bytes"].number,
                       static_cast<double>(total(sizes)) /
                           static_cast<double>(sizes.size()));
      EXPECT_GE(row["training_seconds"].number, 0);
    }
  }
}

// Random records, which no candidate helps more than zstd's default
// training on both validation sets: the default wins the search at both
// capacities, so each tuned row must be the default dictionary of its own
// capacity, not of another.
TEST_F(EvaluateTunedTest, EachTunedRowStartsFromItsOwnCapacitysDefault) {
  std::vector<std::string> samples;
  for (std::uint32_t i = 0; i < LOG_SAMPLES; ++i) {
    samples.push_back(tarnwick_test::random_bytes(64, i));
  }
  const std::string path = write_log("default-wins.log", samples);
  Network::StateSampleBuffer training;
  for (std::size_t i = 0; i < TRAINING; ++i) training.append(samples[i]);
  const std::uint64_t capacities[] = {2048, 4096};
  std::vector<std::string> defaults;
  for (const std::uint64_t capacity : capacities) {
    defaults.push_back(Network::train_state_dictionary(training, capacity));
    // Checks the premise of the test before the tool runs. The 3 and 0 are the level and seed that
    // the tool must use by itself below, where neither option is given. If a change to the search
    // lets another candidate win, the samples need changing, not the expectations that follow.
    ASSERT_TRUE(defaults.back() ==
                Network::train_tuned_state_dictionary(training, capacity, 3, 0))
        << "the default no longer wins at " << capacity;
  }
  // Were both defaults equal, a tool that mixed up the capacities would still pass.
  ASSERT_FALSE(defaults[0] == defaults[1]);

  const std::string out = output_dir("out");
  const TestProcess::Result result =
      evaluate({"--train=2048,4096", "--tune", "--json", "--jobs=2",
                "--output-dir=" + out, path});
  ASSERT_EQ(result.status, 0) << result.err;
  const Json report = JsonParser(result.out).document();
  const std::vector<Json>& rows = report["rows"].items;
  ASSERT_EQ(rows.size(), 6U);
  for (std::size_t i = 0; i < 2; ++i) {
    const std::string name = std::to_string(capacities[i]) + " tuned";
    SCOPED_TRACE(name);
    // Index 3 is the tuned row of 2048 and index 5 that of 4096; the rows between them hold the
    // untuned dictionaries.
    const Json& row = rows[3 + 2 * i];
    EXPECT_EQ(row["dictionary"].text, name);
    EXPECT_EQ(row["id"].text, Network::state_dictionary_id(defaults[i]));
    EXPECT_TRUE(unpacked(out + "/" + std::to_string(capacities[i]) +
                         "-tuned.dict") == defaults[i]);
    EXPECT_EQ(row["packet_bytes"].whole(),
              total(packet_sizes(defaults[i], 3, samples, TRAINING)));
  }
}

TEST_F(EvaluateTunedTest, TheChoiceWeighsTunedRowsToo) {
  const TestProcess::Result result =
      evaluate({"--train=1024,4096,16384", "--tune", "--json", log_path});
  ASSERT_EQ(result.status, 0) << result.err;
  const Json report = JsonParser(result.out).document();
  // The rule of the report, applied here to every dictionary row.
  const std::vector<Json>& rows = report["rows"].items;
  // Starts at the largest value so that the first dictionary row replaces it. The minimum must be
  // complete before any row is judged against it, hence two passes over the rows.
  std::uint64_t best = UINT64_MAX;
  for (const Json& row : rows) {
    if (row["kind"].text == "dictionary") {
      best = std::min(best, row["packet_bytes"].whole());
    }
  }
  const Json* chosen = nullptr;
  std::size_t tuned_rows = 0;
  for (const Json& row : rows) {
    if (row["kind"].text != "dictionary") continue;
    tuned_rows += row["tuned"].text == "true";
    // Within 1% in whole numbers, without rounding. With best = 1000, a row of 1010 gives 10 * 100
    // = 1000, which is not above 1000, and stays; 1011 gives 1100 and drops out. The subtraction
    // cannot wrap, as best is the minimum over these same rows.
    if ((row["packet_bytes"].whole() - best) * 100 > best) continue;
    // The strict comparison keeps the earlier row when capacities are equal, so if the untuned and
    // the tuned dictionary of a capacity both qualify, the one listed first is expected.
    if (chosen == nullptr ||
        row["capacity"].whole() < (*chosen)["capacity"].whole()) {
      chosen = &row;
    }
  }
  EXPECT_EQ(tuned_rows, 3U);
  ASSERT_NE(chosen, nullptr);
  EXPECT_EQ(report["choice"]["dictionary"].text, (*chosen)["dictionary"].text);
  EXPECT_EQ(report["choice"]["id"].text, (*chosen)["id"].text);
}

TEST_F(EvaluateTunedTest, TheSearchNeverSeesTheEvaluatedSamples) {
  // The second log shares samples 0 to 599 with the first and differs from 600 on. A search that
  // read anything past the training part would be working on different input in the two runs.
  std::vector<std::string> other = log;
  const std::vector<std::string> fresh =
      tarnwick_test::game_state_samples(LOG_SAMPLES, 99);
  for (std::size_t i = TRAINING; i < LOG_SAMPLES; ++i) {
    other[i] = fresh[i] + "other bytes";
  }
  const std::string other_path = write_log("other.log", other);
  std::vector<Json> reports;
  for (const std::string& path :
       std::vector<std::string>{log_path, other_path}) {
    const std::string out = output_dir(path == log_path ? "a" : "b");
    const TestProcess::Result result =
        evaluate({"--train=4096", "--tune", "--json", "--jobs=3",
                  "--output-dir=" + out, path});
    ASSERT_EQ(result.status, 0) << result.err;
    reports.push_back(JsonParser(result.out).document());
  }
  EXPECT_TRUE(unpacked(dir.file("a/4096-tuned.dict")) ==
              unpacked(dir.file("b/4096-tuned.dict")));
  // Row 3 is the tuned one: two rows without a dictionary, then 4096 untuned, then 4096 tuned.
  const Json& a = reports[0]["rows"].items.at(3);
  const Json& b = reports[1]["rows"].items.at(3);
  EXPECT_EQ(a["id"].text, b["id"].text);
  // Guards the test itself: if both logs held the same evaluated samples, equal dictionaries would
  // prove nothing.
  EXPECT_NE(a["packet_bytes"].whole(), b["packet_bytes"].whole())
      << "the evaluated samples did differ";
}

TEST_F(EvaluateTunedTest, TheTunedFileLoadsAndItsPacketsRoundTrip) {
  const std::string out = output_dir("out");
  const TestProcess::Result result = evaluate(
      {"--train=8192", "--tune", "--output-dir=" + out, "--level=5", log_path});
  ASSERT_EQ(result.status, 0) << result.err;
  // The leading newline pins the name to the start of a table row, so the same words inside
  // another line do not count.
  EXPECT_NE(result.out.find("\n8192 tuned "), std::string::npos) << result.out;
  const std::string raw =
      Network::read_state_dictionary_file(out + "/8192-tuned.dict");
  // Uses the level the tool was run with. The dictionary is declared before the compressor and
  // decompressor made from it, so it is destroyed after both.
  const Network::StatePacketDictionary dictionary(raw, 5);
  Network::StatePacketCompressor compressor(dictionary);
  Network::StatePacketDecompressor decompressor(dictionary, 1 << 16);
  // The same two strings serve all samples, so the equality below also shows that decompress
  // replaces what `state` held before and does not append to it.
  std::string packet, state;
  for (std::size_t i = TRAINING; i < LOG_SAMPLES; ++i) {
    compressor.compress(log[i], packet);
    decompressor.decompress(packet, state);
    ASSERT_EQ(state, log[i]) << "sample " << i;
  }
}

TEST_F(EvaluateTunedTest, RefusesTuningOutsideTheTrainForm) {
  // A real dictionary file, so that the first case is refused for its options and not for a file
  // that cannot be read.
  const std::string dictionary = dir.file("some.dict");
  tarnwick_test::write_file(dictionary, Network::compress_state_dictionary_file(
                                            library_tuned(2048, 3, 0)));
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string message;  // empty: the usage text
  } cases[] = {
      {"tune without train", {"--tune", log_path, dictionary}, ""},
      {"bad seed",
       {"--train=1024", "--tune", "--seed=x", log_path},
       "bad --seed: x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TestProcess::Result result = evaluate(c.args);
    if (c.message.empty()) {
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(result.out, "");
      // rfind with position 0 can match only at the very start, so the result is 0 exactly when
      // the error output begins with the usage text.
      EXPECT_EQ(result.err.rfind("Usage: ", 0), 0U) << result.err;
    } else {
      TestProcess::expect_tool_failure(result, TOOL, c.message);
    }
  }
}

TEST_F(EvaluateTunedTest, TheHelpNamesTheTuningOptions) {
  const TestProcess::Result result = evaluate({"--help"});
  EXPECT_EQ(result.status, 0);
  // The help goes to the error stream even though the status is 0, so standard output stays empty.
  EXPECT_EQ(result.out, "");
  // The bracketed forms are those of the usage line; the ones starting with a newline and two
  // blanks are the entries that describe each option.
  for (const char* option : {"[--tune]", "[--seed=N]", "\n  --tune ",
                             "\n  --seed=N ", "DIR/SIZE-tuned.dict"}) {
    EXPECT_NE(result.err.find(option), std::string::npos) << option;
  }
}

TEST_F(EvaluateTunedTest, ShowsTheSearchOnATerminal) {
  tarnwick_test::PseudoTerminal pty;
  if (!pty.unavailable().empty()) {
    GTEST_SKIP() << "needs a pseudo-terminal, and none can be had here ("
                 << pty.unavailable() << ")";
  }
  const TestProcess::Result terminal = tarnwick_test::run_on_terminal(
      pty, {TOOL, "--train=1024,2048", "--tune", "--json", log_path});
  ASSERT_EQ(terminal.status, 0) << terminal.err;
  // The texts fix the number of candidates at 28 and the steps at which progress is shown, so a
  // change to the search's candidates has to be followed here. They are looked for as substrings,
  // since the terminal receives other progress around them.
  for (const char* shown :
       {"tuning 1024 (1/2): 0/28 candidates on 600 samples",
        "tuning 2048 (2/2): 24/28 candidates on 600 samples",
        "tuning 2048 (2/2): training the best of 28 candidates again on 600 "
        "samples"}) {
    EXPECT_NE(terminal.err.find(shown), std::string::npos) << shown << "\n"
                                                           << terminal.err;
  }
  // The same command without a terminal must leave the error stream empty, so scripts that capture
  // it see no progress.
  const TestProcess::Result piped =
      evaluate({"--train=1024,2048", "--tune", "--json", log_path});
  ASSERT_EQ(piped.status, 0);
  EXPECT_EQ(piped.err, "");
}

}  // namespace
