// tarnwick-load-example as a user runs it: the report it prints, computed
// here again with zstd itself on the same fresh world states.

#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "examples/game_state_samples.h"
#include "network/state_samples.h"
#include "tests/support/process.h"
#include "tests/support/samples.h"
#include "tests/support/scratch.h"
#include "tests/support/zstd.h"

namespace {

using tarnwick_test::TempDir;

// Recomputes with zstd the text that the example program should print, then compares it with the
// program's real output, character for character. expected_report compresses one seeded run of
// states three ways and formats the rows and saving lines. The fixture packs the same dictionary
// into a file, runs the program on it and rebuilds the header line. Wording, column widths, seed,
// sample count and level are repeated here, so a change to them in the program must be made here
// too.
constexpr int FRESH_SAMPLES = 2000;  // seed 2, as the example takes them
constexpr int LEVEL = 3;

std::string fixed(double value, int digits) {
  char text[64];
  std::snprintf(text, sizeof(text), "%.*f", digits, value);
  return text;
}

// One packet's size: the frame without its magic, dictionary id or checksum.
std::size_t packet_size(ZSTD_CCtx* context, const std::string& state) {
  std::string frame(ZSTD_compressBound(state.size()), '\0');
  const std::size_t size = ZSTD_compress2(context, frame.data(), frame.size(),
                                          state.data(), state.size());
  // zstd returns errors as huge size_t values, so this check must come before the subtraction.
  if (ZSTD_isError(size)) throw std::runtime_error(ZSTD_getErrorName(size));
  // Only the 4 magic bytes are taken off: the caller's context must already leave out the
  // dictionary id, and zstd writes no checksum by default.
  return size - 4;
}

struct Report {
  std::string rows;
  double saved = 0;  // bytes per packet
  std::string saving;
  std::string delta_saving;
};

// Both amounts are totals over the whole run, not means. With saved 50000 and plain_bytes 400000
// the line ends in "25.00 bytes per packet (12.50%)".
std::string saving_line(const char* what, double saved, double plain_bytes) {
  return std::string(what) + " " + fixed(saved / FRESH_SAMPLES, 2) +
         " bytes per packet (" + fixed(100.0 * saved / plain_bytes, 2) + "%)\n";
}

Report expected_report(const std::string& dictionary) {
  const std::unique_ptr<ZSTD_CCtx, tarnwick_test::CCtxFree> plain(
      ZSTD_createCCtx());
  const std::unique_ptr<ZSTD_CCtx, tarnwick_test::CCtxFree> with(
      ZSTD_createCCtx());
  const std::unique_ptr<ZSTD_CCtx, tarnwick_test::CCtxFree> delta(
      ZSTD_createCCtx());
  // Parameters stay set on a context from frame to frame, so once before the loop is enough.
  for (ZSTD_CCtx* context : {plain.get(), with.get(), delta.get()}) {
    ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, LEVEL);
    // A trained dictionary's id would otherwise lengthen the frame header, and packet_size would
    // count it.
    ZSTD_CCtx_setParameter(context, ZSTD_c_dictIDFlag, 0);
  }
  // A loaded dictionary also stays for every later frame, unlike the prefix used for the delta
  // link.
  ZSTD_CCtx_loadDictionary(with.get(), dictionary.data(), dictionary.size());
  // The delta link: the first state with the dictionary, each later one with
  // the state before it as zstd's prefix.
  GameState::WorldStream stream(2);
  // Doubles let a difference of totals go below zero, where size_t would wrap.
  double raw = 0, plain_bytes = 0, with_bytes = 0, delta_bytes = 0;
  std::string previous;
  for (int i = 0; i < FRESH_SAMPLES; ++i) {
    const std::string state = stream.next();
    raw += static_cast<double>(state.size());
    plain_bytes += static_cast<double>(packet_size(plain.get(), state));
    const auto with_size = static_cast<double>(packet_size(with.get(), state));
    with_bytes += with_size;
    if (i == 0) {
      delta_bytes += with_size;
    } else {
      // A delta frame's history: 8 zero bytes, then the baseline.
      const std::string history = std::string(8, '\0') + previous;
      // A prefix serves only the next frame and is referenced, not copied, so it is set again for
      // each state and history must outlive the compression below.
      ZSTD_CCtx_refPrefix(delta.get(), history.data(), history.size());
      delta_bytes += static_cast<double>(packet_size(delta.get(), state));
    }
    previous = state;
  }
  const auto mean = [](double total) { return total / FRESH_SAMPLES; };
  Report report;
  // A label in 26 columns, a mean in 7.
  const auto row = [&](std::string label, double total) {
    // Pads a short label, but would cut one longer than 26 characters.
    label.resize(26, ' ');
    const std::string value = fixed(mean(total), 1);
    // "123.4" has 5 characters and gets 2 spaces. The min keeps the unsigned subtraction from
    // wrapping when a value is wider than 7.
    return "  " + label +
           std::string(7 - std::min<std::size_t>(7, value.size()), ' ') +
           value + "\n";
  };
  report.rows = row("raw", raw) + row("level 3, no dictionary", plain_bytes) +
                row("level 3, dictionary", with_bytes) +
                row("level 3, delta", delta_bytes);
  report.saved = mean(plain_bytes - with_bytes);
  report.saving = saving_line("the dictionary saves", plain_bytes - with_bytes,
                              plain_bytes);
  report.delta_saving =
      saving_line("delta packets save", plain_bytes - delta_bytes, plain_bytes);
  return report;
}

class LoadExampleTest : public testing::Test {
 protected:
  // Writes the dictionary in packed form and runs the program on it. An empty expected_id leaves
  // out the last argument, so the output then has no line about a matching id.
  TestProcess::Result load(const std::string& dictionary,
                           const std::string& expected_id) {
    const std::string path = directory_.file("game.dict");
    tarnwick_test::write_file(
        path, Network::compress_state_dictionary_file(dictionary));
    std::vector<std::string> argv = {TARNWICK_LOAD_EXAMPLE, path};
    if (!expected_id.empty()) argv.push_back(expected_id);
    return TestProcess::run(TARNWICK_LOAD_EXAMPLE, argv);
  }
  // Gives the size of the raw dictionary, not of the packed file that load writes.
  std::string header(const std::string& dictionary) const {
    return "loaded dictionary " + Network::state_dictionary_id(dictionary) +
           " (" + std::to_string(dictionary.size()) + " bytes) from " +
           directory_.file("game.dict") + "\n";
  }

  TempDir directory_;
};

TEST_F(LoadExampleTest, ReportsWhatTheDictionarySavesOnFreshSamples) {
  // Trained on other states of the same game.
  GameState::WorldStream stream(5);
  std::vector<std::string> samples;
  for (int i = 0; i < 5000; ++i) samples.push_back(stream.next());
  const std::string dictionary =
      tarnwick_test::train_with_zdict(samples, 16384).dictionary;
  const std::string id = Network::state_dictionary_id(dictionary);
  const Report report = expected_report(dictionary);
  // Makes sure this case really covers a positive saving; the next test needs the opposite sign.
  ASSERT_GT(report.saved, 0);
  const TestProcess::Result run = load(dictionary, id);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, header(dictionary) + "id " + id +
                         " matches the expected id\n2000 fresh states, mean "
                         "bytes per packet:\n" +
                         report.rows + report.saving + report.delta_saving);
}

// A dictionary that does not fit the states: the saving is negative, and
// printed so, not wrapped around.
TEST_F(LoadExampleTest, ShowsANegativeSavingAsNegative) {
  const std::string dictionary = tarnwick_test::random_bytes(100000, 7);
  const Report report = expected_report(dictionary);
  ASSERT_LT(report.saved, 0) << "zstd no longer loses with this dictionary";
  const TestProcess::Result run = load(dictionary, "");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, header(dictionary) +
                         "2000 fresh states, mean bytes per packet:\n" +
                         report.rows + report.saving + report.delta_saving);
  // The minus sign must follow the label directly, which pins the sign apart from the full
  // comparison above.
  EXPECT_EQ(report.saving.find("the dictionary saves -"), 0u);
}

TEST_F(LoadExampleTest, FailsOnAnotherId) {
  const std::string dictionary(100, 'b');
  const TestProcess::Result run = load(dictionary, "0123456789abcdef");
  EXPECT_EQ(run.status, 1);
  // The header comes out before the id is compared, and no report follows a mismatch.
  EXPECT_EQ(run.out, header(dictionary));
  EXPECT_EQ(run.err, std::string(TARNWICK_LOAD_EXAMPLE) + ": dictionary id " +
                         Network::state_dictionary_id(dictionary) +
                         " differs from 0123456789abcdef\n");
}

}  // namespace
